// What every database client of the service has in common: its two error types, and the
// little the connection pool needs of a connection (whether it is open, whether its server
// is known to be gone, ending its transaction). The ODBC connections (SQLite, SQL Server)
// and the native PostgreSQL ones derive from db::Connection.
#pragma once

#include <string>
#include <utility>

#include "platform/errors.h"

namespace kiv {

// Database errors detected by our own code.
KIV_DECLARE_EXCEPTION(EDatabaseError, Exception);
// Errors reported by the database client (driver) or the server through it. The message is
// the diagnostic text as the client gives it; several diagnostic records are joined by "\n".
class EDbClientError : public EDatabaseError {
 public:
  EDbClientError(std::string message, std::string sqlstate)
      : EDatabaseError("EDbClientError", std::move(message)), sqlstate_(std::move(sqlstate)) {}
  // SQLSTATE of the first diagnostic record ("" when the client gave none).
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// Whether `error` says the connection itself failed, so that nothing more can run on it:
// SQLSTATE class 08 (connection exception), a session the server ended (PostgreSQL's
// 57P01 to 57P03), or a driver's "communication link" failure whatever state it gives.
// Any other error (a missing table, a refused permission, a conversion, the server's
// statement timeout) failed the statement only: the connection stays fit for the next one.
// Every database client decides through this one test.
bool IsConnectionFailure(const EDbClientError& error);

namespace db {

// One open connection to a database server, owned by one thread at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual bool connected() const noexcept = 0;
  // Whether the client knows the server side has gone (not connected counts as gone).
  // Asks the client only: no round trip to the server.
  virtual bool dead() const noexcept = 0;
  // Ends the current transaction, discarding it. Throws EDbClientError.
  virtual void Rollback() = 0;
};

}  // namespace db
}  // namespace kiv
