#include "platform/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace kiv {
namespace {

// Sends this process's stderr into a pipe for one test and back afterwards.
class StderrPipe {
 public:
  StderrPipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrPipe() {
    FlushLog();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[1]);
    CloseReader();
  }
  // Everything written so far (the write end stays open).
  std::string Drain() {
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }
  void CloseReader() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(Log, ControlCharactersOfAMessageStayOnItsLine) {
  StderrPipe pipe;
  LogLine("peer said: x\nApplication Error: EFake: forged\r\x01\t");
  ShowApplicationError("E\nX", "a\r\nb");
  FlushLog();
  const std::string out = pipe.Drain();
  const std::size_t first_end = out.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_NE(out.find("peer said: x\\nApplication Error: EFake: forged\\r\\x01\\t\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(first_end + 1), "Application Error: E\\nX: a\\r\\nb\n");
}

// A stream nobody reads never stops a caller: lines beyond what it and the queue hold
// are dropped, and the log says how many once the stream takes lines again. A stream
// without a reader fails quietly.
TEST(Log, FullOrBrokenStreamNeverStopsTheCaller) {
  StderrPipe pipe;
  const std::uint64_t dropped_before = DroppedLogLines();
  const std::string line(200, 'x');
  for (int i = 0; i < 20000; ++i) LogLine(line);  // 4 MB: pipe and queue overflow
  EXPECT_GT(DroppedLogLines(), dropped_before);  // the count /metrics reports
  const std::string out = [&] {
    std::string all;
    for (int i = 0; i < 200 && all.find("log lines dropped") == std::string::npos; ++i) {
      all += pipe.Drain();
      LogLine("after");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return all;
  }();
  EXPECT_NE(out.find("log lines dropped: the log stream was full)"), std::string::npos);

  pipe.CloseReader();
  for (int i = 0; i < 100; ++i) LogLine("nobody reads this");
  FlushLog();
  SUCCEED();  // still running: no SIGPIPE, no block
}

TEST(Log, PreparedLinesAndUtcTimestamps) {
  StderrPipe pipe;
  LogPreparedLine("{\"a\":1}");
  FlushLog();
  EXPECT_EQ(pipe.Drain(), "{\"a\":1}\n");
  const std::string stamp = UtcTimestamp();
  ASSERT_EQ(stamp.size(), 24u) << stamp;  // 2026-12-18T10:42:07.123Z
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp[19], '.');
  EXPECT_EQ(stamp.back(), 'Z');
}

}  // namespace
}  // namespace kiv
