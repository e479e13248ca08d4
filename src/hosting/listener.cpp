#include "hosting/listener.h"

#include <algorithm>
#include <utility>

#include "hosting/block_connection.h"
#include "platform/log.h"

namespace kiv::hosting {

void RequestListener::Start(bool bind_any) {
  auto v4 = std::make_unique<Socket>(ListenTcp(bind_any ? "0.0.0.0" : "127.0.0.1", 0));
  port_ = LocalPort(*v4);
  sockets_.push_back(std::move(v4));
  if (Ipv6Available()) {
    try {
      sockets_.push_back(std::make_unique<Socket>(ListenTcp(bind_any ? "::" : "::1", 0)));
    } catch (const ESocketError& e) {
      LogLine(std::string("IPv6 listener not started: ") + e.what());
    }
  }
  for (auto& s : sockets_) accept_threads_.emplace_back([this, sock = s.get()] { AcceptLoop(sock); });
}

void RequestListener::AcceptLoop(Socket* listener) {
  for (;;) {
    Socket socket = Accept(*listener);
    if (!socket.valid()) return;  // the listener was shut down
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    if (open_.size() >= limits_.max_connections) {
      counts_.refused.fetch_add(1, std::memory_order_relaxed);
      LogLine("Connection " + std::to_string(socket.fd()) + " refused: " +
              std::to_string(open_.size()) + " relay connections are open, the limit");
      continue;  // closed here, before anything is read from it
    }
    auto connection = std::make_unique<Connection>(std::move(socket));
    open_.insert(connection.get());
    counts_.accepted.fetch_add(1, std::memory_order_relaxed);
    counts_.open.fetch_add(1, std::memory_order_relaxed);
    // The thread owns its connection and ends on its own; Stop waits for `open_` to empty.
    std::thread([this, c = std::move(connection)]() mutable { Serve(std::move(c)); }).detach();
  }
}

void RequestListener::Serve(std::unique_ptr<Connection> connection) {
  const int fd = connection->stream.socket().fd();
  LogLine("Connection " + std::to_string(fd) + " opened");
  std::string reason = "closed by the relay";
  try {
    ServeConnection(connection->stream, handler_, limits_.body_limit);
  } catch (const std::exception& e) {
    reason = std::string("ended: ") + e.what();
  }
  LogLine("Connection " + std::to_string(fd) + " " + reason);
  // The descriptor closes now, and the notification is the thread's last use of the
  // listener: Stop may return and the listener go as soon as the lock is released.
  std::lock_guard<std::mutex> guard(lock_);
  open_.erase(connection.get());
  counts_.open.fetch_sub(1, std::memory_order_relaxed);
  connection.reset();
  ended_cv_.notify_all();
}

bool RequestListener::Stop(std::chrono::milliseconds drain) {
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    first = !std::exchange(stopping_, true);
  }
  if (first) {
    for (auto& s : sockets_) s->Shutdown();
    for (auto& t : accept_threads_) t.join();
    accept_threads_.clear();
    sockets_.clear();
  }

  std::unique_lock<std::mutex> guard(lock_);
  // Closing a connection makes its request fail at its next exchange with the relay.
  if (first)
    for (Connection* c : open_) c->stream.socket().Shutdown();
  // Check again every 500 ms, or as soon as a connection reports its end.
  const bool bounded = drain != std::chrono::milliseconds::max();
  const auto deadline = std::chrono::steady_clock::now() + (bounded ? drain : drain.zero());
  while (!open_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (bounded && now >= deadline) return false;
    std::chrono::steady_clock::duration step = std::chrono::milliseconds(500);
    if (bounded) step = std::min(step, deadline - now);
    ended_cv_.wait_for(guard, step);
  }
  return true;
}

std::size_t RequestListener::open_connections() const {
  std::lock_guard<std::mutex> guard(lock_);
  return open_.size();
}

}  // namespace kiv::hosting
