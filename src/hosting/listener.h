// The request listener: accepts relay connections and serves each on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hosting/request_handler.h"
#include "platform/socket.h"

namespace kiv::hosting {

class RequestListener {
 public:
  explicit RequestListener(RequestHandler& handler) : handler_(handler) {}
  ~RequestListener() { Stop(); }
  RequestListener(const RequestListener&) = delete;
  RequestListener& operator=(const RequestListener&) = delete;

  // Binds IPv4 and, where available, IPv6, each on a port the system picks, and starts
  // accepting. Loopback addresses unless `bind_any`.
  void Start(bool bind_any);
  // The port of the IPv4 socket: the one announced.
  int port() const { return port_; }

  // Stops accepting, closes every open connection and waits for their threads.
  void Stop();

  std::size_t open_connections() const;

 private:
  struct Connection {
    explicit Connection(Socket s) : stream(std::move(s)) {}
    SocketStream stream;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void AcceptLoop(Socket* listener);
  void Serve(Connection& connection);
  void ReapFinished();

  RequestHandler& handler_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::vector<std::thread> accept_threads_;
  mutable std::mutex lock_;
  std::condition_variable finished_cv_;  // signalled when a connection's thread ends
  std::list<std::unique_ptr<Connection>> connections_;
  bool stopping_ = false;
  int port_ = 0;
};

}  // namespace kiv::hosting
