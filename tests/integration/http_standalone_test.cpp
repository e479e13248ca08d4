// kivdata --http: the standalone server as a process (readiness, no registry and no
// announcements, SIGTERM), and two instances behind nginx with the shipped configuration.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "support/udp.h"
#include "platform/registry_store.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "support/process.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr char kMakeXmlStr[] =
    "<?xml version=\"1.0\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body><NS1:MakeXMLStr xmlns:NS1=\"urn:KivDataIntf-IKivData\">"
    "<Node>Dept</Node><Value>a&lt;b &amp; c</Value></NS1:MakeXMLStr></SOAP-ENV:Body>"
    "</SOAP-ENV:Envelope>";
constexpr char kMakeXmlStrReturn[] = "&lt;Dept&gt;a&lt;b &amp; c&lt;/Dept&gt;</return>";

std::string CallRequest(const std::string& host) {
  return "POST /soap/IKivData HTTP/1.1\r\nHost: " + host +
         "\r\nContent-Type: text/xml; charset=utf-8\r\n"
         "SOAPAction: \"urn:KivDataIntf-IKivData#MakeXMLStr\"\r\nConnection: close\r\n"
         "Content-Length: " + std::to_string(std::strlen(kMakeXmlStr)) + "\r\n\r\n" + kMakeXmlStr;
}

