// The standalone HTTP transport: the request variables and the answer as the request
// handler sees and writes them, and the server on a loopback port: keep-alive, the
// answers to what it cannot serve, timeouts and the drain.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "hosting/content_coding.h"
#include "hosting/http_request_access.h"
#include "hosting/http_server.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "support/descriptors.h"

namespace kiv::hosting {
namespace {

namespace http = boost::beast::http;

// Gives `count` pieces "<i>:" followed by `width` dots, made only when asked for.
class CountingSource : public ContentSource {
 public:
  CountingSource(int count, std::size_t width) : count_(count), width_(width) {}
  static std::string Expected(int count, std::size_t width) {
    std::string all;
    for (int i = 0; i < count; ++i) all += std::to_string(i) + ":" + std::string(width, '.');
    return all;
  }
  std::size_t size() const override { return Expected(count_, width_).size(); }
  std::string_view Next() override {
    if (next_ == count_) return {};
    piece_ = std::to_string(next_++) + ":" + std::string(width_, '.');
    return piece_;
  }

 private:
  int count_;
  std::size_t width_;
  int next_ = 0;
  std::string piece_;
};

TEST(HttpRequestAccess, GivesTheVariablesOfAGatewayStyleServer) {
  HttpRequest request{http::verb::post, "/soap/IKiv%44ata?a=1&b=%20", 11};
  request.set(http::field::host, "example.org:8080");
  request.set(http::field::content_type, "text/xml");
  request.set("SOAPAction", "\"urn:x#Op\"");
  request.body() = "<xml/>";
  HttpRequestAccess access(std::move(request), 8080, "127.0.0.1");

  const std::vector<std::pair<int, std::string>> expected = {
      {kVarMethod, "POST"},           {kVarProtocolVersion, "HTTP/1.1"},
      {kVarUrl, "/soap/IKiv%44ata"},  {kVarQuery, "a=1&b=%20"},
      {kVarPathInfo, "/soap/IKivData"}, {kVarHost, "example.org:8080"},
      {kVarContentType, "text/xml"},  {kVarContentLength, "6"},
      {kVarScriptName, ""},           {kVarServerPort, "8080"},
      {kVarContent, "<xml/>"},        {21, "127.0.0.1"},
      {kVarPathTranslated, ""},
  };
  for (const auto& [index, value] : expected) EXPECT_EQ(access.Variable(index), value) << index;
  EXPECT_EQ(access.Header("soapaction"), "\"urn:x#Op\"");
  EXPECT_EQ(access.Header("HTTP_SOAPACTION"), "\"urn:x#Op\"");
  EXPECT_EQ(access.Header("Missing"), "");
  EXPECT_EQ(access.ReadContent(100), "");  // all of it came as variable 25
  EXPECT_FALSE(access.IsPathPrefixed());

  HttpRequestAccess old({http::verb::get, "/", 10}, 80, "");
  EXPECT_EQ(old.Variable(kVarProtocolVersion), "HTTP/1.0");
}

TEST(HttpRequestAccess, AnswerIsFramedByTheContentWritten) {
  HttpRequestAccess access({http::verb::post, "/x", 11}, 80, "");
  EXPECT_FALSE(access.answered());
  // The request handler's own error page: reason phrase from the status line, its
  // "Status" and "Content-Length" lines replaced by the server's framing.
  EXPECT_TRUE(access.WriteHeaders(500, "500 Too many.  Later",
                                  "Status: 500\r\nContent-Type: text/html\r\nX-A: b\x01"
                                  "c\r\nContent-Length: 999\r\nContent:\r\n\r\nX-After: no\r\n"));
  EXPECT_EQ(access.WriteContent("ab"), 2);
  EXPECT_EQ(access.WriteContent("cd"), 2);
  const HttpResponse r = access.TakeResponse();
  EXPECT_EQ(r.result_int(), 500u);
  EXPECT_EQ(r.reason(), "Too many.  Later");
  EXPECT_EQ(r[http::field::content_type], "text/html");
  EXPECT_EQ(r["X-A"], "b c");
  EXPECT_EQ(r.count("Status"), 0u);
  EXPECT_EQ(r.count("X-After"), 0u);
  EXPECT_EQ(r[http::field::content_length], "4");
  EXPECT_EQ(r.body().text, "abcd");

  HttpRequestAccess head({http::verb::head, "/", 11}, 80, "");
  head.WriteHeaders(200, "200 OK", "Content-Type: text/html\r\nContent:\r\n\r\n");
  head.WriteContent("hello");
  const HttpResponse h = head.TakeResponse();
  EXPECT_EQ(h[http::field::content_length], "5");
  EXPECT_EQ(h.body().text, "hello");  // the server leaves it out once the answer is sized

  // A content source is kept for the server to read while it writes; content written
  // after it follows it.
  HttpRequestAccess kept({http::verb::get, "/", 11}, 80, "");
  kept.WriteHeaders(200, "200 OK", "Content:\r\n\r\n");
  kept.WriteContentSource(std::make_unique<CountingSource>(3, 2));
  HttpResponse k = kept.TakeResponse();
  EXPECT_EQ(k[http::field::content_length], "12");
  ASSERT_NE(k.body().source, nullptr);
  EXPECT_EQ(ReadAll(*k.body().source), "0:..1:..2:..");

  HttpRequestAccess mixed({http::verb::get, "/", 11}, 80, "");
  mixed.WriteHeaders(200, "200 OK", "Content:\r\n\r\n");
  mixed.WriteContent("<");
  mixed.WriteContentSource(std::make_unique<CountingSource>(2, 1));
  mixed.WriteContent(">");
  EXPECT_EQ(mixed.TakeResponse().body().text, "<0:.1:.>");

  // A request that ended without any answer of its own still gets one.
  HttpRequestAccess silent({http::verb::get, "/", 11}, 80, "");
  EXPECT_EQ(silent.TakeResponse().result_int(), 500u);
}

TEST(HttpListenAddress, ParsesHostAndPort) {
  EXPECT_EQ(ParseListenAddress("127.0.0.1:8080").host, "127.0.0.1");
  EXPECT_EQ(ParseListenAddress("127.0.0.1:8080").port, 8080);
  EXPECT_EQ(ParseListenAddress("[::1]:0").host, "::1");
  EXPECT_EQ(ParseListenAddress("localhost:65535").port, 65535);
  for (const char* bad : {"8080", ":8080", "host:", "host:x", "host:65536", "[::1]", "[::1]8080"}) {
    EXPECT_THROW(ParseListenAddress(bad), EHttpServerError) << bad;
  }
}

// Holds requests for "/wait" until opened; every other request is answered at once.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;

