// The answers of the described routes, held byte for byte against recorded copies: every
// WSDL document, the listing and service pages, the inspection document, the data
// operations' envelopes and the faults, as kivdata --http sends them (status line, headers
// and content). Routes added beside these (the document/literal binding) must not move a
// byte of them.
//
// To record the copies anew after a deliberate change:
//   KIV_RECORD_ANSWERS=1 build/tests/test_integration --gtest_filter='RecordedAnswers*'
// and review the difference in tests/integration/recorded/ before committing it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/socket.h"
#include "support/process.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Built from the source tree, not the build tree, so a recording run changes the checked-in copies
// directly.
const fs::path kRecorded = fs::path(KIV_SOURCE_DIR) / "tests/integration/recorded";

// The body goes in verbatim. Callers must pass well-formed XML with its text already escaped, as
// the MakeXMLStr entry does with a&lt;b &amp; c.
std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// One request and the copy it is held against. The name also labels failures and must be unique:
// two entries sharing one would write the same file when recording, and the later answer would
// replace the earlier.
struct Recorded {
  const char* name;  // the copy's file name, without ".http"
  const char* method;
  const char* path;
  // Copied into the header as it stands, so quotes belong to the value: the entries cover a quoted
  // action, an unquoted one and a bare pair of quotes.
  std::string soap_action;  // sent when not empty
  std::string content;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. All entries go to one service process in this order. A new entry needs a recorded
// copy before a comparing run can pass.
const std::vector<Recorded>& Requests() {
  static const std::vector<Recorded> requests = {
      {"listing", "GET", "/wsdl", "", ""},
      {"wsdl_IKivData", "GET", "/wsdl/IKivData", "", ""},
      {"wsdl_IKivDataMD", "GET", "/wsdl/IKivDataMD", "", ""},
      {"wsdl_IAppServerSOAP", "GET", "/wsdl/IAppServerSOAP", "", ""},
      {"wsdl_IAppServer", "GET", "/wsdl/IAppServer", "", ""},
      {"wsdl_IWSDLPublish", "GET", "/wsdl/IWSDLPublish", "", ""},
      {"wsdl_post", "POST", "/WSDL/IKivData/", "", ""},
      {"wsdl_unknown", "GET", "/wsdl/Nope", "", ""},
      {"wsdl_admin", "GET", "/wsdl/admin", "", ""},
      {"service_page", "GET", "/", "", ""},
      {"service_page_intf", "GET", "/?intf=IKivData", "", ""},
      {"service_page_types", "GET", "/index.html?types=1", "", ""},
      {"service_page_literal_path", "GET", "/literal", "", ""},
      {"service_page_get_soap", "GET", "/soap/IKivData", "", ""},
      {"inspection", "GET", "/inspection.wsil", "", ""},
      {"make_xml_str", "POST", "/soap/IKivData", "\"urn:KivDataIntf-IKivData#MakeXMLStr\"",
       Envelope("<NS1:MakeXMLStr xmlns:NS1=\"urn:KivDataIntf-IKivData\">"
                "<Node>Dept</Node><Value>a&lt;b &amp; c</Value></NS1:MakeXMLStr>")},
      {"get_user_data", "POST", "/soap/IKivData", "",
       Envelope("<GetUserData><Name>R&amp;D</Name></GetUserData>")},
      {"get_user_data_nobody", "POST", "/soap/ikivdata", "urn:KivDataIntf-IKivData#GetUserData",
       Envelope("<GetUserData><Name>nobody</Name></GetUserData>")},
      {"get_all_data", "POST", "/soap/IKivData", "\"\"", Envelope("<GetAllData/>")},
      {"get_port_type_list", "POST", "/soap/IWSDLPublish", "", Envelope("<GetPortTypeList/>")},
      {"get_provider_names", "POST", "/soap/IKivDataMD", "",
       Envelope("<AS_GetProviderNames/>")},
      {"fault_no_method", "POST", "/soap/IKivData", "", Envelope("<Nope/>")},
      {"fault_not_xml", "POST", "/soap/IKivData", "", "<Envelope"},
      {"fault_dispatch_url", "POST", "/soap/IKivData/", "", Envelope("<GetAllData/>")},
      {"fault_dispatch_action", "POST", "/soap/IKivData", "\"urn:Other#GetAllData\"",
       Envelope("<GetAllData/>")},
      {"fault_must_understand", "POST", "/soap/IKivData", "",
       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
       "<SOAP-ENV:Header><T SOAP-ENV:mustUnderstand=\"1\"/></SOAP-ENV:Header>"
       "<SOAP-ENV:Body><GetAllData/></SOAP-ENV:Body></SOAP-ENV:Envelope>"},
  };
  return requests;
}

// Host is a constant although the real port differs between runs, so anything the service derives
// from that header stays the same. Connection: close matters to Exchange, which reads until the
// service closes the connection.
std::string HttpRequest(const Recorded& r) {
  std::string out = std::string(r.method) + " " + r.path + " HTTP/1.1\r\n"
                    "Host: kiv.example:8081\r\nConnection: close\r\n";
  if (!r.soap_action.empty()) out += "SOAPAction: " + r.soap_action + "\r\n";
  // Content-Length counts bytes, not characters. A POST without content, such as wsdl_post, still
  // sends Content-Length: 0, while a GET sends neither header.
  if (std::string(r.method) == "POST")
    out += "Content-Type: text/xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(r.content.size()) + "\r\n";
  return out + "\r\n" + r.content;
}

// Sends one request on a fresh connection and returns the raw bytes of the answer, status line and
// headers included.
std::string Exchange(int port, const std::string& request) {
  Socket s = ConnectTcp("127.0.0.1", port);
  // The ten seconds limit each recv, not the whole exchange.
  timeval tv{10, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(s.fd(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char chunk[16384];
  // Both a closed connection (0) and an error or timeout (-1) end the loop, and what has arrived
  // by then is returned.
  for (ssize_t n; (n = ::recv(s.fd(), chunk, sizeof chunk, 0)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(n));
  return answer;
}

// Binary mode and the whole-buffer copy keep every CRLF as recorded. A file that cannot be opened
// reads as empty text, so the test checks that the copy exists first.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RecordedAnswers, DescribedRoutesAnswerAsRecorded) {
  // The process id keeps parallel runs apart, and remove_all clears what an earlier process with
  // the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("kiv-recorded-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string database = (dir / "forwardmail.db").string();
  ASSERT_EQ(std::system(("bash " KIV_SOURCE_DIR "/scripts/make-sample-db.sh '" + database +
                         "' 2>/dev/null").c_str()),
            0);
  // Fixed regional settings, so that dates and decimals do not follow the machine's locale.
  std::ofstream(dir / "kivdata.ini")
      << "[database]\ndriver = sqlite\npath = " << database
      << "\n[regional]\nshort_date_format = %d.%m.%Y\nlong_time_format = %H:%M:%S\n"
         "decimal_separator = ,\n";

  // The settings file was written through a temporary stream, closed at the end of its statement,
  // so it is complete before the service starts. Port 0 lets the system pick a free port.
  testing::ChildProcess service(
      KIV_BINARY_DIR "/kivdata",
      {"--http=127.0.0.1:0", "--config=" + (dir / "kivdata.ini").string()},
      {"KIVRELAY_REGISTRY=" + (dir / "registry.reg").string()}, (dir / "kivdata.log").string());
  // The chosen port is known only from the log; the parenthesised digits are what comes back. The
  // check that follows must precede std::stoi, which throws on empty text.
  const std::string port_text = testing::WaitForLog(
      [&] { return service.Log(); }, "Serving HTTP on 127\\.0\\.0\\.1:(\\d+)",
      std::chrono::seconds(20));
  ASSERT_FALSE(port_text.empty()) << service.Log();
  const int port = std::stoi(port_text);

  // Only the variable's presence counts, so KIV_RECORD_ANSWERS=0 records too.
  const bool record = std::getenv("KIV_RECORD_ANSWERS") != nullptr;
  if (record) fs::create_directories(kRecorded);
  for (const Recorded& r : Requests()) {
    SCOPED_TRACE(r.name);
    const std::string answer = Exchange(port, HttpRequest(r));
    const fs::path copy = kRecorded / (std::string(r.name) + ".http");
    // Recording replaces the copy and skips the comparison, so such a run says nothing about
    // whether answers changed.
    if (record) {
      std::ofstream(copy, std::ios::binary) << answer;
      continue;
    }
    // A missing copy ends the whole test here, while a differing answer is reported and the loop
    // goes on to the next request.
    ASSERT_TRUE(fs::exists(copy)) << copy;
    EXPECT_EQ(answer, ReadFile(copy));
  }
  // Reached after mismatches too, but not after a failed ASSERT, which leaves the log and database
  // in place for inspection.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kiv
