// Messages are parsed by Boost.Beast, which also undoes chunking; content coding is undone
// with zlib. Recorded requests that name a SOAP operation are found by reading their body
// with the project's XML reader, which refuses documents with a type declaration.
#include "compare/http_message.h"

#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <strings.h>

#include "platform/inflate.h"
#include "platform/text.h"
#include "xml/xml.h"

namespace kiv::compare {
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kInflatedLimit = 256u << 20;

template <bool isRequest>
HttpMessage FromBeast(http::message<isRequest, http::string_body>&& m) {
  HttpMessage out;
  if constexpr (isRequest) {
    out.method = std::string(m.method_string());
    out.target = std::string(m.target());
  } else {
    out.status = static_cast<int>(m.result_int());
  }
  for (const auto& field : m) out.headers.emplace_back(field.name_string(), field.value());
  out.body = std::move(m.body());
  return out;
}

template <bool isRequest>
std::unique_ptr<http::parser<isRequest, http::string_body>> NewParser() {
  auto p = std::make_unique<http::parser<isRequest, http::string_body>>();
  // Not eager: a put stops after the header, so that its Content-Length is checked before
  // the parser makes room for the body.
  p->eager(false);
  p->body_limit(kBodyLimit);
  p->header_limit(1u << 20);
  return p;
}

}  // namespace

std::string HttpMessage::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return {};
}

void CheckDeclaredLength(std::uint64_t content_length) {
  if (content_length > kBodyLimit)
    throw EInputError("the body of " + std::to_string(content_length) + " bytes is over the limit of " +
                      std::to_string(kBodyLimit >> 20) + " MiB; not read");
}

namespace {

template <typename Parser>
void CheckHeader(const Parser& parser, bool& checked) {
  if (checked || !parser.is_header_done()) return;
  checked = true;
  if (const auto length = parser.content_length()) CheckDeclaredLength(*length);
}

}  // namespace

HttpMessage ParseHttpMessage(std::string_view bytes, bool request, const std::string& where) {
  boost::beast::error_code ec;
  auto parse = [&](auto parser) {
    std::size_t at = 0;
    bool checked = false;
    while (at < bytes.size() && !parser->is_done()) {
      const std::size_t n = parser->put(boost::asio::buffer(bytes.data() + at, bytes.size() - at), ec);
      at += n;
      try {
        CheckHeader(*parser, checked);
      } catch (const EInputError& e) {
        throw EInputError(where + ": " + e.message());
      }
      if (ec == http::error::need_more) {
        ec = {};
        if (n == 0) break;
        continue;
      }
      if (ec) throw EInputError(where + ": byte " + std::to_string(at) + ": " + ec.message());
    }
    if (!parser->is_done()) {
      parser->put_eof(ec);
      if (ec || !parser->is_done())
        throw EInputError(where + ": the message ends early (" +
                          (ec ? ec.message() : std::string("incomplete")) + ")");
    }
    return FromBeast(parser->release());
  };
  HttpMessage m = request ? parse(NewParser<true>()) : parse(NewParser<false>());
  DecodeContentCoding(m, where);
  return m;
}

