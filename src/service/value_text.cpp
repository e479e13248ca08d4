/*
 * Turns database values into the text shown for them, following the regional date patterns and
 * decimal separator. ClassifyColumn decides for a column what kind of value it holds and how to
 * read it; ReadValueText then reads one field that way, through a typed getter or as text that
 * TextAsValue parses. Both ways share the formatters, so a date looks the same whether it came as
 * a date or as text. Text that does not parse as its type is passed on as it stands instead of
 * being refused.
 */
#include "service/value_text.h"

#include <locale.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/log.h"
#include "platform/text.h"
#include "xml/xml.h"

namespace kiv::service {
namespace {

namespace st = odbc::sqltype;

// Whether the driver's name of the column's type starts with `prefix` (lower case), in any case.
bool TypeNameStartsWith(const odbc::ColumnInfo& c, std::string_view prefix) {
  // substr stops at the end of a short name, so "num" against "numeric" compares unequal and does
  // not throw.
  return text::EqualsIgnoreAsciiCase(std::string_view(c.type_name).substr(0, prefix.size()), prefix);
}

// Month and day names in a date pattern follow the process's LC_TIME, like the patterns
// themselves; the locale object is made once and never changes.
locale_t TimeLocale() {
  // newlocale gives null when the environment names a locale that is not installed; the "C" locale
  // then supplies the names.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_TIME_MASK, "", nullptr);
    return l ? l : newlocale(LC_TIME_MASK, "C", nullptr);
  }();
  return loc;
}

// Formats through strftime, so the fraction of a second is not shown. Also used for a date or a
// time alone, with the other half filled in by the caller.
std::string Format(const std::string& pattern, const odbc::Timestamp& ts) {
  using namespace std::chrono;
  std::tm tm{};
  // tm counts years from 1900 and months from 0: March 2024 is 124 and 2.
  tm.tm_year = ts.date.year - 1900;
  tm.tm_mon = ts.date.month - 1;
  tm.tm_mday = ts.date.day;
  tm.tm_hour = ts.time.hour;
  tm.tm_min = ts.time.minute;
  tm.tm_sec = ts.time.second;
  const year_month_day ymd{year{ts.date.year}, month{static_cast<unsigned>(ts.date.month)},
                           day{static_cast<unsigned>(ts.date.day)}};
  // strftime does not work out weekday and day of the year itself, so patterns that name them need
  // these fields: 2024-03-01 gives 5 (Friday) and 60. For a date that does not exist both stay 0.
  if (ymd.ok()) {
    const sys_days d{ymd};
    tm.tm_wday = static_cast<int>(weekday{d}.c_encoding());
    tm.tm_yday = (d - sys_days{ymd.year() / January / 1}).count();
  }
  std::string out(64, '\0');
  for (;;) {
    const std::size_t n = strftime_l(out.data(), out.size(), pattern.c_str(), &tm, TimeLocale());
    // The buffer grows from 64 by fours up to 16384. The upper limit ends the loop for a pattern
    // whose result is empty, which strftime reports just like one that did not fit.
    if (n > 0 || out.size() > 4096) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 4);  // 0 means "did not fit" (or an empty result)
  }
}

