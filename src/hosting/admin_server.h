// The operators' listener ([admin] listen = HOST:PORT, in both modes): GET /metrics in the
// Prometheus text format, /healthz (200 while the process serves) and /readyz (200 when
// a database connection can be had, else 503 with the driver's message; 503 "draining"
// once the process is stopping; within a second whatever the database does, and never
// holding up the other paths). It has an address of its own and serves nothing else; the
// service's routes never serve these paths.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hosting/http_server.h"

namespace kiv::hosting {

class AdminServer {
 public:
  // The /metrics text, made per request.
  using MetricsText = std::function<std::string()>;
  // "" when a database connection can be had, else why not (the driver's message). Runs
  // on a thread of its own, one check at a time.
  using ReadinessCheck = std::function<std::string()>;

  AdminServer(MetricsText metrics, ReadinessCheck readiness);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // A line /readyz adds under its answer, but for "draining" (what the database link is);
  // call before Start.
  void SetReadyDetail(std::string line);

  // Binds and serves on a thread of its own. Throws EHttpServerError.
  void Start(const ListenAddress& address);
  std::string local_address() const;
  int port() const;

  // From now on /readyz answers 503 "draining", so that a balancer that probes it sends
  // no new calls while the service drains. Any thread.
  void SetDraining();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kiv::hosting
