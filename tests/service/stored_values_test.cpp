// Value texts of stored values that are not what a typed read expects: SQLite values that
// do not match their column's declared type, PostgreSQL's infinite and BC dates, money and
// timetz, and characters that XML cannot carry (see db_fixture.h for the back ends).
#include <gtest/gtest.h>

#include "platform/log.h"
#include "service/db_fixture.h"
#include "service/data_module.h"

namespace kiv {
namespace {

using test::DbTest;

class StoredValues : public DbTest {
 protected:
  // The value texts of the first column of every row of ForwardMail, in order.
  std::vector<std::vector<std::string>> Rows() {
    TKivDataMD module;
    module.sd1.Open();
    std::vector<std::vector<std::string>> rows;
    for (; !module.sd1.Eof(); module.sd1.Next()) {
      rows.emplace_back();
      for (int i = 0; i < module.sd1.FieldCount(); ++i)
        rows.back().push_back(module.sd1.FieldText(i));
    }
    return rows;
  }
};
KIV_DB_BACKENDS(StoredValues);

TEST_P(StoredValues, SqliteValuesThatDoNotMatchTheDeclaredTypeKeepTheirOwnText) {
  if (kind_ != "sqlite") GTEST_SKIP() << "only SQLite stores values of another type";
  CreateForwardMail({{"I", "integer"},
                     {"D", "date"},
                     {"T", "time"},
                     {"S", "datetime"},
                     {"F", "double"},
                     {"B", "boolean"},
                     {"M", "money"},
                     {"N", "decimal(10,2)"}});
  Insert("('abc', 'garbage', '25:61:00', 'x', 'y', 'maybe', 'n/a', 'none')");
  Insert("(1.5, '2026-13-45', '10:00', '2024-03-01T10:00:00.5', 1e20, 2, 12.5, 3.5)");
  Insert("(3, 20240301, '10:00:00', '2024-03-01', 0.1, 0, -3.25, 12.50)");
  const std::vector<std::vector<std::string>> expected = {
      {"abc", "garbage", "25:61:00", "x", "y", "maybe", "n/a", "none"},
      {"1.5", "2026-13-45", "10:00:00", "01/03/2024 10:00:00", "1E20", "True", "12,5", "3,5"},
      {"3", "20240301", "10:00:00", "01/03/2024", "0,1", "False", "-3,25", "12,5"},
  };
  EXPECT_EQ(Rows(), expected);
}

TEST_P(StoredValues, PostgresqlSpecialValuesAreNeverShownAsWrongDates) {
  if (!Pg()) GTEST_SKIP() << "PostgreSQL's own values";
  CreateForwardMail({{"d", "date"}, {"ts", "timestamp"}, {"tz", "timestamptz"},
                     {"m", "money"}, {"t", "timetz"}});
  Insert("('infinity', '-infinity', 'infinity', 12.50, '13:04:05+02')");
  Insert("('-infinity', '0044-03-15 12:00:00 BC', '-infinity', -3.50, '08:00:00-05:30')");
  Insert("('2024-03-01', '2024-03-01 00:00:01', '0001-01-01 00:00:00 BC', "
         "'92233720368547758.07', '00:00:00+00')");
  // Infinite dates keep their sign, as infinite timestamps do.
  const std::vector<std::vector<std::string>> expected = {
      {"infinity", "-infinity", "infinity", "12,5", "13:04:05 +02:00"},
      {"-infinity", "15/03/44 12:00:00 BC", "-infinity", "-3,5", "08:00:00 -05:30"},
      {"01/03/2024", "01/03/2024 00:00:01", "*", "92233720368547758,07", "00:00:00 +00:00"},
  };
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  // A timestamptz is shown in the session's time zone: only that it is BC is sure here.
  EXPECT_NE(rows[2][2].find(" BC"), std::string::npos) << rows[2][2];
  rows[2][2] = "*";
  EXPECT_EQ(rows, expected);

  // The same once the statement reads its rows into bound buffers: from its second run on
  // a fresh connection, after a first run that met no infinite date.
  SetDeploymentSettings(settings_, test::TestRegional());
  Exec("DELETE FROM \"ForwardMail\"");
  Insert("('2024-03-02', NULL, NULL, NULL, NULL)");
  EXPECT_EQ(Rows(), (std::vector<std::vector<std::string>>{{"02/03/2024", "", "", "", ""}}));
  Insert("('-infinity', NULL, NULL, NULL, NULL), ('infinity', NULL, NULL, NULL, NULL)");
  const std::vector<std::vector<std::string>> bound = {
      {"02/03/2024", "", "", "", ""}, {"-infinity", "", "", "", ""}, {"infinity", "", "", "", ""}};
  EXPECT_EQ(Rows(), bound);
}

TEST_P(StoredValues, PostgresqlTypesBeyondTheCommonOnes) {
  if (!Pg()) GTEST_SKIP() << "PostgreSQL's own types";
  CreateForwardMail({{"s", "smallint"}, {"r", "real"}, {"f", "double precision"},
                     {"n", "numeric"}, {"c", "char(5)"}, {"u", "uuid"}, {"i", "interval"},
                     {"j", "json"}, {"tm", "time"}, {"ts", "timestamp(3)"}, {"b", "bytea"},
                     {"o", "oid"}});
  Insert("(-32768, 1.1, 'Infinity', -0.000100, 'ab', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', "
         "'1 day 02:03:04', '{\"k\": [1, 2]}', '23:59:59.999', '2024-02-29 13:14:15.678', "
         "'\\x4142', 4294967295)");
  Insert("(7, 3.4028235e38, 'NaN', 123456789012345678901234567890.5, ' x   ', "
         "'00000000-0000-0000-0000-000000000000', '-1 mons +00:00:01', 'null', '00:00:00', "
         "'1999-12-31 00:00:00', '\\x', 0)");
  Insert("(0, -1e-10, '-Infinity', 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  // The texts psqlODBC gave these values, kept byte for byte.
  const std::vector<std::vector<std::string>> expected = {
      {"-32768", "1,1", "INF", "-0,0001", "ab   ", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
       "1 day 02:03:04", "{\"k\": [1, 2]}", "23:59:59", "29/02/2024 13:14:15", "QUI=",
       "4294967295"},
      {"7", "3,402823E38", "NAN", "123456789012345678901234567890,5", " x   ",
       "00000000-0000-0000-0000-000000000000", "-1 mons +00:00:01", "null", "00:00:00",
       "31/12/1999", "", "0"},
      {"0", "-1E-10", "-INF", "0", "", "", "", "", "", "", "", ""},
  };
  EXPECT_EQ(Rows(), expected);
}

TEST_P(StoredValues, CharactersXmlCannotCarryBecomeReplacementCharactersWithOneWarning) {
  CreateForwardMail({{"ID", "integer"}, {"Name", "varchar(50)"}});
  // 'x' + the character with code `code` + 'y', in the back end's words.
  auto with = [this](const char* x, int code, const char* y) {
    const std::string chr = (Pg() ? "chr(" : "char(") + std::to_string(code) + ")";
    const std::string cat = Mssql() ? " + " : " || ";
    return std::string("'") + x + "'" + cat + chr + cat + "'" + y + "'";
  };
  Insert("(1, " + with("a", 1, "b") + "), (2, " + with("c", 31, "d") + "), (3, 'plain')");
  const std::string fffd = "\xEF\xBF\xBD";
  std::vector<std::vector<std::string>> expected = {
      {"1", "a" + fffd + "b"}, {"2", "c" + fffd + "d"}, {"3", "plain"}};
  if (kind_ == "sqlite") {
    // SQLite keeps any bytes as text: each byte that is not UTF-8 is one character that
    // cannot be carried (its driver once dropped some and turned others into Latin-1).
    Insert("(4, CAST(x'41ff42c3' AS TEXT))");
    expected.push_back({"4", "A" + fffd + "B" + fffd});
  }
  ::testing::internal::CaptureStderr();
  const auto rows = Rows();
  FlushLog();  // log lines are written by a thread of their own
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rows, expected);
  const std::string warning = "column \"" + Col("Name") + "\" holds characters";
  const auto first = log.find(warning);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "one warning per call: " << log;
}

}  // namespace
}  // namespace kiv
