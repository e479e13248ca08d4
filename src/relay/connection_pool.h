// Block-protocol connections to the applications, kept open between requests. Each
// request holds one connection of its own for as long as it runs, so requests to one
// application run in parallel on as many connections as are needed.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "relay/net.h"

namespace kiv::relay {

class ConnectionPool {
 public:
  struct Lease {
    std::unique_ptr<TimedStream> stream;
    bool reused = false;  // taken from the idle connections rather than newly opened
  };

  // `timeout`: how long an application may stay silent within a request.
  ConnectionPool(const StopSignal& stop, std::chrono::milliseconds timeout,
                 std::size_t max_idle_per_port = 32)
      : stop_(stop), timeout_(timeout), max_idle_per_port_(max_idle_per_port) {}

  // An idle connection to 127.0.0.1:`port`, else a new one. Throws EServiceUnreachable.
  Lease Acquire(int port);
  // Gives back a connection whose last request ended cleanly.
  void Release(int port, std::unique_ptr<TimedStream> stream);
  // Closes the idle connections to `port` (its application has gone).
  void DropPort(int port);

 private:
  const StopSignal& stop_;
  const std::chrono::milliseconds timeout_;
  const std::size_t max_idle_per_port_;
  std::mutex mutex_;
  std::map<int, std::vector<std::unique_ptr<TimedStream>>> idle_;
};

}  // namespace kiv::relay
