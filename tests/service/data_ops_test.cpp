// GetAllData, GetUserData and the data module against real databases (see db_fixture.h).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "xml/xml.h"
#include "service/data_module.h"
#include "service/db_fixture.h"
#include "service/kivdata_impl.h"
#include "service/registrations.h"
#include "support/fake_request.h"
#include "soap/soap_dispatcher.h"

namespace kiv {
namespace {

using test::DbTest;

std::string Field(const std::string& name, const std::string& value) {
  return "<KivData><" + name + ">" + value + "</" + name + "></KivData>";
}
std::string List(const std::string& fields) {
  return std::string(TKivData::kListHeader) + fields + std::string(TKivData::kListFooter);
}
std::string Joined(const TextPieces& pieces) {
  std::string all;
  for (const TextBuffer& piece : pieces) all += piece.str();
  return all;
}

// The error counted for monitoring: one, under the class of `e`'s SQLSTATE.
void ExpectCountedOnce(const EDbClientError& e) {
  ASSERT_EQ(e.sqlstate().size(), 5u) << e.message();
  using Counted = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(DatabasePoolStats().errors, (Counted{{e.sqlstate().substr(0, 2), 1}})) << e.sqlstate();
}

class DataOps : public DbTest {};
KIV_DB_BACKENDS(DataOps);

TEST_P(DataOps, WholeTableRecordAfterRecordInColumnOrder) {
  CreateForwardMail({{"ID", "integer"}, {"Name", "varchar(50)"}, {"Active", "boolean"}});
  Insert("(7, 'sales', " + Bool(true) + "), (8, 'R&D', " + Bool(false) + ")");
  const std::string id = Col("ID"), name = Col("Name"), active = Col("Active");
  const std::string expected =
      List(Field(id, "7") + Field(name, "sales") + Field(active, "True") + Field(id, "8") +
           Field(name, "R&D") + Field(active, "False"));
  EXPECT_EQ(TKivData().GetAllData(), expected);
  if (kind_ == "sqlite") {
    EXPECT_EQ(expected.size(), 267u);
  }
  ExpectNoSessionLeft();
  {
    TKivDataMD module;  // the server sees a module's connection while it lives
    EXPECT_EQ(OtherSessions(), 1);
  }
  ExpectNoSessionLeft();
}

TEST_P(DataOps, OneRowOneColumn) {
  CreateForwardMail({{"ID", "integer"}});
  Insert("(7)");
  const std::string text = TKivData().GetAllData();
  EXPECT_EQ(text, List(Field(Col("ID"), "7")));
  if (kind_ == "sqlite") {
    EXPECT_EQ(text.size(), 85u);
  }
}

TEST_P(DataOps, ATableMadeAnewWhileServingIsReadAsItIsNow) {
  // Connections outlive calls and keep their statements: a call after the table was made
  // anew, with another column, reads it as it is now.
  CreateForwardMail({{"ID", "integer"}, {"Name", "varchar(50)"}});
  Insert("(1, 'sales')");
  EXPECT_EQ(TKivData().GetUserData("sales"), List(Field(Col("ID"), "1") + Field(Col("Name"), "sales")));
  EXPECT_EQ(TKivData().GetAllData(), List(Field(Col("ID"), "1") + Field(Col("Name"), "sales")));
  if (Pg()) Exec("DROP VIEW forwardmail");
  Exec(Pg() ? "DROP TABLE \"ForwardMail\"" : "DROP TABLE ForwardMail");
  CreateForwardMail({{"ID", "integer"}, {"Name", "varchar(50)"}, {"Quota", "integer"}});
  Insert("(2, 'sales', 5)");
  const std::string now = List(Field(Col("ID"), "2") + Field(Col("Name"), "sales") + Field(Col("Quota"), "5"));
  EXPECT_EQ(TKivData().GetUserData("sales"), now);
  EXPECT_EQ(TKivData().GetAllData(), now);
  if (Mssql()) return;  // the test server knows no renaming
  // As many columns as before, one of them renamed (on PostgreSQL in the view too).
  if (Pg()) {
    Exec("ALTER TABLE \"ForwardMail\" RENAME COLUMN quota TO share");
    Exec("ALTER TABLE forwardmail RENAME COLUMN quota TO share");
  } else {
    Exec("ALTER TABLE ForwardMail RENAME COLUMN Quota TO Share");
  }
  const std::string renamed = List(Field(Col("ID"), "2") + Field(Col("Name"), "sales") + Field(Col("Share"), "5"));
  EXPECT_EQ(TKivData().GetUserData("sales"), renamed);
  EXPECT_EQ(TKivData().GetAllData(), renamed);
}

TEST_P(DataOps, NothingFoundGivesTheEmptyText) {
  CreateForwardMail({{"ID", "integer"}, {"Name", "varchar(50)"}});
  EXPECT_EQ(TKivData().GetAllData(), "");
  Insert("(1, 'sales'), (2, NULL)");
  EXPECT_EQ(TKivData().GetUserData("nobody"), "");
  EXPECT_EQ(TKivData().GetUserData(""), "");  // NULL never equals the empty text
  Insert("(3, '')");
  EXPECT_EQ(TKivData().GetUserData(""), List(Field(Col("ID"), "3") + Field(Col("Name"), "")));
  ExpectNoSessionLeft();
}

TEST_P(DataOps, NameIsAlwaysAParameterValue) {
  // SQL Server's varchar holds one code page, without the snowman (see FreeTdsServer tests).
  CreateForwardMail({{"ID", "integer"}, {"Name", Mssql() ? "nvarchar(50)" : "varchar(50)"}});
  const std::vector<std::string> names = {
      "O'Brien", "say \"hi\"", "a;b", "x -- y", "/* c */", "' OR '1'='1", "Grüße ☃", ":Name"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string quoted;  // a literal for the fixture's own insert
    for (char c : names[i]) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    Insert("(" + std::to_string(i + 1) + (Mssql() ? ", N'" : ", '") + quoted + "')");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(TKivData().GetUserData(names[i]),
              List(Field(Col("ID"), std::to_string(i + 1)) + Field(Col("Name"), names[i])))
        << names[i];
  }
  EXPECT_EQ(TKivData().GetUserData("x' OR 'x'='x"), "");
  ExpectNoSessionLeft();
}

TEST_P(DataOps, ValueTextOfEveryColumnType) {
  CreateForwardMail({{"I", "integer"},      {"B", "bigint"},          {"T", "varchar(50)"},
                     {"L", "longtext"},     {"D1", "decimal(10,2)"},  {"D2", "decimal(10,3)"},
                     {"F", "double"},       {"Ok", "boolean"},        {"Da", "date"},
                     {"Tm", "time"},        {"Ts", "datetime"},       {"Bin", "blob"},
                     {"Größe", "varchar(20)"}});
  const std::string big(100000, 'x');  // read in parts; PostgreSQL reports text as 8190 long
  Insert("(-42, 9007199254740993, 'a<b & \"c\"', '" + big + "', 12.50, 3.000, 1.5, " +
         Bool(true) + ", '2024-03-01', '08:15:30', '2024-03-01 00:00:00', " + Blob("00ff") + ", 'ü€𝄞')");
  Insert("(0, 0, '', '', 0.5, -0.25, -0.001, " + Bool(false) +
         ", '1999-12-31', '23:59:59', '2024-03-01 00:00:01', " + Blob("") + ", ' pad ')");
  Insert("(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");

  TKivDataMD module;
  module.sd1.Open();
  const std::vector<std::vector<std::string>> expected = {
      {"-42", "9007199254740993", "a<b & \"c\"", big, "12,5", "3", "1,5", "True", "01/03/2024",
       "08:15:30", "01/03/2024", "AP8=",
       // SQL Server's varchar holds code page 1252 here: "?" for each UTF-16 unit beyond it.
       Mssql() ? "ü€??" : "ü€𝄞"},
      {"0", "0", "", "", "0,5", "-0,25", "-0,001", "False", "31/12/1999", "23:59:59",
       "01/03/2024 00:00:01", "", " pad "},
      std::vector<std::string>(13, ""),
  };
  ASSERT_EQ(module.sd1.FieldCount(), 13);
  EXPECT_EQ(module.sd1.FieldName(0), Col("I"));
  EXPECT_EQ(module.sd1.FieldName(12), Col("Größe"));
  for (const auto& row : expected) {
    ASSERT_FALSE(module.sd1.Eof());
    for (int i = 0; i < 13; ++i) {
      EXPECT_EQ(module.sd1.FieldText(i), row[i]) << "field " << module.sd1.FieldName(i);
    }
    module.sd1.Next();
  }
  EXPECT_TRUE(module.sd1.Eof());
}

TEST_P(DataOps, FailurePartWayGivesNoPartialResultAndFreesTheModule) {
  // Row 2500 fails only when it is computed (on the TDS test server: the server's error
  // follows the first row). PostgreSQL computes the whole result before the first row
  // comes, so there the error comes when the query opens; elsewhere while reading.
  if (Pg()) {
    CreateForwardMailView(
        "SELECT n AS id, CASE WHEN n = 2500 THEN (1 / (n - 2500))::text ELSE 'x' END AS name "
        "FROM generate_series(1, 3000) AS n");
  } else if (Mssql()) {
    CreateForwardMail({{"ID", "integer"}, {"Name", "varchar(50)"}});
    Insert("(1, 'x'), (2, 'y')");
    if (!ArmTestServerFault("fail", 2)) GTEST_SKIP() << "needs the TDS test server";
  } else {
    CreateForwardMailView(
        "WITH RECURSIVE n(ID) AS (SELECT 1 UNION ALL SELECT ID + 1 FROM n WHERE ID < 3000) "
        "SELECT ID, CASE WHEN ID = 2500 THEN abs(-9223372036854775807 - 1) ELSE 'x' END AS Name "
        "FROM n");
  }
  {
    TKivDataMD module;
    if (Pg()) {
      EXPECT_THROW(module.sd1.Open(), EDbClientError);
    } else {
      module.sd1.Open();  // opening succeeds: the failing row is further on
      EXPECT_FALSE(module.sd1.Eof());
      EXPECT_THROW(while (!module.sd1.Eof()) module.sd1.Next(), EDbClientError);
    }
  }
  std::string text = "unchanged";
  EXPECT_THROW(text = TKivData().GetAllData(), EDbClientError);
  EXPECT_EQ(text, "unchanged");
  ExpectNoSessionLeft();
}

// An error that comes with the first row fails the call once, and is counted once.
TEST_P(DataOps, ErrorWithTheFirstRowIsCountedOnce) {
  if (Mssql()) GTEST_SKIP() << "the TDS test server fails a row after the first only";
  CreateForwardMailView(Pg() ? "SELECT 1 AS id, (1 / 0)::text AS name"
                             : "SELECT 1 AS ID, abs(-9223372036854775807 - 1) AS Name");
  try {
    TKivData().GetAllData();
    ADD_FAILURE() << "no error";
  } catch (const EDbClientError& e) {
    ExpectCountedOnce(e);
  }
}

TEST_P(DataOps, ConnectionLostWhileReading) {
  if (Pg()) {
    // The backend ends its own connection when row 2500 is computed.
    CreateForwardMailView(
        "SELECT n AS id, CASE WHEN n = 2500 THEN pg_terminate_backend(pg_backend_pid())::text "
        "ELSE 'x' END AS name FROM generate_series(1, 3000) AS n");
  } else if (Mssql()) {
    // The TDS test server closes the connection after the first row.
    CreateForwardMail({{"ID", "integer"}, {"Name", "varchar(50)"}});
    Insert("(1, 'x'), (2, 'y')");
    if (!ArmTestServerFault("drop")) GTEST_SKIP() << "needs the TDS test server";
  } else {
    GTEST_SKIP() << "a server-side connection kill needs a server";
  }
  try {
    const std::string text = TKivData().GetAllData();
    ADD_FAILURE() << "returned " << text.size() << " characters";
  } catch (const EDbClientError& e) {
    EXPECT_NE(e.message().find(Pg() ? "terminat" : "Unexpected EOF from the server"), std::string::npos)
        << e.message();
  }
  ExpectNoSessionLeft();
  if (Mssql()) {  // the next call connects anew and works
    EXPECT_EQ(TKivData().GetAllData(),
              List(Field("ID", "1") + Field("Name", "x") + Field("ID", "2") + Field("Name", "y")));
  }
}

TEST_P(DataOps, ClientMessagesPassThroughUnchanged) {
  // No table: the failure surfaces when the query opens, with the server's own words.
  try {
    TKivData().GetAllData();
    ADD_FAILURE() << "no error";
  } catch (const EDbClientError& e) {
    const char* expected = Pg() ? "relation \"forwardmail\" does not exist"
                           : Mssql() ? "Invalid object name 'ForwardMail'"
                                     : "no such table: ForwardMail";
    EXPECT_NE(e.message().find(expected), std::string::npos) << e.message();
    ExpectCountedOnce(e);
  }
  ExpectNoSessionLeft();

  // A refused login surfaces while the module is created.
  SetDeploymentSettings(RefusedLoginSettings(), test::TestRegional());
  try {
    TKivData().GetUserData("x");
    ADD_FAILURE() << "no error";
  } catch (const EDbClientError& e) {
    EXPECT_FALSE(e.message().empty());
    EXPECT_EQ(e.message().find("not-the-password"), std::string::npos);
    ExpectCountedOnce(e);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing.db"));
  ExpectNoSessionLeft();
}

TEST_P(DataOps, ParallelCallsShareNothing) {
  CreateForwardMail({{"ID", "integer"}, {"Name", "varchar(50)"}});
  for (int i = 1; i <= 20; ++i) Insert("(" + std::to_string(i) + ", 'n" + std::to_string(i % 4) + "')");
  const std::string all = TKivData().GetAllData();
  const std::string some = TKivData().GetUserData("n1");
  ASSERT_NE(all, "");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        TKivData data;
        if ((t % 2 ? data.GetUserData("n1") : data.GetAllData()) != (t % 2 ? some : all)) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
  ExpectNoSessionLeft();
}

// The SOAP answers carry the record list text escaped as it is built: the same bytes as the
// plain text escaped whole, which is what they were when the envelope escaped it. Every
// character escaping changes is in values and in a column name; the long values make an
// answer of several pieces that is sent as it is read (64 KiB and more), the others answers
// written at once.
TEST_P(DataOps, AnswersCarryTheTextEscapedWhole) {
  const std::string text_type = Mssql() ? "nvarchar(50)" : "varchar(50)";
  CreateForwardMail({{"ID", "integer"}, {"Name", text_type}, {"\"Größe&<x>\"", Type("longtext")}});
  const std::string cat = Mssql() ? " + " : " || ";
  const std::string cr = (Pg() ? "chr" : "char") + std::string("(13)");
  const std::string control = (Pg() ? "chr" : "char") + std::string("(1)");  // arrives as U+FFFD
  const std::string n = Mssql() ? "N" : "";
  std::string long_value;
  while (long_value.size() < 70000) long_value += "a<b&c>d\"e'f]]>ü€𝄞 ";
  std::string long_literal;
  for (char c : long_value) long_literal += c == '\'' ? std::string("''") : std::string(1, c);
  Insert("(1, " + n + "'x<&>y', " + n + "'\"q\" ''a'' > ]]> &amp;')");
  Insert("(2, 'cr'" + cat + cr + cat + "'lf', 'ctl'" + cat + control + cat + "'end')");
  Insert("(3, " + n + "'Grüße ☃ 𝄞', " + n + "'" + long_literal + "')");
  Insert("(4, '', NULL)");
  for (int id = 5; id <= 8; ++id) Insert("(" + std::to_string(id) + ", 'long', " + n + "'" + long_literal + "')");

  soap::InvokableRegistry registry;
  service::InitSoapRegistrations(registry);
  soap::HTTPSoapDispatcher dispatcher(registry);
  const auto call = [&](const std::string& op, const std::string& params) {
    soap::testing::FakeRequest access(
        "POST", "/soap/IKivData",
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Body><" + op + ">" + params + "</" + op + "></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    return soap::testing::Run(access, [&](auto& req, auto& resp) {
      return dispatcher.DispatchRequest(req, resp);
    }).content;
  };
  const auto response = [](const std::string& op, const std::string& plain) {
    return std::string(soap::testing::kResponseHead) +
           "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
           "<NS1:" + op + "Response xmlns:NS1=\"urn:KivDataIntf-IKivData\">"
           "<return xsi:type=\"xsd:string\">" + xml::EscapeText(plain) + "</return>"
           "</NS1:" + op + "Response></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  };

  const std::string all = TKivData().GetAllData();
  ASSERT_GT(all.size(), 64u * 1024);
  const TextPieces pieces = TKivData().EscapedAllData();
  EXPECT_GT(pieces.size(), 1u);
  EXPECT_TRUE(Joined(pieces) == xml::EscapeText(all));
  EXPECT_TRUE(call("GetAllData", "") == response("GetAllData", all));
  for (const std::string name : {"x<&>y", "cr\rlf", "Grüße ☃ 𝄞", "long", "nobody"}) {
    SCOPED_TRACE(name);
    const std::string some = TKivData().GetUserData(name);
    EXPECT_EQ(some.empty(), name == "nobody");
    const TextPieces escaped = TKivData().EscapedUserData(name);
    EXPECT_TRUE(Joined(escaped) == xml::EscapeText(some));
    EXPECT_TRUE(call("GetUserData", "<Name>" + xml::EscapeText(name) + "</Name>") ==
                response("GetUserData", some));
  }
  EXPECT_NE(all.find("Größe&<x>"), std::string::npos);  // the name as the back end reports it
  EXPECT_NE(all.find("ctl\xEF\xBF\xBD" "end"), std::string::npos);
}

// A large text is written into buffers kept from earlier calls: the same bytes as one
// written into fresh memory, also when every buffer taken held other text before.
TEST_P(DataOps, KeptBuffersGiveTheSameText) {
  CreateForwardMail({{"ID", "integer"}, {"Name", "varchar(200)"}});
  for (int batch = 0; batch < 6; ++batch) {
    std::string rows;
    for (int id = batch * 500; id < (batch + 1) * 500; ++id) {
      rows += (rows.empty() ? "(" : ", (") + std::to_string(id) + ", '" + std::to_string(id) +
              std::string(150, id % 2 ? '<' : '&') + "')";
    }
    Insert(rows);
  }
  const std::string expected = xml::EscapeText(TKivData().GetAllData());
  ASSERT_GT(expected.size(), 4 * TextBufferPool::kBufferSize);
  TextBufferPool pool(64 << 20);
  for (int round = 0; round < 2; ++round) {
    const TextPieces pieces = TKivData(&pool).EscapedAllData();
    EXPECT_GT(pieces.size(), 4u);
    EXPECT_TRUE(Joined(pieces) == expected) << round;
  }
  EXPECT_GE(pool.kept_bytes(), 3 * TextBufferPool::kBufferSize);
}

TEST(DataModule, StatementsAreTheStoredOnes) {
  EXPECT_STREQ(TKivDataMD::kSd1Text, "select * from ForwardMail");
  EXPECT_STREQ(TKivDataMD::kSd2Text, "select * from \"ForwardMail\"  where Name = :Name");
  TSQLConnection sc;
  RegionalSettings r;
  const StatementText sd2_text(TKivDataMD::kSd2Text);
  TSQLDataSet sd2(sc, sd2_text, "ForwardMail", &r);
  EXPECT_EQ(sd2.DriverText(), "select * from \"ForwardMail\"  where Name = ?");
  EXPECT_EQ(sd2.ParamNames(), std::vector<std::string>{"Name"});
  const StatementText other_text("select ':x', \":y\", a::text from t where b = :B and c = :C");
  TSQLDataSet other(sc, other_text, "", &r);
  EXPECT_EQ(other.DriverText(), "select ':x', \":y\", a::text from t where b = ? and c = ?");
  EXPECT_THROW(other.SetParamText("Nope", "v"), EDatabaseError);
  EXPECT_THROW(other.Open(), EDatabaseError);  // not connected
}

}  // namespace
}  // namespace kiv
