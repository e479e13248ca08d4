#include "service/database_pool.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/call_phases.h"
#include "service/deployment.h"

namespace kiv::service {

void SqlStateClassCounts::Count(std::string_view sqlstate) noexcept {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t first = sqlstate.size() >= 2 ? kClassChars.find(sqlstate[0]) : npos;
  const std::size_t second = sqlstate.size() >= 2 ? kClassChars.find(sqlstate[1]) : npos;
  const std::size_t slot = first == npos || second == npos ? kUnknown : first * kClassChars.size() + second;
  counts_[slot].fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::pair<std::string, std::uint64_t>> SqlStateClassCounts::Counted() const {
  constexpr std::size_t base = kClassChars.size();
  std::vector<std::pair<std::string, std::uint64_t>> counted;
  for (std::size_t slot = 0; slot < counts_.size(); ++slot) {
    const std::uint64_t n = counts_[slot].load(std::memory_order_relaxed);
    if (n == 0) continue;
    counted.emplace_back(slot == kUnknown ? std::string("unknown")
                                          : std::string{kClassChars[slot / base], kClassChars[slot % base]},
                         n);
  }
  return counted;
}

std::string PoolExposition(const PoolStats& stats) {
  std::string out;
  const auto series = [&out](const char* name, const char* type, const char* help, auto value) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
           name + " " + std::to_string(value) + "\n";
  };
  series("kivdata_db_pool_open_connections", "gauge", "Database connections open now.", stats.open);
  series("kivdata_db_pool_idle_connections", "gauge", "Open database connections waiting for a call.",
         stats.idle);
  series("kivdata_db_pool_in_use_connections", "gauge",
         "Database connections taken by a call, or logging in for one.", stats.in_use);
  series("kivdata_db_pool_waiting_calls", "gauge",
         "Calls waiting now for a connection to come back.", stats.waiting);
  series("kivdata_db_pool_waits_total", "counter",
         "Calls that waited for a connection to come back.", stats.waits);
  series("kivdata_db_pool_logins_total", "counter", "Successful database logins.", stats.logins);
  series("kivdata_db_pool_replaced_total", "counter",
         "Connections found dead and closed in favour of a fresh login.", stats.replaced);
  out += "# HELP kivdata_database_errors_total Database errors that failed a data call, by SQLSTATE "
         "class (the state's first two characters).\n# TYPE kivdata_database_errors_total counter\n";
  for (const auto& [sqlstate_class, count] : stats.errors) {
    out += "kivdata_database_errors_total{sqlstate_class=\"" + sqlstate_class + "\"} " + std::to_string(count) + "\n";
  }
  return out;
}

std::unique_ptr<db::Connection> LogIn(const DatabaseSettings& settings) {
  // Its session settings travel with the login (PgConnInfo).
  // A refused login carries hints on what to change in [database].
  const auto explained = [&settings](const EDbClientError& e) {
    return EDbClientError(ExplainLoginFailure(settings, e.message()), e.sqlstate());
  };
  if (settings.driver == "postgresql") {
    try {
      return std::make_unique<pg::Connection>(PgConnInfo(settings));
    } catch (const EDbClientError& e) {
      throw explained(e);
    }
  }
  auto connection = std::make_unique<odbc::Connection>();
  connection->SetLoginTimeout(settings.connect_timeout);
  try {
    connection->Connect(ConnectionString(settings), DriverTextCalls(settings));
  } catch (const EDbClientError& e) {
    throw explained(e);
  }
  if (DriverReadsUtf8(settings)) connection->ReadValuesAsUtf8();
  if (settings.driver == "mssql") {
    // Without this the server cuts large text at 4 KB; values are read whole.
    odbc::Statement(*connection).ExecDirect("SET TEXTSIZE 2147483647");
  }
  // SQLite is serializable by construction and refuses the attribute.
  if (settings.driver != "sqlite") connection->SetReadCommitted();
  return connection;
}

DatabasePool::DatabasePool(const DatabaseSettings& settings)
    : DatabasePool(settings, [settings](std::chrono::seconds limit) {
        DatabaseSettings bounded = settings;
        bounded.connect_timeout = static_cast<int>(limit.count());
        return LogIn(bounded);
      }) {}

DatabasePool::DatabasePool(const DatabaseSettings& settings, Login login)
    : size_(settings.pool_size),
      idle_timeout_(settings.pool_idle_timeout),
      wait_timeout_(settings.connect_timeout),
      login_(std::move(login)) {}

DatabasePool::~DatabasePool() {
  Shutdown();
  if (reaper_.joinable()) reaper_.join();
}

DatabasePool::Taken DatabasePool::Take(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + limit;
  bool waited = false;
  for (;;) {
    if (!idle_.empty()) {
      const auto picked = PickIdle();
      Taken taken{std::move(picked->connection), true};
      idle_.erase(picked);
      ++in_use_;
      lock.unlock();
      if (!taken.connection->dead()) return taken;
      taken.connection.reset();  // the driver already knows its server is gone
      lock.lock();
      --in_use_;
      ++counters_.replaced;
      continue;
    }
    if (!Keeping() || in_use_ < size_) {
      if (!waited) return LogInOne(lock, limit);
      // The wait and the login share `limit`: the login gets the whole seconds left.
      const auto left = std::chrono::floor<std::chrono::seconds>(deadline - Clock::now());
      if (left >= std::chrono::seconds(1)) return LogInOne(lock, left);
      throw Exhausted(limit);
    }
    if (!waited) ++counters_.waits;
    waited = true;
    ++counters_.waiting;
    const std::cv_status waited_out = returned_.wait_until(lock, deadline);
    --counters_.waiting;
    if (waited_out == std::cv_status::timeout && idle_.empty() && in_use_ >= size_ && Keeping()) {
      throw Exhausted(limit);
    }
  }
}

EDatabaseError DatabasePool::Exhausted(std::chrono::seconds limit) const {
  return EDatabaseError("The database connection pool is exhausted: all " + std::to_string(size_) +
                        " connections stayed in use for " + std::to_string(limit.count()) + " s");
}

// The connection this thread gave back last, else the one given back last; the oldest stay
// unused and expire. A thread that keeps to its connection keeps talking to the same server
// session, which served about 3% more calls at 8 connections on two cores than handing out
// whichever came back last (bench/rounds.sh; commit 4d77702 has the figures).
std::deque<DatabasePool::Idle>::iterator DatabasePool::PickIdle() {
  const std::thread::id me = std::this_thread::get_id();
  for (auto it = idle_.end(); it != idle_.begin();) {
    if ((--it)->returned_by == me) return it;
  }
  return idle_.end() - 1;
}

DatabasePool::Taken DatabasePool::LogInOne(std::unique_lock<std::mutex>& lock, std::chrono::seconds limit) {
  ++in_use_;  // the slot is held while logging in
  lock.unlock();
  return LogInHeld(limit);
}

DatabasePool::Taken DatabasePool::LogInHeld(std::chrono::seconds limit) {
  {
    std::lock_guard lock(mutex_);
    ++logging_in_;
  }
  try {
    // No lock is held: logins run side by side, each bounded by its own limit, and one
    // that gets no answer holds up nobody but its caller.
    std::unique_ptr<db::Connection> connection = [&] {
      const TimedPhase timed(&CallPhases::login);
      return login_(limit);
    }();
    std::lock_guard lock(mutex_);
    --logging_in_;
    ++counters_.logins;
    last_success_ = Clock::now();
    return Taken{std::move(connection), false};
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mutex_);
      --logging_in_;
      --in_use_;
      last_failure_ = Clock::now();
      last_failure_message_ = DescribeException(e).second;
    }
    returned_.notify_one();
    throw;
  }
}

