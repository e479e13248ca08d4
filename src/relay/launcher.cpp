#include "relay/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/text.h"

extern char** environ;

namespace kiv::relay {
namespace {

// Gives the calling thread other CPUs for as long as it lives, then its own again.
class ThreadCpus {
 public:
  explicit ThreadCpus(const cpu_set_t& cpus) {
    saved_ = ::sched_getaffinity(0, sizeof own_, &own_) == 0;
    if (saved_ && CPU_COUNT(&cpus) > 0) ::sched_setaffinity(0, sizeof cpus, &cpus);
  }
  ~ThreadCpus() {
    if (saved_) ::sched_setaffinity(0, sizeof own_, &own_);
  }
  ThreadCpus(const ThreadCpus&) = delete;
  ThreadCpus& operator=(const ThreadCpus&) = delete;

 private:
  cpu_set_t own_{};
  bool saved_ = false;
};

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace

Launcher::Launcher(LogFn log, std::chrono::milliseconds stop_grace)
    : log_(std::move(log)), stop_grace_(stop_grace) {
  if (::sched_getaffinity(0, sizeof cpus_, &cpus_) != 0) CPU_ZERO(&cpus_);  // then: the caller's
}

void Launcher::EnsureStarted(const std::string& prog_id, const std::string& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = children_.begin(); it != children_.end();) {
    if ((*it)->exited) {
      (*it)->reaper.join();
      it = children_.erase(it);
    } else if (text::EqualsIgnoreAsciiCase((*it)->prog_id, prog_id)) {
      return;
    } else {
      ++it;
    }
  }

  // Only an absolute path to an executable regular file is started; the registration
  // alone decides what runs, nothing of the request does.
  struct stat st {};
  if (file.empty() || file.front() != '/' || ::stat(file.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode) || ::access(file.c_str(), X_OK) != 0) {
    throw ELaunchError("The file registered for " + prog_id + " is not an executable: " + file);
  }

  SpawnSetup setup;
  // The relay blocks SIGINT/SIGTERM in its threads and ignores SIGPIPE; the child must
  // start with the defaults, or it could not be stopped.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::string arg0 = file;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  int rc = 0;
  {
    const ThreadCpus start_cpus(cpus_);  // the child inherits the CPUs of this thread
    rc = ::posix_spawn(&pid, file.c_str(), &setup.actions, &setup.attr, argv, environ);
  }
  if (rc != 0) {
    throw ELaunchError("Cannot start " + file + ": " + std::strerror(rc));
  }
  log_("started " + file + " for " + prog_id + " (pid " + std::to_string(pid) + ")");
  auto child = std::make_unique<Child>();
  child->pid = pid;
  child->prog_id = prog_id;
  Child& ref = *child;
  children_.push_back(std::move(child));
  ref.reaper = std::thread([this, &ref] { Reap(ref); });
}

void Launcher::Reap(Child& child) {
  // Wait without reaping, so the pid stays ours (and cannot be reused) until `exited` is
  // set under the lock; signals are only sent to children not yet marked exited.
  siginfo_t info{};
  while (::waitid(P_PID, child.pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.exited = true;
  }
  exited_.notify_all();
  log_(child.prog_id + " (pid " + std::to_string(child.pid) + ") " + DescribeStatus(status));
}

bool Launcher::Running(std::string_view prog_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : children_) {
    if (!c->exited && text::EqualsIgnoreAsciiCase(c->prog_id, prog_id)) return true;
  }
  return false;
}

Launcher::~Launcher() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto all_exited = [&] {
    for (const auto& c : children_) {
      if (!c->exited) return false;
    }
    return true;
  };
  const long long ms = stop_grace_.count();
  const std::string grace = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  for (int sig : {SIGTERM, SIGKILL}) {
    for (const auto& c : children_) {
      if (c->exited) continue;
      ::kill(c->pid, sig);
      log_(sig == SIGTERM ? "stopping " + c->prog_id + " (pid " + std::to_string(c->pid) + "): SIGTERM, " +
                                "waiting up to " + grace + " for it to finish its requests"
                          : c->prog_id + " (pid " + std::to_string(c->pid) + ") still running after " + grace + ": SIGKILL");
    }
    if (exited_.wait_for(lock, sig == SIGTERM ? stop_grace_ : std::chrono::milliseconds(5000), all_exited)) break;
  }
  lock.unlock();
  for (const auto& c : children_) {
    if (c->reaper.joinable()) c->reaper.join();
  }
}

}  // namespace kiv::relay
