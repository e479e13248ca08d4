// The request path from the block protocol through the request handler and its pool to
// a web module, driven by the test relay.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <sstream>
#include <thread>

#include "hosting/block_connection.h"
#include "hosting/request_handler.h"
#include "support/relay_client.h"

namespace kiv::hosting {
namespace {

using testing::FakeHttpRequest;
using testing::RelayAnswer;
using testing::RunRequest;

// Holds requests until released, so tests can keep many in progress at once.
struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  // Open by default, so tests that leave the gate alone run straight through it. The two tests
  // that hold requests close it before they make any connection.
  bool open = true;
  int waiting = 0;

  // Counts itself in before it blocks and wakes everyone, since held requests and the test wait on
  // the same condition variable. Waking a single thread could pick another held request, whose
  // condition is still false, and leave WaitForWaiting asleep.
  void Pass() {
    std::unique_lock<std::mutex> g(lock);
    ++waiting;
    cv.notify_all();
    cv.wait(g, [this] { return open; });
    --waiting;
  }
  // With the gate closed, n counted threads are n requests held at the same moment. There is no
  // timeout, so fewer than n arrivals block the test for good.
  void WaitForWaiting(int n) {
    std::unique_lock<std::mutex> g(lock);
    cv.wait(g, [&] { return waiting >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock);
    open = true;
    cv.notify_all();
  }
};

class EchoModule : public WebModule {
 public:
  explicit EchoModule(Gate* gate) : gate_(gate) {}
  bool DispatchRequest(WebRequest& request, WebResponse& response) override {
    // Passing the gate comes first, so a held request keeps its module instance in use for as long
    // as the gate is shut.
    if (gate_ != nullptr) gate_->Pass();
    const std::string path = request.PathInfo();
    if (path == "/nocontent") return true;
    // There is no return here: the request goes on to SetContent, so the 500 answer still carries
    // its path as content.
    if (path == "/fail500") response.SetStatusCode(500);
    if (path == "/stream") {
      response.SetContentStream(std::make_unique<std::istringstream>(std::string(20000, 'x')),
                                20000);
      return true;
    }
    response.SetContent("path=" + path);
    return true;
  }

 private:
  Gate* gate_;
};

class RequestPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count goes up once per instance built, not per request, which lets tests tell reuse from
    // construction. It is atomic because connections are served on threads of their own.
    handler_.SetWebModuleClass([this] {
      ++modules_built_;
      return std::make_unique<EchoModule>(&gate_);
    });
  }

  // Serves one connection on a thread; returns the relay's end.
  struct Link {
    SocketStream relay;
    std::thread service;
    // Shutdown has to come before join: the service thread may be blocked reading from this
    // connection and would otherwise never end. Joining here also keeps a joinable std::thread
    // from being destroyed, which would terminate the process.
    ~Link() {
      relay.socket().Shutdown();
      if (service.joinable()) service.join();
    }
  };
  std::unique_ptr<Link> Connect() {
    auto [a, b] = testing::StreamPair();
    auto link = std::unique_ptr<Link>(new Link{SocketStream(std::move(a)), {}});
    // The lambda is not mutable, so its captures are const; going through a shared_ptr still gives
    // ServeConnection a stream it can change. An exception must not leave the thread function, as
    // that would end the whole test program.
    link->service = std::thread([this, s = std::make_shared<SocketStream>(std::move(b))] {
      try {
        ServeConnection(*s, handler_);
      } catch (const std::exception&) {
      }
    });
    return link;
  }

  // Links are locals of the test bodies, so their threads are joined before the handler, gate and
  // counter they use are destroyed.
  RequestHandler handler_;
  Gate gate_;
  std::atomic<int> modules_built_{0};
};

TEST_F(RequestPathTest, AnswersWithStatusLineHeadersAndContent) {
  auto link = Connect();
  const RelayAnswer a = RunRequest(link->relay, FakeHttpRequest{.path = "/hello"});
  EXPECT_EQ(a.result_signature, 0xD402u);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.status_line, "200 OK");
  // The length 11 is "path=" (5) plus "/hello" (6).
  EXPECT_EQ(a.header_block, "Content-Type: text/html\r\nContent-Length: 11\r\nContent:\r\n\r\n");
  EXPECT_EQ(a.content, "path=/hello");
}

