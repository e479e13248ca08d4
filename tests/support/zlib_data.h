// Compressed test data made with zlib directly, so that a decoder is never checked only
// against the project's own compressor.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace kiv::support {

// `text` deflated with `window_bits` as deflateInit2 takes them: MAX_WBITS + 16 for one
// gzip member, MAX_WBITS for the zlib format, -MAX_WBITS for raw deflate data.
inline std::string Deflated(std::string_view text, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string Gzip(std::string_view text) { return Deflated(text, MAX_WBITS + 16); }

}  // namespace kiv::support
