// The standalone HTTP/1.1 server: `kivdata --http=HOST:PORT`. Every request runs through
// the same request handler, module pool and web module as a relayed one, by way of
// HttpRequestAccess. Keep-alive, a body limit, read and idle timeouts, a bound on open
// connections and on the bytes of answers that callers have not read yet, and a graceful
// drain when the process is told to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "hosting/listener.h"
#include "hosting/request_handler.h"
#include "platform/config.h"
#include "platform/errors.h"

namespace kiv::hosting {

// A listening address that cannot be used: malformed, unresolvable or taken.
KIV_DECLARE_EXCEPTION(EHttpServerError, Exception);

// "127.0.0.1:8080", "[::1]:8080", "localhost:0" (port 0: the system picks one).
struct ListenAddress {
  std::string host;
  int port = 0;
};
// Throws EHttpServerError for a missing host or port, or a port out of range.
ListenAddress ParseListenAddress(const std::string& text);

// What the server counts for /metrics: its connections (refused: over max_connections),
// the bytes of answers made but not yet taken by their callers, and the answers refused
// because those bytes were over unsent_answer_bytes.
struct HttpServerCounts {
  ConnectionCounts connections;
  std::atomic<std::int64_t> unsent_answer_bytes{0};
  std::atomic<std::uint64_t> answers_refused{0};
};

class HttpServer {
 public:
  // Counts into `counts` when given (it must outlive the server), else into its own.
  HttpServer(RequestHandler& handler, HttpSettings settings, HttpServerCounts* counts = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds (the host may be a name; its first address is taken) and starts serving on
  // the settings' number of threads. Throws EHttpServerError.
  void Start(const ListenAddress& address);
  // The bound address and port, as "127.0.0.1:8080" or "[::1]:8080".
  std::string local_address() const;
  int port() const;

  // For the settings' drain_grace, keeps accepting and answers every request with
  // "Connection: close"; then stops accepting, closes connections that wait for a
  // further request, lets requests in flight finish (within drain_timeout), and stops
  // the threads. Returns false when the drain timeout ran out with connections still
  // open: they are cut, and a thread still inside a request is left running, so the
  // caller must end the process without releasing the request handler. Runs once; the
  // destructor calls it.
  bool Drain();

  struct State;  // shared with the connections

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kiv::hosting
