#include "platform/odbc.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "platform/text.h"

namespace kiv::odbc {
namespace {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC must use 16-bit SQLWCHAR");

std::u16string Wide(const std::string& utf8) { return text::Utf8ToUtf16(utf8); }

SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

std::string Narrow(const SQLWCHAR* s, std::size_t count) {
  return text::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), count));
}

SQLCHAR* N(std::string& s) { return reinterpret_cast<SQLCHAR*>(s.data()); }

// Collects every diagnostic record of `handle` into one exception. The texts are the
// driver's own; they are joined, never reworded.
[[noreturn]] void ThrowDiagnostics(SQLSMALLINT handle_type, SQLHANDLE handle, SQLRETURN rc,
                                   TextCalls calls) {
  std::string message, first_state;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    std::string state, text;
    SQLRETURN drc;
    if (calls == TextCalls::kNarrow) {
      std::string st(6, '\0'), buffer(4096, '\0');
      drc = SQLGetDiagRec(handle_type, handle, i, N(st), &native, N(buffer),
                          static_cast<SQLSMALLINT>(buffer.size()), &length);
      state = st.substr(0, 5);
      text = buffer.c_str();
    } else {
      SQLWCHAR st[6] = {};
      std::u16string buffer(4096, u'\0');
      drc = SQLGetDiagRecW(handle_type, handle, i, st, &native, W(buffer),
                           static_cast<SQLSMALLINT>(buffer.size()), &length);
      state = Narrow(st, 5);
      text = text::Utf16ToUtf8(buffer.c_str());
    }
    if (!SQL_SUCCEEDED(drc)) break;
    if (i == 1) first_state = state;
    if (!message.empty()) message += '\n';
    message += text;
  }
  if (message.empty()) {
    throw EDatabaseError("ODBC call failed with return code " + std::to_string(rc) +
                         " and no diagnostic");
  }
  throw EDbClientError(std::move(message), std::move(first_state));
}

// The one checker: every ODBC return code passes through here.
SQLRETURN Check(SQLRETURN rc, SQLSMALLINT handle_type, SQLHANDLE handle,
                TextCalls calls = TextCalls::kWide) {
  if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return rc;
  ThrowDiagnostics(handle_type, handle, rc, calls);
}

struct HandleFree {
  SQLSMALLINT type;
  void operator()(void* h) const noexcept { SQLFreeHandle(type, h); }
};
using Handle = std::unique_ptr<void, HandleFree>;

Handle Allocate(SQLSMALLINT type, SQLHANDLE parent, SQLSMALLINT parent_type) {
  SQLHANDLE h = SQL_NULL_HANDLE;
  SQLRETURN rc = SQLAllocHandle(type, parent, &h);
  if (!SQL_SUCCEEDED(rc)) {
    if (parent != SQL_NULL_HANDLE) Check(rc, parent_type, parent);
    throw EDatabaseError("cannot allocate an ODBC handle (is unixODBC installed?)");
  }
  return Handle(h, HandleFree{type});
}

}  // namespace

// ---- Connection ----------------------------------------------------------------------

struct Connection::Impl {
  Handle env;
  Handle dbc;
  bool connected = false;
  TextCalls calls = TextCalls::kWide;
  bool utf8_values = false;  // character values read as UTF-8
  std::map<std::pair<std::string, std::string>, std::optional<int>> column_types;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> kept;

  void Check(SQLRETURN rc) { odbc::Check(rc, SQL_HANDLE_DBC, dbc.get(), calls); }
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {
  impl_->env = Allocate(SQL_HANDLE_ENV, SQL_NULL_HANDLE, 0);
  odbc::Check(SQLSetEnvAttr(impl_->env.get(), SQL_ATTR_ODBC_VERSION,
                            reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
              SQL_HANDLE_ENV, impl_->env.get());
  impl_->dbc = Allocate(SQL_HANDLE_DBC, impl_->env.get(), SQL_HANDLE_ENV);
}

Connection::~Connection() {
  Disconnect();
  impl_->dbc.reset();  // the connection handle goes before its environment
}

void Connection::SetLoginTimeout(int seconds) {
  impl_->Check(SQLSetConnectAttrW(impl_->dbc.get(), SQL_ATTR_LOGIN_TIMEOUT,
                                  reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)),
                                  0));
}