TEST_F(RequestPathTest, ContentStreamGoesOutInWritesOfAtMost8192Bytes) {
  auto link = Connect();
  const RelayAnswer a = RunRequest(link->relay, FakeHttpRequest{.path = "/stream"});
  EXPECT_EQ(a.header_block, "Content-Type: text/html\r\nContent-Length: 20000\r\nContent:\r\n\r\n");
  EXPECT_EQ(a.content, std::string(20000, 'x'));
  // 20000 bytes split as 8192 + 8192 + 3616, hence three writes.
  EXPECT_EQ(a.content_writes, 3);
}

TEST_F(RequestPathTest, ResponsesByCase) {
  struct Case {
    const char* name;
    FakeHttpRequest request;
    bool headers_written;
    std::string status_line, header_block, content;
  };
  // The lengths follow from the echoed path: "path=/fail500" is 13 bytes, "path=/soap/IKivData" 19
  // and "path=/" 6. The prefixed cases show that "/service.KivData" is gone before the module sees
  // the path.
  const std::vector<Case> cases = {
      {"no content: no Content-Length line", {.path = "/nocontent"}, true, "200 OK",
       "Content-Type: text/html\r\nContent:\r\n\r\n", ""},
      {"no protocol version: content only", {.protocol = "", .path = "/x"}, false, "", "", "path=/x"},
      {"status 500 set by a component", {.path = "/fail500"}, true, "500 Internal Server Error",
       "Content-Type: text/html\r\nContent-Length: 13\r\nContent:\r\n\r\n", "path=/fail500"},
      {"prefixed path routes without its first segment",
       {.path = "/service.KivData/soap/IKivData", .prefixed = true}, true, "200 OK",
       "Content-Type: text/html\r\nContent-Length: 19\r\nContent:\r\n\r\n", "path=/soap/IKivData"},
      {"prefix alone is /", {.path = "/service.KivData", .prefixed = true}, true, "200 OK",
       "Content-Type: text/html\r\nContent-Length: 6\r\nContent:\r\n\r\n", "path=/"},
  };
  auto link = Connect();  // several requests, one after another, on one connection
  for (const Case& c : cases) {
    const RelayAnswer a = RunRequest(link->relay, c.request);
    EXPECT_EQ(a.result_signature, 0xD402u) << c.name;
    EXPECT_EQ(a.headers_written, c.headers_written) << c.name;
    EXPECT_EQ(a.status_line, c.status_line) << c.name;
    EXPECT_EQ(a.header_block, c.header_block) << c.name;
    EXPECT_EQ(a.content, c.content) << c.name;
  }
  EXPECT_EQ(modules_built_, 1);  // one connection, one instance, reused
}

TEST_F(RequestPathTest, UnknownActionsGetTheErrorResultAndTheConnectionGoesOn) {
  auto link = Connect();
  for (std::uint32_t action : {0u, 11u, 200u}) {
    // The action is added to 0xD800, so 11 goes out as 0xD80B and 200 as 0xD8C8; the error text
    // gives it back in decimal.
    blocks::WriteBlock(link->relay, 0xD800 + action, {});
    const blocks::Block result = blocks::ReadBlock(link->relay);
    EXPECT_EQ(result.signature(), 0xD401u);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.Get(0)->text,
              "Exception in InterpretData: Invalid Action " + std::to_string(action));
    EXPECT_EQ(result.Get(0)->type, blocks::VarType::Text16);
    blocks::WriteBlock(link->relay, 0xD401, {});  // the relay's answer, dropped
  }
  // A normal request after three errors shows that both ends still agree on where the next block
  // starts.
  EXPECT_EQ(RunRequest(link->relay, FakeHttpRequest{.path = "/after"}).content, "path=/after");
}

