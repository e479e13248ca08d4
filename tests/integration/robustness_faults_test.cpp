// Faults while the processes serve: a stop signal in the middle of parallel requests, the
// service killed under the relay, and a writer of the registry store killed mid-write.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/udp.h"
#include "support/process.h"
#include "platform/registry_store.h"
#include "relay/relay_test_support.h"
#include "support/relay_client.h"

namespace kiv {
namespace {

using kiv::testing::ChildProcess;
using relay::testing::HttpClient;
namespace http = boost::beast::http;

// Runs the real service and relay as child processes, puts load on them and then takes the service
// away with a signal. The fixture supplies a fresh directory, a registry path and a sample
// database; each test fills the registry itself. The two process tests share a pattern: client
// threads count outcomes in atomics, the main thread waits until enough calls have succeeded,
// sends the signal, joins the threads and only then compares the counts. The store test starts no
// executable: it forks writers, kills them at varying moments and checks the store after each one.
const std::string kKivdata = KIV_BINARY_DIR "/kivdata";
const std::string kKivrelay = KIV_BINARY_DIR "/kivrelay";

const std::string kMakeXmlStr =
    "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body><NS1:MakeXMLStr xmlns:NS1=\"urn:KivDataIntf-IKivData\"><Node>N</Node><Value>v</Value>"
    "</NS1:MakeXMLStr></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// A receive or send that stalls this long fails instead of blocking, so a silent peer becomes a
// failed check rather than a hung test run.
void SetTimeouts(const Socket& s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = (dir_.path() / "registry.reg").string();
    db_ = (dir_.path() / "forwardmail.db").string();
    ASSERT_EQ(std::system(("bash " KIV_SOURCE_DIR "/scripts/make-sample-db.sh " + db_ + " 2>/dev/null").c_str()), 0);
  }