  void Pass() {
    std::unique_lock<std::mutex> guard(lock);
    ++waiting;
    changed.notify_all();
    changed.wait(guard, [this] { return open; });
  }
  void WaitForWaiters(int n) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    changed.notify_all();
  }
};

// "/large": an answer made on demand, far larger than a socket's send buffer.
constexpr int kLargeCount = 2000;
constexpr std::size_t kLargeWidth = 3000;

// Answers with what the request looked like from above the transport.
class EchoModule : public WebModule {
 public:
  explicit EchoModule(Gate& gate) : gate_(gate) {}
  bool DispatchRequest(WebRequest& request, WebResponse& response) override {
    if (request.PathInfo() == "/wait") gate_.Pass();
    response.SetContentType("text/plain");
    if (request.PathInfo() == "/large") {
      response.SetContentSource(std::make_unique<CountingSource>(kLargeCount, kLargeWidth));
      return true;
    }
    response.SetContent(request.Method() + " " + request.PathInfo() + " port=" +
                        std::to_string(request.ServerPort()) + " script=" + request.ScriptName() +
                        " body=" + request.ReadWholeContent() + " host=" + request.Host() +
                        " secure=" + (request.IsSecure() ? "1" : "0") + " from=" + request.Variable(21));
    return true;
  }

 private:
  Gate& gate_;
};