void Connection::Connect(const std::string& connection_string, TextCalls calls) {
  impl_->calls = calls;
  impl_->utf8_values = calls == TextCalls::kNarrow;  // stored as UTF-8
  if (calls == TextCalls::kNarrow) {
    std::string n = connection_string;
    impl_->Check(SQLDriverConnect(impl_->dbc.get(), nullptr, N(n), SQL_NTS, nullptr, 0, nullptr,
                                  SQL_DRIVER_NOPROMPT));
  } else {
    std::u16string w = Wide(connection_string);
    impl_->Check(SQLDriverConnectW(impl_->dbc.get(), nullptr, W(w), SQL_NTS, nullptr, 0, nullptr,
                                   SQL_DRIVER_NOPROMPT));
  }
  impl_->connected = true;
}

void Connection::ReadValuesAsUtf8() { impl_->utf8_values = true; }

void Connection::SetReadCommitted() {
  impl_->Check(SQLSetConnectAttrW(impl_->dbc.get(), SQL_ATTR_TXN_ISOLATION,
                                  reinterpret_cast<SQLPOINTER>(SQL_TXN_READ_COMMITTED), 0));
}

void Connection::Disconnect() noexcept {
  if (!impl_ || !impl_->connected) return;
  impl_->kept.clear();  // statement handles go before their connection
  impl_->connected = false;
  // A driver that keeps an implicit transaction (a cursor on PostgreSQL) refuses to
  // disconnect until it ends; nothing here writes, so rolling back is always safe.
  if (!SQL_SUCCEEDED(SQLDisconnect(impl_->dbc.get()))) {
    SQLEndTran(SQL_HANDLE_DBC, impl_->dbc.get(), SQL_ROLLBACK);
    SQLDisconnect(impl_->dbc.get());
  }
}

bool Connection::connected() const noexcept { return impl_->connected; }

