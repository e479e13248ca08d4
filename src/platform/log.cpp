#include "platform/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace kiv {

namespace {

// Lines go to a queue and one writer thread of their own writes them, so a caller never
// waits for stderr: a reader that is slow, stuck or gone stalls only the writer. When the
// queue is full, new lines are dropped and counted, and the count is logged once the
// stream takes lines again.
class LogWriter {
 public:
  static LogWriter& Instance() {
    // Never destroyed: threads may log until the process ends, and the writer thread
    // may be blocked in a write when it does.
    static LogWriter* writer = [] {
      auto* w = new LogWriter;
      std::atexit([] { Instance().Flush(std::chrono::seconds(2)); });
      return w;
    }();
    return *writer;
  }

  void Add(std::string line) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (queued_bytes_ + line.size() > kMaxQueuedBytes) {
        ++dropped_;
        dropped_total_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queued_bytes_ += line.size();
      lines_.push_back(std::move(line));
    }
    wake_.notify_all();
  }

  std::uint64_t dropped_total() const { return dropped_total_.load(std::memory_order_relaxed); }

  // Waits until every queued line is written, or `timeout` has passed.
  void Flush(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    idle_.wait_for(guard, timeout, [this] { return lines_.empty() && !writing_; });
  }

 private:
  static constexpr std::size_t kMaxQueuedBytes = 1 << 20;
  static constexpr std::chrono::milliseconds kBatchPause{20};

  LogWriter() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    // This thread takes no signal: the process's stop signals go to the thread that
    // waits for them (the writer may start before they are blocked), and a stream without
    // a reader fails the write with EPIPE instead of ending the process.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return !lines_.empty(); });
      std::string batch;
      while (!lines_.empty()) {
        batch += lines_.front();
        lines_.pop_front();
      }
      queued_bytes_ = 0;
      const std::size_t dropped = dropped_;
      dropped_ = 0;
      writing_ = true;
      guard.unlock();
      if (dropped > 0)
        batch += "(" + std::to_string(dropped) + " log lines dropped: the log stream was full)\n";
      WriteAll(batch);
      guard.lock();
      writing_ = false;
      idle_.notify_all();
      // Under a steady stream of lines, collect for a moment before the next write: one
      // wake-up of this thread per batch instead of one per line, since a wake-up and its
      // context switch cost the request threads more than the line itself.
      guard.unlock();
      std::this_thread::sleep_for(kBatchPause);
      guard.lock();
    }
  }

  // A failed write (no reader, stream closed) loses the lines and nothing else.
  static void WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> lines_;
  std::size_t queued_bytes_ = 0;
  std::size_t dropped_ = 0;  // since the last write
  std::atomic<std::uint64_t> dropped_total_{0};
  bool writing_ = false;
};

// Control characters of a message (which may hold a peer's text) are written as escapes,
// so no message can end its line early and forge the lines after it.
std::string Escaped(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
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
  LogWriter::Instance().Add(std::string(stamp) + " " + Escaped(message) + "\n");
}

void ShowApplicationError(std::string_view type_name, std::string_view message) {
  // Written without a time stamp, so the line reads exactly like the error box it replaces.
  LogWriter::Instance().Add("Application Error: " + Escaped(type_name) + ": " + Escaped(message) +
                            "\n");
}

void LogPreparedLine(std::string line) {
  line += '\n';
  LogWriter::Instance().Add(std::move(line));
}

std::uint64_t DroppedLogLines() { return LogWriter::Instance().dropped_total(); }

std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms.count()));
  return stamp;
}

void FlushLog() { LogWriter::Instance().Flush(std::chrono::seconds(2)); }

}  // namespace kiv
