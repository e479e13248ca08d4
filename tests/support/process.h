// Starts a program for an end-to-end test, signals it, reads its log and ends it by its
// PID; and waits for a port it listens on.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

extern char** environ;

namespace kiv::testing {

// Waits until the text `log()` gives matches `pattern`; returns the first group, or the
// whole match when there is none ("" on time-out).
template <typename ReadLog>
std::string WaitForLog(ReadLog&& log, const std::string& pattern, std::chrono::seconds timeout) {
  const std::regex re(pattern);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    const std::string text = log();
    if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Variables a child gets on top of the test's own environment, each replacing one of the
// same name: "NAME=value" entries, or a map from name to value.
class Environment {
 public:
  Environment() = default;
  Environment(std::initializer_list<std::string> entries) : entries_(entries) {}
  Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  Environment(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) entries_.push_back(name + "=" + value);
  }

  // The test's environment with these entries in place of the ones they name.
  std::vector<std::string> Merged() const {
    std::vector<std::string> merged;
    const auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const std::string& own : entries_) replaced = replaced || name(own) == name(entry);
      if (!replaced) merged.push_back(entry);
    }
    merged.insert(merged.end(), entries_.begin(), entries_.end());
    return merged;
  }

 private:
  std::vector<std::string> entries_;
};

class ChildProcess {
 public:
  // Runs `program` with `args` and `env`, its standard input empty, its standard output
  // and error written to `log_file` (emptied first).
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const Environment& env,
               const std::string& log_file)
      : log_file_(log_file) {
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = env.Merged();
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
  }
  // A child still running is stopped as Stop does.
  ~ChildProcess() { Stop(SIGTERM); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) {
    if (!exit_) ::kill(pid_, sig);
  }

  // Waits for the end; returns the exit code, or -signal, or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!exit_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() >= end) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return exit_;
  }

  // Sends `sig` and waits for the end, with SIGKILL after 10 s; returns how it ended.
  int Stop(int sig) {
    Signal(sig);
    if (const std::optional<int> code = Wait(std::chrono::seconds(10))) return *code;
    ::kill(pid_, SIGKILL);
    return *Wait(std::chrono::hours(1));
  }

  std::string Log() const {
    std::ifstream in(log_file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits until the log matches `pattern`; returns the first group ("" on time-out).
  std::string WaitForLog(const std::string& pattern, std::chrono::seconds timeout = std::chrono::seconds(20)) const {
    return kiv::testing::WaitForLog([this] { return Log(); }, pattern, timeout);
  }

  // Waits until something accepts connections on 127.0.0.1:`port`; false when this
  // process ended first or the time ran out.
  bool WaitForPort(int port, std::chrono::seconds timeout = std::chrono::seconds(5)) {
    const auto accepts = [port] {
      try {
        return ConnectTcp("127.0.0.1", port).valid();
      } catch (const ESocketError&) {
        return false;
      }
    };
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!accepts()) {
      if (Wait(std::chrono::milliseconds(25)).has_value() || std::chrono::steady_clock::now() >= end) return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::string log_file_;
};

}  // namespace kiv::testing
