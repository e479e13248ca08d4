/*
 * Tests the relay from its parts up to the running server. The first tests take announcements, the
 * directory of instances, the process launcher, header handling and the command line one by one.
 * The RelayTest fixture then runs a real RelayServer on loopback ports: a FakeService announces
 * itself over UDP, an HttpClient sends requests, and the relay passes them to the service's
 * handler and builds the HTTP answer. Handlers run on other threads than the test, so results are
 * handed over through captured variables that the test reads once the answer has arrived.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay/directory.h"
#include "relay/forwarder.h"
#include "relay/launcher.h"
#include "relay/options.h"
#include "relay/relay_test_support.h"
#include "relay/server.h"

namespace kiv::relay {
namespace {

using testing::FakeRequest;
using testing::FakeService;
using testing::HttpClient;
using Outcome = FakeService::Outcome;

TEST(Announcement, ParsesWellFormedDatagramsOnly) {
  // FileName comes last and takes the whole rest of the datagram, so its value may contain
  // semicolons and equals signs.
  const auto r = ParseAnnouncement("Command=R;Port=4711;ProgID=kivdata.KivData;FileName=/opt/a;b=c/kivdata");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->running);
  EXPECT_EQ(r->port, 4711);
  EXPECT_EQ(r->prog_id, "kivdata.KivData");
  EXPECT_EQ(r->file_name, "/opt/a;b=c/kivdata");
  const auto u = ParseAnnouncement("Command=U;Port=1;ProgID=x;FileName=");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->running);

  // The last entry has all four fields with good values but in another order, which is refused as
  // well.
  for (const char* bad : {"", "Command=X;Port=1;ProgID=x;FileName=/f", "Command=R;Port=0;ProgID=x;FileName=/f",
                          "Command=R;Port=70000;ProgID=x;FileName=/f", "Command=R;Port=12a;ProgID=x;FileName=/f",
                          "Command=R;Port=1;ProgID=;FileName=/f", "Command=R;Port=1;ProgID=x",
                          "Port=1;Command=R;ProgID=x;FileName=/f"}) {
    EXPECT_FALSE(ParseAnnouncement(bad)) << bad;
  }
}

TEST(AppDirectory, TakesTurnsAmongInstancesAndForgetsGoneOnes) {
  // An instance not heard of for 200 ms counts as gone; the sleep of 300 ms below relies on that.
  AppDirectory directory(std::chrono::milliseconds(200));
  const auto announce = [&](bool running, int port) {
    // The result tells whether the set of known instances changed, not whether the announcement
    // was accepted.
    return directory.Apply({running, port, "App.KivData", "/opt/app"});
  };
  EXPECT_TRUE(announce(true, 1001));
  EXPECT_TRUE(announce(true, 1002));
  EXPECT_FALSE(announce(true, 1001));  // a repeat changes nothing
  std::set<int> picked;
  // Four picks over two instances must reach both, whichever has the first turn.
  for (int i = 0; i < 4; ++i) picked.insert(directory.Pick("app.kivdata")->port);  // case ignored
  EXPECT_EQ(picked, (std::set<int>{1001, 1002}));

  EXPECT_TRUE(announce(false, 1001));
  EXPECT_EQ(directory.Pick("App.KivData")->port, 1002);
  directory.Forget("App.KivData", 1002);
  EXPECT_FALSE(directory.Pick("App.KivData"));

  // Without repeats an instance goes stale; a waiter sees one that appears meanwhile.
  announce(true, 1003);
  // Port 1003 is announced once and then left alone for longer than the 200 ms limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(directory.Pick("App.KivData"));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    announce(true, 1004);
  });
  // The 30 s are only an upper bound: the announcement made after some 50 ms ends the wait.
  const auto found = directory.WaitForInstance("App.KivData", std::chrono::seconds(30), [] { return false; });
  // Joined before the ASSERT, which may return from the test; destroying a thread that is still
  // joinable would terminate the program.
  later.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, 1004);
  // The callback asks for the wait to be given up, so this returns empty without using its 30 s.
  EXPECT_FALSE(directory.WaitForInstance("Other.KivData", std::chrono::seconds(30), [] { return true; }));
}

// The CPUs a process may run on, as /proc reports them ("0-1").
std::string CpusAllowed(const std::string& status_file) {
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line)) {
    // The label is 18 characters long, so the search for the value starts right after its colon.
    if (line.starts_with("Cpus_allowed_list:")) return line.substr(line.find_first_not_of(" \t", 18));
  }
  return "";
}

// Stopping, the relay gives a process it started longer than the service's own drain (10 s
// by default) to finish its requests, and says what it did; one that stays is killed.
TEST(Launcher, GivesAStartedProcessItsDrainBeforeKillingIt) {
  testing::TempDir dir;
  const std::filesystem::path drained = dir.path() / "drained";
  const std::filesystem::path ready = dir.path() / "ready";
  // Writes a shell script that runs on_term when it gets SIGTERM. The trap is set before the ready
  // file is touched, so a signal sent once that file exists meets the handler. The loop sleeps in
  // short steps because a shell runs a trap only after its current foreground command has ended.
  const auto script = [&](const std::string& name, const std::string& on_term) {
    const std::filesystem::path path = dir.path() / name;
    // The temporary stream closes the file at the end of this statement; a file still open for
    // writing could not be executed.
    std::ofstream(path) << "#!/bin/sh\ntrap '" << on_term << "' TERM\ntouch " << ready.string()
                        << "\nwhile :; do sleep 0.1; done\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  // Waits up to 5 s for the script to be ready, then removes the marker so that the second script
  // has to create its own.
  const auto started = [&] {
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::filesystem::remove(ready);
  };
  // Log and mutex are declared outside the blocks because the launcher still writes lines while it
  // is being destroyed.
  std::vector<std::string> log;
  std::mutex log_lock;
  const auto collect = [&](std::string_view line) {
    std::lock_guard guard(log_lock);
    log.emplace_back(line);
  };
  const auto logged = [&](const std::string& part) {
    std::lock_guard guard(log_lock);
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };

  {
    Launcher launcher(collect);
    // The closing brace below destroys the launcher, and that is what stops the process. Its
    // handler needs 6 s, well inside the default wait of 15 s, so the drained file must exist
    // afterwards.
    launcher.EnsureStarted("test.Slow", script("slow", "sleep 6; touch " + drained.string() + "; exit 0"));
    started();
  }
  EXPECT_TRUE(std::filesystem::exists(drained)) << "killed before its drain ended";
  EXPECT_TRUE(logged("stopping test.Slow (pid ")) << ::testing::PrintToString(log);
  EXPECT_TRUE(logged("waiting up to 15 s for it to finish its requests")) << ::testing::PrintToString(log);
  EXPECT_TRUE(logged("exited with code 0")) << ::testing::PrintToString(log);

  {
    Launcher launcher(collect, std::chrono::milliseconds(500));
    // The handler does nothing, so SIGTERM leaves the loop running and only SIGKILL, after the 500
    // ms given here, ends it.
    launcher.EnsureStarted("test.Stuck", script("stuck", ":"));
    started();
  }
  EXPECT_TRUE(logged(") still running after 500 ms: SIGKILL")) << ::testing::PrintToString(log);
  EXPECT_TRUE(logged("was ended by signal 9")) << ::testing::PrintToString(log);
}

// Forwarding threads bind themselves to one CPU; a process started from one must not
// inherit that, and the thread keeps its own binding.
TEST(Launcher, StartsProcessesWithTheCpusTheRelayStartedWith) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two CPUs";
  // CPU 0 may be outside the allowed set, as in a container, so the lowest allowed one is looked
  // up.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;

  testing::TempDir dir;
  const std::filesystem::path script = dir.path() / "report-cpus";
  const std::filesystem::path report = dir.path() / "cpus";
  // The script writes to a temporary name and then renames it. The rename is atomic, so the
  // polling below, which checks only that the file exists, cannot read a half-written report.
  std::ofstream(script) << "#!/bin/sh\ngrep Cpus_allowed_list /proc/$$/status > " << report.string()
                        << ".tmp && mv " << report.string() << ".tmp " << report.string() << "\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  // Created on the test's own thread, before anything is bound, so that the launcher can see the
  // full CPU set.
  Launcher launcher([](std::string_view) {});
  int bound_after = -1;
  // With pid 0 the affinity calls act on the calling thread only, so the test thread keeps its
  // CPUs. An ASSERT that fails in here leaves just the lambda; bound_after then stays -1 and the
  // check after the join fails.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    launcher.EnsureStarted("test.Cpus", script.string());
    cpu_set_t now;
    ::sched_getaffinity(0, sizeof now, &now);
    bound_after = CPU_COUNT(&now);
  }).join();
  EXPECT_EQ(bound_after, 1);

  for (int i = 0; i < 500 && !std::filesystem::exists(report); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // If the report never appeared, the left side is empty and the comparison fails.
  EXPECT_EQ(CpusAllowed(report.string()), CpusAllowed("/proc/self/status"));
}

TEST(StatusAndHeaders, KeepsTheApplicationsFieldsButFramesTheAnswerItself) {
  struct Case {
    int code;
    std::string status_line, block;
    int status;
    std::string reason;
    HeaderList headers;
  };
  // The Content-Length of the application is dropped because the relay counts the body itself. The
  // "Content:" line ends the block, so X-After in the last case is not taken, and the value of X-B
  // loses its surrounding blanks.
  const std::vector<Case> cases = {
      {200, "200 OK", "Content-Type: text/xml\r\nContent-Length: 99\r\nContent:\r\n\r\n", 200, "OK",
       {{"Content-Type", "text/xml"}}},
      {500, "500 Maximum number of concurrent connections exceeded.  Please try again later",
       "Status: 500\r\nContent-Type: text/html\r\nContent-Length: 10\r\nContent:\r\n\r\n", 500,
       "Maximum number of concurrent connections exceeded.  Please try again later", {{"Content-Type", "text/html"}}},
      // No usable code in the call: the status line's digits decide, else 200.
      {0, "403 Forbidden", "Content:\r\n\r\n", 403, "Forbidden", {}},
      {0, "", "", 200, "", {}},
      // Framing and connection fields are the relay's; broken lines are dropped.
      {200, "200 OK",
       "X-A: 1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\nno colon\r\nBad Name: x\r\nX-B:  2 \r\n"
       "Content:\r\n\r\nX-After: 3\r\n",
       200, "OK", {{"X-A", "1"}, {"X-B", "2"}}},
  };
  for (const Case& c : cases) {
    ForwardResponse r;
    ApplyStatusAndHeaders(r, c.code, c.status_line, c.block);
    EXPECT_EQ(r.status, c.status) << c.status_line;
    EXPECT_EQ(r.reason, c.reason) << c.status_line;
    EXPECT_EQ(r.headers, c.headers) << c.block;
  }
}

TEST(CommandLine, ReadsOptionsAndRefusesUnknownOnes) {
  // The brackets around the IPv6 address only separate it from the port and are not part of the
  // host; port 0 is accepted.
  const auto cl = ParseCommandLine(
      {"--listen=[::1]:0", "--max-body=2M", "--start-timeout=3", "--max-client-connections=3"}, "/r.reg");
  EXPECT_EQ(cl.options.max_client_connections, 3u);
  EXPECT_EQ(cl.options.listen_host, "::1");
  EXPECT_EQ(cl.options.listen_port, 0);
  // The suffix M counts in units of 1,048,576, so 2M is 2,097,152 bytes.
  EXPECT_EQ(cl.options.max_body, 2u << 20);
  EXPECT_EQ(cl.options.start_timeout, std::chrono::seconds(3));
  EXPECT_EQ(cl.options.registry_path, "/r.reg");
  EXPECT_TRUE(ParseCommandLine({"--help"}, "").help);
  const auto defaults = ParseCommandLine({}, "");
  EXPECT_EQ(defaults.options.listen_host, "127.0.0.1");
  EXPECT_EQ(defaults.options.listen_port, 8081);
  EXPECT_EQ(defaults.options.max_body, 64u << 20);
  // Refused in turn: no host, a port above 65535, an option without its value, a size that is no
  // number, an unknown name, and a limit of zero.
  for (const char* bad : {"--listen=8081", "--listen=host:99999", "--listen", "--max-body=lots", "--verbose",
                          "--max-client-connections=0"}) {
    EXPECT_THROW(ParseCommandLine({bad}, ""), EConfigError) << bad;
  }
}

// Gives each test a running relay with its own registry file and ports. SetUp starts one with
// default options; a test that needs others calls StartRelay again, and must do so before
// StartService, because the UDP port changes and a service announces to the port current at that
// time.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { StartRelay({}); }

  void StartRelay(RelayOptions options, std::vector<std::pair<std::string, std::string>> apps = {}) {
    // The old relay goes first, so that two never run side by side or share the log.
    relay_.reset();
    udp_port_ = testing::FreeUdpPort();
    registry_ = dir_.path() / "registry.reg";
    testing::WriteRegistry(registry_, udp_port_, apps);
    options.listen_host = "127.0.0.1";
    // Port 0 lets the system choose a free port; http_port() tells which one it became.
    options.listen_port = 0;
    options.registry_path = registry_.string();
    relay_ = std::make_unique<RelayServer>(options, [this](std::string_view line) {
      // Lines can come from the relay's own threads while the test reads the log, so both sides
      // take the mutex.
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.emplace_back(line);
    });
    relay_->Start();
  }

  // A fake application announcing "app.KivData", once the relay has heard of it.
  std::unique_ptr<FakeService> StartService(FakeService::Handler handler) {
    auto service = std::make_unique<FakeService>(std::move(handler));
    service->Announce(udp_port_, "app.KivData");
    // The announcement travels by UDP and is handled on its own time; a request sent right away
    // could still get a 404.
    WaitUntilListed(service->port());
    return service;
  }

  // Polls the relay's own overview page. FAIL() returns only from this function, so after a
  // timeout the test goes on, already marked as failed.
  void WaitUntilListed(int port) {
    // The word boundaries keep port 4711 from being found inside 14711 or 47110.
    const std::regex listed("running on ports? [0-9, ]*\\b" + std::to_string(port) + "\\b");
    for (int i = 0; i < 500; ++i) {
      if (std::regex_search(HttpClient(relay_->http_port()).Get("/").body, listed)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the relay never listed port " << port;
  }

  // Gives a new client each time; a test about a connection that stays open keeps one in a
  // variable.
  HttpClient Client() { return HttpClient(relay_->http_port()); }

  testing::TempDir dir_;
  std::filesystem::path registry_;
  int udp_port_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  // Declared last and so destroyed first: the log callback uses log_ and log_mutex_, which must
  // outlive the relay.
  std::unique_ptr<RelayServer> relay_;
};

TEST_F(RelayTest, ForwardsTheRequestFieldsAndBuildsTheAnswer) {
  std::map<int, std::string> vars;
  std::string soap_action, gateway_style, missing;
  bool prefixed = false;
  auto service = StartService([&](FakeRequest& r) {
    if (r.Variable(4) == "/app.KivData/bare") {
      r.WriteContent("no status line");  // an answer without status and headers is 200
      return Outcome::kDone;
    }
    // The numbers are the indexes of the request fields, checked one by one below; 99 stands for
    // no field and must give an empty string.
    for (int i : {0, 1, 2, 3, 4, 10, 15, 16, 23, 24, 25, 99}) vars[i] = r.Variable(i);
    soap_action = r.Header("SOAPAction");
    gateway_style = r.Header("HTTP_SOAPACTION");
    missing = r.Header("X-None");
    prefixed = r.IsPrefixed();
    // The length of 999 does not match the five bytes that follow. The client must get 5, counted
    // by the relay from both writes together.
    r.WriteHeaders(200, "200 OK", "Content-Type: text/xml\r\nContent-Length: 999\r\nContent:\r\n\r\n");
    r.WriteContent("hel");
    r.WriteContent("lo");
    return Outcome::kDone;
  });

  HttpClient client = Client();
  boost::beast::http::request<boost::beast::http::string_body> req{boost::beast::http::verb::post,
                                                                   "/app.KivData/soap/IKivData%C3%A9?a=1&b=%20", 11};
  req.set(boost::beast::http::field::host, "example.test:8081");
  req.set("SOAPAction", "\"urn:KivDataIntf-IKivData#GetAllData\"");
  req.set(boost::beast::http::field::content_type, "text/xml; charset=utf-8");
  req.body() = "<x/>";
  const auto res = client.Send(req);

  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.reason, "OK");
  EXPECT_EQ(res.Header("content-type"), "text/xml");
  EXPECT_EQ(res.Header("content-length"), "5");
  EXPECT_EQ(res.headers.count("content"), 0u);
  EXPECT_NE(res.Header("date").find(" GMT"), std::string::npos);
  EXPECT_EQ(res.body, "hello");
  EXPECT_TRUE(res.keep_alive);

  EXPECT_EQ(vars[0], "POST");
  EXPECT_EQ(vars[1], "HTTP/1.1");
  // Field 2 keeps the path as it was sent, while field 4 has it decoded: %C3%A9 becomes the two
  // bytes of one character.
  EXPECT_EQ(vars[2], "/app.KivData/soap/IKivData%C3%A9");
  EXPECT_EQ(vars[3], "a=1&b=%20");
  EXPECT_EQ(vars[4], "/app.KivData/soap/IKivData\xC3\xA9");
  EXPECT_EQ(vars[10], "example.test:8081");
  EXPECT_EQ(vars[15], "text/xml; charset=utf-8");
  // The body length as decimal text; "<x/>" has 4 bytes.
  EXPECT_EQ(vars[16], "4");
  EXPECT_EQ(vars[23], "/app.KivData");
  EXPECT_EQ(vars[24], std::to_string(relay_->http_port()));
  EXPECT_EQ(vars[25], "<x/>");
  EXPECT_EQ(vars[99], "");
  EXPECT_EQ(soap_action, "\"urn:KivDataIntf-IKivData#GetAllData\"");
  // The name in gateway style, HTTP_ plus upper case, must find the same header as the plain name.
  EXPECT_EQ(gateway_style, soap_action);
  EXPECT_EQ(missing, "");
  EXPECT_TRUE(prefixed);

  const auto bare = client.Get("/app.KivData/bare");
  EXPECT_EQ(bare.status, 200u);
  EXPECT_EQ(bare.body, "no status line");

  // HEAD gets the length of what GET would get, and no body.
  const auto head = client.Send({boost::beast::http::verb::head, "/app.KivData/bare", 11});
  EXPECT_EQ(head.status, 200u);
  // The 14 is the length of "no status line", the body that GET received just before.
  EXPECT_EQ(head.Header("content-length"), "14");
  EXPECT_EQ(head.body, "");

  std::lock_guard<std::mutex> lock(log_mutex_);
  EXPECT_NE(std::find_if(log_.begin(), log_.end(),
                         [](const std::string& l) {
                           // Comparing with 0 demands that the log line begins with this text:
                           // method, target as sent, status and body size.
                           return l.find("POST /app.KivData/soap/IKivData%C3%A9?a=1&b=%20 200 5 bytes") == 0;
                         }),
            log_.end());
}

TEST_F(RelayTest, CarriesCredentialsInAndTheChallengeOut) {
  // The service checks callers itself: the relay must hand on Authorization (as a header
  // and as the gateway's field) and the caller's address, and pass 401 with its
  // WWW-Authenticate back unchanged.
  std::string authorization, field, address;
  auto service = StartService([&](FakeRequest& r) {
    authorization = r.Header("Authorization");
    // Field 28 must equal the Authorization header, and field 21 is the address the client
    // connected from.
    field = r.Variable(28);
    address = r.Variable(21);
    r.WriteHeaders(401, "401 Unauthorized",
                   "WWW-Authenticate: Basic realm=\"KivData\"\r\nContent-Type: text/xml\r\nContent:\r\n\r\n");
    r.WriteContent("<fault/>");
    return Outcome::kDone;
  });
  HttpClient client = Client();
  boost::beast::http::request<boost::beast::http::string_body> req{boost::beast::http::verb::post,
                                                                   "/app.KivData/soap/IKivData", 11};
  req.set(boost::beast::http::field::host, "example.test");
  req.set(boost::beast::http::field::authorization, "Basic YWxpY2U6czNjcmV0");
  req.body() = "<x/>";
  const auto res = client.Send(req);
  EXPECT_EQ(res.status, 401u);
  EXPECT_EQ(res.Header("www-authenticate"), "Basic realm=\"KivData\"");
  EXPECT_EQ(res.body, "<fault/>");
  EXPECT_EQ(authorization, "Basic YWxpY2U6czNjcmV0");
  EXPECT_EQ(field, authorization);
  EXPECT_EQ(address, "127.0.0.1");
}

TEST_F(RelayTest, ALargeBodyArrivesWholeThroughReadMore) {
  // That makes 204,817 bytes, a multiple of neither the 64 KiB first part nor the 10,000-byte
  // reads, so the last read comes back short.
  std::string body(200 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes. As neither 65,536 nor 10,000 is a multiple of that, a
  // block lost, doubled or swapped on the way changes the content.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  std::size_t first_part = 0;
  // Starts at -1 so that a count of 0 can only come from the read past the end.
  std::int64_t final_count = -1;
  auto service = StartService([&](FakeRequest& r) {
    const long long total = text::ParseInteger(r.Variable(16), -1);
    std::string got = r.Variable(25);
    // Field 25 holds only the first 64 KiB of a larger body; the other 139,281 bytes have to be
    // fetched with ReadMore.
    first_part = got.size();
    while (static_cast<long long>(got.size()) < total) got += r.ReadMore(10000);
    r.ReadMore(10000, &final_count);  // past the end: nothing more
    r.Respond(got, "200 OK", "application/octet-stream");
    return Outcome::kDone;
  });

  const auto res = Client().Post("/app.KivData/echo", body, "application/octet-stream");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(first_part, 64u * 1024);
  EXPECT_EQ(final_count, 0);
  // Compared as a bool, since EXPECT_EQ would print both 200 KB bodies on a mismatch.
  EXPECT_TRUE(res.body == body) << "echoed " << res.body.size() << " of " << body.size() << " bytes";
}

TEST_F(RelayTest, FailuresOfTheApplicationBecome502AndTheRelayGoesOn) {
  auto service = StartService([](FakeRequest& r) {
    const std::string path = r.Variable(4);
    if (path == "/app.KivData/drop-at-once") return Outcome::kDrop;
    if (path == "/app.KivData/drop-after-headers") {
      // The application has already reported 200 here, yet the client must see 502. That works
      // only while the relay holds the answer back until the application has finished it.
      r.WriteHeaders(200, "200 OK", "Content-Type: text/html\r\nContent:\r\n\r\n");
      return Outcome::kDrop;
    }
    if (path == "/app.KivData/error-result") return Outcome::kErrorResult;
    r.Respond("fine");
    return Outcome::kDone;
  });

  struct Case {
    std::string path, page_says;
  };
  for (const Case& c : std::vector<Case>{{"/app.KivData/drop-at-once", "closed the connection"},
                                         {"/app.KivData/drop-after-headers", "in the middle of the request"},
                                         {"/app.KivData/error-result", "Exception in InterpretData: broken"}}) {
    HttpClient client = Client();
    const auto res = client.Get(c.path);
    EXPECT_EQ(res.status, 502u) << c.path;
    EXPECT_NE(res.body.find(c.page_says), std::string::npos) << res.body;
    // The same HTTP connection carries on.
    EXPECT_EQ(client.Get("/app.KivData/").body, "fine") << c.path;
  }
}

TEST_F(RelayTest, StoppingEndsARequestThatWaitsForTheApplication) {
  std::atomic<bool> release{false};
  auto service = StartService([&](FakeRequest& r) {
    // One field is fetched first, so the application has begun to talk to the relay before it
    // falls silent.
    r.Variable(4);
    // Silent until the test is over, far longer than the stop may take.
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.Respond("late");
    return Outcome::kDone;
  });

  testing::HttpResult res;
  std::thread client([&] { res = Client().Get("/app.KivData/"); });
  // Stop must meet a request that is already with the application; stopping earlier would test
  // something else.
  for (int i = 0; i < 500 && service->max_running() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  relay_->Stop();
  // After the join the client thread no longer writes to res, so it can be read without a lock.
  client.join();
  // Set only after the client has its answer, so that "late" cannot arrive first; it also spares
  // the handler the rest of its 10 s.
  release = true;

  // Had the stop not ended the wait, the application's late answer would have come through.
  EXPECT_EQ(res.status, 503u);
  EXPECT_NE(res.body.find("The relay is stopping."), std::string::npos) << res.body;
}

TEST_F(RelayTest, KeepsConnectionsOpenAndRunsRequestsInParallel) {
  auto service = StartService([](FakeRequest& r) {
    if (r.Variable(3) == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.Respond("ok");
    return Outcome::kDone;
  });

  HttpClient client = Client();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Get("/app.KivData/").body, "ok");
  // Three requests in a row share one connection from the relay to the application.
  EXPECT_EQ(service->connections(), 1);

  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  // Each thread uses a client of its own, and the 300 ms in the handler give the requests time to
  // overlap.
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      if (Client().Get("/app.KivData/?slow").body == "ok") ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 6);
  // Asks for two at once rather than six, because nothing guarantees that all threads start in
  // time.
  EXPECT_GE(service->max_running(), 2);
  EXPECT_GE(service->connections(), 2);
}

TEST_F(RelayTest, ReachesTheApplicationAgainAfterItRestarts) {
  const auto handler = [](FakeRequest& r) {
    r.Respond("served");
    return Outcome::kDone;
  };
  auto first = StartService(handler);
  HttpClient client = Client();
  EXPECT_EQ(client.Get("/app.KivData/").body, "served");

  // The first process ends without its goodbye; the kept-open connection and the
  // announced port are both dead now.
  first->Stop(false);
  auto second = StartService(handler);
  EXPECT_EQ(client.Get("/app.KivData/").status, 200u);
  // The new process has been reached over a single connection, which the first request after the
  // restart opened.
  EXPECT_EQ(second->connections(), 1);

  // A goodbye removes the instance at once, well before it would go stale.
  const std::regex second_listed("\\b" + std::to_string(second->port()) + "\\b");
  second->Stop(true);
  bool gone = false;
  // The goodbye is a datagram as well, so the page is polled for up to about 2 s.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !std::regex_search(client.Get("/").body, second_listed);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(RelayTest, ListsApplicationsAndAnswersUnknownOnesWith404) {
  // Both the name and the path hold characters that mean something in HTML, so the page must
  // escape them.
  StartRelay({}, {{"<b>x</b>.KivData", "/opt/a&b/x"}});
  const auto page = Client().Get("/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("&lt;b&gt;x&lt;/b&gt;.KivData"), std::string::npos);
  EXPECT_NE(page.body.find("/opt/a&amp;b/x"), std::string::npos);
  // In the link the name is percent-encoded, its slash as %2F too; a bare slash would split it
  // into two path segments.
  EXPECT_NE(page.body.find("href=\"/%3Cb%3Ex%3C%2Fb%3E.KivData/\""), std::string::npos);
  EXPECT_EQ(page.body.find("<b>x"), std::string::npos);

  const auto missing = Client().Get("/nothing.KivData/wsdl");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_NE(missing.body.find("&quot;nothing.KivData&quot;"), std::string::npos);
  EXPECT_EQ(Client().Post("/", "x").status, 405u);
}

TEST_F(RelayTest, ARegisteredExecutableThatCannotServeGives502) {
  const std::string script = (dir_.path() / "not-executable").string();
  // The file is created without execute permission, so it can be found but not started.
  std::ofstream(script) << "#!/bin/sh\n";
  // /bin/false starts and ends at once without announcing anything, which is a different failure
  // from a file that cannot be run.
  StartRelay({}, {{"gone.KivData", "/bin/false"}, {"text.KivData", script}});
  const auto ended = Client().Get("/gone.KivData/");
  EXPECT_EQ(ended.status, 502u);
  EXPECT_NE(ended.body.find("ended before announcing itself"), std::string::npos) << ended.body;
  const auto refused = Client().Get("/text.KivData/");
  EXPECT_EQ(refused.status, 502u);
  EXPECT_NE(refused.body.find("is not an executable"), std::string::npos) << refused.body;
}

TEST_F(RelayTest, RefusesMalformedAndOversizedRequests) {
  RelayOptions small;
  // The limit is inclusive: 1024 bytes pass and 1025 are refused with 413.
  small.max_body = 1024;
  StartRelay(small);
  auto service = StartService([](FakeRequest& r) {
    r.Respond("ok");
    return Outcome::kDone;
  });

  EXPECT_EQ(Client().Post("/app.KivData/", std::string(1024, 'x')).status, 200u);
  const auto big = Client().Post("/app.KivData/", std::string(1025, 'x'));
  EXPECT_EQ(big.status, 413u);
  EXPECT_FALSE(big.keep_alive);

  // Sent as raw bytes, because a proper HTTP client would not produce most of these. In the
  // chunked case 800 is hexadecimal for 2048, and with no Content-Length the limit can only be
  // noticed while reading. HTTP/1.0 does not require a Host header, so the last request is served.
  struct Case {
    std::string raw, status_line;
  };
  for (const Case& c : std::vector<Case>{
           {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
           {"GET /app.KivData/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},  // no Host
           {"GET http://elsewhere/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
           {"GET /app.KivData/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
           {"POST /app.KivData/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "800\r\n" + std::string(2048, 'y') + "\r\n0\r\n\r\n", "HTTP/1.1 413 "},
           {"GET /app.KivData/ HTTP/1.0\r\n\r\n", "HTTP/1.0 200 "},  // answered, then closed
       }) {
    const std::string answer = Client().Exchange(c.raw);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << c.raw.substr(0, 40) << "\n" << answer;
  }
}


// A request for a ProgID that nothing serves is answered 404 from its head: the body it
// announces is never read.
TEST_F(RelayTest, UnknownProgIdIsAnsweredBeforeTheBody) {
  StartRelay({});
  // The announced 60,000,000 bytes stay below the default limit of 64 MiB, so size is no ground
  // for refusal. Only the five bytes of "first" are sent; a relay waiting for the rest would not
  // get to the 404.
  const std::string answer = Client().Exchange(
      "POST /nothing.KivData/soap HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\nfirst");
  EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 404 ") << answer;
  EXPECT_NE(answer.find("&quot;nothing.KivData&quot;"), std::string::npos);
}

// A client that sends its head a byte at a time, each within the silence allowed, loses
// the connection once the head has taken longer than that; and one address gets no more
// than its share of the connections.
TEST_F(RelayTest, SlowHeadsAndOneAddressCannotHoldTheRelay) {
  RelayOptions options;
  // This is the silence allowed between bytes and also the limit for the whole head.
  options.client_timeout = std::chrono::seconds(1);
  options.max_client_connections = 2;
  StartRelay(options);

  StopSignal stop;
  TimedStream slow(ConnectTcp("127.0.0.1", relay_->http_port()), stop, std::chrono::seconds(5));
  // The head lacks its closing blank line and so never completes. It is 73 bytes long, which at
  // 200 ms each takes about 15 s, while the cut is due after roughly 1 s.
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'y');
  bool cut = false;
  for (std::size_t i = 0; i < head.size() && !cut; ++i) {
    boost::system::error_code ec;
    slow.write_some(boost::asio::buffer(head.data() + i, 1), ec);
    cut = ec || slow.HasPendingInput();  // the relay closed its end
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(cut) << "a head of " << head.size() << " bytes over 15 s was still being read";
  // Until that session is over it counts towards the two connections allowed, and the second
  // client below could be refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its session ends

  // Both clients keep their connections open after the answer, so the limit of two is used up when
  // the third connects.
  HttpClient first = Client(), second = Client();
  EXPECT_EQ(first.Get("/").status, 200u);
  EXPECT_EQ(second.Get("/").status, 200u);
  // The third is answered 503 at once, before it sends anything.
  TimedStream third(ConnectTcp("127.0.0.1", relay_->http_port()), stop, std::chrono::seconds(5));
  std::string refused;
  // The loop below collects input until ReadSome returns 0, which happens once the relay has
  // closed the connection.
  char buf[512];
  while (const std::size_t n = third.ReadSome(buf, sizeof buf)) refused.append(buf, n);
  EXPECT_EQ(refused.substr(0, 13), "HTTP/1.1 503 ") << refused;
}

// A session thread that followed its application to one CPU for a request gets its own
// CPU set back afterwards.
TEST_F(RelayTest, SessionThreadsKeepTheirCpuSetAfterARequest) {
  StartRelay({});
  auto service = StartService([](FakeRequest& r) {
    r.Respond("ok");
    return Outcome::kDone;
  });
  // One client is kept for all requests, so its session thread is still alive when the threads are
  // examined.
  auto client = Client();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client.Get("/app.KivData/").status, 200u);
  auto allowed = [](const std::filesystem::path& status) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Cpus_allowed_list:")) return line;
    return std::string();
  };
  // This file describes the main thread, which runs the test and is not bound to a CPU here.
  const std::string process = allowed("/proc/self/status");
  // The relay and the fake service both run in this process, so the directory lists their threads
  // too, the session thread among them.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    EXPECT_EQ(allowed(task.path() / "status"), process) << task.path();
}

}  // namespace
}  // namespace kiv::relay