// Reads exactly `digits` digits at `i` and moves `i` past them. After a failure `i` and `value`
// may be left halfway, so callers must give up on the text then.
bool ReadNumber(std::string_view s, std::size_t& i, std::size_t digits, int& value) {
  if (i + digits > s.size()) return false;
  value = 0;
  for (std::size_t k = 0; k < digits; ++k, ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Derives the value type from the driver's type code, letting the type name decide where the code
// says too little.
ValueType TypeOf(const odbc::ColumnInfo& c) {
  // Type names that say more than the type code: SQLite reports a column declared
  // decimal, money or timetz by its declared name, whatever it holds.
  const bool money = TypeNameStartsWith(c, "money") || TypeNameStartsWith(c, "smallmoney");
  // Comes before the switch so that this name wins over any type code; further down the name
  // matters only for floating-point and character codes.
  if (TypeNameStartsWith(c, "timetz") || TypeNameStartsWith(c, "time with time zone"))
    return ValueType::TimeWithOffset;
  switch (c.sql_type) {
    case st::kTinyInt:
    case st::kSmallInt:
    case st::kInteger:
    case st::kBigInt:
      return ValueType::Integer;
    case st::kDecimal:
    case st::kNumeric:
      return ValueType::Decimal;  // SQL Server's money too: a plain decimal text
    case st::kReal:
      return ValueType::Single;
    case st::kFloat:
    case st::kDouble:
      return money ? ValueType::Currency : ValueType::Float;
    case st::kBit:
      return ValueType::Boolean;
    case st::kDate:
      return ValueType::Date;
    case st::kTime:
    case st::kSsTime2:
      return ValueType::Time;
    case st::kTimestamp:
    case st::kSsTimestampOffset:
      return ValueType::DateTime;
    case st::kBinary:
    case st::kVarBinary:
    case st::kLongVarBinary:
      return ValueType::Binary;
    case st::kChar:
    case st::kVarChar:
    case st::kLongVarChar:
      // A column declared decimal(10,2) but reported as character data still gets its zeros
      // trimmed and the regional separator.
      if (TypeNameStartsWith(c, "decimal") || TypeNameStartsWith(c, "numeric"))
        return ValueType::Decimal;
      return money ? ValueType::Currency : ValueType::Text;
    default:
      return ValueType::Text;  // Unicode text, GUIDs and everything else: the driver's text
  }
}

}  // namespace

// The order of the tests matters. Text and binary come first, so they are read typed even from
// SQLite; the SQLite test comes before the one for decimals, so a decimal there is read as
// StoredText and not as DriverText.
ValueKind ClassifyColumn(const odbc::ColumnInfo& c, std::string_view driver) {
  const ValueType type = TypeOf(c);
  if (type == ValueType::Text || type == ValueType::Binary) return {type, ReadAs::Typed};
  // SQLite keeps whatever it was given, whatever the column's declared type.
  if (driver == "sqlite") return {type, ReadAs::StoredText};
  // Money and a time's offset exist only in the text.
  if (type == ValueType::Currency || type == ValueType::TimeWithOffset)
    return {type, ReadAs::StoredText};
  // Decimals keep every digit in the driver's text; SQL Server's time(n) and
  // datetimeoffset convert to nothing else.
  if (type == ValueType::Decimal || c.sql_type == st::kSsTime2 ||
      c.sql_type == st::kSsTimestampOffset)
    return {type, ReadAs::DriverText};
  return {type, ReadAs::Typed};
}

// Works on the digits as text, never as a number, so no precision is lost however long the value
// is. With ',' as separator "-007.50" gives "-7,5" and ".5" gives "0,5", while "1e5" comes back
// unchanged.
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
  // A zero loses its sign: "-0.00" is down to "0" with no fraction here and gives "0".
  if (negative && !(whole == "0" && fraction.empty())) out += '-';
  out += whole;
  if (!fraction.empty()) {
    out += separator;
    out += fraction;
  }
  return out;
}