DatabasePool::Taken DatabasePool::Replace(std::unique_ptr<db::Connection> dead) {
  std::deque<Idle> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(idle_);
    counters_.replaced += 1 + gone.size();
  }
  dead.reset();
  gone.clear();
  return LogInHeld(wait_timeout_);  // in the slot `dead` held
}

void DatabasePool::Return(std::unique_ptr<db::Connection> connection, bool clean) noexcept {
  if (!connection) return;
  if (clean && Keeping()) {
    try {
      // Ends the driver's implicit transaction (PostgreSQL keeps one for a cursor); a
      // connection that cannot is not reused.
      connection->Rollback();
    } catch (const std::exception&) {
      clean = false;
    }
  }
  std::unique_lock lock(mutex_);
  --in_use_;
  if (clean) last_success_ = Clock::now();  // the call, and the rollback, went through
  bool wake_reaper = false;
  if (clean && Keeping()) {
    idle_.push_back(Idle{std::move(connection), Clock::now(), std::this_thread::get_id()});
    if (!reaper_.joinable()) reaper_ = std::thread([this] { CloseExpired(); });
    // The reaper sleeps until the oldest idle connection it saw expires, or without end
    // when it saw none. Only then does it need waking: a connection returned meanwhile
    // expires later than the one it waits for (it looks again when that time comes), and
    // waking a thread on every call costs a switch to it and back.
    wake_reaper = reaper_idle_;
    reaper_idle_ = false;
  }
  lock.unlock();
  returned_.notify_one();
  if (wake_reaper) reaper_wake_.notify_one();
  connection.reset();  // logs out, outside the pool's lock
}

