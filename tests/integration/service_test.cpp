// The real kivdata executable: registration, announcements, the block protocol on the
// announced port, and shutdown on SIGTERM.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "support/udp.h"
#include "platform/registry_store.h"
#include "platform/socket.h"
#include "support/process.h"
#include "support/relay_client.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Receives the service's datagrams on a loopback port of its own.
class DatagramInbox {
 public:
  DatagramInbox() : socket_(kiv::testing::LoopbackUdpSocket()) {
    // The timeout turns a datagram that never comes into an empty string from Next, so a test
    // fails after 5 s instead of hanging.
    timeval tv{5, 0};
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int port() const { return LocalPort(socket_); }
  // The next datagram, waiting up to 5 s (`wait`) or not at all; empty when none came.
  std::string Next(bool wait = true) {
    char buf[2048];
    // MSG_DONTWAIT overrides the socket's timeout for this one call: with nothing queued, recv
    // returns -1 at once.
    const ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
    // A timeout, an error and a zero-length datagram all become the empty string, which is what
    // ends the callers' loops.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  Socket socket_;
};

// Gives each test a directory of its own with a registry path in it, and points the child
// processes there through KIVRELAY_REGISTRY. A test that wants announcements calls SetUdpPort with
// its inbox's port before Start.
class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kivsvc-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only the path is chosen here. The file comes from SetUdpPort, from the service itself, or
    // from a test that writes a broken one.
    registry_ = (dir_ / "registry.reg").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void SetUdpPort(int port) {
    // The value is appended, not replaced, so call this once per test.
    RegistryStore(registry_).Modify([&](RegistryDocument& doc) {
      doc.GetOrCreateKey(kRelayKey).values.push_back({"UDPPort", std::to_string(port)});
    });
  }
  // Processes started by one test share the registry and also the log path.
  std::unique_ptr<testing::ChildProcess> Start(std::vector<std::string> args = {}) {
    return std::make_unique<testing::ChildProcess>(
        KIV_BINARY_DIR "/kivdata", args,
        std::vector<std::string>{"KIVRELAY_REGISTRY=" + registry_},
        (dir_ / "kivdata.log").string());
  }

  fs::path dir_;
  std::string registry_;
};

// Skips the six characters of ";Port=" and lets stoi stop at the first non-digit: ";Port=4711;"
// gives 4711. Without the field the result is -1, which the ASSERT_GT checks on the port catch.
int PortOf(const std::string& datagram) {
  const auto at = datagram.find(";Port=");
  return at == std::string::npos ? -1 : std::stoi(datagram.substr(at + 6));
}

TEST_F(ServiceProcessTest, AnnouncesServesAndStopsWithOneUnregisterDatagram) {
  DatagramInbox inbox;
  SetUdpPort(inbox.port());
  auto service = Start();

  const std::string first = inbox.Next();
  // The announced FileName is compared as text, so symbolic links and dots in the build path have
  // to be resolved first.
  const std::string exe = fs::canonical(KIV_BINARY_DIR "/kivdata").string();
  // An empty string is fine for substr(0, 10), so a missing announcement ends here with the
  // service's log rather than with an exception.
  ASSERT_EQ(first.substr(0, 10), "Command=R;") << service->Log();
  EXPECT_NE(first.find(";ProgID=kivdata.KivData;FileName=" + exe), std::string::npos) << first;
  const int port = PortOf(first);

  SocketStream relay(ConnectTcp("127.0.0.1", port));
  for (int i = 0; i < 2; ++i) {  // several requests on one connection
    const auto answer = testing::RunRequest(
        relay, testing::FakeHttpRequest{.path = "/kivdata.KivData/", .prefixed = true});
    EXPECT_EQ(answer.result_signature, 0xD402u);
    EXPECT_EQ(answer.status, 200);  // the service information page
    EXPECT_EQ(answer.status_line, "200 OK");
  }

  service->Signal(SIGTERM);
  std::vector<std::string> after;
  // More "R" announcements may be queued ahead of the "U", so everything up to the first "U" is
  // collected. Five seconds of silence also end the loop, and the check of the last datagram then
  // fails.
  for (std::string d = inbox.Next(); !d.empty(); d = inbox.Next()) {
    after.push_back(d);
    if (d.substr(0, 10) == "Command=U;") break;
  }
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().substr(0, 10), "Command=U;");
  EXPECT_EQ(service->Wait(), 0) << service->Log();
  // Once the process is gone, all it sent has arrived: nothing followed the one "U".
  for (std::string d = inbox.Next(false); !d.empty(); d = inbox.Next(false)) {
    ADD_FAILURE() << "datagram after the U announcement: " << d;
  }

