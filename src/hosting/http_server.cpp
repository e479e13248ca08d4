#include "hosting/http_server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hosting/content_coding.h"
#include "hosting/http_request_access.h"
#include "platform/log.h"
#include "platform/text.h"

namespace kiv::hosting {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kHeaderLimit = 32 * 1024;
constexpr std::size_t kFirstRead = 16 * 1024;
// After an error answer the connection is closed; what the client still sends is read
// and dropped for a moment first, so that it gets to read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4u << 20;
// How often an I/O loop checks its connections' deadlines: a timeout ends the connection
// up to this much later than set.
constexpr auto kSweepPeriod = std::chrono::milliseconds(250);
// How long the drain waits for threads once connections were cut.
constexpr auto kThreadGrace = std::chrono::seconds(1);
// How long connections under way get to complete, and be accepted, once no new ones are
// begun: many round trips on a local network.
constexpr auto kHandshakeTime = std::chrono::milliseconds(100);
// How long a connection accepted before the listener closed still gets for the first
// bytes of its request once the listener has closed: a request sent by then arrives
// within a round trip.
constexpr auto kFirstRequestWait = std::chrono::seconds(1);
// An answer this small goes into the socket's buffer at once: it never counts against
// unsent_answer_bytes.
constexpr std::uint64_t kAlwaysSentBytes = 64 * 1024;
// What a caller over unsent_answer_bytes or max_connections is told: when to try again.
constexpr const char* kRetryAfterSeconds = "2";

std::string ErrorPage(http::status status, std::string_view message) {
  const std::string title = std::to_string(static_cast<unsigned>(status)) + " " +
                            std::string(http::obsolete_reason(status));
  return "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1><p>" +
         text::HtmlEscape(message) + "</p></body></html>\r\n";
}

// An IPv4 peer on a dual-stack socket shows as ::ffff:a.b.c.d; it counts as a.b.c.d.
asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// Compresses an answer for a client that accepts it, once it is larger than `min_bytes`
// (0: never). The content made on demand is read piece by piece, so only the compressed
// answer is held whole.
void CompressAnswer(HttpResponse& response, std::string_view accept_encoding, long long min_bytes) {
  const std::uint64_t size = ContentBody::size(response.body());
  if (min_bytes <= 0 || size <= static_cast<std::uint64_t>(min_bytes) ||
      response.count(http::field::content_encoding) > 0) {
    return;
  }
  response.set(http::field::vary, "Accept-Encoding");
  const std::string coding = ChooseContentCoding(accept_encoding);
  if (coding.empty()) return;
  Compressor compressor(coding);
  auto& body = response.body();
  if (body.source) {
    for (std::string_view piece; !(piece = body.source->Next()).empty();) compressor.Add(piece);
    body.source.reset();
  } else {
    compressor.Add(body.text);
  }
  body.text = compressor.Finish();
  response.set(http::field::content_encoding, coding);
  response.content_length(body.text.size());
}

// Has the system drop the SYN of every new connection to `listener` (a filter on the
// TCP header's flags: SYN without ACK), so that connections stop being begun while the
// ones under way complete. A client whose SYN was dropped sends it again a second later
// and then finds the port refused, or served by the next process. Without it, a
// connection completed between the last accept and the close would be reset after its
// client had sent a request. Connections accepted from here on inherit the filter, which
// drops nothing of theirs. Best effort.
void StopNewConnections(tcp::acceptor& listener) {
  constexpr std::uint32_t kSyn = 0x02, kAck = 0x10;
  sock_filter program[] = {
      {BPF_LD | BPF_B | BPF_ABS, 0, 0, 13},  // the flags byte of the TCP header
      {BPF_ALU | BPF_AND | BPF_K, 0, 0, kSyn | kAck},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, kSyn},
      {BPF_RET | BPF_K, 0, 0, 0},           // drop
      {BPF_RET | BPF_K, 0, 0, 0xffffffff},  // keep
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  ::setsockopt(listener.native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
}

// Whether `host` is a Host field value: uri-host [":" port] (RFC 3986 3.2.2, 3.2.3).
bool IsHostAndPort(std::string_view host) {
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!host.empty() && host.front() == '[') {
    // IP-literal: an IPv6 address, or "v" HEXDIG... "." and more (IPvFuture).
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string literal(host.substr(1, close - 1));
    error_code ec;
    asio::ip::make_address_v6(literal, ec);
    const bool future = literal.size() > 3 && (literal[0] == 'v' || literal[0] == 'V') && hex(literal[1]) &&
                        literal.find('.') != std::string::npos;
    if (ec && !future) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    return rest.empty() || digits(rest.substr(1));
  }
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!digits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  // reg-name (an IPv4 address is one too): unreserved, sub-delims and %HH.
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !hex(host[i + 1]) || !hex(host[i + 2])) return false;
      i += 2;
    } else if (!std::isalnum(static_cast<unsigned char>(c)) &&
               std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A field's lines as one list (RFC 9110 5.3): "a, b" from "a" and "b".
std::string FieldList(const HttpRequest& request, http::field name) {
  std::string list;
  for (auto [it, end] = request.equal_range(name); it != end; ++it) {
    if (!list.empty()) list += ", ";
    list.append(it->value().data(), it->value().size());
  }
  return list;
}

std::string EndpointText(const tcp::endpoint& e) {
  const std::string address = e.address().to_string();
  return (e.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(e.port());
}

}  // namespace

ListenAddress ParseListenAddress(const std::string& text) {
  ListenAddress a;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw EHttpServerError("Expected [ADDRESS]:PORT, not \"" + text + "\"");
    }
    a.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw EHttpServerError("Expected HOST:PORT, not \"" + text + "\"");
    a.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const long long n = text::ParseInteger(port, -1);
  if (a.host.empty() || n < 0 || n > 65535) {
    throw EHttpServerError("Expected HOST:PORT with a port from 0 to 65535, not \"" + text + "\"");
  }
  a.port = static_cast<int>(n);
  return a;
}

