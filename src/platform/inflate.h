// Decompression of zlib-coded bodies (HTTP's "gzip" and "deflate" content codings), for
// the service's request bodies and for the comparison tool's recorded messages alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

enum class Compression {
  kGzip,     // one or more gzip members, one after another (RFC 1952)
  kDeflate,  // the zlib format (RFC 1950), or raw deflate data when the zlib header is missing
};

enum class InflateStatus { kOk, kTooLarge, kMalformed };

// Inflates all of `in` into `out`. More than `limit` bytes out is kTooLarge, whatever the
// size of `in`; data cut short, or bytes after the end of a deflate stream, are kMalformed.
// `out` is unspecified unless kOk.
InflateStatus Inflate(std::string_view in, Compression compression, std::uint64_t limit,
                      std::string& out);

}  // namespace kiv
