// The relay's HTTP handling: the input is everything a client sends on one connection.
// It goes through the HTTP library's parser and the relay's own checks; what gets
// forwarded reaches an application in this process that reads every request variable,
// several headers and the whole body back, and checks that the body arrived whole.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "relay/http_session.h"
#include "relay/relay_test_support.h"
#include "relay/server.h"
#include "support/relay_client.h"

namespace {

using kiv::relay::testing::FakeRequest;
using kiv::relay::testing::FakeService;

constexpr char kProgId[] = "fuzz.KivData";

// Every field the application can ask for; the announced length must match the bytes
// that arrive through the first part and read-more.
FakeService::Outcome ReadEverything(FakeRequest& r) {
  std::string seen;
  for (int i = 0; i <= 30; ++i) seen += r.Variable(i);
  for (const char* name : {"SOAPAction", "HTTP_SOAPACTION", "Content-Type", "Transfer-Encoding",
                           "Content-Length", "Host", ""}) {
    seen += r.Header(name);
  }
  std::string body = r.Variable(25);
  for (std::string part; !(part = r.ReadMore(65536)).empty();) body += part;
  if (std::to_string(body.size()) != r.Variable(16)) std::abort();
  r.Respond(std::to_string(seen.size()) + " " + std::to_string(body.size()));
  return FakeService::Outcome::kDone;
}

// One relay with one announced application, for the whole run.
struct Relay {
  kiv::relay::testing::TempDir dir;
  std::unique_ptr<kiv::relay::RelayServer> server;
  std::unique_ptr<FakeService> app;

  Relay() {
    const int udp_port = kiv::relay::testing::FreeUdpPort();
    const std::string registry = (dir.path() / "registry.reg").string();
    kiv::relay::testing::WriteRegistry(registry, udp_port, {});
    kiv::relay::RelayOptions options;
    options.listen_port = 0;
    options.registry_path = registry;
    options.max_body = 256 * 1024;
    options.client_timeout = std::chrono::milliseconds(2000);
    options.service_timeout = std::chrono::milliseconds(5000);
    server = std::make_unique<kiv::relay::RelayServer>(options, [](std::string_view) {});
    server->Start();
    app = std::make_unique<FakeService>(ReadEverything);
    app->Announce(udp_port, kProgId);
    for (int i = 0; i < 500; ++i) {
      std::string note;
      for (const auto& a : server->ListApps(note)) {
        if (!a.ports.empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::abort();  // the announcement never arrived
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Relay relay;
  auto [client, relay_end] = kiv::testing::StreamPair();
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The client writes everything, then half-closes; its answers are read and dropped.
  std::thread writer([&input, fd = client.fd()] {
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::send(fd, input.data() + done, input.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::thread reader([fd = client.fd()] {
    char buffer[16384];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  });
  try {
    kiv::relay::ServeHttpConnection(*relay.server, std::move(relay_end));
  } catch (const std::exception&) {
    // A connection may end with an error; the relay logs it and goes on.
  }
  writer.join();
  reader.join();
  return 0;
}