class HttpSession;

// One I/O loop and the thread that runs it. Each connection belongs to one loop for its
// whole life, so nothing of a connection is shared between threads; a thread sleeps in
// its own poll until one of its connections has something to do.
//
// A connection's timeout is a deadline that one timer of the loop checks a few times a
// second. A timer per connection, armed for every read, cost each request two system
// calls and a handler run.
struct IoLoop {
  asio::io_context ioc{1};
  std::atomic<int> connections{0};
  // The loop's connections, for the sweep; used by the loop's own thread only.
  std::vector<std::weak_ptr<HttpSession>> watched;
  asio::steady_timer sweep_timer{ioc};
  bool sweeping = false;

  void Watch(const std::shared_ptr<HttpSession>& session);
  // Closes the connections past their deadline; runs while the loop has connections.
  void Sweep();
  void SweepLater();
};

struct HttpServer::State {
  State(RequestHandler& h, HttpSettings s, HttpServerCounts* c)
      : handler(h), settings(s), counts(c ? *c : own_counts) {
    for (int i = 0; i <= s.threads; ++i) loops.push_back(std::make_unique<IoLoop>());
    for (const std::string& proxy : s.trusted_proxies) {
      error_code ec;
      const auto address = asio::ip::make_address(proxy, ec);
      if (ec) throw EHttpServerError("Not an IP address in trusted_proxies: \"" + proxy + "\"");
      trusted_proxies.push_back(Unmapped(address));
    }
  }
  bool IsTrustedProxy(const asio::ip::address& peer) const {
    return std::find(trusted_proxies.begin(), trusted_proxies.end(), Unmapped(peer)) !=
           trusted_proxies.end();
  }

  RequestHandler& handler;
  const HttpSettings settings;
  HttpServerCounts own_counts;
  HttpServerCounts& counts;
  std::vector<asio::ip::address> trusted_proxies;

  // Bytes of answers made and not yet sent whole (each over kAlwaysSentBytes).
  std::mutex unsent_lock;
  std::uint64_t unsent = 0;
  // Counts `bytes` of a new answer as unsent when there is room under unsent_answer_bytes;
  // false when there is none. An answer is always let through when nothing else is
  // unsent, however large. Never waits: a wait would hold the I/O thread, and with it
  // every other connection of its loop, small answers included.
  bool ReserveUnsent(std::uint64_t bytes);
  void ReleaseUnsent(std::uint64_t bytes);

