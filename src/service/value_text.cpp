#include "service/value_text.h"

#include <locale.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/text.h"

namespace kiv::service {
namespace {

namespace st = odbc::sqltype;

bool TypeNameStartsWith(const odbc::ColumnInfo& c, std::string_view prefix) {
  return text::StartsWith(text::LowerAscii(c.type_name), prefix);
}

// Month and day names in a date pattern follow the process's LC_TIME, like the patterns
// themselves; the locale object is made once and never changes.
locale_t TimeLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_TIME_MASK, "", nullptr);
    return l ? l : newlocale(LC_TIME_MASK, "C", nullptr);
  }();
  return loc;
}

std::string Format(const std::string& pattern, const odbc::Timestamp& ts) {
  using namespace std::chrono;
  std::tm tm{};
  tm.tm_year = ts.date.year - 1900;
  tm.tm_mon = ts.date.month - 1;
  tm.tm_mday = ts.date.day;
  tm.tm_hour = ts.time.hour;
  tm.tm_min = ts.time.minute;
  tm.tm_sec = ts.time.second;
  const year_month_day ymd{year{ts.date.year}, month{static_cast<unsigned>(ts.date.month)},
                           day{static_cast<unsigned>(ts.date.day)}};
  if (ymd.ok()) {
    const sys_days d{ymd};
    tm.tm_wday = static_cast<int>(weekday{d}.c_encoding());
    tm.tm_yday = (d - sys_days{ymd.year() / January / 1}).count();
  }
  std::string out(64, '\0');
  for (;;) {
    const std::size_t n = strftime_l(out.data(), out.size(), pattern.c_str(), &tm, TimeLocale());
    if (n > 0 || out.size() > 4096) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 4);  // 0 means "did not fit" (or an empty result)
  }
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool ReadNumber(std::string_view s, std::size_t& i, std::size_t digits, int& value) {
  if (i + digits > s.size()) return false;
  value = 0;
  for (std::size_t k = 0; k < digits; ++k, ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

ValueKind ClassifyColumn(const odbc::ColumnInfo& c) {
  switch (c.sql_type) {
    case st::kTinyInt:
    case st::kSmallInt:
    case st::kInteger:
    case st::kBigInt:
      return ValueKind::Integer;
    case st::kDecimal:
    case st::kNumeric:
      return ValueKind::Decimal;
    case st::kReal:
      return ValueKind::Single;
    case st::kFloat:
    case st::kDouble:
      // PostgreSQL's money comes as a float type but only converts to its own text.
      return TypeNameStartsWith(c, "money") ? ValueKind::Text : ValueKind::Float;
    case st::kBit:
      return ValueKind::Boolean;
    case st::kDate:
      return ValueKind::Date;
    case st::kTime:
      return ValueKind::Time;
    case st::kTimestamp:
      return ValueKind::DateTime;
    case st::kSsTime2:
      return ValueKind::TimeFromText;
    case st::kSsTimestampOffset:
      return ValueKind::DateTimeFromText;
    case st::kBinary:
    case st::kVarBinary:
    case st::kLongVarBinary:
      return ValueKind::Binary;
    case st::kChar:
    case st::kVarChar:
    case st::kLongVarChar:
      // SQLite reports a column declared decimal as text holding the number.
      if (TypeNameStartsWith(c, "decimal") || TypeNameStartsWith(c, "numeric")) {
        return ValueKind::Decimal;
      }
      return ValueKind::Text;
    default:
      return ValueKind::Text;  // Unicode text, GUIDs and everything else: the driver's text
  }
}

std::string DecimalText(std::string_view s, char separator) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  const std::size_t int_begin = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  std::string_view whole = s.substr(int_begin, i - int_begin);
  std::string_view fraction;
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac_begin = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    fraction = s.substr(frac_begin, i - frac_begin);
  }
  // Anything that is not a plain decimal (exponent, blanks, words) is shown as delivered.
  if (i != s.size() || (whole.empty() && fraction.empty())) return std::string(s);
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (whole.empty()) whole = "0";
  std::string out;
  if (negative && !(whole == "0" && fraction.empty())) out += '-';
  out += whole;
  if (!fraction.empty()) {
    out += separator;
    out += fraction;
  }
  return out;
}

