// The SQL Server path through the real FreeTDS driver, against a host that accepts TCP and
// never answers: module creation must fail within the login timeout, not hang.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/module_lock.h"
#include "service/data_module.h"
#include "service/deployment.h"
#include "service/kivdata_impl.h"

namespace kiv {
namespace {

// Listens on 127.0.0.1 (port chosen by the OS), accepts every connection and says nothing.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) accepted_.push_back(::accept(fd_, nullptr, nullptr));
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> accepted_;
  std::thread thread_;
};

TEST(FreeTds, SilentHostFailsAtModuleCreationWithinTheTimeout) {
  SilentServer server;
  DatabaseSettings s;
  s.driver = "mssql";
  s.host = "127.0.0.1";
  s.port = server.port();
  s.database = "kiv";
  s.user = "kiv";
  s.password = "secret-pw";
  s.connect_timeout = 2;
  const auto start = std::chrono::steady_clock::now();
  try {
    TKivDataMD module(s, RegionalSettings{});
    ADD_FAILURE() << "connected to a silent host";
  } catch (const EDbClientError& e) {
    EXPECT_FALSE(e.message().empty());
    EXPECT_EQ(e.message().find("secret-pw"), std::string::npos);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // A bound, not a speed goal: without a working timeout this would hang for good.
  EXPECT_LT(seconds.count(), 2 + 10);

  // The creation lock was released on the way out.
  std::unique_lock lock(ModuleCreationLock(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());

  // The operations fail the same way and return nothing.
  SetDeploymentSettings(s, RegionalSettings{});
  EXPECT_THROW(TKivData().GetAllData(), EDbClientError);
}

TEST(FreeTds, ConnectionStringEndsWithSemicolonAndPinsTheProtocol) {
  DatabaseSettings s;
  s.driver = "mssql";
  s.host = "db.example";
  s.database = "mail";
  s.user = "sa";
  s.password = "p;w}";
  const std::string cs = service::ConnectionString(s);
  EXPECT_EQ(cs.back(), ';');
  EXPECT_NE(cs.find("Port=1433;"), std::string::npos);
  EXPECT_NE(cs.find("TDS_Version=7.4;"), std::string::npos);
  EXPECT_NE(cs.find("ClientCharset=UTF-8;"), std::string::npos);
  EXPECT_NE(cs.find("PWD={p;w}}};"), std::string::npos);
  EXPECT_NE(cs.find("Timeout=15;"), std::string::npos);
}

}  // namespace
}  // namespace kiv
