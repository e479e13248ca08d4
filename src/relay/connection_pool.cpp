#include "relay/connection_pool.h"

#include "relay/forwarder.h"

namespace kiv::relay {

ConnectionPool::Lease ConnectionPool::Acquire(int port) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& idle = idle_[port];
    while (!idle.empty()) {
      std::unique_ptr<TimedStream> stream = std::move(idle.back());
      idle.pop_back();
      // Between requests the application sends nothing; anything readable is its
      // end of stream, and such a connection is closed rather than reused.
      if (!stream->HasPendingInput()) return {std::move(stream), true};
    }
  }
  try {
    return {std::make_unique<TimedStream>(ConnectTcp("127.0.0.1", port), stop_, timeout_), false};
  } catch (const ESocketError& e) {
    throw EServiceUnreachable(e.message());
  }
}

void ConnectionPool::Release(int port, std::unique_ptr<TimedStream> stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& idle = idle_[port];
  if (idle.size() < max_idle_per_port_) idle.push_back(std::move(stream));
}

void ConnectionPool::DropPort(int port) {
  std::vector<std::unique_ptr<TimedStream>> closing;
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto it = idle_.find(port); it != idle_.end()) {
    closing = std::move(it->second);
    idle_.erase(it);
  }
}

}  // namespace kiv::relay
