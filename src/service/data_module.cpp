#include "service/data_module.h"

#include <algorithm>
#include <mutex>

#include "platform/call_phases.h"
#include "platform/module_lock.h"
#include "platform/text.h"
#include "service/deployment.h"
#include "service/pg_values.h"

namespace kiv {
namespace {

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces each :Name marker outside quoted text by "?" and lists the names in order.
// "::" (a cast on PostgreSQL) is not a marker.
std::string ReplaceMarkers(const std::string& sql, std::vector<std::string>& names) {
  std::string out;
  out.reserve(sql.size());
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      out += "::";
      ++i;
    } else if (c == ':' && i + 1 < sql.size() && IsNameChar(sql[i + 1])) {
      std::size_t j = i + 1;
      while (j < sql.size() && IsNameChar(sql[j])) ++j;
      names.push_back(sql.substr(i + 1, j - i - 1));
      out += '?';
      i = j - 1;
    } else {
      out += c;
    }
  }
  return out;
}

// PostgreSQL's state for a relation that does not exist.
constexpr const char* kUndefinedTable = "42P01";

// `sql` (with "?" markers) as PostgreSQL runs it: the markers numbered ($1, $2, ...) and
// `table`, quoted or not, spelled the way this database has it. PostgreSQL folds an
// unquoted name to lower case, so ForwardMail and "ForwardMail" are two relations there:
// every statement names the one whose exact name is `table` when the database has it, else
// the lower-case one, whichever way the statement spells it. One round trip, when the
// connection first prepares the statement.
std::string PgStatementText(pg::Connection& connection, const std::string& sql,
                            const std::string& table) {
  std::string quoted = "\"" + table + "\"";
  // The name goes in as a literal: quotes doubled, so the text of the statement is fixed.
  std::string literal;
  for (char c : quoted) literal += c == '\'' ? std::string("''") : std::string(1, c);
  const bool exact =
      connection.Exec("SELECT to_regclass('" + literal + "') IS NOT NULL").value(0, 0) == "t";
  const std::string name = exact ? quoted : text::LowerAscii(table);

  std::string out;
  int marker = 0;
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'') {  // a literal, copied whole
      const std::size_t end = std::min(sql.find('\'', i + 1), sql.size() - 1);
      out.append(sql, i, end - i + 1);
      i = end + 1;
    } else if (c == '"') {  // a quoted identifier
      const std::size_t end = std::min(sql.find('"', i + 1), sql.size() - 1);
      const std::string_view token(sql.data() + i, end - i + 1);
      out += token == quoted ? name : std::string(token);
      i = end + 1;
    } else if (IsNameChar(c)) {  // a word: a name or a key word
      std::size_t end = i;
      while (end < sql.size() && IsNameChar(sql[end])) ++end;
      const std::string word = sql.substr(i, end - i);
      out += text::EqualsIgnoreAsciiCase(word, table) ? name : word;
      i = end;
    } else {
      if (c == '?') {
        out += "$" + std::to_string(++marker);
      } else {
        out += c;
      }
      ++i;
    }
  }
  return out;
}

}  // namespace

// ---- TSQLConnection ------------------------------------------------------------------

void TSQLConnection::Open(std::shared_ptr<const Deployment> deployment) {
  Close();
  const std::shared_ptr<service::DatabasePool>& pool = deployment->pool;
  try {
    auto taken = [&pool] {
      const TimedPhase timed(&CallPhases::taking);
      return pool->Take();
    }();
    deployment_ = std::move(deployment);
    pool_ = pool;
    connection_ = std::move(taken.connection);
    reused_ = taken.reused;
    failed_ = false;
    if (reused_ && settings().driver == "sqlite") {
      // The SQLite driver takes a statement's columns from the schema its connection last
      // read. After another connection made the table anew, the first statement would get
      // the old columns and misplaced values; reading the schema table brings it up to date.
      try {
        odbc::Statement schema(handle());
        schema.ExecDirect("SELECT 1 FROM sqlite_master LIMIT 1");
        schema.Fetch();  // the driver runs the statement only when a row is asked for
      } catch (...) {
        MarkFailed();
        throw;
      }
    }
  } catch (const EDbClientError& e) {
    pool->CountError(e.sqlstate());
    throw;
  }
}

void TSQLConnection::Close() noexcept {
  if (pool_) pool_->Return(std::move(connection_), !failed_);
  connection_.reset();
  pool_.reset();
}

const DatabaseSettings& TSQLConnection::settings() const {
  static const DatabaseSettings kNone;
  return deployment_ ? deployment_->database : kNone;
}

void TSQLConnection::NoteError(const EDbClientError& error) noexcept {
  if (IsConnectionFailure(error) || !connection_ || connection_->dead()) failed_ = true;
}

void TSQLConnection::CountError(const EDbClientError& error) noexcept {
  if (pool_) pool_->CountError(error.sqlstate());
}