  // The sessions alive, for the drain; declared before the I/O loops, whose pending
  // handlers own sessions, so that it still exists while they go.
  std::mutex lock;
  std::condition_variable sessions_gone;
  std::unordered_map<HttpSession*, std::weak_ptr<HttpSession>> sessions;
  std::condition_variable threads_done;
  int running = 0;  // threads still in their I/O loop

  // Set when the drain begins: every answer from then on closes its connection.
  std::atomic<bool> draining{false};
  // Set when the listener closes, after the grace: connections waiting for a further
  // request are closed.
  std::atomic<bool> listener_closed{false};
  bool drained = false;
  // loops[0] only accepts, so that a long request never holds up new connections; the
  // others serve the connections, one request at a time each.
  std::vector<std::unique_ptr<IoLoop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry_timer;
  bool accept_failing = false;  // since the last accept that succeeded (loops[0] only)
  tcp::endpoint endpoint;
  std::vector<std::thread> threads;

  void Accept();
  // Serves `socket` on `loop`, or refuses it at once when max_connections are open.
  void Admit(IoLoop& loop, tcp::socket socket);
  void CloseListener();
  IoLoop& LeastBusyLoop();
  std::vector<std::shared_ptr<HttpSession>> OpenSessions();
};

// One client connection: reads requests one after another and answers each.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HttpServer::State& state, IoLoop& loop, tcp::socket socket)
      : state_(state), loop_(loop), socket_(std::move(socket)) {
    ++loop_.connections;
    ++state_.counts.connections.open;
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Writes are tried at once and fall back to waiting (see Write); set once, since
    // every change is a system call.
    socket_.non_blocking(true, ec);
    const auto local = socket_.local_endpoint(ec);
    local_port_ = ec ? 0 : local.port();
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_address_ = remote.address().to_string();
      from_trusted_proxy_ = state_.IsTrustedProxy(remote.address());
    }
  }
  ~HttpSession() {
    ReleaseUnsent();
    --loop_.connections;
    --state_.counts.connections.open;
    std::lock_guard<std::mutex> guard(state_.lock);
    state_.sessions.erase(this);
    if (state_.sessions.empty()) state_.sessions_gone.notify_all();
  }

  void Start() {
    {
      std::lock_guard<std::mutex> guard(state_.lock);
      state_.sessions.emplace(this, weak_from_this());
    }
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->loop_.Watch(self);
      self->WaitForRequest();
    });
  }

  // Once the listener has closed: a connection that waits for a further request is
  // closed; one that waits for its first gets a moment for it; one with a request in
  // flight is closed once it is answered (the drain answers with "Connection: close").
  void Drain() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->idle_) return;
      if (self->served_ == 0) {
        self->deadline_ = std::min(self->deadline_, Clock::now() + kFirstRequestWait);
        return;
      }
      error_code ignored;
      self->socket_.cancel(ignored);
    });
  }
  // Closes the connection whatever it is doing (once the drain timeout ran out).
  void Cut() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }
  // Closes the connection when its deadline has passed (from its loop's sweep).
  void CloseIfOverdue(Clock::time_point now) {
    if (deadline_ <= now) Close();
  }

 private:
  // Waits for the first bytes of the next request under the idle timeout; the request
  // itself then has the read timeout.
  void WaitForRequest() {
    if (buffer_.size() > 0) return ReadRequest();
    // During the grace a kept-alive connection waits for one more request, which is
    // answered with "Connection: close": the client learns of the close from an answer,
    // not by a close that may cross a request it just sent. A new connection gets its
    // first request read even after the listener closed: the client may have sent it
    // before.
    if (state_.listener_closed && served_ > 0) return Close();
    idle_ = true;
    ExpiresAfter(std::chrono::seconds(state_.settings.idle_timeout));
    socket_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->idle_ = false;
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadRequest();
                            });
  }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(static_cast<std::uint64_t>(state_.settings.body_limit));
    parser_->eager(true);
    // Most requests arrive whole in their first read: parse what is buffered before
    // going back to the socket, and save the trips through the I/O loop.
    error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return FailRead(ec);
      if (used == 0) break;
    }
    ExpiresAfter(std::chrono::seconds(state_.settings.read_timeout));
    if (parser_->is_header_done()) return ReadBody();
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->FailRead(ec);
                              self->ReadBody();
                            });
  }

  void ReadBody() {
    const auto& header = parser_->get();
    // A Transfer-Encoding that does not end in chunked leaves the body's length unknown;
    // guessing it would let one request hide inside another. Refuse it and close.
    if (header.count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
      return AnswerError(http::status::bad_request, "The request's Transfer-Encoding leaves its length unknown.");
    }
    if (!parser_->is_done() && header.version() == 11 &&
        beast::iequals(header[http::field::expect], "100-continue")) {
      continue_ = {http::status::continue_, 11};
      return http::async_write(socket_, continue_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->Close();
        self->ReadRest();
      });
    }
    ReadRest();
  }

  void ReadRest() {
    if (parser_->is_done()) return OnRequest();
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->FailRead(ec);
      self->OnRequest();
    });
  }

  void FailRead(error_code ec) {
    if (ec == http::error::body_limit) {
      return AnswerError(http::status::payload_too_large,
                         "The request body is larger than " +
                             std::to_string(state_.settings.body_limit) + " bytes.");
    }
    if (ec == http::error::header_limit) {
      return AnswerError(http::status::request_header_fields_too_large, "The request header is too large.");
    }
    const bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) return AnswerError(http::status::bad_request, "The request is not well-formed HTTP.");
    Close();  // closed by the client, silent too long, or cut by the drain
  }

  void OnRequest() {
    ExpiresNever();
    ++served_;
    HttpRequest request = parser_->release();
    parser_.reset();
    const std::string_view target(request.target().data(), request.target().size());
    if (request.version() != 10 && request.version() != 11) {
      return AnswerError(http::status::http_version_not_supported, "Only HTTP/1.0 and HTTP/1.1 are served.");
    }
    if (target.empty() || target.front() != '/') {
      return AnswerError(http::status::bad_request, "The request target must be a path beginning with \"/\".");
    }
    // The WSDL and the pages take their addresses from Host: it must be one valid host.
    if (request.version() == 11 && request.find(http::field::host) == request.end()) {
      return AnswerError(http::status::bad_request, "The request has no Host header.");
    }
    if (request.count(http::field::host) > 1) {
      return AnswerError(http::status::bad_request, "The request has more than one Host header.");
    }
    if (const auto host = request.find(http::field::host);
        host != request.end() && !IsHostAndPort({host->value().data(), host->value().size()})) {
      return AnswerError(http::status::bad_request, "The request's Host header is not a host with an optional port.");
    }
    if (!DecodeRequestPath(target.substr(0, target.find('?')))) {
      return AnswerError(http::status::bad_request, "The path holds an invalid escape.");
    }

    if (request.count(http::field::content_encoding) > 0 && !DecodeBody(request)) return;

    const bool keep_alive = request.keep_alive();
    const bool head = request.method() == http::verb::head;
    const std::string accept_encoding(request[http::field::accept_encoding]);
    HttpRequestAccess access(std::move(request), local_port_, remote_address_, from_trusted_proxy_);
    try {
      state_.handler.HandleRequest(access);
    } catch (const std::exception& e) {
      // Not even the handler's error page could be written; the answer shows what was.
      const auto [type, message] = DescribeException(e);
      LogLine("HTTP request failed with " + type + ": " + message);
    }
    response_ = access.TakeResponse();
    // A HEAD answer is compressed too, so that its Content-Length, Content-Encoding and
    // Vary are those of the GET answer; then its content is dropped.
    CompressAnswer(response_, accept_encoding, state_.settings.compress_min_bytes);
    if (head) response_.body() = {};
    // An answer that its caller may not read at once is held until it does (up to the read
    // timeout): such answers together stay within unsent_answer_bytes.
    const std::uint64_t size = ContentBody::size(response_.body());
    if (size > kAlwaysSentBytes) {
      if (!state_.ReserveUnsent(size)) {
        response_ = {};
        ++state_.counts.answers_refused;
        return AnswerError(http::status::service_unavailable,
                           "The server holds as many answers for their callers as it may. Please try again "
                           "shortly.",
                           {{http::field::retry_after, kRetryAfterSeconds}});
      }
      unsent_ = size;
    }
    response_.keep_alive(keep_alive && !state_.draining);
    // Clients learn when an idle connection will be closed, so they close it first.
    if (response_.keep_alive()) {
      response_.set(http::field::keep_alive, "timeout=" + std::to_string(state_.settings.idle_timeout));
    }
    Write(false);
  }

  // Undoes the request body's Content-Encoding, the body limit applying to the decoded
  // size; answers and returns false when it cannot.
  bool DecodeBody(HttpRequest& request) {
    const std::string coding = FieldList(request, http::field::content_encoding);
    switch (DecodeContent(coding, request.body(), static_cast<std::uint64_t>(state_.settings.body_limit))) {
      case DecodeStatus::kOk:
        request.erase(http::field::content_encoding);
        if (request.count(http::field::content_length) > 0) request.content_length(request.body().size());
        return true;
      case DecodeStatus::kTooLarge:
        AnswerError(http::status::payload_too_large, "The decoded request body is larger than " +
                                                         std::to_string(state_.settings.body_limit) + " bytes.");
        return false;
      case DecodeStatus::kUnsupported:
        // A 415 names the codings that are understood.
        AnswerError(http::status::unsupported_media_type,
                    "The request's Content-Encoding \"" + coding + "\" is not supported.",
                    {{http::field::accept_encoding, "gzip, deflate"}});
        return false;
      case DecodeStatus::kMalformed:
        AnswerError(http::status::bad_request, "The request body is not valid " + coding + " data.");
        return false;
    }
    return false;
  }

  void AnswerError(http::status status, std::string_view message,
                   std::initializer_list<std::pair<http::field, const char*>> fields = {}) {
    response_ = {status, 11};
    response_.set(http::field::content_type, "text/html; charset=utf-8");
    for (const auto& [name, value] : fields) response_.set(name, value);
    response_.body().text = ErrorPage(status, message);
    response_.prepare_payload();
    response_.keep_alive(false);
    Write(true);
  }

  void Write(bool linger) {
    serializer_.emplace(response_);
    // An answer usually fits the socket's send buffer: written at once, without a trip
    // through the I/O loop; the rest, if any, goes out asynchronously.
    error_code ec;
    while (!ec && !serializer_->is_done()) http::write_some(socket_, *serializer_, ec);
    if (serializer_->is_done()) return Written(linger);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return Close();
    ExpiresAfter(std::chrono::seconds(state_.settings.read_timeout));
    http::async_write(socket_, *serializer_, [self = shared_from_this(), linger](error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Written(linger);
    });
  }

  // The connection ends after the answer unless it is kept alive; after an error answer
  // it lingers so that the client reads the answer before the close.
  void Written(bool linger) {
    const bool keep_alive = response_.keep_alive();
    serializer_.reset();
    response_ = {};
    ReleaseUnsent();
    if (keep_alive && buffer_.size() > 0) {
      // A pipelined request is already here; it runs as a new handler, so that a long
      // pipeline does not nest calls.
      return asio::post(socket_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
    }
    if (keep_alive) return WaitForRequest();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (!linger) return Close();
    lingered_ = 0;
    ExpiresAfter(kLingerTime);
    Linger();
  }

  void Linger() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) return self->Close();
      self->Linger();
    });
  }

  // The answer is sent, or will never be.
  void ReleaseUnsent() {
    if (unsent_ > 0) state_.ReleaseUnsent(std::exchange(unsent_, 0));
  }

  void Close() {
    error_code ignored;
    ExpiresNever();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void ExpiresAfter(Clock::duration timeout) { deadline_ = Clock::now() + timeout; }
  void ExpiresNever() { deadline_ = Clock::time_point::max(); }

  HttpServer::State& state_;
  IoLoop& loop_;
  tcp::socket socket_;
  // When the connection is closed unless its current read or write ends first; checked
  // by the loop's sweep. None while a request is handled.
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> continue_;
  HttpResponse response_;
  std::optional<http::serializer<false, ContentBody>> serializer_;
  int local_port_ = 0;
  std::string remote_address_;
  bool from_trusted_proxy_ = false;
  std::size_t served_ = 0;
  std::size_t lingered_ = 0;
  std::uint64_t unsent_ = 0;  // of the answer being written, counted in the server's unsent bytes
  bool idle_ = false;  // waiting for the first bytes of a request
};

