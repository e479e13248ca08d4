#include "hosting/admin_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <optional>
#include <thread>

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

}  // namespace

struct AdminServer::State {
  MetricsText metrics;
  ReadinessCheck readiness;
  std::atomic<bool> draining{false};
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  void Accept();
  http::response<http::string_body> Answer(const http::request<http::empty_body>& request) const;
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
      self->response_ = self->state_.Answer(self->parser_.get());
      self->response_.keep_alive(false);
      http::async_write(self->stream_, self->response_,
                        [self](error_code, std::size_t) { self->Close(); });
    });
  }

 private:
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
};

}  // namespace

http::response<http::string_body> AdminServer::State::Answer(const http::request<http::empty_body>& request) const {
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
    std::string problem = draining ? "draining" : "";
    try {
      if (problem.empty()) problem = readiness();
    } catch (const std::exception& e) {
      problem = DescribeException(e).second;
    }
    if (!problem.empty()) response.result(http::status::service_unavailable);
    response.body() = problem.empty() ? "ready\n" : problem + "\n";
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
    if (!ec) std::make_shared<AdminSession>(*this, std::move(socket))->Start();
    Accept();
  });
}

AdminServer::AdminServer(MetricsText metrics, ReadinessCheck readiness)
    : state_(std::make_shared<State>()) {
  state_->metrics = std::move(metrics);
  state_->readiness = std::move(readiness);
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

}  // namespace kiv::hosting
