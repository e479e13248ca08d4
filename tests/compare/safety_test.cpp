// What kivdata-compare will not send: calls that change data, requests whose operation it
// cannot read, and requests that would be other requests once written out.
#include <gtest/gtest.h>

#include "compare/http_message.h"
#include "compare/replay.h"

namespace kiv::compare {
namespace {

// The name goes unescaped into both the opening and the closing tag, so it must be a valid XML
// name for the envelope to parse.
std::string Envelope(const std::string& op) {
  return R"(<E:Envelope xmlns:E="http://schemas.xmlsoap.org/soap/envelope/"><E:Body><m:)" + op +
         R"( xmlns:m="urn:RemoteData-IAppServer"><ProviderName>p</ProviderName></m:)" + op + "></E:Body></E:Envelope>";
}

// The default action is a pair of quotes, a header that is present but names no operation, so it
// cannot affect the verdict on the body.
HttpMessage Post(std::string body, std::string content_type = "text/xml", std::string action = "\"\"") {
  return HttpMessage{.method = "POST", .target = "/soap/IAppServer",
                     .headers = {{"Content-Type", std::move(content_type)}, {"SOAPAction", std::move(action)}},
                     .body = std::move(body)};
}

// A SOAP message package: the envelope in the part `start` names, an attachment before it.
std::string Package(const std::string& root, const std::string& other) {
  // The other part comes first, so a reader that simply took the first part would pick the wrong
  // envelope.
  return "--B\r\nContent-Type: text/xml\r\nContent-ID: <other>\r\n\r\n" + other +
         "\r\n--B\r\nContent-Type: text/xml\r\nContent-ID: <root>\r\n\r\n" + root + "\r\n--B--\r\n";
}
// The start value has to match the Content-ID of the second part in Package, and the boundary its
// "--B" lines.
const std::string kPackageType = R"(Multipart/Related; type="text/xml"; boundary=B; start="<root>")";

TEST(SafetyTest, EveryUpdateAndExecuteCallIsUnsafeInAnyCase) {
  const OperationSet unsafe = DefaultUnsafeOperations();
  // The lower-case name shows that lookup in the set ignores case, so a caller cannot get an
  // update through by spelling it differently.
  for (const char* op : {"AS_ApplyUpdates", "SAS_ApplyUpdates", "AS_Execute", "SAS_Execute", "sas_applyupdates"})
    EXPECT_TRUE(unsafe.count(op)) << op;
  for (const char* op : {"SAS_GetRecords", "AS_GetProviderNames", "GetAllData", "MakeXMLStr"})
    EXPECT_FALSE(unsafe.count(op)) << op;
}

// Reading the operation and deciding whether to send are checked separately. The body alone
// settles the operation, but an update call named in SOAPAction or in a part other than the root
// still blocks the request. So AS_GetRecords with an action ending in #AS_ApplyUpdates reads as
// AS_GetRecords and is not sent.
TEST(SafetyTest, TheOperationIsReadFromTheBodyAsTheServiceReadsIt) {
  struct Case {
    const char* name;
    HttpMessage request;
    // Empty has two meanings, told apart by `sent`: the operation could not be read, which blocks
    // the request, or there is no call at all, as with a GET or XML that is no envelope, which
    // lets it through.
    std::string operation;   // what the service would run
    bool sent;               // without --allow-unsafe
  } cases[] = {
      {"a plain envelope", Post(Envelope("SAS_GetRecords")), "SAS_GetRecords", true},
      {"an update call", Post(Envelope("SAS_ApplyUpdates")), "SAS_ApplyUpdates", false},
      {"an execute call, the name in another case", Post(Envelope("as_execute")), "as_execute", false},
      {"the body decides, not SOAPAction", Post(Envelope("AS_ApplyUpdates"), "text/xml",
                                                "\"urn:RemoteData-IAppServer#AS_GetRecords\""), "AS_ApplyUpdates", false},
      {"a SOAPAction naming an update call", Post(Envelope("AS_GetRecords"), "text/xml",
                                                  "urn:RemoteData-IAppServer#AS_ApplyUpdates"), "AS_GetRecords", false},
      {"the root part of a package", Post(Package(Envelope("AS_ApplyUpdates"), "binary\x01"), kPackageType),
       "AS_ApplyUpdates", false},
      {"an update call in a part that is not the root", Post(Package(Envelope("AS_GetParams"), Envelope("AS_ApplyUpdates")),
                                                            kPackageType), "AS_GetParams", false},
      {"a package without its start part", Post(Package(Envelope("AS_GetParams"), ""),
                                                R"(multipart/related; boundary=B; start="<none>")"), "", false},
      {"a package without a boundary", Post(Package(Envelope("AS_GetParams"), ""), "multipart/related"), "", false},
      {"a body that is not XML", Post("--B\r\n\r\n" + Envelope("AS_ApplyUpdates")), "", false},
      {"a document type declaration", Post("<!DOCTYPE E []>" + Envelope("AS_GetRecords")), "", false},
      {"no body: a WSDL document", HttpMessage{.method = "GET", .target = "/wsdl/IKivData"}, "", true},
      {"XML that is no envelope", Post("<page/>"), "", true},
  };
  for (const auto& c : cases) {
    const RequestedCall call = ReadRequestedCall(c.request);
    EXPECT_EQ(call.operation, c.operation) << c.name;
    // An empty reason means the request may go out, so the reason itself serves as the verdict.
    const std::string why = WhyNotSent(call, DefaultUnsafeOperations());
    EXPECT_EQ(why.empty(), c.sent) << c.name << ": " << why;
  }
  const std::string why = WhyNotSent(ReadRequestedCall(Post("not xml")), DefaultUnsafeOperations());
  // Only the start is compared, since the text after the colon describes the particular parse
  // error.
  EXPECT_EQ(why.rfind("its operation cannot be read (the body is not XML: ", 0), 0u) << why;
}

TEST(SafetyTest, RequestsThatAreNotValidHttpAreRefused) {
  const HttpMessage good = Post("<a/>");
  // A valid request has to pass first; otherwise a check that refused everything would satisfy the
  // whole table.
  EXPECT_NO_THROW(CheckRequestSyntax(good, "x"));
  // Each row breaks one part of the request. The first would put a complete GET on the wire ahead
  // of the POST. The NUL row gives its length of 3 explicitly, because a string built from the
  // bare literal would stop at "a" and be valid.
  struct Case {
    const char* name;
    HttpMessage request;
  } cases[] = {
      {"CR LF in the method", HttpMessage{.method = "GET /a HTTP/1.1\r\n\r\nPOST", .target = "/"}},
      {"a space in the method", HttpMessage{.method = "GE T", .target = "/"}},
      {"no method", HttpMessage{.method = "", .target = "/"}},
      {"LF in the target", HttpMessage{.method = "GET", .target = "/a\nb"}},
      {"a space in the target", HttpMessage{.method = "GET", .target = "/a HTTP/1.1"}},
      {"no target", HttpMessage{.method = "GET", .target = ""}},
      {"CR LF in a header value", HttpMessage{.method = "GET", .target = "/", .headers = {{"X", "a\r\nY: b"}}}},
      {"NUL in a header value", HttpMessage{.method = "GET", .target = "/", .headers = {{"X", std::string("a\0b", 3)}}}},
      {"a colon in a header name", HttpMessage{.method = "GET", .target = "/", .headers = {{"X:Y", "a"}}}},
      {"an empty header name", HttpMessage{.method = "GET", .target = "/", .headers = {{"", "a"}}}},
  };
  for (const auto& c : cases) {
    try {
      CheckRequestSyntax(c.request, "calls.har: entry 1");
      // Reached only when nothing was thrown. It records the failure and lets the loop go on, so
      // one run shows every row that passes wrongly.
      ADD_FAILURE() << c.name << " passed";
    } catch (const EInputError& e) {
      EXPECT_NE(e.message().find("is not valid HTTP; the request is not sent"), std::string::npos) << e.message();
      // The offending text may contain line breaks, but the message must not, so that it stays on
      // one line wherever it is printed.
      EXPECT_EQ(e.message().find_first_of("\r\n"), std::string::npos) << c.name << ": " << e.message();
    }
  }
  // Tabs and bytes above 0x7F are allowed in a header value.
  EXPECT_NO_THROW(CheckRequestSyntax(HttpMessage{.method = "GET", .target = "/", .headers = {{"X", "a\tb \xC3\xA9"}}}, "x"));
}

}  // namespace
}  // namespace kiv::compare
