#include "relay/http_session.h"

#include <sys/socket.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "hosting/http_gateway.h"
#include "platform/text.h"
#include "relay/server.h"

namespace kiv::relay {
namespace {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::uint32_t kHeaderLimit = 32 * 1024;

struct Answer {
  Response response;
  bool close = false;  // end the connection after this answer, whatever the client asked
};

Answer Page(unsigned version, http::status status, std::string body, bool close = false) {
  Response res{status, version};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = std::move(body);
  return {std::move(res), close};
}

Answer ErrorAnswer(unsigned version, http::status status, std::string_view message, bool close = false) {
  const std::string reason(http::obsolete_reason(status));
  return Page(version, status, ErrorPage(static_cast<int>(status), reason, message), close);
}

// The current time in the HTTP date format, "Tue, 15 Dec 2026 04:30:00 GMT".
std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// For the log: control and non-ASCII bytes escaped, long targets cut.
std::string LogSafe(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s.substr(0, 300)) {
    if (c < 0x21 || c >= 0x7F || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > 300) out += "...";
  return out;
}

Answer FromApplication(const Request& req, ForwardResponse&& fwd) {
  if (fwd.status < 200 || fwd.status > 999) {
    return ErrorAnswer(req.version(), http::status::bad_gateway,
                       "The application answered with the invalid status " + std::to_string(fwd.status) + ".");
  }
  Response res;
  res.version(req.version());
  res.result(static_cast<unsigned>(fwd.status));
  if (!fwd.reason.empty()) res.reason(fwd.reason);
  for (auto& [name, value] : fwd.headers) res.insert(name, value);
  res.body() = std::move(fwd.body);
  return {std::move(res), false};
}

// The ProgID that a decoded path other than "/" names: its first segment.
std::string ProgIdOf(const std::string& path) {
  const std::size_t slash = path.find('/', 1);
  return path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
}

Answer UnknownApplication(unsigned version, const std::string& prog_id, bool close = false) {
  return ErrorAnswer(version, http::status::not_found,
                     "No application is registered or running under the ProgID \"" + prog_id +
                         "\".",
                     close);
}

Answer Forward(RelayServer& server, Request& req, std::string_view raw_path,
               std::string_view query, std::string path, const std::string& peer) {
  const std::string prog_id = ProgIdOf(path);
  const std::size_t raw_slash = raw_path.find('/', 1);

  ForwardRequest fr;
  fr.method = std::string(req.method_string());
  fr.protocol_version = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  fr.url = std::string(raw_path);
  fr.query = std::string(query);
  fr.path_info = std::move(path);
  fr.script_name = std::string(raw_path.substr(0, raw_slash));
  fr.remote_address = peer;
  fr.server_port = server.http_port();
  for (const auto& field : req) fr.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  fr.body = std::move(req.body());  // up to the body limit: not copied

  try {
    return FromApplication(req, server.Forward(prog_id, fr));
  } catch (const EUnknownApplication& e) {
    return ErrorAnswer(req.version(), http::status::not_found, e.message());
  } catch (const EBadGateway& e) {
    server.Log(prog_id + ": " + e.type_name() + ": " + e.message());
    return ErrorAnswer(req.version(), http::status::bad_gateway,
                       "The request could not be completed by " + prog_id + ". " + e.message());
  }
}

// Decides the answer to one complete request.
Answer Handle(RelayServer& server, Request& req, const std::string& peer) {
  const std::string_view target(req.target().data(), req.target().size());
  if (target.empty() || target.front() != '/') {
    return ErrorAnswer(req.version(), http::status::bad_request,
                       "The request target must be a path beginning with \"/\".", true);
  }
  if (req.version() == 11 && req.find(http::field::host) == req.end()) {
    return ErrorAnswer(req.version(), http::status::bad_request, "The request has no Host header.", true);
  }
  const std::size_t q = target.find('?');
  const std::string_view raw_path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  std::optional<std::string> path = hosting::DecodeRequestPath(raw_path);
  if (!path) {
    return ErrorAnswer(req.version(), http::status::bad_request, "The path holds an invalid escape.", true);
  }

  try {
    if (*path == "/") {
      if (req.method() != http::verb::get && req.method() != http::verb::head) {
        Answer a = ErrorAnswer(req.version(), http::status::method_not_allowed,
                               "The application listing can only be read with GET.");
        a.response.set(http::field::allow, "GET, HEAD");
        return a;
      }
      std::string note;
      const auto apps = server.ListApps(note);
      return Page(req.version(), http::status::ok, ListingPage(apps, note));
    }
    return Forward(server, req, raw_path, query, std::move(*path), peer);
  } catch (const ERelayStopped&) {
    return ErrorAnswer(req.version(), http::status::service_unavailable, "The relay is stopping.", true);
  } catch (const std::exception& e) {
    const auto [type, message] = DescribeException(e);
    server.Log("request failed with " + type + ": " + message);
    return ErrorAnswer(req.version(), http::status::internal_server_error, type + ": " + message);
  }
}

// Reads and drops what the client still sends (at most a moment and a few MiB), so
// that closing does not reset the connection before it has read our answer.
void LingeringClose(TimedStream& stream, const StopSignal& stop) {
  ::shutdown(stream.socket().fd(), SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buffer[16384];
  std::size_t total = 0;
  while (total < (4u << 20) && std::chrono::steady_clock::now() < deadline) {
    if (WaitFor(stream.socket().fd(), false, stop, std::chrono::milliseconds(500)) != WaitResult::kReady) return;
    const ssize_t n = ::recv(stream.socket().fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    if (n > 0) total += static_cast<std::size_t>(n);
  }
}

bool IsHttpError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// The ProgID of a request whose head names one that the relay neither knows running nor
// finds registered; nullopt for every other request (the listing, a path the full
// handling refuses, a known ProgID).
std::optional<std::string> UnknownProgId(RelayServer& server, const Request& head) {
  const std::string_view target(head.target().data(), head.target().size());
  if (target.empty() || target.front() != '/') return std::nullopt;
  if (head.version() == 11 && head.find(http::field::host) == head.end()) return std::nullopt;
  const std::optional<std::string> path = hosting::DecodeRequestPath(target.substr(0, target.find('?')));
  if (!path || *path == "/") return std::nullopt;
  std::string prog_id = ProgIdOf(*path);
  try {
    if (server.Knows(prog_id)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // a registry problem is reported by the full handling
  }
  return prog_id;
}

// Waits for the first byte of the next request on a kept-alive connection, for as long
// as a client may stay silent. False when none comes.
bool WaitForRequest(TimedStream& stream, RelayServer& server) {
  switch (WaitFor(stream.socket().fd(), false, server.stop_signal(), server.options().client_timeout)) {
    case WaitResult::kReady: return true;
    default: return false;
  }
}

}  // namespace

void RefuseConnection(Socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  [[maybe_unused]] const auto n = ::send(socket.fd(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void ServeHttpConnection(RelayServer& server, Socket socket) {
  const std::string peer = PeerAddress(socket);
  TimedStream stream(std::move(socket), server.stop_signal(), server.options().client_timeout);
  boost::beast::flat_buffer buffer;
  buffer.reserve(8192);  // most requests' head and body in one read

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(server.options().max_body);
    boost::system::error_code ec;

    // The head, and then the body, must each arrive whole within the client time-out,
    // however the client spaces its bytes.
    stream.SetDeadline(std::nullopt);
    if (buffer.size() == 0 && !WaitForRequest(stream, server)) return;
    stream.SetDeadline(std::chrono::steady_clock::now() + server.options().client_timeout);
    http::read_header(stream, buffer, parser, ec);
    const auto started = std::chrono::steady_clock::now();
    // A Transfer-Encoding that does not end in chunked leaves the body's length unknown;
    // guessing it would let one request hide inside another. Refuse it and close.
    const bool unknown_length =
        !ec && parser.get().count(http::field::transfer_encoding) > 0 && !parser.chunked();
    // A request for a ProgID that nothing serves is answered before its body is read.
    std::optional<std::string> unknown_app;
    if (!ec && !unknown_length) unknown_app = UnknownProgId(server, parser.get());
    if (!ec && !unknown_length && !unknown_app) {
      stream.SetDeadline(std::chrono::steady_clock::now() + server.options().client_timeout);
      const auto& header = parser.get();
      if (header.version() == 11 &&
          boost::beast::iequals(header[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        http::write(stream, go_on, ec);
        if (ec) return;
      }
      http::read(stream, buffer, parser, ec);
    }

    Answer answer;
    std::string method = "-";
    std::string target = "-";
    if (unknown_length) {
      answer = ErrorAnswer(11, http::status::bad_request,
                           "The request's Transfer-Encoding leaves its length unknown.", true);
    } else if (unknown_app) {
      // The body stays unread, so the connection cannot carry another request.
      answer = UnknownApplication(parser.get().version(), *unknown_app, true);
    } else if (!ec) {
      Request& req = parser.get();
      method = std::string(req.method_string());
      target = std::string(req.target());
      answer = Handle(server, req, peer);
      answer.response.keep_alive(req.keep_alive() && !answer.close);
    } else if (ec == http::error::body_limit) {
      answer = ErrorAnswer(11, http::status::payload_too_large,
                           "The request body is larger than " + std::to_string(server.options().max_body) +
                               " bytes.", true);
    } else if (ec == http::error::header_limit) {
      answer = ErrorAnswer(11, http::status::request_header_fields_too_large,
                           "The request header is too large.", true);
    } else if (IsHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      answer = ErrorAnswer(11, http::status::bad_request, "The request is not well-formed HTTP.", true);
    } else {
      return;  // closed, silent too long, or the relay is stopping
    }
    if (parser.is_header_done()) {
      method = std::string(parser.get().method_string());
      target = std::string(parser.get().target());
    }
    if (answer.close) answer.response.keep_alive(false);

    Response& res = answer.response;
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
    const bool head = parser.is_header_done() && parser.get().method() == http::verb::head;
    const unsigned code = res.result_int();
    const std::size_t bytes = res.body().size();
    if (code == 204 || code == 304) {
      res.body().clear();
    } else {
      res.content_length(bytes);
    }
    if (head || code == 204 || code == 304) {
      http::response_serializer<http::string_body> serializer{res};
      http::write_header(stream, serializer, ec);
    } else {
      http::write(stream, res, ec);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started).count();
    server.Log(method + " " + LogSafe(target) + " " + std::to_string(code) + " " +
               std::to_string(head ? 0 : bytes) + " bytes " + std::to_string(ms) + " ms");
    if (ec) return;
    if (!res.keep_alive()) {
      if (answer.close) {
        LingeringClose(stream, server.stop_signal());
      } else {
        ::shutdown(stream.socket().fd(), SHUT_WR);
      }
      return;
    }
  }
}

}  // namespace kiv::relay
