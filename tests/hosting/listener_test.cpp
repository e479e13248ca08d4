// The request listener's connections: each thread and descriptor goes when its connection
// ends, the number open at once is capped, and stopping waits a bounded time.
#include "hosting/listener.h"

#include <gtest/gtest.h>

#include "hosting/block_connection.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

#include "support/relay_client.h"

namespace kiv::hosting {
namespace {

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits (at most 10 s) for `done`; the result is whether it came.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// Answers every request with a short page, after waiting for `gate` when one is set;
// `entered` counts the requests that reached it.
class GatedModule : public WebModule {
 public:
  GatedModule(std::shared_future<void>* gate, std::atomic<int>* entered)
      : gate_(gate), entered_(entered) {}
  bool DispatchRequest(WebRequest&, WebResponse& response) override {
    ++*entered_;
    if (gate_ != nullptr) gate_->wait();
    response.SetContent("ok");
    return true;
  }

 private:
  std::shared_future<void>* gate_;
  std::atomic<int>* entered_;
};

class ListenerTest : public ::testing::Test {
 protected:
  void Use(std::shared_future<void>* gate) {
    handler.SetWebModuleClass([this, gate] { return std::make_unique<GatedModule>(gate, &entered); });
  }
  std::atomic<int> entered{0};
  RequestHandler handler;
};

TEST_F(ListenerTest, FinishedConnectionsLeaveNoThreadOrDescriptor) {
  Use(nullptr);
  RequestListener listener(handler, {});
  listener.Start(false);
  const std::size_t before = OpenDescriptors();
  for (int i = 0; i < 300; ++i) {
    SocketStream stream(ConnectTcp("127.0.0.1", listener.port()));
    if (i % 3 == 0) {
      EXPECT_EQ(testing::RunRequest(stream, {}).result_signature, 0xD402u);
    }
  }
  EXPECT_TRUE(Eventually([&] { return listener.open_connections() == 0; }));
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == before; }))
      << OpenDescriptors() << " descriptors, " << before << " before";
}

TEST_F(ListenerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  Use(nullptr);
  ConnectionCounts counts;  // open, accepted, refused, as monitoring reads them
  const auto counted = [&counts] {
    return std::tuple(counts.open.load(), counts.accepted.load(), counts.refused.load());
  };
  using Counted = std::tuple<std::int64_t, std::uint64_t, std::uint64_t>;
  RequestListener listener(handler, {.max_connections = 3}, &counts);
  listener.Start(false);
  std::vector<std::unique_ptr<SocketStream>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(std::make_unique<SocketStream>(ConnectTcp("127.0.0.1", listener.port())));
  ASSERT_TRUE(Eventually([&] { return listener.open_connections() == 3; }));

  SocketStream refused(ConnectTcp("127.0.0.1", listener.port()));
  char byte = 0;
  EXPECT_EQ(refused.ReadSome(&byte, 1), 0u);  // closed without a word
  EXPECT_EQ(counted(), Counted(3, 3, 1));

  held.pop_back();  // one ends; a new connection is served again
  ASSERT_TRUE(Eventually([&] { return listener.open_connections() == 2; }));
  EXPECT_EQ(counted(), Counted(2, 3, 1));
  SocketStream again(ConnectTcp("127.0.0.1", listener.port()));
  EXPECT_EQ(testing::RunRequest(again, {}).result_signature, 0xD402u);
  EXPECT_EQ(testing::RunRequest(*held[0], {}).result_signature, 0xD402u);
  EXPECT_EQ(counted(), Counted(3, 4, 1));
  listener.Stop();
  EXPECT_EQ(counted(), Counted(0, 4, 1));
}

// A request blocked outside its connection keeps its thread; stopping gives up after the
// drain time and says so, and a later stop waits for the thread.
TEST_F(ListenerTest, StopWaitsAtMostTheDrainTime) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  Use(&gate);
  RequestListener listener(handler, {});
  listener.Start(false);
  SocketStream client(ConnectTcp("127.0.0.1", listener.port()));
  std::thread relay([&] {
    try {
      testing::RunRequest(client, {});
    } catch (const std::exception&) {
      // the listener closes the connection while the request runs
    }
  });
  // Stop only once the request waits in the module: before, closing its connection ends it.
  ASSERT_TRUE(Eventually([&] { return entered == 1; }));
  EXPECT_FALSE(listener.Stop(std::chrono::milliseconds(200)));
  EXPECT_EQ(listener.open_connections(), 1u);
  release.set_value();
  EXPECT_TRUE(listener.Stop());
  EXPECT_EQ(listener.open_connections(), 0u);
  relay.join();
}

// Echoes the whole body, or names the error that reading it raised.
class EchoModule : public WebModule {
 public:
  bool DispatchRequest(WebRequest& request, WebResponse& response) override {
    try {
      response.SetContent(request.ReadWholeContent());
    } catch (const Exception& e) {
      response.SetContent(e.type_name() + ": " + e.message());
    }
    return true;
  }
};

// Over the block protocol a body is limited too: by its announced length before more of
// it is read, and by what arrives.
TEST(BlockConnectionBody, BodiesBeyondTheLimitAreRefused) {
  RequestHandler handler;
  handler.SetWebModuleClass([] { return std::make_unique<EchoModule>(); });
  const struct {
    std::size_t size;
    std::size_t first_part;  // what comes with the request; the rest is read on demand
    std::string expected;    // "" = the body itself
  } cases[] = {
      {100, 30, ""},
      {101, 30, "EWebServerException: The request body of 101 bytes is larger than 100 bytes"},
      // All of it came with the request: refused by what arrived.
      {5000, 5000, "EWebServerException: The request body is larger than 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto [relay_end, service_end] = testing::StreamPair();
    std::thread service([&handler, s = std::move(service_end)]() mutable {
      SocketStream stream(std::move(s));
      ServeConnection(stream, handler, 100);
    });
    SocketStream relay(std::move(relay_end));
    testing::FakeHttpRequest request{.method = "POST", .body = std::string(c.size, 'b'),
                                     .first_content_max = c.first_part};
    const testing::RelayAnswer answer = testing::RunRequest(relay, request);
    EXPECT_EQ(answer.content, c.expected.empty() ? request.body : c.expected);
    relay.socket().Shutdown();
    service.join();
  }
}

}  // namespace
}  // namespace kiv::hosting
