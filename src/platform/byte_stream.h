// A connected byte stream (a TCP socket, or a test double).
#pragma once

#include <cstddef>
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

}  // namespace kiv