bool Connection::dead() const noexcept {
  if (!impl_->connected) return true;
  SQLUINTEGER dead = SQL_CD_FALSE;
  const SQLRETURN rc =
      SQLGetConnectAttrW(impl_->dbc.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
}

void Connection::Rollback() {
  impl_->Check(SQLEndTran(SQL_HANDLE_DBC, impl_->dbc.get(), SQL_ROLLBACK));
}

bool IsStaleStatement(const EDbClientError& error) {
  return error.sqlstate() == "0A000" || error.sqlstate() == "26000";
}

void Connection::Forget(const std::string& sql) noexcept {
  if (auto found = impl_->kept.find(sql); found != impl_->kept.end()) impl_->kept.erase(found);
}

std::optional<int> Connection::CatalogColumnType(const std::string& table,
                                                 const std::string& column) {
  auto key = std::make_pair(table, column);
  if (auto known = impl_->column_types.find(key); known != impl_->column_types.end()) {
    return known->second;
  }
  Statement statement(*this);
  statement.CatalogColumns(table, column);
  std::optional<int> type;
  if (statement.Fetch()) {
    if (auto data_type = statement.GetInt64(5)) type = static_cast<int>(*data_type);  // DATA_TYPE
  }
  impl_->column_types.emplace(std::move(key), type);
  return type;
}

// ---- Statement -----------------------------------------------------------------------

struct Statement::Impl {
  Handle stmt;
  // Bound parameter values must stay put until the statement runs: a deque never moves them.
  struct Parameter {
    std::u16string value;
    SQLLEN indicator = 0;
  };
  std::deque<Parameter> parameters;
  std::string buffer;  // reused for long reads
  TextCalls calls = TextCalls::kWide;
  bool utf8_values = false;
  std::vector<ColumnInfo> columns;  // described result columns
  bool described = false;

  // A kept statement learns, on the first run that returns a row, the C type each column is
  // read as. From its next run on, every column is bound to a buffer of that type, which
  // the driver fills at each fetch: far cheaper than a SQLGetData per value. A value that
  // does not fit its buffer, or a read of another type, unbinds the statement for good and
  // its reads go back to SQLGetData, from that value on.
  enum class Binding { kNever, kLearning, kBound };
  struct ColumnBuffer {
    SQLSMALLINT c_type = 0;  // 0 until the column is read
    std::size_t offset = 0;  // in `row`
    std::size_t capacity = 0;
    SQLLEN indicator = 0;
  };
  Binding binding = Binding::kNever;
  std::vector<ColumnBuffer> column_buffers;
  std::vector<std::uint64_t> row;  // the bound buffers, 8-byte aligned; never resized once bound

  SQLHSTMT h() const { return stmt.get(); }
  SQLRETURN Check(SQLRETURN rc) { return odbc::Check(rc, SQL_HANDLE_STMT, stmt.get(), calls); }

  // Notes the C type column `col` is read as, while learning.
  void Learn(SQLUSMALLINT col, SQLSMALLINT c_type) {
    if (binding != Binding::kLearning) return;
    if (!described || col == 0 || col > columns.size()) {
      binding = Binding::kNever;
      return;
    }
    column_buffers.resize(columns.size());
    SQLSMALLINT& learned = column_buffers[col - 1].c_type;
    if (learned != 0 && learned != c_type) binding = Binding::kNever;  // read two ways
    learned = c_type;
  }

  // The buffer size for a value of `column` read as `c_type`, or 0 when it has no sensible
  // bound. A character column's size counts characters: at most 4 bytes each in UTF-8, and
  // 2 UTF-16 units. Text forms of other types (numbers, dates) are short; a size that turns
  // out too small only costs the binding, never the value.
  static std::size_t BufferSize(const ColumnInfo& column, SQLSMALLINT c_type) {
    constexpr std::uint64_t kLargest = 64 * 1024;
    switch (c_type) {
      case SQL_C_CHAR:
      case SQL_C_WCHAR:
        return column.size == 0 || column.size > kLargest / 4 ? 0 : column.size * 4 + 16;
      case SQL_C_SBIGINT: return sizeof(SQLBIGINT);
      case SQL_C_DOUBLE: return sizeof(SQLDOUBLE);
      case SQL_C_BIT: return sizeof(unsigned char);
      case SQL_C_TYPE_DATE: return sizeof(SQL_DATE_STRUCT);
      case SQL_C_TYPE_TIME: return sizeof(SQL_TIME_STRUCT);
      case SQL_C_TYPE_TIMESTAMP: return sizeof(SQL_TIMESTAMP_STRUCT);
      default: return 0;  // binary values: read whole, of any length
    }
  }

  // Before a run: binds the columns as learned, once every column of a row has been read.
  void BindLearned() {
    if (binding != Binding::kLearning || column_buffers.empty()) return;  // no row read yet
    std::size_t total = 0;
    for (std::size_t i = 0; i < column_buffers.size(); ++i) {
      ColumnBuffer& b = column_buffers[i];
      b.capacity = b.c_type == 0 ? 0 : BufferSize(columns[i], b.c_type);
      if (b.capacity == 0) {
        binding = Binding::kNever;
        column_buffers.clear();
        return;
      }
      b.offset = total;
      total += (b.capacity + 7) / 8 * 8;
    }
    row.assign(total / 8, 0);
    binding = Binding::kBound;  // before binding, so that a failure below unbinds
    for (std::size_t i = 0; i < column_buffers.size(); ++i) {
      ColumnBuffer& b = column_buffers[i];
      Check(SQLBindCol(h(), static_cast<SQLUSMALLINT>(i + 1), b.c_type, RowAt(b.offset),
                       static_cast<SQLLEN>(b.capacity), &b.indicator));
    }
  }

  char* RowAt(std::size_t offset) { return reinterpret_cast<char*>(row.data()) + offset; }

  // The buffer holding column `col` of the fetched row, when it is bound as `c_type`.
  // Any other read ends the binding (a column number out of range is then the driver's to
  // refuse).
  ColumnBuffer* Bound(SQLUSMALLINT col, SQLSMALLINT c_type) {
    if (binding != Binding::kBound) return nullptr;
    if (col >= 1 && col <= column_buffers.size() && column_buffers[col - 1].c_type == c_type) {
      return &column_buffers[col - 1];
    }
    Unbind();
    return nullptr;
  }

  // A new statement text: its columns may differ from those bound or learned.
  void StopBinding() {
    if (binding == Binding::kBound) Unbind();
    binding = Binding::kNever;
    column_buffers.clear();
  }

  // Ends the binding; the row fetched last stays readable with SQLGetData.
  void Unbind() {
    binding = Binding::kNever;
    Check(SQLFreeStmt(h(), SQL_UNBIND));
    column_buffers.clear();
    row.clear();
  }

  // Reads a value whole with SQLGetData into `buffer`, in parts when it does not fit.
  // `terminator` is the size of the null the driver appends to each character part.
  // Returns the bytes read (valid until the next read), or nothing for NULL. The buffer
  // only grows, so reading many small values costs no allocation or clearing.
  std::optional<std::string_view> ReadLong(SQLUSMALLINT col, SQLSMALLINT c_type,
                                           std::size_t terminator) {
    if (const ColumnBuffer* b = Bound(col, c_type)) {
      if (b->indicator == SQL_NULL_DATA) return std::nullopt;
      if (b->indicator != SQL_NO_TOTAL &&
          static_cast<std::size_t>(b->indicator) + terminator <= b->capacity) {
        return std::string_view(RowAt(b->offset), static_cast<std::size_t>(b->indicator));
      }
      Unbind();  // cut short: read whole below
    }
    Learn(col, c_type);
    std::size_t used = 0;
    // Most values are short, and a driver may fill all of the part it is given (the SQLite
    // driver pads character data with nulls to the end): a longer value is read on in parts.
    std::size_t part = 256;
    for (;;) {
      if (buffer.size() < used + part + terminator) buffer.resize(used + part + terminator);
      SQLLEN indicator = 0;
      SQLRETURN rc = Check(SQLGetData(h(), col, c_type, buffer.data() + used,
                                      static_cast<SQLLEN>(part + terminator), &indicator));
      if (rc == SQL_NO_DATA) return std::string_view(buffer.data(), used);  // all parts read
      if (indicator == SQL_NULL_DATA) return std::nullopt;
      const bool truncated = rc == SQL_SUCCESS_WITH_INFO &&
                             (indicator == SQL_NO_TOTAL ||
                              static_cast<std::size_t>(indicator) > part);
      if (!truncated) {
        used += static_cast<std::size_t>(indicator);
        return std::string_view(buffer.data(), used);
      }
      used += part;
      // With a known total, fetch exactly the rest next; without one, grow geometrically
      // so the whole read stays linear in the value's size.
      part = indicator == SQL_NO_TOTAL ? part * 2 : static_cast<std::size_t>(indicator) - part;
      if (terminator > 1) part += part % terminator;  // whole characters per part
    }
  }

  template <typename T>
  std::optional<T> ReadFixed(SQLUSMALLINT col, SQLSMALLINT c_type) {
    T value{};
    if (const ColumnBuffer* b = Bound(col, c_type)) {
      if (b->indicator == SQL_NULL_DATA) return std::nullopt;
      std::memcpy(&value, RowAt(b->offset), sizeof value);
      return value;
    }
    Learn(col, c_type);
    SQLLEN indicator = 0;
    Check(SQLGetData(h(), col, c_type, &value, sizeof value, &indicator));
    if (indicator == SQL_NULL_DATA) return std::nullopt;
    return value;
  }
};

Statement::Statement(Connection& connection) : impl_(std::make_unique<Impl>()) {
  if (!connection.connected()) throw EDatabaseError("the database connection is not open");
  impl_->calls = connection.impl_->calls;
  impl_->utf8_values = connection.impl_->utf8_values;
  impl_->stmt = Allocate(SQL_HANDLE_STMT, connection.impl_->dbc.get(), SQL_HANDLE_DBC);
}

Statement::~Statement() = default;

Statement& Connection::Kept(const std::string& sql) {
  auto& kept = impl_->kept[sql];
  if (!kept) {
    auto statement = std::make_unique<Statement>(*this);
    statement->Prepare(sql);
    statement->impl_->binding = Statement::Impl::Binding::kLearning;
    kept = std::move(statement);
  }
  return *kept;
}

void Statement::BindText(int index, const std::string& utf8, bool wide) {
  // One slot per parameter number, so that binding a number again replaces its value: a
  // statement run again has each of its markers bound anew, and the driver keeps its own
  // records of the parameters instead of making them again. Growing the deque at its end
  // leaves the values already bound where they are.
  if (index < 1) throw EDatabaseError("Parameter numbers start at 1");
  if (impl_->parameters.size() < static_cast<std::size_t>(index)) impl_->parameters.resize(index);
  auto& p = impl_->parameters[index - 1];
  p.value = Wide(utf8);
  p.indicator = static_cast<SQLLEN>(p.value.size() * sizeof(char16_t));
  // The declared size must be at least 1 even for the empty text. For a single-byte
  // server type the UTF-8 length bounds the converted length.
  const SQLULEN size = std::max<std::size_t>(1, wide ? p.value.size() : utf8.size());
  impl_->Check(SQLBindParameter(impl_->h(), static_cast<SQLUSMALLINT>(index), SQL_PARAM_INPUT,
                                SQL_C_WCHAR, wide ? SQL_WVARCHAR : SQL_VARCHAR, size, 0,
                                W(p.value), p.indicator, &p.indicator));
}

void Statement::SetQueryTimeout(int seconds) {
  impl_->Check(SQLSetStmtAttrW(impl_->h(), SQL_ATTR_QUERY_TIMEOUT,
                               reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)), 0));
}