std::string DatabasePool::Reachability(std::chrono::seconds login_limit, std::chrono::seconds recent) {
  std::unique_lock lock(mutex_);
  const Clock::time_point latest = std::max(last_success_, last_failure_);
  if (latest != Clock::time_point{} && Clock::now() - latest < recent) {
    return last_success_ >= last_failure_ ? std::string() : last_failure_message_;
  }
  while (!idle_.empty()) {
    const auto picked = PickIdle();
    std::unique_ptr<db::Connection> connection = std::move(picked->connection);
    idle_.erase(picked);
    ++in_use_;
    lock.unlock();
    const bool alive = !connection->dead();
    Return(std::move(connection), alive);
    lock.lock();
    if (!alive) {
      ++counters_.replaced;
      continue;
    }
    if (last_success_ >= last_failure_) return {};
  }
  // Connections at work for calls: each came from a login or a call that went through, and
  // a call that loses one logs in again, which tells of a database that is gone.
  if (in_use_ > logging_in_) return {};
  if (Keeping() && in_use_ >= size_) {
    return "Every connection of the pool is logging in, and no login has been answered yet";
  }
  try {
    Taken taken = LogInOne(lock, login_limit);
    Return(std::move(taken.connection), /*clean=*/true);
    return {};
  } catch (const std::exception& e) {
    return DescribeException(e).second;
  }
}

void DatabasePool::CloseExpired() {
  std::unique_lock lock(mutex_);
  while (!shut_down_) {
    if (idle_.empty()) {
      reaper_idle_ = true;
      reaper_wake_.wait(lock);
      continue;
    }
    const auto expiry = idle_.front().since + idle_timeout_;
    if (Clock::now() < expiry) {
      reaper_wake_.wait_until(lock, expiry);
      continue;
    }
    std::vector<std::unique_ptr<db::Connection>> expired;
    while (!idle_.empty() && idle_.front().since + idle_timeout_ <= Clock::now()) {
      expired.push_back(std::move(idle_.front().connection));
      idle_.pop_front();
    }
    lock.unlock();
    expired.clear();
    lock.lock();
  }
}

void DatabasePool::Shutdown() noexcept {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    idle.swap(idle_);
  }
  reaper_wake_.notify_all();
  returned_.notify_all();
}

PoolStats DatabasePool::Stats() const {
  PoolStats s;
  {
    std::lock_guard lock(mutex_);
    s = counters_;
    s.idle = static_cast<int>(idle_.size());
    s.in_use = in_use_;
  }
  s.open = s.idle + s.in_use;
  s.errors = errors_.Counted();
  return s;
}

}  // namespace kiv::service
