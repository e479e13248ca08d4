/*
 * Exercises the HTML and XML pages that WSDLHTMLPublish builds from a registry: the interface
 * listing, the WSDL documents, the service page and the inspection document. Each test makes a
 * FakeRequest, sends it through DispatchRequest or ServiceInfo by way of the fixture's helpers,
 * and compares the Answer with exact pieces of the expected page. The fixture's registry and
 * config are shared by the calls of one test, so a change to config shows in the calls after it.
 * The expected link addresses follow from the request variables set in Get unless a test overrides
 * them or sets a public base URL.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_request.h"
#include "xml/xml.h"
#include "service/registrations.h"
#include "soap/wsdl_html_publish.h"

namespace kiv::soap {
namespace {

using testing::Answer;
using testing::FakeRequest;

// The search resumes one character past the last hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
std::size_t Count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class PublisherTest : public ::testing::Test {
 protected:
  // The registrations must be in place before a publisher is asked for anything, since the pages
  // list what the registry holds.
  void SetUp() override {
    service::InitSoapRegistrations(registry);
    // The test's name is part of the directory name, so that the port file one test writes is not
    // found by another test of this fixture.
    dir = std::filesystem::temp_directory_path() /
          ("kiv_pub_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    // Only the path matters here; the tests create no executable. Its last part gives the page
    // title "kivdata" seen in the expected pages, and the port file belongs to the same directory,
    // so TearDown removes it too.
    config = PublisherConfigForExecutable((dir / "kivdata").string(), "");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  FakeRequest Get(const std::string& path, const std::string& query = "") {
    FakeRequest r("GET", path);
    r.WithVar(hosting::kVarHost, "host").WithVar(hosting::kVarServerPort, "8081")
        .WithVar(hosting::kVarScriptName, "/s").WithVar(hosting::kVarQuery, query);
    return r;
  }
  // Builds a new publisher for each call, so that config as it stands at that moment is used. The
  // request is taken by value, which leaves the caller's own object as it was.
  Answer Wsdl(FakeRequest request) {
    WSDLHTMLPublish publisher(registry, config);
    return testing::Run(request, [&](auto& req, auto& resp) {
      return publisher.DispatchRequest(req, resp);
    });
  }
  // ServiceInfo reports through an out parameter instead of a return value. It starts as false, so
  // a call that never sets it counts as not handled.
  Answer Info(FakeRequest request) {
    WSDLHTMLPublish publisher(registry, config);
    return testing::Run(request, [&](auto& req, auto& resp) {
      bool handled = false;
      publisher.ServiceInfo(req, resp, handled);
      return handled;
    });
  }

  InvokableRegistry registry;
  std::filesystem::path dir;
  PublisherConfig config;
};

TEST(PublisherConfig, FromExecutablePath) {
  PublisherConfig c = PublisherConfigForExecutable("/opt/app.d/MyService.bin", "");
  EXPECT_EQ(c.page_title, "MyService");
  EXPECT_EQ(c.port_file, "/opt/app.d/MyService_WSDLADMIN.INI");
  EXPECT_EQ(c.target_namespace, "http://tempuri.org/");
  EXPECT_EQ(PublisherConfigForExecutable("/opt/app.d/kivdata", "urn:t").port_file,
            "/opt/app.d/kivdata_WSDLADMIN.INI");
}

// Covers the choice of page by path. A trailing slash makes no difference after /wsdl or after an
// interface name, admin paths are refused with 403, and an unknown interface gets an error page
// that still has status 200. A path with a further segment, or /WSDL in capitals, gives an empty
// 200 answer without a content type.
TEST_F(PublisherTest, DescriptionRoutes) {
  const std::string forbidden =
      "<html><head></head><body><h1>Forbidden (403)</h1><P>Access Forbidden</P></body></html>\r\n";
  // One path and the answer it must give. The content is compared only as far as begins reaches,
  // so the long pages need just their opening here.
  struct Case {
    const char* path;
    int status;
    const char* type;
    std::string begins;  // the content's start; "" = empty content
  };
  const Case cases[] = {
      {"/wsdl", 200, "text/html; charset=\"utf-8\"", "<html><head><title>kivdata</title>"},
      {"/wsdl/", 200, "text/html; charset=\"utf-8\"", "<html><head><title>kivdata</title>"},
      {"/wsdl/admin", 403, "text/html; charset=\"utf-8\"", forbidden},
      {"/wsdl/admin/IKivData", 403, "text/html; charset=\"utf-8\"", forbidden},
      {"/wsdl/IKivData", 200, "text/xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<definitions"},
      {"/wsdl/IKivData/", 200, "text/xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<definitions"},
      {"/wsdl/I<b>", 200, "text/html; charset=\"utf-8\"",
       "<html><head></head><body><h1>Error Encountered</h1><P>Interface I&lt;b&gt; not "
       "found</P></body></html>\r\n"},
      {"/wsdl/IKivData/x", 200, "", ""},
      {"/WSDL", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Wsdl(Get(c.path));
    // Holds for the empty answers too: the publisher claims the request even where it has nothing
    // to show.
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, c.type);
    // Empty content needs its own check, because a prefix of length zero would match every page.
    if (c.begins.empty()) EXPECT_EQ(a.content, "");
    else EXPECT_EQ(a.content.substr(0, c.begins.size()), c.begins);
  }
}

// Checks the fixed frame of the listing and one row for each interface, including the order of the
// rows.
TEST_F(PublisherTest, ListingPage) {
  Answer a = Wsdl(Get("/wsdl/"));
  const std::string& page = a.content;
  EXPECT_NE(page.find("<tr><td class=\"h1Style\" align=\"center\">kivdata - WebService Listing</td>"
                      "</tr></table>\r\n<center><br>\r\n<table border=1 cellspacing=1 cellpadding=2 >"
                      "\r\n<tr>\r\n<td class=\"TblHdr\">Port Type</td>\r\n"),
            std::string::npos);
  // Each link must start after the one before it, which proves the order. IWSDLPublish comes last
  // here although it is registered first.
  std::size_t last = 0;
  for (const char* name : {"IKivData", "IAppServer", "IAppServerSOAP", "IKivDataMD", "IWSDLPublish"}) {
    // The closing quote and tag after the name make the match exact; otherwise the search for
    // IAppServer could also stop at IAppServerSOAP.
    std::string link = std::string("<td class=\"TblRow\"><a href=\"http://host:8081/s/wsdl/") +
                       name + "\">" + name + "</a></td>\r\n";
    std::size_t at = page.find(link);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last);
    last = at;
  }
  // An interface without documentation gets a non-breaking space in that cell rather than an empty
  // one.
  EXPECT_NE(page.find("<td class=\"TblRow\">urn:KivDataIntf-IKivData</td>\r\n"
                      "<td class=\"TblRow\">&nbsp;</td>\r\n"),
            std::string::npos);
  EXPECT_NE(page.find("<td class=\"TblRow\">Lists all the PortTypes published by this Service</td>"),
            std::string::npos);
  EXPECT_TRUE(page.ends_with("</tr>\r\n</table>\r\n</center>\r\n</body></html>\r\n"));
}

// Follows the address in a WSDL document through its sources: the request's host and port, then a
// configured public base URL, then the ports listed in the port file.
TEST_F(PublisherTest, BaseUrlAndPorts) {
  struct Case {
    const char* host;
    const char* port;
    bool secure;
    std::string base;
  };
  const Case cases[] = {
      {"host:8080", "8081", false, "http://host:8080/s"},
      {"host", "80", false, "http://host/s"},
      {"host", "8081", false, "http://host:8081/s"},
      // Over HTTPS, as a trusted proxy in front reports it.
      {"host", "443", true, "https://host/s"},
      {"host", "80", true, "https://host:80/s"},
      {"host:8443", "443", true, "https://host:8443/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // The lower-case name is found, and its spelling shows up in the port name and the address,
    // while the binding and the portType keep the registered spelling IKivData.
    FakeRequest r = Get("/wsdl/ikivdata");
    r.WithVar(hosting::kVarHost, c.host).WithVar(hosting::kVarServerPort, c.port);
    r.secure = c.secure;
    Answer a = Wsdl(r);
    EXPECT_NE(a.content.find("<port name=\"ikivdataPort\" binding=\"tns:IKivDatabinding\">\n"
                             "      <soap:address location=\"" + c.base + "/soap/ikivdata\"/>"),
              std::string::npos)
        << a.content;
    EXPECT_NE(a.content.find("<portType name=\"IKivData\">"), std::string::npos);
  }
  // A fixed public base URL wins over the request.
  config.public_base_url = "https://soap.example.com/kiv";
  // The configured URL replaces the whole base, script name included: no "/s" remains before
  // "/soap/IKivData".
  EXPECT_NE(Wsdl(Get("/wsdl/IKivData")).content.find("location=\"https://soap.example.com/kiv/soap/IKivData\""),
            std::string::npos);
  EXPECT_NE(Info(Get("/")).content.find("href=\"https://soap.example.com/kiv/wsdl/IKivData\""), std::string::npos);
  // Cleared again because the last check of this test expects an address made from the request.
  config.public_base_url.clear();

  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next request reads it. The section is written in lower case to show that its name matches
  // IKivData regardless of case, and the blanks around the first equals sign must not end up in
  // the port name.
  std::ofstream(config.port_file) << "[Other]\nA=http://a/\n[ikivdata]\nFirst = http://one/soap\n"
                                     "Second=http://two/soap\n[IKivDataMD]\n";
  Answer a = Wsdl(Get("/wsdl/IKivData"));
  std::size_t first = a.content.find("<port name=\"First\"");
  std::size_t second = a.content.find("<port name=\"Second\"");
  EXPECT_NE(first, std::string::npos);
  // The ports keep the order of the file; this also fails if the second one is absent only when
  // read together with the location check below, as npos is greater than every position.
  EXPECT_GT(second, first);
  EXPECT_NE(a.content.find("location=\"http://two/soap\""), std::string::npos);
  // Exactly the two keys of the section: neither the default IKivDataPort nor the entry under
  // [Other] is added.
  EXPECT_EQ(Count(a.content, "<port "), 2u);
  // An empty section counts as absent.
  Answer md = Wsdl(Get("/wsdl/IKivDataMD"));
  EXPECT_NE(md.content.find("<port name=\"IKivDataMDPort\" binding=\"tns:IKivDataMDbinding\">\n"
                            "      <soap:address location=\"http://host:8081/s/soap/IKivDataMD\"/>"),
            std::string::npos);
}

// Goes through the forms of the service page: all interfaces, one chosen by the query's intf
// value, and the table of registered types.
TEST_F(PublisherTest, ServicePageListAndSelection) {
  Answer all = Info(Get("/"));
  EXPECT_TRUE(all.handled);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.content_type, "text/html; charset=\"utf-8\"");
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // check.
  EXPECT_EQ(all.content.rfind("<html><head><META name=\"serviceInspection\" content=\"inspection.wsil\">"
                              "<title>kivdata</title><style type=\"text/css\"><!--\r\nbody ", 0),
            0u);
  EXPECT_NE(all.content.find("kivdata - Service Info Page</td></tr></table><br><table"), std::string::npos);
  EXPECT_NE(all.content.find("kivdata - PortTypes:</td></tr>"), std::string::npos);
  EXPECT_NE(all.content.find("<li>\r\n<a class=\"IntfName\" href=\"http://host:8081/s?intf=IKivData\">"
                             "IKivData</a>\r\n<span class=\"WSDL\">[</span><a class=\"WSDL\" "
                             "href=\"http://host:8081/s/wsdl/IKivData\">WSDL</a><span class=\"WSDL\">]"
                             "</span>\r\n<ul><li><span class=\"MethName\">GetAllData</span></li></ul>"),
            std::string::npos);
  EXPECT_NE(all.content.find("<a href=\"http://host:8081/s/inspection.wsil\">here</a>"), std::string::npos);
  // One link of this class per interface, which makes the count a measure of how many are shown:
  // five here, one when a selection applies.
  EXPECT_EQ(Count(all.content, "class=\"IntfName\""), 5u);
  EXPECT_EQ(all.content.find("Registered Types"), std::string::npos);
  // The selection compares with case.
  EXPECT_EQ(Info(Get("/", "intf=ikivdata")).content, all.content);
  // Only types=1 is shown to bring up the table; with "yes" the page is the same, byte for byte,
  // as without a query.
  EXPECT_EQ(Info(Get("/", "types=yes")).content, all.content);

  // The path plays no part in the selection: "/anything" with a matching intf value still gives
  // the page of that interface.
  Answer one = Info(Get("/anything", "intf=IKivData"));
  EXPECT_EQ(Count(one.content, "class=\"IntfName\""), 1u);
  EXPECT_NE(one.content.find("<a href=\"http://host:8081/s\">kivdata</a>&nbsp;&gt;&nbsp;"
                             "<span class=\"Off\">IKivData</span>"),
            std::string::npos);
  EXPECT_NE(one.content.find("&nbsp;<span class=\"Namespace\">(urn:KivDataIntf-IKivData)</span>"),
            std::string::npos);
  // The result type stands in its own cell before the method. Without parameters the closing
  // bracket follows the opening one directly.
  EXPECT_NE(one.content.find(
                "<tr><td width=\"10%\" class=\"MethName\">&nbsp;</td><td class=\"ParmName\">string "
                "</td><td><span class=\"MethName\">GetAllData(</span><span class=\"MethName\">)</span>"
                "</td></tr>\r\n"),
            std::string::npos);
  // Each parameter is preceded by a separator span, which is empty before the first and ", "
  // before the second. The type comes before the name.
  EXPECT_NE(one.content.find(
                "<span class=\"MethName\">MakeXMLStr(</span><span class=\"MethName\"></span>"
                "<span class=\"ParmName\">string</span><span class=\"MethName\">&nbsp;Node</span>"
                "<span class=\"MethName\">, </span><span class=\"ParmName\">string</span>"
                "<span class=\"MethName\">&nbsp;Value</span><span class=\"MethName\">)</span>"),
            std::string::npos);
  EXPECT_EQ(one.content.find("WSIL:"), std::string::npos);

  Answer types = Info(Get("/", "types=1"));
  EXPECT_NE(types.content.find("<a name=\"types\"></a><center><h3>Registered Types</h3>"), std::string::npos);
  EXPECT_NE(types.content.find("<tr><td class=\"TblRow1\">Integer</td><td class=\"TblRow1\">int</td>"),
            std::string::npos);
  EXPECT_NE(types.content.find("<td class=\"TblRow0\"> (tkInt64)</td>"), std::string::npos);
  EXPECT_TRUE(types.content.ends_with("</tr></table></center></body></html>"));
}

// The path is matched regardless of case here, unlike /wsdl in DescriptionRoutes. The document is
// parsed, so the checks depend on its structure and not on its layout.
TEST_F(PublisherTest, InspectionDocument) {
  for (const char* path : {"/inspection.wsil", "/INSPECTION.WSIL"}) {
    SCOPED_TRACE(path);
    Answer a = Info(Get(path));
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.content_type, "text/xml");
    xml::Document doc = xml::Parse(a.content);
    EXPECT_EQ(doc.Root().LocalName(), "inspection");
    EXPECT_EQ(doc.Root().NamespaceUri(), "http://schemas.xmlsoap.org/ws/2001/10/inspection/");
    auto services = doc.Root().ChildElements();
    // Must stop the test on a mismatch, since the lines below index into the list up to 4.
    ASSERT_EQ(services.size(), 5u);
    // The children are read by position: documentation, name, then the element that points to the
    // WSDL address.
    auto last = services[4].ChildElements();
    EXPECT_EQ(last[0].Text(), "Lists all the PortTypes published by this Service");
    EXPECT_EQ(last[1].Text(), "IWSDLPublish");
    EXPECT_EQ(last[2].Attribute("location", "").second, "http://host:8081/s/wsdl/IWSDLPublish");
    EXPECT_EQ(last[2].Attribute("referencedNamespace", "").second, "http://schemas.xmlsoap.org/wsdl/");
    // A service without documentation still has the first child, with empty text, so the positions
    // of the others do not shift.
    EXPECT_EQ(services[0].ChildElements()[0].Text(), "");
  }
}

// Puts markup into the two values that reach the pages from outside the registry, the title from
// config and the host from the request, and expects both pages to show them escaped.
TEST_F(PublisherTest, InsertedValuesAreEscaped) {
  config.page_title = "a<b>&\"c";
  FakeRequest r = Get("/wsdl");
  // The quote and bracket would end an href attribute and open a new element if the host were
  // copied into the links unchanged.
  r.WithVar(hosting::kVarHost, "h\"><script>");
  Answer listing = Wsdl(r);
  EXPECT_EQ(listing.content.find("<script>"), std::string::npos);
  EXPECT_EQ(listing.content.find("a<b>"), std::string::npos);
  EXPECT_NE(listing.content.find("<title>a&lt;b&gt;&amp;&quot;c</title>"), std::string::npos);
  // The service page builds its links separately from the listing, so it is checked with the same
  // host value.
  FakeRequest info = Get("/", "intf=IKivData");
  info.WithVar(hosting::kVarHost, "h\"><script>");
  EXPECT_EQ(Info(info).content.find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace kiv::soap
