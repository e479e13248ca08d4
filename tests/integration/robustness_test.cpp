// Broken and hostile input sent to the running processes: the service over the block
// protocol, the relay and the standalone server over HTTP. Each case checks the answer
// it gets (or the reason the service logs for ending the connection) and that the
// process then serves the next request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "xml/xml.h"
#include "relay/relay_test_support.h"
#include "support/relay_client.h"

namespace kiv {
namespace {

using kiv::testing::ChildProcess;
using relay::testing::HttpClient;
using relay::testing::HttpResult;
namespace http = boost::beast::http;

// Feeds malformed, oversized and ambiguous input to running processes and checks the refusal each
// one gives. A relay, a service behind it and a standalone server are started once and shared by
// the tests, so damage done by one case can show in a later one. Input takes three ways in: raw
// bytes through Exchange, complete HTTP calls through Soap, and block protocol requests through
// RunRequest, with BreakOneReply swapping a block where a test needs it. Most tests finish with
// ExpectServesNext, which makes an ordinary call by each way to show that the processes still
// work.
const std::string kKivdata = KIV_BINARY_DIR "/kivdata";
const std::string kKivrelay = KIV_BINARY_DIR "/kivrelay";
const std::string kViaRelay = "/kivdata.KivData";

std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}
// Both arguments are pasted in without escaping. Tests use this to place broken markup or bytes
// inside an otherwise regular call; a value meant as plain text must be escaped by the caller.
std::string Call(const std::string& op, const std::string& args) {
  return Envelope("<NS1:" + op + " xmlns:NS1=\"urn:KivDataIntf-IKivData\">" + args + "</NS1:" + op + ">");
}

// Lowest byte first, whatever the byte order of the host: 0xD802 becomes 02 D8 00 00.
std::string U32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// A block from raw parts: signature, a payload length that may lie, the payload.
std::string RawBlock(std::uint32_t signature, const std::string& payload, std::int64_t length = -1) {
  // A negative length stands for the true payload size. The parameter is 64 bits wide so that
  // 0xFFFFFFFF stays a positive, deliberate length and is not mistaken for that default.
  return U32(signature) + U32(static_cast<std::uint32_t>(length < 0 ? payload.size() : length)) + payload;
}

// Bounds each send and receive, so a peer that goes silent makes the call fail instead of blocking
// the suite.
void SetTimeouts(const Socket& s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends `bytes` on a new connection (half-closing after them when `close_after`) and
// returns everything that comes back until the peer closes or 10 s pass in silence;
// `closed` tells which. The answer is read while sending, so a server that refuses
// early is heard.
std::string Exchange(int port, const std::string& bytes, bool close_after = true, bool* closed = nullptr) {
  // The socket is shared by the writer thread and this function, which is why every path below
  // must reach the join before it goes out of scope.
  Socket s = ConnectTcp("127.0.0.1", port);
  SetTimeouts(s, 10);
  std::thread writer([&] {
    for (std::size_t done = 0; done < bytes.size();) {
      // A send may take fewer bytes than offered, so the loop advances by what was accepted.
      // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise
      // SIGPIPE would end the test process.
      const ssize_t n = ::send(s.fd(), bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 1 << 20),
                               MSG_NOSIGNAL);
      if (n <= 0) return;  // the server stopped reading
      done += static_cast<std::size_t>(n);
    }
    // Closes only the sending side: the server sees the end of the input while its answer can
    // still be received.
    if (close_after) ::shutdown(s.fd(), SHUT_WR);
  });
  std::string answer;
  char chunk[16384];
  ssize_t n;
  while ((n = ::recv(s.fd(), chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<std::size_t>(n));
  // When the receive time-out expires, recv fails with EAGAIN, which counts as silence; end of
  // stream and other errors such as a reset count as closed. This has to come before the shutdown
  // and join, since a later call could overwrite errno.
  if (closed) *closed = n == 0 || errno != EAGAIN;
  ::shutdown(s.fd(), SHUT_RDWR);  // ends a writer the server no longer reads from
  writer.join();
  return answer;
}

// Moves on by one character after a match, so overlapping matches count as well: "aa" occurs twice
// in "aaa".
int CountOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// A byte stream that passes everything through, except that a block it writes holding
// `marker` goes out as `replacement`: a relay that answers one call with broken bytes.
class BreakOneReply : public ByteStream {
 public:
  // Only a reference to the inner stream is kept, so that stream must outlive this one.
  BreakOneReply(ByteStream& inner, std::string marker, std::string replacement)
      : inner_(inner), marker_(std::move(marker)), replacement_(std::move(replacement)) {}
  std::size_t ReadSome(char* buffer, std::size_t size) override { return inner_.ReadSome(buffer, size); }
  void WriteAll(std::string_view bytes) override {
    // The whole write is replaced, not just the marker inside it. The marker must therefore arrive
    // within a single WriteAll call, and the replacement must be a complete block with its own
    // header.
    inner_.WriteAll(bytes.find(marker_) == std::string_view::npos ? bytes : std::string_view(replacement_));
  }

 private:
  ByteStream& inner_;
  std::string marker_;
  std::string replacement_;
};

// The relay, a relay-hosted service and a standalone service, all on the sample
// database, shared by the tests of the catalogue.
class Robustness : public ::testing::Test {
 protected:
  // Starting three processes and building a database is slow, so it happens once for the suite.
  // Tests must leave the processes and the data as they found them.
  static void SetUpTestSuite() { env_ = new Processes(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }

  // Members are destroyed in reverse order, so the process handles go before the directory that
  // holds their database, registry and logs.
  struct Processes {
    relay::testing::TempDir dir;
    std::unique_ptr<ChildProcess> relay, service, standalone;
    int relay_port = 0, service_port = 0, standalone_port = 0;

    Processes() {
      const std::string registry = (dir.path() / "registry.reg").string();
      relay::testing::WriteRegistry(registry, relay::testing::FreeUdpPort(), {});
      const std::string db = (dir.path() / "forwardmail.db").string();
      if (std::system(("bash " KIV_SOURCE_DIR "/scripts/make-sample-db.sh " + db + " 2>/dev/null").c_str()) != 0) {
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // script is reported by throwing.
        throw std::runtime_error("cannot make the sample database");
      }
      // The relay and both services get the same registry and database, so the two doors answer
      // from the same data.
      const std::map<std::string, std::string> env{{"KIVRELAY_REGISTRY", registry}, {"KIVDATA_DB_PATH", db}};
      relay = std::make_unique<ChildProcess>(kKivrelay, std::vector<std::string>{"--listen=127.0.0.1:0"}, env,
                                             (dir.path() / "relay.log").string());
      // The leading zero makes a missing log line yield port 0 instead of an exception from stoi;
      // SetUp then fails with the log attached.
      relay_port = std::stoi("0" + relay->WaitForLog("listening on http://127\\.0\\.0\\.1:([0-9]+)/"));
      service = std::make_unique<ChildProcess>(kKivdata, std::vector<std::string>{}, env,
                                               (dir.path() / "service.log").string());
      // The extra argument makes the same executable serve HTTP itself; port 0 leaves the choice
      // to the system, and the log tells which port it got.
      standalone = std::make_unique<ChildProcess>(kKivdata, std::vector<std::string>{"--http=127.0.0.1:0"}, env,
                                                  (dir.path() / "standalone.log").string());
      standalone_port = std::stoi("0" + standalone->WaitForLog("Serving HTTP on 127\\.0\\.0\\.1:([0-9]+)"));
      const std::regex running("kivdata\\.KivData</td><td>[^<]*</td><td>running on ports? ([0-9]+)");
      // The service's port is taken from the relay's status page, so finding it also shows that
      // the relay knows the service. After 1000 tries, at least 20 s, the port stays 0 and SetUp
      // reports it.
      for (int i = 0; i < 1000 && service_port == 0; ++i) {
        std::smatch m;
        const std::string page = HttpClient(relay_port).Get("/").body;
        if (std::regex_search(page, m, running)) service_port = std::stoi(m[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  };

  // Checked before each test, because a port of 0 means that a process never came up and the
  // failures that followed would be misleading.
  void SetUp() override {
    ASSERT_GT(env_->relay_port, 0) << env_->relay->Log();
    ASSERT_GT(env_->service_port, 0) << env_->service->Log();
    ASSERT_GT(env_->standalone_port, 0) << env_->standalone->Log();
  }

  // Both HTTP front doors: the relay with the application's path segment, and the
  // standalone server without.
  struct Door {
    const char* name;
    int port;
    std::string prefix;
  };
  // The relay must stay first: the SQL test picks it by index.
  static std::vector<Door> Doors() {
    return {{"relay", env_->relay_port, kViaRelay}, {"standalone", env_->standalone_port, ""}};
  }

  // Each call opens its own client, so a connection that the server closed after an earlier bad
  // request cannot affect this one.
  static HttpResult Soap(const Door& door, const std::string& body) {
    http::request<http::string_body> req{http::verb::post, door.prefix + "/soap/IKivData", 11};
    req.set(http::field::content_type, "text/xml; charset=utf-8");
    req.body() = body;
    return HttpClient(door.port).Send(std::move(req));
  }

  // The next ordinary call is answered, through each door and over the block protocol.
  static void ExpectServesNext() {
    // The result is itself XML carried as text in the SOAP answer, hence the escaped angle
    // brackets in the expected string.
    for (const Door& door : Doors()) {
      const HttpResult r = Soap(door, Call("MakeXMLStr", "<Node>N</Node><Value>next</Value>"));
      EXPECT_EQ(r.status, 200u) << door.name << "\n" << r.body;
      EXPECT_NE(r.body.find("&lt;N&gt;next&lt;/N&gt;"), std::string::npos) << door.name;
    }
    // Connects straight to the service's port and takes the relay's part, which tests the block
    // protocol without the real relay in between.
    SocketStream relay(ConnectTcp("127.0.0.1", env_->service_port));
    SetTimeouts(relay.socket(), 10);
    const auto answer = testing::RunRequest(relay, testing::FakeHttpRequest{.path = kViaRelay + "/", .prefixed = true});
    EXPECT_EQ(answer.result_signature, 0xD402u);
    EXPECT_EQ(answer.status, 200);
  }

  static Processes* env_;
};
Robustness::Processes* Robustness::env_ = nullptr;

TEST_F(Robustness, BrokenBlocksEndTheirConnectionWithTheReasonLogged) {
  // The payload is 4 + 4 + 5 = 13 bytes and its block length says so; only the inner count of 1000
  // is false.
  const std::string text8_short = U32(256) + U32(1000) + "abcde";  // count beyond the payload
  // close_after is set for input that is merely incomplete, where the service would otherwise
  // rightly wait for more. In the other cases the sending side stays open, so the service has to
  // end the connection on its own.
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    std::string logged;
  };
  // The header cases break the outer frame: 3 bytes where a header has 8, or 10 payload bytes
  // where 100 are announced. The later ones have a true block length and break the content. In the
  // UTF-16 case 0x7FFFFFFF units would need 4294967294 bytes, but 2 follow. The byte strings
  // containing zeros need an explicit length, as a plain literal would end at the first zero.
  const std::vector<Case> cases{
      {"truncated header", std::string("\x02\xD8\x00", 3), true, "Connection closed in the middle of a block"},
      {"truncated payload", RawBlock(0xD802, "0123456789", 100), true, "Connection closed in the middle of a block"},
      {"4 GB length", RawBlock(0xD802, "", 0xFFFFFFFFu), false,
       "Data packet of 4294967295 bytes exceeds the limit of 268435456"},
      {"unknown kind", RawBlock(0xD502, ""), false, "Invalid data packet"},
      {"unknown type code", RawBlock(0xD802, U32(99)), false, "Invalid data packet"},
      {"type 13", RawBlock(0xD802, U32(13)), false, "Unsupported data type 13 in data packet"},
      {"8-bit text count beyond the payload", RawBlock(0xD802, text8_short), false, "Invalid data packet"},
      {"UTF-16 text count beyond the payload", RawBlock(0xD802, U32(8) + U32(0x7FFFFFFF) + "ab"), false,
       "Invalid data packet"},
      {"reference to a reference", RawBlock(0xD802, U32(0x4000) + U32(0x4000) + U32(3) + U32(1)), false,
       "Invalid data packet"},
      {"error block", RawBlock(0xD801, U32(256) + U32(8) + "go away!"), false, "go away!"},
  };
  for (const Case& c : cases) {
    // The log is shared and several cases expect the same message, so the search starts where the
    // log ended before this case; an older entry would otherwise satisfy it.
    const std::string log_before = env_->service->Log();
    // The service ends the connection by itself: the answer is end of stream, not silence.
    bool closed = false;
    EXPECT_EQ(Exchange(env_->service_port, c.bytes, c.close_after, &closed), "") << c.name;
    EXPECT_TRUE(closed) << c.name;
    const std::string ended = "ended: " + c.logged;
    // The log entry may appear slightly after the connection has ended, so it is polled for about
    // 5 s.
    for (int i = 0; i < 250 && env_->service->Log().find(ended, log_before.size()) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(env_->service->Log().find(ended, log_before.size()), std::string::npos)
        << c.name << "\n" << env_->service->Log().substr(log_before.size());
  }
  ExpectServesNext();
}

TEST_F(Robustness, BrokenRepliesFailTheRequestButNotTheConnection) {
  // Travels as the value of the SOAPAction header, so the block that delivers this header is the
  // one that gets swapped.
  const std::string marker = "@@broken@@";
  const testing::FakeHttpRequest soap{.method = "POST",
                                      .path = kViaRelay + "/soap/IKivData",
                                      .content_type = "text/xml",
                                      .body = Call("GetAllData", ""),
                                      .headers = {{"SOAPAction", marker}},
                                      .prefixed = true};
  // Both replies announce their true payload size, 4 and 13 bytes, and are wrong only inside. The
  // service can thus find the start of the next block, which the follow-up request depends on.
  for (const auto& [name, reply] : std::vector<std::pair<const char*, std::string>>{
           {"unknown type code", RawBlock(0xD403, U32(99))},
           {"text count beyond the payload", RawBlock(0xD403, U32(256) + U32(50) + "short")},
       }) {
    SocketStream socket(ConnectTcp("127.0.0.1", env_->service_port));
    SetTimeouts(socket.socket(), 10);
    // Wraps the socket for this one request; the follow-up below uses the socket directly and is
    // sent unaltered.
    BreakOneReply relay(socket, marker, reply);
    // The SOAPAction arrives broken: the call fails with the protocol error as its fault.
    const auto broken = testing::RunRequest(relay, soap);
    EXPECT_EQ(broken.result_signature, 0xD402u) << name;
    EXPECT_EQ(broken.status, 500) << name;
    EXPECT_NE(broken.content.find("<faultstring>Invalid data packet</faultstring>"), std::string::npos)
        << name << "\n" << broken.content;
    // The block was read whole, so the same connection serves the next request.
    const auto next = testing::RunRequest(socket, testing::FakeHttpRequest{.path = kViaRelay + "/", .prefixed = true});
    EXPECT_EQ(next.status, 200) << name;
  }
  ExpectServesNext();
}

TEST_F(Robustness, LoneSurrogatesBecomeReplacementCharacters) {
  // SOAPAction as UTF-16 with a lone low surrogate, a letter and a lone high surrogate.
  const std::string marker = "@@action@@";
  // Five little-endian units in 10 bytes: a quote, DC00, the letter x, D800 and a quote. The
  // explicit length keeps the zero bytes.
  const std::string units = std::string("\x22\x00\x00\xDC\x78\x00\x00\xD8\x22\x00", 10);
  SocketStream socket(ConnectTcp("127.0.0.1", env_->service_port));
  SetTimeouts(socket.socket(), 10);
  BreakOneReply relay(socket, marker, RawBlock(0xD403, U32(8) + U32(5) + units));
  testing::FakeHttpRequest request{.method = "POST",
                                   .path = kViaRelay + "/soap/IKivData",
                                   .content_type = "text/xml",
                                   .body = Call("GetAllData", ""),
                                   .headers = {{"SOAPAction", marker}},
                                   .prefixed = true};
  const auto answer = testing::RunRequest(relay, request);
  EXPECT_EQ(answer.status, 500);
  // Each lone surrogate becomes U+FFFD, written EF BF BD in UTF-8, while the x and the quotes
  // survive. The fault message echoes the action, which makes the conversion visible.
  EXPECT_NE(answer.content.find("No interface  registered for soap action '\"\xEF\xBF\xBDx\xEF\xBF\xBD\"'"),
            std::string::npos)
      << answer.content;
  ExpectServesNext();
}

TEST_F(Robustness, HostileEnvelopesGetFaults) {
  // Each level repeats the one below ten times, so lol4 stands for 1000 copies of "lol" and the
  // value for 3000, or 9000 characters. The expected fault concerns the declaration itself, not
  // the size of the expansion.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">]>"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
      "<MakeXMLStr><Node>N</Node><Value>&lol4;&lol4;&lol4;</Value></MakeXMLStr></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  // Expanding this entity would put a local file into the value; the search for "root:" below
  // looks for its content in the answer.
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
      "<MakeXMLStr><Node>N</Node><Value>&x;</Value></MakeXMLStr></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  const std::string parameter_entities =
      "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY % p SYSTEM \"http://127.0.0.1:1/x.dtd\"> %p;]><e/>";
  // The 100000 elements are never closed. The expected fault names the depth, so the limit has to
  // take effect while reading, before the mismatched end tags are met.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  struct Case {
    const char* name;
    std::string body;
    std::string fault;
  };
  const std::string no_dtd = "Document type declarations are not allowed in this document";
  // The UTF-8 cases cover a lead byte without its continuation byte, an overlong form, a byte that
  // never occurs in UTF-8, and a three-byte character cut off after two.
  const std::vector<Case> cases{
      {"nested entities", laughs, no_dtd},
      {"external entity", external, no_dtd},
      {"parameter entity", parameter_entities, no_dtd},
      {"deep nesting", Call("MakeXMLStr", "<Node>N</Node><Value>" + deep + "</Value>"),
       "The document holds elements nested more than 256 deep"},
      {"invalid UTF-8", Call("MakeXMLStr", "<Node>N</Node><Value>\xC3\x28 \xC0\xAF \xFF</Value>"),
       "not proper UTF-8"},
      {"truncated UTF-8", Call("MakeXMLStr", "<Node>N</Node><Value>\xE2\x82</Value>"), "not proper UTF-8"},
  };
  for (const Door& door : Doors()) {
    for (const Case& c : cases) {
      const HttpResult r = Soap(door, c.body);
      EXPECT_EQ(r.status, 500u) << door.name << " " << c.name;
      EXPECT_NE(r.body.find("<faultstring>"), std::string::npos) << door.name << " " << c.name << "\n" << r.body;
      EXPECT_NE(r.body.find(c.fault), std::string::npos) << door.name << " " << c.name << "\n" << r.body;
      EXPECT_EQ(r.body.find("root:"), std::string::npos) << door.name << " " << c.name;
    }
  }
  ExpectServesNext();
}

TEST_F(Robustness, SqlShapedNamesAreOnlyValues) {
  const Door relay = Doors()[0];
  // Both answers are taken before the odd names are sent: one is the state of the whole table, the
  // other is what a name without rows looks like.
  const std::string all_before = Soap(relay, Call("GetAllData", "")).body;
  const std::string nobody = Soap(relay, Call("GetUserData", "<Name>nobody</Name>")).body;
  ASSERT_NE(all_before.find("GetAllDataResponse"), std::string::npos) << all_before;
  for (const std::string name : {"' OR '1'='1", "sales' --", "x'; DROP TABLE ForwardMail; --", "\" OR \"\"=\"",
                                 "%", "1; DELETE FROM ForwardMail", ":Name", "sales\\'; --"}) {
    // Escaping keeps the envelope well-formed, so the name reaches the service exactly as listed
    // and is not altered by the XML parser.
    const HttpResult r = Soap(relay, Call("GetUserData", "<Name>" + xml::EscapeText(name) + "</Name>"));
    EXPECT_EQ(r.status, 200u) << name;
    EXPECT_EQ(r.body, nobody) << name;  // no rows: the name is compared, never run
  }
  // Comparing the whole answer also catches rows that were changed or added, not just a dropped
  // table.
  EXPECT_EQ(Soap(relay, Call("GetAllData", "")).body, all_before);  // the table is whole
}

TEST_F(Robustness, OversizedBodiesAreRefusedAtTheDoorAndSurvivedBehindIt) {
  // 100 MB through HTTP: refused with 413 by both doors before it is read.
  const std::string value(100u << 20, 'x');
  for (const Door& door : Doors()) {
    // Announces 104857600 + 200 = 104857800 bytes, well above the limit of 67108864 named in the
    // fault further down.
    const std::string head = "POST " + door.prefix + "/soap/IKivData HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\n"
                             "Content-Length: " + std::to_string(value.size() + 200) + "\r\n\r\n";
    // Exchange reads while its writer is still sending, so the 413 can be received although the
    // upload has not finished.
    const std::string answer = Exchange(door.port, head + Call("MakeXMLStr", "<Node>N</Node><Value>" + value));
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 413 ") << door.name << "\n" << answer.substr(0, 300);
  }
  // Over the block protocol the same limit holds: the announced length is refused with a
  // fault before the rest of the body is asked for.
  SocketStream socket(ConnectTcp("127.0.0.1", env_->service_port));
  SetTimeouts(socket.socket(), 60);
  testing::FakeHttpRequest request{.method = "POST",
                                   .path = kViaRelay + "/soap/IKivData",
                                   .content_type = "text/xml",
                                   .body = Call("MakeXMLStr", "<Node>N</Node><Value>" + value + "</Value>"),
                                   .prefixed = true};
  const auto answer = testing::RunRequest(socket, request);
  EXPECT_EQ(answer.status, 500);
  // The fault must quote the exact announced size, which shows that the length was understood and
  // not cut down.
  EXPECT_NE(answer.content.find("The request body of " + std::to_string(request.body.size()) +
                                " bytes is larger than 67108864 bytes"),
            std::string::npos)
      << answer.content.substr(0, 500);
  ExpectServesNext();
}

TEST_F(Robustness, AmbiguousFramingIsRefusedAndNothingIsSmuggled) {
  // Each request carries a second one inside what a lenient reader would take as its
  // body; the smuggled GET must never be answered.
  const std::string smuggled = "GET /PREFIX/wsdl/IKivData HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string post = "POST /PREFIX/soap/IKivData HTTP/1.1\r\nHost: h\r\n";
  // Some cases contradict themselves even where the readings agree: in the first, the closing
  // chunk "0" with its two line ends is exactly the 5 bytes of Content-Length, yet sending both
  // headers must be refused. In the last, the hexadecimal size is 2 to the power of 64, which
  // would wrap to 0 in 64 bits and look like the final chunk.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 52\r\n\r\n0\r\n\r\n" + smuggled},
      {"two lengths", post + "Content-Length: 0\r\nContent-Length: 47\r\n\r\n" + smuggled},
      {"length list", post + "Content-Length: 0, 47\r\n\r\n" + smuggled},
      {"chunked not last", post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + smuggled},
      {"unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n" + smuggled},
      {"blank before colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + smuggled},
      {"signed length", post + "Content-Length: +47\r\n\r\n" + smuggled},
      {"bare LF", "POST /PREFIX/soap/IKivData HTTP/1.1\nHost: h\nContent-Length: 47\n\n" + smuggled},
      {"chunk size overflow", post + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx\r\n0\r\n\r\n" + smuggled},
  };
  for (const Door& door : Doors()) {
    for (const auto& [name, raw] : cases) {
      const std::string bytes = std::regex_replace(raw, std::regex("/PREFIX"), door.prefix);
      const std::string answer = Exchange(door.port, bytes);
      // Each response starts with its own status line, so a second occurrence would mean that the
      // embedded GET was answered too.
      EXPECT_EQ(CountOf(answer, "HTTP/1.1 "), 1) << door.name << " " << name << "\n" << answer;
      EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 400 ") << door.name << " " << name << "\n" << answer;
      // A WSDL document in the answer would come from the embedded GET, since the outer request
      // does not ask for one.
      EXPECT_EQ(answer.find("<definitions"), std::string::npos) << door.name << " " << name;
    }
  }
  ExpectServesNext();
}

TEST_F(Robustness, HeaderFloodsAreRefusedWithinTheLimit) {
  std::string many, flood;
  for (int i = 0; i < 1000; ++i) many += "X-F" + std::to_string(i) + ": v\r\n";           // ~12 KiB
  for (int i = 0; i < 20000; ++i) flood += "X-F" + std::to_string(i) + ": v\r\n";         // ~250 KiB
  const std::string huge_value = "X-Big: " + std::string(100000, 'b') + "\r\n";
  // Together the cases separate count from size: a thousand short headers pass, while a single
  // header or request target of 100000 characters is refused.
  struct Case {
    const char* name;
    std::string headers;
    std::string target_tail;
    const char* status;
  };
  const std::vector<Case> cases{
      {"a thousand headers", many, "/wsdl", "HTTP/1.1 200 "},
      {"twenty thousand headers", flood, "/wsdl", "HTTP/1.1 431 "},
      {"one 100 kB header", huge_value, "/wsdl", "HTTP/1.1 431 "},
      {"100 kB target", "", "/wsdl?" + std::string(100000, 'q'), "HTTP/1.1 431 "},
  };
  for (const Door& door : Doors()) {
    for (const Case& c : cases) {
      // Asks the server to close after answering, so Exchange ends at once instead of waiting for
      // its time-out.
      const std::string answer = Exchange(door.port, "GET " + door.prefix + c.target_tail + " HTTP/1.1\r\nHost: h\r\n" +
                                                         c.headers + "Connection: close\r\n\r\n");
      EXPECT_EQ(answer.substr(0, 13), c.status) << door.name << " " << c.name << "\n" << answer.substr(0, 300);
    }
  }
  ExpectServesNext();
}

}  // namespace
}  // namespace kiv