void Statement::ExecDirect(const std::string& sql) {
  impl_->described = false;  // a new statement text: its columns are described anew
  impl_->StopBinding();
  if (impl_->calls == TextCalls::kNarrow) {
    std::string n = sql;
    impl_->Check(SQLExecDirect(impl_->h(), N(n), SQL_NTS));
    return;
  }
  std::u16string w = Wide(sql);
  impl_->Check(SQLExecDirectW(impl_->h(), W(w), SQL_NTS));
}

void Statement::Prepare(const std::string& sql) {
  impl_->described = false;
  impl_->StopBinding();
  if (impl_->calls == TextCalls::kNarrow) {
    std::string n = sql;
    impl_->Check(SQLPrepare(impl_->h(), N(n), SQL_NTS));
    return;
  }
  std::u16string w = Wide(sql);
  impl_->Check(SQLPrepareW(impl_->h(), W(w), SQL_NTS));
}

void Statement::Execute() {
  impl_->BindLearned();
  impl_->Check(SQLExecute(impl_->h()));
}

const std::vector<ColumnInfo>& Statement::DescribeColumns() {
  if (impl_->described) return impl_->columns;
  SQLSMALLINT count = 0;
  impl_->Check(SQLNumResultCols(impl_->h(), &count));
  std::vector<ColumnInfo>& columns = impl_->columns;
  columns.assign(static_cast<std::size_t>(count), ColumnInfo{});
  const bool narrow = impl_->calls == TextCalls::kNarrow;
  for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(count); ++i) {
    auto& c = columns[i - 1];
    SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    // The buffers are null-terminated; the reported length is not trusted past the first
    // null (through a converting driver manager it counts the other encoding's units).
    for (std::size_t capacity = 256;; capacity = static_cast<std::size_t>(name_length) + 1) {
      if (narrow) {
        std::string name(capacity, '\0');
        impl_->Check(SQLDescribeCol(impl_->h(), i, N(name), static_cast<SQLSMALLINT>(capacity),
                                    &name_length, &type, &size, &digits, &nullable));
        c.name = name.c_str();
      } else {
        std::u16string name(capacity, u'\0');
        impl_->Check(SQLDescribeColW(impl_->h(), i, W(name), static_cast<SQLSMALLINT>(capacity),
                                     &name_length, &type, &size, &digits, &nullable));
        c.name = text::Utf16ToUtf8(name.c_str());
      }
      if (static_cast<std::size_t>(name_length) < capacity) break;
    }
    c.sql_type = type;
    c.size = size;
    c.decimal_digits = digits;
    SQLSMALLINT bytes = 0;
    if (narrow) {
      std::string type_name(256, '\0');
      if (SQL_SUCCEEDED(SQLColAttribute(impl_->h(), i, SQL_DESC_TYPE_NAME, N(type_name),
                                        static_cast<SQLSMALLINT>(type_name.size()), &bytes,
                                        nullptr))) {
        c.type_name = type_name.c_str();
      }
    } else {
      std::u16string type_name(128, u'\0');
      if (SQL_SUCCEEDED(SQLColAttributeW(impl_->h(), i, SQL_DESC_TYPE_NAME, W(type_name),
                                         static_cast<SQLSMALLINT>(type_name.size() * 2), &bytes,
                                         nullptr))) {
        c.type_name = text::Utf16ToUtf8(type_name.c_str());
      }
    }
  }
  impl_->described = true;
  return columns;
}

