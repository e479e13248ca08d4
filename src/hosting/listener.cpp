#include "hosting/listener.h"

#include <chrono>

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
    ReapFinished();
    auto connection = std::make_unique<Connection>(std::move(socket));
    Connection& c = *connection;
    connections_.push_back(std::move(connection));
    c.thread = std::thread([this, &c] { Serve(c); });
  }
}

void RequestListener::Serve(Connection& connection) {
  const int fd = connection.stream.socket().fd();
  LogLine("Connection " + std::to_string(fd) + " opened");
  std::string reason = "closed by the relay";
  try {
    ServeConnection(connection.stream, handler_);
  } catch (const std::exception& e) {
    reason = std::string("ended: ") + e.what();
  }
  LogLine("Connection " + std::to_string(fd) + " " + reason);
  // The relay must see the end now; the descriptor itself is closed when the
  // connection is reaped, which waits for the next accept.
  connection.stream.socket().Shutdown();
  {
    std::lock_guard<std::mutex> guard(lock_);
    connection.finished = true;
  }
  finished_cv_.notify_all();
}

void RequestListener::ReapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void RequestListener::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  for (auto& s : sockets_) s->Shutdown();
  for (auto& t : accept_threads_) t.join();
  accept_threads_.clear();
  sockets_.clear();

  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> guard(lock_);
    connections.swap(connections_);
  }
  // Closing a connection makes its request fail at its next exchange with the relay.
  for (auto& c : connections) c->stream.socket().Shutdown();
  {
    // Check again every 500 ms, or as soon as a connection reports its end.
    std::unique_lock<std::mutex> guard(lock_);
    auto all_done = [&] {
      for (auto& c : connections) {
        if (!c->finished) return false;
      }
      return true;
    };
    while (!all_done()) finished_cv_.wait_for(guard, std::chrono::milliseconds(500));
  }
  for (auto& c : connections) c->thread.join();
}

std::size_t RequestListener::open_connections() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::size_t n = 0;
  for (auto& c : connections_) n += c->finished ? 0 : 1;
  return n;
}

}  // namespace kiv::hosting