  const RegistryDocument doc = RegistryStore(registry_).Read();
  const RegistryValue* entry = doc.FindKey(kWebAppsKey)->Find("kivdata.KivData");
  ASSERT_NE(entry, nullptr);  // the registration stays
  EXPECT_EQ(std::get<std::string>(entry->data), exe);
}

// The answer to "GET `path`" from 127.0.0.1:`port`, read to the end (at most 10 s).
std::string HttpGet(int port, const std::string& path) {
  // "Connection: close" makes the server end the connection after its answer, so the end of the
  // stream marks the end of the answer and no Content-Length has to be parsed.
  const Socket s = ConnectTcp("127.0.0.1", port);
  timeval tv{10, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ::send(s.fd(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char chunk[16384];
  for (ssize_t n; (n = ::recv(s.fd(), chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  return answer;
}

// Relay-hosted, the operators' listener also reports the relay connections: open, accepted,
// and refused beyond [listener] connections.
TEST_F(ServiceProcessTest, AdminListenerCountsRelayConnections) {
  DatagramInbox inbox;
  SetUdpPort(inbox.port());
  { std::ofstream(dir_ / "kivdata.ini") << "[listener]\nconnections = 1\n"; }
  // Port 0 lets the system pick a free port, which is then read from the log. The block above
  // closes the ini file, so its content is on disk before the process starts.
  auto service = Start({"--config=" + (dir_ / "kivdata.ini").string(), "--admin=127.0.0.1:0"});
  const int port = PortOf(inbox.Next());
  ASSERT_GT(port, 0) << service->Log();
  // The leading "0" keeps stoi from throwing when the log line yields no digits: "" becomes 0 and
  // fails the assertion below, while "9100" becomes "09100", still 9100.
  const int admin_port =
      std::stoi("0" + service->WaitForLog("Admin listener .* on 127\\.0\\.0\\.1:(\\d+)"));
  ASSERT_GT(admin_port, 0) << service->Log();

  SocketStream relay(ConnectTcp("127.0.0.1", port));
  // A completed request proves that this connection holds the single slot before the second one is
  // opened.
  EXPECT_EQ(testing::RunRequest(relay, testing::FakeHttpRequest{}).result_signature, 0xD402u);
  SocketStream refused(ConnectTcp("127.0.0.1", port));
  char byte = 0;
  // Zero bytes read means end of stream: the TCP connect succeeds, but the service closes the
  // connection without sending anything.
  EXPECT_EQ(refused.ReadSome(&byte, 1), 0u);

  // Fetched while `relay` is still in scope, otherwise the open count could already have dropped
  // to 0.
  const std::string metrics = HttpGet(admin_port, "/metrics");
  // The newlines on both sides match whole lines, so a value of 10 does not pass for 1.
  for (const char* line : {"\nkivdata_relay_open_connections 1\n", "\nkivdata_relay_connections_accepted_total 1\n",
                           "\nkivdata_relay_connections_refused_total 1\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  { std::ofstream(dir_ / "metrics.txt") << metrics.substr(metrics.find("\r\n\r\n") + 4); }
  // promtool is optional: the format check runs only where the shell finds it. It gets the body
  // alone, cut after the blank line that ends the headers.
  if (std::system("command -v promtool >/dev/null") == 0) {
    EXPECT_EQ(std::system(("promtool check metrics < " + (dir_ / "metrics.txt").string() + " >" +
                           (dir_ / "promtool.log").string() + " 2>&1").c_str()),
              0) << std::ifstream(dir_ / "promtool.log").rdbuf();
  }
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0) << service->Log();
}

TEST_F(ServiceProcessTest, TwoCopiesAnnounceTheSameProgIdOnDifferentPorts) {
  DatagramInbox inbox;
  SetUdpPort(inbox.port());
  auto first = Start();
  auto second = Start();
  std::set<int> ports;
  // A copy may announce more than once before the other is heard, so up to 40 datagrams are read
  // and the set drops repeated ports.
  for (int i = 0; i < 40 && ports.size() < 2; ++i) {
    const std::string d = inbox.Next();
    ASSERT_NE(d.find(";ProgID=kivdata.KivData;"), std::string::npos) << d;
    ports.insert(PortOf(d));
  }
  EXPECT_EQ(ports.size(), 2u);
  for (int port : ports) {
    SocketStream relay(ConnectTcp("127.0.0.1", port));
    EXPECT_EQ(testing::RunRequest(relay, testing::FakeHttpRequest{}).result_signature, 0xD402u);
  }
  first->Signal(SIGTERM);
  second->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_EQ(second->Wait(), 0);
}

TEST_F(ServiceProcessTest, RegisterAndUnregisterSwitchesEndTheProcess) {
  // No signal is sent: with either switch the process does its work and exits by itself with 0.
  // The two calls also cover both the slash and the dash, and different letter case.
  auto reg = Start({"/RegServer"});
  EXPECT_EQ(reg->Wait(), 0);
  EXPECT_NE(RegistryStore(registry_).Read().FindKey(kWebAppsKey)->Find("kivdata.KivData"), nullptr);
  auto unreg = Start({"-unregserver"});
  EXPECT_EQ(unreg->Wait(), 0);
  EXPECT_EQ(RegistryStore(registry_).Read().FindKey(kWebAppsKey)->Find("kivdata.KivData"), nullptr);
}

TEST_F(ServiceProcessTest, StartFailureIsAnApplicationErrorWithExitCodeOne) {
  { std::ofstream(registry_) << "not a registry file\n"; }
  auto service = Start();
  EXPECT_EQ(service->Wait(), 1);
  EXPECT_NE(service->Log().find("Application Error: ERegistryError: Registry store " + registry_ +
                                ", line 1"),
            std::string::npos)
      << service->Log();
}

// With nobody reading its log any more, the service keeps serving: a write to the log
// neither kills it (SIGPIPE) nor holds up a connection.
TEST_F(ServiceProcessTest, LogWithoutReaderNeitherKillsNorStallsTheService) {
  DatagramInbox inbox;
  SetUdpPort(inbox.port());
  const std::string fifo = (dir_ / "log.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer, and the service that writes is not
  // started yet. The reader has to exist first, since opening a FIFO for writing waits for one.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  testing::ChildProcess service(KIV_BINARY_DIR "/kivdata", {}, {"KIVRELAY_REGISTRY=" + registry_},
                                fifo);
  // Waiting for the announcement ensures that the service is up before its log loses the reader.
  const int port = PortOf(inbox.Next());
  ASSERT_GT(port, 0);
  ::close(reader);
  for (int i = 0; i < 3; ++i) {
    SocketStream relay(ConnectTcp("127.0.0.1", port));
    EXPECT_EQ(testing::RunRequest(relay, testing::FakeHttpRequest{}).result_signature, 0xD402u);
  }
  // An empty result from the timed Wait means that the process is still running.
  EXPECT_FALSE(service.Wait(std::chrono::milliseconds(300)).has_value()) << "the service ended";
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

// SIGTERM lets a request in flight finish (here an answer the client does not read); a
// second SIGTERM ends the process at once with exit code 1.
TEST_F(ServiceProcessTest, SecondStopSignalEndsTheProcessAtOnce) {
  auto service = Start({"--http=127.0.0.1:0"});
  const int port = std::stoi("0" + service->WaitForLog("Serving HTTP on 127\\.0\\.0\\.1:(\\d+)"));
  ASSERT_GT(port, 0) << service->Log();
  // 16 MiB, well below the 64 MiB that ConfigTest expects as the default body_limit, yet too much
  // for the socket buffers to swallow.
  const std::string value(16 << 20, 'v');
  const std::string body =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
      "<MakeXMLStr><Node>N</Node><Value>" + value + "</Value></MakeXMLStr>"
      "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  const std::string request = "POST /soap/IKivData HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Socket client = ConnectTcp("127.0.0.1", port);
  // send may take only part of the request, so the rest is offered again until nothing is left.
  for (std::string_view rest = request; !rest.empty();) {
    const ssize_t n = ::send(client.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the answer fills the buffers
  service->Signal(SIGTERM);
  EXPECT_FALSE(service->Wait(std::chrono::milliseconds(500)).has_value()) << service->Log();
  service->Signal(SIGTERM);
  // Exit code 1 tells this end from the orderly stop, which the other tests see as 0.
  EXPECT_EQ(service->Wait(std::chrono::seconds(5)), 1) << service->Log();
  EXPECT_NE(service->Log().find("Second signal while stopping: ending now"), std::string::npos);
}

}  // namespace
}  // namespace kiv