void IoLoop::Watch(const std::shared_ptr<HttpSession>& session) {
  watched.push_back(session);
  if (!sweeping) SweepLater();
}

void IoLoop::Sweep() {
  const auto now = Clock::now();
  std::erase_if(watched, [now](const std::weak_ptr<HttpSession>& weak) {
    const auto session = weak.lock();
    if (session) session->CloseIfOverdue(now);
    return !session;
  });
  if (watched.empty()) {
    sweeping = false;
    return;
  }
  SweepLater();
}

void IoLoop::SweepLater() {
  sweeping = true;
  sweep_timer.expires_after(kSweepPeriod);
  sweep_timer.async_wait([this](error_code ec) {
    if (!ec) Sweep();
  });
}

IoLoop& HttpServer::State::LeastBusyLoop() {
  IoLoop* best = loops[1].get();
  for (std::size_t i = 2; i < loops.size(); ++i) {
    if (loops[i]->connections < best->connections) best = loops[i].get();
  }
  return *best;
}

void HttpServer::State::Accept() {
  IoLoop& loop = LeastBusyLoop();
  acceptor->async_accept(loop.ioc, [this, &loop](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of file descriptors or the like: wait a moment instead of spinning, and say so
      // once, not at every try.
      if (!std::exchange(accept_failing, true)) {
        LogLine("HTTP accept failed: " + ec.message() + "; retrying every 100 ms");
      }
      retry_timer->expires_after(std::chrono::milliseconds(100));
      retry_timer->async_wait([this](error_code wait_ec) {
        if (!wait_ec && !listener_closed) Accept();
      });
      return;
    }
    if (std::exchange(accept_failing, false)) LogLine("HTTP accept works again");
    Admit(loop, std::move(socket));
    Accept();
  });
}