// Shows `v` rounded to `digits` significant digits, without trailing zeros: plain for exponents
// from -5 to digits - 1, otherwise with an E. At 7 digits 1234.5 becomes mantissa "12345" with
// exponent 3, hence "1234.5".
std::string FloatText(double v, int digits, char separator) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  // Also catches negative zero, which would otherwise come out as "-0".
  if (v == 0) return "0";
  char buf[64];
  // Rounding comes before the exponent is read, so a carry is seen: 9999999.6 at 7 digits prints
  // as 1.000000e+07 and ends as "1E7".
  std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);  // [-]d.ddde[+-]xx, rounded
  std::string_view s(buf);
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  const auto e = s.find('e');
  // `e` was found after the sign was cut off, so the sign is added back to find the place in
  // `buf`.
  const int exponent = std::atoi(buf + (negative ? 1 : 0) + e + 1);
  std::string mantissa;
  for (char c : s.substr(0, e)) {
    if (c != '.') mantissa += c;
  }
  while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();

  std::string out = negative ? "-" : "";
  // 0.00001 has exponent -5 and stays plain; 0.000001 has -6 and becomes "1E-6".
  if (exponent < -5 || exponent >= digits) {
    out += mantissa[0];
    if (mantissa.size() > 1) {
      out += separator;
      out += mantissa.substr(1);
    }
    out += 'E';
    out += std::to_string(exponent);
  } else if (exponent >= 0) {
    // Number of digits before the separator. For 120 the mantissa is "12" and the exponent 2, so
    // one zero is filled up to three digits.
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (mantissa.size() <= whole) {
      out += mantissa + std::string(whole - mantissa.size(), '0');
    } else {
      out += mantissa.substr(0, whole);
      out += separator;
      out += mantissa.substr(whole);
    }
  } else {
    // 0.00012 has mantissa "12" and exponent -4, so three zeros stand between separator and
    // mantissa.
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
  // The date only completes the timestamp; it would show if the time pattern asked for date
  // fields.
  return Format(regional.long_time_format, odbc::Timestamp{{1899, 12, 30}, time, 0});
}

// Midnight is shown as the date alone. Fractions do not count, so half a second past midnight also
// shows no time.
std::string DateTimeText(const odbc::Timestamp& ts, const RegionalSettings& regional) {
  std::string out = DateText(ts.date, regional);
  if (ts.time.hour != 0 || ts.time.minute != 0 || ts.time.second != 0) {
    out += ' ';
    out += Format(regional.long_time_format, ts);
  }
  return out;
}

std::string BinaryText(std::string_view bytes) { return text::Base64Encode(bytes); }

// Strips the sign, "$" and grouping commas, then leaves the rest to DecimalText: "-$1,234.50"
// becomes "-1234.50" and, with '.' as separator, "-1234.5". Any other character returns the whole
// text untouched.
std::string CurrencyText(std::string_view text, char separator) {
  std::string_view s = text;
  std::string plain;
  if (!s.empty() && s.front() == '-') {
    plain += '-';
    s.remove_prefix(1);
  }
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  bool point = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A comma is grouping only right after a digit and before the point; "1,,2" and "1.5,0" come
    // back as they were.
    const bool digit_before = i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9';
    if (c >= '0' && c <= '9') {
      plain += c;
    } else if (c == ',' && !point && digit_before) {
      continue;  // digit grouping
    } else if (c == '.' && !point) {
      point = true;
      plain += c;
    } else {
      return std::string(text);
    }
  }
  return DecimalText(plain, separator);
}

