// The relay: an HTTP/1.1 server that forwards requests for /<ProgID>/... to the
// applications announcing that ProgID, and lists the applications at "/".
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/socket.h"
#include "relay/connection_pool.h"
#include "relay/directory.h"
#include "relay/forwarder.h"
#include "relay/launcher.h"
#include "relay/net.h"
#include "relay/options.h"
#include "relay/pages.h"

namespace kiv::relay {

// A request for a ProgID that is neither announced nor registered.
KIV_DECLARE_EXCEPTION(EUnknownApplication, Exception);

class RelayServer {
 public:
  using LogFn = std::function<void(std::string_view)>;

  // `log` receives one line per request and a few lines about applications.
  explicit RelayServer(RelayOptions options, LogFn log = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Reads the UDP port from the registry store, binds the HTTP and UDP sockets (throws
  // ESocketError or ERegistryError) and starts serving.
  void Start();
  // Stops accepting, ends every connection and waits for the threads; ends the
  // processes the relay started. Idempotent.
  void Stop();

  int http_port() const { return http_port_; }
  int udp_port() const { return udp_port_; }

  // Whether `prog_id` is announced or registered, so that a request for it can be
  // forwarded (a request for any other ProgID gets 404 before its body is read).
  bool Knows(const std::string& prog_id);
  // Runs one request on the application of `prog_id` (exposed for the HTTP layer).
  ForwardResponse Forward(const std::string& prog_id, const ForwardRequest& request);
  // The applications for the listing page; `note` gets a registry problem, if any.
  std::vector<ListedApp> ListApps(std::string& note);
  const RelayOptions& options() const { return options_; }
  void Log(std::string_view line) const { log_(line); }
  const StopSignal& stop_signal() const { return stop_; }

 private:
  struct Session {
    std::string peer;  // the client's address
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void UdpLoop();
  void ReapSessions(bool all);
  Instance ResolveInstance(const std::string& prog_id);

  const RelayOptions options_;
  const LogFn log_;
  StopSignal stop_;
  AppDirectory directory_;
  ConnectionPool pool_;
  Launcher launcher_;

  Socket listener_;
  Socket udp_;
  int http_port_ = 0;
  int udp_port_ = 0;
  std::thread acceptor_;
  std::thread udp_thread_;
  std::mutex sessions_mutex_;
  std::list<std::unique_ptr<Session>> sessions_;
};

}  // namespace kiv::relay
