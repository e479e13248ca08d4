/*
 * Brings a relay-hosted process up and down in a fixed order: registry entry, listener, then
 * announcements, with the exit steps withdrawing the announcement before the listener closes. The
 * two register-only and unregister-only modes leave after the registry work, so the exit steps
 * must cope with a listener and notifier that were never made.
 */
#include "hosting/relay_app.h"

#include "platform/log.h"

namespace kiv::hosting {

RelayApplication::RelayApplication(RequestHandler& handler, ClassFactory factory,
                                   RegistryStore registry, bool bind_any,
                                   ConnectionLimits limits)
    : handler_(handler),
      factory_(std::move(factory)),
      registry_(std::move(registry)),
      bind_any_(bind_any),
      limits_(limits) {}

bool RelayApplication::Initialize(AppLoop& main_loop, Notifier::Sender sender) {
  const std::string prog_id = factory_.prog_id();
  if (factory_.start_mode == StartMode::UnregisterOnly) {
    UnregisterApplication(registry_, prog_id);
    LogLine("Unregistered " + prog_id + " from " + registry_.path());
    return false;
  }
  RegisterApplication(registry_, prog_id, factory_.file_name);
  if (factory_.start_mode == StartMode::RegisterOnly) {
    LogLine("Registered " + prog_id + " = " + factory_.file_name + " in " + registry_.path());
    return false;
  }

  listener_ = std::make_unique<RequestListener>(handler_, limits_, &connection_counts_);
  // Must come before the notifier is built: the system picks the port during this call, and the
  // announcements carry it.
  listener_->Start(bind_any_);

  // "UDPPort" is read once, when the notifier is made.
  if (!sender) sender = Notifier::UdpSender(ReadUdpPort(registry_.Read()));
  notifier_ = std::make_unique<Notifier>(main_loop, listener_->port(), prog_id,
                                         factory_.file_name, std::move(sender));
  notifier_->Start();
  LogLine("Started " + prog_id + " on port " + std::to_string(listener_->port()) +
          " (" + (bind_any_ ? "all interfaces" : "loopback") + "), registry " + registry_.path());
  return true;
}

bool RelayApplication::RunExitSteps(std::chrono::milliseconds drain) {
  if (exited_) return true;
  // Set before the work, so the destructor's call returns at once even after a drain that timed
  // out.
  exited_ = true;
  if (notifier_) {
    notifier_->Stop();
    notifier_.reset();
  }
  if (listener_) {
    if (!listener_->Stop(drain)) {
      // A request still runs on its connection's thread, which uses the listener and
      // the pool: both stay for the process's end.
      LogLine("Connections still open after " + std::to_string(drain.count() / 1000) +
              " s were cut; stopped");
      // Given up without destruction: the listener's destructor calls Stop with no time limit and
      // would wait for the blocked thread.
      static_cast<void>(listener_.release());
      return false;
    }
    listener_.reset();
  }
  // Only now have the connection threads ended, so none still holds a pooled instance.
  handler_.ReleasePool();
  LogLine("Stopped " + factory_.prog_id());
  return true;
}

}  // namespace kiv::hosting
