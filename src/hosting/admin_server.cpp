#include "hosting/admin_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/log.h"

namespace kiv::hosting {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Operators' requests are small and few: each connection gets one request, briefly.
constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// /readyz answers within this, whatever the database does.
constexpr auto kReadinessLimit = std::chrono::seconds(1);
// After a failed accept (descriptors used up, ...), the next try waits this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

bool IsReadinessProbe(const http::request<http::empty_body>& request) {
  const std::string_view target(request.target().data(), request.target().size());
  return (request.method() == http::verb::get || request.method() == http::verb::head) &&
         target.substr(0, target.find('?')) == "/readyz";
}

// Runs readiness checks on a thread of their own, so that a database that does not answer
// holds up neither /healthz nor /metrics. Checks run one at a time; every probe that came
// while one ran gets the next one's result.
class ReadinessChecks {
 public:
  using Done = std::function<void(const std::string& problem)>;

  explicit ReadinessChecks(AdminServer::ReadinessCheck check) : check_(std::move(check)) {}
  // Waits for a check under way (bounded by the check's own limits).
  ~ReadinessChecks() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Calls `done` with the result of a check that starts from now on, on the checks' thread.
  void Request(Done done) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(done));
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      std::vector<Done> batch;
      batch.swap(waiting_);
      lock.unlock();
      std::string problem;
      try {
        problem = check_();
      } catch (const std::exception& e) {
        problem = DescribeException(e).second;
      }
      for (const Done& done : batch) done(problem);
      batch.clear();
      lock.lock();
    }
  }

  const AdminServer::ReadinessCheck check_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Done> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

struct AdminServer::State {
  explicit State(ReadinessCheck readiness) : readiness_checks(std::move(readiness)) {}

  MetricsText metrics;
  std::string ready_detail;  // set before the thread starts, read-only after
  std::atomic<bool> draining{false};
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry_timer;
  bool accept_failing = false;
  std::thread thread;
  // Destroyed before the I/O context: a check's pending answers hold sockets of it.
  ReadinessChecks readiness_checks;

  void Accept();
  // The answer to `request`; for /readyz, `problem` is the readiness check's result.
  http::response<http::string_body> Answer(const http::request<http::empty_body>& request,
                                           const std::string& problem = {}) const;
};

namespace {

class AdminSession : public std::enable_shared_from_this<AdminSession> {
 public:
  AdminSession(AdminServer::State& state, tcp::socket socket) : state_(state), stream_(std::move(socket)) {}

  void Start() {
    parser_.header_limit(kHeaderLimit);
    parser_.body_limit(0);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->Close();
      // A stopping process is not ready, whatever its database says.
      if (IsReadinessProbe(self->parser_.get()) && !self->state_.draining) return self->CheckReadiness();
      self->Respond(self->state_.Answer(self->parser_.get()));
    });
  }

 private:
  // Answers with the check's result, or after kReadinessLimit without it.
  void CheckReadiness() {
    stream_.expires_never();
    readiness_timer_.expires_after(kReadinessLimit);
    readiness_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) {
        self->AnswerReadiness("No database connection could be had within " +
                              std::to_string(kReadinessLimit.count()) + " s");
      }
    });
    state_.readiness_checks.Request([self = shared_from_this()](const std::string& problem) {
      asio::post(self->stream_.get_executor(), [self, problem] { self->AnswerReadiness(problem); });
    });
  }

  void AnswerReadiness(const std::string& problem) {
    if (answered_) return;
    answered_ = true;
    readiness_timer_.cancel();
    Respond(state_.Answer(parser_.get(), problem));
  }

  void Respond(http::response<http::string_body> response) {
    response_ = std::move(response);
    response_.keep_alive(false);
    stream_.expires_after(kRequestTimeout);
    http::async_write(stream_, response_, [self = shared_from_this()](error_code, std::size_t) { self->Close(); });
  }

  void Close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  AdminServer::State& state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> response_;
  asio::steady_timer readiness_timer_{stream_.get_executor()};
  bool answered_ = false;
};

}  // namespace

http::response<http::string_body> AdminServer::State::Answer(const http::request<http::empty_body>& request,
                                                             const std::string& problem) const {
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  const std::string_view target(request.target().data(), request.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET, HEAD");
    response.body() = "Only GET and HEAD are served here.\n";
  } else if (path == "/metrics") {
    response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.body() = metrics();
  } else if (path == "/healthz") {
    response.body() = "ok\n";
  } else if (path == "/readyz") {
    const std::string reason = draining ? "draining" : problem;
    if (!reason.empty()) response.result(http::status::service_unavailable);
    response.body() = reason.empty() ? "ready\n" : reason + "\n";
    // What the database link is, beside the database's readiness (not while draining).
    if (!draining && !ready_detail.empty()) response.body() += ready_detail + "\n";
  } else {
    response.result(http::status::not_found);
    response.body() = "Served here: /metrics, /healthz, /readyz.\n";
  }
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

void AdminServer::State::Accept() {
  acceptor->async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or the like: the connection waits in the backlog until a
      // retry finds room, instead of the thread spinning on the same failure.
      if (!accept_failing) LogLine("Admin listener: accept failed: " + ec.message() + "; retrying");
      accept_failing = true;
      retry_timer->expires_after(kAcceptRetry);
      retry_timer->async_wait([this](error_code wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    accept_failing = false;
    std::make_shared<AdminSession>(*this, std::move(socket))->Start();
    Accept();
  });
}

AdminServer::AdminServer(MetricsText metrics, ReadinessCheck readiness)
    : state_(std::make_shared<State>(std::move(readiness))) {
  state_->metrics = std::move(metrics);
}

AdminServer::~AdminServer() {
  if (!state_->thread.joinable()) return;
  state_->ioc.stop();
  state_->thread.join();
}

void AdminServer::Start(const ListenAddress& address) {
  State& s = *state_;
  error_code ec;
  tcp::resolver resolver(s.ioc);
  const auto results = resolver.resolve(address.host, std::to_string(address.port), tcp::resolver::passive, ec);
  if (ec || results.empty()) throw EHttpServerError("Could not resolve " + address.host + ": " + ec.message());
  tcp::acceptor acceptor(s.ioc);
  const tcp::endpoint wanted = results.begin()->endpoint();
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw EHttpServerError("Could not listen on " + address.host + ":" + std::to_string(address.port) +
                                 " for [admin]: " + ec.message());
  s.acceptor.emplace(std::move(acceptor));
  s.retry_timer.emplace(s.ioc);
  s.Accept();
  s.thread = std::thread([state = state_] {
    for (;;) {
      try {
        state->ioc.run();
        return;
      } catch (const std::exception& e) {
        const auto [type, message] = DescribeException(e);
        LogLine("Admin listener: " + type + ": " + message);
      }
    }
  });
}

std::string AdminServer::local_address() const {
  const tcp::endpoint e = state_->acceptor->local_endpoint();
  const std::string a = e.address().to_string();
  return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

int AdminServer::port() const { return state_->acceptor->local_endpoint().port(); }

void AdminServer::SetDraining() { state_->draining = true; }

void AdminServer::SetReadyDetail(std::string line) { state_->ready_detail = std::move(line); }

}  // namespace kiv::hosting
