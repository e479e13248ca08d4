// The document/literal binding: its endpoint through the real dispatcher (wrapped requests
// as the common toolkits send them, and the faults for what it refuses), its WSDL
// document, and a check of both against the WS-I Basic Profile 1.1 rules that apply to a
// document/literal service.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>

#include "support/fake_request.h"
#include "support/hostile_shapes.h"
#include "xml/xml.h"
#include "service/kivdata_intf.h"
#include "service/registrations.h"
#include "service/stub_registrations.h"
#include "soap/app_server_intf.h"
#include "soap/literal_binding.h"
#include "soap/literal_endpoint.h"
#include "soap/soap_dispatcher.h"
#include "soap/wsdl_publish.h"

namespace kiv::soap {
namespace {

using testing::Answer;
using testing::FakeRequest;

// The namespace the literal binding gives IKivData. The soapAction test builds its expected value
// from it, for example "urn:KivDataIntf-IKivData#GetAllData", while Envelope, Response and most
// cases spell the same URI out, so a change here has to be made there too.
constexpr char kNs[] = "urn:KivDataIntf-IKivData";
constexpr char kEnvNs[] = "http://schemas.xmlsoap.org/soap/envelope/";

// Declares the prefixes soap and k on the Envelope, so a body may use k: without declaring it. The
// header text goes in unchanged before the Body and has to be a whole soap:Header element; left
// empty, the message has no Header at all.
std::string Envelope(const std::string& body, const std::string& header = "") {
  return "<?xml version=\"1.0\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:k=\"urn:KivDataIntf-IKivData\">" +
         header + "<soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

// The exact text of a successful answer. return_text goes in as given, so callers pass it already
// escaped. The default namespace on the wrapper also covers the return element inside it.
std::string Response(const std::string& op, const std::string& return_text) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><" + op + "Response xmlns=\"urn:KivDataIntf-IKivData\"><return>" +
         return_text + "</return></" + op + "Response></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The exact text of a fault. The code is only the local part, so "Client" becomes SOAP-ENV:Client,
// and the message goes in unescaped, so a case that expects markup characters has to write them as
// &lt; or &amp;. No default namespace is declared, which leaves faultcode and faultstring
// unqualified.
std::string Fault(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:" + code +
         "</faultcode><faultstring>" + message +
         "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Counts the stubs alive at the moment: the constructor adds one and the destructor takes one
// away. Tests expect 0 after their requests, which shows that the endpoint has let go of the
// instances it had made.
std::atomic<int> g_live{0};
class StubKivData : public service::IKivData {
 public:
  StubKivData() { ++g_live; }
  ~StubKivData() override { --g_live; }
  // The pieces of an EscapedString are already escaped and are sent one after the other: these two
  // come out as "&lt;all&gt;!" in the answer, neither escaped a second time nor separated.
  EscapedString GetAllData() override { return {{"&lt;all&gt;", "!"}}; }
  // The name picks the behaviour. "fail" throws a message with characters that need escaping in a
  // fault, "big" returns three pieces of 40000, 5 and 40000 characters, and other names are echoed
  // after "user:". The echo is escaped here, since the endpoint takes an EscapedString as it is.
  EscapedString GetUserData(const std::string& Name) override {
    if (Name == "fail") throw Error("Database said: <no> & \"bye\"");
    if (Name == "big") return {{std::string(40000, 'a'), "&amp;", std::string(40000, 'b')}};
    return {{xml::EscapeText("user:" + Name)}};
  }
  // Returns a plain string, so here the endpoint does the escaping: n and a<b give <n>a<b</n>,
  // which is sent as &lt;n&gt;a&lt;b&lt;/n&gt;. Escaping in this method as well would escape the
  // text twice.
  std::string MakeXMLStr(const std::string& Node, const std::string& Value) override {
    return "<" + Node + ">" + Value + "</" + Node + ">";
  }
};

// Holds one registry, filled afresh for each test. Post and Get build their dispatcher or
// publisher for a single request, so only the registry is shared between the requests of a test.
class LiteralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory makes a new stub whenever it is called and keeps no reference to it, so g_live
    // shows what the endpoint still holds.
    service::testing::RegisterWithStubKivData(registry, [] { return std::make_shared<StubKivData>(); });
  }

  // Sends the body exactly as given, so callers wrap it with Envelope themselves and can also send
  // broken messages. A null action sends no SOAPAction header, whereas "" sends one with an empty
  // value; the cases rely on that difference.
  Answer Post(const std::string& body, const char* action = nullptr,
              const std::string& path = "/literal/soap/IKivData") {
    FakeRequest access("POST", path, body);
    if (action) access.WithHeader("SOAPAction", action);
    LiteralSoapDispatcher dispatcher(registry);
    return testing::Run(access, [&](auto& req, auto& resp) {
      return dispatcher.DispatchRequest(req, resp);
    });
  }
  Answer Get(const std::string& path) {
    FakeRequest access("GET", path);
    access.WithVar(hosting::kVarHost, "host:8081").WithVar(hosting::kVarScriptName, "/app");
    LiteralWsdlPublish publisher(registry, PublisherConfigForExecutable("/x/kivdata", ""));
    return testing::Run(access, [&](auto& req, auto& resp) {
      return publisher.DispatchRequest(req, resp);
    });
  }
  // Builds the document directly, without a request, for a fixed endpoint address. The lookup
  // result is dereferenced, so IKivData has to be registered first, which SetUp does.
  std::string Wsdl() {
    return BuildLiteralWsdlDocument(*registry.FindByName("IKivData"), "http://h/literal/soap/IKivData");
  }

  InvokableRegistry registry;
};

// Compares the whole list, so an interface that gains a literal binding fails this test just as
// one that loses it does.
TEST_F(LiteralTest, OnlyInterfacesOfPlainStringsHaveALiteralBinding) {
  std::vector<std::string> names;
  for (const InterfaceEntry& e : LiteralInterfaces(registry)) names.push_back(e.name);
  EXPECT_EQ(names, std::vector<std::string>{"IKivData"});
}

TEST_F(LiteralTest, WrappedRequestsAsToolkitsSendThem) {
  struct Case {
    const char* action;
    std::string body;
    std::string expected;
  };
  // Shared by the first five cases: neither the way the elements are qualified nor a quoted, bare,
  // empty or missing SOAPAction may change the answer.
  const std::string user_x = Response("GetUserData", "user:x");
  const Case cases[] = {
      // Qualified by a prefix or by a default namespace, unqualified parameters (leniently).
      {"\"urn:KivDataIntf-IKivData#GetUserData\"",
       "<k:GetUserData><k:Name>x</k:Name></k:GetUserData>", user_x},
      {"urn:KivDataIntf-IKivData#GetUserData",
       "<GetUserData xmlns=\"urn:KivDataIntf-IKivData\"><Name>x</Name></GetUserData>", user_x},
      {"", "<k:GetUserData><Name>x</Name></k:GetUserData>", user_x},
      {"\"\"", "<GetUserData><Name>x</Name></GetUserData>", user_x},
      {nullptr, "<k:GetUserData xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
                "<k:Name xsi:type=\"xs:string\">x</k:Name></k:GetUserData>", user_x},
      // Parameters in any order; one left out is empty; the result is escaped once.
      {nullptr, "<k:MakeXMLStr><k:Value>a&lt;b</k:Value><k:Node>n</k:Node></k:MakeXMLStr>",
       Response("MakeXMLStr", "&lt;n&gt;a&lt;b&lt;/n&gt;")},
      {nullptr, "<k:MakeXMLStr><k:Node>n</k:Node></k:MakeXMLStr>",
       Response("MakeXMLStr", "&lt;n&gt;&lt;/n&gt;")},
      {"\"urn:KivDataIntf-IKivData#GetAllData\"", "<k:GetAllData/>",
       Response("GetAllData", "&lt;all&gt;!")},
      // A large answer is sent piece by piece, as on the encoded endpoint.
      {nullptr, "<k:GetUserData><k:Name>big</k:Name></k:GetUserData>",
       Response("GetUserData", std::string(40000, 'a') + "&amp;" + std::string(40000, 'b'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Post(Envelope(c.body), c.action);
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(a.content, c.expected);
  }
  // By the time Run returns, the stubs must be gone, including the one whose large answer was sent
  // in pieces.
  EXPECT_EQ(g_live, 0);
}

// Each case compares the complete fault text. The status is 500 for Client faults as well, as SOAP
// 1.1 over HTTP prescribes for any fault.
TEST_F(LiteralTest, RefusedRequestsAndFailedOperationsGiveFaults) {
  const std::string encoded_hint =
      "SOAP encoding is not accepted here: this endpoint takes document/literal messages. "
      "SOAP-encoded requests of IKivData go to /soap/IKivData";
  // The common tail of the messages about a missing or unknown element. It lists the operations by
  // name, so adding one to IKivData changes these expectations.
  const std::string expected_ops =
      "one of GetAllData, GetUserData, MakeXMLStr in urn:KivDataIntf-IKivData is expected";
  // Unlike the accepted cases, content is the whole message and not just what goes in the Body, so
  // a case can replace the Envelope itself; path lets a case address another interface.
  struct Case {
    std::string path;
    const char* action;
    std::string content;
    std::string fault;
  };
  const std::string lit = "/literal/soap/IKivData";
  // The cases also fix some finer points. Names are case-sensitive, so getalldata and name are
  // unknown; k:Name and Name count as the same parameter when looking for duplicates; and with a
  // second Body element beside an href, the count is reported and not the encoding hint.
  const Case cases[] = {
      {lit, nullptr, Envelope(""), Fault("Client", "The SOAP Body holds no element: " + expected_ops)},
      {lit, nullptr, Envelope("<k:Nope/>"),
       Fault("Client", "Unknown element {urn:KivDataIntf-IKivData}Nope in the SOAP Body: " + expected_ops)},
      {lit, nullptr, Envelope("<o:GetAllData xmlns:o=\"urn:other\"/>"),
       Fault("Client", "Unknown element {urn:other}GetAllData in the SOAP Body: " + expected_ops)},
      {lit, nullptr, Envelope("<k:getalldata/>"),
       Fault("Client", "Unknown element {urn:KivDataIntf-IKivData}getalldata in the SOAP Body: " +
                           expected_ops)},
      {lit, nullptr, Envelope("<k:GetAllData/><k:GetAllData/>"),
       Fault("Client", "The SOAP Body holds more than one element")},
      {lit, nullptr, Envelope("<k:GetUserData><k:name>x</k:name></k:GetUserData>"),
       Fault("Client", "Unknown element {urn:KivDataIntf-IKivData}name in GetUserData")},
      {lit, nullptr, Envelope("<k:GetUserData><k:Name>x</k:Name><Name>y</Name></k:GetUserData>"),
       Fault("Client", "Element Name appears twice in GetUserData")},
      {lit, nullptr, Envelope("<k:MakeXMLStr><k:Node>n</k:Node><k:Value><b/></k:Value></k:MakeXMLStr>"),
       Fault("Client", "Element Value of MakeXMLStr holds elements: a string is expected")},
      {lit, "\"urn:KivDataIntf-IKivData#GetAllData\"", Envelope("<k:GetUserData/>"),
       Fault("Client", "The SOAPAction '\"urn:KivDataIntf-IKivData#GetAllData\"' names GetAllData, "
                       "but the SOAP Body holds GetUserData")},
      {lit, "\"urn:Other#GetAllData\"", Envelope("<k:GetAllData/>"),
       Fault("Client", "No operation of IKivData has the SOAPAction '\"urn:Other#GetAllData\"'")},
      // An rpc/encoded request, as the encoded clients send it.
      {lit, nullptr,
       Envelope("<k:GetUserData soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                "<Name>x</Name></k:GetUserData>"),
       Fault("Client", encoded_hint)},
      {lit, nullptr,
       "<soap:Envelope xmlns:soap=\"" + std::string(kEnvNs) + "\" soap:encodingStyle="
       "\"http://schemas.xmlsoap.org/soap/encoding/\"><soap:Body><k:GetAllData xmlns:k=\"" +
       kNs + "\"/></soap:Body></soap:Envelope>",
       Fault("Client", encoded_hint)},
      {lit, nullptr, Envelope("<k:GetUserData><Name href=\"#v\"/></k:GetUserData><v id=\"v\">x</v>"),
       Fault("Client", "The SOAP Body holds more than one element")},
      {lit, nullptr, Envelope("<k:GetUserData><Name href=\"#v\"/></k:GetUserData>"),
       Fault("Client", encoded_hint)},
      {lit, nullptr, "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Body/></Envelope>",
       Fault("Client", "Invalid SOAP request: the document element is not a SOAP 1.1 Envelope")},
      {lit, nullptr, "<soap:Envelope xmlns:soap=\"" + std::string(kEnvNs) + "\"/>",
       Fault("Client", "Invalid SOAP request: the Envelope has no Body")},
      {lit, nullptr, Envelope("<k:GetAllData/>", "<soap:Header><h soap:mustUnderstand=\"1\"/></soap:Header>"),
       Fault("MustUnderstand", "Soap header h with attribute 'mustUnderstand' set to true was not handled")},
      {"/literal/soap/IKivDataMD", nullptr, Envelope("<k:GetAllData/>"),
       Fault("Client", "No document/literal interface at URL '/literal/soap/IKivDataMD'")},
      // The operation's own failure: its message unchanged, as on the encoded endpoint.
      {lit, nullptr, Envelope("<k:GetUserData><k:Name>fail</k:Name></k:GetUserData>"),
       Fault("Server", "Database said: &lt;no&gt; &amp; \"bye\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Answer a = Post(c.content, c.action, c.path);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.content_type, "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(a.content, c.fault);
  }
  // A parser failure is the client's too, with the parser's message.
  Answer a = Post("<soap:Envelope");
  EXPECT_EQ(a.status, 500);
  // The parser's wording is left open. What is checked is the Client code with the faultstring
  // directly after it.
  EXPECT_NE(a.content.find("<faultcode>SOAP-ENV:Client</faultcode><faultstring>"), std::string::npos);
  EXPECT_EQ(g_live, 0);
}

// The shapes that the shape scan refuses on the encoded endpoint are refused here too,
// with the same message.
TEST_F(LiteralTest, HostileShapesAreRefusedAsOnTheEncodedEndpoint) {
  for (const testing::HostileShape& s : testing::HostileShapes()) {
    // Only a shape refused on the encoded path of IKivData has a fault to compare with; shapes
    // that are answered or that go to other paths are skipped.
    if (s.status != 500 || s.path != "/soap/IKivData") continue;
    SCOPED_TRACE(s.shape);
    // Cuts out the fault message, since the envelopes around it differ: the encoded endpoint also
    // writes a faultactor. Without a faultstring the whole envelope is returned, so a mismatch
    // shows the full answer.
    auto faultstring = [](const std::string& envelope) {
      const auto from = envelope.find("<faultstring>"), to = envelope.find("</faultstring>");
      return from == std::string::npos ? envelope : envelope.substr(from, to - from);
    };
    // Uses the same registry as Post, so both endpoints offer the same operations and only their
    // handling of the message can differ.
    HTTPSoapDispatcher encoded(registry);
    FakeRequest access("POST", s.path, s.body);
    Answer old = testing::Run(access, [&](auto& req, auto& resp) {
      return encoded.DispatchRequest(req, resp);
    });
    Answer a = Post(s.body);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(faultstring(a.content), faultstring(old.content));
  }
}

TEST_F(LiteralTest, DescriptionRoutes) {
  // Lower case and a trailing slash still find the interface, while the address in the document
  // keeps the registered spelling, IKivData.
  Answer wsdl = Get("/literal/wsdl/ikivdata/");
  EXPECT_EQ(wsdl.status, 200);
  EXPECT_EQ(wsdl.content_type, "text/xml; charset=\"utf-8\"");
  EXPECT_NE(wsdl.content.find("<soap:address location=\"http://host:8081/app/literal/soap/IKivData\"/>"),
            std::string::npos) << wsdl.content;
  Answer listing = Get("/literal/wsdl");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.content.find("<a href=\"http://host:8081/app/literal/wsdl/IKivData\">IKivData</a>"),
            std::string::npos) << listing.content;
  // The first two name interfaces without a literal binding, the third merely begins like the
  // listing's path and must not be taken for it, and the last puts markup into the path.
  for (const char* path : {"/literal/wsdl/IKivDataMD", "/literal/wsdl/IWSDLPublish",
                           "/literal/wsdlx", "/literal/wsdl/<b>"}) {
    SCOPED_TRACE(path);
    Answer a = Get(path);
    EXPECT_EQ(a.status, 404);
    // The path may be left out of the page or escaped in it, but it must not come back as markup.
    EXPECT_EQ(a.content.find("<b>"), std::string::npos);
  }
}

// --- WS-I Basic Profile 1.1 -------------------------------------------------------------
// Each test names the rule it checks; the envelopes checked are the endpoint's answers and
// the requests that the description asks for.

class WsiBasicProfile : public LiteralTest {
 protected:
  // The base has to run first, because Wsdl looks IKivData up in the registry that it fills. The
  // raw text is kept beside the parsed document, as R2706 searches it directly.
  void SetUp() override {
    LiteralTest::SetUp();
    text = Wsdl();
    doc.emplace(xml::Parse(text));
  }
  // Every element named `local` in `ns` below `from`, in document order.
  static void Collect(const xml::Element& from, std::string_view ns, std::string_view local,
                      std::vector<xml::Element>& out) {
    // Visits an element before its children and goes on below a match, so nested matches are found
    // too. The starting element itself is not tested, and out is appended to without being
    // cleared, which lets R2710 gather the inputs of several port types in one list.
    for (xml::Element e = from.FirstChildElement(); e; e = e.NextSiblingElement()) {
      if (e.NamespaceUri() == ns && e.LocalName() == local) out.push_back(e);
      Collect(e, ns, local, out);
    }
  }
  std::vector<xml::Element> All(std::string_view ns, std::string_view local) {
    std::vector<xml::Element> out;
    Collect(doc->Root(), ns, local, out);
    return out;
  }
  // Returns only the value, so tests that an attribute is absent use the first member of the pair
  // instead.
  static std::string Attr(const xml::Element& e, std::string_view name) {
    return e.Attribute(name, "").second;
  }
  // The request the description asks for: wrapper element in the target namespace.
  std::vector<std::pair<std::string, std::string>> Requests() {
    // The order matters: the soapAction test pairs these by position with the soap:operation
    // elements of the description.
    return {{"GetAllData", "<k:GetAllData/>"},
            {"GetUserData", "<k:GetUserData><k:Name>x</k:Name></k:GetUserData>"},
            {"MakeXMLStr", "<k:MakeXMLStr><k:Node>n</k:Node><k:Value>v</k:Value></k:MakeXMLStr>"}};
  }
  // Gives five envelopes: three successful answers, a Server fault from a failing operation and a
  // Client fault for an unknown element, so the envelope rules are checked on both kinds.
  std::vector<std::string> Answers() {
    std::vector<std::string> out;
    for (const auto& [op, body] : Requests())
      out.push_back(Post(Envelope(body), ("\"urn:KivDataIntf-IKivData#" + op + "\"").c_str()).content);
    out.push_back(Post(Envelope("<k:GetUserData><k:Name>fail</k:Name></k:GetUserData>")).content);
    out.push_back(Post(Envelope("<k:Nope/>")).content);
    return out;
  }

  std::string text;
  std::optional<xml::Document> doc;
};

// WSDL and its SOAP extension both have elements called binding and operation, so only the
// namespace passed to All or Collect tells them apart.
constexpr char kWsdl[] = "http://schemas.xmlsoap.org/wsdl/";
constexpr char kWsdlSoap[] = "http://schemas.xmlsoap.org/wsdl/soap/";

TEST_F(WsiBasicProfile, R2201_DocumentLiteralBodyHasAtMostOnePart) {
  for (const xml::Element& m : All(kWsdl, "message")) {
    std::vector<xml::Element> parts;
    Collect(m, kWsdl, "part", parts);
    EXPECT_LE(parts.size(), 1u) << Attr(m, "name");
  }
}

TEST_F(WsiBasicProfile, R2204_BodyPartsAreDefinedByElement) {
  for (const xml::Element& p : All(kWsdl, "part")) {
    EXPECT_FALSE(Attr(p, "element").empty()) << Attr(p, "name");
    EXPECT_FALSE(p.Attribute("type", "").first) << Attr(p, "name");
  }
}

TEST_F(WsiBasicProfile, R2210_BodyWithoutPartsAttributeHasZeroOrOnePart) {
  // With no parts attribute on any body, the rule's condition holds throughout, and the loop below
  // can count the parts of every message.
  for (const xml::Element& b : All(kWsdlSoap, "body")) EXPECT_FALSE(b.Attribute("parts", "").first);
  for (const xml::Element& m : All(kWsdl, "message")) {
    std::vector<xml::Element> parts;
    Collect(m, kWsdl, "part", parts);
    EXPECT_LE(parts.size(), 1u);
  }
}

TEST_F(WsiBasicProfile, R2705_BindingIsRpcOrDocumentThroughout) {
  std::vector<std::string> styles;
  for (const char* local : {"binding", "operation"})
    for (const xml::Element& e : All(kWsdlSoap, local))
      if (e.Attribute("style", "").first) styles.push_back(Attr(e, "style"));
  // Without this, a description that states no style at all would pass, as the loop below would
  // have nothing to check.
  ASSERT_FALSE(styles.empty());
  for (const std::string& s : styles) EXPECT_EQ(s, "document");
}

TEST_F(WsiBasicProfile, R2706_UseIsLiteral) {
  for (const char* local : {"body", "fault", "header", "headerfault"})
    for (const xml::Element& e : All(kWsdlSoap, local)) EXPECT_EQ(Attr(e, "use"), "literal");
  // Searching the raw text also catches traces of encoding in places that the element checks above
  // don't visit.
  EXPECT_EQ(text.find("encodingStyle"), std::string::npos);
  EXPECT_EQ(text.find("encoded"), std::string::npos);
}

TEST_F(WsiBasicProfile, R2710_OperationsHaveDistinctWireSignatures) {
  // For document/literal, the signature is the qualified name of the Body's child.
  std::set<std::string> signatures;
  std::vector<xml::Element> inputs;
  // Restricted to portType because a binding has wsdl:input elements too, and those do not refer
  // to a message.
  for (const xml::Element& op : All(kWsdl, "portType")) Collect(op, kWsdl, "input", inputs);
  ASSERT_EQ(inputs.size(), 3u);
  for (const xml::Element& input : inputs) {
    // The reference is a qualified name while the message's own name is not, so the four
    // characters of "tns:" are dropped before comparing.
    const std::string message = Attr(input, "message").substr(4);  // "tns:"
    for (const xml::Element& m : All(kWsdl, "message"))
      if (Attr(m, "name") == message) {
        std::vector<xml::Element> parts;
        Collect(m, kWsdl, "part", parts);
        ASSERT_EQ(parts.size(), 1u);
        // The insertion reports false when the element is already in the set, which is how two
        // operations with the same signature are detected.
        EXPECT_TRUE(signatures.insert(Attr(parts[0], "element")).second);
      }
  }
  // Also catches an input whose message is not found: the inner loop would pass over it silently
  // and leave fewer than three signatures.
  EXPECT_EQ(signatures.size(), 3u);
}

TEST_F(WsiBasicProfile, R2716_R2717_NoNamespaceOnDocumentLiteralBodies) {
  // R2716: document-literal soapbind:body has no namespace attribute; R2717 concerns
  // rpc-literal bindings, of which there are none.
  for (const xml::Element& b : All(kWsdlSoap, "body")) EXPECT_FALSE(b.Attribute("namespace", "").first);
  for (const xml::Element& b : All(kWsdlSoap, "binding")) EXPECT_NE(Attr(b, "style"), "rpc");
}

TEST_F(WsiBasicProfile, R2702_R2718_HttpTransportAndOperationsMatchThePortType) {
  for (const xml::Element& b : All(kWsdlSoap, "binding"))
    EXPECT_EQ(Attr(b, "transport"), "http://schemas.xmlsoap.org/soap/http");
  std::vector<std::string> bound, declared;
  for (const xml::Element& b : All(kWsdl, "binding")) {
    std::vector<xml::Element> ops;
    Collect(b, kWsdl, "operation", ops);
    for (const auto& o : ops) bound.push_back(Attr(o, "name"));
  }
  for (const xml::Element& p : All(kWsdl, "portType")) {
    std::vector<xml::Element> ops;
    Collect(p, kWsdl, "operation", ops);
    for (const auto& o : ops) declared.push_back(Attr(o, "name"));
  }
  // Compares the lists in document order, so the binding has to name the same operations as the
  // port type in the same sequence.
  EXPECT_EQ(bound, declared);
}

TEST_F(WsiBasicProfile, R1005_R1006_R1007_NoEncodingStyleInEnvelopes) {
  for (const std::string& answer : Answers()) {
    SCOPED_TRACE(answer);
    xml::Document d = xml::Parse(answer);
    std::vector<xml::Element> all;
    Collect(d.Root(), kEnvNs, "Body", all);
    ASSERT_EQ(all.size(), 1u);
    // Looks the attribute up in the envelope namespace, where SOAP 1.1 defines encodingStyle.
    auto check = [](const xml::Element& e) { EXPECT_FALSE(e.Attribute("encodingStyle", kEnvNs).first); };
    check(d.Root());
    for (xml::Element c = d.Root().FirstChildElement(); c; c = c.NextSiblingElement()) check(c);
    // Together with the checks above, this covers the Envelope, its children, the children of the
    // Body and their children, the levels that the three rules speak of.
    for (xml::Element c = all[0].FirstChildElement(); c; c = c.NextSiblingElement()) {
      check(c);
      for (xml::Element g = c.FirstChildElement(); g; g = g.NextSiblingElement()) check(g);
    }
    EXPECT_EQ(answer.find("xsi:type"), std::string::npos);
  }
}

TEST_F(WsiBasicProfile, R1014_BodyChildrenAreQualified_R1000_R1001_FaultChildren) {
  for (const std::string& answer : Answers()) {
    SCOPED_TRACE(answer);
    xml::Document d = xml::Parse(answer);
    std::vector<xml::Element> bodies;
    Collect(d.Root(), kEnvNs, "Body", bodies);
    for (xml::Element c = bodies.at(0).FirstChildElement(); c; c = c.NextSiblingElement()) {
      EXPECT_FALSE(c.NamespaceUri().empty());
      // The rules on child elements apply to faults alone; for an ordinary response wrapper the
      // namespace check above is enough.
      if (c.LocalName() != "Fault") continue;
      // R1000: only faultcode, faultstring, faultactor, detail; R1001: unqualified.
      for (xml::Element f = c.FirstChildElement(); f; f = f.NextSiblingElement()) {
        EXPECT_TRUE(f.NamespaceUri().empty());
        EXPECT_TRUE(f.LocalName() == "faultcode" || f.LocalName() == "faultstring" ||
                    f.LocalName() == "faultactor" || f.LocalName() == "detail");
      }
    }
  }
}

TEST_F(WsiBasicProfile, R2744_R2745_SoapActionIsDeclaredAndTheQuotedValueIsAccepted) {
  // R2744: a request carries the soapAction of its operation, quoted; R2745 (an empty
  // quoted string when none is declared) does not arise, as every operation declares one.
  std::vector<xml::Element> ops = All(kWsdlSoap, "operation");
  // Guards the indexing below: with fewer operations than requests, ops[i++] would run past the
  // end.
  ASSERT_EQ(ops.size(), 3u);
  std::size_t i = 0;
  for (const auto& [op, body] : Requests()) {
    const std::string action = Attr(ops[i++], "soapAction");
    EXPECT_EQ(action, std::string(kNs) + "#" + op);
    // The description holds the value without quotes, so they are added here, as the HTTP header
    // carries it quoted.
    Answer a = Post(Envelope(body), ("\"" + action + "\"").c_str());
    EXPECT_EQ(a.status, 200) << a.content;
  }
}

}  // namespace
}  // namespace kiv::soap
