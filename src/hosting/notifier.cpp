#include "hosting/notifier.h"

#include <chrono>

#include "hosting/registration.h"
#include "platform/socket.h"

namespace kiv::hosting {

using Clock = std::chrono::steady_clock;
constexpr auto kInterval = std::chrono::milliseconds(200);
constexpr auto kMinimumSleep = std::chrono::milliseconds(10);

Notifier::Notifier(AppLoop& main_loop, int port, std::string prog_id, std::string file_name,
                   Sender sender)
    : main_loop_(main_loop),
      port_(port),
      prog_id_(std::move(prog_id)),
      file_name_(std::move(file_name)),
      sender_(std::move(sender)) {}

Notifier::~Notifier() {
  active_ = false;
  if (thread_.joinable()) thread_.join();
}

Notifier::Sender Notifier::UdpSender(int udp_port) {
  return [udp_port](const std::string& datagram) {
    SendDatagram("127.0.0.1", udp_port, datagram);
  };
}

void Notifier::Send(char command) { sender_(AnnouncementText(command, port_, prog_id_, file_name_)); }

void Notifier::Start() {
  active_ = true;
  Send('R');  // a failure of the first datagram is a start-up failure
  thread_ = std::thread([this] { Pace(); });
}

void Notifier::Stop() {
  if (stopped_) return;
  stopped_ = true;
  active_ = false;
  try {
    Send('U');
  } catch (...) {
    // Nobody may be listening; the process ends either way.
  }
}

void Notifier::Pace() {
  while (active_) {
    const auto start = Clock::now();
    // The datagram goes out on the main thread; it checks the flag again there, so an
    // "R" can never follow the "U" that Stop() sends on that same thread.
    main_loop_.PostAndWait([this] {
      if (active_) {
        try {
          Send('R');
        } catch (...) {
          // Repeated announcements that fail are ignored.
        }
      }
    });
    const auto elapsed = Clock::now() - start;
    auto pause = kInterval - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
    if (pause < kMinimumSleep) pause = kMinimumSleep;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace kiv::hosting
