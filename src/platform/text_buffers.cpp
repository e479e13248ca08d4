#include "platform/text_buffers.h"

#include <new>
#include <utility>

namespace kiv {

TextBuffer& TextBuffer::operator=(const TextBuffer& other) {
  if (this != &other) *this = TextBuffer(other);
  return *this;
}

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : text_(std::move(other.text_)), pool_(std::exchange(other.pool_, nullptr)) {}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  if (this != &other) {
    GiveBack();
    text_ = std::move(other.text_);
    pool_ = std::exchange(other.pool_, nullptr);
  }
  return *this;
}

TextBuffer::~TextBuffer() { GiveBack(); }

void TextBuffer::GiveBack() noexcept {
  if (pool_ != nullptr) std::exchange(pool_, nullptr)->Give(std::move(text_));
  text_ = std::string();
}

TextBuffer TextBufferPool::Take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!kept_.empty()) {
      std::string buffer = std::move(kept_.back());
      kept_.pop_back();
      return TextBuffer(std::move(buffer), this);
    }
  }
  std::string buffer;
  buffer.reserve(kBufferSize);
  return TextBuffer(std::move(buffer), this);
}

std::size_t TextBufferPool::kept_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size() * kBufferSize;
}

void TextBufferPool::Give(std::string&& buffer) noexcept {
  // A buffer grown past the pool's size (one value larger than a piece) is not kept.
  if (buffer.capacity() != kBufferSize) return;
  buffer.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  if ((kept_.size() + 1) * kBufferSize > keep_bytes_) return;
  try {
    kept_.push_back(std::move(buffer));
  } catch (const std::bad_alloc&) {
    // No room to note it: the buffer is freed instead.
  }
}

}  // namespace kiv
