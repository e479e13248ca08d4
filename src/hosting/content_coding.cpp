/*
 * Undoes the compression of request bodies and compresses answers, all in memory. Decoding feeds
 * one coding's output into the next, with the size limit applied at each step. For an answer, a
 * coding is first picked from Accept-Encoding; a Compressor made for it then takes the content in
 * pieces and gathers the zlib output in one string until the end.
 */
#include "hosting/content_coding.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/inflate.h"
#include "platform/text.h"

namespace kiv::hosting {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// The items are views into `list`, so its characters must outlive the result. Empty items are
// dropped: "gzip, ,deflate" gives two.
std::vector<std::string_view> SplitList(std::string_view list) {
  std::vector<std::string_view> items;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = text::Trim(list.substr(0, comma), text::kBlanks);
    if (!item.empty()) items.push_back(item);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return items;
}

// The q-value among the parameters of one Accept-Encoding item ("q=0.5" of
// "gzip;q=0.5"); 1 without one, 0 when it is no number.
double QValue(std::string_view params) {
  while (!params.empty()) {
    const std::size_t semicolon = params.find(';');
    const std::string_view p = text::Trim(params.substr(0, semicolon), text::kBlanks);
    // A bare "q=" is too short to match, so the item keeps 1; "q=abc" matches, fails in stod and
    // gives 0, which refuses the coding.
    if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      try {
        return std::stod(std::string(p.substr(2)));
      } catch (const std::exception&) {
        return 0.0;
      }
    }
    params = semicolon == std::string_view::npos ? std::string_view() : params.substr(semicolon + 1);
  }
  return 1.0;
}

}  // namespace

DecodeStatus DecodeContent(std::string_view content_encoding, std::string& body,
                           std::uint64_t limit) {
  std::vector<std::string_view> codings = SplitList(content_encoding);
  // Codings are listed in the order they were applied, so "deflate, gzip" is undone gzip first.
  std::reverse(codings.begin(), codings.end());
  for (std::string_view coding : codings) {
    if (text::EqualsIgnoreAsciiCase(coding, "identity")) continue;
    const bool gzip = text::EqualsIgnoreAsciiCase(coding, "gzip") ||
                      text::EqualsIgnoreAsciiCase(coding, "x-gzip");
    if (!gzip && !text::EqualsIgnoreAsciiCase(coding, "deflate")) return DecodeStatus::kUnsupported;
    std::string decoded;
    switch (Inflate(body, gzip ? Compression::kGzip : Compression::kDeflate, limit, decoded)) {
      case InflateStatus::kOk: break;
      case InflateStatus::kTooLarge: return DecodeStatus::kTooLarge;
      case InflateStatus::kMalformed: return DecodeStatus::kMalformed;
    }
    body = std::move(decoded);
  }
  // Catches a body that no Inflate call measured, as with an empty list or only "identity".
  if (body.size() > limit) return DecodeStatus::kTooLarge;
  return DecodeStatus::kOk;
}

std::string ChooseContentCoding(std::string_view accept_encoding) {
  double gzip = -1, deflate = -1, any = -1;  // -1: not named
  for (std::string_view item : SplitList(accept_encoding)) {
    const std::size_t semicolon = item.find(';');
    const std::string_view name = text::Trim(item.substr(0, semicolon), text::kBlanks);
    const double q = semicolon == std::string_view::npos ? 1.0 : QValue(item.substr(semicolon + 1));
    if (text::EqualsIgnoreAsciiCase(name, "gzip") || text::EqualsIgnoreAsciiCase(name, "x-gzip")) {
      gzip = q;
    } else if (text::EqualsIgnoreAsciiCase(name, "deflate")) {
      deflate = q;
    } else if (name == "*") {
      any = q;
    }
  }
  // A coding not named takes the q-value of "*", or stays at -1 without one. "gzip;q=0, *" leaves
  // gzip at 0 and gives deflate 1, so deflate is chosen.
  if (gzip < 0) gzip = any;
  if (deflate < 0) deflate = any;
  if (gzip > 0 && gzip >= deflate) return "gzip";
  if (deflate > 0) return "deflate";
  return "";
}

struct Compressor::Stream {
  z_stream z{};
};

Compressor::Compressor(std::string_view coding) : stream_(std::make_unique<Stream>()) {
  // Adding 16 makes zlib write a gzip header and trailer instead of its own wrapper.
  const int window_bits = coding == "gzip" ? 16 + MAX_WBITS : MAX_WBITS;
  if (deflateInit2(&stream_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    stream_.reset();
    throw std::bad_alloc();
  }
}

Compressor::~Compressor() {
  if (stream_) deflateEnd(&stream_->z);
}

void Compressor::Add(std::string_view piece) {
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  char chunk[kChunk];
  // zlib may hold input back and write nothing for a piece; the rest comes out in later calls or
  // in Finish.
  while (z.avail_in > 0) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    deflate(&z, Z_NO_FLUSH);
    out_.append(chunk, sizeof chunk - z.avail_out);
  }
}

std::string Compressor::Finish() {
  z_stream& z = stream_->z;
  z.next_in = nullptr;
  z.avail_in = 0;
  char chunk[kChunk];
  int rc;
  // Z_OK means the chunk filled up before the stream ended, so another round is needed;
  // Z_STREAM_END stops the loop. The stream is not reset afterwards, hence the single call.
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = deflate(&z, Z_FINISH);
    out_.append(chunk, sizeof chunk - z.avail_out);
  } while (rc == Z_OK);
  return std::move(out_);
}

}  // namespace kiv::hosting
