// Raw envelopes through the real endpoint: dispatcher, invoker and converter, with the
// registrations of the service and a stand-in for the data service class.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_request.h"
#include "xml/xml.h"
#include "service/kivdata_intf.h"
#include "service/registrations.h"
#include "service/stub_registrations.h"
#include "soap/app_server_intf.h"
#include "soap/soap_converter.h"
#include "soap/soap_dispatcher.h"
#include "soap/wsdl_publish.h"

namespace kiv::soap {
namespace {

using testing::Answer;
using testing::FakeRequest;
using testing::kResponseHead;


// Builds the expected answer to the byte, so a changed space, quote or attribute order in the
// converter fails every test that compares with it. return_text goes in as it stands: callers pass
// it already escaped, such as "&lt;n&gt;v&lt;/n&gt;" for the result <n>v</n>.
std::string Response(const std::string& op, const std::string& return_text) {
  return std::string(kResponseHead) +
         "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
         "<NS1:" + op + "Response xmlns:NS1=\"urn:KivDataIntf-IKivData\">"
         "<return xsi:type=\"xsd:string\">" + return_text + "</return>"
         "</NS1:" + op + "Response></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Expected fault for a call that got as far as an interface. The message has to come escaped. A
// code other than "Server" also brings an empty detail element: "MustUnderstand" gives the
// faultcode SOAP-ENV:MustUnderstand followed by <detail></detail>.
std::string Fault(const std::string& message, const std::string& code = "Server") {
  return std::string(kResponseHead) +
         "<SOAP-ENV:Body><SOAP-ENV:Fault><faultactor></faultactor><faultcode>SOAP-ENV:" + code +
         "</faultcode><faultstring>" + message + "</faultstring>" +
         (code == "Server" ? "" : "<detail></detail>") +
         "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Expected fault when the dispatcher gives up before a call is made: no interface, no class, or an
// unreadable multipart package. Its layout differs from Fault (spaces between elements, no
// faultactor), so a test that picks one of the two helpers also checks which stage answered.
std::string DispatchFault(const std::string& escaped_message) {
  return "<?xml version=\"1.0\" encoding='UTF-8'?> <SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" ><SOAP-ENV:Body> "
         "<SOAP-ENV:Fault> <faultcode>SOAP-ENV:Server</faultcode><faultstring>" +
         escaped_message + "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Wraps a request body, with the prefix k bound to the service's namespace. A header has to bring
// its own SOAP-ENV:Header element, as it is placed in front of Body unchanged. The XML declaration
// takes the first 21 characters, which ParserMessagesAndRefusedDoctype relies on when it cuts it
// off.
std::string Envelope(const std::string& body, const std::string& header = "") {
  return "<?xml version=\"1.0\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:k=\"urn:KivDataIntf-IKivData\">" +
         header + "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Stands in for TKivData: answers without a database and counts its objects.
std::atomic<int> g_live{0}, g_made{0};
class StubKivData : public service::IKivData {
 public:
  // The number is taken from g_made and stays with the object, while g_live rises here and falls
  // in the destructor. Both counters are atomic because ParallelCallsShareOnlyTheRegistry makes
  // objects on four threads at once.
  StubKivData() : id_(++g_made) { ++g_live; }
  ~StubKivData() override { --g_live; }
  EscapedString GetAllData() override {
    // Puts both counters into the answer: "all#1/live1" says that the first object made is
    // answering and that no other is alive at that moment. An object left over from an earlier
    // call would show as live2.
    return {{"all#" + std::to_string(id_), "/live" + std::to_string(g_live)}};
  }
  EscapedString GetUserData(const std::string& Name) override {
    // Two names raise errors in place of a result. This one mixes characters that the fault must
    // escape (<, >, &) with double quotes that it leaves alone; "controls-fail" carries a control
    // character that XML 1.0 cannot hold.
    if (Name == "fail") throw Error("Database said: <no> & \"bye\"");
    if (Name == "controls-fail") throw Error("bad \x02 value");
    return {{xml::EscapeText("user:" + Name)}};
  }
  std::string MakeXMLStr(const std::string& Node, const std::string& Value) override {
    // The length is given because the text holds a NUL, at which a plain literal would end.
    // Between a and z stand nine bytes: three control characters, U+FFFF and an encoded surrogate.
    // EveryAnswerIsWellFormedXml expects seven replacement characters for them, so one three-byte
    // sequence is replaced as a whole and the other byte by byte.
    if (Node == "controls") return std::string("a\0\x01\x1F\xEF\xBF\xBF\xED\xA0\x80z", 11);
    return "<" + Node + ">" + Value + "</" + Node + ">";
  }

 private:
  int id_;
};

class EndpointTest : public ::testing::Test {
 protected:
  // The factory makes a new stub each time it is asked, which is why the ids in the answers go up
  // from call to call. googletest builds a new fixture for each test, so what a test registers
  // does not reach the next one.
  void SetUp() override {
    service::testing::RegisterWithStubKivData(registry, [] { return std::make_shared<StubKivData>(); });
  }

  // A null action or content type leaves that field out of the request altogether, whereas an
  // empty string is sent as an empty value. Tests use both, so the two must stay distinct.
  Answer Post(const std::string& path, const std::string& body,
              const char* action = nullptr, const char* content_type = "text/xml") {
    FakeRequest access("POST", path, body);
    if (action) access.WithHeader("SOAPAction", action);
    if (content_type) access.WithVar(hosting::kVarContentType, content_type);
    return Call(access);
  }
  // Each call gets a dispatcher of its own and shares just the registry with the others. The
  // request is taken by reference so that a test can look afterwards at what the dispatcher left
  // in it, such as access.noted.
  Answer Call(FakeRequest& access) {
    HTTPSoapDispatcher dispatcher(registry);
    return testing::Run(access, [&](auto& req, auto& resp) {
      return dispatcher.DispatchRequest(req, resp);
    });
  }

  InvokableRegistry registry;
};

TEST_F(EndpointTest, GetAllDataByPathAnswersExactEnvelope) {
  // The counter belongs to the whole process and other tests raise it too, so it is reset to make
  // the ids below 1 and 2. g_live is not reset: it has to return to zero through the destructors.
  g_made = 0;
  Answer a = Post("/soap/IKivData", Envelope("<k:GetAllData/>"), nullptr, nullptr);
  EXPECT_TRUE(a.handled);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/xml; charset=\"utf-8\"");
  // The object is alive while the call runs and destroyed once the response is built.
  EXPECT_EQ(a.content, Response("GetAllData", "all#1/live1"));
  EXPECT_EQ(g_live, 0);
  Answer b = Post("/soap/IKivData", Envelope("<k:GetAllData/>"));
  EXPECT_EQ(b.content, Response("GetAllData", "all#2/live1"));
  EXPECT_EQ(g_live, 0);
}

// A SOAPAction that names something decides, with or without quotes round it; an absent one or a
// bare pair of quotes leaves the choice to the path, whose case does not matter. The last case
// shows the order: the path is right, yet the foreign action makes the call fail.
TEST_F(EndpointTest, InterfaceChoiceByActionOrPath) {
  struct Case {
    const char* path;
    const char* action;
    std::string expected;
  };
  // The return text is empty because the loop cuts the stub's text out before comparing:
  // "all#3/live1" becomes nothing, and the envelope round it stays. Fault answers hold no "all#"
  // and are compared whole.
  const std::string ok = Response("GetAllData", "");
  const Case cases[] = {
      {"/soap/ikivdata", nullptr, ok},
      {"/soap/Whatever", "urn:KivDataIntf-IKivData#GetAllData", ok},
      {"/soap/Whatever", "\"urn:KivDataIntf-IKivData#GetAllData\"", ok},
      {"/soap/IKivData", "\"\"", ok},
      {"/soap/IKivData/", nullptr,
       DispatchFault("No interface  registered for URL '/soap/IKivData/'")},
      {"/soap/IKivData", "\"urn:Other#GetAllData\"",
       DispatchFault("No interface  registered for soap action '\"urn:Other#GetAllData\"'")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.action ? c.action : "-"));
    Answer a = Post(c.path, Envelope("<GetAllData/>"), c.action);
    std::string content = a.content;
    // The stub's text names its object; only the envelope matters here.
    if (auto at = content.find("all#"); at != std::string::npos)
      content.erase(at, content.find("</return>") - at);
    EXPECT_EQ(content, c.expected);
    EXPECT_EQ(a.status, c.expected == ok ? 200 : 500);
    EXPECT_EQ(a.content_type, "text/xml; charset=\"utf-8\"");
  }
}

// The transport learns the operation the body called (for the operators' counts), whatever
// the SOAPAction named; none when no interface was chosen.
TEST_F(EndpointTest, TellsTheTransportTheOperationTheBodyCalled) {
  const std::string make = Envelope("<k:MakeXMLStr><Node>a</Node><Value>b</Value></k:MakeXMLStr>");
  // The noted text is the interface, "#" and the operation. In the first case action and body name
  // different operations, so the result shows which one counted. "IKivData#" with nothing behind
  // it means that the interface was found but the body gave no known operation, also when it is
  // not XML.
  const struct {
    const char* action;
    std::string body, noted;
  } cases[] = {
      {"urn:KivDataIntf-IKivData#GetAllData", make, "IKivData#MakeXMLStr"},
      {"\"\"", make, "IKivData#MakeXMLStr"},
      {nullptr, make, "IKivData#MakeXMLStr"},
      {nullptr, Envelope("<k:GetUserData><Name>fail</Name></k:GetUserData>"), "IKivData#GetUserData"},
      {nullptr, Envelope("<k:Nothing/>"), "IKivData#"},
      {nullptr, "not XML", "IKivData#"},
      {"urn:Other#MakeXMLStr", make, ""},
  };
  for (const auto& c : cases) {
    // The request is built here and not through Post, which would destroy it before its noted text
    // could be read.
    FakeRequest access("POST", "/soap/IKivData", c.body);
    if (c.action) access.WithHeader("SOAPAction", c.action);
    Call(access);
    EXPECT_EQ(access.noted, c.noted) << (c.action ? c.action : "-") << " " << c.body;
  }
}

// The path matches no interface, so the answer can come about through the HTTP_SOAPACTION field
// alone. The value has no "#operation" part: the interface's namespace is enough, as the operation
// is taken from the body.
TEST_F(EndpointTest, SoapActionFromFallbackField) {
  FakeRequest access("POST", "/soap/nothing", Envelope("<GetUserData><Name>a</Name></GetUserData>"));
  access.WithHeader("HTTP_SOAPACTION", "urn:KivDataIntf-IKivData");
  EXPECT_EQ(Call(access).content, Response("GetUserData", "user:a"));
}

TEST_F(EndpointTest, OperationsAndParametersAreFoundIgnoringCase) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // Parameters are matched by name and not by position: Value may come before Node, a missing
  // Value arrives as an empty string, and the unknown Extra is passed over. In the markup case
  // &amp; stays as written inside the value and is escaped once more with the result, hence
  // &amp;amp; in the answer.
  const Case cases[] = {
      {"<getuserdata><name>Smith</name></getuserdata>", Response("GetUserData", "user:Smith")},
      {"<GetUserData xmlns=\"urn:any\"><Name>x</Name></GetUserData>", Response("GetUserData", "user:x")},
      {"<k:MakeXMLStr><Value>v</Value><Node>n</Node></k:MakeXMLStr>",
       Response("MakeXMLStr", "&lt;n&gt;v&lt;/n&gt;")},
      {"<MakeXMLStr><Node>n</Node><Extra>e</Extra></MakeXMLStr>",
       Response("MakeXMLStr", "&lt;n&gt;&lt;/n&gt;")},
      // Inner markup is passed as text; href takes the referenced element's value.
      {"<MakeXMLStr><Node>n</Node><Value><b>1</b>&amp;<i/></Value></MakeXMLStr>",
       Response("MakeXMLStr", "&lt;n&gt;&lt;b&gt;1&lt;/b&gt;&amp;amp;&lt;i/&gt;&lt;/n&gt;")},
      {"<MakeXMLStr><Node>n</Node><Value href=\"#val\"/></MakeXMLStr><multiRef id=\"val\">ref</multiRef>",
       Response("MakeXMLStr", "&lt;n&gt;ref&lt;/n&gt;")},
      // A CR in a value survives as a character reference.
      {"<MakeXMLStr><Node>n</Node><Value>a&#13;\nb</Value></MakeXMLStr>",
       Response("MakeXMLStr", "&lt;n&gt;a&#13;\nb&lt;/n&gt;")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Post("/soap/IKivData", Envelope(c.body));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content, c.expected);
  }
}

TEST_F(EndpointTest, ReadingFailuresGiveInvocationFaults) {
  const std::string env_ns = "http://schemas.xmlsoap.org/soap/envelope/";
  const std::string enc_ns = "http://schemas.xmlsoap.org/soap/encoding/";
  struct Case {
    std::string content;
    std::string fault;
  };
  // A foreign envelope namespace, a Body as root and an envelope without Body all end in the same
  // message. An encodingStyle is compared as a whole: a list that contains the SOAP encoding next
  // to "urn:p" is still refused. mustUnderstand counts as set for "1" and for "TRUE" in capitals.
  const Case cases[] = {
      {Envelope("<Nope/>"), Fault("No method named 'Nope' is supported by interface 'IKivData'")},
      {"<Envelope xmlns=\"urn:other\"><Body><GetAllData/></Body></Envelope>",
       Fault("Invalid SOAP request")},
      {"<Body xmlns=\"" + env_ns + "\"/>", Fault("Invalid SOAP request")},
      {"<Envelope xmlns=\"" + env_ns + "\"/>", Fault("Invalid SOAP request")},
      {"<e:Envelope xmlns:e=\"" + env_ns + "\"><e:Body><GetAllData/></e:Body><e:Body/></e:Envelope>",
       Fault("Multiple body elements not supported")},
      {Envelope("<GetAllData SOAP-ENV:encodingStyle=\"urn:mine\"/>"),
       Fault("Unsupported SOAP encodingStyle urn:mine")},
      {"<e:Envelope xmlns:e=\"" + env_ns + "\" e:encodingStyle=\"urn:env\"><e:Body><GetAllData/>"
       "</e:Body></e:Envelope>",
       Fault("Unsupported SOAP encodingStyle urn:env")},
      {Envelope("<GetUserData><Name SOAP-ENV:encodingStyle=\"urn:p " + enc_ns + "\">a</Name>"
                "</GetUserData>"),
       Fault("Unsupported SOAP encodingStyle urn:p " + enc_ns)},
      {Envelope("<GetAllData/>", "<SOAP-ENV:Header><Tx SOAP-ENV:mustUnderstand=\"1\"/></SOAP-ENV:Header>"),
       Fault("Soap header Tx with attribute &apos;mustUnderstand&apos; set to true was not handled",
             "MustUnderstand")},
      {Envelope("<GetAllData/>", "<SOAP-ENV:Header><Tx SOAP-ENV:mustUnderstand=\"TRUE\"/></SOAP-ENV:Header>"),
       Fault("Soap header Tx with attribute &apos;mustUnderstand&apos; set to true was not handled",
             "MustUnderstand")},
      {Envelope("<GetUserData><Name>fail</Name></GetUserData>"),
       Fault("Database said: &lt;no&gt; &amp; \"bye\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Answer a = Post("/soap/IKivData", c.content);
    // The table writes apostrophes as &apos; and they are turned back here. The loop ends because
    // each pass removes one reference and puts in a character that cannot form another.
    std::string expected = c.fault;
    // The converter does not escape apostrophes.
    for (std::size_t at; (at = expected.find("&apos;")) != std::string::npos;)
      expected.replace(at, 6, "'");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.content_type, "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(a.content, expected);
  }
}

TEST_F(EndpointTest, TheSoapEncodingIsAcceptedWhereverItIsNamed) {
  const std::string style =
      " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"";
  const std::string body = "<GetUserData" + style + "><Name" + style + ">a</Name></GetUserData>";
  std::string content = Envelope(body);
  // Adds the attribute to the Envelope start tag, in front of xmlns:k, so that the encoding is
  // named at three levels: envelope, operation and parameter. substr(1) drops the leading blank
  // that style needs when it follows an element name.
  content.insert(content.find("xmlns:k="), style.substr(1) + " ");
  EXPECT_EQ(Post("/soap/IKivData", content).content, Response("GetUserData", "user:a"));
}

TEST_F(EndpointTest, IgnoredHeaderAndEmptyBody) {
  Answer ok = Post("/soap/IKivData",
                   Envelope("<GetUserData><Name>a</Name></GetUserData>",
                            "<SOAP-ENV:Header><Tx SOAP-ENV:mustUnderstand=\"0\"/></SOAP-ENV:Header>"));
  EXPECT_EQ(ok.content, Response("GetUserData", "user:a"));
  // A Body without any element is a fault and not an empty success. Just the start of the message
  // is compared, so the wording after it may change.
  Answer empty = Post("/soap/IKivData", Envelope(""));
  EXPECT_EQ(empty.status, 500);
  EXPECT_NE(empty.content.find("<faultstring>The SOAP request names no operation"),
            std::string::npos);
}

TEST_F(EndpointTest, ParserMessagesAndRefusedDoctype) {
  // Walks from Envelope to Body to Fault and takes the third child, the faultstring behind
  // faultactor and faultcode. This fits the layout of Fault and not that of DispatchFault, which
  // has no faultactor. An XML parser reads a raw CR LF as LF, so the "\r\n" expected below also
  // shows that the CR was sent as a character reference.
  auto fault_string = [](const Answer& a) {
    xml::Document doc = xml::Parse(a.content);
    return doc.Root().FirstChildElement().FirstChildElement().ChildElements().at(2).Text();
  };
  Answer empty = Post("/soap/IKivData", "");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(fault_string(empty), "Document is empty\r\nLine: 1\r\n");

  // The line at fault, cut after 40 characters (not bytes).
  Answer broken = Post("/soap/IKivData", "<a>\n  <b>th\xC3\xAFs line is broken and rather long indeed</c>\n</a>");
  // The quoted piece is 40 characters long but 41 bytes, as the i with diaeresis takes two. A cut
  // by bytes would lose the g of "long".
  EXPECT_EQ(fault_string(broken),
            "Opening and ending tag mismatch: b line 2 and c\r\nLine: 2\r\n"
            "  <b>th\xC3\xAFs line is broken and rather long");

  // substr(21) takes off the declaration that Envelope begins with, since one already stands
  // before the DOCTYPE. With a second one in the middle the request would be malformed, and could
  // fail for that reason instead of for its DOCTYPE.
  const std::string doctype =
      "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
      Envelope("<GetUserData><Name>&x;</Name></GetUserData>").substr(21);
  Answer refused = Post("/soap/IKivData", doctype);
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.content.find("<faultstring>Document type declarations are not allowed"),
            std::string::npos) << refused.content;
  // A password file normally has a line starting with "root:", so its absence shows that the
  // external entity was not read into the answer.
  EXPECT_EQ(refused.content.find("root:"), std::string::npos);
}

TEST_F(EndpointTest, ContentTypeOnlyDecidesMime) {
  // None of these values keeps the body from being read as plain XML, not even "Multipart/Related"
  // without parameters. The last request of this test, which has parameters but no boundary, is
  // refused.
  for (const char* type : {"text/plain", "application/soap+xml", "", "Multipart/Related"}) {
    SCOPED_TRACE(type);
    Answer a = Post("/soap/IKivData", Envelope("<GetUserData><Name>t</Name></GetUserData>"),
                    nullptr, type);
    EXPECT_EQ(a.content, Response("GetUserData", "user:t"));
  }
  // The envelope is the second part on purpose: taking the first would give "not xml" to the
  // parser, so the call succeeds only if start="<root>" is matched with the Content-ID.
  const std::string package =
      "--MIME_b\r\nContent-Type: text/plain\r\nContent-ID: <att>\r\n\r\nnot xml\r\n"
      "--MIME_b\r\nContent-Type: text/xml\r\nContent-ID: <root>\r\n\r\n" +
      Envelope("<GetUserData><Name>m</Name></GetUserData>") + "\r\n--MIME_b--\r\n";
  Answer a = Post("/soap/IKivData", package, nullptr,
                  "multipart/related; type=\"text/xml\"; boundary=MIME_b; start=\"<root>\"");
  EXPECT_EQ(a.content, Response("GetUserData", "user:m"));
  // Without "start" the first part is the root; bare LF line ends are read too.
  const std::string lf_package = "preamble\n--b\nContent-Type: text/xml\n\n" +
                                 Envelope("<GetUserData><Name>f</Name></GetUserData>") +
                                 "\n--b\n\nattachment\n--b--\n";
  EXPECT_EQ(Post("/soap/IKivData", lf_package, nullptr, "multipart/related; boundary=\"b\"").content,
            Response("GetUserData", "user:f"));
  Answer broken = Post("/soap/IKivData", package, nullptr, "multipart/related; type=text/xml");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.content, DispatchFault("The multipart/related request has no boundary"));
}

// The path is the caller's text and is repeated in the message, so its markup characters must be
// escaped or the fault itself would not parse.
TEST_F(EndpointTest, DispatchFaultEscapesMessage) {
  Answer a = Post("/soap/<x>&y", Envelope("<GetAllData/>"));
  EXPECT_EQ(a.content, DispatchFault("No interface  registered for URL '/soap/&lt;x&gt;&amp;y'"));
  EXPECT_NO_THROW(xml::Parse(a.content));
}

// Whatever a result, a message or a request path holds, every answer is well-formed XML
// for a real client's parser: characters XML 1.0 cannot carry arrive as U+FFFD.
TEST_F(EndpointTest, EveryAnswerIsWellFormedXml) {
  const std::string fffd = "\xEF\xBF\xBD";
  std::string utf16_request("\xFF\xFE", 2);  // UTF-16 that does not parse
  for (char c : std::string("<?xml version=\"1.0\"?>\n<a>\xE9</b>")) {
    // Little-endian order, as the mark FF FE announces: the low byte first, then a zero. The byte
    // E9 thus becomes U+00E9, which the expected message shows in UTF-8 as C3 A9.
    utf16_request += c;
    utf16_request += '\0';
  }
  // The cases cover the ways a foreign character can enter an answer: a result, an error message,
  // the request path and a quoted line of the request. The answers are read through a parser, so
  // text holds the unescaped value. A lone C3 in the path is an incomplete UTF-8 sequence and
  // becomes a single U+FFFD, with the x after it kept.
  const struct {
    std::string path, content;
    int status;
    std::string text;  // of "return" or "faultstring"
  } cases[] = {
      {"/soap/IKivData", Envelope("<MakeXMLStr><Node>controls</Node></MakeXMLStr>"), 200,
       "a" + fffd + fffd + fffd + fffd + fffd + fffd + fffd + "z"},
      {"/soap/IKivData", Envelope("<GetUserData><Name>controls-fail</Name></GetUserData>"), 500,
       "bad " + fffd + " value"},
      {"/soap/\x01x", Envelope("<GetAllData/>"), 500,
       "No interface  registered for URL '/soap/" + fffd + "x'"},
      {"/soap/\xC3x", Envelope("<GetAllData/>"), 500,
       "No interface  registered for URL '/soap/" + fffd + "x'"},
      {"/soap/IKivData", utf16_request, 500,
       "Opening and ending tag mismatch: a line 2 and b\r\nLine: 2\r\n<a>\xC3\xA9</b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Post(c.path, c.content);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(testing::TextByClientParser(a.content), c.text) << a.content;
  }
}

TEST_F(EndpointTest, RemoteDataCallsDecodeBeforeCreatingTheModule) {
  // The integer is read before the data module (and its database connection) is made.
  Answer a = Post("/soap/IKivDataMD",
                  Envelope("<SAS_GetRecords><ProviderName>sd1</ProviderName><Count> x1 </Count>"
                           "</SAS_GetRecords>"));
  EXPECT_EQ(a.status, 500);
  std::string expected = Fault("''x1'' is not a valid integer value");
  for (std::size_t at; (at = expected.find("&apos;")) != std::string::npos;) expected.replace(at, 6, "'");
  EXPECT_EQ(a.content, expected);
}

// The array type announces five names, but only the first two items are compared. Registering
// another interface changes the 5 and so fails this test. The response element is in the platform
// types' namespace, not in that of the service.
TEST_F(EndpointTest, WsdlPublishPortTypeListAsArray) {
  Answer a = Post("/soap/IWSDLPublish", Envelope("<GetPortTypeList/>"));
  EXPECT_EQ(a.status, 200);
  const std::string types = kPlatformTypesNamespace;
  EXPECT_NE(a.content.find("<NS1:GetPortTypeListResponse xmlns:NS1=\"" + types + "\">"
                           "<return xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[5]\">"
                           "<item xsi:type=\"xsd:string\">IWSDLPublish</item>"
                           "<item xsi:type=\"xsd:string\">IKivData</item>"),
            std::string::npos)
      << a.content;
}

TEST(EndpointClasses, MissingClassOrObject) {
  InvokableRegistry registry;
  // Registers the interface without a class for it, which the fixture could not show because its
  // SetUp always adds the stub. The two faults below differ in their last words: they name the
  // path or the action, whichever made the choice.
  service::InitKivDataIntf(registry);
  HTTPSoapDispatcher dispatcher(registry);
  auto post = [&](const char* action) {
    FakeRequest access("POST", "/soap/IKivData", Envelope("<GetAllData/>"));
    if (action) access.WithHeader("SOAPAction", action);
    return testing::Run(access, [&](auto& req, auto& resp) {
      return dispatcher.DispatchRequest(req, resp);
    });
  };
  EXPECT_EQ(post(nullptr).content,
            DispatchFault("No invokable class registered that implements interface "
                          "KivDataIntf.IKivData of (soap action/path) /soap/IKivData"));
  EXPECT_EQ(post("urn:KivDataIntf-IKivData").content,
            DispatchFault("No invokable class registered that implements interface "
                          "KivDataIntf.IKivData of (soap action/path) urn:KivDataIntf-IKivData"));
  // A class with neither factory nor constructor yields no object.
  registry.RegisterInvokableClass({.name = "TKivData", .own_interfaces = {service::IKivDataType().guid()}});
  // The dispatcher was made before the class was registered and still sees it, so it has to work
  // on the registry itself and not on a copy. As a class is now found, the failure moves to the
  // later stage and comes in the layout of Fault.
  Answer a = post(nullptr);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.content, Fault("No class registered for invokable interface IKivData"));
}

TEST_F(EndpointTest, ParallelCallsShareOnlyTheRegistry) {
  // The threads only count mismatches, and the check comes after the join. Each name holds thread
  // and round, such as "2-17", so an answer that reached the wrong caller is noticed.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads are already running;
    // the rest is captured by reference and lives until the join below.
    threads.emplace_back([&, t] {
      HTTPSoapDispatcher dispatcher(registry);  // each module instance has its own
      for (int i = 0; i < 50; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        FakeRequest access("POST", "/soap/IKivData",
                           Envelope("<GetUserData><Name>" + name + "</Name></GetUserData>"));
        Answer a = testing::Run(access, [&](auto& req, auto& resp) {
          return dispatcher.DispatchRequest(req, resp);
        });
        if (a.content != Response("GetUserData", "user:" + name)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(g_live, 0);
}

// The real registrations and the real TKivData, for the operation without a database.
TEST(EndpointWithService, MakeXMLStrEndToEnd) {
  InvokableRegistry registry;
  service::InitSoapRegistrations(registry);
  HTTPSoapDispatcher dispatcher(registry);
  FakeRequest access("POST", "/soap/IKivData",
                     Envelope("<MakeXMLStr><Node>Dept</Node><Value>a&lt;b &amp; c</Value></MakeXMLStr>"));
  Answer a = testing::Run(access, [&](auto& req, auto& resp) {
    return dispatcher.DispatchRequest(req, resp);
  });
  EXPECT_EQ(a.status, 200);
  // The value is decoded to "a<b & c" on the way in, and the finished string is escaped once on
  // the way out. The parse below undoes that one step and gives <Dept>a<b & c</Dept>, which is
  // plain text and not itself well-formed XML.
  EXPECT_EQ(a.content, Response("MakeXMLStr", "&lt;Dept&gt;a&lt;b &amp; c&lt;/Dept&gt;"));
  xml::Document doc = xml::Parse(a.content);
  EXPECT_EQ(doc.Root().FirstChildElement().FirstChildElement().FirstChildElement().Text(),
            "<Dept>a<b & c</Dept>");
}

// An answer too large to hold twice is escaped on its way to the transport, in slices;
// the bytes are the same as when it is written at once, escapes on slice edges included.
TEST(EndpointWithService, LargeAnswerIsMadeOnDemandWithTheSameBytes) {
  InvokableRegistry registry;
  service::InitSoapRegistrations(registry);
  HTTPSoapDispatcher dispatcher(registry);
  // Step 0 adds five characters, three of which grow when escaped; step 5 adds the three-byte euro
  // sign, and step 35 takes the first branch although 5 divides it too. The pattern repeats every
  // 35 steps with 67 bytes, until the value reaches 300 KB.
  std::string value;
  // Escapes and multi-byte characters fall on slice edges.
  for (int i = 0; value.size() < 300 * 1024; ++i)
    value += i % 7 == 0 ? "<&>\"'" : i % 5 == 0 ? "\xE2\x82\xAC" : "x";
  FakeRequest access("POST", "/soap/IKivData",
                     Envelope("<MakeXMLStr><Node>N</Node><Value>" + xml::EscapeText(value) +
                              "</Value></MakeXMLStr>"));
  Answer a = testing::Run(access, [&](auto& req, auto& resp) {
    return dispatcher.DispatchRequest(req, resp);
  });
  EXPECT_EQ(a.status, 200);
  // Compared with == inside EXPECT_TRUE so that a failure prints the size and not two texts of
  // several hundred kilobytes.
  EXPECT_TRUE(a.content == Response("MakeXMLStr", xml::EscapeText("<N>" + value + "</N>")))
      << "answer of " << a.content.size() << " bytes";
}

TEST(ResponseEnvelope, SourceGivesExactlyTheText) {
  using Kind = ResponseEnvelope::Piece::Kind;
  // 40,000 ampersands become 200,000 bytes of "&amp;".
  const std::string long_text(40000, '&');  // escapes to 5x, over several slices
  for (const std::vector<std::pair<std::string, Kind>>& pieces :
       std::vector<std::vector<std::pair<std::string, Kind>>>{
           {},
           {{"<a>", Kind::kMarkup}},
           {{"", Kind::kText}, {"<b/>", Kind::kMarkup}, {"", Kind::kText}},
           {{"<r>", Kind::kMarkup}, {long_text, Kind::kText}, {"</r>", Kind::kMarkup}, {"x<y", Kind::kText}},
           // Taken markup stays as it is, between markup written before and after it.
           {{"<r>", Kind::kMarkup}, {"a&amp;b", Kind::kTaken}, {"</r>", Kind::kMarkup},
            {std::string(70000, 'x'), Kind::kTaken}, {"", Kind::kTaken}, {"<", Kind::kText}},
       }) {
    ResponseEnvelope envelope;
    // Builds the envelope piece by piece. The empty texts in the table matter because an exhausted
    // source answers with an empty slice: a piece without content must not be mistaken for the end
    // while others follow.
    for (const auto& [text, kind] : pieces) {
      switch (kind) {
        case Kind::kMarkup: envelope.AppendMarkup(text); break;
        case Kind::kText: envelope.AppendText(text); break;
        case Kind::kTaken: envelope.TakeMarkup(text); break;
      }
    }
    // Text and size have to be taken before ToSource, which is called on the moved envelope and
    // leaves nothing to rely on in it.
    const std::string whole = envelope.ToString();
    std::string expected;
    // Only kText is escaped; both kinds of markup go in unchanged, so "a&amp;b" as taken markup
    // does not become "a&amp;amp;b".
    for (const auto& [text, kind] : pieces) expected += kind == Kind::kText ? xml::EscapeText(text) : text;
    EXPECT_TRUE(whole == expected);
    // The size counts bytes after escaping: the text "x<y" adds six, for "x&lt;y", and not three.
    // The source must report the same number before anything has been read from it.
    EXPECT_EQ(envelope.size(), whole.size());
    auto source = std::move(envelope).ToSource();
    EXPECT_EQ(source->size(), whole.size());
    EXPECT_TRUE(hosting::ReadAll(*source) == whole);
    EXPECT_TRUE(source->Next().empty());
  }
}

}  // namespace
}  // namespace kiv::soap
