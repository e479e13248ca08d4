// The zlib content codings of HTTP bodies: request bodies that clients send compressed
// (Content-Encoding), and answers compressed for clients that accept it (Accept-Encoding).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::hosting {

enum class DecodeStatus { kOk, kTooLarge, kUnsupported, kMalformed };

// Undoes the codings of a Content-Encoding value ("gzip", "x-gzip", "deflate", "identity",
// or a comma list of them, undone from the last) in place. A decoded body larger than
// `limit` bytes is kTooLarge, whatever its compressed size; `body` is then unspecified.
DecodeStatus DecodeContent(std::string_view content_encoding, std::string& body,
                           std::uint64_t limit);

// The coding for an answer to a request with this Accept-Encoding: "gzip" or "deflate"
// when allowed (a q-value of 0 refuses), gzip preferred; "" for none.
std::string ChooseContentCoding(std::string_view accept_encoding);

// Compresses a body fed in pieces, in "gzip" or "deflate" (zlib format, as HTTP means it).
class Compressor {
 public:
  explicit Compressor(std::string_view coding);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  void Add(std::string_view piece);
  // The compressed body; call once, after the last piece.
  std::string Finish();

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::string out_;
};

}  // namespace kiv::hosting
