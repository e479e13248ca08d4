#include "hosting/content_coding.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/text.h"

namespace kiv::hosting {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitList(std::string_view list) {
  std::vector<std::string_view> items;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = Trim(list.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return items;
}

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

// "deflate" means the zlib format, but some clients send raw deflate data: a valid zlib
// header tells them apart.
bool HasZlibHeader(std::string_view data) {
  if (data.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(data[0]), b1 = static_cast<unsigned char>(data[1]);
  return (b0 & 0x0F) == Z_DEFLATED && (b0 * 256 + b1) % 31 == 0;
}

DecodeStatus Inflate(std::string_view in, bool gzip, std::uint64_t limit, std::string& out) {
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
    if (out.size() + produced > limit) return DecodeStatus::kTooLarge;
    out.append(chunk, produced);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) return DecodeStatus::kOk;
      // A gzip body may hold several members one after another.
      if (!gzip || inflateReset(&z) != Z_OK) return DecodeStatus::kMalformed;
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return DecodeStatus::kMalformed;  // cut short
    if (rc != Z_OK && rc != Z_BUF_ERROR) return DecodeStatus::kMalformed;
  }
}

// The q-value among the parameters of one Accept-Encoding item ("q=0.5" of
// "gzip;q=0.5"); 1 without one, 0 when it is no number.
double QValue(std::string_view params) {
  while (!params.empty()) {
    const std::size_t semicolon = params.find(';');
    const std::string_view p = Trim(params.substr(0, semicolon));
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
  std::reverse(codings.begin(), codings.end());
  for (std::string_view coding : codings) {
    if (text::EqualsIgnoreAsciiCase(coding, "identity")) continue;
    const bool gzip = text::EqualsIgnoreAsciiCase(coding, "gzip") ||
                      text::EqualsIgnoreAsciiCase(coding, "x-gzip");
    if (!gzip && !text::EqualsIgnoreAsciiCase(coding, "deflate")) return DecodeStatus::kUnsupported;
    std::string decoded;
    const DecodeStatus status = Inflate(body, gzip, limit, decoded);
    if (status != DecodeStatus::kOk) return status;
    body = std::move(decoded);
  }
  if (body.size() > limit) return DecodeStatus::kTooLarge;
  return DecodeStatus::kOk;
}

std::string ChooseContentCoding(std::string_view accept_encoding) {
  double gzip = -1, deflate = -1, any = -1;  // -1: not named
  for (std::string_view item : SplitList(accept_encoding)) {
    const std::size_t semicolon = item.find(';');
    const std::string_view name = Trim(item.substr(0, semicolon));
    const double q = semicolon == std::string_view::npos ? 1.0 : QValue(item.substr(semicolon + 1));
    if (text::EqualsIgnoreAsciiCase(name, "gzip") || text::EqualsIgnoreAsciiCase(name, "x-gzip")) {
      gzip = q;
    } else if (text::EqualsIgnoreAsciiCase(name, "deflate")) {
      deflate = q;
    } else if (name == "*") {
      any = q;
    }
  }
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
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = deflate(&z, Z_FINISH);
    out_.append(chunk, sizeof chunk - z.avail_out);
  } while (rc == Z_OK);
  return std::move(out_);
}

}  // namespace kiv::hosting
