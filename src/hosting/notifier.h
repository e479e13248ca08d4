// Announces the listener's port to the relay: one "R" datagram about every 200 ms while
// the application runs, one "U" when it stops. Every datagram is sent on the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/app_loop.h"

namespace kiv::hosting {

class Notifier {
 public:
  // Sends one datagram's text; the default sends UDP to 127.0.0.1:udp_port.
  using Sender = std::function<void(const std::string& datagram)>;

  Notifier(AppLoop& main_loop, int port, std::string prog_id, std::string file_name,
           Sender sender);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // On the main thread: set active, send one "R" now, start the pacing thread.
  void Start();
  // On the main thread: clear the flag and send one "U". No "R" follows it.
  void Stop();

  static Sender UdpSender(int udp_port);

 private:
  void Send(char command);
  void Pace();

  AppLoop& main_loop_;
  int port_;
  std::string prog_id_;
  std::string file_name_;
  Sender sender_;
  std::atomic<bool> active_{false};
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace kiv::hosting