odbc::Connection& TSQLConnection::handle() {
  auto* connection = dynamic_cast<odbc::Connection*>(connection_.get());
  if (!connection || !connection->connected()) {
    throw EDatabaseError("the database connection is not open");
  }
  return *connection;
}

pg::Connection* TSQLConnection::native() {
  return dynamic_cast<pg::Connection*>(connection_.get());
}

bool TSQLConnection::RecoverFrom(const EDbClientError& error,
                                 const std::string& statement_text) {
  if (!Connected()) return false;
  if (reused_ && (IsConnectionFailure(error) || connection_->dead())) {
    auto fresh = pool_->Replace(std::move(connection_));
    connection_ = std::move(fresh.connection);
    reused_ = false;
    failed_ = false;
    return true;
  }
  // A kept statement that no longer fits the table (its columns changed), or whose table
  // has gone since it was prepared (made anew, perhaps under the other spelling): prepared
  // anew, the name is looked up again. The server refused the statement and nothing else:
  // the connection is as sound as before it ran.
  pg::Connection* kept = native();
  if (kept && (odbc::IsStaleStatement(error) || error.sqlstate() == kUndefinedTable)) {
    kept->Forget(statement_text);
    failed_ = false;
    return true;
  }
  return false;
}

bool TSQLConnection::IsSingleByteColumn(const std::string& table, const std::string& column) {
  namespace st = odbc::sqltype;
  // Only SQL Server has two kinds of text to match; the other drivers convert a Unicode
  // parameter to whatever the column holds (SQLite's even mangles it when told varchar).
  if (settings().driver != "mssql") return false;
  const auto type = handle().CatalogColumnType(table, column);
  return type && (*type == st::kChar || *type == st::kVarChar || *type == st::kLongVarChar);
}

// ---- TSQLDataSet ---------------------------------------------------------------------

StatementText::StatementText(std::string command_text) : command(std::move(command_text)) {
  driver = ReplaceMarkers(command, param_names);
}

TSQLDataSet::TSQLDataSet(TSQLConnection& connection, const StatementText& text,
                         std::string param_table, const RegionalSettings* regional)
    : connection_(connection),
      text_(text),
      param_table_(std::move(param_table)),
      regional_(regional),
      param_values_(text.param_names.size()) {}

void TSQLDataSet::SetParamText(const std::string& name, std::string value) {
  const std::vector<std::string>& param_names = text_.param_names;
  bool found = false;
  for (std::size_t i = 0; i < param_names.size(); ++i) {
    if (text::EqualsIgnoreAsciiCase(param_names[i], name)) {
      param_values_[i] = value;
      found = true;
    }
  }
  if (!found) throw EDatabaseError("Parameter '" + name + "' not found");
}

void TSQLDataSet::Open() {
  try {
    try {
      Run();
    } catch (const EDbClientError& e) {
      // A pooled connection whose server went away while it was idle, or a kept statement
      // that no longer fits the table: nothing of the result has been read, so the
      // statement runs once more, on a fresh login or prepared anew.
      if (!connection_.RecoverFrom(e, text_.driver)) throw;
      Run();
    }
  } catch (const EDbClientError& e) {
    connection_.CountError(e);  // only what fails the call: a renewal is counted as replaced
    throw;
  }
}

