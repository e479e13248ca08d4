// The one call path of both bindings, with a small service of its own: the status, the
// fault code and what the transport is told, and the lifetime of the called object.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/fake_request.h"
#include "platform/text.h"
#include "soap/caller_check.h"
#include "soap/inv_registry.h"
#include "soap/invokable.h"
#include "soap/literal_endpoint.h"
#include "soap/soap_dispatcher.h"

namespace kiv::soap {
namespace {

using testing::FakeRequest;

class IEcho : public Invokable {
 public:
  virtual std::string Say(const std::string& Text) = 0;
};

const InterfaceType& IEchoType() {
  static const InterfaceType type("IEcho", "Echo", "{0E5C0000-0000-4000-8000-00000000EC40}", nullptr,
                                  {Method("Say", &IEcho::Say, {"Text"})});
  return type;
}

std::atomic<int> g_made{0}, g_live{0};

class TEcho : public IEcho {
 public:
  TEcho() { ++g_made, ++g_live; }
  ~TEcho() override { --g_live; }
  std::string Say(const std::string& Text) override {
    if (Text == "fail") throw Error("the echo failed");
    return Text;
  }
};

std::string Envelope(const std::string& body, const std::string& header = "") {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:e=\"urn:Echo-IEcho\">" +
         header + "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

TEST(CallPath, BothBindingsAnswerFaultAndTellTheTransportAlike) {
  InvokableRegistry registry;
  registry.RegisterInterface(IEchoType());
  registry.RegisterInvokableClass({.name = "TEcho", .own_interfaces = {IEchoType().guid()},
                                   .constructor = [] { return std::make_shared<TEcho>(); }});
  const std::string must_understand =
      "<SOAP-ENV:Header><h:Ticket xmlns:h=\"urn:h\" SOAP-ENV:mustUnderstand=\"1\">t</h:Ticket>"
      "</SOAP-ENV:Header>";
  const struct {
    const char* what;
    std::string body;
    const char* encoded_code;  // "" when answered
    const char* literal_code;
    const char* noted;
    int made;  // objects made for the call
  } cases[] = {
      {"answered", Envelope("<e:Say><Text>hi</Text></e:Say>"), "", "", "IEcho#Say", 1},
      // The encoded callers have always been told "Server", whatever the fault.
      {"client fault", Envelope("<e:Nope/>"), "Server", "Client", "IEcho#", 0},
      {"server fault", Envelope("<e:Say><Text>fail</Text></e:Say>"), "Server", "Server", "IEcho#Say", 1},
      {"mustUnderstand", Envelope("<e:Say><Text>hi</Text></e:Say>", must_understand),
       "MustUnderstand", "MustUnderstand", "IEcho#", 0},
  };
  for (const char* binding : {"encoded", "literal"}) {
    const bool literal = std::string(binding) == "literal";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(binding) + ": " + c.what);
      FakeRequest access("POST", literal ? "/literal/soap/IEcho" : "/soap/IEcho", c.body);
      g_made = 0;
      const testing::Answer answer = testing::Run(access, [&](auto& request, auto& response) {
        if (literal) return LiteralSoapDispatcher(registry).DispatchRequest(request, response);
        return HTTPSoapDispatcher(registry).DispatchRequest(request, response);
      });
      const std::string code = literal ? c.literal_code : c.encoded_code;
      EXPECT_EQ(answer.status, code.empty() ? 200 : 500);
      EXPECT_EQ(answer.content_type, "text/xml; charset=\"utf-8\"");
      if (!code.empty()) {
        EXPECT_NE(answer.content.find("<faultcode>SOAP-ENV:" + code + "</faultcode>"),
                  std::string::npos) << answer.content;
      }
      EXPECT_EQ(access.noted, c.noted);
      EXPECT_EQ(access.noted_binding, binding);
      EXPECT_EQ(access.noted_fault_code, code);
      // A request that cannot be read makes no object; every object made is released.
      EXPECT_EQ(g_made, c.made);
      EXPECT_EQ(g_live, 0);
    }
  }
}

// A request that names no interface is answered by the binding's own fault; the transport
// hears of the call, with no interface.
TEST(CallPath, NoInterfaceIsTheBindingsFault) {
  InvokableRegistry registry;
  for (const bool literal : {false, true}) {
    FakeRequest access("POST", literal ? "/literal/soap/INone" : "/soap/INone",
                       Envelope("<e:Say/>"));
    const testing::Answer answer = testing::Run(access, [&](auto& request, auto& response) {
      if (literal) return LiteralSoapDispatcher(registry).DispatchRequest(request, response);
      return HTTPSoapDispatcher(registry).DispatchRequest(request, response);
    });
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(access.noted, "");
    EXPECT_EQ(access.noted_binding, literal ? "literal" : "encoded");
    EXPECT_EQ(access.noted_fault_code, literal ? "Client" : "Server");
  }
}

// With callers checked, both bindings check before any object is made, answer refusals
// with their status, challenge and a fault in the binding's own form, and tell the
// transport who called.
TEST(CallPath, CallersAreCheckedBeforeAnyObjectIsMade) {
  InvokableRegistry registry;
  registry.RegisterInterface(IEchoType());
  registry.RegisterInvokableClass({.name = "TEcho", .own_interfaces = {IEchoType().guid()},
                                   .constructor = [] { return std::make_shared<TEcho>(); }});
  const std::string path = "/tmp/kiv-call-users-" + std::to_string(::getpid());
  // "s3cret" by htpasswd -nbB -C 4; bob may call IKivData only.
  const std::string hash = "$2y$04$YEnWEhgaGRnxqW1mYzhmcO6lJgJYjzOCb9J/yO.MicVxIdKSfOPIa";
  std::ofstream(path) << "alice:" << hash << "\nbob:" << hash << ":IKivData\n";
  AuthSettings settings;
  settings.users_file = path;
  settings.max_failures = 1000;
  auto callers = std::make_shared<CallerCheck>(settings, std::make_shared<UsersFile>(path, nullptr, nullptr), nullptr);
  std::filesystem::remove(path);

  const std::string wsse =
      "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
  const auto token = [&](const std::string& password) {
    return "<SOAP-ENV:Header><wsse:Security SOAP-ENV:mustUnderstand=\"1\" xmlns:wsse=\"" + wsse +
           "\"><wsse:UsernameToken><wsse:Username>alice</wsse:Username><wsse:Password>" + password +
           "</wsse:Password></wsse:UsernameToken></wsse:Security></SOAP-ENV:Header>";
  };
  const std::string say = "<e:Say><Text>hi</Text></e:Say>";
  const auto basic = [](const std::string& pair) { return "Basic " + text::Base64Encode(pair); };
  const struct {
    const char* what;
    std::string body, authorization;
    bool secure;
    int status;
    const char* code;  // the faultcode element's text; "" when answered
    const char* user;
  } cases[] = {
      {"Basic", Envelope(say), basic("alice:s3cret"), true, 200, "", "alice"},
      {"UsernameToken", Envelope(say, token("s3cret")), "", true, 200, "", "alice"},
      {"nothing", Envelope(say), "", true, 401, "SOAP-ENV:Client", ""},
      {"wrong Basic", Envelope(say), basic("alice:guess"), true, 401, "SOAP-ENV:Client", ""},
      {"wrong token", Envelope(say, token("guess")), "", true, 401, "wsse:FailedAuthentication", ""},
      {"not granted", Envelope(say), basic("bob:s3cret"), true, 403, "SOAP-ENV:Client", "bob"},
      {"plain HTTP", Envelope(say), basic("alice:s3cret"), false, 403, "SOAP-ENV:Client", ""},
  };
  for (const bool literal : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(literal ? "literal: " : "encoded: ") + c.what);
      FakeRequest access("POST", literal ? "/literal/soap/IEcho" : "/soap/IEcho", c.body);
      access.WithVar(hosting::kVarProtocolVersion, "HTTP/1.1");
      if (!c.authorization.empty()) access.WithHeader("Authorization", c.authorization);
      access.secure = c.secure;
      g_made = 0;
      const testing::Answer answer = testing::Run(access, [&](auto& request, auto& response) {
        if (literal) return LiteralSoapDispatcher(registry, callers).DispatchRequest(request, response);
        return HTTPSoapDispatcher(registry, callers).DispatchRequest(request, response);
      });
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(g_made, c.status == 200 ? 1 : 0);
      EXPECT_EQ(access.noted_user, c.user);
      EXPECT_EQ(access.header_block.find("WWW-Authenticate: Basic realm=\"KivData\"\r\n") != std::string::npos,
                c.status == 401) << access.header_block;
      if (*c.code) {
        const std::string code = c.code;
        EXPECT_NE(answer.content.find(code + "</faultcode>"), std::string::npos) << answer.content;
        if (code.starts_with("wsse:")) {
          EXPECT_NE(answer.content.find("<faultcode xmlns:wsse=\"" + wsse + "\">"), std::string::npos);
          EXPECT_NE(answer.content.find("<faultstring>The security token could not be authenticated or "
                                        "authorized</faultstring>"), std::string::npos);
        }
      } else {
        EXPECT_NE(answer.content.find(">hi<"), std::string::npos) << answer.content;
      }
    }
    // Without the check, the Security header is one more header nobody understands.
    FakeRequest off("POST", literal ? "/literal/soap/IEcho" : "/soap/IEcho", Envelope(say, token("s3cret")));
    const testing::Answer answer = testing::Run(off, [&](auto& request, auto& response) {
      if (literal) return LiteralSoapDispatcher(registry).DispatchRequest(request, response);
      return HTTPSoapDispatcher(registry).DispatchRequest(request, response);
    });
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(off.noted_fault_code, "MustUnderstand");
  }
}

}  // namespace
}  // namespace kiv::soap