void Statement::CatalogColumns(const std::string& table, const std::string& column) {
  if (impl_->calls == TextCalls::kNarrow) {
    std::string t = table, c = column;
    impl_->Check(SQLColumns(impl_->h(), nullptr, 0, nullptr, 0, N(t), SQL_NTS, N(c), SQL_NTS));
    return;
  }
  std::u16string t = Wide(table), c = Wide(column);
  impl_->Check(SQLColumnsW(impl_->h(), nullptr, 0, nullptr, 0, W(t), SQL_NTS, W(c), SQL_NTS));
}

bool Statement::Fetch() { return impl_->Check(SQLFetch(impl_->h())) != SQL_NO_DATA; }

void Statement::CloseCursor() noexcept { SQLFreeStmt(impl_->h(), SQL_CLOSE); }

void Statement::RereadRow() {
  // Positioning on the one row of the rowset starts its reads afresh.
  impl_->Check(SQLSetPos(impl_->h(), 1, SQL_POSITION, SQL_LOCK_NO_CHANGE));
}

bool Statement::ReadText(int col, std::string& out) {
  if (impl_->utf8_values) return ReadAscii(col, out);
  auto units = impl_->ReadLong(static_cast<SQLUSMALLINT>(col), SQL_C_WCHAR, sizeof(SQLWCHAR));
  out.clear();
  if (!units) return false;
  text::AppendUtf16AsUtf8(out, std::u16string_view(reinterpret_cast<const char16_t*>(units->data()),
                                                   units->size() / 2));
  return true;
}

