// Value texts of single values and the column classification of every driver's types.
#include <gtest/gtest.h>

#include "service/value_text.h"

namespace kiv::service {
namespace {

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

TEST(ValueText, FloatingPoint) {
  const struct {
    double in;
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

TEST(ValueText, DatesTimesAndOthers) {
  const RegionalSettings r{"%d.%m.%Y", "%H:%M:%S", ','};
  EXPECT_EQ(DateText({2024, 3, 1}, r), "01.03.2024");
  EXPECT_EQ(TimeText({8, 5, 0}, r), "08:05:00");
  EXPECT_EQ(DateTimeText({{2024, 3, 1}, {0, 0, 0}, 0}, r), "01.03.2024");
  EXPECT_EQ(DateTimeText({{2024, 3, 1}, {0, 0, 1}, 0}, r), "01.03.2024 00:00:01");
  // Fractions never show, and a fraction alone does not make a time appear.
  EXPECT_EQ(DateTimeText({{2024, 3, 1}, {0, 0, 0}, 500000000}, r), "01.03.2024");
  EXPECT_EQ(DateText({2024, 3, 1}, RegionalSettings{"%A %e %B %Y", "%T", '.'}),
            "Friday  1 March 2024");
  EXPECT_EQ(BooleanText(true), "True");
  EXPECT_EQ(BooleanText(false), "False");
  EXPECT_EQ(BinaryText(""), "");
  EXPECT_EQ(BinaryText(std::string("\x00\xff", 2)), "AP8=");
  EXPECT_EQ(BinaryText("abc"), "YWJj");
  EXPECT_EQ(BinaryText("abcd"), "YWJjZA==");
}

TEST(ValueText, TimestampTextOfServerSpecificTypes) {
  odbc::Timestamp ts;
  ASSERT_TRUE(ParseTimestampText("2024-03-01 13:14:15.1234567 +02:00", ts, false));
  EXPECT_EQ(ts.date.year, 2024);
  EXPECT_EQ(ts.time.second, 15);
  ASSERT_TRUE(ParseTimestampText("08:15:30.1234567", ts, true));
  EXPECT_EQ(ts.time.hour, 8);
  ASSERT_TRUE(ParseTimestampText("2024-03-01", ts, false));
  EXPECT_FALSE(ParseTimestampText("yesterday", ts, false));
}

TEST(ValueText, ClassifiesWhatEachDriverReports) {
  namespace st = odbc::sqltype;
  auto kind = [](int type, const char* name) {
    return ClassifyColumn(odbc::ColumnInfo{"c", type, name, 0, 0});
  };
  EXPECT_EQ(kind(st::kDecimal, "money"), ValueKind::Decimal);            // SQL Server money
  EXPECT_EQ(kind(st::kWVarChar, "nvarchar"), ValueKind::Text);           // nvarchar(max): size 0
  EXPECT_EQ(kind(st::kSsTime2, "time"), ValueKind::TimeFromText);
  EXPECT_EQ(kind(st::kSsTimestampOffset, "datetimeoffset"), ValueKind::DateTimeFromText);
  EXPECT_EQ(kind(st::kGuid, "uniqueidentifier"), ValueKind::Text);
  EXPECT_EQ(kind(st::kVarChar, "decimal"), ValueKind::Decimal);          // SQLite decimal
  EXPECT_EQ(kind(st::kDouble, "numeric"), ValueKind::Float);             // SQLite numeric
  EXPECT_EQ(kind(st::kFloat, "money"), ValueKind::Text);                 // PostgreSQL money
  EXPECT_EQ(kind(st::kBit, "bool"), ValueKind::Boolean);
  EXPECT_EQ(kind(st::kTinyInt, "tinyint"), ValueKind::Integer);
  EXPECT_EQ(kind(st::kLongVarBinary, "bytea"), ValueKind::Binary);
  EXPECT_EQ(kind(st::kReal, "float4"), ValueKind::Single);
}

}  // namespace
}  // namespace kiv::service