TEST_F(RequestPathTest, ForeignKindEndsTheConnection) {
  auto link = Connect();
  blocks::WriteBlock(link->relay, 0xD502, {});
  // Closed without an answer (a reset counts: the service left bytes unread), and soon:
  // a service that kept the connection open fails the test instead of hanging it.
  pollfd ready{link->relay.socket().fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the connection stayed open";
  char byte;
  try {
    EXPECT_EQ(link->relay.ReadSome(&byte, 1), 0u);
  } catch (const ESocketError&) {
  }
}

TEST_F(RequestPathTest, PeerThatDisconnectsMidRequestEndsOnlyItsConnection) {
  auto other = Connect();
  {
    // Built by hand instead of with Connect, because the test must close the relay's end and join
    // the service thread before it looks at the handler.
    auto [relay_end, service_end] = testing::StreamPair();
    SocketStream relay(std::move(relay_end));
    auto service = std::make_shared<SocketStream>(std::move(service_end));
    std::thread t([&] {
      try {
        ServeConnection(*service, handler_);
      } catch (const std::exception&) {
      }
    });
    blocks::WriteBlock(relay, 0xD802, {});
    blocks::ReadBlock(relay);        // the service's first call
    relay.socket().Close();          // gone mid-request
    t.join();                        // the connection's loop ends
  }
  EXPECT_EQ(handler_.active_count(), 0u);  // the instance went back to the pool
  EXPECT_EQ(RunRequest(other->relay, FakeHttpRequest{.path = "/still"}).content, "path=/still");
}

TEST_F(RequestPathTest, ThirtyThirdConcurrentRequestGetsThePoolFullPage) {
  gate_.open = false;
  // Declared before the futures, so destroyed after them: a future from std::async waits for its
  // task on destruction, and that task still uses its link.
  std::vector<std::unique_ptr<Link>> links;
  std::vector<std::future<RelayAnswer>> pending;
  for (int i = 0; i < 32; ++i) {
    links.push_back(Connect());
    // The raw pointer stays valid as the vector grows, because only the unique_ptr moves, not the
    // Link it owns.
    pending.push_back(std::async(std::launch::async, [l = links.back().get()] {
      return RunRequest(l->relay, FakeHttpRequest{.path = "/held"});
    }));
  }
  // All 32 must be inside their modules before the next request is sent, or that one could take a
  // free place.
  gate_.WaitForWaiting(32);
  EXPECT_EQ(handler_.active_count(), 32u);

  auto extra = Connect();
  // Expected to be answered without entering a module, so it returns although the gate is still
  // shut.
  const RelayAnswer full = RunRequest(extra->relay, FakeHttpRequest{.protocol = ""});
  const std::string message =
      "Maximum number of concurrent connections exceeded.  Please try again later";
  const std::string page =
      "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>\r\n"
      "Exception: EWebServerException<br>\r\nMessage: " + message + "<br></html>\r\n";
  EXPECT_EQ(full.result_signature, 0xD402u);
  EXPECT_EQ(full.status, 500);  // sent with headers even without a protocol version
  EXPECT_EQ(full.status_line, "500 " + message);
  EXPECT_EQ(full.header_block, "Status: 500\r\nContent-Type: text/html\r\nContent-Length: " +
                                   std::to_string(page.size()) + "\r\nContent:\r\n\r\n");
  EXPECT_EQ(full.content, page);

  // The gate must open before the futures are read, since get() waits for the held requests to
  // finish.
  gate_.Release();
  for (auto& p : pending) EXPECT_EQ(p.get().status, 200);
  EXPECT_EQ(handler_.cached_count(), 32u);
}

TEST_F(RequestPathTest, BurstInstancesStayCachedAndAreReused) {
  gate_.open = false;
  std::vector<std::unique_ptr<Link>> links;
  std::vector<std::future<RelayAnswer>> pending;
  for (int i = 0; i < 5; ++i) {
    links.push_back(Connect());
    pending.push_back(std::async(std::launch::async, [l = links.back().get()] {
      return RunRequest(l->relay, FakeHttpRequest{});
    }));
  }
  // Holding all five at once forces five instances. Without this wait an early request could
  // finish and hand its instance to a later one.
  gate_.WaitForWaiting(5);
  gate_.Release();
  for (auto& p : pending) p.get();
  EXPECT_EQ(handler_.cached_count(), 5u);
  EXPECT_EQ(modules_built_, 5);

  // Fifteen more requests, one at a time through the open gate, must neither build an instance nor
  // drop a cached one.
  for (int round = 0; round < 3; ++round) {
    for (auto& l : links) RunRequest(l->relay, FakeHttpRequest{});
  }
  EXPECT_EQ(modules_built_, 5);
  EXPECT_EQ(handler_.cached_count(), 5u);
}

}  // namespace
}  // namespace kiv::hosting