// Reads a date, a time or both from left to right, with an optional offset and " BC". Gives
// nothing unless the whole text is used up and each field is in range. "2024-03-01 12:30:05.25+02"
// yields both parts, 250000000 ns and the offset "+02:00".
std::optional<TimestampText> ParseTimestampText(std::string_view s) {
  TimestampText out;
  odbc::Date& d = out.value.date;
  odbc::TimeOfDay& t = out.value.time;
  std::size_t i = 0;
  const auto at = [&](char c) { return i < s.size() && s[i] == c; };
  if (s.size() >= 10 && s[4] == '-') {
    if (!ReadNumber(s, i, 4, d.year) || !at('-') || !ReadNumber(s, ++i, 2, d.month) ||
        !at('-') || !ReadNumber(s, ++i, 2, d.day))
      return std::nullopt;
    out.has_date = true;
    // A time follows after a blank or "T"; " BC" is no time.
    if ((at(' ') || at('T')) && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') ++i;
  }
  // After a date `i` is past 10 only if a blank or "T" was taken, so "2024-03-0112:30" does not
  // pass as date and time.
  const bool time_here = (!out.has_date || i > 10) && i + 2 < s.size() && s[i + 2] == ':';
  if (time_here) {
    if (!ReadNumber(s, i, 2, t.hour) || !at(':') || !ReadNumber(s, ++i, 2, t.minute))
      return std::nullopt;
    if (at(':') && !ReadNumber(s, ++i, 2, t.second)) return std::nullopt;
    if (at('.')) {
      // The first digit is worth 100000000 ns. After nine digits the scale is 0, so further ones
      // are read but add nothing.
      std::uint32_t scale = 100000000;
      for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
        out.value.fraction_ns += static_cast<std::uint32_t>(s[i] - '0') * scale;
    }
    out.has_time = true;
  }
  if (!out.has_date && !out.has_time) return std::nullopt;
  // An offset, also after a blank.
  std::size_t j = at(' ') ? i + 1 : i;
  // The blank is taken only when an offset follows it; otherwise `i` stays in front of it and "
  // BC" can still match below.
  if (out.has_time && j < s.size() && (s[j] == 'Z' || s[j] == '+' || s[j] == '-')) {
    i = j;
    if (s[i] == 'Z') {
      out.offset = "+00:00";
      ++i;
    } else {
      const char sign = s[i++];
      int hours = 0, minutes = 0;
      if (!ReadNumber(s, i, 2, hours)) return std::nullopt;
      // The colon and the minutes may be missing: "+0530" and "+05:30" both give "+05:30", and
      // "+05" gives "+05:00".
      if (at(':')) ++i;
      if (i < s.size() && s[i] >= '0' && s[i] <= '9' && !ReadNumber(s, i, 2, minutes))
        return std::nullopt;
      if (hours > 23 || minutes > 59) return std::nullopt;
      char buf[8];
      std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, hours, minutes);
      out.offset = buf;
    }
  }
  if (out.has_date && s.substr(i) == " BC") {
    out.bc = true;
    i = s.size();
  }
  if (i != s.size()) return std::nullopt;
  if (out.has_date) {
    using namespace std::chrono;
    // The shift makes the leap years come out right: 29 February of 1 BC is checked in year 0, a
    // leap year, and passes. A written year 0 is refused.
    const int astronomical = out.bc ? 1 - d.year : d.year;  // 1 BC is year 0
    if (d.year == 0 || !year_month_day{year{astronomical}, month{static_cast<unsigned>(d.month)},
                                       day{static_cast<unsigned>(d.day)}}.ok())
      return std::nullopt;
  }
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return out;
}

// Parses `text` as `type` and formats it like a typed value; whatever does not parse is returned
// unchanged.
std::string TextAsValue(ValueType type, std::string text, const RegionalSettings& r) {
  switch (type) {
    case ValueType::Text:
    case ValueType::Guid:
    case ValueType::Binary:
    case ValueType::Integer:  // digits stay as they are; anything else is shown as stored
      return text;
    case ValueType::Decimal:
      return DecimalText(text, r.decimal_separator);
    case ValueType::Currency:
      return CurrencyText(text, r.decimal_separator);
    case ValueType::Float:
    case ValueType::Single: {
      double v = 0;
      const char* end = text.data() + text.size();
      const auto [ptr, ec] = std::from_chars(text.data(), end, v);
      // The number must take up the whole text, so "12 kg" stays as stored. So do stored
      // infinities and NaN words, which FloatText would respell.
      if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(v)) return text;
      return FloatText(v, type == ValueType::Single ? 7 : 15, r.decimal_separator);
    }
    case ValueType::Boolean: {
      if (text::EqualsIgnoreAsciiCase(text, "true")) return BooleanText(true);
      if (text::EqualsIgnoreAsciiCase(text, "false")) return BooleanText(false);
      const long long sentinel = LLONG_MIN;
      const long long v = text::ParseInteger(text, sentinel);
      // The sentinel is taken as "no integer" and leaves the text alone; otherwise 0 is False and
      // any other number, such as 2 or -1, True.
      return v == sentinel ? text : BooleanText(v != 0);
    }
    case ValueType::Date:
    case ValueType::DateTime: {
      const auto ts = ParseTimestampText(text);
      if (!ts || !ts->has_date) return text;  // 'infinity', 'garbage', 2026-13-45, 20240301
      // Only the formatted fields are shown: a fraction or an offset in the stored text is left
      // out here.
      std::string out = type == ValueType::Date ? DateText(ts->value.date, r)
                                                : DateTimeText(ts->value, r);
      // The parsed year is kept as written, without a sign, so the era has to be put back.
      if (ts->bc) out += " BC";
      return out;
    }
    case ValueType::Time:
    case ValueType::TimeWithOffset: {
      const auto ts = ParseTimestampText(text);
      // A text with a date in a time column is shown whole, so the date is not lost.
      if (!ts || ts->has_date) return text;
      std::string out = TimeText(ts->value.time, r);
      if (type == ValueType::TimeWithOffset && !ts->offset.empty()) out += " " + ts->offset;
      return out;
    }
  }
  return text;
}

