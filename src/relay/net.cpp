/*
 * Does socket reads and writes that end on data, silence, a deadline or a stop. A stop reaches
 * sleeping threads in two ways: those in poll wake through an eventfd, those in recv because the
 * signal shuts their socket's reading side. Raw operations report error codes for the HTTP
 * library, and the ByteStream methods turn the same codes into exceptions. Helpers parse host and
 * port, name a peer and move a thread to its peer's CPU.
 */
#include "relay/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace kiv::relay {
namespace {

// End of stream does not get here from ReadSome, which turns it into 0 first. ETimeout is itself
// an ESocketError, so a caller that tells them apart must catch ETimeout first.
[[noreturn]] void ThrowFor(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw ERelayStopped("The relay is stopping");
  if (ec == boost::asio::error::timed_out) throw ETimeout("The peer did not answer in time");
  throw ESocketError(ec.message());
}

}  // namespace

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw ESocketError(std::string("Cannot create an event: ") + std::strerror(errno));
}

StopSignal::~StopSignal() { ::close(fd_); }

// The eventfd is written before any socket is shut down. A reader woken by the shutdown therefore
// finds triggered() true and reports a stop, not an end of stream.
void StopSignal::Trigger() noexcept {
  // The counter is never read back, so it stays readable for every later wait.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
  std::lock_guard<std::mutex> lock(mutex_);
  fired_ = true;
  // Only the reading side: a read sleeping in recv returns at once, and an answer such
  // as "the relay is stopping" can still be written.
  for (const int fd : watched_) ::shutdown(fd, SHUT_RD);
}

// Shares the mutex with Trigger, so no socket slips between them: it is either in the set when
// Trigger walks it or sees fired_ here.
void StopSignal::Watch(int fd) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fired_) ::shutdown(fd, SHUT_RD);
  watched_.insert(fd);
}

// Must run before the descriptor is closed; otherwise its number could be reused and Trigger would
// shut down an unrelated socket.
void StopSignal::Unwatch(int fd) const {
  std::lock_guard<std::mutex> lock(mutex_);
  watched_.erase(fd);
}

bool StopSignal::triggered() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

WaitResult WaitFor(int fd, bool for_write, const StopSignal& stop,
                   std::chrono::milliseconds timeout) {
  // Fixed once, so that a poll interrupted by signals does not start the full timeout again.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd p[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                   {stop.fd(), POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Never negative, since poll takes a negative timeout as endless.
    const int rc = ::poll(p, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw ESocketError(std::string("poll failed: ") + std::strerror(errno));
    }
    // The stop is looked at first and wins when both descriptors are ready.
    if (p[1].revents != 0) return WaitResult::kStopped;
    // Errors and hang-ups count as ready too; the caller's next recv or sendmsg then reports the
    // actual error.
    if (p[0].revents != 0) return WaitResult::kReady;
    if (rc == 0) return WaitResult::kTimeout;
  }
}

std::chrono::milliseconds TimedStream::WaitLimit() const {
  if (!deadline_) return timeout_;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline_ - std::chrono::steady_clock::now());
  // With a timeout of 30 s, a deadline 5 s away gives 5 s, one 60 s away gives 30 s and one
  // already past gives 0.
  return std::clamp(left, std::chrono::milliseconds(0), timeout_);
}

TimedStream::TimedStream(Socket socket, const StopSignal& stop, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), stop_(stop), timeout_(timeout) {
  // The receive time-out bounds a read without a deadline (0 would mean none at all).
  const auto allowed = std::max(timeout_, std::chrono::milliseconds(1));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(allowed);
  // 1500 ms becomes 1 s and 500000 microseconds.
  const timeval limit{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>((allowed - seconds).count() * 1000)};
  ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  stop_.Watch(socket_.fd());
}

// The body runs before socket_ is destroyed, so the descriptor is still open while it is
// unwatched.
TimedStream::~TimedStream() { stop_.Unwatch(socket_.fd()); }

