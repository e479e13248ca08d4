// The SQL Server path through the real FreeTDS driver: against a host that accepts TCP and
// never answers (module creation must fail within the login timeout, not hang), and against
// the TDS test server (tests/support/tds_server, see db_fixture.h): the value text of every
// SQL Server column type, the kind of text Name is bound as, and the server's faults.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>
#include <vector>

#include "platform/module_lock.h"
#include "service/data_module.h"
#include "service/db_fixture.h"
#include "service/deployment.h"
#include "service/kivdata_impl.h"

namespace kiv {
namespace {

// Listens on 127.0.0.1 (port chosen by the OS), accepts every connection and says nothing.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) accepted_.push_back(::accept(fd_, nullptr, nullptr));
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> accepted_;
  std::thread thread_;
};

TEST(FreeTds, SilentHostFailsAtModuleCreationWithinTheTimeout) {
  SilentServer server;
  DatabaseSettings s;
  s.driver = "mssql";
  s.host = "127.0.0.1";
  s.port = server.port();
  s.database = "kiv";
  s.user = "kiv";
  s.password = "secret-pw";
  s.connect_timeout = 2;
  const auto start = std::chrono::steady_clock::now();
  try {
    TKivDataMD module(s, RegionalSettings{});
    ADD_FAILURE() << "connected to a silent host";
  } catch (const EDbClientError& e) {
    EXPECT_FALSE(e.message().empty());
    EXPECT_EQ(e.message().find("secret-pw"), std::string::npos);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // A bound, not a speed goal: without a working timeout this would hang for good.
  EXPECT_LT(seconds.count(), 2 + 10);

  // The creation lock was released on the way out.
  std::unique_lock lock(ModuleCreationLock(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());

  // The operations fail the same way and return nothing.
  SetDeploymentSettings(s, RegionalSettings{});
  EXPECT_THROW(TKivData().GetAllData(), EDbClientError);
}

TEST(FreeTds, ConnectionStringEndsWithSemicolonAndPinsTheProtocol) {
  DatabaseSettings s;
  s.driver = "mssql";
  s.host = "db.example";
  s.database = "mail";
  s.user = "sa";
  s.password = "p;w}";
  s.tls.mode = DatabaseTls::Mode::kRequire;  // the server by Server and Port
  const std::string cs = service::ConnectionString(s);
  EXPECT_EQ(cs.back(), ';');
  EXPECT_NE(cs.find("Port=1433;"), std::string::npos);
  EXPECT_NE(cs.find("TDS_Version=7.4;"), std::string::npos);
  EXPECT_NE(cs.find("ClientCharset=UTF-8;"), std::string::npos);
  EXPECT_NE(cs.find("PWD={p;w}}};"), std::string::npos);
  // FreeTDS reads "Timeout" as a limit on every statement, not on the login.
  EXPECT_EQ(cs.find("Timeout="), std::string::npos);
}

// Each driver gets the link's settings in its own keys; the CA file reaches FreeTDS through
// the process's own freetds.conf.
TEST(DatabaseLink, SettingsBecomeEachDriversKeys) {
  DatabaseSettings pg;
  pg.driver = "postgresql";
  pg.host = "10.0.0.5";
  pg.port = 5432;
  pg.tls.ca_file = "/etc/kivdata/ca's.pem";
  pg.tls.server_name = "db.example";
  const std::string cs = service::ConnectionString(pg);
  EXPECT_NE(cs.find("Servername=db.example;"), std::string::npos) << cs;
  EXPECT_NE(cs.find("sslmode=verify-full;"), std::string::npos) << cs;
  EXPECT_NE(cs.find("sslrootcert='/etc/kivdata/ca\\'s.pem' hostaddr='10.0.0.5'"), std::string::npos) << cs;
  pg.tls.mode = DatabaseTls::Mode::kOff;
  EXPECT_NE(service::ConnectionString(pg).find("sslmode=disable;"), std::string::npos);
  pg.host = "/run/postgresql";  // a unix socket: no TLS keys at all
  EXPECT_TRUE(service::LibpqTlsOptions(pg).empty());

  DatabaseSettings ms;
  ms.driver = "mssql";
  ms.host = "sql.example";
  ms.port = 1433;
  ms.tls.mode = DatabaseTls::Mode::kRequire;
  EXPECT_NE(service::ConnectionString(ms).find("Server=sql.example;Port=1433;Encryption=require;"),
            std::string::npos);
  ms.tls.mode = DatabaseTls::Mode::kVerify;
  ms.tls.ca_file = "/etc/kivdata/company-ca.pem";
  const std::string verify = service::ConnectionString(ms);
  EXPECT_NE(verify.find("Servername=kivdata"), std::string::npos) << verify;
  EXPECT_EQ(verify.find("Server="), std::string::npos) << verify;
  std::ifstream conf(std::getenv("FREETDSCONF"));
  const std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\thost = sql.example\n\tport = 1433\n\tencryption = require\n"
                      "\tca file = /etc/kivdata/company-ca.pem\n\tcheck certificate hostname = yes\n"),
            std::string::npos) << text;

  const std::string line = service::DescribeDatabaseLink(ms);
  EXPECT_NE(line.find("TDS 7.4 to sql.example:1433, TLS; the certificate must chain to "
                      "/etc/kivdata/company-ca.pem and name sql.example (encrypt = verify, the default)"),
            std::string::npos) << line;
  EXPECT_NE(line.find("encrypt is not set"), std::string::npos) << line;
}

std::string Field(const std::string& name, const std::string& value) {
  return "<KivData><" + name + ">" + value + "</" + name + "></KivData>";
}
std::string List(const std::string& fields) {
  return std::string(TKivData::kListHeader) + fields + std::string(TKivData::kListFooter);
}
// A T-SQL string literal of `s` (Unicode).
std::string Literal(const std::string& s) {
  std::string out = "N'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class FreeTdsServer : public test::DbTest {
 protected:
  // The declaration of the last Name parameter the TDS test server received in this test's
  // database ("@P1 VARCHAR(7)"), or "" when it is not the test server.
  std::string LastNameParameter() {
    try {
      odbc::Statement statement(*admin_);
      statement.ExecDirect("exec kivtest_last_parameter");
      return statement.Fetch() ? statement.GetText(1).value_or("") : "";
    } catch (const EDbClientError&) {
      return "";
    }
  }
};
INSTANTIATE_TEST_SUITE_P(Backends, FreeTdsServer, ::testing::Values("mssql"), test::BackendName);

TEST_P(FreeTdsServer, ValueTextOfEverySqlServerType) {
  // Large values span several packets and several chunks of a (max) value.
  std::string long_text, long_unicode;
  for (int i = 0; i < 3000; ++i) long_text += "Grüße € ";
  for (int i = 0; i < 3000; ++i) long_unicode += "Grüße ☃ 𝄞 ";
  const std::string long_hex(40000, 'a');  // 20,000 bytes 0xaa
  std::string long_base64;
  for (int i = 0; i < 20000 / 3; ++i) long_base64 += "qqqq";
  long_base64 += "qqo=";
  const struct {
    const char* name;
    const char* type;
    std::string literal;
    std::string text;
  } cases[] = {
      {"TI", "tinyint", "255", "255"},
      {"SI", "smallint", "-32768", "-32768"},
      {"I", "int", "-2147483648", "-2147483648"},
      {"BI", "bigint", "9223372036854775807", "9223372036854775807"},
      {"Bt", "bit", "1", "True"},
      {"De", "decimal(12,4)", "12.5000", "12,5"},
      {"Nu", "numeric(30,10)", "-0.25", "-0,25"},
      {"Mo", "money", "922337203685477.5807", "922337203685477,5807"},
      {"SM", "smallmoney", "3.0000", "3"},
      {"Re", "real", "0.1", "0,1"},
      {"Fl", "float", "0.1", "0,1"},
      {"Da", "date", "'2024-03-01'", "01/03/2024"},
      {"Tm", "time", "'08:15:30.1234567'", "08:15:30"},
      {"DT", "datetime", "'2024-03-01 00:00:00'", "01/03/2024"},
      {"SDT", "smalldatetime", "'2024-03-01 08:15:00'", "01/03/2024 08:15:00"},
      {"DT2", "datetime2", "'2024-03-01 00:00:01.5'", "01/03/2024 00:00:01"},
      {"DTO", "datetimeoffset", "'2024-03-01 23:30:00 -05:00'", "01/03/2024 23:30:00"},
      {"Ch", "char(6)", "'ab'", "ab    "},
      {"VC", "varchar(20)", "'Grüße €'", "Grüße €"},
      {"VC2", "varchar(20)", "'☃'", "?"},  // not in the column's code page
      {"NC", "nchar(3)", "N'☃'", "☃  "},
      {"NVC", "nvarchar(20)", "N'Grüße ☃ 𝄞'", "Grüße ☃ 𝄞"},
      {"VCM", "varchar(max)", "'" + long_text + "'", long_text},
      {"NVM", "nvarchar(max)", Literal(long_unicode), long_unicode},
      {"Tx", "text", "'" + long_text + "'", long_text},
      {"NTx", "ntext", Literal(long_unicode), long_unicode},
      {"Bn", "binary(3)", "0x00ff", "AP8A"},
      {"VB", "varbinary(10)", "0x00ff", "AP8="},
      {"VBM", "varbinary(max)", "0x" + long_hex, long_base64},
      {"G", "uniqueidentifier", "'c0ffee00-1234-5678-9abc-def012345678'",
       "C0FFEE00-1234-5678-9ABC-DEF012345678"},
  };
  std::vector<std::pair<std::string, std::string>> columns;
  std::string values, nulls;
  for (const auto& c : cases) {
    columns.emplace_back(c.name, c.type);
    values += (values.empty() ? "(" : ", ") + c.literal;
    nulls += nulls.empty() ? "(NULL" : ", NULL";
  }
  CreateForwardMail(columns);
  Insert(values + ")");
  Insert(nulls + ")");

  TKivDataMD module;
  module.sd1.Open();
  ASSERT_EQ(module.sd1.FieldCount(), static_cast<int>(std::size(cases)));
  for (int row = 0; row < 2; ++row) {
    ASSERT_FALSE(module.sd1.Eof());
    for (int i = 0; i < module.sd1.FieldCount(); ++i) {
      const auto& c = cases[i];
      EXPECT_EQ(module.sd1.FieldName(i), c.name);
      const std::string expected = row == 1 ? "" : c.text;
      const std::string actual = module.sd1.FieldText(i);
      EXPECT_TRUE(actual == expected)
          << c.type << ": " << actual.size() << " bytes \"" << actual.substr(0, 60) << "\"";
    }
    module.sd1.Next();
  }
  EXPECT_TRUE(module.sd1.Eof());
}

// Single-byte text matches a char/varchar column by its index; any other text goes as
// Unicode, which compares correctly with every column.
TEST_P(FreeTdsServer, NameIsBoundAsTheColumnsKindOfText) {
  const struct {
    const char* type;
    std::string stored;  // the row's Name (a Unicode literal)
    std::string name;    // asked for
    bool found;
    std::string declared;
  } cases[] = {
      {"varchar(50)", "O'Brien", "O'Brien", true, "@P1 VARCHAR("},
      {"char(20)", "O'Brien", "O'Brien", true, "@P1 VARCHAR("},
      {"varchar(50)", "Grüße €", "Grüße €", true, "@P1 NVARCHAR("},
      // Beyond the column's code page: stored as "Grüße ?", and nothing is found, no fault.
      {"varchar(50)", "Grüße ☃", "Grüße ☃", false, "@P1 NVARCHAR("},
      {"nvarchar(50)", "O'Brien", "O'Brien", true, "@P1 NVARCHAR("},
      {"nvarchar(50)", "Grüße ☃ 𝄞", "Grüße ☃ 𝄞", true, "@P1 NVARCHAR("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.name);
    CreateForwardMail({{"ID", "integer"}, {"Name", c.type}});
    Insert("(1, " + Literal(c.stored) + "), (2, 'other')");
    const std::string text = std::string(c.type) == "char(20)" ? "O'Brien             " : c.name;
    EXPECT_EQ(TKivData().GetUserData(c.name), c.found ? List(Field("ID", "1") + Field("Name", text)) : "");
    const std::string declared = LastNameParameter();
    if (!declared.empty()) {
      EXPECT_EQ(declared.substr(0, c.declared.size()), c.declared) << declared;
    }
    Exec("DROP TABLE ForwardMail");
    // A connection keeps the catalog's answer for its life: the next case's table, of
    // another type, is met on fresh connections.
    CloseDatabasePool();
  }
}

TEST_P(FreeTdsServer, LoginFailures) {
  CreateForwardMail({{"ID", "integer"}});
  Insert("(1)");
  const std::string one = List(Field("ID", "1"));

  // A wrong password: the server's own message reaches the caller, not the password.
  DatabaseSettings wrong = settings_;
  wrong.password = "not-the-password";
  SetDeploymentSettings(wrong, test::TestRegional());
  try {
    TKivData().GetAllData();
    ADD_FAILURE() << "no error";
  } catch (const EDbClientError& e) {
    EXPECT_NE(e.message().find("Login failed for user '" + settings_.user + "'."), std::string::npos)
        << e.message();
    EXPECT_EQ(e.message().find("not-the-password"), std::string::npos);
  }

  // So does a database that does not exist.
  DatabaseSettings missing = settings_;
  missing.database = "kivtest_missing";
  SetDeploymentSettings(missing, test::TestRegional());
  try {
    TKivData().GetAllData();
    ADD_FAILURE() << "no error";
  } catch (const EDbClientError& e) {
    EXPECT_NE(e.message().find("Cannot open database \"kivtest_missing\" requested by the login."),
              std::string::npos)
        << e.message();
  }

  // A login that is never answered fails after connect_timeout; the next call works.
  DatabaseSettings quick = settings_;
  quick.connect_timeout = 2;
  SetDeploymentSettings(quick, test::TestRegional());
  if (!ArmTestServerFault("silent_login")) GTEST_SKIP() << "needs the TDS test server";
  EXPECT_THROW(TKivData().GetAllData(), EDbClientError);
  EXPECT_EQ(TKivData().GetAllData(), one);
  ExpectNoSessionLeft();
}

TEST_P(FreeTdsServer, SlowAndHangingStatements) {
  CreateForwardMail({{"ID", "integer"}});
  Insert("(1)");
  const std::string one = List(Field("ID", "1"));

  // A statement that takes longer than connect_timeout is not cut off: that bounds the login.
  DatabaseSettings quick = settings_;
  quick.connect_timeout = 1;
  SetDeploymentSettings(quick, test::TestRegional());
  if (!ArmTestServerFault("slow")) GTEST_SKIP() << "needs the TDS test server";
  EXPECT_EQ(TKivData().GetAllData(), one);

  // A statement that never completes is cancelled by the driver's statement limit (here
  // FreeTDS's own connection-string key): the server confirms the attention, and the
  // connection runs the next statement.
  ASSERT_TRUE(ArmTestServerFault("hang"));
  odbc::Connection connection;
  connection.Connect(service::ConnectionString(settings_) + "Timeout=1;");
  try {
    odbc::Statement(connection).ExecDirect("select * from ForwardMail");
    ADD_FAILURE() << "no error";
  } catch (const EDbClientError& e) {
    EXPECT_NE(e.message().find("Timeout expired"), std::string::npos) << e.message();
  }
  odbc::Statement again(connection);
  again.ExecDirect("select * from ForwardMail");
  ASSERT_TRUE(again.Fetch());
  EXPECT_EQ(again.GetInt64(1), 1);
}

// A login that gets no answer holds up only its own call: a call on a pooled connection
// ends while it still waits, and logins that hang side by side each end after their own
// connect_timeout instead of one after another.
TEST_P(FreeTdsServer, AStalledLoginHoldsUpOnlyItsOwnCall) {
  CreateForwardMail({{"ID", "integer"}});
  Insert("(1)");
  const std::string one = List(Field("ID", "1"));
  DatabaseSettings s = settings_;
  s.pool_size = 3;
  s.connect_timeout = 4;
  SetDeploymentSettings(s, test::TestRegional());
  ASSERT_EQ(TKivData().GetAllData(), one);  // one connection idle in the pool
  if (!ArmTestServerFault("slow")) GTEST_SKIP() << "needs the TDS test server";
  ASSERT_TRUE(ArmTestServerFault("silent_login", 2));

  using Clock = std::chrono::steady_clock;
  auto pooled = std::async(std::launch::async, [] { return TKivData().GetAllData(); });  // 2 s
  for (int i = 0; i < 100 && DatabasePoolStats().idle > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::atomic<int> logins_ended{0};
  std::vector<std::future<Clock::duration>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::async(std::launch::async, [&logins_ended] {
      const auto start = Clock::now();
      EXPECT_THROW(TKivData().GetAllData(), EDbClientError);
      ++logins_ended;
      return Clock::now() - start;
    }));
  }
  EXPECT_EQ(pooled.get(), one);
  EXPECT_EQ(logins_ended, 0) << "the call on a pooled connection waited for a stalled login";
  for (auto& call : stalled) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(call.get());
    EXPECT_LT(waited, std::chrono::milliseconds(s.connect_timeout * 1000 + 1500))
        << "a stalled login waited for another one";
  }
  EXPECT_EQ(TKivData().GetAllData(), one);
  ExpectNoSessionLeft();
}

}  // namespace
}  // namespace kiv
