/*
 * Gives the web module a request to read and a response to fill, both working on one transport
 * object. A request turns the transport's numbered variables into path, query fields and body. A
 * response gathers status, headers and one of three kinds of content, until SendResponse writes
 * the head and then the body. Both keep references, so the transport object must outlive them.
 */
#include "hosting/web_request.h"

#include <utility>

#include "platform/byte_stream.h"
#include "platform/text.h"

namespace kiv::hosting {
namespace {

// How much of the body one read-more call asks for.
constexpr int kReadChunk = 64 * 1024;
// Content streams go to the transport in writes of at most this many bytes.
constexpr std::size_t kStreamChunk = 8192;

}  // namespace

MethodType MethodTypeOf(std::string_view method) {
  if (method == "GET") return MethodType::Get;
  if (method == "PUT") return MethodType::Put;
  if (method == "POST") return MethodType::Post;
  if (method == "HEAD") return MethodType::Head;
  return MethodType::Any;
}

std::string StripPathPrefix(std::string_view path) {
  if (path.empty()) return "/";
  // The search starts behind the leading slash; from 0 it would find that slash and remove
  // nothing.
  const auto next = path.find('/', 1);
  if (next == std::string_view::npos) return "/";
  return std::string(path.substr(next));
}

WebRequest::WebRequest(RequestAccess& access)
    : access_(access), method_type_(MethodTypeOf(access.Variable(kVarMethod))) {}

long long WebRequest::IntegerVariable(int index) const {
  return text::ParseInteger(Variable(index), -1);
}

// With a length of 150000 and 50000 bytes already there, it asks for 65536 and, if all of them
// come, for 34464. Without a usable length (-1) the loop is skipped and only the first part is
// returned.
std::string WebRequest::ReadWholeContent() {
  std::string content = Content();
  const long long length = ContentLength();
  while (length >= 0 && static_cast<long long>(content.size()) < length) {
    const long long remaining = length - static_cast<long long>(content.size());
    std::string more = ReadMoreContent(static_cast<int>(std::min<long long>(remaining, kReadChunk)));
    // A body that ends early is returned as far as it came, so callers that need all of it must
    // compare its size with ContentLength.
    if (more.empty()) break;  // the transport has nothing more to give
    ReserveAsArrived(content, more.size(), static_cast<std::size_t>(length));
    content += more;
  }
  return content;
}

// Strips only when the transport says there is a prefix; otherwise "/wsdl/X" would lose a segment
// that routing needs.
std::string WebRequest::PathInfo() const {
  std::string path = Variable(kVarPathInfo);
  return access_.IsPathPrefixed() ? StripPathPrefix(path) : path;
}

std::vector<std::pair<std::string, std::string>> WebRequest::QueryFields() const {
  std::vector<std::pair<std::string, std::string>> fields;
  const std::string query = Query();
  std::size_t start = 0;
  // `start` ends at size + 1, which also stops the loop for an empty query. "a=1&&b" gives a with
  // "1" and b with an empty value; the empty entry is skipped.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string_view entry = std::string_view(query).substr(start, end - start);
    if (!entry.empty()) {
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) {
        fields.emplace_back(text::UrlDecode(entry), std::string());
      } else {
        // Decoding comes after splitting, so an encoded "&" or "=" stays part of its value. Only
        // the first "=" divides: "a=b=c" gives a with "b=c".
        fields.emplace_back(text::UrlDecode(entry.substr(0, eq)),
                            text::UrlDecode(entry.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return fields;
}

// Splits the query anew on each call, and does not tell a missing field from one with an empty
// value.
std::string WebRequest::QueryField(std::string_view name) const {
  for (auto& [n, v] : QueryFields()) {
    if (n == name) return v;
  }
  return {};
}

std::string ReasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

void WebResponse::SetStatusCode(int code) {
  status_code_ = code;
  reason_ = ReasonPhrase(code);
}

// Like the other two setters, it drops the other kinds of content, so that SendResponse finds at
// most one.
void WebResponse::SetContent(std::string bytes) {
  stream_.reset();
  source_.reset();
  content_ = std::move(bytes);
  content_length_ = static_cast<long long>(content_.size());
}

// `size` becomes the Content-Length unchecked, while sending goes on to the stream's end, so it
// must equal the bytes left in the stream.
void WebResponse::SetContentStream(std::unique_ptr<std::istream> stream, long long size) {
  content_.clear();
  source_.reset();
  stream_ = std::move(stream);
  content_length_ = size;
}

void WebResponse::SetContentSource(std::unique_ptr<ContentSource> source) {
  content_.clear();
  stream_.reset();
  // Must come before the move, which leaves `source` null.
  content_length_ = static_cast<long long>(source->size());
  source_ = std::move(source);
}

void WebResponse::AddCustomHeader(std::string name, std::string value) {
  custom_headers_.emplace_back(std::move(name), std::move(value));
}

std::string WebResponse::StatusLine() const {
  return std::to_string(status_code_) + " " + reason_;
}

// Describes the content still held, so it has to be built before the body is sent, which empties
// it. Custom headers with an empty value are left out.
std::string WebResponse::HeaderBlock() const {
  std::string block;
  block.reserve(128);
  auto add = [&block](std::string_view name, std::string_view value) {
    block.append(name).append(": ").append(value).append("\r\n");
  };
  for (const auto& [name, value] : custom_headers_) {
    if (!value.empty()) add(name, value);
  }
  if (!content_type_.empty()) add("Content-Type", content_type_);
  // A stream or source gets a length even when it is 0; empty text gets none.
  if (!content_.empty() || stream_ || source_) {
    add("Content-Length", std::to_string(content_length_));
  }
  block += "Content:\r\n\r\n";
  return block;
}

void WebResponse::SendResponse() {
  if (sent_) return;
  // A request without a protocol version gets the bare body, with no status line or headers.
  if (!request_.ProtocolVersion().empty()) {
    access_.WriteHeaders(status_code_, text::Utf8ToAnsi(StatusLine()),
                         text::Utf8ToAnsi(HeaderBlock()));
  }
  if (stream_) {
    char buffer[kStreamChunk];
    // The last read usually comes up short and fails, yet gcount still tells its bytes: 10000
    // bytes go out as 8192 and 1808.
    while (stream_->read(buffer, sizeof buffer) || stream_->gcount() > 0) {
      access_.WriteContent(std::string_view(buffer, static_cast<std::size_t>(stream_->gcount())));
    }
    stream_.reset();
    content_length_ = 0;
  } else if (source_) {
    access_.WriteContentSource(std::move(source_));
  } else if (!content_.empty()) {
    // Hands the text over without copying it and leaves content_ empty.
    access_.WriteOwnedContent(std::exchange(content_, {}));
  }
  sent_ = true;
}

}  // namespace kiv::hosting