std::size_t TimedStream::ReadRaw(char* buffer, std::size_t size, boost::system::error_code& ec) {
  // Without a deadline a read sleeps in recv itself: one system call per read, which
  // matters for the many small exchanges with an application. The stop signal ends such a
  // read by shutting the socket's reading side, and the socket's receive time-out is the
  // silence allowed. With a deadline, a read that finds nothing waits in poll for what is
  // left of it.
  const int flags = deadline_ ? MSG_DONTWAIT : 0;
  for (;;) {
    const ssize_t n = ::recv(socket_.fd(), buffer, size, flags);
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    // recv sets errno only on failure; at 0 bytes it may hold an old value.
    const int error = n == 0 ? 0 : errno;
    if (error == EINTR) continue;
    // Checked before end of stream, because the shutdown done by Trigger also makes recv return 0.
    if (stop_.triggered()) {
      ec = boost::asio::error::operation_aborted;
      return 0;
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (error != EAGAIN && error != EWOULDBLOCK) {
      ec = boost::system::error_code(error, boost::system::system_category());
      return 0;
    }
    // Without a deadline recv was allowed to block, so EAGAIN here means that the receive time-out
    // ran out.
    if (!deadline_) {
      ec = boost::asio::error::timed_out;
      return 0;
    }
    switch (WaitFor(socket_.fd(), false, stop_, WaitLimit())) {
      case WaitResult::kStopped: ec = boost::asio::error::operation_aborted; return 0;
      case WaitResult::kTimeout: ec = boost::asio::error::timed_out; return 0;
      case WaitResult::kReady: break;
    }
  }
}

// Tries to send first and polls only when the socket's buffer is full, so a short answer still
// leaves after a stop. May send fewer bytes than given. A closed peer gives an error code instead
// of SIGPIPE.
std::size_t TimedStream::WriteRaw(const iovec* pieces, std::size_t count,
                                  boost::system::error_code& ec) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(socket_.fd(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    switch (WaitFor(socket_.fd(), true, stop_, WaitLimit())) {
      case WaitResult::kStopped: ec = boost::asio::error::operation_aborted; return 0;
      case WaitResult::kTimeout: ec = boost::asio::error::timed_out; return 0;
      case WaitResult::kReady: break;
    }
  }
}

std::size_t TimedStream::ReadSome(char* buffer, std::size_t size) {
  boost::system::error_code ec;
  const std::size_t n = ReadRaw(buffer, size, ec);
  if (ec == boost::asio::error::eof) return 0;
  if (ec) ThrowFor(ec);
  return n;
}

// The silence limit applies to each partial send, so only a deadline bounds the whole call. When
// it throws, part of the bytes may already be sent.
void TimedStream::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    boost::system::error_code ec;
    const iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    const std::size_t n = WriteRaw(&piece, 1, ec);
    if (ec) ThrowFor(ec);
    bytes.remove_prefix(n);
  }
}

bool TimedStream::HasPendingInput() const {
  pollfd p{socket_.fd(), POLLIN, 0};
  // A failed poll (-1) counts as pending too, so a doubtful connection is not reused.
  return ::poll(&p, 1, 0) != 0;
}

HostPort ParseHostPort(std::string_view text) {
  const auto bad = [&] {
    return EConfigError("Expected HOST:PORT, got \"" + std::string(text) + "\"");
  };
  // The last colon splits off the port: "[::1]:8080" gives "[::1]" and "8080", and the brackets
  // are then removed.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) throw bad();
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') throw bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An IPv6 address without brackets is refused, as its last group could be taken for the port.
    throw bad();
  }
  const std::string_view port = text.substr(colon + 1);
  // At most five digits keep stoi from overflowing; 99999 gets through here and fails the range
  // check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
    throw bad();
  }
  const int value = std::stoi(std::string(port));
  if (value > 65535) throw bad();
  return {std::string(host), value};
}

// Each early return leaves moved_ false, so the destructor then changes nothing.
StayNextToPeer::StayNextToPeer(const Socket& socket) {
  int cpu = -1;
  socklen_t len = sizeof cpu;
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_INCOMING_CPU, &cpu, &len) != 0 || cpu < 0) return;
  if (cpu == ::sched_getcpu()) return;
  // Saved before the change, as the destructor needs the old set.
  if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  moved_ = ::sched_setaffinity(0, sizeof set, &set) == 0;  // on failure the thread stays
}

// Acts on the calling thread, so the object must be destroyed on the thread that made it.
StayNextToPeer::~StayNextToPeer() {
  if (moved_) ::sched_setaffinity(0, sizeof saved_, &saved_);
}

std::string PeerAddress(const Socket& socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  }
  // Still empty for a family other than IPv4 and IPv6.
  return text;
}

}  // namespace kiv::relay
