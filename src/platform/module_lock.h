// The process-wide module creation lock: held while any module built from stored
// settings (a web module or a data module) is created or destroyed, database login
// included. It may be taken while the invocation registry's lock is held, never the
// other way round.
#pragma once

#include <mutex>

namespace kiv {

inline std::recursive_mutex& ModuleCreationLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace kiv
