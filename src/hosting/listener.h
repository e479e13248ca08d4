// The request listener: accepts relay connections and serves each on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "hosting/request_handler.h"
#include "platform/socket.h"

namespace kiv::hosting {

// What one relay-hosted process takes from its relay.
struct ConnectionLimits {
  // Relay connections served at once; one more is closed as soon as it is accepted.
  std::size_t max_connections = 256;
  // The largest request body, in bytes.
  long long body_limit = 64LL << 20;
};

// What a listener did with its relay connections, for monitoring: read from any thread at
// any time, so it is kept where it outlives the listener.
struct ConnectionCounts {
  std::atomic<std::int64_t> open{0};       // being served now
  std::atomic<std::uint64_t> accepted{0};  // taken to be served
  std::atomic<std::uint64_t> refused{0};   // closed at once: max_connections were open
};

class RequestListener {
 public:
  // Counts into `counts` when given, else into counts of its own.
  RequestListener(RequestHandler& handler, ConnectionLimits limits, ConnectionCounts* counts = nullptr)
      : handler_(handler), limits_(limits), counts_(counts ? *counts : own_counts_) {}
  ~RequestListener() { Stop(); }
  RequestListener(const RequestListener&) = delete;
  RequestListener& operator=(const RequestListener&) = delete;

  // Binds IPv4 and, where available, IPv6, each on a port the system picks, and starts
  // accepting. Loopback addresses unless `bind_any`.
  void Start(bool bind_any);
  // The port of the IPv4 socket: the one announced.
  int port() const { return port_; }

  // Stops accepting, closes every open connection and waits for their threads, at most
  // `drain`. Returns false when a thread was still running then (a request blocked
  // outside the connection); the caller must end the process rather than free what such
  // a thread uses. A later call waits again.
  bool Stop(std::chrono::milliseconds drain = std::chrono::milliseconds::max());

  // The connections whose threads have not ended yet.
  std::size_t open_connections() const;
  const ConnectionCounts& counts() const { return counts_; }

 private:
  struct Connection {
    explicit Connection(Socket s) : stream(std::move(s)) {}
    SocketStream stream;
  };

  void AcceptLoop(Socket* listener);
  void Serve(std::unique_ptr<Connection> connection);

  RequestHandler& handler_;
  const ConnectionLimits limits_;
  ConnectionCounts own_counts_;
  ConnectionCounts& counts_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::vector<std::thread> accept_threads_;
  mutable std::mutex lock_;
  std::condition_variable ended_cv_;  // signalled when a connection's thread ends
  std::set<Connection*> open_;        // owned by their threads, which remove them
  bool stopping_ = false;
  int port_ = 0;
};

}  // namespace kiv::hosting
