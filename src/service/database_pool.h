// Lasting database connections: one pool per deployment serves every data module of the
// process (both hosting modes, every data call). A module takes an open connection when it
// is created and gives it back when it is freed; a login happens only when no idle
// connection is free.
//
// Bounds: never more than `pool_size` connections open at once. A taker that finds them all
// in use waits up to connect_timeout, then fails with EDatabaseError naming the exhausted
// pool and its size. pool_size 0 logs in for every module and logs out when it is freed.
//
// A connection goes back into the pool only clean: its transaction rolled back (nothing
// here writes) and no error seen on it; any doubt and it is closed. An idle connection is
// closed after pool_idle_timeout seconds. Logins hold no lock: up to pool_size of them run
// side by side, and a take's wait for a connection and its login share one connect_timeout.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/config.h"
#include "platform/db_connection.h"

namespace kiv::service {

// Errors counted by SQLSTATE class (a state's first two characters), for monitoring.
// Counting is one relaxed atomic increment: a slot for each class there can be.
class SqlStateClassCounts {
 public:
  void Count(std::string_view sqlstate) noexcept;
  // The classes counted at least once, in order, with their counts. A state that is no
  // SQLSTATE (none given, or other characters) is counted as "unknown".
  std::vector<std::pair<std::string, std::uint64_t>> Counted() const;

 private:
  static constexpr std::string_view kClassChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr std::size_t kUnknown = kClassChars.size() * kClassChars.size();
  std::array<std::atomic<std::uint64_t>, kUnknown + 1> counts_{};
};

// A snapshot of a pool's counters, for monitoring.
struct PoolStats {
  int open = 0;     // connections open now (idle + in use)
  int idle = 0;
  int in_use = 0;   // taken by a module, or logging in for one
  int waiting = 0;  // takes waiting now for a connection to come back
  std::uint64_t waits = 0;     // takes that had to wait for a connection to come back
  std::uint64_t logins = 0;    // successful logins
  std::uint64_t replaced = 0;  // connections found dead and closed
  // Database errors that failed a data call, by SQLSTATE class (see CountError).
  std::vector<std::pair<std::string, std::uint64_t>> errors;
};

// `stats` as series of the Prometheus text exposition format (kivdata_db_pool_* and
// kivdata_database_errors_total).
std::string PoolExposition(const PoolStats& stats);

// Logs in with `settings` (user name and password, read committed, bounded by
// connect_timeout). Throws EDbClientError with the client's message.
std::unique_ptr<db::Connection> LogIn(const DatabaseSettings& settings);

class DatabasePool {
 public:
  // Logs in, the login bounded by the given time.
  using Login = std::function<std::unique_ptr<db::Connection>(std::chrono::seconds)>;

  // The pool for `settings` (pool_size, pool_idle_timeout, connect_timeout).
  explicit DatabasePool(const DatabaseSettings& settings);
  // The same with another way to log in (tests).
  DatabasePool(const DatabaseSettings& settings, Login login);
  // Closes the idle connections. Connections still taken close when they come back.
  ~DatabasePool();
  DatabasePool(const DatabasePool&) = delete;
  DatabasePool& operator=(const DatabasePool&) = delete;

  struct Taken {
    std::unique_ptr<db::Connection> connection;
    bool reused = false;  // came from the idle list: its server may have gone since
  };
  // An idle connection (the one the calling thread gave back last, else the one given back
  // last), else a new login while below pool_size, else waits for one to come back or for
  // a slot to come free. The wait and the login after it take at most connect_timeout
  // together.
  Taken Take() { return Take(wait_timeout_); }
  // The same with `limit` in place of connect_timeout.
  Taken Take(std::chrono::seconds limit);
  // Closes `dead`, whose server has gone, with every idle connection (they went the same
  // way), and logs in anew in its place.
  Taken Replace(std::unique_ptr<db::Connection> dead);
  // Gives a taken connection back: kept when `clean` and it rolls back cleanly, else closed.
  void Return(std::unique_ptr<db::Connection> connection, bool clean) noexcept;

  // Whether the database can be reached, for a readiness probe: "" when it can, else why
  // not (the client's message). A probe never competes with calls for a connection:
  // - the outcome of the latest contact with the database within `recent` (a login, or a
  //   connection given back clean by a call or a probe) is the answer: fine, or the
  //   login's failure;
  // - else an idle connection is taken without waiting and given straight back;
  // - else, with connections in use (not merely logging in), they are at work for calls:
  //   reachable;
  // - else one login in a free slot, bounded by `login_limit`, kept for the next call; with
  //   no slot free, every one is a login still waiting for its answer: not reachable.
  std::string Reachability(std::chrono::seconds login_limit,
                           std::chrono::seconds recent = std::chrono::seconds(10));

  // From now on nothing is kept: idle connections close now, taken ones when they come
  // back, and later takes log in for one module each. For process shutdown.
  void Shutdown() noexcept;
  PoolStats Stats() const;
  // Counts an error that failed a data call on one of this pool's connections (or on
  // logging in for one) by its SQLSTATE class. Lock-free.
  void CountError(std::string_view sqlstate) noexcept { errors_.Count(sqlstate); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::unique_ptr<db::Connection> connection;
    Clock::time_point since;
    std::thread::id returned_by;
  };
  bool Keeping() const { return size_ > 0 && !shut_down_; }
  // Which idle connection a take gets (idle_ not empty, mutex_ held).
  std::deque<Idle>::iterator PickIdle();
  // A login in a new slot (`lock` held on entry, released on return), or in one already held.
  Taken LogInOne(std::unique_lock<std::mutex>& lock, std::chrono::seconds limit);
  Taken LogInHeld(std::chrono::seconds limit);
  // The failure of a take that found every connection in use for `limit`.
  EDatabaseError Exhausted(std::chrono::seconds limit) const;
  void CloseExpired();

  const int size_;
  const std::chrono::seconds idle_timeout_, wait_timeout_;
  const Login login_;

  mutable std::mutex mutex_;
  std::condition_variable returned_;  // a connection came back or a slot came free
  std::condition_variable reaper_wake_;
  std::deque<Idle> idle_;             // oldest first
  int in_use_ = 0;
  int logging_in_ = 0;  // of in_use_: slots whose login is under way
  bool shut_down_ = false;
  PoolStats counters_;
  SqlStateClassCounts errors_;
  // The latest contacts with the database, for Reachability.
  Clock::time_point last_success_{};
  Clock::time_point last_failure_{};
  std::string last_failure_message_;
  bool reaper_idle_ = false;  // the reaper waits without end: no connection was idle
  std::thread reaper_;  // closes expired idle connections; started with the first idle one
};

}  // namespace kiv::service
