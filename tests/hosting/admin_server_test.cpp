// The operators' listener on its own (the whole process's answers are in
// tests/integration/http_standalone_test.cpp): a readiness check that hangs holds up
// nothing else, and a listener out of descriptors waits instead of spinning.
#include "hosting/admin_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"

namespace kiv::hosting {
namespace {

// The answer to a GET of `path` on a connection of its own.
std::string Get(int port, const std::string& path) {
  testing::LoopbackClient client;
  EXPECT_TRUE(client.Connect(port));
  return client.Get(path);
}

// A readiness check that hangs until released (at most 5 s), as one whose database login
// gets no answer.
class HangingCheck {
 public:
  AdminServer::ReadinessCheck check() {
    return [this] {
      std::unique_lock lock(mutex_);
      if (fine_) return std::string();
      started_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
      returned_ = true;
      return std::string("The database does not answer");
    };
  }
  bool Started() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(2), [this] { return started_; });
  }
  bool Returned() {
    std::lock_guard lock(mutex_);
    return returned_;
  }
  void ReleaseAndHeal() {
    std::lock_guard lock(mutex_);
    released_ = fine_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false, released_ = false, returned_ = false, fine_ = false;
};

TEST(AdminServer, AHangingReadinessCheckHoldsUpNothingElse) {
  HangingCheck check;
  AdminServer server([] { return std::string("kivdata_up 1\n"); }, check.check());
  server.Start({"127.0.0.1", 0});
  auto readiness = std::async(std::launch::async, [&] { return Get(server.port(), "/readyz"); });
  ASSERT_TRUE(check.Started());

  const std::string health = Get(server.port(), "/healthz");
  const std::string metrics = Get(server.port(), "/metrics");
  EXPECT_FALSE(check.Returned()) << "/healthz and /metrics waited for the readiness check";
  EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << health;
  EXPECT_TRUE(health.ends_with("\r\n\r\nok\n")) << health;
  EXPECT_TRUE(metrics.ends_with("\r\n\r\nkivdata_up 1\n")) << metrics;

  // /readyz gives up on the check after its second.
  const std::string not_ready = readiness.get();
  EXPECT_FALSE(check.Returned()) << "/readyz waited for the check to end";
  EXPECT_EQ(not_ready.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << not_ready;
  EXPECT_TRUE(not_ready.ends_with("\r\n\r\nNo database connection could be had within 1 s\n")) << not_ready;

  check.ReleaseAndHeal();
  const std::string ready = Get(server.port(), "/readyz");
  EXPECT_EQ(ready.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ready;
  EXPECT_TRUE(ready.ends_with("\r\n\r\nready\n")) << ready;
}

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// With the descriptor table full the listener cannot accept a waiting connection: it tries
// again now and then instead of burning a core, and answers once descriptors are free.
TEST(AdminServer, WaitsForDescriptorsInsteadOfSpinning) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers check a pointer's dynamic type through a pipe of their own: with no
  // descriptor left they report a fault that is not there. The release build runs this.
  GTEST_SKIP() << "needs descriptors the sanitizers' runtime would take";
#endif
  AdminServer server([] { return std::string("kivdata_up 1\n"); }, [] { return std::string(); });
  server.Start({"127.0.0.1", 0});
  testing::LoopbackClient client;
  testing::DescriptorsUsedUp used_up;
  ASSERT_TRUE(client.Connect(server.port()));  // into the backlog

  const double cpu_before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu = ProcessCpuSeconds() - cpu_before;
  EXPECT_LT(cpu, 0.3) << "the listener spun on the failing accept";

  used_up.Free();
  const std::string metrics = client.Get("/metrics");
  EXPECT_TRUE(metrics.ends_with("\r\n\r\nkivdata_up 1\n")) << metrics;
}

}  // namespace
}  // namespace kiv::hosting