void SetReceiveTimeout(const Socket& s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Sends one request with "Connection: close" on `s` and reads the answer to the end.
std::string Exchange(Socket s, const std::string& request) {
  SetReceiveTimeout(s, 10);
  ::send(s.fd(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char chunk[16384];
  for (ssize_t n; (n = ::recv(s.fd(), chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  return answer;
}

// A datagram socket that stands in for the service manager's $NOTIFY_SOCKET.
class NotifyInbox {
 public:
  explicit NotifyInbox(std::string path)
      : path_(std::move(path)), socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    SetReceiveTimeout(socket_, 10);
  }
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }
  std::string Next() {
    char buf[512];
    const ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  Socket socket_;
};

class StandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kivhttp-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    registry_ = (dir_ / "registry.reg").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<testing::ChildProcess> Start(const std::string& name, std::vector<std::string> args,
                                               std::vector<std::string> env = {}) {
    env.push_back("KIVRELAY_REGISTRY=" + registry_);
    return std::make_unique<testing::ChildProcess>(KIV_BINARY_DIR "/kivdata", args, env,
                                                   (dir_ / (name + ".log")).string());
  }
  // Starts an instance on `port`, or on one the system picks when it is 0; returns once
  // it reported ready.
  std::unique_ptr<testing::ChildProcess> StartReady(const std::string& name, int& port,
                                                    std::vector<std::string> args = {}) {
    NotifyInbox ready((dir_ / (name + ".notify")).string());
    args.insert(args.begin(), "--http=127.0.0.1:" + std::to_string(port));
    auto instance = Start(name, args, {ready.env()});
    EXPECT_EQ(ready.Next(), "READY=1") << instance->Log();
    std::smatch m;
    const std::string log = instance->Log();
    port = std::regex_search(log, m, std::regex("Serving HTTP on 127\\.0\\.0\\.1:(\\d+)")) ? std::stoi(m[1]) : 0;
    EXPECT_GT(port, 0) << log;
    return instance;
  }

  fs::path dir_;
  std::string registry_;
};

TEST_F(StandaloneTest, ServesWithoutRegistryOrAnnouncementsAndDrainsOnSigterm) {
  // A registry that points announcements at a port of ours: none may arrive.
  Socket udp = kiv::testing::LoopbackUdpSocket();
  RegistryStore(registry_).Modify([&](RegistryDocument& doc) {
    doc.GetOrCreateKey(kRelayKey).values.push_back({"UDPPort", std::to_string(LocalPort(udp))});
  });

  NotifyInbox manager((dir_ / "notify").string());
  auto service = Start("kivdata", {"--http=127.0.0.1:0"}, {manager.env()});
  ASSERT_EQ(manager.Next(), "READY=1") << service->Log();
  std::smatch m;
  const std::string log = service->Log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("Serving HTTP on 127\\.0\\.0\\.1:(\\d+)"))) << log;
  const int port = std::stoi(m[1]);

  const std::string call = Exchange(ConnectTcp("127.0.0.1", port), CallRequest("127.0.0.1"));
  EXPECT_EQ(call.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << call;
  EXPECT_NE(call.find(kMakeXmlStrReturn), std::string::npos) << call;
  // No application segment in the paths, and addresses built from Host.
  const std::string wsdl = Exchange(ConnectTcp("127.0.0.1", port),
                                    "GET /wsdl/IKivData HTTP/1.1\r\nHost: balancer.example:8080\r\n"
                                    "Connection: close\r\n\r\n");
  EXPECT_NE(wsdl.find("location=\"http://balancer.example:8080/soap/IKivData\""), std::string::npos) << wsdl;

  service->Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ(service->Wait(), 0) << service->Log();

  SetReceiveTimeout(udp, 1);
  char buf[256];
  EXPECT_LT(::recv(udp.fd(), buf, sizeof buf, 0), 0) << "an announcement arrived";
  EXPECT_EQ(RegistryStore(registry_).Read().FindKey(kWebAppsKey), nullptr);  // not registered
}

TEST_F(StandaloneTest, BothProgramsTellTheirVersion) {
  for (const char* program : {"kivdata", "kivrelay"}) {
    const std::string log = (dir_ / (std::string(program) + ".version")).string();
    testing::ChildProcess p(std::string(KIV_BINARY_DIR) + "/" + program, {"--version"}, {}, log);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_TRUE(std::regex_match(p.Log(), std::regex(std::string(program) +
                                                     " \\d+\\.\\d+\\.\\d+( \\(commit [0-9a-f]{12}\\+?\\))?\n")))
        << p.Log();
  }
  // The version is also the first line of the service's log.
  int port = 0;
  auto service = StartReady("first-line", port);
  EXPECT_TRUE(std::regex_search(service->Log(), std::regex("^[0-9:.]+ kivdata \\d+\\.\\d+\\.\\d+.*\n")))
      << service->Log();
}

// A mistyped option stops the start, naming it; nothing is served or registered.
TEST_F(StandaloneTest, RefusesAnUnknownOption) {
  int run = 0;
  for (const char* option : {"--htpp=127.0.0.1:0", "--config", "--regserver"}) {
    auto p = Start("unknown" + std::to_string(++run), {option});
    EXPECT_EQ(p->Wait(), 2) << option;
    EXPECT_NE(p->Log().find(std::string("kivdata: unknown option ") + option +
                            " (kivdata --help lists the options)"),
              std::string::npos) << p->Log();
  }
  EXPECT_FALSE(fs::exists(registry_));
}

TEST_F(StandaloneTest, RefusesRegistrySwitchesAndTakenPorts) {
  auto both = Start("both", {"--http=127.0.0.1:0", "/regserver"});
  EXPECT_EQ(both->Wait(), 1);
  EXPECT_NE(both->Log().find("Application Error: EConfigError: --http cannot be combined"),
            std::string::npos) << both->Log();

  Socket taken = ListenTcp("127.0.0.1", 0);
  auto second = Start("taken", {"--http=127.0.0.1:" + std::to_string(LocalPort(taken))});
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_NE(second->Log().find("Address and port are already in use"), std::string::npos) << second->Log();
  EXPECT_FALSE(fs::exists(registry_));
}

// The shipped nginx configuration, with the test's ports, certificate and key in place of
// the example ones: the example's first `server` line once per instance.
std::string BalancerConfig(const fs::path& dir, int plain_port, int tls_port, const std::vector<int>& instances) {
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const fs::path deploy = fs::path(KIV_SOURCE_DIR) / "deploy" / "nginx";
  std::string site = read(deploy / "kivdata.conf");
  const auto replace = [&site](const std::string& from, const std::string& to) {
    std::size_t at = site.find(from);
    if (at == std::string::npos) throw std::runtime_error("deploy/nginx/kivdata.conf lacks " + from);
    for (; at != std::string::npos; at = site.find(from, at + to.size())) site.replace(at, from.size(), to);
  };
  const auto line_of = [&site](const std::string& part) {
    const std::size_t at = site.find(part);
    if (at == std::string::npos) throw std::runtime_error("deploy/nginx/kivdata.conf lacks " + part);
    const std::size_t begin = site.rfind('\n', at) + 1;
    return std::pair(begin, site.find('\n', at) + 1 - begin);
  };
  const auto [second, second_length] = line_of("server 127.0.0.1:8002");
  site.erase(second, second_length);
  const auto [first, first_length] = line_of("server 127.0.0.1:8001");
  const std::string example = site.substr(first, first_length);
  std::string servers;
  for (int port : instances) {
    std::string line = example;
    line.replace(line.find("8001"), 4, std::to_string(port));
    servers += line;
  }
  site.replace(first, first_length, servers);
  replace("listen 80;", "listen 127.0.0.1:" + std::to_string(plain_port) + ";");
  replace("listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;");
  replace("/etc/ssl/certs/kivdata.pem", (dir / "cert.pem").string());
  replace("/etc/ssl/private/kivdata.key", (dir / "key.pem").string());
  replace("/etc/nginx/snippets/kivdata-proxy.conf", (deploy / "kivdata-proxy.conf").string());
  const std::string d = dir.string();
  // The shipped JSON log, and the tests' own short one beside it.
  replace("/var/log/nginx/kivdata-access.log kivdata_json;",
          d + "/kivdata-access.log kivdata_json;\n    access_log " + d + "/access.log upstream;");

  return "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
         "/error.log info;\nevents { worker_connections 128; }\nhttp {\n"
         "  log_format upstream '$upstream_addr $status';\n  access_log " + d + "/access.log upstream;\n"
         "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
         "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
         "  scgi_temp_path " + d + "/scgi;\n" + site + "\n}\n";
}

// Lines `first` to `last` (excluded) of nginx's access log: "<upstreams tried> <status>".
// nginx writes a line after its answer, so they are waited for a moment.
std::vector<std::string> UpstreamsLogged(const fs::path& log, std::size_t first, std::size_t last) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100 && lines.size() < last; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines.clear();
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  lines.resize(std::min(lines.size(), last));
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())), lines.end()};
}

