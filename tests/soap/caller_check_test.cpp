// The caller check's parts: the users file, HTTP Basic and UsernameToken reading, and the
// verdicts (missing, wrong, replayed, stale, not granted, plain HTTP, too many failures).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/fake_request.h"
#include "platform/text.h"
#include "soap/caller_check.h"
#include "soap/caller_gate.h"
#include "soap/credentials.h"
#include "soap/users_file.h"
#include "xml/xml.h"

namespace kiv::soap {
namespace {

using namespace std::chrono_literals;

// "s3cret" hashed by the operators' tools: htpasswd -nbB -C 4, mkpasswd -m yescrypt,
// mkpasswd -m sha-512, and the outdated mkpasswd -m md5crypt.
constexpr char kBcrypt[] = "$2y$04$YEnWEhgaGRnxqW1mYzhmcO6lJgJYjzOCb9J/yO.MicVxIdKSfOPIa";
constexpr char kYescrypt[] = "$y$j9T$TT2.AMl.31wTKZ.H.nNyz/$7FtTnyZuXK1uD1cED0wOxaZFtBuQ38Ll4AgosBZRm/2";
constexpr char kSha512[] =
    "$6$5Ba1l09cjQmbI4es$jrBQ11z51469ZeTvOVlBnyZhbcxs.HTInSHzf3sW4SUrv7RUTjITe7HFrZo/96K6i2B5DdW3arnK0/.5I0Y1R/";
constexpr char kMd5[] = "$1$fBbeYzes$Mjo1bD3Mft/7iDiEGMgQi1";

// Returns the parse error's message, or a text that matches none of the expected messages when the
// parse succeeds. The callback plays the registry and knows two interface names, which is how the
// misspelt IKivDta is told from a real one.
std::string ErrorOfUsers(const std::string& text) {
  try {
    UsersTable::Parse(text, "users", [](std::string_view n) { return n == "IKivData" || n == "IKivDataMD"; });
  } catch (const EUsersFileError& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(UsersFile, ReadsEachHashFormAndLimits) {
  // The text mixes the forms a hand-edited file may have: a comment, an empty line, a CRLF ending,
  // and blanks around the interface names. alice has no interfaces field and so may call every
  // interface.
  const UsersTable t = UsersTable::Parse(std::string("# operators\n\nalice:") + kBcrypt + "\r\nbob:" +
                                             kYescrypt + ":IKivData\ncarol:" + kSha512 + ": IKivData , IKivDataMD\n",
                                         "users");
  ASSERT_EQ(t.size(), 3u);
  for (const char* name : {"alice", "bob", "carol"}) {
    ASSERT_NE(t.Find(name), nullptr) << name;
    EXPECT_TRUE(PasswordMatches("s3cret", t.Find(name)->hash)) << name;
    EXPECT_FALSE(PasswordMatches("s3cret ", t.Find(name)->hash)) << name;
    // The explicit length 8 keeps the NUL and the x after it. A comparison that treated the
    // password as a C string would stop at the NUL and accept it.
    EXPECT_FALSE(PasswordMatches(std::string("s3cret\0x", 8), t.Find(name)->hash)) << name;
  }
  EXPECT_EQ(t.Find("Alice"), nullptr);  // names are exact
  EXPECT_TRUE(t.Find("alice")->MayCall("IKivDataMD"));
  // Interface names are matched without regard to case, unlike user names.
  EXPECT_TRUE(t.Find("bob")->MayCall("ikivdata"));
  EXPECT_FALSE(t.Find("bob")->MayCall("IKivDataMD"));
  EXPECT_TRUE(t.Find("carol")->MayCall("IKivDataMD"));
  EXPECT_FALSE(PasswordMatches("s3cret", ""));
}

TEST(UsersFile, MalformedLinesNameFileAndLine) {
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {"alice\n", "users:1: expected name:hash"},
      {"\n:" + std::string(kBcrypt) + "\n", "users:2: the user name is empty"},
      {"alice:secret\n", "users:1: the password hash is not a crypt hash"},
      {"alice:\n", "users:1: the password hash is not a crypt hash"},
      {"alice:" + std::string(kMd5) + "\n", "users:1: the password hash uses an outdated method"},
      {"alice:$9z$abc\n", "users:1: the password hash's method is not supported"},
      {"a:" + std::string(kBcrypt) + "\na:" + kSha512 + "\n", "users:2: user a is listed twice"},
      {"a:" + std::string(kBcrypt) + ":IKivDta\n", "users:1: no interface is named \"IKivDta\""},
      {"a:" + std::string(kBcrypt) + ": , \n", "users:1: the interfaces field is empty"},
      {"a\x01:" + std::string(kBcrypt) + "\n", "users:1: the user name is empty, longer"},
  };
  for (const auto& c : cases) {
    const std::string message = ErrorOfUsers(c.text);
    EXPECT_EQ(message.rfind(c.expected, 0), 0u) << message;
    EXPECT_EQ(message.find("$2y$"), std::string::npos) << "no hash in messages: " << message;
  }
}

TEST(UsersFile, ReadsAgainWhenChangedAndKeepsTheOldTableOnError) {
  const std::string path = "/tmp/kiv-users-" + std::to_string(::getpid());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << "alice:" << kBcrypt << "\n";
  std::vector<std::string> log;
  // With 0s the next Current() sees a rewritten file at once, which the steps below rely on
  // without waiting.
  UsersFile file(path, {}, [&](const std::string& line) { log.push_back(line); }, 0s);
  EXPECT_NE(file.Current()->Find("alice"), nullptr);

  std::ofstream(path) << "alice:" << kBcrypt << "\nbob:" << kSha512 << "\n";
  EXPECT_NE(file.Current()->Find("bob"), nullptr);

  std::ofstream(path) << "alice:" << kBcrypt << "\nbroken line\n";
  // The new text has a valid line for alice but lacks bob, so finding bob shows that the old table
  // was kept whole and the readable part of the new one was not used.
  const auto kept = file.Current();
  EXPECT_NE(kept->Find("bob"), nullptr);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find(path + ":2: expected name:hash"), std::string::npos) << log.back();
  EXPECT_NE(log.back().find("stay in force"), std::string::npos) << log.back();
  const std::size_t logged = log.size();
  file.Current();
  EXPECT_EQ(log.size(), logged);  // said once per change, not on every call

  std::filesystem::remove(path);
  EXPECT_NE(file.Current()->Find("bob"), nullptr);
  EXPECT_THROW(UsersFile(path, {}, {}), EUsersFileError);  // at start, a fault stops it
}

TEST(Credentials, BasicHeaderForms) {
  // The password starts after the first colon, so it may contain further colons, and it may be
  // empty. Another scheme counts as nothing brought, while a Basic header that cannot be decoded
  // or has no colon is unreadable. The scheme name matches in either case.
  const struct {
    std::string header;
    Brought brought;
    const char* user;
    const char* password;
  } cases[] = {
      {"", Brought::kNothing, "", ""},
      {"Bearer abc", Brought::kNothing, "", ""},
      {"Basic " + text::Base64Encode("alice:s3cret"), Brought::kCredentials, "alice", "s3cret"},
      {"basic   " + text::Base64Encode("alice:s3:cr:et") + " ", Brought::kCredentials, "alice", "s3:cr:et"},
      {"Basic " + text::Base64Encode("J\xc3\xbcrgen:"), Brought::kCredentials, "J\xc3\xbcrgen", ""},
      {"Basic " + text::Base64Encode("no colon"), Brought::kUnreadable, "", ""},
      {"Basic not*base64", Brought::kUnreadable, "", ""},
      {"Basic " + std::string(10000, 'A'), Brought::kUnreadable, "", ""},
  };
  for (const auto& c : cases) {
    const BasicCredentials b = ParseBasicAuthorization(c.header);
    EXPECT_EQ(b.brought, c.brought) << c.header;
    if (c.brought == Brought::kCredentials) {
      EXPECT_EQ(b.user, c.user);
      EXPECT_EQ(b.password, c.password);
    }
  }
}

constexpr char kWsse[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr char kWsu[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr char kText[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";
// A token of this type is reported as unreadable. Checking a digest takes the password itself, or
// an equivalent both sides agreed on, while the users table holds only crypt hashes.
constexpr char kDigest[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";

std::string Token(const std::string& inner) {
  return std::string("<wsse:UsernameToken>") + inner + "</wsse:UsernameToken>";
}
// The mustUnderstand attribute uses the SOAP-ENV prefix, which Envelope declares, and the wsse and
// wsu prefixes used inside tokens are declared here. The helpers therefore work only when nested:
// Envelope around Security around Token.
std::string Security(const std::string& inner) {
  return std::string("<wsse:Security SOAP-ENV:mustUnderstand=\"1\" xmlns:wsse=\"") + kWsse +
         "\" xmlns:wsu=\"" + kWsu + "\">" + inner + "</wsse:Security>";
}
std::string Envelope(const std::string& header) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Header>" + header + "</SOAP-ENV:Header><SOAP-ENV:Body/></SOAP-ENV:Envelope>";
}
// The document ends with this function, so the returned token must hold its own copies of the
// strings. The first child of the root is the Header element.
UsernameToken ReadFrom(const std::string& header) {
  const xml::Document doc = xml::Parse(Envelope(header));
  return ReadUsernameToken(doc.Root().FirstChildElement());
}
std::string Plain(const std::string& user, const std::string& password, const std::string& more = "") {
  return "<wsse:Username>" + user + "</wsse:Username><wsse:Password Type=\"" + kText + "\">" + password +
         "</wsse:Password>" + more;
}

TEST(Credentials, UsernameTokenForms) {
  // Two outcomes without credentials are told apart: nothing brought, when no UsernameToken in the
  // known namespace is found, and unreadable, when one is there but incomplete, doubled, too long
  // or of an unsupported kind. Doubled tokens are refused rather than the first one taken. Each
  // row with credentials uses the same user and password, which the loop compares.
  const struct {
    const char* what;
    std::string header;
    Brought brought;
  } cases[] = {
      {"no header entries", "", Brought::kNothing},
      {"another header", "<x:Trace xmlns:x=\"urn:x\">1</x:Trace>", Brought::kNothing},
      {"Security without token", Security("<wsu:Timestamp/>"), Brought::kNothing},
      {"text password", Security(Token(Plain("alice", "s3cret"))), Brought::kCredentials},
      {"no Type means text", Security(Token("<wsse:Username>alice</wsse:Username><wsse:Password>s3cret</wsse:Password>")),
       Brought::kCredentials},
      {"nonce and created",
       Security(Token(Plain("alice", "s3cret", "<wsse:Nonce>bm9uY2U=</wsse:Nonce><wsu:Created>2026-12-18T12:00:00Z</wsu:Created>"))),
       Brought::kCredentials},
      {"digest", Security(Token("<wsse:Username>alice</wsse:Username><wsse:Password Type=\"" + std::string(kDigest) +
                                "\">abc=</wsse:Password>")),
       Brought::kUnreadable},
      {"missing Password", Security(Token("<wsse:Username>alice</wsse:Username>")), Brought::kUnreadable},
      {"missing Username", Security(Token("<wsse:Password>s3cret</wsse:Password>")), Brought::kUnreadable},
      {"empty Username", Security(Token(Plain("", "s3cret"))), Brought::kUnreadable},
      {"two Passwords", Security(Token(Plain("alice", "s3cret", "<wsse:Password>x</wsse:Password>"))), Brought::kUnreadable},
      {"two tokens", Security(Token(Plain("alice", "s3cret")) + Token(Plain("bob", "x"))), Brought::kUnreadable},
      {"two Security headers", Security(Token(Plain("alice", "s3cret"))) + Security(Token(Plain("bob", "x"))),
       Brought::kUnreadable},
      {"Created without zone", Security(Token(Plain("alice", "s3cret", "<wsu:Created>2026-12-18T12:00:00</wsu:Created>"))),
       Brought::kUnreadable},
      {"empty Nonce", Security(Token(Plain("alice", "s3cret", "<wsse:Nonce/>"))), Brought::kUnreadable},
      {"very long name", Security(Token(Plain(std::string(200000, 'a'), "s3cret"))), Brought::kUnreadable},
      {"old draft namespace",
       "<o:Security xmlns:o=\"http://schemas.xmlsoap.org/ws/2002/07/secext\"><o:UsernameToken>"
       "<o:Username>alice</o:Username><o:Password>s3cret</o:Password></o:UsernameToken></o:Security>",
       Brought::kNothing},
  };
  for (const auto& c : cases) {
    const UsernameToken t = ReadFrom(c.header);
    EXPECT_EQ(t.brought, c.brought) << c.what;
    if (c.brought == Brought::kCredentials) {
      EXPECT_EQ(t.user, "alice") << c.what;
      EXPECT_EQ(t.password, "s3cret") << c.what;
    }
  }
  // Character references are resolved by the parser. The colon in the name is accepted here,
  // though HTTP Basic would split the name at it.
  const UsernameToken odd = ReadFrom(Security(Token(Plain("a:b &amp; &lt;c&gt;\xc3\xa9", "p"))));
  EXPECT_EQ(odd.user, "a:b & <c>\xc3\xa9");
}

TEST(Credentials, DateTimeForms) {
  const auto base = std::chrono::system_clock::from_time_t(1797595200);  // 2026-12-18T12:00:00Z
  EXPECT_EQ(ParseDateTime("2026-12-18T12:00:00Z"), base);
  EXPECT_EQ(ParseDateTime(" 2026-12-18T12:00:00.5Z "), base + 500ms);
  // A zone offset is subtracted to get UTC: 13:30 at +01:30 is 12:00, and 10:00 at -02:00 is 12:00
  // as well.
  EXPECT_EQ(ParseDateTime("2026-12-18T13:30:00+01:30"), base);
  EXPECT_EQ(ParseDateTime("2026-12-18T10:00:00-02:00"), base);
  for (const char* bad : {"", "2026-12-18", "2026-12-18T12:00:00", "2026-13-18T12:00:00Z",
                          "2026-12-18T12:00:00.Z", "2026-12-18 12:00:00Z", "2026-12-18T12:00:00+1:00"})
    EXPECT_EQ(ParseDateTime(bad), std::nullopt) << bad;
}

// A check over a users file with alice (every interface) and bob (IKivData only), on
// clocks the test moves.
class CallerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = "/tmp/kiv-users-check-" + std::to_string(::getpid());
    std::ofstream(path_) << "alice:" << kBcrypt << "\nbob:" << kSha512 << ":IKivData\n";
    settings_.users_file = path_;
    // Has to be set before Make(), which hands the settings to the new check; a test that changes
    // them later calls Make() again.
    settings_.max_failures = 3;
    Make();
  }
  void TearDown() override { std::filesystem::remove(path_); }
  void Make() {
    // The clocks read the fixture's members on every call, so a test moves time by adding to wall_
    // or steady_. A token's Created is judged by the wall clock, while the failure window runs on
    // the steady one.
    CallerCheck::Clock clock;
    clock.wall = [this] { return wall_; };
    clock.steady = [this] { return steady_; };
    check_ = std::make_unique<CallerCheck>(settings_, std::make_shared<UsersFile>(path_, nullptr, nullptr, 0s), [this](const std::string& l) { log_ += l + "\n"; },
                                           clock);
  }
  Verdict Basic(const std::string& user, const std::string& password, const std::string& intf = "IKivData",
                bool secure = true, const std::string& address = "192.0.2.1") {
    const std::string header = "Basic " + text::Base64Encode(user + ":" + password);
    return check_->Check(CallerRequest{header, nullptr, secure, address, intf});
  }
  Verdict WithToken(const std::string& user, const std::string& password, const std::string& nonce,
                    std::optional<std::chrono::system_clock::time_point> created) {
    UsernameToken t;
    t.brought = Brought::kCredentials;
    t.user = user;
    t.password = password;
    t.nonce = nonce;
    t.created = created;
    return check_->Check(CallerRequest{"", &t, true, "192.0.2.9", "IKivData"});
  }

  std::string path_;
  AuthSettings settings_;
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::from_time_t(1797595200);
  std::chrono::steady_clock::time_point steady_{};
  std::string log_;
  // Declared last and so destroyed first: its callbacks use wall_, steady_ and log_ through this.
  std::unique_ptr<CallerCheck> check_;
};

TEST_F(CallerCheckTest, BasicVerdicts) {
  // The calls are made while the table is built, in the order written, and they share one check.
  // Only the wrong password and the unknown user count as failures, 2 in all, which stays below
  // the limit of 3; a third would have turned later rows into 429.
  const struct {
    const char* what;
    Verdict verdict;
    // The last row comes over plain HTTP too, but as it brings no credentials it is reported as
    // missing, 401, and not as plain HTTP, 403.
    Refusal refusal;
    int status;
  } cases[] = {
      {"right", Basic("alice", "s3cret"), Refusal::kNone, 200},
      {"right again (cached)", Basic("alice", "s3cret"), Refusal::kNone, 200},
      {"limited user, granted", Basic("bob", "s3cret"), Refusal::kNone, 200},
      {"limited user, other interface", Basic("bob", "s3cret", "IKivDataMD"), Refusal::kNotGranted, 403},
      {"wrong password", Basic("alice", "wrong"), Refusal::kFailed, 401},
      {"unknown user", Basic("mallory", "s3cret"), Refusal::kFailed, 401},
      {"plain HTTP", Basic("alice", "s3cret", "IKivData", false), Refusal::kPlainHttp, 403},
      {"nothing", check_->Check(CallerRequest{"", nullptr, false, "192.0.2.1", "IKivData"}), Refusal::kMissing, 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.verdict.refusal, c.refusal) << c.what;
    EXPECT_EQ(c.verdict.status, c.status) << c.what;
    if (c.status == 401) {
      ASSERT_EQ(c.verdict.headers.size(), 1u) << c.what;
      EXPECT_EQ(c.verdict.headers[0].second, "Basic realm=\"KivData\"");
      EXPECT_EQ(c.verdict.fault_code, "Client");
    }
  }
  EXPECT_EQ(cases[0].verdict.user, "alice");
  EXPECT_NE(log_.find("Login failed for user 'alice' from 192.0.2.1 (HTTP Basic)"), std::string::npos) << log_;
  EXPECT_NE(log_.find("'mallory'"), std::string::npos);
  EXPECT_EQ(log_.find("wrong"), std::string::npos) << "never a password in the log";
  EXPECT_NE(check_->Exposition().find("kivdata_auth_refusals_total{reason=\"failed\"} 2"), std::string::npos)
      << check_->Exposition();
}

TEST_F(CallerCheckTest, ACachedPasswordFollowsTheUsersFile) {
  ASSERT_TRUE(Basic("alice", "s3cret").allowed());
  // A new password (htpasswd -nbB -C 4 alice n3w): the cached old one no longer holds.
  std::ofstream(path_) << "alice:$2y$04$Ym6bozkD4gLhLS5p6NIQoeOB926uQXb//YRffmUdiWlSDEl465KuW\n";
  EXPECT_EQ(Basic("alice", "s3cret").refusal, Refusal::kFailed);
  EXPECT_TRUE(Basic("alice", "n3w").allowed());
  std::ofstream(path_) << "bob:" << kSha512 << "\n";  // alice removed
  EXPECT_EQ(Basic("alice", "n3w").refusal, Refusal::kFailed);
  // Past cache_seconds the password is hashed again (and still right).
  steady_ += 301s;
  EXPECT_TRUE(Basic("bob", "s3cret").allowed());
}

TEST_F(CallerCheckTest, FailuresFromOneAddressGet429UntilTheWindowPasses) {
  // Three wrong guesses reach max_failures; each is still answered 401, and the limit shows from
  // the next call on, even for the right password.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Basic("alice", "guess" + std::to_string(i)).status, 401);
  const Verdict blocked = Basic("alice", "s3cret");
  EXPECT_EQ(blocked.status, 429);
  ASSERT_EQ(blocked.headers.size(), 1u);
  EXPECT_EQ(blocked.headers[0].first, "Retry-After");
  // The steady clock has not moved since the failures, so the whole window of 60 seconds is left.
  // Moving 61 seconds below passes it.
  EXPECT_EQ(blocked.headers[0].second, "60");
  EXPECT_TRUE(Basic("alice", "s3cret", "IKivData", true, "192.0.2.2").allowed()) << "other addresses go on";
  steady_ += 61s;
  EXPECT_TRUE(Basic("alice", "s3cret").allowed());
}

TEST_F(CallerCheckTest, UsernameTokenFreshnessAndReplay) {
  // The table below brings five refusals from a single address, and with the limit at 3 the later
  // rows could turn into 429. Make() is needed for the new limit to reach a check.
  settings_.max_failures = 100;
  Make();
  EXPECT_TRUE(WithToken("alice", "s3cret", "", std::nullopt).allowed());
  EXPECT_TRUE(WithToken("alice", "s3cret", "bm9uY2Ux", wall_ - 10s).allowed());
  // Built in order, after the nonce of the first row was accepted above. The window reaches at
  // least 10 seconds back and less than 301; ten minutes ahead is outside it too.
  const struct {
    const char* what;
    Verdict verdict;
  } failures[] = {
      {"replayed nonce", WithToken("alice", "s3cret", "bm9uY2Ux", wall_ - 10s)},
      {"Created beyond the window", WithToken("alice", "s3cret", "bm9uY2Uy", wall_ - 301s)},
      {"Created in the future", WithToken("alice", "s3cret", "bm9uY2Uz", wall_ + 10min)},
      {"wrong password", WithToken("alice", "nope", "bm9uY2U0", wall_)},
      {"unknown user", WithToken("nobody", "s3cret", "", std::nullopt)},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(f.verdict.refusal, Refusal::kTokenFailed) << f.what;
    EXPECT_EQ(f.verdict.status, 401) << f.what;
    EXPECT_EQ(f.verdict.fault_code, "wsse:FailedAuthentication") << f.what;
    // Every cause gives the same code and text, so the answer does not tell a caller whether the
    // name, the password, the nonce or the time was wrong.
    EXPECT_EQ(f.verdict.message, kTokenFailedText) << f.what;
  }
  // A nonce that failed its password was not remembered; once its window has passed, a
  // remembered one is forgotten (its Created then fails anyway).
  EXPECT_TRUE(WithToken("alice", "s3cret", "bm9uY2U0", wall_).allowed());
  wall_ += 10min;
  steady_ += 10min;
  // The nonce from the first row again, now with a fresh Created: accepted, because the remembered
  // entry has run out.
  EXPECT_TRUE(WithToken("alice", "s3cret", "bm9uY2Ux", wall_).allowed());
}

TEST_F(CallerCheckTest, BasicAndTokenMustNameTheSameUser) {
  UsernameToken t;
  t.brought = Brought::kCredentials;
  t.user = "bob";
  t.password = "s3cret";
  const std::string alice = "Basic " + text::Base64Encode("alice:s3cret");
  // Both logins are right by themselves, as bob has the same password, so the refusal comes from
  // the two names alone.
  EXPECT_EQ(check_->Check(CallerRequest{alice, &t, true, "", "IKivData"}).refusal, Refusal::kTokenFailed);
  t.user = "alice";
  EXPECT_TRUE(check_->Check(CallerRequest{alice, &t, true, "", "IKivData"}).allowed());
  UsernameToken unreadable;
  unreadable.brought = Brought::kUnreadable;
  // An unreadable token is not skipped in favour of the good Basic login.
  EXPECT_EQ(check_->Check(CallerRequest{alice, &unreadable, true, "", "IKivData"}).refusal, Refusal::kTokenFailed);
}

// A publisher that says which route answered.
class StubPublisher : public web::ServiceInfoPublisher {
 public:
  bool DispatchRequest(web::WebRequest&, web::WebResponse& response) override {
    response.SetContent("wsdl");
    return true;
  }
  void ServiceInfo(web::WebRequest&, web::WebResponse& response, bool& handled) override {
    response.SetContent("page");
    handled = true;
  }
};

struct CapturingRequest : testing::FakeRequest {
  CapturingRequest(std::string method, std::string path) : FakeRequest(std::move(method), std::move(path)) {
    vars[hosting::kVarProtocolVersion] = "HTTP/1.1";  // else no header block is written
  }
};

TEST_F(CallerCheckTest, GuardedDescriptionsAnswerKnownUsersOnly) {
  // The guard takes a shared pointer, so the check moves out of the fixture. check_ is empty from
  // here on, and Basic() and WithToken() cannot be used in this test.
  auto check = std::shared_ptr<CallerCheck>(std::move(check_));
  web::WebModuleComponents components;
  components.wsdl_publisher = std::make_unique<StubPublisher>();
  // Called once the publisher is in place; from then on a call through components.wsdl_publisher
  // meets the guard first, and the stub runs only for a known user.
  GuardDescriptions(components, check);

  CapturingRequest anonymous("GET", "/wsdl/IKivData");
  anonymous.secure = true;
  const testing::Answer refused = testing::Run(anonymous, [&](web::WebRequest& q, web::WebResponse& r) {
    return components.wsdl_publisher->DispatchRequest(q, r);
  });
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(anonymous.header_block.find("WWW-Authenticate: Basic realm=\"KivData\"\r\n"), std::string::npos)
      << "[" << anonymous.header_block << "]";
  EXPECT_EQ(refused.content.find("wsdl"), std::string::npos);

  // Any known user reads every description, whatever interfaces the user may call.
  CapturingRequest bob("GET", "/");
  bob.secure = true;
  bob.WithHeader("Authorization", "Basic " + text::Base64Encode("bob:s3cret"));
  const testing::Answer page = testing::Run(bob, [&](web::WebRequest& q, web::WebResponse& r) {
    // ServiceInfo reports through its last argument, while Run takes the handler's return value,
    // so the lambda passes handled on.
    bool handled = false;
    components.wsdl_publisher->ServiceInfo(q, r, handled);
    return handled;
  });
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content, "page");
}

TEST(CallerLog, OddNamesAreEscapedAndCut) {
  EXPECT_EQ(UserForLog("alice"), "alice");
  // The log writes the name between single quotes, so a quote or a line feed in it could look like
  // the end of the name or the start of a new entry. They become \x27 and \x0a, and the backslash
  // becomes \x5c, which keeps the escapes unambiguous.
  EXPECT_EQ(UserForLog("a'b\nc\\"), "a\\x27b\\x0ac\\x5c");
  EXPECT_EQ(UserForLog(std::string(100, 'x')), std::string(64, 'x') + "...");
  EXPECT_EQ(UserForLog("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace kiv::soap