std::string FloatText(double v, int digits, char separator) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  if (v == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);  // [-]d.ddde[+-]xx, rounded
  std::string_view s(buf);
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  const auto e = s.find('e');
  const int exponent = std::atoi(buf + (negative ? 1 : 0) + e + 1);
  std::string mantissa;
  for (char c : s.substr(0, e)) {
    if (c != '.') mantissa += c;
  }
  while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();

  std::string out = negative ? "-" : "";
  if (exponent < -5 || exponent >= digits) {
    out += mantissa[0];
    if (mantissa.size() > 1) {
      out += separator;
      out += mantissa.substr(1);
    }
    out += 'E';
    out += std::to_string(exponent);
  } else if (exponent >= 0) {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (mantissa.size() <= whole) {
      out += mantissa + std::string(whole - mantissa.size(), '0');
    } else {
      out += mantissa.substr(0, whole);
      out += separator;
      out += mantissa.substr(whole);
    }
  } else {
    out += '0';
    out += separator;
    out += std::string(static_cast<std::size_t>(-exponent - 1), '0');
    out += mantissa;
  }
  return out;
}

std::string BooleanText(bool value) { return value ? "True" : "False"; }

std::string DateText(const odbc::Date& date, const RegionalSettings& regional) {
  return Format(regional.short_date_format, odbc::Timestamp{date, {}, 0});
}

std::string TimeText(const odbc::TimeOfDay& time, const RegionalSettings& regional) {
  return Format(regional.long_time_format, odbc::Timestamp{{1899, 12, 30}, time, 0});
}

std::string DateTimeText(const odbc::Timestamp& ts, const RegionalSettings& regional) {
  std::string out = DateText(ts.date, regional);
  if (ts.time.hour != 0 || ts.time.minute != 0 || ts.time.second != 0) {
    out += ' ';
    out += Format(regional.long_time_format, ts);
  }
  return out;
}

std::string BinaryText(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool ParseTimestampText(std::string_view s, odbc::Timestamp& out, bool time_only) {
  out = {};
  std::size_t i = 0;
  if (!time_only) {
    if (!ReadNumber(s, i, 4, out.date.year) || i >= s.size() || s[i++] != '-' ||
        !ReadNumber(s, i, 2, out.date.month) || i >= s.size() || s[i++] != '-' ||
        !ReadNumber(s, i, 2, out.date.day)) {
      return false;
    }
    if (i == s.size()) return true;
    if (s[i] != ' ' && s[i] != 'T') return false;
    ++i;
  }
  if (!ReadNumber(s, i, 2, out.time.hour) || i >= s.size() || s[i++] != ':' ||
      !ReadNumber(s, i, 2, out.time.minute) || i >= s.size() || s[i++] != ':' ||
      !ReadNumber(s, i, 2, out.time.second)) {
    return false;
  }
  // Fractions and a time zone offset may follow; neither is shown.
  return i == s.size() || s[i] == '.' || s[i] == ' ' || s[i] == '+' || s[i] == '-';
}

void ReadValueText(odbc::Statement& st, int col, ValueKind kind, const RegionalSettings& r,
                   std::string& out) {
  out.clear();
  switch (kind) {
    case ValueKind::Text:
      if (auto v = st.GetText(col)) out = std::move(*v);
      break;
    case ValueKind::Integer:
      if (auto v = st.GetInt64(col)) out = std::to_string(*v);
      break;
    case ValueKind::Decimal:
      if (auto v = st.GetAscii(col)) out = DecimalText(*v, r.decimal_separator);
      break;
    case ValueKind::Float:
      if (auto v = st.GetDouble(col)) out = FloatText(*v, 15, r.decimal_separator);
      break;
    case ValueKind::Single:
      // A 4-byte float holds about 7 significant digits; more would show binary noise.
      if (auto v = st.GetDouble(col)) out = FloatText(*v, 7, r.decimal_separator);
      break;
    case ValueKind::Boolean:
      if (auto v = st.GetBool(col)) out = BooleanText(*v);
      break;
    case ValueKind::Date:
      if (auto v = st.GetDate(col)) out = DateText(*v, r);
      break;
    case ValueKind::Time:
      if (auto v = st.GetTime(col)) out = TimeText(*v, r);
      break;
    case ValueKind::DateTime:
      if (auto v = st.GetTimestamp(col)) out = DateTimeText(*v, r);
      break;
    case ValueKind::TimeFromText:
    case ValueKind::DateTimeFromText:
      if (auto v = st.GetAscii(col)) {
        odbc::Timestamp ts;
        const bool time_only = kind == ValueKind::TimeFromText;
        if (!ParseTimestampText(*v, ts, time_only)) {
          out = std::move(*v);  // an unexpected form is shown as delivered
        } else {
          out = time_only ? TimeText(ts.time, r) : DateTimeText(ts, r);
        }
      }
      break;
    case ValueKind::Binary:
      if (auto v = st.GetBinary(col)) out = BinaryText(*v);
      break;
  }
}

}  // namespace kiv::service