// Writes one field's text to `out` and returns false when characters that XML cannot carry were
// replaced in it. A typed getter that gives no value leaves `out` empty, so the caller cannot tell
// that from an empty text.
bool ReadValueText(odbc::Statement& st, int col, ValueKind kind, const RegionalSettings& r,
                   std::string& out) {
  out.clear();
  // Text is read into `out` itself, so a column's values reuse one buffer.
  if (kind.read != ReadAs::Typed || kind.type == ValueType::Decimal) {
    const bool found =
        kind.read == ReadAs::StoredText ? st.ReadText(col, out) : st.ReadAscii(col, out);
    if (found) out = TextAsValue(kind.type, std::move(out), r);  // the buffer moves back
    return !xml::ReplaceNonXmlChars(out);
  }
  switch (kind.type) {
    case ValueType::Text:
    case ValueType::Guid:  // the driver's text of a GUID is in capitals already
    case ValueType::Currency:
    case ValueType::TimeWithOffset:
      // ClassifyColumn does not pair Currency or TimeWithOffset with Typed; a caller that did
      // would get the text unformatted.
      st.ReadText(col, out);
      return !xml::ReplaceNonXmlChars(out);
    case ValueType::Integer:
      if (auto v = st.GetInt64(col)) out = std::to_string(*v);
      break;
    case ValueType::Float:
      // 15 digits hide the noise of binary fractions: 0.1 + 0.2 shows as 0.3.
      if (auto v = st.GetDouble(col)) out = FloatText(*v, 15, r.decimal_separator);
      break;
    case ValueType::Single:
      // A 4-byte float holds about 7 significant digits; more would show binary noise.
      if (auto v = st.GetDouble(col)) out = FloatText(*v, 7, r.decimal_separator);
      break;
    case ValueType::Boolean:
      if (auto v = st.GetBool(col)) out = BooleanText(*v);
      break;
    case ValueType::Date:
      if (auto v = st.GetDate(col)) out = DateText(*v, r);
      break;
    case ValueType::Time:
      if (auto v = st.GetTime(col)) out = TimeText(*v, r);
      break;
    case ValueType::DateTime:
      if (auto v = st.GetTimestamp(col)) out = DateTimeText(*v, r);
      break;
    case ValueType::Binary:
      if (auto v = st.GetBinary(col)) out = BinaryText(*v);
      break;
    case ValueType::Decimal:
      break;  // read as text above
  }
  // Dates and times follow patterns from the settings, which may hold anything.
  return !xml::ReplaceNonXmlChars(out);
}

// The log line names the column but not the value.
void WarnOfReplacedCharacters(std::string_view column) {
  LogLine("Warning: column \"" + std::string(column) +
          "\" holds characters that XML cannot carry; each was sent as U+FFFD");
}

}  // namespace kiv::service
