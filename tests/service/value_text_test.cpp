// Value texts of single values and the column classification of every driver's types.
#include <gtest/gtest.h>

#include "service/value_text.h"

namespace kiv::service {
namespace {

// DecimalText works on the digits as text: zeros that carry no value are removed at both ends, a
// missing zero before the point is added, and the separator is replaced. So "0012.3400" becomes
// "12.34" and "-.25" becomes "-0.25". A zero loses its sign, and the 31-digit value shows that
// nothing is rounded through a floating-point type.
TEST(ValueText, Decimals) {
  const struct {
    const char* in;
    char separator;
    const char* out;
  } cases[] = {
      {"12.50", '.', "12.5"}, {"0.5", ',', "0,5"},     {"3.000", '.', "3"},
      {"-0.25", '.', "-0.25"}, {"-.25", '.', "-0.25"}, {".5", '.', "0.5"},
      {"0012.3400", '.', "12.34"}, {"-0.000", '.', "0"}, {"12.5000", ',', "12,5"},  // money
      {"100", '.', "100"},     {"0", '.', "0"},         {"1e5", '.', "1e5"},  // not plain: as is
      {"-123456789012345678901234567890.1", '.', "-123456789012345678901234567890.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecimalText(c.in, c.separator), c.out) << c.in;
}

// Covers the switch between plain and exponent form. With 15 digits, 123456789012345 still fits
// and stays plain, while 1e15 would need 16 and becomes "1E15"; at the small end 0.00001 is plain
// and 1e-6 is not. Exponents carry no plus sign and no leading zeros.
TEST(ValueText, FloatingPoint) {
  const struct {
    double in;
    // The number of significant digits to keep: 1/3 with 15 gives fifteen threes.
    int digits;
    const char* out;
  } cases[] = {
      {1.5, 15, "1,5"},
      {1.0 / 3, 15, "0,333333333333333"},
      {-2.0, 15, "-2"},
      {0.0, 15, "0"},
      {100000, 15, "100000"},
      {123456789012345.0, 15, "123456789012345"},
      {1e15, 15, "1E15"},
      {1.5e20, 15, "1,5E20"},
      {0.00001, 15, "0,00001"},
      {1e-6, 15, "1E-6"},
      {-2.5e-10, 15, "-2,5E-10"},
      {0.1f, 7, "0,1"},  // a 4-byte float shows its own digits, not binary noise
  };
  for (const auto& c : cases) EXPECT_EQ(FloatText(c.in, c.digits, ','), c.out) << c.in;
}

// Checks the formatting of values that are already typed, with the patterns and separator taken
// from the regional settings.
TEST(ValueText, DatesTimesAndOthers) {
  const RegionalSettings r{"%d.%m.%Y", "%H:%M:%S", ','};
  EXPECT_EQ(DateText({2024, 3, 1}, r), "01.03.2024");
  EXPECT_EQ(TimeText({8, 5, 0}, r), "08:05:00");
  // A time of exactly midnight is left out, so the text is the date alone; one second past
  // midnight brings the time back.
  EXPECT_EQ(DateTimeText({{2024, 3, 1}, {0, 0, 0}, 0}, r), "01.03.2024");
  EXPECT_EQ(DateTimeText({{2024, 3, 1}, {0, 0, 1}, 0}, r), "01.03.2024 00:00:01");
  // Fractions never show, and a fraction alone does not make a time appear.
  EXPECT_EQ(DateTimeText({{2024, 3, 1}, {0, 0, 0}, 500000000}, r), "01.03.2024");
  // The weekday has to be worked out from year, month and day, as the value carries none. The two
  // blanks come from %e, which pads a one-digit day with a space.
  EXPECT_EQ(DateText({2024, 3, 1}, RegionalSettings{"%A %e %B %Y", "%T", '.'}),
            "Friday  1 March 2024");
  EXPECT_EQ(BooleanText(true), "True");
  EXPECT_EQ(BooleanText(false), "False");
  EXPECT_EQ(BinaryText(""), "");
  // The length is given explicitly because the text starts with a zero byte, which would otherwise
  // end it at once. In Base64 the bytes 00 FF split into the six-bit groups 0, 15 and 60, that is
  // "AP8" and one padding sign.
  EXPECT_EQ(BinaryText(std::string("\x00\xff", 2)), "AP8=");
  EXPECT_EQ(BinaryText("abc"), "YWJj");
  EXPECT_EQ(BinaryText("abcd"), "YWJjZA==");
}

// TextAsValue tries to read the text as the column's type and formats it like a typed value; if
// that fails, the input comes back unchanged. Reading is strict about the calendar, so 29 February
// 2026 is kept as it is, and so is 29 February of 2 BC. A DateTime drops its offset, whereas a
// TimeWithOffset keeps it and writes "+02" as "+02:00". Currency text loses its dollar sign and
// grouping commas but none of its digits, even at 19 of them.
TEST(ValueText, StoredTextReadAsTheColumnsTypeOrShownAsItIs) {
  const RegionalSettings r{"%d/%m/%Y", "%H:%M:%S", ','};
  using T = ValueType;
  const struct {
    ValueType type;
    const char* in;
    const char* out;
  } cases[] = {
      // Values that do not read as the declared type keep their own text.
      {T::Integer, "42", "42"},
      {T::Integer, "abc", "abc"},
      {T::Integer, "1.5", "1.5"},
      {T::Date, "garbage", "garbage"},
      {T::Date, "2026-13-45", "2026-13-45"},
      {T::Date, "2026-02-29", "2026-02-29"},
      {T::Date, "20240301", "20240301"},
      {T::Date, "2024-03-01", "01/03/2024"},
      {T::Date, "2024-03-01 10:00:00", "01/03/2024"},
      {T::Time, "25:61:00", "25:61:00"},
      {T::Time, "10:00", "10:00:00"},
      {T::Time, "08:15:30.1234567", "08:15:30"},
      {T::DateTime, "2024-03-01T10:00:00.5", "01/03/2024 10:00:00"},
      {T::DateTime, "2024-03-01", "01/03/2024"},
      {T::DateTime, "2024-03-01 13:14:15.1234567 +02:00", "01/03/2024 13:14:15"},
      {T::DateTime, "x", "x"},
      {T::Float, "1.0e+20", "1E20"},
      {T::Float, "0.1", "0,1"},
      {T::Float, "y", "y"},
      {T::Float, "Inf", "Inf"},
      {T::Single, "0.1", "0,1"},
      {T::Boolean, "0", "False"},
      {T::Boolean, "2", "True"},
      {T::Boolean, "TRUE", "True"},
      {T::Boolean, "maybe", "maybe"},
      {T::Decimal, "12.50", "12,5"},
      // PostgreSQL's own texts: infinite and BC dates say what they are.
      {T::Date, "infinity", "infinity"},
      {T::DateTime, "-infinity", "-infinity"},
      {T::Date, "0001-01-01 BC", "01/01/1 BC"},
      {T::DateTime, "0044-03-15 12:00:00 BC", "15/03/44 12:00:00 BC"},
      {T::Date, "0001-02-29 BC", "29/02/1 BC"},  // 1 BC is a leap year
      {T::Date, "0002-02-29 BC", "0002-02-29 BC"},
      {T::DateTime, "2024-03-01 10:00:00+02", "01/03/2024 10:00:00"},
      {T::TimeWithOffset, "13:04:05+02", "13:04:05 +02:00"},
      {T::TimeWithOffset, "13:04:05.25-05:30", "13:04:05 -05:30"},
      {T::TimeWithOffset, "13:04:05", "13:04:05"},
      {T::Currency, "$12.50", "12,5"},
      {T::Currency, "-$3.50", "-3,5"},
      {T::Currency, "$92,233,720,368,547,758.07", "92233720368547758,07"},
      {T::Currency, "-$92,233,720,368,547,758.08", "-92233720368547758,08"},
      {T::Currency, "$0.00", "0"},
      {T::Currency, "12.5", "12,5"},  // SQLite: a number stored in a MONEY column
      {T::Currency, "12,50 EUR", "12,50 EUR"},
  };
  for (const auto& c : cases) {
    // The type goes into the message because the same input occurs under several types, such as
    // "0.1" as Float and as Single.
    EXPECT_EQ(TextAsValue(c.type, c.in, r), c.out) << c.in << " as type " << int(c.type);
  }
}

// The result depends on the driver and the type name as well as on the SQL type code. "money" is a
// Decimal read as driver text on mssql but a Currency read as stored text on sqlite, and three
// sqlite columns reported as kVarChar differ only by name: decimal, money and varchar.
TEST(ValueText, ClassifiesWhatEachDriverReports) {
  namespace st = odbc::sqltype;
  using T = ValueType;
  // Fills in a column whose last two numbers are 0, so that the cases differ only in type code,
  // type name and driver.
  auto kind = [](int type, const char* name, const char* driver) {
    return ClassifyColumn(odbc::ColumnInfo{"c", type, name, 0, 0}, driver);
  };
  const struct {
    int sql_type;
    const char* name;
    const char* driver;
    // Both halves must match: the type that decides the formatting, and the way the value is
    // fetched from the driver.
    ValueKind kind;
  } cases[] = {
      {st::kDecimal, "money", "mssql", {T::Decimal, ReadAs::DriverText}},
      {st::kWVarChar, "nvarchar", "mssql", {T::Text, ReadAs::Typed}},  // nvarchar(max): size 0
      {st::kSsTime2, "time", "mssql", {T::Time, ReadAs::DriverText}},
      {st::kSsTimestampOffset, "datetimeoffset", "mssql", {T::DateTime, ReadAs::DriverText}},
      {st::kGuid, "uniqueidentifier", "mssql", {T::Text, ReadAs::Typed}},
      {st::kTimestamp, "datetime", "mssql", {T::DateTime, ReadAs::Typed}},
      {st::kBit, "bit", "mssql", {T::Boolean, ReadAs::Typed}},
      {st::kTinyInt, "tinyint", "mssql", {T::Integer, ReadAs::Typed}},
      {st::kReal, "real", "mssql", {T::Single, ReadAs::Typed}},
      // SQLite: every value is read as it is stored.
      {st::kVarChar, "decimal", "sqlite", {T::Decimal, ReadAs::StoredText}},
      {st::kDouble, "numeric", "sqlite", {T::Float, ReadAs::StoredText}},
      {st::kVarChar, "money", "sqlite", {T::Currency, ReadAs::StoredText}},
      {st::kInteger, "integer", "sqlite", {T::Integer, ReadAs::StoredText}},
      {st::kDate, "date", "sqlite", {T::Date, ReadAs::StoredText}},
      {st::kVarChar, "varchar", "sqlite", {T::Text, ReadAs::Typed}},
      {st::kLongVarBinary, "blob", "sqlite", {T::Binary, ReadAs::Typed}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(kind(c.sql_type, c.name, c.driver) == c.kind) << c.name << " on " << c.driver;
  }
}

}  // namespace
}  // namespace kiv::service
