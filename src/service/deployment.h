// The database's deployment settings: process-wide, set once by main before any call,
// read by every data module when it is created.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/config.h"
#include "platform/odbc.h"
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
// Whether a connection of the current pool can be had within a second (an idle one, or a
// login bounded by that second); it is given straight back. "" when it can, else why not:
// the driver's message, or the pool's when all its connections stay in use.
std::string DatabaseProblem();
// For shutdown: closes the idle connections now and every taken one when its call ends.
void CloseDatabasePool();

namespace service {

// The ODBC connection string for `settings`, ending in ";". It holds the password: never
// log or show it.
std::string ConnectionString(const DatabaseSettings& settings);
// The ODBC driver used for `settings`: odbc_driver when set, else the installed driver
// library of the package (by full path), else the name the package registers.
std::string OdbcDriver(const DatabaseSettings& settings);
// How text crosses the driver's calls: the SQLite driver has narrow entry points only.
odbc::TextCalls DriverTextCalls(const DatabaseSettings& settings);
// Whether the driver gives character values as UTF-8 through its 8-bit reads: the SQLite
// driver (stored so) and the PostgreSQL Unicode driver (its client encoding is UTF-8).
bool DriverReadsUtf8(const DatabaseSettings& settings);

// ---- the link's TLS settings (settings.tls), mapped per driver ----

// Whether `settings` reach a server over the network (TLS applies): not SQLite, not a
// PostgreSQL unix socket.
bool OverNetwork(const DatabaseSettings& settings);
// libpq's connection keys for settings.tls (sslmode, sslrootcert, sslcert, sslkey, and host
// with hostaddr when the certificate's name is not the host): what psqlODBC passes on, and
// what a libpq connection takes as they are. Empty when TLS does not apply.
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
