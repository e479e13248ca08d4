#include "platform/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace kiv {

namespace {

std::mutex& OutputLock() {
  static std::mutex lock;  // keeps lines from different threads whole
  return lock;
}

void WriteLine(const std::string& line) {
  std::lock_guard<std::mutex> guard(OutputLock());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void LogLine(std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms.count()));
  WriteLine(std::string(stamp) + " " + std::string(message) + "\n");
}

void ShowApplicationError(std::string_view type_name, std::string_view message) {
  // Written without a time stamp, so the line reads exactly like the error box it replaces.
  WriteLine("Application Error: " + std::string(type_name) + ": " + std::string(message) + "\n");
}

}  // namespace kiv
