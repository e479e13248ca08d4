// Database tests written once and run against each back end: SQLite always, PostgreSQL when
// the test command has started a throwaway cluster (scripts/pg-test-cluster.sh exports
// KIVDATA_TEST_PG_HOST, _PORT, _DB, _USER, _PASSWORD), SQL Server when KIVDATA_TEST_MSSQL_HOST
// (with _PORT, _DB, _USER, _PASSWORD, and _ENCRYPT, _CA_FILE for the link) names a server: the TDS test server that
// scripts/tds-test-server.sh starts, or a real one. A back end without settings is skipped.
//
// The fixture holds an admin connection of its own to create ForwardMail and to ask the
// server which sessions are open. On the servers each test works in a database of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/config.h"
#include "platform/odbc.h"
#include "platform/text.h"
#include "service/deployment.h"

namespace kiv::test {

inline const char* EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Settings of a back end from the environment, or nothing when it is not configured.
inline std::optional<DatabaseSettings> ServerSettings(const std::string& kind) {
  const std::string prefix = kind == "postgresql" ? "KIVDATA_TEST_PG_" : "KIVDATA_TEST_MSSQL_";
  auto env = [&](const char* key, const char* fallback = "") {
    return std::string(EnvOr((prefix + key).c_str(), fallback));
  };
  if (env("HOST").empty()) return std::nullopt;
  DatabaseSettings s;
  s.driver = kind;
  s.host = env("HOST");
  s.port = std::atoi(env("PORT", "0").c_str());
  s.database = env("DB");
  s.user = env("USER");
  s.password = env("PASSWORD");
  s.connect_timeout = 10;
  // The TDS test server started by the script speaks without encryption.
  const std::string encrypt = env("ENCRYPT", "verify");
  for (auto mode : {DatabaseTls::Mode::kOff, DatabaseTls::Mode::kPrefer, DatabaseTls::Mode::kRequire}) {
    if (encrypt == EncryptName(mode)) s.tls.mode = mode;
  }
  s.tls.ca_file = env("CA_FILE");
  return s;
}

// The regional settings every test uses, so value texts do not depend on the machine.
inline RegionalSettings TestRegional() { return {"%d/%m/%Y", "%H:%M:%S", ','}; }

class DbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    kind_ = GetParam();
    if (kind_ == "sqlite") {
      char tmpl[] = "/tmp/kivdata-test.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      settings_.driver = "sqlite";
      settings_.path = dir_ + "/forwardmail.db";
      admin_ = std::make_unique<odbc::Connection>();
      // The admin connection may create the file; the service's never does.
      admin_->Connect("DRIVER=" + service::OdbcDriver(settings_) + ";Database=" + settings_.path + ";",
                      service::DriverTextCalls(settings_));
    } else {
      auto s = ServerSettings(kind_);
      if (!s) {
        GTEST_SKIP() << kind_ << " not configured (see tests/service/db_fixture.h)";
      }
      settings_ = *s;
      admin_ = std::make_unique<odbc::Connection>();
      admin_->Connect(service::ConnectionString(settings_));
      // Tests run in parallel (ctest -j): each gets a database of its own, so tables and
      // the server's session list are the test's alone.
      static int counter = 0;
      base_database_ = settings_.database;
      settings_.database = "kivtest_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
      Exec("CREATE DATABASE " + settings_.database);
      admin_ = std::make_unique<odbc::Connection>();
      admin_->Connect(service::ConnectionString(settings_));
    }
    SetDeploymentSettings(settings_, TestRegional());
  }

  void TearDown() override {
    admin_.reset();
    if (!base_database_.empty()) {
      DatabaseSettings base = settings_;
      base.database = base_database_;
      odbc::Connection c;
      c.Connect(service::ConnectionString(base));
      const std::string drop = Pg() ? "DROP DATABASE IF EXISTS " + settings_.database + " WITH (FORCE)"
                                    : "DROP DATABASE " + settings_.database;
      // PostgreSQL refuses to end a session that is still starting or ending (it has no role
      // yet or any more), as a test's killed or just-closed connection may be: try again.
      for (int attempt = 1;; ++attempt) {
        try {
          odbc::Statement(c).ExecDirect(drop);
          break;
        } catch (const EDbClientError&) {
          if (attempt == 20) throw;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool Pg() const { return kind_ == "postgresql"; }
  bool Mssql() const { return kind_ == "mssql"; }

  void Exec(const std::string& sql) {
    odbc::Statement statement(*admin_);
    statement.ExecDirect(sql);
  }

  // A column name as the back end reports it: PostgreSQL folds unquoted names to lower case
  // (its ForwardMail has to be reachable both quoted and unquoted, see CreateForwardMail).
  std::string Col(const std::string& name) const { return Pg() ? text::LowerAscii(name) : name; }

  // Column types of the tests' DDL, in each back end's words.
  std::string Type(const std::string& generic) const {
    if (Pg()) {
      if (generic == "datetime") return "timestamp";
      if (generic == "blob") return "bytea";
      if (generic == "double") return "double precision";
      if (generic == "longtext") return "text";
    } else if (Mssql()) {
      if (generic == "boolean") return "bit";
      if (generic == "blob") return "varbinary(max)";
      if (generic == "double") return "float";
      if (generic == "real") return "real";
      if (generic == "longtext") return "nvarchar(max)";
    } else {
      if (generic == "longtext") return "text";
    }
    return generic;
  }
  std::string Bool(bool v) const { return Mssql() ? (v ? "1" : "0") : (v ? "true" : "false"); }
  std::string Blob(const std::string& hex) const {
    if (Pg()) return "'\\x" + hex + "'::bytea";
    if (Mssql()) return "0x" + hex;
    return "x'" + hex + "'";
  }

  // Creates ForwardMail from "(ID integer, Name varchar(50), ...)"-style column pairs.
  // On PostgreSQL the table is "ForwardMail" (what sd2 names) and a view forwardmail over
  // it is what sd1's unquoted name resolves to.
  void CreateForwardMail(const std::vector<std::pair<std::string, std::string>>& columns) {
    std::string ddl;
    for (const auto& [name, type] : columns) {
      if (!ddl.empty()) ddl += ", ";
      ddl += name + " " + Type(type);
    }
    Exec("CREATE TABLE " + std::string(Pg() ? "\"ForwardMail\"" : "ForwardMail") + " (" + ddl + ")");
    if (Pg()) Exec("CREATE VIEW forwardmail AS SELECT * FROM \"ForwardMail\"");
  }
  // Makes ForwardMail a view over `select` (a query yielding its rows).
  void CreateForwardMailView(const std::string& select) {
    Exec("CREATE VIEW " + std::string(Pg() ? "\"ForwardMail\"" : "ForwardMail") + " AS " + select);
    if (Pg()) Exec("CREATE VIEW forwardmail AS SELECT * FROM \"ForwardMail\"");
  }
  void Insert(const std::string& values) {
    Exec("INSERT INTO " + std::string(Pg() ? "\"ForwardMail\"" : "ForwardMail") + " VALUES " + values);
  }

  // Arms a fault of the TDS test server (tests/support/tds_server) for the next `times`
  // matching events in this test's database: "drop", "fail", "hang", "slow" or
  // "silent_login" (see tests/support/tds_server/tds_server.py).
  // False on a server that is not the test server.
  bool ArmTestServerFault(const std::string& fault, int times = 1) {
    try {
      Exec("exec kivtest_fault '" + fault + "', " + std::to_string(times));
      return true;
    } catch (const EDbClientError&) {
      return false;
    }
  }

  // Sessions that are not the fixture's own: the server's list on PostgreSQL and SQL Server,
  // open descriptors of the database file on SQLite.
  int OtherSessions() {
    if (kind_ == "sqlite") {
      int count = 0;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() == settings_.path) ++count;
      }
      return count - 1;  // the admin connection's own
    }
    const std::string sql =
        Pg() ? "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND pid <> pg_backend_pid() AND backend_type = 'client backend'"
             : "SELECT count(*) FROM sys.dm_exec_sessions WHERE database_id = DB_ID() "
               "AND session_id <> @@SPID";
    odbc::Statement statement(*admin_);
    statement.ExecDirect(sql);
    statement.Fetch();
    return static_cast<int>(statement.GetInt64(1).value_or(-1));
  }

  // The test's settings with a login the database refuses: a file that does not exist
  // for SQLite (never made, NoCreat), a wrong password for the servers.
  DatabaseSettings RefusedLoginSettings() const {
    DatabaseSettings wrong = settings_;
    if (kind_ == "sqlite") {
      wrong.path = dir_ + "/missing.db";
    } else {
      wrong.password = "not-the-password";
    }
    return wrong;
  }

  // Every connection is back in the pool, and once the pool closes none stays open. The
  // server notices a closed connection a moment after the client leaves: poll briefly.
  void ExpectNoSessionLeft() {
    EXPECT_EQ(DatabasePoolStats().in_use, 0) << "a connection was not given back";
    CloseDatabasePool();
    int sessions = 0;
    for (int i = 0; i < 50; ++i) {
      sessions = OtherSessions();
      if (sessions == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(sessions, 0) << "connections left open";
  }

  std::string kind_;
  std::string dir_;
  std::string base_database_;  // the servers: where the test's own database is made
  DatabaseSettings settings_;
  std::unique_ptr<odbc::Connection> admin_;

};

inline std::string BackendName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

#define KIV_DB_BACKENDS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite,                                  \
                           ::testing::Values("sqlite", "postgresql", "mssql"), \
                           ::kiv::test::BackendName)

}  // namespace kiv::test