  relay::testing::TempDir dir_;
  std::string registry_;
  std::string db_;
};

TEST_F(Faults, StopSignalWhileServingAnswersOrEndsEveryRequestAndExitsCleanly) {
  // The service's announcements come to a socket of ours, which gives its port.
  Socket udp = kiv::testing::LoopbackUdpSocket();
  SetTimeouts(udp, 20);
  // The registry carries the port of the test's own socket, so the socket must exist before this
  // line and the service may start only after it.
  relay::testing::WriteRegistry(registry_, LocalPort(udp), {});
  testing::ChildProcess service(kKivdata, {}, {"KIVRELAY_REGISTRY=" + registry_, "KIVDATA_DB_PATH=" + db_},
                                (dir_.path() / "service.log").string());
  char datagram[1024];
  // Waits at most the 20 s set above; on a time-out n is -1 and the assertion shows the service's
  // log.
  const ssize_t n = ::recv(udp.fd(), datagram, sizeof datagram, 0);
  ASSERT_GT(n, 0) << service.Log();
  std::smatch m;
  const std::string text(datagram, static_cast<std::size_t>(n));
  ASSERT_TRUE(std::regex_search(text, m, std::regex(";Port=([0-9]+);"))) << text;
  const int port = std::stoi(m[1]);

  // Eight connections run SOAP calls and GetAllData one after another until the service
  // ends them; every answer that arrives whole must be a proper one.
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> relays;
  for (int c = 0; c < 8; ++c) {
    relays.emplace_back([&, c] {
      try {
        SocketStream stream(ConnectTcp("127.0.0.1", port));
        SetTimeouts(stream.socket(), 20);
        for (int i = 0; i < 2000; ++i) {
          testing::FakeHttpRequest call{.method = "POST", .path = "/kivdata.KivData/soap/IKivData",
                                        .content_type = "text/xml", .body = kMakeXmlStr, .prefixed = true};
          // One call in four asks for the WSDL, staggered by thread: thread 0 does so at i = 0, 4,
          // 8 and thread 1 at i = 3, 7, 11.
          if ((c + i) % 4 == 0) call = testing::FakeHttpRequest{.path = "/kivdata.KivData/wsdl/IKivData", .prefixed = true};
          const auto answer = testing::RunRequest(stream, call);
          // Reached only when RunRequest returns. A cut connection throws past both counters, so a
          // call broken off by the stop is tolerated while a bad answer is not.
          if (answer.result_signature != 0xD402u || answer.status != 200) ++wrong;
          ++answered;
        }
      } catch (const std::exception&) {
        // The service closed the connection while stopping.
      }
    });
  }
  // Gives up after about 5 s; the signal then goes out anyway and the check for 40 answers fails.
  for (int i = 0; i < 500 && answered < 40; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  service.Signal(SIGTERM);
  for (auto& t : relays) t.join();
  EXPECT_EQ(service.Wait(), 0) << service.Log();
  EXPECT_GE(answered, 40);
  EXPECT_EQ(wrong, 0);
}

TEST_F(Faults, ServiceKilledUnderTheRelayGives502ThenTheRelayStartsItAgain) {
  relay::testing::WriteRegistry(registry_, relay::testing::FreeUdpPort(), {});
  const std::map<std::string, std::string> env{{"KIVRELAY_REGISTRY", registry_}, {"KIVDATA_DB_PATH", db_}};
  ChildProcess relay(kKivrelay, {"--listen=127.0.0.1:0"}, env, (dir_.path() / "relay.log").string());
  // With the leading zero an empty match converts to 0 instead of throwing, and the assertion
  // below can print the relay's log.
  const int port = std::stoi("0" + relay.WaitForLog("listening on http://127\\.0\\.0\\.1:([0-9]+)/"));
  ASSERT_GT(port, 0) << relay.Log();
  ChildProcess service(kKivdata, {}, env, (dir_.path() / "service.log").string());
  ASSERT_FALSE(relay.WaitForLog("kivdata\\.KivData running on port").empty()) << relay.Log();

  // Four clients call through the relay while the service is killed under them.
  std::atomic<int> ok{0}, bad_gateway{0}, other{0};
  std::atomic<bool> killed{false};
  std::atomic<int> ok_after_kill{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      HttpClient client(port);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (int i = 0; i < 400 && std::chrono::steady_clock::now() < deadline; ++i) {
        http::request<http::string_body> req{http::verb::post, "/kivdata.KivData/soap/IKivData", 11};
        req.set(http::field::content_type, "text/xml");
        req.body() = kMakeXmlStr;
        // Read before the request is sent: an answer counted as after the kill then belongs to a
        // request that also began after it.
        const bool after = killed;
        const unsigned status = client.Send(std::move(req)).status;
        if (status == 200) {
          ++ok;
          if (after) ++ok_after_kill;
        } else if (status == 502) {
          ++bad_gateway;
        } else {
          ++other;
        }
        // The count is shared by the four clients, so they stop together once recovery is proven;
        // 400 calls or 60 s end a client otherwise.
        if (after && ok_after_kill >= 100) return;
      }
    });
  }
  for (int i = 0; i < 1000 && ok < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  service.Stop(SIGKILL);
  killed = true;
  for (auto& t : clients) t.join();

  // A 502 is an accepted answer around the kill. How many occur depends on timing, so their number
  // is only recorded as a property.
  EXPECT_EQ(other, 0);
  EXPECT_GE(ok_after_kill, 100) << relay.Log();
  // The test starts no second service, so this log line shows that the relay did.
  EXPECT_NE(relay.Log().find("started " + kKivdata), std::string::npos) << relay.Log();
  EXPECT_EQ(HttpClient(port).Get("/kivdata.KivData/").status, 200u);
  RecordProperty("bad_gateway_answers", bad_gateway.load());
}

TEST_F(Faults, WriterKilledMidWriteLeavesAWholeStoreWithEveryValue) {
  const RegistryStore store(registry_);
  store.Modify([](RegistryDocument& doc) {
    doc.GetOrCreateKey(kRelayKey).values.push_back({"UDPPort", std::string("9000")});
    for (int i = 0; i < 50; ++i) doc.GetOrCreateKey(kWebAppsKey).values.push_back({"seed" + std::to_string(i), "x"});
  });
  // The fixed seed gives the same sequence of delays in each run.
  std::mt19937 random(12345);
  std::size_t expected = 50;
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must finish with _exit: returning would run the remaining rounds and checks a
    // second time in the copied process.
    if (pid == 0) {
      // Writes one value after another until killed (or, should the test be gone, 10 s).
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        store.Modify([&](RegistryDocument& doc) {
          doc.GetOrCreateKey(kWebAppsKey).values.push_back({"r" + std::to_string(round) + "v" + std::to_string(i), "x"});
        });
      }
      ::_exit(0);
    }
    // Between 2 and just under 32 ms, so the kill falls at a different point of the write loop
    // from round to round. The waitpid below ensures the writer is gone before the store is read.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 30000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    // The store parses, keeps everything written before, and holds the round's values
    // without a gap: each write is there whole or not at all.
    const RegistryDocument doc = store.Read();
    const RegistryKey* apps = doc.FindKey(kWebAppsKey);
    ASSERT_NE(apps, nullptr);
    ASSERT_NE(doc.FindKey(kRelayKey), nullptr);
    EXPECT_NE(doc.FindKey(kRelayKey)->Find("UDPPort"), nullptr);
    // Counts upward from v0 to the first missing name. With v0, v1 and v3 present it stops at 2,
    // and the size check then fails because the store holds one value more than expected.
    std::size_t written = 0;
    while (apps->Find("r" + std::to_string(round) + "v" + std::to_string(written))) ++written;
    // Accumulates over the rounds, so a value lost from any earlier round also breaks the size
    // check.
    expected += written;
    EXPECT_EQ(apps->values.size(), expected) << "round " << round;
  }
  // The lock died with its holder: the next writer goes ahead.
  store.Modify([](RegistryDocument& doc) { doc.GetOrCreateKey(kWebAppsKey).values.push_back({"last", "x"}); });
  EXPECT_NE(store.Read().FindKey(kWebAppsKey)->Find("last"), nullptr);
}

}  // namespace
}  // namespace kiv
