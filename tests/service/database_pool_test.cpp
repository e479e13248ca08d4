// The connection pool behind every data call, against real databases (see db_fixture.h):
// logins reused, dead connections replaced, statements cut off, the bound on connections,
// per-call logins with pool_size 0, and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/module_lock.h"
#include "service/data_module.h"
#include "service/db_fixture.h"
#include "service/kivdata_impl.h"

namespace kiv {
namespace {

using service::PoolStats;

class Pool : public test::DbTest {
 protected:
  // Deploys the test's database with pool settings of its own.
  void SetUp() override {
    test::DbTest::SetUp();
  }
  void Deploy(int pool_size, int query_timeout = 30, int connect_timeout = 10,
              int idle_timeout = 60) {
    DatabaseSettings s = settings_;
    s.pool_size = pool_size;
    s.query_timeout = query_timeout;
    s.connect_timeout = connect_timeout;
    s.pool_idle_timeout = idle_timeout;
    SetDeploymentSettings(s, test::TestRegional());
  }
  void CreateTable() {
    CreateForwardMail({{"ID", "integer"}, {"Name", "varchar(50)"}});
    Insert("(1, 'a'), (2, 'b')");
  }
  std::string RowA() {
    return std::string(TKivData::kListHeader) + "<KivData><" + Col("ID") + ">1</" + Col("ID") +
           "></KivData><KivData><" + Col("Name") + ">a</" + Col("Name") + "></KivData>" +
           std::string(TKivData::kListFooter);
  }
  // Waits briefly for the server (or the file) to show `expected` sessions.
  int SessionsSettlingAt(int expected) {
    int sessions = -1;
    for (int i = 0; i < 50 && sessions != expected; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sessions = OtherSessions();
    }
    return sessions;
  }
};
KIV_DB_BACKENDS(Pool);

// Many calls, one after another or a few at once: the logins are bounded by the pool, not
// by the calls, and every call reads the same current data.
TEST_P(Pool, CallsReuseLogins) {
  CreateTable();
  struct Case {
    int pool_size, threads, calls_each, max_logins;
  };
  for (const Case c : {Case{8, 1, 20, 1}, Case{2, 4, 10, 2}, Case{0, 1, 3, 3}}) {
    SCOPED_TRACE("pool_size " + std::to_string(c.pool_size) + ", " +
                 std::to_string(c.threads) + " threads");
    Deploy(c.pool_size);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < c.calls_each; ++k) {
          if (TKivData().GetUserData("a") != RowA()) ++wrong;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    const PoolStats stats = DatabasePoolStats();
    EXPECT_LE(stats.logins, static_cast<std::uint64_t>(c.max_logins));
    EXPECT_EQ(stats.in_use, 0);
    if (c.pool_size == 0) {
      EXPECT_EQ(stats.logins, 3u);  // one login per call, logged out after each
      EXPECT_EQ(stats.open, 0);
      EXPECT_EQ(SessionsSettlingAt(0), 0);
    } else {
      EXPECT_EQ(SessionsSettlingAt(stats.open), stats.open);  // the idle ones stay open
    }
  }
  // A row added between calls is seen by the next call on the same connection.
  Deploy(1);
  EXPECT_EQ(TKivData().GetUserData("c"), "");
  Insert("(3, 'c')");
  EXPECT_NE(TKivData().GetUserData("c"), "");
  EXPECT_EQ(DatabasePoolStats().logins, 1u);
}

TEST_P(Pool, DeadConnectionsAreReplacedWithoutAFault) {
  if (!Pg()) GTEST_SKIP() << "ends server sessions from outside: PostgreSQL only here";
  CreateTable();
  Deploy(4);
  {
    // Four connections in the pool, so every idle one is killed below.
    std::vector<std::unique_ptr<TKivDataMD>> modules;
    for (int i = 0; i < 4; ++i) modules.push_back(std::make_unique<TKivDataMD>());
  }
  ASSERT_EQ(DatabasePoolStats().idle, 4);
  for (int round = 0; round < 2; ++round) {
    Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
         "current_database() AND pid <> pg_backend_pid()");
    ASSERT_EQ(SessionsSettlingAt(0), 0);
    EXPECT_EQ(TKivData().GetUserData("a"), RowA());
    EXPECT_EQ(TKivData().GetAllData().empty(), false);
  }
  const PoolStats stats = DatabasePoolStats();
  EXPECT_GE(stats.replaced, 5u);  // round 1: all four idle ones, round 2: the fresh one
  EXPECT_EQ(stats.in_use, 0);
}

// A statement the database refuses (the table gone, as while a migration renames it; a
// failure in the middle of the rows) fails its call and nothing more: the connection goes
// back to the pool and the next calls use it, with no login. A connection that fails
// itself (its session ended by the server) is closed and replaced by a fresh login.
TEST_P(Pool, AFailingStatementKeepsItsConnectionAndALostOneIsReplaced) {
  CreateTable();
  Deploy(1);
  ASSERT_EQ(TKivData().GetUserData("a"), RowA());
  ASSERT_EQ(DatabasePoolStats().logins, 1u);

  Exec(Pg() ? "DROP TABLE \"ForwardMail\"" : "DROP TABLE ForwardMail");
  for (int call = 0; call < 5; ++call) {
    EXPECT_THROW(TKivData().GetAllData(), EDbClientError);
    EXPECT_THROW(TKivData().GetUserData("a"), EDbClientError);
  }
  CreateTable();
  EXPECT_EQ(TKivData().GetUserData("a"), RowA());
  if (Mssql() && ArmTestServerFault("fail")) {  // an error after the first row
    EXPECT_THROW(TKivData().GetAllData(), EDbClientError);
    EXPECT_EQ(TKivData().GetUserData("a"), RowA());
  }
  PoolStats stats = DatabasePoolStats();
  EXPECT_EQ(stats.logins, 1u) << "a failed statement cost its connection";
  EXPECT_EQ(stats.replaced, 0u);
  EXPECT_GE(stats.errors.size(), 1u);

  if (kind_ == "sqlite") return;  // no server session to end from outside
  if (Pg()) {
    // Ended while idle in the pool: the next call finds out, logs in anew and runs again.
    Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
         "current_database() AND pid <> pg_backend_pid()");
    ASSERT_EQ(SessionsSettlingAt(0), 0);
  } else {
    ASSERT_TRUE(ArmTestServerFault("drop"));  // the server closes the connection mid-answer
    EXPECT_THROW(TKivData().GetAllData(), EDbClientError);
  }
  EXPECT_EQ(TKivData().GetUserData("a"), RowA());
  stats = DatabasePoolStats();
  EXPECT_EQ(stats.logins, 2u) << "the lost connection was not replaced by one login";
  EXPECT_EQ(stats.in_use, 0);
  EXPECT_EQ(SessionsSettlingAt(1), 1);
}

