// The remote data-access interfaces of TKivDataMD over SOAP, with the service's own
// registrations: each call gets a fresh module that connects to the database (see
// db_fixture.h) and is gone when the call is answered.
#include <gtest/gtest.h>

#include <filesystem>

#include "xml/xml.h"
#include "service/data_module.h"
#include "service/db_fixture.h"
#include "service/registrations.h"
#include "support/fake_request.h"
#include "soap/soap_dispatcher.h"

namespace kiv {
namespace {

using soap::testing::Answer;
using soap::testing::FakeRequest;
using soap::testing::kResponseHead;

const std::string kTypesNs = soap::kPlatformTypesNamespace;
const std::string kAppServerSoapAction = kTypesNs + "-IAppServerSOAP";


std::string Response(const std::string& op, const std::string& ns, const std::string& ret) {
  return std::string(kResponseHead) +
         "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
         "<NS1:" + op + "Response xmlns:NS1=\"" + ns + "\">" + ret + "</NS1:" + op +
         "Response></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The whole fault envelope: nothing but the message, no out or in-out values.
std::string Fault(const std::string& message) {
  return std::string(kResponseHead) +
         "<SOAP-ENV:Body><SOAP-ENV:Fault><faultactor></faultactor>"
         "<faultcode>SOAP-ENV:Server</faultcode><faultstring>" + xml::EscapeText(message) +
         "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string Envelope(const std::string& body) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
         " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
         "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

const std::string kEmptyArray =
    "<return xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[0]\"></return>";

// One operation as each of the three interfaces is called: by the path of IKivDataMD, by
// the one SOAPAction of IAppServerSOAP (whatever the path), and by the path of IAppServer
// with the "AS_" name. `body` holds "%" where the operation's name goes.
struct Route {
  const char* path;
  const char* action;
  const char* prefix;
};
const Route kRoutes[] = {
    {"/soap/IKivDataMD", nullptr, "SAS_"},
    {"/soap/anything", kAppServerSoapAction.c_str(), "SAS_"},
    {"/soap/IAppServer", nullptr, "AS_"},
};

std::string Named(std::string body, const std::string& name) {
  for (std::size_t at; (at = body.find('%')) != std::string::npos;) body.replace(at, 1, name);
  return body;
}

class RemoteDataOps : public test::DbTest {
 protected:
  void SetUp() override {
    test::DbTest::SetUp();
    service::InitSoapRegistrations(registry_);
  }
  Answer Post(const std::string& path, const std::string& body, const char* action = nullptr) {
    FakeRequest access("POST", path, Envelope(body));
    if (action) access.WithHeader("SOAPAction", action);
    soap::HTTPSoapDispatcher dispatcher(registry_);
    return soap::testing::Run(access, [&](auto& req, auto& resp) {
      return dispatcher.DispatchRequest(req, resp);
    });
  }
  soap::InvokableRegistry registry_;
};
KIV_DB_BACKENDS(RemoteDataOps);

TEST_P(RemoteDataOps, ProviderNamesAreAnEmptyArray) {
  const struct {
    Route route;
    std::string expected;
  } cases[] = {
      {kRoutes[0], Response("SAS_GetProviderNames", "urn:Unit4-IKivDataMD", kEmptyArray)},
      {kRoutes[1], Response("SAS_GetProviderNames", kTypesNs, kEmptyArray)},
      {kRoutes[2], Response("AS_GetProviderNames", "urn:RemoteData-IAppServer",
                            "<return xsi:type=\"xsd:anyType\"></return>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.path);
    Answer a = Post(c.route.path, Named("<%GetProviderNames/>", c.route.prefix), c.route.action);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(a.content, c.expected);
    ExpectNoSessionLeft();
  }
}

TEST_P(RemoteDataOps, EveryOtherOperationFailsItsProviderLookup) {
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      // The queries are no providers.
      {"<%GetRecords><ProviderName>sd1</ProviderName><Count>-1</Count><RecsOut>5</RecsOut>"
       "<Options>0</Options><CommandText>select 1</CommandText><Params xsi:nil=\"true\"/>"
       "<OwnerData><a><b>1</b></a></OwnerData></%GetRecords>",
       "Provider not exported: sd1"},
      {"<%Execute><ProviderName></ProviderName><CommandText>drop table ForwardMail</CommandText>"
       "</%Execute>",
       "Provider not exported: "},
      {"<%ApplyUpdates><ProviderName>sc</ProviderName><Delta href=\"#d\"/>"
       "<MaxErrors>0</MaxErrors><ErrorCount>3</ErrorCount><OwnerData>o</OwnerData>"
       "</%ApplyUpdates><d id=\"d\" xsi:type=\"xsd:base64Binary\">AAEC</d>",
       "Provider not exported: sc"},
      {"<%DataRequest><Data>x</Data></%DataRequest>", "Provider not exported: "},
      {"<%GetParams><ProviderName>SD2</ProviderName></%GetParams>", "Provider not exported: SD2"},
      {"<%RowRequest><ProviderName>&lt;p&gt; &amp; 'q'</ProviderName><Row/>"
       "<RequestType>1</RequestType></%RowRequest>",
       "Provider not exported: <p> & 'q'"},
  };
  for (const auto& c : cases) {
    for (const Route& route : kRoutes) {
      SCOPED_TRACE(Named(c.body, route.prefix) + " " + route.path);
      Answer a = Post(route.path, Named(c.body, route.prefix), route.action);
      EXPECT_EQ(a.status, 500);
      EXPECT_EQ(a.content, Fault(c.message));
    }
  }
  ExpectNoSessionLeft();
}

TEST_P(RemoteDataOps, EachCallConnectsAnewAndLeavesNothing) {
  Answer first = Post("/soap/IKivDataMD", "<SAS_GetProviderNames/>");
  EXPECT_EQ(first.status, 200);
  ExpectNoSessionLeft();
  if (kind_ != "sqlite") return;
  // Nothing of the first call's module remains to answer the second: it logs in again.
  std::string message;
  std::filesystem::remove(settings_.path);
  try {
    TKivDataMD module;
  } catch (const std::exception& e) {
    message = e.what();
  }
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(Post("/soap/IKivDataMD", "<SAS_GetProviderNames/>").content, Fault(message));
}

// With the database out of reach every call fails while its module is created, with the
// database client's message; a request that cannot be read fails before that.
TEST(RemoteDataUnreachable, FaultsCarryTheConnectionFailure) {
  DatabaseSettings settings;
  settings.driver = "sqlite";
  settings.path = "/nonexistent-kivdata-dir/forwardmail.db";
  SetDeploymentSettings(settings, test::TestRegional());
  std::string message;
  try {
    TKivDataMD module;
  } catch (const std::exception& e) {
    message = e.what();
  }
  ASSERT_FALSE(message.empty());

  soap::InvokableRegistry registry;
  service::InitSoapRegistrations(registry);
  auto post = [&](const Route& route, const std::string& body) {
    FakeRequest access("POST", route.path, Envelope(Named(body, route.prefix)));
    if (route.action) access.WithHeader("SOAPAction", route.action);
    soap::HTTPSoapDispatcher dispatcher(registry);
    return soap::testing::Run(access, [&](auto& req, auto& resp) {
      return dispatcher.DispatchRequest(req, resp);
    });
  };
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.path);
    Answer names = post(route, "<%GetProviderNames/>");
    EXPECT_EQ(names.status, 500);
    EXPECT_EQ(names.content, Fault(message));
    EXPECT_EQ(post(route, "<%GetRecords><ProviderName>sd1</ProviderName></%GetRecords>").content,
              Fault(message));
    EXPECT_EQ(post(route, "<%DataRequest><Data href=\"#gone\"/></%DataRequest>").content,
              Fault("The value of parameter 'Data' refers to '#gone', but no element of the "
                    "message has the id 'gone'"));
  }
}

}  // namespace
}  // namespace kiv
