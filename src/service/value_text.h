// Value text: the text a field value becomes in the record list (its standard text
// conversion), by the column's kind and the regional settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/config.h"
#include "platform/odbc.h"

namespace kiv::service {

// What a column's values are, for the text they become.
enum class ValueType {
  Text, Integer, Decimal, Currency, Float, Single, Boolean, Date, Time, TimeWithOffset,
  DateTime, Binary,
  Guid,  // a GUID written in capitals, as SQL Server's driver and psqlODBC always gave it
};

// Where a value's text comes from, through ODBC: the driver's typed conversion; the
// driver's own 8-bit text of types it cannot convert (SQL Server time(n), datetimeoffset,
// decimals); or the stored value's text, converted here when it reads as the column's type
// and published as it is when it does not (SQLite, whose values need not match their
// declared type; money; a time with an offset). PostgreSQL's values come as the server's
// text (pg_values.h).
enum class ReadAs { Typed, DriverText, StoredText };

struct ValueKind {
  ValueType type = ValueType::Text;
  ReadAs read = ReadAs::Typed;
  bool operator==(const ValueKind&) const = default;
};

// How a result column's values are read and shown, from what the driver reports and
// which ODBC driver it is ("sqlite", "mssql").
ValueKind ClassifyColumn(const odbc::ColumnInfo& column, std::string_view driver);

// Reads column `col` (1-based) of the statement's current row and writes its value text to
// `out` (empty for NULL). Returns false when the text held characters that XML 1.0 cannot
// carry; each of them was replaced by U+FFFD (see WarnOfReplacedCharacters).
bool ReadValueText(odbc::Statement& statement, int col, ValueKind kind,
                   const RegionalSettings& regional, std::string& out);
// The warning logged (once per call) for a column whose values needed such replacements.
void WarnOfReplacedCharacters(std::string_view column);

// The value text of a value given as text: converted when it reads as `type`, else the
// text itself, unchanged.
std::string TextAsValue(ValueType type, std::string text, const RegionalSettings& regional);

// The conversions themselves, for values already read.
std::string DecimalText(std::string_view plain, char separator);  // "12.50" -> "12.5"
std::string FloatText(double value, int significant_digits, char separator);
std::string BooleanText(bool value);
std::string DateText(const odbc::Date& date, const RegionalSettings& regional);
std::string TimeText(const odbc::TimeOfDay& time, const RegionalSettings& regional);
std::string DateTimeText(const odbc::Timestamp& ts, const RegionalSettings& regional);
std::string BinaryText(std::string_view bytes);  // base64
// "-$1,234.50" (PostgreSQL's money in the C locale) or a plain decimal -> "-1234.5" with
// the separator; any other text unchanged.
std::string CurrencyText(std::string_view text, char separator);

// A date, time of day or timestamp given as text: "YYYY-MM-DD", "hh:mm[:ss[.f...]]",
// or both joined by a blank or "T"; then optionally an offset ("Z", "+hh", "+hh:mm",
// also after a blank) and " BC". Fields must be in range.
struct TimestampText {
  odbc::Timestamp value;
  bool has_date = false, has_time = false, bc = false;
  std::string offset;  // "+hh:mm" / "-hh:mm" when one was given ("Z" gives "+00:00")
};
std::optional<TimestampText> ParseTimestampText(std::string_view text);

}  // namespace kiv::service
