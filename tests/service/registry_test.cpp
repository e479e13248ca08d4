/*
 * Checks how InvokableRegistry records interfaces and classes, and how a SOAP request finds its
 * interface by URL path or by SOAPAction. The fixture's tests start from the service's real
 * registrations; the plain tests build small registries to show how classes are joined to
 * interfaces and how objects are made. Order matters in both: interfaces are returned in
 * registration order, and the first class that offers an interface keeps it.
 */
#include <gtest/gtest.h>

#include "service/kivdata_intf.h"
#include "service/registrations.h"
#include "soap/app_server_intf.h"
#include "soap/inv_registry.h"
#include "soap/wsdl_publish.h"

namespace kiv::soap {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { service::InitSoapRegistrations(registry); }
  InvokableRegistry registry;
};

// Fixes the names, namespaces, actions and classes that clients of the service see, in
// registration order.
TEST_F(RegistryTest, RegistrationsGiveOrderNamespacesAndClasses) {
  const std::string types = kPlatformTypesNamespace;
  struct Row {
    const char* name;
    std::string ns;
    std::string action_of_op;  // SOAPAction of operation "Op"
    const char* cls;
  };
  // Two forms of action occur. The interfaces in the types namespace have a default action, the
  // namespace plus "-" and the interface name, which ignores the operation; for the others it is
  // the namespace, "#" and the operation.
  const std::vector<Row> expected = {
      {"IWSDLPublish", types, types + "-IWSDLPublish", "TWSDLPublish"},
      {"IKivData", "urn:KivDataIntf-IKivData", "urn:KivDataIntf-IKivData#Op", "TKivData"},
      {"IAppServer", "urn:RemoteData-IAppServer", "urn:RemoteData-IAppServer#Op", "TKivDataMD"},
      {"IAppServerSOAP", types, types + "-IAppServerSOAP", "TKivDataMD"},
      {"IKivDataMD", "urn:Unit4-IKivDataMD", "urn:Unit4-IKivDataMD#Op", "TKivDataMD"},
  };
  auto entries = registry.Interfaces();
  // Both lists are indexed together below, so a difference in length has to end the test here.
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(entries[i].name, expected[i].name);
    EXPECT_EQ(entries[i].ns, expected[i].ns);
    EXPECT_EQ(ActionOfOperation(entries[i], "Op"), expected[i].action_of_op);
    EXPECT_EQ(entries[i].implementing_class, expected[i].cls);
  }
  // Asks by interface type instead of by entry; the action must be formed in the same way.
  EXPECT_EQ(registry.GetActionURIOfOperation(service::IKivDataType(), "MakeXMLStr"),
            "urn:KivDataIntf-IKivData#MakeXMLStr");
  EXPECT_EQ(entries[0].documentation, "Lists all the PortTypes published by this Service");
  // The types namespace is an absolute URI.
  EXPECT_NE(types.find(':'), std::string::npos);
}

// Only the text after the last slash is compared, and it must match a whole name.
// "/soap/IKivData/" therefore finds nothing, its last segment being empty, and IAppServer is not
// confused with IAppServerSOAP.
TEST_F(RegistryTest, PathLookupUsesLastSegmentIgnoringCase) {
  struct Case {
    const char* path;
    const char* found;  // nullptr = nothing
  };
  const Case cases[] = {
      {"/soap/IKivData", "IKivData"},  {"/soap/ikivdata", "IKivData"},
      {"IKIVDATA", "IKivData"},        {"/soap/IKivData/", nullptr},
      {"/soap/IAppServer", "IAppServer"}, {"/soap/IAppServerSOAP", "IAppServerSOAP"},
      {"/soap/Whatever", nullptr},     {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto entry = registry.FindByPath(c.path);
    if (c.found == nullptr) {
      // An empty result converts to false, which is how the lookups report that nothing matched.
      EXPECT_FALSE(entry);
    } else {
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->name, c.found);
    }
  }
}

