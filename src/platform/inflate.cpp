#include "platform/inflate.h"

#include <zlib.h>

#include <new>

namespace kiv {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// An inflate stream that ends itself on every path.
struct Inflater {
  z_stream z{};
  bool ready;
  explicit Inflater(int window_bits) : ready(inflateInit2(&z, window_bits) == Z_OK) {}
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

// "deflate" means the zlib format, but some peers send raw deflate data: a valid zlib
// header tells them apart.
bool HasZlibHeader(std::string_view data) {
  if (data.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(data[0]), b1 = static_cast<unsigned char>(data[1]);
  return (b0 & 0x0F) == Z_DEFLATED && (b0 * 256 + b1) % 31 == 0;
}

}  // namespace

InflateStatus Inflate(std::string_view in, Compression compression, std::uint64_t limit,
                      std::string& out) {
  const bool gzip = compression == Compression::kGzip;
  // 16 + window bits: gzip members; negative: raw deflate.
  Inflater inflater(gzip ? 16 + MAX_WBITS : HasZlibHeader(in) ? MAX_WBITS : -MAX_WBITS);
  if (!inflater.ready) throw std::bad_alloc();
  z_stream& z = inflater.z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  out.clear();
  char chunk[kChunk];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof chunk - z.avail_out;
    if (out.size() + produced > limit) return InflateStatus::kTooLarge;
    out.append(chunk, produced);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) return InflateStatus::kOk;
      // A gzip body may hold several members one after another.
      if (!gzip || inflateReset(&z) != Z_OK) return InflateStatus::kMalformed;
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return InflateStatus::kMalformed;  // cut short
    if (rc != Z_OK && rc != Z_BUF_ERROR) return InflateStatus::kMalformed;
  }
}

}  // namespace kiv