// A client that writes literal bytes and reads answers framed by Content-Length.
class RawClient {
 public:
  explicit RawClient(int port) : socket_(ConnectTcp("127.0.0.1", port)) {
    timeval tv{10, 0};
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view bytes) {
    ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // The next answer, head and body; "" when the connection ended first.
  std::string Answer(bool head_only = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return "";
    }
    end += 4;
    const std::string lower = text::LowerAscii(buffer_.substr(0, end));
    std::size_t length = 0;
    const std::size_t at = lower.find("\r\ncontent-length: ");
    if (at != std::string::npos && !head_only) length = std::stoul(lower.substr(at + 18));
    while (buffer_.size() < end + length) {
      if (!Fill()) return "";
    }
    std::string answer = buffer_.substr(0, end + length);
    buffer_.erase(0, end + length);
    return answer;
  }
  // Whether the server closes the connection (before the receive timeout).
  bool Closed() {
    char c;
    return ::recv(socket_.fd(), &c, 1, 0) == 0;
  }

 private:
  bool Fill() {
    char chunk[65536];
    const ssize_t n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  Socket socket_;
  std::string buffer_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  // The drain without its grace, so that the tests not about it stop at once.
  static HttpSettings NoGrace() {
    HttpSettings settings;
    settings.drain_grace = 0;
    return settings;
  }
  void Start(HttpSettings settings = NoGrace()) {
    handler_.SetWebModuleClass([this] { return std::make_unique<EchoModule>(gate_); });
    server_ = std::make_unique<HttpServer>(handler_, settings, &counts_);
    server_->Start({"127.0.0.1", 0});
  }
  void TearDown() override {
    gate_.Open();
    server_.reset();
  }

  Gate gate_;
  RequestHandler handler_;
  HttpServerCounts counts_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, KeepsConnectionsAliveAndRunsRequestsThroughTheHandler) {
  Start();
  RawClient client(server_->port());
  client.Send("GET /a%20b?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"
              "POST /soap HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  const std::string port = std::to_string(server_->port());
  const std::string first = client.Answer();
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("Content-Type: text/plain\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\n\r\nGET /a b port=" + port + " script= body="), std::string::npos) << first;
  EXPECT_NE(client.Answer().find("\r\n\r\nPOST /soap port=" + port + " script= body=hello"),
            std::string::npos);

  // HEAD: the length of what GET would send, and no content.
  client.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string head = client.Answer(true);
  EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  // A body announced with Expect: 100-continue is asked for first.
  client.Send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.Answer(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("abc");
  EXPECT_NE(client.Answer().find("body=abc"), std::string::npos);

  // An answer made on demand arrives whole, and the connection goes on after it.
  client.Send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string large = client.Answer();
  const std::string expected = CountingSource::Expected(kLargeCount, kLargeWidth);
  EXPECT_NE(large.find("Content-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(large.ends_with("\r\n\r\n" + expected)) << large.size() << " bytes";

  client.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(client.Answer().find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(client.Closed());
  EXPECT_EQ(handler_.active_count(), 0u);
}

TEST_F(HttpServerTest, AnswersWhatItCannotServeAndCloses) {
  HttpSettings settings = NoGrace();
  settings.body_limit = 16;
  Start(settings);
  const std::string big_header = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(40000, 'x') + "\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NONSENSE\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request"},  // no Host
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n", "413 Payload Too Large"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" +
           std::string(32, 'x') + "\r\n0\r\n\r\n",
       "413 Payload Too Large"},
      {big_header, "431 Request Header Fields Too Large"},
      // Host must be one host with an optional port (the WSDL takes its address from it).
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: h/x\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: h:80x\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: user@h\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: h\"><x\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: [h]:80\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: h%2\r\n\r\n", "400 Bad Request"},
  };
  for (const auto& [request, status] : cases) {
    RawClient client(server_->port());
    client.Send(request);
    const std::string answer = client.Answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + status + "\r\n", 0), 0u) << request.substr(0, 60) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(client.Closed()) << request.substr(0, 60);
  }
  // A body at the limit is served.
  RawClient client(server_->port());
  client.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
  EXPECT_NE(client.Answer().find("body=0123456789abcdef"), std::string::npos);
  // Every form of host is served.
  for (const std::string host : {"example.org:8080", "127.0.0.1", "[::1]:80", "[v1.x]", "h%41:", "a-b_c~!$&'()*+,;="}) {
    client.Send("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const std::string answer = client.Answer();
    EXPECT_NE(answer.find(" host=" + host + " "), std::string::npos) << answer;
  }
}