// One curl call: its exit code, and the answer's head and body.
struct CurlAnswer {
  int exit_code = -1;
  std::string text;
};
CurlAnswer Curl(const fs::path& dir, const std::string& args) {
  const fs::path out = dir / "curl.out";
  fs::remove(out);
  const int rc = std::system(("curl -sS -i --max-time 20 -o " + out.string() + " " + args + " 2>>" +
                              (dir / "curl.err").string()).c_str());
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, text.str()};
}

TEST_F(StandaloneTest, AdminListenerReportsMetricsHealthAndReadiness) {
  if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
  // Ready: the embedded database (beside the settings) opens. Not ready: no database
  // server on that port.
  ASSERT_EQ(std::system(("bash " KIV_SOURCE_DIR "/scripts/make-sample-db.sh " + (dir_ / "forwardmail.db").string() +
                         " 2>/dev/null").c_str()),
            0);
  const int closed_port = LocalPort(ListenTcp("127.0.0.1", 0));
  { std::ofstream(dir_ / "ready.ini") << "[admin]\nlisten = 127.0.0.1:0\n"; }
  { std::ofstream(dir_ / "unready.ini") << "[admin]\nlisten = 127.0.0.1:0\n[database]\ndriver = postgresql\n"
                                          "host = 127.0.0.1\nport = " << closed_port << "\ndatabase = x\nuser = x\n"
                                          "password = never-shown\n"; }
  const auto admin_port = [](const testing::ChildProcess& p) {
    std::smatch m;
    const std::string log = p.Log();
    return std::regex_search(log, m, std::regex("Admin listener .* on 127\\.0\\.0\\.1:(\\d+)")) ? m[1].str() : "";
  };
  // promtool, where installed, accepts the exposition.
  const auto check_metrics = [this](const CurlAnswer& metrics) {
    { std::ofstream(dir_ / "metrics.txt") << metrics.text.substr(metrics.text.find("\r\n\r\n") + 4); }
    if (std::system("command -v promtool >/dev/null") != 0) return;
    EXPECT_EQ(std::system(("promtool check metrics < " + (dir_ / "metrics.txt").string() + " >" +
                           (dir_ / "promtool.log").string() + " 2>&1").c_str()),
              0) << std::ifstream(dir_ / "promtool.log").rdbuf();
  };
  int port = 0, unready_port = 0;
  auto service = StartReady("ready", port, {"--config=" + (dir_ / "ready.ini").string()});
  auto unready = StartReady("unready", unready_port, {"--config=" + (dir_ / "unready.ini").string()});
  const std::string admin = "http://127.0.0.1:" + admin_port(*service);
  const std::string unready_admin = "http://127.0.0.1:" + admin_port(*unready);
  ASSERT_NE(admin_port(*service), "") << service->Log();

  for (int i = 0; i < 2; ++i) EXPECT_NE(Exchange(ConnectTcp("127.0.0.1", port), CallRequest("h")).find(kMakeXmlStrReturn),
                                        std::string::npos);
  // A document/literal call is counted under the operation it ran, apart from the encoded ones.
  const std::string literal_call =
      "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soap:Body><MakeXMLStr xmlns=\"urn:KivDataIntf-IKivData\"><Node>Dept</Node><Value>x</Value>"
      "</MakeXMLStr></soap:Body></soap:Envelope>";
  EXPECT_EQ(Exchange(ConnectTcp("127.0.0.1", port),
                     "POST /literal/soap/IKivData HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\n"
                     "Connection: close\r\nContent-Length: " + std::to_string(literal_call.size()) +
                         "\r\n\r\n" + literal_call)
                .rfind("HTTP/1.1 200", 0),
            0u);
  Exchange(ConnectTcp("127.0.0.1", port), "GET /wsdl/IKivData HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The service's own port serves no admin path.
  EXPECT_EQ(Exchange(ConnectTcp("127.0.0.1", port), "GET /metrics HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                .find("kivdata_requests_total"),
            std::string::npos);
  // Readiness takes a connection from the pool and gives it back: the second check logs
  // in no more.
  for (int i = 0; i < 2; ++i) {
    const CurlAnswer ready = Curl(dir_, admin + "/readyz");
    EXPECT_EQ(ready.text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ready.text;
  }

  const CurlAnswer metrics = Curl(dir_, admin + "/metrics");
  EXPECT_EQ(metrics.text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << metrics.text;
  for (const char* line : {
           "\nkivdata_requests_total{interface=\"IKivData\",operation=\"MakeXMLStr\",binding=\"encoded\",outcome=\"success\"} 2\n",
           "\nkivdata_requests_total{interface=\"IKivData\",operation=\"MakeXMLStr\",binding=\"literal\",outcome=\"success\"} 1\n",
           "\nkivdata_requests_total{interface=\"IKivData\",operation=\"other\",binding=\"literal\",outcome=\"success\"} 0\n",
           "\nkivdata_requests_total{interface=\"IKivData\",operation=\"GetAllData\",binding=\"encoded\",outcome=\"soap_fault\"} 0\n",
           "\nkivdata_request_duration_seconds_count{interface=\"IKivData\",operation=\"MakeXMLStr\",binding=\"encoded\"} 2\n",
           "\nkivdata_request_duration_seconds_count{interface=\"IKivData\",operation=\"MakeXMLStr\",binding=\"literal\"} 1\n",
           "\nkivdata_requests_in_flight 0\n", "\nkivdata_db_pool_logins_total 1\n",
           "\nkivdata_db_pool_idle_connections 1\n", "\nkivdata_db_pool_in_use_connections 0\n",
           "\nkivdata_answer_buffers_kept_bytes 0\n",  // the sample's answers fit one piece
           "\n# TYPE kivdata_database_errors_total counter\n", "\nprocess_resident_memory_bytes ",
           "\nprocess_open_fds ", "\nprocess_start_time_seconds ", "\nprocess_cpu_seconds_total "}) {
    EXPECT_NE(metrics.text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(metrics.text.find("kivdata_relay_"), std::string::npos) << "no relay in this mode";
  // The WSDL request and /metrics on the service's port count as requests that are no
  // SOAP call.
  EXPECT_NE(metrics.text.find("\nkivdata_requests_total{interface=\"\",operation=\"\",binding=\"\",outcome=\"success\"} 2\n"),
            std::string::npos);
  check_metrics(metrics);

  EXPECT_EQ(Curl(dir_, admin + "/healthz").text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(Curl(dir_, admin + "/soap/IKivData").text.rfind("HTTP/1.1 404", 0), 0u);

  // Not ready: the driver's message, without the password. A data call's failed login is
  // counted by its SQLSTATE class (08: connection exception); the readiness check is not.
  const CurlAnswer not_ready = Curl(dir_, unready_admin + "/readyz");
  EXPECT_EQ(not_ready.text.rfind("HTTP/1.1 503", 0), 0u) << not_ready.text;
  EXPECT_NE(not_ready.text.find("Connection refused"), std::string::npos) << not_ready.text;
  EXPECT_EQ(not_ready.text.find("never-shown"), std::string::npos) << not_ready.text;
  const std::string get_all_data =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><NS1:GetAllData xmlns:NS1=\"urn:KivDataIntf-IKivData\"/></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  EXPECT_EQ(Exchange(ConnectTcp("127.0.0.1", unready_port),
                     "POST /soap/IKivData HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\n"
                     "SOAPAction: \"urn:KivDataIntf-IKivData#GetAllData\"\r\nConnection: close\r\n"
                     "Content-Length: " + std::to_string(get_all_data.size()) + "\r\n\r\n" + get_all_data)
                .rfind("HTTP/1.1 500", 0),
            0u);
  const CurlAnswer unready_metrics = Curl(dir_, unready_admin + "/metrics");
  for (const char* line : {"\nkivdata_database_errors_total{sqlstate_class=\"08\"} 1\n",
                           "\nkivdata_requests_total{interface=\"IKivData\",operation=\"GetAllData\",binding=\"encoded\",outcome=\"soap_fault\"} 1\n"}) {
    EXPECT_NE(unready_metrics.text.find(line), std::string::npos) << line << unready_metrics.text;
  }
  check_metrics(unready_metrics);

  // From SIGTERM on the instance is not ready, so that a balancer that probes it sends
  // it no new calls while it drains.
  service->Signal(SIGTERM);
  CurlAnswer draining;
  for (int i = 0; i < 50 && draining.text.rfind("HTTP/1.1 503", 0) != 0; ++i) {
    draining = Curl(dir_, admin + "/readyz");
  }
  EXPECT_EQ(draining.text.rfind("HTTP/1.1 503", 0), 0u) << draining.text;
  EXPECT_TRUE(draining.text.ends_with("\r\n\r\ndraining\n")) << draining.text;
  EXPECT_EQ(service->Wait(), 0) << service->Log();
}

// A certificate for localhost in `dir` (cert.pem, key.pem), made for this run; the
// clients trust only it. False when openssl failed.
bool MakeCertificate(const fs::path& dir) {
  return std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
                      "-keyout " + (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() +
                      " 2>" + (dir / "openssl.log").string()).c_str()) == 0;
}

// Starts nginx with the shipped configuration in front of `instances`; `port` is its
// HTTPS port, `plain_port` its HTTP one. Returns once it listens.
std::unique_ptr<testing::ChildProcess> StartBalancer(const fs::path& dir, const std::vector<int>& instances,
                                                     int& port, int& plain_port) {
  // Ports the system picked a moment ago, for nginx to listen on.
  plain_port = LocalPort(ListenTcp("127.0.0.1", 0));
  port = LocalPort(ListenTcp("127.0.0.1", 0));
  { std::ofstream(dir / "nginx.conf") << BalancerConfig(dir, plain_port, port, instances); }
  auto balancer = std::make_unique<testing::ChildProcess>(
      "/usr/sbin/nginx", std::vector<std::string>{"-p", dir.string(), "-e", (dir / "error.log").string(), "-c",
                                                  (dir / "nginx.conf").string()},
      std::vector<std::string>{}, (dir / "nginx.out").string());
  EXPECT_TRUE(balancer->WaitForPort(port)) << balancer->Log();
  return balancer;
}

TEST_F(StandaloneTest, TwoInstancesBehindNginxWithTlsKeepAnsweringWhenOneStops) {
  const char* nginx = "/usr/sbin/nginx";
  if (!fs::exists(nginx)) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
  if (std::system("command -v openssl >/dev/null && command -v curl >/dev/null") != 0) {
    GTEST_SKIP() << "openssl or curl is not installed (scripts/install-deps.sh)";
  }
  ASSERT_TRUE(MakeCertificate(dir_));
  const std::string cert = (dir_ / "cert.pem").string();
  // nginx on this machine is a trusted proxy: its X-Forwarded-* name what callers reached.
  { std::ofstream(dir_ / "kivdata.ini") << "[http]\ntrusted_proxies = 127.0.0.1\n"; }
  const std::string config = "--config=" + (dir_ / "kivdata.ini").string();
  int port_a = 0, port_b = 0;
  auto a = StartReady("a", port_a, {config});
  auto b = StartReady("b", port_b, {config});
  ASSERT_TRUE(port_a > 0 && port_b > 0);

  int port = 0, plain_port = 0;
  auto balancer = StartBalancer(dir_, {port_a, port_b}, port, plain_port);

  { std::ofstream(dir_ / "call.xml") << kMakeXmlStr; }
  const std::string origin = "https://localhost:" + std::to_string(port);
  const std::string https = "--cacert " + cert + " --resolve localhost:" + std::to_string(port) + ":127.0.0.1 ";
  const std::string soap_call = https + "-H 'Content-Type: text/xml; charset=utf-8' "
                                "-H 'SOAPAction: \"urn:KivDataIntf-IKivData#MakeXMLStr\"' "
                                "--data-binary @" + (dir_ / "call.xml").string() + " " + origin + "/soap/IKivData";
  const auto call_all = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const CurlAnswer answer = Curl(dir_, soap_call);
      EXPECT_EQ(answer.exit_code, 0);
      EXPECT_EQ(answer.text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.text;
      EXPECT_NE(answer.text.find(kMakeXmlStrReturn), std::string::npos);
    }
  };
  const std::string addr_a = "127.0.0.1:" + std::to_string(port_a);
  const std::string addr_b = "127.0.0.1:" + std::to_string(port_b);

  // Both serve over HTTPS: the calls are spread over the two.
  call_all(6);
  std::map<std::string, int> served;
  for (const std::string& line : UpstreamsLogged(dir_ / "access.log", 0, 6)) ++served[line];
  EXPECT_EQ(served[addr_a + " 200"], 3) << ::testing::PrintToString(served);
  EXPECT_EQ(served[addr_b + " 200"], 3) << ::testing::PrintToString(served);

  // The client checks the certificate: without the test's certificate it refuses.
  EXPECT_EQ(Curl(dir_, "--resolve localhost:" + std::to_string(port) + ":127.0.0.1 " + origin + "/").exit_code, 60);
  // Plain HTTP is sent to HTTPS, a POST as a POST.
  const CurlAnswer redirect = Curl(dir_, "-H 'Host: localhost' http://127.0.0.1:" + std::to_string(plain_port) +
                                             "/soap/IKivData --data-binary x");
  EXPECT_EQ(redirect.text.rfind("HTTP/1.1 308", 0), 0u) << redirect.text;
  EXPECT_NE(redirect.text.find("Location: https://localhost/soap/IKivData\r\n"), std::string::npos) << redirect.text;

  // The addresses in the descriptions point at the balancer, over HTTPS; a large answer
  // is compressed for a caller that accepts it.
  const CurlAnswer wsdl = Curl(dir_, https + origin + "/wsdl/IKivData");
  EXPECT_NE(wsdl.text.find("location=\"" + origin + "/soap/IKivData\""), std::string::npos) << wsdl.text;
  const CurlAnswer page = Curl(dir_, https + "-H 'Accept-Encoding: gzip' " + origin + "/?types=1");
  EXPECT_NE(page.text.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << page.text.substr(0, 400);

  // One stops: every call is still answered, by the other.
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0) << a->Log();
  call_all(6);
  const auto after = UpstreamsLogged(dir_ / "access.log", 9, 15);
  ASSERT_EQ(after.size(), 6u);
  // A is never marked down: when it is tried first, its refusal sends the call on to B
  // ("A, B 200").
  for (const std::string& line : after) EXPECT_TRUE(line.ends_with(addr_b + " 200")) << line;

  // None answers: SOAP callers get a SOAP fault from nginx, not an HTML page.
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(), 0) << b->Log();
  const CurlAnswer fault = Curl(dir_, soap_call);
  EXPECT_EQ(fault.text.rfind("HTTP/1.1 502", 0), 0u) << fault.text;
  EXPECT_NE(fault.text.find("Content-Type: text/xml\r\n"), std::string::npos) << fault.text;
  EXPECT_NE(fault.text.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos) << fault.text;

  balancer->Signal(SIGQUIT);
  EXPECT_TRUE(balancer->Wait().has_value());
}

// One call followed from nginx to the instance and back: nginx's JSON log and the
// instances' JSON access lines join on the request id; a caller's trace continues; a
// fault line carries its code; a slow line names its phases; with envelopes logged and
// Name redacted, the name asked for appears nowhere in the instances' log.
TEST_F(StandaloneTest, AccessLogsOfNginxAndInstancesJoinOnTheRequestId) {
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
  if (std::system("command -v openssl >/dev/null && command -v curl >/dev/null") != 0) {
    GTEST_SKIP() << "openssl or curl is not installed (scripts/install-deps.sh)";
  }
  ASSERT_TRUE(MakeCertificate(dir_));
  ASSERT_EQ(std::system(("bash " KIV_SOURCE_DIR "/scripts/make-sample-db.sh " + (dir_ / "forwardmail.db").string() +
                         " 2>/dev/null").c_str()),
            0);
  { std::ofstream(dir_ / "kivdata.ini") << "[http]\ntrusted_proxies = 127.0.0.1\n[log]\nformat = json\n"
                                           "slow_call_ms = 1\nenvelopes = all\nredact = Name\n"; }
  const std::string config = "--config=" + (dir_ / "kivdata.ini").string();
  int port_a = 0, port_b = 0;
  auto a = StartReady("a", port_a, {config});
  auto b = StartReady("b", port_b, {config});
  int port = 0, plain_port = 0;
  auto balancer = StartBalancer(dir_, {port_a, port_b}, port, plain_port);

  const std::string origin = "https://localhost:" + std::to_string(port);
  const std::string https = "--cacert " + (dir_ / "cert.pem").string() + " --resolve localhost:" +
                            std::to_string(port) + ":127.0.0.1 -H 'Content-Type: text/xml' ";
  const auto call = [&](const std::string& body, const std::string& headers) {
    { std::ofstream(dir_ / "body.xml") << body; }
    return Curl(dir_, https + headers + "--data-binary @" + (dir_ / "body.xml").string() + " " + origin + "/soap/IKivData");
  };
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string envelope = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                               "<SOAP-ENV:Body>";
  EXPECT_EQ(call(kMakeXmlStr, "-H 'traceparent: 00-" + trace + "-00f067aa0ba902b7-01' ").text.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(call(kMakeXmlStr, "").text.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(call(envelope + "<Nope/></SOAP-ENV:Body></SOAP-ENV:Envelope>", "").text.rfind("HTTP/1.1 500", 0), 0u);
  const CurlAnswer user = call(envelope + "<GetUserData><Name>Zebediah Quill</Name></GetUserData>"
                                          "</SOAP-ENV:Body></SOAP-ENV:Envelope>", "");
  EXPECT_EQ(user.text.rfind("HTTP/1.1 200", 0), 0u) << user.text;

  a->Signal(SIGTERM);
  b->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_EQ(b->Wait(), 0);
  balancer->Signal(SIGQUIT);
  EXPECT_TRUE(balancer->Wait().has_value());

  // The instances' access lines by request id; every JSON line parses.
  std::map<std::string, nlohmann::json> served;
  std::string instance_log;
  for (const auto* p : {a.get(), b.get()}) {
    std::istringstream lines(p->Log());
    for (std::string line; std::getline(lines, line);) {
      instance_log += line + "\n";
      if (line.empty() || line.front() != '{') continue;
      nlohmann::json j;
      ASSERT_NO_THROW(j = nlohmann::json::parse(line)) << line;
      if (j["event"] == "access") served[j["request_id"].get<std::string>()] = j;
    }
  }
  EXPECT_EQ(instance_log.find("Zebediah"), std::string::npos) << instance_log;
  EXPECT_NE(instance_log.find("<Name>[redacted]</Name>"), std::string::npos) << instance_log;

  std::vector<nlohmann::json> proxied;
  std::ifstream nginx_log(dir_ / "kivdata-access.log");
  for (std::string line; std::getline(nginx_log, line);) proxied.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(proxied.size(), 4u);
  std::vector<nlohmann::json> joined;
  for (const auto& n : proxied) {
    ASSERT_EQ(served.count(n["request_id"].get<std::string>()), 1u) << n;
    joined.push_back(served[n["request_id"].get<std::string>()]);
    EXPECT_EQ(joined.back()["status"], n["status"]);
  }
  EXPECT_EQ(joined[0]["trace_id"], trace);
  EXPECT_EQ(joined[0]["parent_span_id"], "00f067aa0ba902b7");
  EXPECT_EQ(proxied[0]["traceparent"], "00-" + trace + "-00f067aa0ba902b7-01");
  EXPECT_NE(joined[1]["trace_id"], trace);
  EXPECT_EQ(joined[1]["operation"], "MakeXMLStr");
  EXPECT_EQ(joined[2]["fault_code"], "Server");
  EXPECT_NE(joined[2]["fault_string"].get<std::string>().find("Nope"), std::string::npos);
  EXPECT_EQ(joined[3]["operation"], "GetUserData");
  EXPECT_EQ(joined[3]["caller"], "127.0.0.1");
  // GetUserData logs in and runs a statement: over 1 ms, it names its phases.
  EXPECT_EQ(joined[3]["slow"], true) << joined[3];
  for (const char* phase : {"pool_wait_ms", "login_ms", "statement_ms", "answer_ms"}) {
    EXPECT_TRUE(joined[3].contains(phase)) << phase;
  }
}

// A rolling restart as an operator does it, under steady load: three instances behind the
// shipped nginx configuration, each stopped with SIGTERM, started again and given a few
// seconds before the next. Every call is answered 200 with its result: the stopping
// instance answers what reaches it with "Connection: close" during its grace, nginx
// passes refused connections to the next instance, and none is ever marked down.
TEST_F(StandaloneTest, RollingRestartBehindNginxFailsNoCall) {
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
  if (std::system("command -v openssl >/dev/null && command -v wrk >/dev/null") != 0) {
    GTEST_SKIP() << "openssl or wrk is not installed (scripts/install-deps.sh)";
  }
  ASSERT_TRUE(MakeCertificate(dir_));
  // GetUserData reads the embedded database beside the settings.
  ASSERT_EQ(std::system(("bash " KIV_SOURCE_DIR "/scripts/make-sample-db.sh " + (dir_ / "forwardmail.db").string() +
                         " 2>/dev/null").c_str()),
            0);
  { std::ofstream(dir_ / "kivdata.ini") << "[http]\ntrusted_proxies = 127.0.0.1\n"; }
  const std::string config = "--config=" + (dir_ / "kivdata.ini").string();
  std::vector<int> ports(3, 0);
  std::vector<std::unique_ptr<testing::ChildProcess>> instances;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    instances.push_back(StartReady("instance" + std::to_string(i), ports[i], {config}));
    ASSERT_GT(ports[i], 0);
  }
  int port = 0, plain_port = 0;
  auto balancer = StartBalancer(dir_, ports, port, plain_port);

  testing::ChildProcess load("/usr/bin/env",
                             {"wrk", "-t2", "-c16", "-d60s", "--timeout", "10s", "-s",
                              KIV_SOURCE_DIR "/tests/integration/soap_load.lua",
                              "https://127.0.0.1:" + std::to_string(port)},
                             {}, (dir_ / "wrk.log").string());
  constexpr auto kSettle = std::chrono::seconds(2);
  std::this_thread::sleep_for(kSettle);
  for (std::size_t i = 0; i < instances.size(); ++i) {
    instances[i]->Signal(SIGTERM);
    EXPECT_EQ(instances[i]->Wait(), 0) << instances[i]->Log();
    instances[i] = StartReady("instance" + std::to_string(i) + "-again", ports[i], {config});
    std::this_thread::sleep_for(kSettle);
  }
  load.Signal(SIGINT);  // wrk stops and reports
  ASSERT_EQ(load.Wait(), 0) << load.Log();

  const std::string report = load.Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, std::regex(
      "calls=(\\d+) connect=(\\d+) read=(\\d+) write=(\\d+) timeout=(\\d+) unanswered=(\\d+)"))) << report;
  const std::string calls = m[1];
  EXPECT_GT(std::stoi(calls), 100) << report;
  EXPECT_EQ(m[2].str() + m[3].str() + m[4].str() + m[5].str(), "0000") << "socket errors\n" << report;
  EXPECT_EQ(m[6], "0") << report;
  // One status only: 200, for every call.
  const std::regex status_line("\nstatus (\\d+): (\\d+)");
  std::vector<std::string> statuses;
  for (std::sregex_iterator it(report.begin(), report.end(), status_line), end; it != end; ++it) {
    statuses.push_back((*it)[1].str() + ": " + (*it)[2].str());
  }
  EXPECT_EQ(statuses, std::vector<std::string>{"200: " + calls}) << report;

  // nginx met nothing but connections refused, each passed to the next instance: refused
  // outright, or reset before they were made (a connection under way as the listener
  // closed). (The connections wrk left when it stopped are logged too, as [info] or
  // naming their upstream after ", client: ".)
  const std::regex refusal("connect\\(\\) failed \\((111: Connection refused|104: Connection reset by peer)\\) "
                           "while connecting to upstream");
  std::ifstream error_log(dir_ / "error.log");
  int refused = 0, other = 0;
  std::string others;  // the first few
  for (std::string line; std::getline(error_log, line);) {
    const std::string what = line.substr(0, line.find(", client: "));
    if (what.find("upstream") == std::string::npos || what.find(" [info] ") != std::string::npos) continue;
    if (std::regex_search(what, refusal)) {
      ++refused;
    } else if (++other <= 5) {
      others += line + "\n";
    }
  }
  EXPECT_EQ(other, 0) << others;
  std::cout << "calls: " << calls << ", refused connections passed on: " << refused << "\n";
  balancer->Signal(SIGQUIT);
  EXPECT_TRUE(balancer->Wait().has_value());
}

}  // namespace
}  // namespace kiv
