#include "service/deployment.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include "platform/errors.h"
#include "platform/odbc.h"

namespace kiv {
namespace {

std::mutex& DeploymentLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const Deployment>& Stored() {
  static std::shared_ptr<const Deployment> d = [] {
    Deployment initial;
    initial.database.path = (std::filesystem::current_path() / "forwardmail.db").string();
    initial.regional = LocaleRegionalSettings();
    initial.pool = std::make_shared<service::DatabasePool>(initial.database);
    return std::make_shared<const Deployment>(std::move(initial));
  }();
  return d;
}

// Debian installs the drivers under the multiarch library folder.
#if defined(__x86_64__)
constexpr const char* kOdbcDir = "/usr/lib/x86_64-linux-gnu/odbc/";
#elif defined(__aarch64__)
constexpr const char* kOdbcDir = "/usr/lib/aarch64-linux-gnu/odbc/";
#else
constexpr const char* kOdbcDir = "";
#endif

struct DriverChoice {
  const char* library;     // file in kOdbcDir
  const char* registered;  // the odbcinst name the package registers
};

DriverChoice DriverFor(const std::string& driver) {
  if (driver == "mssql") return {"libtdsodbc.so", "FreeTDS"};
  if (driver == "postgresql") return {"psqlodbcw.so", "PostgreSQL Unicode"};
  // The "SQLite" entry points at a library the package lacks; SQLite3 is the real one.
  return {"libsqlite3odbc.so", "SQLite3"};
}

}  // namespace

void SetDeploymentSettings(const DatabaseSettings& database, const RegionalSettings& regional) {
  auto deployment = std::make_shared<const Deployment>(
      Deployment{database, regional, std::make_shared<service::DatabasePool>(database)});
  std::lock_guard guard(DeploymentLock());
  Stored() = std::move(deployment);
}

std::shared_ptr<const Deployment> CurrentDeployment() {
  std::lock_guard guard(DeploymentLock());
  return Stored();
}

service::PoolStats DatabasePoolStats() { return CurrentDeployment()->pool->Stats(); }

std::string DatabaseProblem() {
  return CurrentDeployment()->pool->Reachability(std::chrono::seconds(1));
}

void CloseDatabasePool() { CurrentDeployment()->pool->Shutdown(); }

namespace service {

std::string OdbcDriver(const DatabaseSettings& s) {
  if (!s.odbc_driver.empty()) return s.odbc_driver;
  const DriverChoice choice = DriverFor(s.driver);
  const std::string library = std::string(kOdbcDir) + choice.library;
  std::error_code ec;
  if (*kOdbcDir && std::filesystem::exists(library, ec)) return library;
  return choice.registered;
}

odbc::TextCalls DriverTextCalls(const DatabaseSettings& s) {
  return s.driver == "sqlite" ? odbc::TextCalls::kNarrow : odbc::TextCalls::kWide;
}

bool DriverReadsUtf8(const DatabaseSettings& s) {
  return s.driver == "sqlite" || s.driver == "postgresql";
}

std::string ConnectionString(const DatabaseSettings& s) {
  using odbc::QuoteConnectionValue;
  std::string cs = "DRIVER=" + QuoteConnectionValue(OdbcDriver(s)) + ";";
  auto add = [&cs](const char* key, const std::string& value) {
    cs += key;
    cs += '=';
    cs += QuoteConnectionValue(value);
    cs += ';';
  };
  const std::string timeout = std::to_string(s.connect_timeout);
  if (s.driver == "mssql") {
    // A named instance (host\instance) is found through the browser service, not a port.
    if (s.host.find('\\') == std::string::npos) {
      add("Server", s.host);
      add("Port", std::to_string(s.port ? s.port : 1433));
    } else {
      add("Server", s.host);
    }
    add("Database", s.database);
    add("UID", s.user);
    add("PWD", s.password);
    // A fixed protocol version: with "auto" a host that accepts TCP but never answers
    // hangs regardless of any timeout. UTF-8 on the wire makes text independent of LANG.
    // The login is bounded by the login timeout attribute; this driver's "Timeout" key
    // would bound every statement instead.
    add("TDS_Version", "7.4");
    add("ClientCharset", "UTF-8");
    add("APP", "KivData");
  } else if (s.driver == "postgresql") {
    add("Servername", s.host);
    add("Port", std::to_string(s.port ? s.port : 5432));
    add("Database", s.database);
    add("UID", s.user);
    add("PWD", s.password);
    // Booleans as SQL_BIT, not "1"/"0" text. The result comes in one round trip, held by
    // the driver while the call reads it: fetching through a cursor in parts costs a
    // transaction and three more round trips on every call. Statements are prepared on the
    // server once per connection. The login is bounded like the others.
    add("BoolsAsChar", "0");
    add("UseDeclareFetch", "0");
    add("UseServerSidePrepare", "1");
    add("pqopt", "connect_timeout=" + timeout);
  } else if (s.driver == "sqlite") {
    add("Database", s.path);
    add("NoCreat", "1");  // a missing file is an error, never a new empty database
    add("StepAPI", "1");  // rows stepped one at a time, not the whole result read at once
    // What bounds a statement here is waiting for another connection's lock: the driver's
    // busy timeout (milliseconds) is the query timeout; 0 waits without limit.
    add("Timeout", std::to_string(s.query_timeout > 0 ? s.query_timeout * 1000LL : 2147483647LL));
  } else {
    throw EDatabaseError("unknown database driver \"" + s.driver + "\"");
  }
  return cs;
}

}  // namespace service
}  // namespace kiv
