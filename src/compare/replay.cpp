// HTTP goes through Boost.Beast over one connection per worker and base URL, with a deadline
// on every step, so a service that stops answering costs one timeout, not the run.
#include "compare/replay.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <regex>
#include <strings.h>

#include "compare/http_message.h"

namespace kiv::compare {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Replays recorded requests over HTTP and turns each exchange into one ExchangeResult. The reading
// thread hands exchanges to Runner::Submit, which holds it back while the queue or the byte budget
// is full. Worker threads take them out in Work; Run decides whether to send, sends through the
// worker's own HttpClient objects and compares the answers. Finish lets the queue drain and joins
// the workers, so it has to come after the last Submit. The queue, the pacing clock and the
// learned noise are shared, each under its own mutex.
bool CaseBlindLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

OperationSet DefaultUnsafeOperations() {
  return {"AS_ApplyUpdates", "SAS_ApplyUpdates", "AS_Execute", "SAS_Execute"};
}

// An empty result means the call may go. A listed name is looked for first, so its reason wins
// when the request is also unreadable; an operation that cannot be read is held back because it
// might change data.
std::string WhyNotSent(const RequestedCall& call, const OperationSet& unsafe) {
  for (const std::string& op : call.named)
    if (unsafe.count(op)) return op + " changes data: not sent (--allow-unsafe sends it)";
  if (!call.unreadable.empty())
    return "its operation cannot be read (" + call.unreadable + "): not sent (--allow-unsafe sends it)";
  return {};
}

BaseUrl BaseUrl::Parse(const std::string& url) {
  // Only a bracketed IPv6 host may hold colons, so the port can be told apart. HOST:8080/kiv/
  // gives port 8080 and, once the trailing slash is gone, prefix /kiv; without a port the default
  // "80" stays.
  static const std::regex form(R"(^http://(\[[0-9A-Fa-f:.]+\]|[^/:\[\]]+)(?::(\d{1,5}))?(/.*)?$)");
  std::smatch m;
  if (!std::regex_match(url, m, form))
    throw EInputError("\"" + url + "\" is no base URL of the form http://HOST[:PORT][/PATH]");
  BaseUrl out;
  out.host = m[1].str();
  // The resolver wants an IPv6 address without its brackets; SendOnce puts them back in the Host
  // header.
  if (out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  if (m[2].matched) out.port = m[2].str();
  out.prefix = m[3].str();
  while (!out.prefix.empty() && out.prefix.back() == '/') out.prefix.pop_back();
  out.text = url;
  return out;
}

// io comes first because the stream is built on it and must be destroyed before it. The buffer
// lives as long as the connection, since a read may take in bytes beyond the current answer.
struct HttpClient::Connection {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
};

HttpClient::HttpClient(BaseUrl url, std::chrono::milliseconds timeout, bool keep_host)
    : url_(std::move(url)), timeout_(timeout), keep_host_(keep_host) {}
HttpClient::~HttpClient() = default;

// Only a connection kept from an earlier call earns a second attempt, and that one on a new
// connection; a failure on a connection opened by this call is thrown at once.
HttpMessage HttpClient::Send(const HttpMessage& request) {
  const bool reused = connection_ != nullptr;
  try {
    return SendOnce(request, false);
  } catch (const Error&) {
    connection_.reset();
    if (!reused) throw;
  }
  return SendOnce(request, true);  // the server had closed the kept connection
}

HttpMessage HttpClient::SendOnce(const HttpMessage& request, bool fresh) {
  beast::error_code ec;
  auto fail = [&](const char* step) {
    // Reset for every failed step: a connection with a half-sent request or a half-read answer
    // cannot carry the next one.
    connection_.reset();
    return Error(url_.text + ": " + step + ": " + ec.message());
  };
  auto run = [&](Connection& c) {
    // run() returns once the pending work is done and leaves the context stopped; without
    // restart() the next run() would return at once.
    c.io.restart();
    c.io.run();
  };
  if (!connection_ || fresh) {
    connection_ = std::make_unique<Connection>();
    asio::ip::tcp::resolver resolver(connection_->io);
    const auto endpoints = resolver.resolve(url_.host, url_.port, ec);
    if (ec) throw fail("resolving");
    connection_->stream.expires_after(timeout_);
    connection_->stream.async_connect(endpoints, [&](beast::error_code e, auto) { ec = e; });
    run(*connection_);
    if (ec) throw fail("connecting");
  }
  Connection& c = *connection_;
  try {  // the inputs check this; a request that slipped past would be another request on the wire
    CheckRequestSyntax(request, url_.text);
  } catch (const EInputError& e) {
    throw Error(e.message());
  }

  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(url_.prefix + request.target);
  req.version(11);
  for (const auto& header : request.headers) {
    static const char* kHopByHop[] = {"Host", "Connection", "Keep-Alive", "Content-Length", "Transfer-Encoding",
                                      "Proxy-Connection", "TE", "Upgrade"};
    // The listed headers belong to the recorded connection, and Host and the length are set anew
    // below. insert, unlike set, keeps a header that occurs twice.
    if (std::none_of(std::begin(kHopByHop), std::end(kHopByHop),
                     [&](const char* h) { return strcasecmp(h, header.first.c_str()) == 0; }))
      req.insert(header.first, header.second);
  }
  const bool default_port = url_.port == "80";
  const bool v6 = url_.host.find(':') != std::string::npos;
  const std::string recorded_host = request.Header("Host");
  if (keep_host_ && !recorded_host.empty()) req.set(http::field::host, recorded_host);
  else req.set(http::field::host, (v6 ? "[" + url_.host + "]" : url_.host) + (default_port ? "" : ":" + url_.port));
  req.body() = request.body;
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") req.prepare_payload();

  c.stream.expires_after(timeout_);
  http::async_write(c.stream, req, [&](beast::error_code e, std::size_t) { ec = e; });
  run(c);
  if (ec) throw fail("sending");

  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  // An answer to HEAD may declare a length but carries no body; without this the parser would wait
  // for one.
  if (request.method == "HEAD") parser.skip(true);
  // The header first: a declared length over the limit is refused before room is made for it.
  c.stream.expires_after(timeout_);
  http::async_read_header(c.stream, c.buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
  run(c);
  if (ec) throw fail("reading the answer");
  if (const auto length = parser.content_length(); length && *length > kBodyLimit) {
    connection_.reset();
    try {
      CheckDeclaredLength(*length);
    } catch (const EInputError& e) {
      throw Error(url_.text + ": " + e.message());
    }
  }
  // Already done when the answer has no body. Otherwise the body is read under the deadline set
  // before the header, so both together get one timeout.
  if (!parser.is_done()) {
    http::async_read(c.stream, c.buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
    run(c);
    if (ec) throw fail("reading the answer");
  }
  auto res = parser.release();
  const bool keep = res.keep_alive();
  HttpMessage out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
  out.body = std::move(res.body());
  if (!keep) connection_.reset();
  try {
    DecodeContentCoding(out, url_.text);
  } catch (const EInputError& e) {
    throw Error(e.message());
  }
  return out;
}

struct Runner::Clients {
  std::unique_ptr<HttpClient> target, old_url, new_url;
};

// At least one worker runs even when concurrency is 0, or Submit would wait for ever.
Runner::Runner(RunOptions options, std::function<void(ExchangeResult&&)> done)
    : options_(std::move(options)), done_(std::move(done)) {
  const unsigned n = std::max(1u, options_.concurrency);
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
}

Runner::~Runner() { Finish(); }

// Counts text sizes only. Submit adds this figure and Work subtracts it, so both must take it from
// the same unchanged exchange; Work therefore asks before Run gets its mutable reference.
std::size_t Runner::Held(const Exchange& ex) {
  auto size = [](const HttpMessage& m) {
    std::size_t n = m.method.size() + m.target.size() + m.body.size();
    for (const auto& [name, value] : m.headers) n += name.size() + value.size();
    return n;
  };
  return size(ex.request) + (ex.response ? size(*ex.response) : 0);
}

void Runner::Submit(Exchange&& exchange) {
  const std::size_t bytes = Held(exchange);
  std::unique_lock lock(mutex_);
  // One exchange larger than the whole budget still goes, alone.
  changed_.wait(lock, [&] {
    // With 4 workers at most 16 exchanges wait. held_bytes_ also counts those being run, as Work
    // gives the bytes back only after Run.
    return queue_.size() < 4 * workers_.size() &&
           (held_bytes_ == 0 || held_bytes_ + bytes <= options_.held_bytes);
  });
  held_bytes_ += bytes;
  queue_.emplace_back(++submitted_, std::move(exchange));
  // Submitters and workers wait on the same condition variable, so notify_one could wake the wrong
  // kind.
  changed_.notify_all();
}

void Runner::Finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

void Runner::Work() {
  Clients clients;
  if (options_.live) {
    clients.old_url = std::make_unique<HttpClient>(options_.old_url, options_.timeout, options_.keep_host);
    clients.new_url = std::make_unique<HttpClient>(options_.new_url, options_.timeout, options_.keep_host);
  } else {
    clients.target = std::make_unique<HttpClient>(options_.target, options_.timeout, options_.keep_host);
  }
  for (;;) {
    std::pair<std::size_t, Exchange> item;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // An empty queue here means closing_ is set; while exchanges are still queued, closing_
      // alone ends no worker.
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    changed_.notify_all();
    const std::size_t bytes = Held(item.second);
    ExchangeResult result = Run(clients, item.second, item.first);
    item.second = {};
    {
      std::lock_guard lock(mutex_);
      held_bytes_ -= bytes;
    }
    changed_.notify_all();
    // A lock of its own, so a slow callback does not keep other workers from the queue. Results
    // arrive in order of completion; the index keeps the order of submission.
    std::lock_guard lock(done_mutex_);
    done_(std::move(result));
  }
}

void Runner::Pace() {
  if (options_.rate <= 0) return;
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(pace_mutex_);
    // Each caller reserves its slot under the lock and sleeps outside it. At rate 4, two callers
    // at time 0 get 0 and 250 ms; after a pause the slot is now, so idle time builds up no burst.
    at = std::max(std::chrono::steady_clock::now(), next_send_);
    next_send_ = at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(1.0 / options_.rate));
  }
  std::this_thread::sleep_until(at);
}

namespace {
// Makes the rows of a list share one entry: a[3]/b and a[12]/b both become a/b.
std::string WithoutIndices(const std::string& path) { return std::regex_replace(path, std::regex(R"(\[\d+\])"), ""); }
}  // namespace

ExchangeResult Runner::Run(Clients& clients, Exchange& ex, std::size_t index) {
  ExchangeResult r;
  r.index = index;
  r.source = ex.source;
  r.method = ex.request.method;
  r.target = ex.request.target;
  const RequestedCall call = ReadRequestedCall(ex.request);
  r.operation = call.operation.empty() ? SoapActionOperation(ex.request) : call.operation;
  if (r.operation.empty())  // not a SOAP call (a WSDL document, a page): grouped by its path
    r.operation = ex.request.method + " " + ex.request.target.substr(0, ex.request.target.find('?'));
  if (!options_.allow_unsafe) {
    r.note = WhyNotSent(call, options_.unsafe_operations);
    if (!r.note.empty()) {
      r.verdict = Verdict::kSkipped;
      return r;
    }
  }
  if (!options_.live && !ex.response) {
    r.verdict = Verdict::kError;
    r.note = "no recorded answer to compare with";
    return r;
  }
  try {
    Comparison c;
    if (options_.live) {
      Pace();
      const HttpMessage old_answer = clients.old_url->Send(ex.request);
      // Holds this exchange's exact paths; learned_ holds them without indices, per operation, and
      // serves later comparisons by any worker.
      std::set<std::string> noisy;
      if (options_.learn_noise) {
        Pace();
        const HttpMessage again = clients.old_url->Send(ex.request);
        // Only nodes can be noise: a body that differs as bytes (not XML) is no node, and
        // answers that could not be compared teach nothing.
        const Comparison own = CompareResponses(old_answer, again, options_.compare);
        for (const auto& d : own.differences) {
          if (d.path == kBodyPath || !own.not_compared.empty()) continue;
          noisy.insert(d.path);
          std::lock_guard lock(learned_mutex_);
          learned_.emplace(r.operation, WithoutIndices(d.path));
        }
      }
      Pace();
      const HttpMessage new_answer = clients.new_url->Send(ex.request);
      c = CompareResponses(old_answer, new_answer, options_.compare, [&](const std::string& path) {
        if (noisy.count(path)) return true;
        std::lock_guard lock(learned_mutex_);
        return learned_.count({r.operation, WithoutIndices(path)}) > 0;
      });
    } else {
      Pace();
      const HttpMessage answer = clients.target->Send(ex.request);
      c = CompareResponses(*ex.response, answer, options_.compare);
    }
    r.verdict = c.verdict;
    r.differences = std::move(c.differences);
    r.note = std::move(c.not_compared);
  } catch (const std::exception& e) {  // one exchange's failure is its own result, not the run's
    r.verdict = Verdict::kError;
    r.note = DescribeException(e).second;
  }
  return r;
}

std::vector<std::pair<std::string, std::string>> Runner::LearnedNoise() const {
  std::lock_guard lock(learned_mutex_);
  return {learned_.begin(), learned_.end()};
}

}  // namespace kiv::compare
