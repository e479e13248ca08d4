// The ODBC layer against the SQLite driver (always) and psqlODBC (when the test command
// started a PostgreSQL cluster and exported KIVDATA_TEST_PG_*).
#include "platform/odbc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::odbc {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class OdbcTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      char tmpl[] = "/tmp/kivdata-odbc.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      connection_string_ = "DRIVER=SQLite3;Database=" + dir_ + "/t.db;";
      calls_ = TextCalls::kNarrow;  // the SQLite driver has no wide entry points
    } else {
      if (Env("KIVDATA_TEST_PG_HOST").empty()) GTEST_SKIP() << "no PostgreSQL cluster";
      connection_string_ = "DRIVER={PostgreSQL Unicode};Servername=" + Env("KIVDATA_TEST_PG_HOST") +
                           ";Port=" + Env("KIVDATA_TEST_PG_PORT") + ";Database=" +
                           Env("KIVDATA_TEST_PG_DB") + ";UID=" + Env("KIVDATA_TEST_PG_USER") +
                           ";PWD=" + QuoteConnectionValue(Env("KIVDATA_TEST_PG_PASSWORD")) + ";";
    }
    connection_.Connect(connection_string_, calls_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_, connection_string_;
  TextCalls calls_ = TextCalls::kWide;
  Connection connection_;
};

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST_P(OdbcTest, LongValuesAreReadWhole) {
  // Sizes around the first read's part and far beyond it; odd sizes too, and characters
  // outside ASCII that span UTF-16 code units.
  for (std::size_t size : {0u, 1u, 255u, 256u, 257u, 4097u, 100001u}) {
    std::string value(size, 'a');
    for (std::size_t i = 0; i < size; i += 1000) value[i] = 'z';
    const std::string wide = value + "äß€𝄞";
    Statement s(connection_);
    s.BindText(1, wide, true);
    s.BindText(2, value, true);
    s.ExecDirect("select ?, ?");
    ASSERT_TRUE(s.Fetch());
    EXPECT_EQ(s.GetText(1), wide) << size;
    EXPECT_EQ(s.GetAscii(2), value) << size;
  }
}

TEST_P(OdbcTest, TypedReadsAndNull) {
  Statement s(connection_);
  const bool pg = GetParam() == "postgresql";
  s.ExecDirect(pg ? "select -5::bigint, 2.5::float8, true, date '2024-03-01', "
                    "timestamp '2024-03-01 13:14:15', NULL::text, '\\x00ff'::bytea"
                  : "select -5, 2.5, 1, '2024-03-01', '2024-03-01 13:14:15', NULL, x'00ff'");
  const auto columns = s.DescribeColumns();
  ASSERT_EQ(columns.size(), 7u);
  ASSERT_TRUE(s.Fetch());
  EXPECT_EQ(s.GetInt64(1), -5);
  EXPECT_EQ(s.GetDouble(2), 2.5);
  EXPECT_EQ(s.GetBool(3), true);
  auto d = s.GetDate(4);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->year * 10000 + d->month * 100 + d->day, 20240301);
  auto ts = s.GetTimestamp(5);
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->time.hour * 10000 + ts->time.minute * 100 + ts->time.second, 131415);
  EXPECT_EQ(s.GetText(6), std::nullopt);
  EXPECT_EQ(s.GetBinary(7), std::string("\x00\xff", 2));
  EXPECT_FALSE(s.Fetch());
}

using Row = std::vector<std::optional<std::string>>;

// Reads every row of kept(k, id, name, amount, note), the id as a number or as text.
std::vector<Row> ReadRows(Statement& s, bool id_as_text) {
  std::vector<Row> rows;
  while (s.Fetch()) {
    Row row{s.GetAscii(1)};
    if (id_as_text) {
      row.push_back(s.GetAscii(2));
    } else {
      const auto id = s.GetInt64(2);
      row.push_back(id ? std::optional(std::to_string(*id)) : std::nullopt);
    }
    row.push_back(s.GetText(3));
    row.push_back(s.GetAscii(4));
    row.push_back(s.GetText(5));
    rows.push_back(std::move(row));
  }
  s.CloseCursor();
  return rows;
}

