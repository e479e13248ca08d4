// Plain POSIX sockets: an owning descriptor, a stream over it, and the few operations
// the service needs (listen, accept, connect, one UDP datagram).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/byte_stream.h"
#include "platform/errors.h"

namespace kiv {

// Owns one socket descriptor; closes it when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() noexcept;
  void Close() noexcept;
  // Wakes any thread blocked on this socket (accept, recv) without closing it.
  void Shutdown() noexcept;

 private:
  int fd_ = -1;
};

// A connected TCP socket as a byte stream.
class SocketStream : public ByteStream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}
  std::size_t ReadSome(char* buffer, std::size_t size) override;
  void WriteAll(std::string_view bytes) override;
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
};

// Binds and listens on address:port (port 0: the system picks). Throws ESocketError
// with "Could not bind socket. Address and port are already in use." when taken.
Socket ListenTcp(const std::string& address, int port, int backlog = 128);
// The local port a socket is bound to.
int LocalPort(const Socket& socket);
// Waits for a connection; returns an invalid socket once the listener was shut down.
Socket Accept(const Socket& listener);
// Connects to address:port (numeric addresses and "localhost").
Socket ConnectTcp(const std::string& address, int port);
// Opens a UDP socket, sends one datagram, closes the socket (also when sending fails).
void SendDatagram(const std::string& address, int port, std::string_view bytes);
// Whether this system can open IPv6 sockets.
bool Ipv6Available();

}  // namespace kiv
