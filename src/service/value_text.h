// Value text: the text a field value becomes in the record list (its standard text
// conversion), by the column's kind and the regional settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/config.h"
#include "platform/odbc.h"

namespace kiv::service {

enum class ValueKind {
  Text, Integer, Decimal, Float, Single, Boolean, Date, Time, DateTime, Binary,
  TimeFromText, DateTimeFromText,  // types the driver only delivers as text (SQL Server time(n), datetimeoffset)
};

// How a result column's values are read and shown, from what the driver reports.
ValueKind ClassifyColumn(const odbc::ColumnInfo& column);

// Reads column `col` (1-based) of the statement's current row and writes its value text to
// `out` (empty for NULL).
void ReadValueText(odbc::Statement& statement, int col, ValueKind kind,
                   const RegionalSettings& regional, std::string& out);

// The conversions themselves, for values already read.
std::string DecimalText(std::string_view plain, char separator);  // "12.50" -> "12.5"
std::string FloatText(double value, int significant_digits, char separator);
std::string BooleanText(bool value);
std::string DateText(const odbc::Date& date, const RegionalSettings& regional);
std::string TimeText(const odbc::TimeOfDay& time, const RegionalSettings& regional);
std::string DateTimeText(const odbc::Timestamp& ts, const RegionalSettings& regional);
std::string BinaryText(std::string_view bytes);  // base64
// Parses "YYYY-MM-DD[ hh:mm:ss[.f...]][ +hh:mm]" or "hh:mm:ss[.f...]" (the text form of
// types the driver cannot convert itself); false when it does not match.
bool ParseTimestampText(std::string_view text, odbc::Timestamp& out, bool time_only);

}  // namespace kiv::service
