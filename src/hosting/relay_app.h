// The application object of a relay-hosted executable: its start steps (registration,
// listener, announcements) and its exit steps, in their fixed order.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "hosting/listener.h"
#include "hosting/notifier.h"
#include "hosting/registration.h"
#include "hosting/request_handler.h"
#include "platform/app_loop.h"
#include "platform/registry_store.h"

namespace kiv::hosting {

// What the relay class factory knows: the class name, the executable, the start mode.
struct ClassFactory {
  std::string class_name;
  std::string file_name;
  StartMode start_mode = StartMode::Normal;

  std::string prog_id() const { return ProgIdFor(file_name, class_name); }
};

class RelayApplication {
 public:
  // The listener binds every interface when `bind_any` (else loopback).
  RelayApplication(RequestHandler& handler, ClassFactory factory, RegistryStore registry,
                   bool bind_any, ConnectionLimits limits = {});
  ~RelayApplication() { RunExitSteps(); }
  RelayApplication(const RelayApplication&) = delete;
  RelayApplication& operator=(const RelayApplication&) = delete;

  // The start steps, on the main thread. Returns false when the start mode ends the
  // process right after the registry work. Throws on any start-up failure.
  // `sender` replaces the UDP sender (tests).
  bool Initialize(AppLoop& main_loop, Notifier::Sender sender = nullptr);

  // The exit steps: one "U", stop the listener (closing every connection and waiting for
  // their threads, at most `drain`), release the request handler's pool. Runs once.
  // Returns false when a connection's thread was still running after `drain`: the pool
  // stays, and the caller must end the process.
  bool RunExitSteps(std::chrono::milliseconds drain = std::chrono::milliseconds::max());

  int port() const { return listener_ ? listener_->port() : 0; }
  // The listener's relay connections; there from construction, so a monitor may read them
  // before the listener starts and after it has stopped.
  const ConnectionCounts& connection_counts() const { return connection_counts_; }
  const ClassFactory& factory() const { return factory_; }

 private:
  RequestHandler& handler_;
  ClassFactory factory_;
  RegistryStore registry_;
  bool bind_any_;
  ConnectionLimits limits_;
  ConnectionCounts connection_counts_;
  std::unique_ptr<RequestListener> listener_;
  std::unique_ptr<Notifier> notifier_;
  bool exited_ = false;
};

}  // namespace kiv::hosting
