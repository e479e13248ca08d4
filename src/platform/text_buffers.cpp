#include "platform/text_buffers.h"

#include <malloc.h>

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

namespace {

// Below this, freed memory stays with the allocator, which keeps that much at the top of
// each arena for the next call anyway (M_TRIM_THRESHOLD, set in main).
constexpr std::size_t kTrimAfterBytes = 64u << 20;

}  // namespace

TextBuffer TextBufferPool::Take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++out_;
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
  std::string freed = std::move(buffer);
  const std::size_t size = freed.capacity();
  bool trim = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --out_;
    // A buffer grown past the pool's size (one value larger than a piece) is not kept.
    if (size == kBufferSize && (kept_.size() + 1) * kBufferSize <= keep_bytes_) {
      try {
        freed.clear();
        kept_.push_back(std::move(freed));
        return;
      } catch (const std::bad_alloc&) {
        // No room to note it: the buffer is freed instead.
      }
    }
    dropped_ += size;
    trim = out_ == 0 && dropped_ >= kTrimAfterBytes;
    if (trim) dropped_ = 0;
  }
  if (trim) {
    freed = std::string();
    malloc_trim(0);
  }
}

}  // namespace kiv
