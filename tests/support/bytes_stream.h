// A byte stream over fixed bytes, for feeding a reader exactly what a peer sent; it keeps
// what is written to it.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "platform/byte_stream.h"

namespace kiv::support {

class BytesStream : public ByteStream {
 public:
  explicit BytesStream(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t ReadSome(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  void WriteAll(std::string_view bytes) override { written += bytes; }
  std::string written;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

}  // namespace kiv::support
