// A thin RAII layer over unixODBC: one environment, connection and statement per owner,
// column descriptions, and typed reads of the current row (long values read whole).
// Text crosses this interface as UTF-8; the wide-character ODBC calls are used inside.
// The ODBC C headers stay in odbc.cpp.
//
// Every ODBC call goes through one checker: a failing call raises EDbClientError with the
// driver's or server's diagnostic text unchanged. Misuse detected by this layer itself
// raises EDatabaseError.
//
// A connection and everything made from it belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/db_connection.h"

namespace kiv {

namespace odbc {

// Column types as ODBC reports them (SQL_* type codes), for the few this system tells apart.
namespace sqltype {
inline constexpr int kChar = 1, kNumeric = 2, kDecimal = 3, kInteger = 4, kSmallInt = 5,
                     kFloat = 6, kReal = 7, kDouble = 8, kVarChar = 12, kDate = 91, kTime = 92,
                     kTimestamp = 93, kLongVarChar = -1, kBinary = -2, kVarBinary = -3,
                     kLongVarBinary = -4, kBigInt = -5, kTinyInt = -6, kBit = -7, kWChar = -8,
                     kWVarChar = -9, kWLongVarChar = -10, kGuid = -11,
                     // SQL Server's own: time(n) and datetimeoffset.
                     kSsTime2 = -154, kSsTimestampOffset = -155;
}  // namespace sqltype

struct ColumnInfo {
  std::string name;       // as the database reports it, case kept
  int sql_type = 0;       // one of sqltype (or another SQL_* code)
  std::string type_name;  // the database's own type name ("decimal", "nvarchar", ...)
  std::uint64_t size = 0; // column size; 0 for unbounded types on some drivers
  int decimal_digits = 0;
};

struct Date { int year = 0, month = 0, day = 0; };
struct TimeOfDay { int hour = 0, minute = 0, second = 0; };
struct Timestamp {
  Date date;
  TimeOfDay time;
  std::uint32_t fraction_ns = 0;
};

class Statement;

// How text crosses the ODBC calls (statement text, names, messages). Most drivers have
// wide entry points and get UTF-16. A driver with only narrow ones (the SQLite driver) gets
// UTF-8 through the narrow calls: through the wide ones the driver manager would convert
// via the process's LC_CTYPE codeset and UCS-2, mangling everything outside ASCII.
// Parameters are always sent as UTF-16 and converted by the driver. Character values are
// read as UTF-16 from a wide driver (unless told otherwise, Connection::ReadValuesAsUtf8),
// and as the 8-bit text they are stored as (UTF-8) from a narrow one, which saves a
// conversion each way per value.
enum class TextCalls { kWide, kNarrow };

// An environment plus one connection handle. Disconnects and frees on destruction.
class Connection : public db::Connection {
 public:
  Connection();
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Seconds a login attempt may take (0 = the driver's default). Call before Connect.
  void SetLoginTimeout(int seconds);
  // SQLDriverConnect without prompting. The connection string may hold a password: it is
  // never put into an error message.
  void Connect(const std::string& connection_string, TextCalls calls = TextCalls::kWide);
  // Character values are read as UTF-8 (SQL_C_CHAR) rather than UTF-16, from a wide driver
  // whose 8-bit reads give UTF-8 unchanged whatever the process's locale. Statements made
  // afterwards read so. Bytes that are not UTF-8 are the reader's to catch.
  void ReadValuesAsUtf8();
  void SetReadCommitted();
  void Rollback() override;
  void Disconnect() noexcept;
  bool connected() const noexcept override;
  bool dead() const noexcept override;

  // The database type of `column` of `table` as the catalog reports it (sqltype code), or
  // nothing when the catalog does not list it. Asked once per connection: the answer is kept
  // for the connection's life.
  std::optional<int> CatalogColumnType(const std::string& table, const std::string& column);

  // The statement `sql`, prepared on its first use and kept for the connection's life, so
  // that the server plans it and the driver describes its result once rather than on every
  // run. Only for a server that refuses to run a kept statement whose result would no
  // longer have the columns it was prepared with (see IsStaleStatement). The statement is
  // the caller's until its cursor is closed; it is freed before the connection logs out.
  // Once a run has described its columns and read a row, later runs fetch into buffers
  // bound to each column, typed as that row was read. A run that reads a column another
  // way still reads it correctly, through SQLGetData from then on.
  Statement& Kept(const std::string& sql);
  // Frees the kept statement for `sql`, if any: its next use prepares it anew.
  void Forget(const std::string& sql) noexcept;

 private:
  friend class Statement;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One statement handle on a connection; the connection must outlive it.
class Statement {
 public:
  explicit Statement(Connection& connection);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds text to parameter `index` (1-based) as a Unicode value whose server-side type is
  // nvarchar-like (`wide`) or varchar-like. The value is copied and stays bound until
  // `index` is bound again or the statement ends.
  void BindText(int index, const std::string& utf8, bool wide);
  // Seconds the next statement may run before the driver cancels it (0 = no limit).
  void SetQueryTimeout(int seconds);
  // Runs `sql` directly (no separate prepare step).
  void ExecDirect(const std::string& sql);
  // Prepares `sql` to be run by Execute, any number of times.
  void Prepare(const std::string& sql);
  void Execute();
  // Runs the catalog query for the columns named `column` of `table` (search patterns);
  // the result has the standard ODBC column list (DATA_TYPE is column 5).
  void CatalogColumns(const std::string& table, const std::string& column);
  // Describes the result columns of the executed statement. The description of a prepared
  // statement is made on its first run and kept for the next ones.
  const std::vector<ColumnInfo>& DescribeColumns();
  // Moves to the next row; false at the end.
  bool Fetch();
  // Closes the cursor (the statement can run again).
  void CloseCursor() noexcept;

  // Typed reads of column `col` (1-based) of the current row; nothing for NULL. Columns
  // are read in increasing order, each once, as most drivers require.
  std::optional<std::string> GetText(int col);    // character data, UTF-8, read whole
  std::optional<std::string> GetAscii(int col);   // the driver's own text form, 8-bit
  // GetText and GetAscii into `out`, whose memory is reused: false for NULL (`out` empty).
  bool ReadText(int col, std::string& out);
  bool ReadAscii(int col, std::string& out);
  std::optional<std::string> GetBinary(int col);  // bytes, read whole
  std::optional<std::int64_t> GetInt64(int col);
  std::optional<double> GetDouble(int col);
  std::optional<bool> GetBool(int col);
  std::optional<Date> GetDate(int col);
  std::optional<TimeOfDay> GetTime(int col);
  std::optional<Timestamp> GetTimestamp(int col);
  // Lets the current row's columns be read once more, from the first one read again on.
  void RereadRow();

 private:
  friend class Connection;  // marks the statements it keeps for binding
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `error`, from running a kept statement, says the statement no longer fits the
// database: the server refused it because its result columns changed since it was prepared
// (0A000), or no longer knows it (26000). Prepared anew, it may run again.
bool IsStaleStatement(const EDbClientError& error);

// Quotes a connection-string value in braces when it holds characters that would end it
// (";", "{", "}", "=", leading or trailing blanks); "}" inside is doubled.
std::string QuoteConnectionValue(const std::string& value);

}  // namespace odbc
}  // namespace kiv