void TSQLDataSet::Run() {
  Close();
  const TimedPhase timed(&CallPhases::statement);
  try {
    if (pg::Connection* native = connection_.native()) {
      RunNative(*native);
      return;
    }
    // A new handle for every run: the SQLite driver keeps the columns it found the first
    // time a handle ran a text, and would miss a column added to the table since.
    owned_ = std::make_unique<odbc::Statement>(connection_.handle());
    statement_ = owned_.get();
    odbc::Statement& statement = *statement_;
    const std::vector<std::string>& param_names = text_.param_names;
    for (std::size_t i = 0; i < param_names.size(); ++i) {
      if (!param_values_[i]) {
        throw EDatabaseError("No value for parameter '" + param_names[i] + "'");
      }
      // Single-byte text only when every code page holds it: the driver refuses to send a
      // character the server's code page lacks, while Unicode text compares correctly with
      // any column (a name no single-byte column can hold then finds nothing).
      const std::string& value = *param_values_[i];
      const bool ascii = std::all_of(value.begin(), value.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      const bool wide =
          !ascii || !connection_.IsSingleByteColumn(param_table_, param_names[i]);
      statement.BindText(static_cast<int>(i + 1), value, wide);
    }
    const int timeout = connection_.settings().query_timeout;
    if (timeout > 0) statement.SetQueryTimeout(timeout);
    statement.ExecDirect(text_.driver);
    const std::vector<odbc::ColumnInfo>& columns = statement.DescribeColumns();
    fields_.reserve(columns.size());
    for (const auto& info : columns) {
      fields_.push_back(Field{info, service::ClassifyColumn(info, connection_.settings().driver)});
    }
    values_.resize(fields_.size());
    eof_ = false;
    Advance();
  } catch (const EDbClientError& e) {
    Close();
    connection_.NoteError(e);
    throw;
  } catch (...) {
    Close();
    connection_.MarkFailed();
    throw;
  }
}

void TSQLDataSet::RunNative(pg::Connection& connection) {
  std::vector<const std::string*> params;
  params.reserve(param_values_.size());
  for (std::size_t i = 0; i < param_values_.size(); ++i) {
    if (!param_values_[i]) {
      throw EDatabaseError("No value for parameter '" + text_.param_names[i] + "'");
    }
    params.push_back(&*param_values_[i]);
  }
  // The server cancels a statement at query_timeout itself (the session's statement_timeout)
  // with its own message; a second later the client cancels, for a server that does not
  // answer at all.
  const int timeout = connection_.settings().query_timeout;
  rows_ = connection.RunKept(
      text_.driver, [&] { return PgStatementText(connection, text_.driver, param_table_); }, params,
      timeout > 0 ? timeout + 1 : 0);
  const int columns = rows_.columns();
  fields_.reserve(columns);
  for (int i = 0; i < columns; ++i) {
    odbc::ColumnInfo info;
    info.name = rows_.name(i);
    fields_.push_back(Field{std::move(info), {service::PgValueType(rows_.type(i))}});
  }
  values_.resize(fields_.size());
  eof_ = false;
  Advance();
}

void TSQLDataSet::Next() {
  try {
    Advance();
  } catch (const EDbClientError& e) {
    connection_.CountError(e);
    throw;
  }
}

void TSQLDataSet::Advance() {
  if (!Active()) throw EDatabaseError("Cannot perform this operation on a closed dataset");
  if (eof_) return;
  if (!rows_.empty()) {
    // The whole result is here already: nothing can fail on the way through it.
    if (++row_ >= rows_.rows()) {
      eof_ = true;
      return;
    }
    ReadRecord();
    return;
  }
  const TimedPhase timed(&CallPhases::statement);
  try {
    if (!statement_->Fetch()) {
      eof_ = true;
      return;
    }
    ReadRecord();
  } catch (const EDbClientError& e) {
    connection_.NoteError(e);
    throw;
  } catch (...) {
    connection_.MarkFailed();
    throw;
  }
}

void TSQLDataSet::ReadRecord() {
  // Every column is read once, in order, as the drivers require; the value texts are kept
  // until the next record so a field can be asked for any number of times.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    Field& field = fields_[i];
    bool carried = true;
    if (rows_.empty()) {
      carried = service::ReadValueText(*statement_, static_cast<int>(i + 1), field.kind,
                                       *regional_, values_[i]);
    } else if (rows_.null(row_, static_cast<int>(i))) {
      values_[i].clear();
    } else {
      carried = service::PgValueText(rows_.value(row_, static_cast<int>(i)), field.kind.type,
                                     *regional_, values_[i]);
    }
    if (!carried && !field.warned) {
      field.warned = true;  // once per column and call
      service::WarnOfReplacedCharacters(field.info.name);
    }
  }
}

void TSQLDataSet::Close() noexcept {
  statement_ = nullptr;
  owned_.reset();
  rows_ = pg::Result();
  row_ = -1;
  fields_.clear();
  values_.clear();
  eof_ = true;
}

// ---- TKivDataMD ----------------------------------------------------------------------

TKivDataMD::TKivDataMD() : TKivDataMD(CurrentDeployment()) {}

TKivDataMD::TKivDataMD(const DatabaseSettings& database, const RegionalSettings& regional)
    : TKivDataMD(std::make_shared<const Deployment>(
          Deployment{database, regional, std::make_shared<service::DatabasePool>(database)})) {}

namespace {

// The stored statements, read once for every module of the process.
const StatementText& Sd1Statement() {
  static const StatementText text(TKivDataMD::kSd1Text);
  return text;
}
const StatementText& Sd2Statement() {
  static const StatementText text(TKivDataMD::kSd2Text);
  return text;
}

}  // namespace

// Taking the connection may wait for the pool or log in, so it runs outside the module
// creation lock: a login that gets no answer must not hold up every other module.
TKivDataMD::TKivDataMD(std::shared_ptr<const Deployment> deployment)
    : deployment_(std::move(deployment)),
      sd1(sc, Sd1Statement(), "ForwardMail", &deployment_->regional),
      sd2(sc, Sd2Statement(), "ForwardMail", &deployment_->regional) {
  sc.Open(deployment_);
}

// Closing a query and giving the connection back talk to the server (a cursor's close, a
// rollback): that happens before the module creation lock is taken, or every call of the
// process would wait for each other's round trips. The lock covers what remains.
TKivDataMD::~TKivDataMD() {
  sd2.Close();
  sd1.Close();
  sc.Close();
  std::lock_guard guard(ModuleCreationLock());
}

}  // namespace kiv
