// Starts registered executables that are not running, and owns the processes it started:
// it reaps them when they exit and ends those still running when the relay stops.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/errors.h"

namespace kiv::relay {

// A registered executable that cannot be started.
KIV_DECLARE_EXCEPTION(ELaunchError, Exception);

class Launcher {
 public:
  using LogFn = std::function<void(std::string_view)>;

  // A started process gets `stop_grace` after SIGTERM to finish its requests and exit.
  explicit Launcher(LogFn log, std::chrono::milliseconds stop_grace = kDefaultStopGrace);
  // Ends every started process that still runs: SIGTERM, then SIGKILL once the stop
  // grace has run out; logs both.
  ~Launcher();

  // Longer than the service's own drain (its drain_timeout, 10 s by default) and its exit
  // steps, so that a default service stopped by the relay finishes its requests.
  static constexpr std::chrono::milliseconds kDefaultStopGrace{15000};
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Starts `file` for `prog_id` unless a process started for it still runs. The file is
  // run as it is: no shell, no arguments, the relay's environment, stdin from /dev/null.
  void EnsureStarted(const std::string& prog_id, const std::string& file);
  // Whether a process started for `prog_id` still runs.
  bool Running(std::string_view prog_id);

 private:
  struct Child {
    pid_t pid = 0;
    std::string prog_id;
    bool exited = false;
    std::thread reaper;
  };
  void Reap(Child& child);

  LogFn log_;
  const std::chrono::milliseconds stop_grace_;
  // The CPUs of the thread that made the launcher. Forwarding threads bind themselves to
  // one CPU (StayNextToPeer); a started process gets these instead of its caller's.
  cpu_set_t cpus_{};
  std::mutex mutex_;
  std::condition_variable exited_;
  std::list<std::unique_ptr<Child>> children_;
};

}  // namespace kiv::relay
