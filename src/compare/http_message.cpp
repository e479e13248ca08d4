// Messages are parsed by Boost.Beast, which also undoes chunking; content coding is undone
// with zlib. Recorded requests that name a SOAP operation are found by reading their body
// with the project's XML reader, which refuses documents with a type declaration.
#include "compare/http_message.h"

#include <boost/beast/http.hpp>
#include <functional>
#include <strings.h>

#include "platform/inflate.h"
#include "xml/xml.h"

namespace kiv::compare {
namespace http = boost::beast::http;

namespace {

constexpr std::uint64_t kBodyLimit = 256u << 20;
// The decoded size has its own cap because a short coded body can expand to far more than it takes
// on the wire.
constexpr std::size_t kInflatedLimit = 256u << 20;

// Moves the body out instead of copying it, since it may run to hundreds of megabytes, so `m` is
// spent afterwards. Header names keep their spelling, and a repeated name stays as separate
// entries.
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

// A parser reads a single message, so a new one is made for each. It is held by pointer so that it
// can be passed by value and replaced in Direction::Reset.
template <bool isRequest>
std::unique_ptr<http::parser<isRequest, http::string_body>> NewParser() {
  auto p = std::make_unique<http::parser<isRequest, http::string_body>>();
  // Lets one put run past the header into the body instead of stopping after each element.
  p->eager(true);
  p->body_limit(kBodyLimit);
  p->header_limit(1u << 20);
  return p;
}

}  // namespace

std::string HttpMessage::Header(std::string_view name) const {
  // A string_view need not end in NUL, so the sizes are compared first and strncasecmp then covers
  // exactly the whole name: "Host" does not match "Host-X".
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return {};
}

HttpMessage ParseHttpMessage(std::string_view bytes, bool request, const std::string& where) {
  boost::beast::error_code ec;
  // Generic because request and response parsers are different types.
  auto parse = [&](auto parser) {
    std::size_t at = 0;
    while (at < bytes.size() && !parser->is_done()) {
      const std::size_t n = parser->put(boost::asio::buffer(bytes.data() + at, bytes.size() - at), ec);
      at += n;
      // need_more is no failure: the parser wants more bytes than this call gave it. When it took
      // none, another round would give it the same bytes for ever, so the loop stops and the
      // end-of-input check below decides.
      if (ec == http::error::need_more) {
        ec = {};
        if (n == 0) break;
        continue;
      }
      if (ec) throw EInputError(where + ": byte " + std::to_string(at) + ": " + ec.message());
    }
    if (!parser->is_done()) {
      // A response with neither a length nor chunking is complete only when the input ends, so the
      // parser has to be told. A body shorter than its Content-Length fails here.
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
  // The value is compared as a whole: "GZIP" is accepted after lowering, but a list such as "gzip,
  // deflate" is refused as unknown.
  if (coding.empty() || coding == "identity") return;
  Compression compression;
  if (coding == "gzip" || coding == "x-gzip") compression = Compression::kGzip;
  else if (coding == "deflate") compression = Compression::kDeflate;
  else throw EInputError(where + ": unknown content coding \"" + coding + "\"");
  // Decoded into a separate string, so the message keeps its coded body and its header when this
  // throws.
  std::string out;
  if (Inflate(message.body, compression, kInflatedLimit, out) != InflateStatus::kOk)
    throw EInputError(where + ": the " + coding + " body does not decode");
  message.body = std::move(out);
  // With the header gone, a second call returns at once instead of inflating plain text.
  std::erase_if(message.headers, [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Encoding") == 0; });
}

// Takes the first element inside Body, whatever its prefix, so a Body that holds <ns:GetAllData>
// gives "GetAllData". A body that is not XML, or has no such element, falls back to SOAPAction,
// where "urn:kiv#GetAllData" in quotes gives the same name; without a "#" the result is empty.
std::string OperationOf(const HttpMessage& request) {
  try {
    const xml::Document doc = xml::Parse(request.body);
    for (xml::Element e = doc.Root().FirstChildElement(); e; e = e.NextSiblingElement())
      if (e.LocalName() == "Body") {
        if (xml::Element op = e.FirstChildElement()) return op.LocalName();
      }
  } catch (const Exception&) {  // not XML: the SOAPAction may still name it
  }
  std::string action = request.Header("SOAPAction");
  std::erase(action, '"');
  const auto hash = action.rfind('#');
  return hash == std::string::npos ? std::string() : action.substr(hash + 1);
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
    // Bytes the parser did not take last time must be offered again with the new ones behind them,
    // as a start line may arrive cut in two.
    pending_.append(bytes);
    std::size_t at = 0;
    while (at < pending_.size()) {
      boost::beast::error_code ec;
      const std::size_t n = Put(std::string_view(pending_).substr(at), ec);
      at += n;
      if (ec == http::error::need_more) {
        if (n == 0) break;
        continue;
      }
      if (ec) throw EInputError(ec.message());
      // One chunk may hold several pipelined messages, so the loop goes on with a fresh parser at
      // the next byte.
      if (Done_()) {
        // `done` must run before Reset: for responses it takes the answered request off the queue,
        // and Reset then looks at the queue's front to see whether the next answer belongs to a
        // HEAD.
        done(Release());
        Reset();
      }
    }
    pending_.erase(0, at);
  }
  // The end of the stream: a response without a length ends here.
  template <typename Done>
  void End(Done&& done) {
    // A close between two messages is a normal end of a keep-alive connection.
    if (!Started()) return;
    boost::beast::error_code ec;
    if (request_) req_->put_eof(ec); else res_->put_eof(ec);
    if (ec || !Done_()) throw EInputError("the connection ends inside a message");
    done(Release());
    Reset();
  }
  void SkipBody() { res_->skip(true); }
  // Checks both places where part of a message can be: bytes still pending here, and bytes the
  // parser has already taken.
  bool Started() const { return !pending_.empty() || (request_ ? req_->got_some() : res_->got_some()); }

 private:
  std::size_t Put(std::string_view b, boost::beast::error_code& ec) {
    auto buf = boost::asio::buffer(b.data(), b.size());
    return request_ ? req_->put(buf, ec) : res_->put(buf, ec);
  }
  bool Done_() const { return request_ ? req_->is_done() : res_->is_done(); }
  HttpMessage Release() { return request_ ? FromBeast(req_->release()) : FromBeast(res_->release()); }
  void Reset() {
    if (request_) {
      req_ = NewParser<true>();
    } else {
      res_ = NewParser<false>();
      // Without this the parser would wait for the body that a HEAD answer's Content-Length
      // announces, and swallow the next response as that body.
      if (answers_head_ && answers_head_()) res_->skip(true);
    }
  }

  bool request_;
  std::function<bool()> answers_head_;
  // Bytes received but not yet taken by the parser.
  std::string pending_;
  // One of these two is set, as `request_` says; the other stays null.
  std::unique_ptr<http::parser<true, http::string_body>> req_;
  std::unique_ptr<http::parser<false, http::string_body>> res_;
};

// The server Direction calls the lambda during its own construction, through Reset, when
// `waiting_` is still empty.
ConnectionSplitter::ConnectionSplitter(std::string where, InputSink sink)
    : where_(std::move(where)), sink_(std::move(sink)),
      client_(std::make_unique<Direction>(true)),
      server_(std::make_unique<Direction>(false, [this] { return !waiting_.empty() && waiting_.front().method == "HEAD"; })) {}

// Defined here, where Direction is a complete type, as unique_ptr needs to delete it.
ConnectionSplitter::~ConnectionSplitter() = default;

// A request's bytes must be handed over before those of its answer, or Emit finds nothing to pair
// the answer with.
void ConnectionSplitter::ClientData(std::string_view bytes) {
  if (failed_) return;
  try {
    client_->Feed(bytes, [&](HttpMessage&& m) {
      // The response parser waiting for this request's answer was made before it was known.
      if (waiting_.empty() && m.method == "HEAD") server_->SkipBody();
      waiting_.push_back(std::move(m));
    });
  } catch (const EInputError& e) {
    // After a parse error the message boundaries are lost, so both directions are ignored from
    // here on.
    failed_ = true;
    // Counts from 1 over answered and waiting requests: with 3 exchanges done and 2 requests
    // waiting, the broken one is request 6.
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
  // An interim answer such as 100 leaves the request in the queue, because the final answer is
  // still to come.
  if (response.status >= 100 && response.status < 200) return;  // interim answers
  if (waiting_.empty()) {
    failed_ = true;
    sink_.error(where_ + ": response " + std::to_string(exchanges_ + 1) + " answers no request");
    return;
  }
  Exchange ex;
  // Counted before decoding, so an exchange whose body does not decode still uses up its number
  // and later ones keep their place in the connection.
  ex.source = where_ + ", exchange " + std::to_string(++exchanges_);
  ex.request = std::move(waiting_.front());
  waiting_.pop_front();
  try {
    DecodeContentCoding(ex.request, ex.source);
    DecodeContentCoding(response, ex.source);
  } catch (const EInputError& e) {
    // The message boundaries are intact here, so `failed_` stays unset and the next exchange is
    // still read.
    sink_.error(e.message());
    return;
  }
  ex.response = std::move(response);
  sink_.exchange(std::move(ex));
}

void ConnectionSplitter::Close(bool complete) {
  if (failed_) return;
  // Pairing goes by order alone, so nothing after a gap can be matched with certainty.
  if (!complete) {
    sink_.error(where_ + ": the capture misses bytes of the connection (a gap in the stream) after exchange " +
                std::to_string(exchanges_) + "; the rest of it is not compared");
    return;
  }
  try {
    // Must come before the check of `waiting_`, as the response finished here may answer the last
    // waiting request.
    server_->End([&](HttpMessage&& m) { Emit(std::move(m)); });
  } catch (const EInputError& e) {
    sink_.error(where_ + ": response " + std::to_string(exchanges_ + 1) + ": " + e.message());
    return;
  }
  if (!waiting_.empty())
    sink_.error(where_ + ": " + std::to_string(waiting_.size()) + " request(s) without a recorded answer");
}

}  // namespace kiv::compare