void DecodeContentCoding(HttpMessage& message, const std::string& where) {
  std::string coding = message.Header("Content-Encoding");
  for (auto& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (coding.empty() || coding == "identity") return;
  Compression compression;
  if (coding == "gzip" || coding == "x-gzip") compression = Compression::kGzip;
  else if (coding == "deflate") compression = Compression::kDeflate;
  else throw EInputError(where + ": unknown content coding \"" + coding + "\"");
  std::string out;
  if (Inflate(message.body, compression, kInflatedLimit, out) != InflateStatus::kOk)
    throw EInputError(where + ": the " + coding + " body does not decode");
  message.body = std::move(out);
  std::erase_if(message.headers, [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Encoding") == 0; });
}

namespace {

bool IsTchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTchar(static_cast<unsigned char>(c)); });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The value of a parameter of a header value ("type; name=value; ..."), any case; quotes
// around the value dropped.
std::string HeaderParameter(std::string_view header, std::string_view name) {
  std::size_t at = header.find(';');
  while (at != std::string_view::npos) {
    const std::size_t next = header.find(';', at + 1);
    const std::string_view item = header.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && text::EqualsIgnoreAsciiCase(TrimSpace(item.substr(0, eq)), name)) {
      std::string_view value = TrimSpace(item.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    at = next;
  }
  return {};
}

struct MimePart {
  std::string content_id;
  std::string_view body;
};

// The parts of a multipart/related package, as a SOAP endpoint splits them; throws
// EInputError for a package that has none.
std::vector<MimePart> MimeParts(std::string_view content_type, std::string_view body) {
  const std::string boundary = HeaderParameter(content_type, "boundary");
  if (boundary.empty()) throw EInputError("the multipart/related body has no boundary");
  const std::string delimiter = "--" + boundary;
  std::vector<MimePart> parts;
  for (std::size_t at = body.find(delimiter); at != std::string_view::npos;) {
    at += delimiter.size();
    if (body.substr(at, 2) == "--") break;  // the closing delimiter
    const std::size_t next = body.find(delimiter, at);
    if (next == std::string_view::npos) break;
    std::string_view raw = body.substr(at, next - at);
    at = next;
    // The rest of the delimiter line, then header lines up to a blank one.
    const std::size_t line_end = raw.find('\n');
    raw = line_end == std::string_view::npos ? std::string_view() : raw.substr(line_end + 1);
    MimePart part;
    for (;;) {
      const std::size_t nl = raw.find('\n');
      if (nl == std::string_view::npos) throw EInputError("a MIME part has no end to its header");
      const std::string_view line = TrimSpace(raw.substr(0, nl));
      raw.remove_prefix(nl + 1);
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && text::EqualsIgnoreAsciiCase(TrimSpace(line.substr(0, colon)), "Content-ID"))
        part.content_id = std::string(TrimSpace(line.substr(colon + 1)));
    }
    // The line break before a delimiter belongs to the delimiter.
    if (raw.ends_with("\r\n")) raw.remove_suffix(2);
    else if (raw.ends_with("\n")) raw.remove_suffix(1);
    part.body = raw;
    parts.push_back(part);
  }
  if (parts.empty()) throw EInputError("the multipart/related body holds no part");
  return parts;
}

// The operation each Body of an envelope names (a well-formed envelope has one Body);
// throws the XML reader's error for what is not XML.
std::vector<std::string> BodyOperations(std::string_view envelope) {
  std::vector<std::string> out;
  const xml::Document doc = xml::Parse(envelope, kDocumentLimits);
  if (!doc.Root()) return out;
  for (xml::Element e = doc.Root().FirstChildElement(); e; e = e.NextSiblingElement())
    if (e.LocalName() == "Body")
      if (xml::Element op = e.FirstChildElement()) out.push_back(op.LocalName());
  return out;
}

std::string FirstLine(const std::string& message) { return message.substr(0, message.find_first_of("\r\n")); }

}  // namespace

std::string SoapActionOperation(const HttpMessage& request) {
  std::string action = request.Header("SOAPAction");
  std::erase(action, '"');
  const auto hash = action.rfind('#');
  return hash == std::string::npos ? std::string() : action.substr(hash + 1);
}

RequestedCall ReadRequestedCall(const HttpMessage& request) {
  RequestedCall call;
  if (std::string action = SoapActionOperation(request); !action.empty()) call.named.push_back(std::move(action));
  if (TrimSpace(request.body).empty()) return call;

  // A package's root part is the envelope; the other parts are read too, so that no way of
  // choosing the root hides an operation.
  std::string_view envelope = request.body;
  std::vector<MimePart> parts;
  const std::string content_type(TrimSpace(request.Header("Content-Type")));
  if (text::StartsWith(text::LowerAscii(content_type), "multipart/related")) {
    try {
      parts = MimeParts(content_type, request.body);
    } catch (const EInputError& e) {
      call.unreadable = e.message();
      return call;
    }
    envelope = parts.front().body;
    if (const std::string start = HeaderParameter(content_type, "start"); !start.empty()) {
      const auto root = std::find_if(parts.begin(), parts.end(), [&](const MimePart& p) { return p.content_id == start; });
      if (root == parts.end()) {
        call.unreadable = "the multipart/related body has no part with Content-ID " + start;
        return call;
      }
      envelope = root->body;
    }
  }
  try {
    const auto ops = BodyOperations(envelope);
    if (!ops.empty()) call.operation = ops.front();
    call.named.insert(call.named.end(), ops.begin(), ops.end());
  } catch (const Exception& e) {
    call.unreadable = (parts.empty() ? "the body is not XML: " : "the root part is not XML: ") + FirstLine(e.message());
  }
  for (const MimePart& part : parts) {
    if (part.body.data() == envelope.data()) continue;
    try {
      const auto ops = BodyOperations(part.body);
      call.named.insert(call.named.end(), ops.begin(), ops.end());
    } catch (const Exception&) {  // an attachment that is not XML calls nothing
    }
  }
  return call;
}

std::string OperationOf(const HttpMessage& request) {
  RequestedCall call = ReadRequestedCall(request);
  return call.operation.empty() ? SoapActionOperation(request) : call.operation;
}

void CheckRequestSyntax(const HttpMessage& request, const std::string& where) {
  auto fail = [&](const std::string& what, std::string_view value) {
    std::string shown;
    for (unsigned char c : value.substr(0, 60)) {
      if (c < 0x20 || c == 0x7F) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        shown += hex;
      } else {
        shown += static_cast<char>(c);
      }
    }
    throw EInputError(where + ": " + what + " \"" + shown + "\" is not valid HTTP; the request is not sent");
  };
  // RFC 9110: a field value is visible characters, spaces and tabs, and bytes above 0x7F.
  auto field_value = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c >= 0x80 || (c >= 0x20 && c != 0x7F) || c == '\t';
    });
  };
  if (!IsToken(request.method)) fail("the method", request.method);
  const bool ascii_target = std::all_of(request.target.begin(), request.target.end(),
                                        [](char c) { return c > 0x20 && c < 0x7F; });
  if (request.target.empty() || !ascii_target) fail("the target", request.target);
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) fail("the header name", name);
    if (!field_value(value)) fail("the value of header " + name, value);
  }
}

