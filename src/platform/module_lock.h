// The process-wide module creation lock: held while any module built from stored
// settings (a web module or a data module) is built or torn down. Nothing that waits for
// another process runs under it: a data module's database login, its wait for a pooled
// connection and its logout happen outside, so one database that does not answer holds up
// only the calls that wait for it. It may be taken while the invocation registry's lock is
// held, never the other way round.
#pragma once

#include <mutex>

namespace kiv {

inline std::recursive_mutex& ModuleCreationLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace kiv
