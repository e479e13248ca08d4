// The one call path of both bindings, with a small service of its own: the status, the
// fault code and what the transport is told, and the lifetime of the called object.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "support/fake_request.h"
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

}  // namespace
}  // namespace kiv::soap