void HttpServer::State::Admit(IoLoop& loop, tcp::socket socket) {
  if (counts.connections.open.load(std::memory_order_relaxed) >= settings.max_connections) {
    ++counts.connections.refused;
    // Told why if its socket takes the bytes at once; never waited for.
    const std::string busy = std::string("HTTP/1.1 503 Service Unavailable\r\nRetry-After: ") +
                             kRetryAfterSeconds + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] const ssize_t sent =
        ::send(socket.native_handle(), busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    return;
  }
  ++counts.connections.accepted;
  std::make_shared<HttpSession>(*this, loop, std::move(socket))->Start();
}

bool HttpServer::State::ReserveUnsent(std::uint64_t bytes) {
  const auto budget = static_cast<std::uint64_t>(settings.unsent_answer_bytes);
  std::lock_guard<std::mutex> guard(unsent_lock);
  if (unsent > 0 && unsent + bytes > budget) return false;
  unsent += bytes;
  counts.unsent_answer_bytes.store(static_cast<std::int64_t>(unsent), std::memory_order_relaxed);
  return true;
}

void HttpServer::State::ReleaseUnsent(std::uint64_t bytes) {
  std::lock_guard<std::mutex> guard(unsent_lock);
  unsent -= bytes;
  counts.unsent_answer_bytes.store(static_cast<std::int64_t>(unsent), std::memory_order_relaxed);
}