bool Statement::ReadAscii(int col, std::string& out) {
  auto bytes = impl_->ReadLong(static_cast<SQLUSMALLINT>(col), SQL_C_CHAR, 1);
  out.clear();
  if (!bytes) return false;
  out.assign(*bytes);
  return true;
}

std::optional<std::string> Statement::GetText(int col) {
  std::string out;
  if (!ReadText(col, out)) return std::nullopt;
  return out;
}

std::optional<std::string> Statement::GetAscii(int col) {
  std::string out;
  if (!ReadAscii(col, out)) return std::nullopt;
  return out;
}

std::optional<std::string> Statement::GetBinary(int col) {
  auto bytes = impl_->ReadLong(static_cast<SQLUSMALLINT>(col), SQL_C_BINARY, 0);
  if (!bytes) return std::nullopt;
  return std::string(*bytes);
}

std::optional<std::int64_t> Statement::GetInt64(int col) {
  auto v = impl_->ReadFixed<SQLBIGINT>(static_cast<SQLUSMALLINT>(col), SQL_C_SBIGINT);
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

std::optional<double> Statement::GetDouble(int col) {
  return impl_->ReadFixed<SQLDOUBLE>(static_cast<SQLUSMALLINT>(col), SQL_C_DOUBLE);
}

std::optional<bool> Statement::GetBool(int col) {
  auto v = impl_->ReadFixed<unsigned char>(static_cast<SQLUSMALLINT>(col), SQL_C_BIT);
  if (!v) return std::nullopt;
  return *v != 0;
}

std::optional<Date> Statement::GetDate(int col) {
  auto v = impl_->ReadFixed<SQL_DATE_STRUCT>(static_cast<SQLUSMALLINT>(col), SQL_C_TYPE_DATE);
  if (!v) return std::nullopt;
  return Date{v->year, v->month, v->day};
}

std::optional<TimeOfDay> Statement::GetTime(int col) {
  auto v = impl_->ReadFixed<SQL_TIME_STRUCT>(static_cast<SQLUSMALLINT>(col), SQL_C_TYPE_TIME);
  if (!v) return std::nullopt;
  return TimeOfDay{v->hour, v->minute, v->second};
}

std::optional<Timestamp> Statement::GetTimestamp(int col) {
  auto v = impl_->ReadFixed<SQL_TIMESTAMP_STRUCT>(static_cast<SQLUSMALLINT>(col),
                                                  SQL_C_TYPE_TIMESTAMP);
  if (!v) return std::nullopt;
  return Timestamp{{v->year, v->month, v->day}, {v->hour, v->minute, v->second}, v->fraction};
}

std::string QuoteConnectionValue(const std::string& value) {
  const bool plain = value.find_first_of(";{}=") == std::string::npos &&
                     (value.empty() || (value.front() != ' ' && value.back() != ' '));
  if (plain) return value;
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  out += '}';
  return out;
}

}  // namespace kiv::odbc
