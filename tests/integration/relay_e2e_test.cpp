// The relay and the real service, end to end over HTTP on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "relay/relay_test_support.h"

namespace kiv::relay {
namespace {

using kiv::testing::ChildProcess;
using testing::HttpClient;
namespace http = boost::beast::http;

const std::string kKivdata = KIV_BINARY_DIR "/kivdata";
const std::string kKivrelay = KIV_BINARY_DIR "/kivrelay";

std::string MakeXmlStrEnvelope(const std::string& node, const std::string& value) {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><NS1:MakeXMLStr xmlns:NS1=\"urn:KivDataIntf-IKivData\"><Node>" + node +
         "</Node><Value>" + value + "</Value></NS1:MakeXMLStr></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

class RelayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = (dir_.path() / "registry.reg").string();
    testing::WriteRegistry(registry_, testing::FreeUdpPort(), {});
    const std::string db = (dir_.path() / "forwardmail.db").string();
    const std::string make_db = KIV_SOURCE_DIR "/scripts/make-sample-db.sh";
    if (std::ifstream(make_db)) {
      ASSERT_EQ(std::system(("bash " + make_db + " " + db + " 2>/dev/null").c_str()), 0);
    }
    // The relay passes its environment on to a service it starts.
    env_ = {{"KIVRELAY_REGISTRY", registry_}, {"KIVDATA_DB_PATH", db}};
    relay_ = std::make_unique<ChildProcess>(kKivrelay, std::vector<std::string>{"--listen=127.0.0.1:0"}, env_,
                                            (dir_.path() / "relay.log").string());
    const std::string port = relay_->WaitForLog("listening on http://127\\.0\\.0\\.1:([0-9]+)/");
    ASSERT_FALSE(port.empty()) << relay_->Log();
    port_ = std::stoi(port);
  }

  // Starts a service and waits until the relay lists it as running; returns its port.
  int StartService() {
    services_.push_back(std::make_unique<ChildProcess>(kKivdata, std::vector<std::string>{}, env_,
                                                       (dir_.path() / "service.log").string()));
    return WaitUntilRunning();
  }

