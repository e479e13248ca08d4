// Routes of the web module, with test components in place of the SOAP endpoint and the
// publisher, driven over the block protocol by the test relay.
#include "web/web_module.h"

#include <gtest/gtest.h>

#include <thread>

#include "hosting/block_connection.h"
#include "support/relay_client.h"
#include "web/path_pattern.h"

namespace kiv::web {
namespace {

using testing::FakeHttpRequest;

TEST(PathPattern, Matches) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/soap*", "/soap", true},          {"/soap*", "/soap/IKivData", true},
      {"/soap*", "/SOAPx", true},         {"/soap*", "/so", false},
      {"/wsdl*", "/WSDL/IKivData", true}, {"/", "/", true},
      {"/", "/index.html", false},        {"/", "", false},
      {"/a?c", "/abc", true},             {"/a?c", "/ac", false},
      {"/[a-c]x", "/Bx", true},           {"/[a-c]x", "/dx", false},
      {"/[!a-c]x", "/dx", true},          {"/[!a-c]x", "/ax", false},
      {"/*/x*y", "/p/q/xzzy", true},      {"/*b", "/aaa", false},
      {"/[ab", "/[ab", true},             {"/**", "/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesPathPattern(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
  }
  EXPECT_EQ(EffectivePathPattern("soap*"), "/soap*");
  EXPECT_EQ(EffectivePathPattern("\\wsdl\\*"), "/wsdl/*");
  // A hostile path cannot make matching blow up.
  EXPECT_FALSE(MatchesPathPattern("/*a*a*a*a*a*a*b", "/" + std::string(5000, 'a')));
}

// Records which component answered; can be told to fail.
class TestSoap : public WebDispatchComponent {
 public:
  bool DispatchRequest(WebRequest&, WebResponse& response) override {
    response.SetContent("soap");
    return true;
  }
};

// Answers with its own name.
class Named : public WebDispatchComponent {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  bool DispatchRequest(WebRequest&, WebResponse& response) override {
    response.SetContent(name_);
    return true;
  }

 private:
  std::string name_;
};

class TestPublisher : public ServiceInfoPublisher {
 public:
  bool DispatchRequest(WebRequest&, WebResponse& response) override {
    response.SetContent("wsdl");
    return true;
  }
  void ServiceInfo(WebRequest& request, WebResponse& response, bool& handled) override {
    if (request.PathInfo().rfind("/boom", 0) == 0) throw Error("broken <b>page</b> & more");
    response.SetContent(request.PathInfo() == "/inspection.wsil" ? "wsil" : "info");
    handled = true;
  }
};

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitUnit2(handler_, [] {
      return WebModuleComponents{std::make_unique<TestSoap>(), std::make_unique<TestPublisher>(),
                                 std::make_unique<Named>("literal soap"),
                                 std::make_unique<Named>("literal wsdl")};
    });
    auto [relay, service] = testing::StreamPair();
    relay_ = std::make_unique<SocketStream>(std::move(relay));
    service_ = std::make_unique<SocketStream>(std::move(service));
    thread_ = std::thread([this] {
      try {
        hosting::ServeConnection(*service_, handler_);
      } catch (const std::exception&) {
      }
    });
  }
  void TearDown() override {
    relay_->socket().Shutdown();
    thread_.join();
  }
  testing::RelayAnswer Run(const FakeHttpRequest& r) { return testing::RunRequest(*relay_, r); }

  hosting::RequestHandler handler_;
  std::unique_ptr<SocketStream> relay_, service_;
  std::thread thread_;
};

TEST_F(RoutesTest, RouteTable) {
  struct Case {
    const char* method;
    const char* path;
    const char* answer;
  };
  const Case cases[] = {
      {"POST", "/soap/IKivData", "soap"},
      {"POST", "/SOAP/IKivData", "soap"},
      {"GET", "/soap/IKivData", "info"},   // the dispatcher takes POST only
      {"post", "/soap", "info"},           // lower-case method text is of type any
      {"POST", "/wsdl/IKivData", "wsdl"},  // the publisher takes every method
      {"GET", "/WSDL", "wsdl"},
      {"GET", "/", "info"},
      {"GET", "/index.html", "info"},
      {"GET", "", "info"},
      {"GET", "/inspection.wsil", "wsil"},
      {"DELETE", "/anything", "info"},
      // The literal binding's routes, beside the described ones.
      {"POST", "/literal/soap/IKivData", "literal soap"},
      {"POST", "/LITERAL/SOAP", "literal soap"},
      {"GET", "/literal/soap/IKivData", "info"},  // its endpoint takes POST only, too
      {"GET", "/literal/wsdl/IKivData", "literal wsdl"},
      {"PUT", "/literal/wsdl", "literal wsdl"},
      {"GET", "/literal", "info"},
      {"POST", "/literal/other", "info"},
      {"POST", "/soap/literal/soap", "soap"},
      {"GET", "/wsdl/literal/wsdl", "wsdl"},
  };
  for (const Case& c : cases) {
    const auto a = Run(FakeHttpRequest{.method = c.method, .path = c.path});
    EXPECT_EQ(a.content, c.answer) << c.method << " " << c.path;
    EXPECT_EQ(a.status, 200) << c.method << " " << c.path;
  }
}

TEST_F(RoutesTest, PrefixedPathsRouteWithoutTheirFirstSegment) {
  const auto a = Run(FakeHttpRequest{.method = "POST", .path = "/kivdata.KivData/soap/IKivData",
                                     .prefixed = true});
  EXPECT_EQ(a.content, "soap");
}

TEST_F(RoutesTest, ErrorInTheDefaultActionGivesTheEscapedInternalErrorPage) {
  const auto a = Run(FakeHttpRequest{.path = "/x.KivData/boom", .prefixed = true});
  EXPECT_EQ(a.result_signature, 0xD402u);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.status_line, "500 Internal Server Error");
  EXPECT_EQ(a.content,
            "<html><body><h1>Internal Application Error</h1>\r\n"
            "<p>broken &lt;b&gt;page&lt;/b&gt; &amp; more\r\n"
            "<p><hr width=\"100%\"><i>/x.KivData/boom</i></body></html>");
}

TEST_F(RoutesTest, RequestPathCannotInjectMarkup) {
  const auto a = Run(FakeHttpRequest{.path = "/boom<script>"});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.content.find("<script>"), std::string::npos);
  EXPECT_NE(a.content.find("<i>/boom&lt;script&gt;</i>"), std::string::npos);
}

}  // namespace
}  // namespace kiv::web
