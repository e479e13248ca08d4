// Buffers for large texts made in pieces, kept for the next call.
//
// A large answer (GetAllData over a million rows runs past 300 MB) is written into pieces of
// one size. Memory the process gets anew from the system costs a page fault for each page
// when it is first written, and at that size the faults cost more than the rest of the call;
// the allocator gives such amounts back as soon as they are freed. A pool keeps the pieces'
// buffers instead, up to a bound, and the next answer is written into them.
//
// The pool keeps no more than calls have had in use at once: a buffer is kept only when it
// comes back. Every buffer taken comes back on its own when its TextBuffer is destroyed or
// assigned over, on every path (sent, failed, abandoned). What comes back beyond the bound
// is freed, and once a burst is over (no buffer out any more) the allocator is told to
// give what it then holds free back to the system: without that, the arenas the buffers
// came from keep much of it, and each burst of large answers left the process larger.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kiv {

class TextBufferPool;

// A piece of text. One taken from a pool gives its buffer back there when it is destroyed
// or assigned over; one made from a string, or copied, is a plain string.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(std::string text) : text_(std::move(text)) {}  // NOLINT: a plain piece
  TextBuffer(const char* text) : text_(text) {}             // NOLINT: a plain piece
  TextBuffer(const TextBuffer& other) : text_(other.text_) {}
  TextBuffer& operator=(const TextBuffer& other);
  TextBuffer(TextBuffer&& other) noexcept;
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  ~TextBuffer();

  std::string& str() { return text_; }
  const std::string& str() const { return text_; }
  bool operator==(const TextBuffer& other) const { return text_ == other.text_; }

 private:
  friend class TextBufferPool;
  TextBuffer(std::string buffer, TextBufferPool* pool) : text_(std::move(buffer)), pool_(pool) {}
  void GiveBack() noexcept;

  std::string text_;
  TextBufferPool* pool_ = nullptr;  // where the buffer goes back; null: it is freed
};

class TextBufferPool {
 public:
  // The room of every buffer: well below the size from which the allocator maps memory of
  // its own for a buffer, and large enough that taking one costs nothing beside filling it.
  static constexpr std::size_t kBufferSize = 256 * 1024;

  // Keeps at most `keep_bytes` of buffers that came back; 0 keeps none.
  explicit TextBufferPool(std::size_t keep_bytes) : keep_bytes_(keep_bytes) {}
  TextBufferPool(const TextBufferPool&) = delete;
  TextBufferPool& operator=(const TextBufferPool&) = delete;

  // An empty buffer with room for kBufferSize bytes: a kept one when there is one. The
  // pool must outlive it.
  TextBuffer Take();
  // The bytes of buffers kept now.
  std::size_t kept_bytes() const;

 private:
  friend class TextBuffer;
  // Keeps `buffer` if it still has the pool's size and the bound allows; else frees it.
  void Give(std::string&& buffer) noexcept;

  const std::size_t keep_bytes_;
  mutable std::mutex mutex_;
  std::vector<std::string> kept_;
  std::size_t out_ = 0;      // buffers taken and not yet back
  std::size_t dropped_ = 0;  // bytes freed since the allocator last gave memory back
};

}  // namespace kiv