// Runs on the accepting loop. Connections the system completed but that were not yet
// accepted would be reset by the close, after their clients may have sent a request:
// they are taken and served first.
void HttpServer::State::CloseListener() {
  listener_closed = true;
  error_code ec;
  acceptor->non_blocking(true, ec);
  while (!ec) {
    IoLoop& loop = LeastBusyLoop();
    tcp::socket socket(loop.ioc);
    acceptor->accept(socket, ec);
    if (!ec) Admit(loop, std::move(socket));
  }
  acceptor->close(ec);
  retry_timer->cancel();
}

std::vector<std::shared_ptr<HttpSession>> HttpServer::State::OpenSessions() {
  std::vector<std::shared_ptr<HttpSession>> open;
  std::lock_guard<std::mutex> guard(lock);
  for (auto& [raw, weak] : sessions) {
    if (auto session = weak.lock()) open.push_back(std::move(session));
  }
  return open;
}

HttpServer::HttpServer(RequestHandler& handler, HttpSettings settings, HttpServerCounts* counts)
    : state_(std::make_shared<State>(handler, settings, counts)) {}

HttpServer::~HttpServer() { Drain(); }

void HttpServer::Start(const ListenAddress& address) {
  State& s = *state_;
  error_code ec;
  asio::io_context& accepting = s.loops[0]->ioc;
  tcp::resolver resolver(accepting);
  const auto results = resolver.resolve(address.host, std::to_string(address.port),
                                        tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    throw EHttpServerError("Could not resolve " + address.host + ": " + ec.message());
  }
  const tcp::endpoint wanted = results.begin()->endpoint();
  tcp::acceptor acceptor(accepting);
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (ec == asio::error::address_in_use) {
    throw EHttpServerError("Could not bind socket. Address and port are already in use.");
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw EHttpServerError("Could not listen on " + EndpointText(wanted) + ": " + ec.message());
  s.endpoint = acceptor.local_endpoint();
  s.acceptor.emplace(std::move(acceptor));
  s.retry_timer.emplace(accepting);

  s.Accept();
  s.running = static_cast<int>(s.loops.size());
  for (auto& loop : s.loops) {
    // Each thread holds the state: one stuck in a request may outlive the server.
    s.threads.emplace_back([state = state_, &ioc = loop->ioc] {
      // Without work of its own a serving loop would end at once.
      auto work = asio::make_work_guard(ioc);
      for (;;) {
        try {
          ioc.run();
          break;
        } catch (const std::exception& e) {
          const auto [type, message] = DescribeException(e);
          ShowApplicationError(type, message);
        }
      }
      std::lock_guard<std::mutex> guard(state->lock);
      if (--state->running == 0) state->threads_done.notify_all();
    });
  }
}

std::string HttpServer::local_address() const { return EndpointText(state_->endpoint); }

int HttpServer::port() const { return state_->endpoint.port(); }

bool HttpServer::Drain() {
  State& s = *state_;
  if (s.drained) return true;
  s.drained = true;
  s.draining = true;
  if (s.threads.empty()) return true;  // never started

  // The grace: connections are still accepted, and each answer closes its connection.
  std::this_thread::sleep_for(std::chrono::seconds(s.settings.drain_grace));
  // Stop accepting: no new connection is begun, those under way are accepted, and then
  // new connections are refused.
  StopNewConnections(*s.acceptor);
  std::this_thread::sleep_for(kHandshakeTime);
  std::promise<void> closed;
  asio::post(s.acceptor->get_executor(), [&s, &closed] {
    s.CloseListener();
    closed.set_value();
  });
  closed.get_future().wait();

  for (auto& session : s.OpenSessions()) session->Drain();

  std::unique_lock<std::mutex> guard(s.lock);
  const bool clean = s.sessions_gone.wait_for(guard, std::chrono::seconds(s.settings.drain_timeout),
                                              [&s] { return s.sessions.empty(); });
  if (!clean) {
    // Connections still open are cut. A thread inside a request cannot be; it is given
    // a moment and then left behind.
    guard.unlock();
    for (auto& session : s.OpenSessions()) session->Cut();
    guard.lock();
    s.sessions_gone.wait_for(guard, kThreadGrace, [&s] { return s.sessions.empty(); });
  }
  for (auto& loop : s.loops) loop->ioc.stop();
  if (!s.threads_done.wait_for(guard, kThreadGrace, [&s] { return s.running == 0; })) {
    guard.unlock();
    for (auto& t : s.threads) t.detach();
    s.threads.clear();
    return false;
  }
  guard.unlock();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  return clean;
}

}  // namespace kiv::hosting