// Traced for the quoted case: the quotes go first, then everything from "#" on, and
// "urn:KivDataIntf-IKivData" is left to compare. The operation is not checked at this stage, so
// NoSuchOperation still finds the interface. Unlike the path lookup, case counts.
TEST_F(RegistryTest, SoapActionLookupStripsQuotesCutsAtHashAndKeepsCase) {
  const std::string types = kPlatformTypesNamespace;
  struct Case {
    std::string action;
    const char* found;
  };
  const Case cases[] = {
      {"urn:KivDataIntf-IKivData", "IKivData"},
      {"urn:KivDataIntf-IKivData#GetAllData", "IKivData"},
      {"urn:KivDataIntf-IKivData#NoSuchOperation", "IKivData"},
      {"\"urn:KivDataIntf-IKivData\"", "IKivData"},
      {"\"urn:KivDataIntf-IKivData#GetAllData\"", "IKivData"},
      {"urn:kivdataintf-ikivdata", nullptr},
      {"\"", nullptr},
      {"urn:Other#GetAllData", nullptr},
      {types + "-IAppServerSOAP", "IAppServerSOAP"},
      {types + "-IWSDLPublish#x", "IWSDLPublish"},
      {"urn:Unit4-IKivDataMD#SAS_GetProviderNames", "IKivDataMD"},
      // Interfaces with a default action are not found by their namespace.
      {types, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    auto entry = registry.FindBySoapAction(c.action);
    if (c.found == nullptr) {
      EXPECT_FALSE(entry);
    } else {
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->name, c.found);
    }
  }
}

// Registering an interface again changes nothing: no sixth entry appears, and the new namespace is
// ignored.
TEST_F(RegistryTest, SecondRegistrationKeepsFirstEntry) {
  registry.RegisterInterface(service::IKivDataType(), {.ns = "urn:changed"});
  auto entries = registry.Interfaces();
  EXPECT_EQ(entries.size(), 5u);
  EXPECT_EQ(registry.GetNamespace(service::IKivDataType()), "urn:KivDataIntf-IKivData");
}

// The smallest object a constructor or factory can return; the test only counts how often one is
// made.
struct Thing : Invokable {};

TEST(InvokableRegistry, ClassesAssignFirstComeAndNeedInterfaces) {
  // The name "App" becomes part of the namespace generated for an interface registered without
  // one, giving urn:App-KivDataIntf-IKivData below.
  InvokableRegistry registry("App");
  // The inner handler checks the message and must throw again, or EXPECT_THROW would see no
  // exception.
  EXPECT_THROW(
      {
        try {
          registry.RegisterInvokableClass({.name = "TNone"});
        } catch (const EInvRegistryError& e) {
          EXPECT_STREQ(e.what(), "Invokable Class TNone implements no interfaces");
          throw;
        }
      },
      EInvRegistryError);
  // A class that declares nothing itself is judged by its parent's list.
  int made_by_first = 0, made_by_factory = 0;
  registry.RegisterInvokableClass(
      {.name = "TFirst", .parent_interfaces = {service::IKivDataType().guid()},
       .constructor = [&] { ++made_by_first; return std::make_shared<Thing>(); }});
  // Offers the same interface as TFirst but comes later, so it does not become the implementing
  // class. It passes its maker as a separate factory argument, not as the constructor field, which
  // NewObject reports through its flag.
  registry.RegisterInvokableClass(
      {.name = "TSecond", .own_interfaces = {service::IKivDataType().guid()}},
      [&] { ++made_by_factory; return std::make_shared<Thing>(); });
  // The interface is registered after both classes on purpose: the link between them must not
  // depend on the interface being known first.
  registry.RegisterInterface(service::IKivDataType());
  auto entry = registry.FindByPath("IKivData");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->implementing_class, "TFirst");
  EXPECT_EQ(entry->ns, "urn:App-KivDataIntf-IKivData");

  // Starts as the opposite of what is expected, so the check also proves that NewObject writes the
  // flag.
  bool by_factory = true;
  EXPECT_TRUE(registry.NewObject("TFirst", &by_factory));
  EXPECT_FALSE(by_factory);
  EXPECT_TRUE(registry.NewObject("TSecond", &by_factory));
  EXPECT_TRUE(by_factory);
  EXPECT_FALSE(registry.NewObject("TUnknown"));
  // Counts of one show that registering a class makes no object; only NewObject runs the
  // callbacks.
  EXPECT_EQ(made_by_first, 1);
  EXPECT_EQ(made_by_factory, 1);
}

// No class has been registered here, so the interfaces appear in the full list but not in the one
// limited to those with a class.
TEST(InvokableRegistry, InterfaceWithoutClassIsListedOnlyAmongAll) {
  InvokableRegistry registry;
  service::InitKivDataIntf(registry);
  InitRemoteDataSoap(registry);
  EXPECT_EQ(registry.Interfaces().size(), 3u);
  EXPECT_TRUE(registry.InterfacesWithClass().empty());
}

}  // namespace
}  // namespace kiv::soap
