// A byte stream that reads the fuzzer's input in small pieces and discards what is
// written, standing in for a peer that sends exactly those bytes.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/byte_stream.h"

namespace kiv::fuzzing {

class InputStream : public ByteStream {
 public:
  InputStream(const std::uint8_t* data, std::size_t size)
      : data_(reinterpret_cast<const char*>(data)), size_(size) {}
  std::size_t ReadSome(char* buffer, std::size_t size) override {
    // Small pieces, so that reads spanning several arrivals are exercised.
    const std::size_t n = std::min({size, size_ - pos_, std::size_t{7}});
    std::copy_n(data_ + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  void WriteAll(std::string_view) override {}

 private:
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace kiv::fuzzing