TEST_P(Pool, StatementOutlivingQueryTimeoutFailsAndTheNextCallWorks) {
  CreateTable();
  Deploy(1, /*query_timeout=*/1);
  ASSERT_EQ(TKivData().GetUserData("a"), RowA());
  if (Mssql()) {
    // The test server's next statement never answers until the client cancels it.
    if (!ArmTestServerFault("hang")) GTEST_SKIP() << "needs the TDS test server";
  } else {
    // Another session holds the table locked, so the call's statement waits for it.
    Exec(Pg() ? "BEGIN" : "BEGIN EXCLUSIVE");
    if (Pg()) Exec("LOCK TABLE \"ForwardMail\" IN ACCESS EXCLUSIVE MODE");
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    TKivData().GetUserData("a");
    ADD_FAILURE() << "no fault";
  } catch (const EDbClientError& e) {
    const char* expected = Pg() ? "canceling statement" : Mssql() ? "Timeout expired" : "locked";
    EXPECT_NE(e.message().find(expected), std::string::npos) << e.message();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  if (!Mssql()) Exec("COMMIT");
  EXPECT_EQ(TKivData().GetUserData("a"), RowA());
  EXPECT_EQ(DatabasePoolStats().in_use, 0);
}

// A connection idle in the pool holds nothing of the database, after calls on a fresh
// login and on a reused one: another session takes the table for itself at once.
TEST_P(Pool, IdleConnectionsLeaveTheTableFreeForOthers) {
  if (Mssql()) GTEST_SKIP() << "the TDS test server keeps no locks";
  CreateTable();
  Deploy(1, 30, 10, /*idle_timeout=*/600);  // the connection stays in the pool throughout
  EXPECT_EQ(TKivData().GetUserData("a"), RowA());
  EXPECT_EQ(TKivData().GetUserData("a"), RowA());
  EXPECT_FALSE(TKivData().GetAllData().empty());
  ASSERT_EQ(DatabasePoolStats().idle, 1);
  if (Pg()) {
    Exec("SET lock_timeout = '1s'");
    Exec("BEGIN");
    Exec("LOCK TABLE \"ForwardMail\" IN ACCESS EXCLUSIVE MODE");
    Exec("COMMIT");
    return;
  }
  // SQLite refuses an exclusive lock while any connection reads; this one waits 1 s for it.
  odbc::Connection writer;
  writer.Connect("DRIVER=" + service::OdbcDriver(settings_) + ";Database=" + settings_.path +
                     ";Timeout=1000;",
                 service::DriverTextCalls(settings_));
  odbc::Statement statement(writer);
  statement.ExecDirect("BEGIN EXCLUSIVE");
  statement.ExecDirect("COMMIT");
}

TEST_P(Pool, ExhaustedPoolFailsAfterTheWaitNamingItsSize) {
  CreateTable();
  Deploy(1, 30, /*connect_timeout=*/1);
  {
    TKivDataMD holder;  // the pool's only connection, taken
    const auto start = std::chrono::steady_clock::now();
    try {
      TKivData().GetAllData();
      ADD_FAILURE() << "no fault";
    } catch (const EDatabaseError& e) {
      EXPECT_NE(e.message().find("pool is exhausted"), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("all 1 connections"), std::string::npos) << e.message();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(OtherSessions(), 1);
  }
  // A waiting call gets the connection as soon as it comes back.
  std::unique_ptr<TKivDataMD> holder = std::make_unique<TKivDataMD>();
  std::jthread release([&] {  // joined also when the call throws
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.reset();
  });
  EXPECT_EQ(TKivData().GetUserData("a"), RowA());
  release.join();
  const PoolStats stats = DatabasePoolStats();
  EXPECT_EQ(stats.logins, 1u);
  EXPECT_EQ(stats.waits, 2u);
}

// Readiness never competes with calls for a connection: with every connection at work
// the database counts as reachable at once, and no probe waits or logs in beside the pool.
// Without a recent contact a probe takes an idle connection and gives it straight back, or
// logs in when nothing is open.
TEST_P(Pool, ReadinessNeverWaitsForACallsConnection) {
  CreateTable();
  Deploy(1, 30, /*connect_timeout=*/10);
  const std::shared_ptr<service::DatabasePool> pool = CurrentDeployment()->pool;
  const auto check = [&] { return pool->Reachability(std::chrono::seconds(1), std::chrono::seconds(0)); };
  EXPECT_EQ(check(), "");  // nothing open: a login, kept
  EXPECT_EQ(check(), "");  // the idle one, given straight back
  PoolStats stats = DatabasePoolStats();
  EXPECT_EQ(stats.logins, 1u);
  EXPECT_EQ(stats.idle, 1);
  EXPECT_EQ(stats.in_use, 0);
  {
    TKivDataMD holder;  // the only connection, taken by a call
    for (int probe = 0; probe < 3; ++probe) {
      EXPECT_EQ(check(), "");
      EXPECT_EQ(DatabaseProblem(), "");
    }
    EXPECT_EQ(DatabasePoolStats().waits, 0u) << "a probe waited for the call's connection";
  }
  EXPECT_EQ(TKivData().GetUserData("a"), RowA());
  EXPECT_EQ(DatabasePoolStats().logins, 1u);

  // A database that refuses the login: the driver's message, never the password.
  SetDeploymentSettings(RefusedLoginSettings(), test::TestRegional());
  const std::string problem = DatabaseProblem();
  EXPECT_FALSE(problem.empty());
  EXPECT_EQ(problem.find("not-the-password"), std::string::npos) << problem;
  EXPECT_EQ(problem.find("PWD"), std::string::npos) << problem;
  stats = DatabasePoolStats();
  EXPECT_EQ(stats.in_use, 0);
  EXPECT_TRUE(stats.errors.empty()) << "a check is no data call";
}

// Errors are counted by the SQLSTATE's first two characters; anything that is no SQLSTATE
// under one "unknown" class, so drivers cannot grow the series.
TEST(PoolExposition, DatabaseErrorsBySqlStateClass) {
  service::SqlStateClassCounts counts;
  for (const std::string& state : std::vector<std::string>{"08001", "08S01", "42P01", "HYT00", "ZZ999", "", "0",
                                                           "hy000", std::string(5, '\0'), "4\n"}) {
    counts.Count(state);
  }
  using Counted = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(counts.Counted(), (Counted{{"08", 2}, {"42", 1}, {"HY", 1}, {"ZZ", 1}, {"unknown", 5}}));

  PoolStats stats;
  stats.errors = counts.Counted();
  const std::string text = service::PoolExposition(stats);
  for (const char* line : {"# TYPE kivdata_database_errors_total counter\n",
                           "\nkivdata_database_errors_total{sqlstate_class=\"08\"} 2\n",
                           "\nkivdata_database_errors_total{sqlstate_class=\"unknown\"} 5\n",
                           "\nkivdata_db_pool_open_connections 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// Logins that get no answer for a while, as a database host behind a dead route gives.
// Each login counts itself in and waits until `release` or its limit; none needs a server.
class StalledLogins {
 public:
  service::DatabasePool::Login login() {
    return [this](std::chrono::seconds limit) {
      std::unique_lock lock(mutex_);
      limits_.push_back(limit);
      changed_.notify_all();
      if (!changed_.wait_for(lock, limit, [this] { return released_; })) {
        throw EDatabaseError("no answer within " + std::to_string(limit.count()) + " s");
      }
      return std::make_unique<odbc::Connection>();
    };
  }
  // Waits (at most `bound`) until `count` logins are under way at once; false if they never were.
  bool Started(std::size_t count, std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return limits_.size() >= count; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::chrono::seconds> limits() {
    std::lock_guard lock(mutex_);
    return limits_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::seconds> limits_;
  bool released_ = false;
};

// Logins run side by side, up to the pool's size, and outside the module creation lock:
// one that hangs holds up neither the other logins nor any module's creation or freeing.
TEST(PoolLogins, RunSideBySideOutsideTheModuleCreationLock) {
  DatabaseSettings s;
  s.pool_size = 3;
  s.connect_timeout = 3;
  StalledLogins logins;
  service::DatabasePool pool(s, logins.login());
  std::vector<std::future<service::DatabasePool::Taken>> takes;
  for (int i = 0; i < 3; ++i) takes.push_back(std::async(std::launch::async, [&] { return pool.Take(); }));
  EXPECT_TRUE(logins.Started(3, std::chrono::seconds(2))) << "logins ran one after another";
  std::thread other_module([] {
    std::unique_lock creating(ModuleCreationLock(), std::try_to_lock);
    EXPECT_TRUE(creating.owns_lock()) << "a login holds the module creation lock";
  });
  other_module.join();
  logins.Release();
  for (auto& take : takes) {
    service::DatabasePool::Taken taken = take.get();
    EXPECT_FALSE(taken.reused);
    pool.Return(std::move(taken.connection), false);
  }
  EXPECT_EQ(pool.Stats().logins, 3u);
}

// A take that waited for a slot logs in only for what is left of its connect_timeout, so the
// wait and the login never add up to more; with less than a second left it gives up.
// The database counts as unreachable when logins fail, also while calls hold connections,
// until a login goes through; a login still waiting for its answer proves nothing, and a
// probe does not wait for it.
TEST(PoolReadiness, FailingLoginsAndStalledOnesAreNotReachable) {
  DatabaseSettings s;
  s.pool_size = 2;
  s.connect_timeout = 3;
  std::atomic<bool> refuse{false};
  service::DatabasePool pool(s, [&](std::chrono::seconds) {
    if (refuse) throw EDbClientError("Login failed for user 'kiv'.", "28000");
    return std::make_unique<odbc::Connection>();
  });
  service::DatabasePool::Taken held = pool.Take();
  EXPECT_EQ(pool.Reachability(std::chrono::seconds(1)), "");
  refuse = true;
  EXPECT_THROW(pool.Take(), EDbClientError);
  EXPECT_EQ(pool.Reachability(std::chrono::seconds(1)), "Login failed for user 'kiv'.");
  refuse = false;
  service::DatabasePool::Taken second = pool.Take();
  EXPECT_EQ(pool.Reachability(std::chrono::seconds(1)), "");
  pool.Return(std::move(held.connection), false);
  pool.Return(std::move(second.connection), false);

  s.pool_size = 1;
  StalledLogins logins;
  service::DatabasePool stalled(s, logins.login());
  auto take = std::async(std::launch::async, [&] { return stalled.Take(); });
  ASSERT_TRUE(logins.Started(1, std::chrono::seconds(2)));
  EXPECT_NE(stalled.Reachability(std::chrono::seconds(1)), "");
  logins.Release();
  stalled.Return(take.get().connection, false);
}

TEST(PoolLogins, AWaitAndTheLoginAfterItShareOneConnectTimeout) {
  DatabaseSettings s;
  s.pool_size = 1;
  s.connect_timeout = 4;
  StalledLogins logins;
  service::DatabasePool pool(s, logins.login());
  auto first = std::async(std::launch::async, [&] { return pool.Take(std::chrono::seconds(2)); });
  ASSERT_TRUE(logins.Started(1, std::chrono::seconds(2)));
  // Waits about 2 s for the slot the first login holds, then logs in for what is left.
  EXPECT_THROW(pool.Take(), EDatabaseError);
  EXPECT_THROW(first.get(), EDatabaseError);
  std::vector<std::chrono::seconds> limits = logins.limits();
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[0], std::chrono::seconds(2));
  EXPECT_EQ(limits[1], std::chrono::seconds(1));

  // Less than a second left when the slot comes free: no login, the pool's failure.
  auto hung = std::async(std::launch::async, [&] { return pool.Take(std::chrono::seconds(2)); });
  ASSERT_TRUE(logins.Started(3, std::chrono::seconds(2)));
  try {
    pool.Take(std::chrono::seconds(2));
    ADD_FAILURE() << "no failure";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(e.message().find("all 1 connections stayed in use for 2 s"), std::string::npos) << e.message();
  }
  EXPECT_THROW(hung.get(), EDatabaseError);
  EXPECT_EQ(logins.limits().size(), 3u);
}

TEST_P(Pool, IdleConnectionsCloseAfterTheIdleTimeout) {
  CreateTable();
  Deploy(2, 30, 10, /*idle_timeout=*/1);
  EXPECT_EQ(TKivData().GetUserData("a"), RowA());
  EXPECT_EQ(SessionsSettlingAt(0), 0);  // within 5 s
  EXPECT_EQ(DatabasePoolStats().open, 0);
  EXPECT_EQ(TKivData().GetUserData("a"), RowA());  // logs in again
  EXPECT_EQ(DatabasePoolStats().logins, 2u);
  // The reaper, which found the pool empty, is woken by the connection coming back.
  EXPECT_EQ(SessionsSettlingAt(0), 0);
  EXPECT_EQ(DatabasePoolStats().open, 0);
}

// A thread gets back the connection it gave back last, even when another thread gave one
// back after it; a thread that gave none back gets the one given back last.
TEST_P(Pool, AThreadGetsBackTheConnectionItGaveBack) {
  Deploy(4);
  const auto deployment = CurrentDeployment();
  service::DatabasePool& pool = *deployment->pool;
  auto mine = pool.Take().connection;
  auto other = pool.Take().connection;
  const db::Connection* const mine_seen = mine.get();
  const db::Connection* const other_seen = other.get();
  pool.Return(std::move(mine), true);
  std::thread([&] { pool.Return(std::move(other), true); }).join();
  auto again = pool.Take().connection;
  EXPECT_EQ(again.get(), mine_seen);
  std::unique_ptr<db::Connection> elsewhere;
  std::thread([&] { elsewhere = pool.Take().connection; }).join();
  EXPECT_EQ(elsewhere.get(), other_seen);
  pool.Return(std::move(again), true);
  pool.Return(std::move(elsewhere), true);
  EXPECT_EQ(DatabasePoolStats().logins, 2u);
}

TEST_P(Pool, ShutdownClosesIdleNowAndTakenOnesWhenTheirCallEnds) {
  CreateTable();
  Deploy(4);
  auto taken = std::make_unique<TKivDataMD>();
  EXPECT_EQ(TKivData().GetUserData("a"), RowA());
  EXPECT_EQ(SessionsSettlingAt(2), 2);
  CloseDatabasePool();
  EXPECT_EQ(SessionsSettlingAt(1), 1);  // the taken one stays until its call ends
  taken->sd2.SetParamText("Name", "a");
  taken->sd2.Open();
  EXPECT_FALSE(taken->sd2.Eof());
  taken.reset();
  EXPECT_EQ(SessionsSettlingAt(0), 0);
  EXPECT_EQ(DatabasePoolStats().open, 0);
}

}  // namespace
}  // namespace kiv