  // The port of a running kivdata.KivData other than `not_port`, once the relay lists one.
  int WaitUntilRunning(int not_port = 0) {
    const std::regex running("kivdata\\.KivData</td><td>[^<]*</td><td>running on ports? ([0-9]+)");
    for (int i = 0; i < 1000; ++i) {
      std::smatch m;
      const std::string page = HttpClient(port_).Get("/").body;
      if (std::regex_search(page, m, running) && std::stoi(m[1]) != not_port) return std::stoi(m[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the service never showed as running\n" << relay_->Log();
    return 0;
  }

  testing::TempDir dir_;
  std::string registry_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> relay_;
  std::vector<std::unique_ptr<ChildProcess>> services_;
  int port_ = 0;
};

TEST_F(RelayEndToEnd, ServesPagesAndALargeSoapCallThroughTheRelay) {
  StartService();
  HttpClient client(port_);
  const auto page = client.Get("/kivdata.KivData/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.Header("content-type").find("text/html"), std::string::npos);
  EXPECT_EQ(page.Header("content-length"), std::to_string(page.body.size()));
  EXPECT_NE(page.body.find("kivdata"), std::string::npos);

  const auto wsdl = client.Get("/kivdata.KivData/wsdl/IKivData");
  EXPECT_EQ(wsdl.status, 200u);
  EXPECT_NE(wsdl.body.find("MakeXMLStr"), std::string::npos);

  // A body well over the first 64 KiB must reach the service whole through read-more.
  std::string value;
  for (int i = 0; value.size() < 150 * 1024; ++i) value += std::to_string(i) + " ";
  value += "END";
  http::request<http::string_body> req{http::verb::post, "/kivdata.KivData/soap/IKivData", 11};
  req.set(http::field::content_type, "text/xml; charset=utf-8");
  req.set("SOAPAction", "\"urn:KivDataIntf-IKivData#MakeXMLStr\"");
  req.body() = MakeXmlStrEnvelope("N", value);
  const auto soap = client.Send(req);
  EXPECT_EQ(soap.status, 200u) << soap.body.substr(0, 2000);
  EXPECT_NE(soap.body.find("&lt;N&gt;" + value + "&lt;/N&gt;"), std::string::npos)
      << "answer of " << soap.body.size() << " bytes";

  EXPECT_EQ(client.Get("/other.KivData/").status, 404u);
}

TEST_F(RelayEndToEnd, ServesParallelClients) {
  StartService();
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      HttpClient client(port_);
      for (int i = 0; i < 5; ++i) {
        const std::string v = "c" + std::to_string(c) + "i" + std::to_string(i);
        http::request<http::string_body> req{http::verb::post, "/kivdata.KivData/soap/IKivData", 11};
        req.set(http::field::content_type, "text/xml");
        req.set("SOAPAction", "\"urn:KivDataIntf-IKivData#MakeXMLStr\"");
        req.body() = MakeXmlStrEnvelope("P", v);
        const auto res = client.Send(req);
        if (res.status == 200 && res.body.find("&lt;P&gt;" + v + "&lt;/P&gt;") != std::string::npos) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 40);
}

TEST_F(RelayEndToEnd, ReconnectsToARestartedService) {
  const int first_port = StartService();
  HttpClient client(port_);
  EXPECT_EQ(client.Get("/kivdata.KivData/").status, 200u);

  services_.back()->Stop(SIGTERM);
  services_.push_back(std::make_unique<ChildProcess>(kKivdata, std::vector<std::string>{}, env_,
                                                     (dir_.path() / "service2.log").string()));
  WaitUntilRunning(first_port);
  EXPECT_EQ(client.Get("/kivdata.KivData/").status, 200u);
}

// Whether bytes wait unread on an established TCP connection whose local port is `port`
// (read from /proc/net/tcp and tcp6: the receive queue of the service's end).
bool HasUnreadBytes(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const auto colon = local.rfind(':');
      if (state != "01" || colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      const auto split = queues.find(':');
      if (split != std::string::npos && std::stoul(queues.substr(split + 1), nullptr, 16) > 0) return true;
    }
  }
  return false;
}

// Whether every thread of process `pid` has stopped. SIGSTOP arrives asynchronously: a
// thread woken in recv() may still take bytes that came in before it stops.
bool AllThreadsStopped(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');  // the state follows the parenthesised name
    if (name_end == std::string::npos || stat.size() < name_end + 3) return false;
    if (stat[name_end + 2] != 'T') return false;
  }
  return true;
}

TEST_F(RelayEndToEnd, AServiceThatDiesMidRequestGives502AndTheRelayGoesOn) {
  const int service_port = StartService();
  HttpClient client(port_);
  EXPECT_EQ(client.Get("/kivdata.KivData/").status, 200u);

  // Frozen, the service takes the request but never answers; it dies once the request
  // has been handed over (its bytes wait in the frozen service's receive queue).
  ChildProcess& service = *services_.back();
  service.Signal(SIGSTOP);
  for (int i = 0; i < 1000 && !AllThreadsStopped(service.pid()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(AllThreadsStopped(service.pid()));
  std::thread killer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!HasUnreadBytes(service_port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    service.Stop(SIGKILL);
  });
  const auto broken = client.Get("/kivdata.KivData/");
  killer.join();
  EXPECT_EQ(broken.status, 502u);

  // The relay still answers, and starts the registered service again by itself.
  EXPECT_EQ(HttpClient(port_).Get("/").status, 200u);
  const auto again = client.Get("/kivdata.KivData/");
  EXPECT_EQ(again.status, 200u) << again.body << relay_->Log();
  EXPECT_NE(relay_->Log().find("started " + kKivdata), std::string::npos);
}

}  // namespace
}  // namespace kiv::relay
