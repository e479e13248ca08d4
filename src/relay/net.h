// Socket waits that respect a deadline and a stop signal, so that every blocking read or
// write in the relay ends when the relay shuts down or a peer goes quiet.
#pragma once

#include <sched.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "platform/byte_stream.h"
#include "platform/errors.h"
#include "platform/socket.h"

namespace kiv::relay {

// Raised when a wait ends because the relay is stopping.
KIV_DECLARE_EXCEPTION(ERelayStopped, Exception);
// Raised when a peer stays silent (or does not take our bytes) for longer than allowed.
KIV_DECLARE_EXCEPTION(ETimeout, ESocketError);

// A one-way latch that wakes every thread waiting in WaitFor. Owns an eventfd.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Fires the signal and shuts down the reading side of every watched socket.
  void Trigger() noexcept;
  bool triggered() const;
  int fd() const { return fd_; }

  // A socket that a thread may block on in recv, which the eventfd cannot wake: the
  // signal shuts its reading side down when it fires (at once when it already has).
  void Watch(int fd) const;
  void Unwatch(int fd) const;

 private:
  int fd_;
  mutable std::mutex mutex_;
  mutable bool fired_ = false;
  mutable std::set<int> watched_;
};

enum class WaitResult { kReady, kTimeout, kStopped };

// Waits until `fd` is readable (or writable), the stop signal fires or the timeout passes.
WaitResult WaitFor(int fd, bool for_write, const StopSignal& stop,
                   std::chrono::milliseconds timeout);

// A connected socket whose reads and writes give up after `timeout` of silence and
// when `stop` fires. Serves as a ByteStream for the block codec and as a synchronous
// stream for the HTTP library.
class TimedStream : public ByteStream {
 public:
  TimedStream(Socket socket, const StopSignal& stop, std::chrono::milliseconds timeout);
  ~TimedStream() override;
  TimedStream(const TimedStream&) = delete;
  TimedStream& operator=(const TimedStream&) = delete;

  // ByteStream: ReadSome returns 0 at the peer's end of stream; failures throw
  // ESocketError, ETimeout or ERelayStopped.
  std::size_t ReadSome(char* buffer, std::size_t size) override;
  void WriteAll(std::string_view bytes) override;

  // Synchronous stream operations in the shape the HTTP library expects.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return ReadRaw(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Hands every buffer of the sequence to one send, so that an HTTP answer (status line,
  // headers, body: a buffer each) leaves in one system call and one segment.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    iovec pieces[kMaxPieces];
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() > 0) pieces[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    ec = {};
    return count == 0 ? 0 : WriteRaw(pieces, count, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Makes every read and write from now on give up (as a time-out) at `deadline` too,
  // however often the peer sends a byte; none clears it.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
  }

  Socket& socket() { return socket_; }
  // Whether the peer has closed or sent unasked bytes: an idle connection in this
  // state must not be reused.
  bool HasPendingInput() const;

 private:
  // One read or write; end of stream reads as eof, time-outs as timed_out and a stop as
  // operation_aborted.
  std::size_t ReadRaw(char* buffer, std::size_t size, boost::system::error_code& ec);
  std::size_t WriteRaw(const iovec* pieces, std::size_t count, boost::system::error_code& ec);

  static constexpr std::size_t kMaxPieces = 16;

  // The wait of one read or write: the silence allowed, cut to the deadline.
  std::chrono::milliseconds WaitLimit() const;

  Socket socket_;
  const StopSignal& stop_;
  std::chrono::milliseconds timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// "HOST:PORT" or "[V6HOST]:PORT" split into its parts; throws EConfigError.
struct HostPort {
  std::string host;
  int port = 0;
};
HostPort ParseHostPort(std::string_view text);

// The numeric address of the peer of a connected socket ("" when unknown).
std::string PeerAddress(const Socket& socket);

// While it lives, keeps the calling thread on the CPU that last handled data arriving on
// `socket`, i.e. where its peer on this machine last ran. A request to an application is
// a long series of small exchanges; with both ends on one CPU each exchange is a direct
// switch between them instead of a wake-up sent to another CPU. The thread gets its own
// CPU set back at the end. Does nothing when the system cannot tell.
class StayNextToPeer {
 public:
  explicit StayNextToPeer(const Socket& socket);
  ~StayNextToPeer();
  StayNextToPeer(const StayNextToPeer&) = delete;
  StayNextToPeer& operator=(const StayNextToPeer&) = delete;

 private:
  bool moved_ = false;
  cpu_set_t saved_{};
};

}  // namespace kiv::relay
