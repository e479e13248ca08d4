/*
 * Opens, connects and serves sockets whose descriptors belong to Socket objects, so an exception
 * on the way still closes them. Listening, connecting and sending a datagram first go through
 * Resolve, then create a socket of the family it returned. Failed lookups, binds, connects and
 * transfers are thrown as ESocketError, while Accept and Ipv6Available report through their return
 * value.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kiv {
namespace {

[[noreturn]] void Fail(const std::string& what, int err) {
  throw ESocketError(what + ": " + std::strerror(err));
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// An empty address becomes a null host: the wildcard address when passive, loopback otherwise. The
// returned list owns the addresses that bind and connect point into, so it must outlive those
// calls.
AddrInfoPtr Resolve(const std::string& address, int port, int socktype, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  // Any other host must be a numeric address; a name then fails at once instead of starting a DNS
  // lookup.
  if (address != "localhost") hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(),
                               &hints, &result);
  if (rc != 0) {
    throw ESocketError("Cannot resolve address " + address + ": " + ::gai_strerror(rc));
  }
  return AddrInfoPtr(result);
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

// Hands the descriptor to the caller, who must now close it; this object becomes invalid.
int Socket::Release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::Close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// The descriptor number stays reserved, so the system cannot give it to another file while a
// blocked thread still uses it.
void Socket::Shutdown() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Blocks until some data arrives, which may be less than size; 0 means the peer has finished
// sending.
std::size_t SocketStream::ReadSome(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(socket_.fd(), buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    Fail("Socket read failed", errno);
  }
}

void SocketStream::WriteAll(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // by default ends the process.
    const ssize_t n = ::send(socket_.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Socket write failed", errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Binds the first resolved address only.
Socket ListenTcp(const std::string& address, int port, int backlog) {
  auto info = Resolve(address, port, SOCK_STREAM, true);
  Socket s(::socket(info->ai_family, info->ai_socktype | SOCK_CLOEXEC, info->ai_protocol));
  if (!s.valid()) Fail("Cannot create socket", errno);
  const int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 listener off IPv4 traffic, so an IPv4 listener can hold the same port beside it.
  if (info->ai_family == AF_INET6) {
    ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (::bind(s.fd(), info->ai_addr, info->ai_addrlen) != 0) {
    if (errno == EADDRINUSE) {
      throw ESocketError("Could not bind socket. Address and port are already in use.");
    }
    Fail("Could not bind socket to " + address + ":" + std::to_string(port), errno);
  }
  if (::listen(s.fd(), backlog) != 0) Fail("Cannot listen", errno);
  return s;
}

// Tells which port the system picked after ListenTcp was given port 0.
int LocalPort(const Socket& socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Fail("Cannot read the socket's address", errno);
  }
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

Socket Accept(const Socket& listener) {
  for (;;) {
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Socket(fd);
    }
    // Transient failures (a peer that gave up, no descriptors for a moment) do not end
    // the listener; a shut-down listener does.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    // The pending connection stays queued, so retrying without a pause would spin until resources
    // are free.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      ::usleep(10000);
      continue;
    }
    // Shutdown on the listener makes accept4 fail with an error not listed above and so ends here.
    return Socket();
  }
}

Socket ConnectTcp(const std::string& address, int port) {
  auto info = Resolve(address, port, SOCK_STREAM, false);
  int last_error = 0;
  // Tries each address in turn, as localhost may resolve to both IPv6 and IPv4. A failed socket
  // closes at the end of its round, and the last error is the one reported.
  for (addrinfo* a = info.get(); a != nullptr; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s.valid()) {
      last_error = errno;
      continue;
    }
    if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) == 0) {
      const int one = 1;
      ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return s;
    }
    last_error = errno;
  }
  Fail("Cannot connect to " + address + ":" + std::to_string(port), last_error);
}

void SendDatagram(const std::string& address, int port, std::string_view bytes) {
  auto info = Resolve(address, port, SOCK_DGRAM, false);
  Socket s(::socket(info->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) Fail("Cannot create UDP socket", errno);
  if (::sendto(s.fd(), bytes.data(), bytes.size(), 0, info->ai_addr, info->ai_addrlen) < 0) {
    Fail("Cannot send UDP datagram", errno);
  }
}

bool Ipv6Available() {
  // Shows only that the kernel can create such a socket, not that an IPv6 address or route exists.
  Socket s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return s.valid();
}

}  // namespace kiv