// A kept statement, once a run has read a row, fetches into buffers bound to its columns.
// Every run must read what a plain statement reads: NULLs, values longer than their
// column's reported size (too long for their buffers), and a column read another way.
TEST_P(OdbcTest, KeptStatementsReadWhatAPlainStatementReads) {
  const bool pg = GetParam() == "postgresql";
  {
    Statement s(connection_);
    s.ExecDirect(std::string(pg ? "create temp table" : "create table") +
                 " kept (k varchar(1), id integer, name varchar(10), amount numeric, note text)");
    s.ExecDirect(std::string("insert into kept values ('a', 1, 'ab', 12.50, 'short'), "
                             "('b', NULL, NULL, NULL, NULL), ('c', 3, 'Größe', 1e200, ") +
                 (pg ? "repeat('n', 40000))" : "replace(hex(zeroblob(20000)), '0', 'n'))"));
  }
  const std::string sql = "select k, id, name, amount, note from kept where k = ?";
  auto plain = [&](const std::string& key, bool id_as_text) {
    Statement s(connection_);
    s.BindText(1, key, true);
    s.ExecDirect(sql);
    return ReadRows(s, id_as_text);
  };
  struct Run {
    const char* key;
    bool id_as_text;
  };
  // Each list is one statement's life: learning, bound runs, NULLs, values too long for
  // their buffers (the binding ends there), unbound runs; the second reads the id as text
  // in a bound run.
  const std::vector<std::vector<Run>> lives = {
      {{"a", false}, {"a", false}, {"b", false}, {"c", false}, {"a", false}},
      {{"a", false}, {"a", true}, {"a", false}, {"c", false}},
  };
  for (const auto& runs : lives) {
    connection_.Forget(sql);
    for (const Run& run : runs) {
      Statement& kept = connection_.Kept(sql);
      kept.BindText(1, run.key, true);
      kept.Execute();
      kept.DescribeColumns();
      const std::vector<Row> expected = plain(run.key, run.id_as_text);
      ASSERT_EQ(expected.size(), 1u);
      EXPECT_EQ(ReadRows(kept, run.id_as_text), expected) << run.key << run.id_as_text;
    }
  }
  // A column out of range, read in a bound run, is the driver's error as in any other.
  connection_.Forget(sql);
  for (int run = 0; run < 3; ++run) {
    Statement& kept = connection_.Kept(sql);
    kept.BindText(1, "a", true);
    kept.Execute();
    kept.DescribeColumns();
    if (run < 2) {
      ReadRows(kept, false);
      continue;
    }
    ASSERT_TRUE(kept.Fetch());
    EXPECT_THROW(kept.GetText(6), EDbClientError);
    kept.CloseCursor();
  }
}

TEST_P(OdbcTest, DiagnosticsBecomeClientErrorsWithTheDriversText) {
  Statement s(connection_);
  try {
    s.ExecDirect("select * from no_such_table_here");
    FAIL() << "no error";
  } catch (const EDbClientError& e) {
    EXPECT_EQ(e.type_name(), "EDbClientError");
    EXPECT_NE(e.message().find("no_such_table_here"), std::string::npos) << e.message();
    EXPECT_EQ(e.sqlstate().size(), 5u);
  }
  // The statement is usable again after a failure.
  s.ExecDirect("select 1");
  EXPECT_TRUE(s.Fetch());
}

TEST(Odbc, ConnectFailuresAndMisuse) {
  Connection c;
  EXPECT_THROW(c.Connect("DRIVER=NoSuchDriverAnywhere;"), EDbClientError);
  EXPECT_FALSE(c.connected());
  EXPECT_THROW(Statement{c}, EDatabaseError);  // our own check, not the driver's
  try {
    Connection c2;
    c2.Connect("DRIVER=SQLite3;Database=/nonexistent/dir/x.db;NoCreat=1;");
    FAIL() << "connected";
  } catch (const EDbClientError& e) {
    EXPECT_FALSE(e.message().empty());
  }
}

TEST(Odbc, QuotesConnectionValues) {
  EXPECT_EQ(QuoteConnectionValue("plain"), "plain");
  EXPECT_EQ(QuoteConnectionValue(""), "");
  EXPECT_EQ(QuoteConnectionValue("a;b"), "{a;b}");
  EXPECT_EQ(QuoteConnectionValue("x}y"), "{x}}y}");
  EXPECT_EQ(QuoteConnectionValue("{p=w}"), "{{p=w}}}");
  EXPECT_EQ(QuoteConnectionValue(" pad"), "{ pad}");
}

}  // namespace
}  // namespace kiv::odbc