// One direction of a connection: bytes in, whole messages out.
class ConnectionSplitter::Direction {
 public:
  // `answers_head` tells, for a response direction, whether the next response answers a HEAD
  // request (it then has no body, whatever its headers say).
  explicit Direction(bool request, std::function<bool()> answers_head = {})
      : request_(request), answers_head_(std::move(answers_head)) {
    Reset();
  }

  // Parses what it can; calls `done` for each whole message. Throws the parser's error.
  template <typename Done>
  void Feed(std::string_view bytes, Done&& done) {
    pending_.append(bytes);
    std::size_t at = 0;
    while (at < pending_.size()) {
      boost::beast::error_code ec;
      const std::size_t n = Put(std::string_view(pending_).substr(at), ec);
      at += n;
      if (request_) CheckHeader(*req_, header_checked_); else CheckHeader(*res_, header_checked_);
      if (ec == http::error::need_more) {
        if (n == 0) break;
        continue;
      }
      if (ec) throw EInputError(ec.message());
      if (Done_()) {
        done(Release());
        Reset();
      }
    }
    pending_.erase(0, at);
  }
  // The end of the stream: a response without a length ends here.
  template <typename Done>
  void End(Done&& done) {
    if (!Started()) return;
    boost::beast::error_code ec;
    if (request_) req_->put_eof(ec); else res_->put_eof(ec);
    if (ec || !Done_()) throw EInputError("the connection ends inside a message");
    done(Release());
    Reset();
  }
  void SkipBody() { res_->skip(true); }
  bool Started() const { return !pending_.empty() || (request_ ? req_->got_some() : res_->got_some()); }

