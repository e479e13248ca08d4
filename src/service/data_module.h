// The data module TKivDataMD: one database connection `sc` and two read-only, forward-only
// queries over ForwardMail, `sd1` (all rows) and `sd2` (the rows whose Name equals a bound
// text). Creating a module takes an open connection from the process's connection pool
// (logging in when none is free); destroying it closes the queries and gives the connection
// back. Only the components' destruction runs under the process-wide module creation lock;
// logins, waiting for a connection, closing queries and giving it back do not. A module
// and its queries belong to one thread at a time; modules share no connection while they
// live. As a SOAP data module it serves the remote data-access interfaces (IKivDataMD,
// IAppServerSOAP, IAppServer) and exports no provider: its queries are none.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/config.h"
#include "platform/odbc.h"
#include "platform/pg.h"
#include "service/database_pool.h"
#include "service/deployment.h"
#include "service/value_text.h"
#include "soap/app_server_module.h"

namespace kiv {

// The connection component: the settings of its database, and the open connection it has
// taken from that database's pool.
class TSQLConnection {
 public:
  TSQLConnection() = default;
  ~TSQLConnection() { Close(); }
  TSQLConnection(const TSQLConnection&) = delete;
  TSQLConnection& operator=(const TSQLConnection&) = delete;

  // Takes a connection from the deployment's pool, which logs in with user name and password
  // (never the OS account), read committed isolation, the login bounded by connect_timeout.
  // Throws EDbClientError with the client's message, EDatabaseError when the pool stays
  // exhausted.
  void Open(std::shared_ptr<const Deployment> deployment);
  // Gives the connection back: the pool keeps it unless the connection itself failed.
  void Close() noexcept;
  bool Connected() const noexcept { return connection_ && connection_->connected(); }
  // The connection is in doubt: it is closed, not kept, when given back.
  void MarkFailed() noexcept { failed_ = true; }
  // A statement on this connection failed with `error`. Only a failure of the connection
  // itself (IsConnectionFailure, or the driver knows its server has gone) marks it failed;
  // after an error of the statement alone the pool keeps it, so that a missing table does
  // not turn every call into a login.
  void NoteError(const EDbClientError& error) noexcept;
  // Counts `error`, which fails the data call, in the pool's counters.
  void CountError(const EDbClientError& error) noexcept;
  // After `error` from running `statement_text`, whose result nothing has read: when the
  // connection came from the pool and has lost its server, replaces it by a fresh login;
  // when the statement was kept (PostgreSQL) and no longer fits the database, forgets it.
  // Returns whether either happened (the statement may run once more).
  bool RecoverFrom(const EDbClientError& error, const std::string& statement_text);

  // The open connection through ODBC (SQLite, SQL Server).
  odbc::Connection& handle();
  // The open connection through libpq (PostgreSQL); nullptr for the others.
  pg::Connection* native();
  // The settings of the database last opened (defaults before that).
  const DatabaseSettings& settings() const;
  // Whether a text compared with `table`.`column` must be bound as single-byte text (the
  // catalog lists the column as char/varchar); Unicode otherwise.
  bool IsSingleByteColumn(const std::string& table, const std::string& column);

 private:
  std::shared_ptr<const Deployment> deployment_;  // of the database last opened
  std::shared_ptr<service::DatabasePool> pool_;    // while open
  std::unique_ptr<db::Connection> connection_;
  bool reused_ = false;  // taken idle from the pool, not logged in for this module
  bool failed_ = false;
};

// A statement text with :Name parameter markers, read once: the same text as the driver
// runs it, each marker outside quoted text replaced by "?" ("::", a cast on PostgreSQL, is
// no marker), and the marker names in order.
struct StatementText {
  explicit StatementText(std::string command);
  std::string command;
  std::string driver;
  std::vector<std::string> param_names;
};

// A query component: its statement text, its parameters, and while open its fields and the
// value texts of the current record.
class TSQLDataSet {
 public:
  // `text` must outlive the query. `param_table` is the table whose columns the parameters
  // are compared with (the parameter's name is the column's), which decides how a text
  // parameter is bound.
  TSQLDataSet(TSQLConnection& connection, const StatementText& text, std::string param_table,
              const RegionalSettings* regional);
  TSQLDataSet(TSQLConnection&, StatementText&&, std::string, const RegionalSettings*) = delete;
  ~TSQLDataSet() { Close(); }
  TSQLDataSet(const TSQLDataSet&) = delete;
  TSQLDataSet& operator=(const TSQLDataSet&) = delete;

  const std::string& CommandText() const { return text_.command; }
  // The statement as run: each :Name marker replaced by the driver's "?".
  const std::string& DriverText() const { return text_.driver; }
  const std::vector<std::string>& ParamNames() const { return text_.param_names; }

  // Binds a text value to parameter `name` (case-insensitive); it is sent as a parameter
  // value, never put into the statement. Throws EDatabaseError for an unknown name.
  void SetParamText(const std::string& name, std::string value);

  // Runs the statement and stands on the first record, or at the end. The statement may run
  // for query_timeout seconds at most.
  void Open();
  bool Active() const { return statement_ != nullptr || !rows_.empty(); }
  bool Eof() const { return eof_; }
  void Next();
  void Close() noexcept;

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  const std::string& FieldName(int i) const { return fields_.at(i).info.name; }
  // Value text of field i for the current record ("" for NULL).
  const std::string& FieldText(int i) const { return values_.at(i); }

 private:
  struct Field {
    odbc::ColumnInfo info;
    service::ValueKind kind;
    bool warned = false;  // of characters replaced in its values
  };
  void Run();
  void RunNative(pg::Connection& connection);
  // Next without counting an error: Open counts what fails in Run.
  void Advance();
  void ReadRecord();

  TSQLConnection& connection_;
  const StatementText& text_;
  std::string param_table_;
  const RegionalSettings* regional_;
  std::vector<std::optional<std::string>> param_values_;  // per marker
  std::unique_ptr<odbc::Statement> owned_;  // a statement made for one run
  odbc::Statement* statement_ = nullptr;     // the open query's: owned_ or a kept one
  pg::Result rows_;  // the open query's whole result, on PostgreSQL
  int row_ = -1;     // the current record in rows_
  std::vector<Field> fields_;
  std::vector<std::string> values_;
  bool eof_ = true;
};

// The data module. Public interface: construct (connects, throws on failure), use sd1 or
// sd2, destroy. The statements are exactly the stored ones.
class TKivDataMD : public soap::TSoapDataModule {
 public:
  static constexpr const char* kSd1Text = "select * from ForwardMail";
  static constexpr const char* kSd2Text = "select * from \"ForwardMail\"  where Name = :Name";

  // Uses the process's deployment settings and connection pool (SetDeploymentSettings).
  TKivDataMD();
  // Uses a pool of its own for `database`, closed with the module.
  TKivDataMD(const DatabaseSettings& database, const RegionalSettings& regional);
  ~TKivDataMD() override;

 private:
  explicit TKivDataMD(std::shared_ptr<const Deployment> deployment);

 public:
  TKivDataMD(const TKivDataMD&) = delete;
  TKivDataMD& operator=(const TKivDataMD&) = delete;

 private:
  std::shared_ptr<const Deployment> deployment_;

 public:
  // The components, in the order they are made; destroyed in reverse.
  TSQLConnection sc;
  TSQLDataSet sd1;
  TSQLDataSet sd2;
};

}  // namespace kiv