// Requests that arrive before the answer to the one ahead of them has gone out: two in one
// write, and one sent while a long answer is still being written.
TEST_F(HttpServerTest, AnswersRequestsSentAheadInOrder) {
  Start();
  RawClient client(server_->port());
  client.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(client.Answer().find("GET /a "), std::string::npos);
  EXPECT_NE(client.Answer().find("GET /b "), std::string::npos);

  client.Send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the answer fills the socket
  client.Send("GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(client.Answer().ends_with(CountingSource::Expected(kLargeCount, kLargeWidth)));
  EXPECT_NE(client.Answer().find("GET /c "), std::string::npos);
}

TEST_F(HttpServerTest, SilentConnectionsAreClosedByTheTimeouts) {
  HttpSettings settings = NoGrace();
  settings.idle_timeout = 1;
  settings.read_timeout = 1;
  Start(settings);
  RawClient idle(server_->port());
  RawClient kept(server_->port());
  kept.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(kept.Answer().empty());
  RawClient partial(server_->port());
  partial.Send("GET / HTTP/1.1\r\nHo");
  // A client that stops reading its answer: the send gives up after read_timeout.
  RawClient stalled(server_->port());
  stalled.Send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto stalled_since = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(kept.Closed());
  EXPECT_TRUE(partial.Closed());
  // Long after read_timeout: a slow build may take a second to fill the socket first.
  std::this_thread::sleep_until(stalled_since + std::chrono::seconds(4));
  // The connection ends before the whole answer.
  EXPECT_TRUE(stalled.Answer().empty()) << "the whole answer arrived";
}

// Whether connections to `port` are refused within a few seconds.
bool RefusedSoon(int port) {
  for (int i = 0; i < 250; ++i) {
    try {
      ConnectTcp("127.0.0.1", port);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } catch (const ESocketError&) {
      return true;
    }
  }
  return false;
}

// With the descriptor table full the listener cannot accept a waiting connection: it says
// so once (not at every try), and serves the connection once descriptors are free.
TEST_F(HttpServerTest, AFailingAcceptIsLoggedOnceAndTriedAgain) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "needs descriptors the sanitizers' runtime would take";
#endif
  Start();
  char log_path[] = "/tmp/kivdata-accept-log.XXXXXX";
  const int log = ::mkstemp(log_path);
  ASSERT_GE(log, 0);
  FlushLog();
  const int saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(log, STDERR_FILENO);
  testing::LoopbackClient client;
  {
    testing::DescriptorsUsedUp used_up;
    EXPECT_TRUE(client.Connect(server_->port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(550));  // five tries and more
  }
  const std::string answer = client.Get("/again");
  FlushLog();
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(log);
  std::ifstream file(log_path);
  const std::string logged((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::remove(log_path);

  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  const std::size_t first = logged.find("HTTP accept failed: ");
  ASSERT_NE(first, std::string::npos) << logged;
  EXPECT_EQ(logged.find("HTTP accept failed: ", first + 1), std::string::npos) << logged;
  EXPECT_NE(logged.find("HTTP accept works again"), std::string::npos) << logged;
}

TEST_F(HttpServerTest, DrainFinishesRequestsInFlightAndRefusesNewOnes) {
  Start();
  const int port = server_->port();
  RawClient idle(port);
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(idle.Answer().empty());
  RawClient busy(port);
  busy.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  gate_.WaitForWaiters(1);

  auto drained = std::async(std::launch::async, [this] { return server_->Drain(); });
  EXPECT_TRUE(idle.Closed());  // waiting for its next request: closed at once
  EXPECT_TRUE(RefusedSoon(port));

  gate_.Open();
  const std::string answer = busy.Answer();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(busy.Closed());
  EXPECT_TRUE(drained.get());
}

TEST_F(HttpServerTest, DrainIsBoundedByItsTimeout) {
  HttpSettings settings = NoGrace();
  settings.drain_timeout = 1;
  Start(settings);
  RawClient partial(server_->port());
  partial.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(server_->Drain());  // the request never completes; it is cut
  EXPECT_TRUE(partial.Closed());
}

// During the grace nothing is cut: new connections are served, a kept-alive connection
// carries one more request, and every answer says "Connection: close". A connection
// accepted before the listener closed is served its first request after it.
// Callers that stop reading hold neither connections nor memory without bound: over
// max_connections a connection gets 503 and is closed at once; while unsent answers fill
// unsent_answer_bytes a further large answer gets 503 with Retry-After, small answers still
// go out, and once the silent caller goes its answer's bytes are free again.
TEST_F(HttpServerTest, BoundsConnectionsAndTheAnswersNobodyReads) {
  HttpSettings settings = NoGrace();
  settings.max_connections = 3;
  settings.unsent_answer_bytes = 1 << 20;  // below one /large answer
  Start(settings);
  const std::string large = "GET /large HTTP/1.1\r\nHost: h\r\n\r\n";
  const auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };

  // Asks for a large answer through a small receive window and never reads it.
  Socket silent(::socket(AF_INET, SOCK_STREAM, 0));
  const int window = 4096;
  ::setsockopt(silent.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::send(silent.fd(), large.data(), large.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(eventually([&] { return counts_.unsent_answer_bytes > 0; }));

  {
    RawClient second(server_->port());
    second.Send(large);
    const std::string busy = second.Answer();
    EXPECT_EQ(busy.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << busy;
    EXPECT_NE(busy.find("Retry-After: 2\r\n"), std::string::npos) << busy;
    EXPECT_TRUE(second.Closed());
  }
  EXPECT_EQ(counts_.answers_refused, 1u);
  ASSERT_TRUE(eventually([&] { return counts_.connections.open == 1; }));

  RawClient first(server_->port()), second(server_->port());
  for (RawClient* client : {&first, &second}) {
    client->Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client->Answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  RawClient over(server_->port());  // the fourth connection
  const std::string refused = over.Answer();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_TRUE(over.Closed());
  EXPECT_EQ(counts_.connections.refused, 1u);
  EXPECT_EQ(counts_.connections.open, 3);

  silent = Socket();
  EXPECT_TRUE(eventually([&] { return counts_.unsent_answer_bytes == 0; }));
  EXPECT_TRUE(eventually([&] { return counts_.connections.open == 2; }));
}

TEST_F(HttpServerTest, DrainGraceAnswersEveryRequestAndClosesEachConnectionAfterIt) {
  HttpSettings settings = NoGrace();
  settings.drain_grace = 2;
  Start(settings);
  const int port = server_->port();
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  RawClient kept(port), unused(port), first(port);
  for (RawClient* client : {&kept, &unused}) {
    client->Send(request);
    EXPECT_EQ(client->Answer().find("Connection: close"), std::string::npos);
  }

  auto drained = std::async(std::launch::async, [this] { return server_->Drain(); });
  // New connections are still accepted; once the drain has begun, their answers close them.
  bool closing = false;
  for (int i = 0; i < 100 && !closing; ++i) {
    RawClient probe(port);
    probe.Send(request);
    const std::string answer = probe.Answer();
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    closing = answer.find("Connection: close\r\n") != std::string::npos;
    if (!closing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(closing);
  kept.Send(request);
  const std::string answer = kept.Answer();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(kept.Closed());

  EXPECT_TRUE(RefusedSoon(port));
  EXPECT_TRUE(unused.Closed());  // carried nothing during the grace: closed at its end
  first.Send(request);
  EXPECT_EQ(first.Answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(first.Closed());
  EXPECT_TRUE(drained.get());
}

// The answer's body, after its head.
std::string BodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST_F(HttpServerTest, DecodesRequestBodiesAndCompressesLargeAnswers) {
  HttpSettings settings = NoGrace();
  settings.body_limit = 1 << 20;
  Start(settings);
  RawClient client(server_->port());
  Compressor gzip("gzip");
  gzip.Add("<Envelope/>");
  const std::string compressed = gzip.Finish();
  client.Send("POST /soap HTTP/1.1\r\nHost: h\r\nContent-Encoding: gzip\r\nContent-Length: " +
              std::to_string(compressed.size()) + "\r\n\r\n" + compressed);
  const std::string decoded = client.Answer();
  EXPECT_NE(decoded.find("body=<Envelope/> "), std::string::npos) << decoded;
  // Kept alive: the client learns how long the server waits for the next request.
  EXPECT_NE(decoded.find("\r\nKeep-Alive: timeout=75\r\n"), std::string::npos) << decoded;
  EXPECT_EQ(decoded.find("Content-Encoding"), std::string::npos) << decoded;  // small: as it is

  // A large answer is compressed for a client that accepts it, and decodes to the very
  // bytes it is sent as otherwise.
  const std::string expected = CountingSource::Expected(kLargeCount, kLargeWidth);
  client.Send("GET /large HTTP/1.1\r\nHost: h\r\nAccept-Encoding: deflate;q=0.5, gzip\r\n\r\n");
  const std::string large = client.Answer();
  EXPECT_NE(large.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_NE(large.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos);
  std::string body = BodyOf(large);
  EXPECT_LT(body.size(), expected.size() / 10);
  ASSERT_EQ(DecodeContent("gzip", body, expected.size()), DecodeStatus::kOk);
  EXPECT_EQ(body, expected);
  client.Send("GET /large HTTP/1.1\r\nHost: h\r\nAccept-Encoding: identity\r\n\r\n");
  EXPECT_EQ(BodyOf(client.Answer()), expected);
  // HEAD gets GET's length, coding and Vary, without the content.
  client.Send("HEAD /large HTTP/1.1\r\nHost: h\r\nAccept-Encoding: deflate;q=0.5, gzip\r\n\r\n");
  const std::string head = client.Answer(true);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(BodyOf(large).size()) + "\r\n"), std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  // Content-Encoding on two lines is one list: both codings are undone, last first.
  Compressor twice("gzip");
  twice.Add(compressed);
  const std::string compressed_twice = twice.Finish();
  for (const std::string codings : {"Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n",
                                    "Content-Encoding: gzip, gzip\r\n"}) {
    client.Send("POST /soap HTTP/1.1\r\nHost: h\r\n" + codings + "Content-Length: " +
                std::to_string(compressed_twice.size()) + "\r\n\r\n" + compressed_twice);
    const std::string answer = client.Answer();
    EXPECT_NE(answer.find("body=<Envelope/> "), std::string::npos) << codings << answer;
  }

  // A decompression bomb, a coding not understood, data that is not what it claims.
  Compressor bomb_maker("deflate");
  bomb_maker.Add(std::string(4 << 20, ' '));
  const std::string bomb = bomb_maker.Finish();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Content-Encoding: deflate\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
       "413 Payload Too Large"},
      {"Content-Encoding: br\r\nContent-Length: 3\r\n\r\nabc", "415 Unsupported Media Type"},
      {"Content-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", "400 Bad Request"},
  };
  for (const auto& [rest, status] : cases) {
    RawClient refused(server_->port());
    refused.Send("POST /soap HTTP/1.1\r\nHost: h\r\n" + rest);
    const std::string answer = refused.Answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + status + "\r\n", 0), 0u) << answer;
    if (status.starts_with("415")) {
      EXPECT_NE(answer.find("Accept-Encoding: gzip, deflate\r\n"), std::string::npos);
    }
    EXPECT_TRUE(refused.Closed());
  }
}

TEST_F(HttpServerTest, ForwardedHeadersCountOnlyFromTrustedProxies) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-Forwarded-Proto: https, http\r\n"
      "X-Forwarded-Host: soap.example, inner\r\nX-Forwarded-For: 10.9.9.9, 203.0.113.7\r\n"
      "Connection: close\r\n\r\n";
  for (const bool trusted : {true, false}) {
    HttpSettings settings = NoGrace();
    settings.trusted_proxies = {trusted ? "127.0.0.1" : "192.0.2.1", "::1"};
    Start(settings);
    RawClient client(server_->port());
    client.Send(request);
    const std::string answer = client.Answer();
    if (trusted) {
      EXPECT_NE(answer.find("port=443 script= body= host=soap.example secure=1 from=203.0.113.7"),
                std::string::npos) << answer;
    } else {
      EXPECT_NE(answer.find("host=127.0.0.1:1 secure=0 from=127.0.0.1"), std::string::npos) << answer;
    }
    server_.reset();
  }
}

}  // namespace
}  // namespace kiv::hosting
