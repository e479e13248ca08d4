// A connected byte stream (a TCP socket, or a test double).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kiv {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to `size` bytes; returns 0 when the peer has closed the stream.
  // Throws ESocketError on any other failure.
  virtual std::size_t ReadSome(char* buffer, std::size_t size) = 0;
  // Writes all bytes or throws ESocketError.
  virtual void WriteAll(std::string_view bytes) = 0;
};

// Makes room in `buffer` for `more` bytes of something announced as `total` bytes long,
// growing with what has arrived rather than with the announcement: to twice the bytes held,
// or to `total` at once when that is at most four times them. A peer's announcement alone
// thus never allocates, and a large arrival is not copied again when it is nearly whole
// (as plain doubling does when `total` lies just above a power of two).
inline void ReserveAsArrived(std::string& buffer, std::size_t more, std::size_t total) {
  const std::size_t held = buffer.size();
  if (held + more <= buffer.capacity()) return;
  const std::size_t grown = total / 4 <= held ? total : 2 * held;
  buffer.reserve(std::max(grown, held + more));
}

// Reads ahead from another stream, so that the small fixed-size reads of a block header
// cost one system call per arrival instead of one each. Only for streams where one
// thread owns the reading side (the block protocol's strict call-and-reply turn).
class BufferedReader : public ByteStream {
 public:
  explicit BufferedReader(ByteStream& stream, std::size_t capacity = 64 * 1024)
      : stream_(stream), buffer_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity) {}

  std::size_t ReadSome(char* out, std::size_t size) override {
    if (begin_ == end_) {
      // A large read goes straight to the caller's memory, a small one through the buffer.
      if (size >= capacity_) return stream_.ReadSome(out, size);
      begin_ = 0;
      end_ = stream_.ReadSome(buffer_.get(), capacity_);
      if (end_ == 0) return 0;
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::copy_n(buffer_.get() + begin_, n, out);
    begin_ += n;
    return n;
  }
  void WriteAll(std::string_view bytes) override { stream_.WriteAll(bytes); }

  // Bytes that arrived but were not read yet.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  ByteStream& stream_;
  std::unique_ptr<char[]> buffer_;  // left uninitialised: only bytes read are ever used
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace kiv