 private:
  std::size_t Put(std::string_view b, boost::beast::error_code& ec) {
    auto buf = boost::asio::buffer(b.data(), b.size());
    return request_ ? req_->put(buf, ec) : res_->put(buf, ec);
  }
  bool Done_() const { return request_ ? req_->is_done() : res_->is_done(); }
  HttpMessage Release() { return request_ ? FromBeast(req_->release()) : FromBeast(res_->release()); }
  void Reset() {
    header_checked_ = false;
    if (request_) {
      req_ = NewParser<true>();
    } else {
      res_ = NewParser<false>();
      if (answers_head_ && answers_head_()) res_->skip(true);
    }
  }

  bool request_;
  std::function<bool()> answers_head_;
  std::string pending_;
  bool header_checked_ = false;
  std::unique_ptr<http::parser<true, http::string_body>> req_;
  std::unique_ptr<http::parser<false, http::string_body>> res_;
};

ConnectionSplitter::ConnectionSplitter(std::string where, InputSink sink)
    : where_(std::move(where)), sink_(std::move(sink)),
      client_(std::make_unique<Direction>(true)),
      server_(std::make_unique<Direction>(false, [this] { return !waiting_.empty() && waiting_.front().method == "HEAD"; })) {}

ConnectionSplitter::~ConnectionSplitter() = default;

void ConnectionSplitter::ClientData(std::string_view bytes) {
  if (failed_) return;
  try {
    client_->Feed(bytes, [&](HttpMessage&& m) {
      // The response parser waiting for this request's answer was made before it was known.
      if (waiting_.empty() && m.method == "HEAD") server_->SkipBody();
      waiting_.push_back(std::move(m));
    });
  } catch (const EInputError& e) {
    failed_ = true;
    sink_.error(where_ + ": request " + std::to_string(exchanges_ + waiting_.size() + 1) + ": " + e.message());
  }
}

void ConnectionSplitter::ServerData(std::string_view bytes) {
  if (failed_) return;
  try {
    server_->Feed(bytes, [&](HttpMessage&& m) { Emit(std::move(m)); });
  } catch (const EInputError& e) {
    failed_ = true;
    sink_.error(where_ + ": response " + std::to_string(exchanges_ + 1) + ": " + e.message());
  }
}

void ConnectionSplitter::Emit(HttpMessage&& response) {
  if (response.status >= 100 && response.status < 200) return;  // interim answers
  if (waiting_.empty()) {
    failed_ = true;
    sink_.error(where_ + ": response " + std::to_string(exchanges_ + 1) + " answers no request");
    return;
  }
  Exchange ex;
  ex.source = where_ + ", exchange " + std::to_string(++exchanges_);
  ex.request = std::move(waiting_.front());
  waiting_.pop_front();
  try {
    DecodeContentCoding(ex.request, ex.source);
    DecodeContentCoding(response, ex.source);
  } catch (const EInputError& e) {
    sink_.error(e.message());
    return;
  }
  ex.response = std::move(response);
  sink_.exchange(std::move(ex));
}

void ConnectionSplitter::Close(bool complete) {
  if (failed_) return;
  if (!complete) {
    sink_.error(where_ + ": the capture misses bytes of the connection (a gap in the stream) after exchange " +
                std::to_string(exchanges_) + "; the rest of it is not compared");
    return;
  }
  try {
    server_->End([&](HttpMessage&& m) { Emit(std::move(m)); });
  } catch (const EInputError& e) {
    sink_.error(where_ + ": response " + std::to_string(exchanges_ + 1) + ": " + e.message());
    return;
  }
  if (!waiting_.empty())
    sink_.error(where_ + ": " + std::to_string(waiting_.size()) + " request(s) without a recorded answer");
}

}  // namespace kiv::compare
