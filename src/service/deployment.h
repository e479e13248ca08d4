// The database's deployment settings: process-wide, set once by main before any call,
// read by every data module when it is created.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/config.h"
#include "platform/odbc.h"
#include "platform/pg.h"
#include "service/database_pool.h"

namespace kiv {

struct Deployment {
  DatabaseSettings database;
  RegionalSettings regional;
  // The connections of `database`, shared by every data module of the process.
  std::shared_ptr<service::DatabasePool> pool;
};

// Sets the settings every later data module uses, with a new connection pool for them (the
// previous pool closes once its last connection is back). Call at start, before serving.
void SetDeploymentSettings(const DatabaseSettings& database, const RegionalSettings& regional);
// The current settings (defaults until set: the SQLite file in the working folder and the
// locale's regional settings). A later SetDeploymentSettings does not change what this
// returned.
std::shared_ptr<const Deployment> CurrentDeployment();
// The counters of the current connection pool.
service::PoolStats DatabasePoolStats();
// Whether the current pool's database can be reached, for /readyz, without competing with
// calls for a connection (DatabasePool::Reachability; a login bounded by a second). "" when
// it can, else why not: the driver's message.
std::string DatabaseProblem();
// For shutdown: closes the idle connections now and every taken one when its call ends.
void CloseDatabasePool();

namespace service {

// The ODBC connection string for `settings` (SQLite, SQL Server), ending in ";". It holds
// the password: never log or show it.
std::string ConnectionString(const DatabaseSettings& settings);
// The libpq connection keywords for `settings` (driver postgresql). They hold the password:
// never log or show them. Session settings travel with the login (no round trip of their
// own): money in the C locale, so its text has one known form; dates written as ISO;
// read committed; and the server cancels a statement after query_timeout.
pg::ConnInfo PgConnInfo(const DatabaseSettings& settings);
// The ODBC driver used for `settings`: odbc_driver when set, else the installed driver
// library of the package (by full path), else the name the package registers.
std::string OdbcDriver(const DatabaseSettings& settings);
// How text crosses the driver's calls: the SQLite driver has narrow entry points only.
odbc::TextCalls DriverTextCalls(const DatabaseSettings& settings);
// Whether the driver gives character values as UTF-8 through its 8-bit reads: the SQLite
// driver (stored so).
bool DriverReadsUtf8(const DatabaseSettings& settings);

// ---- the link's TLS settings (settings.tls), mapped per driver ----

// Whether `settings` reach a server over the network (TLS applies): not SQLite, not a
// PostgreSQL unix socket.
bool OverNetwork(const DatabaseSettings& settings);
// libpq's connection keys for settings.tls (sslmode, sslrootcert, sslcert, sslkey, and host
// with hostaddr when the certificate's name is not the host), which PgConnInfo appends.
// Empty when TLS does not apply.
std::vector<std::pair<std::string, std::string>> LibpqTlsOptions(const DatabaseSettings& settings);
// FreeTDS's connection-string keys that name the server and its encryption, ending in ";".
// Under verify the CA file can only reach FreeTDS through a freetds.conf section: the
// process's own file (FREETDSCONF, written here), named by Servername.
std::string FreeTdsServerKeys(const DatabaseSettings& settings);
// One line for the start-up log and /readyz: what the link is (protocol, encrypted or
// not, checked against which CA file and name). No secret in it.
std::string DescribeDatabaseLink(const DatabaseSettings& settings);
// A login failure's `message`, with what to change in [database] when the link's
// encryption is why it failed (untrusted certificate, wrong name, no encryption on one
// side); else `message` as it is.
std::string ExplainLoginFailure(const DatabaseSettings& settings, const std::string& message);

}  // namespace service
}  // namespace kiv
