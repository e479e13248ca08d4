/*
 * Builds WSDL documents for the registered service interfaces and checks them part by part. Each
 * test gets a registry filled by InitSoapRegistrations; Build looks an interface up in it and
 * returns the document as text, which is then searched directly for what parsing would hide, such
 * as attribute order, or parsed and walked with Child, Attr and Messages. The last test compares
 * what TWSDLPublish returns with the builder's own output over the same registry.
 */
#include <gtest/gtest.h>

#include "xml/xml.h"
#include "service/kivdata_intf.h"
#include "service/registrations.h"
#include "soap/wsdl_builder.h"
#include "soap/wsdl_publish.h"

namespace kiv::soap {
namespace {

// Finds only attributes without a namespace; a prefixed one, such as the arrayType attribute
// checked further down, has to be read with its namespace through Attribute.
std::string Attr(const xml::Element& e, const char* name) { return e.Attribute(name, "").second; }

// "name: part type, part type" per message.
std::vector<std::string> Messages(const xml::Element& root) {
  std::vector<std::string> out;
  for (const xml::Element& m : root.ChildElements()) {
    if (m.LocalName() != "message") continue;
    // Each part ends in a comma, so a message without parts is just its name and a colon, as in
    // "GetAllData0Request:".
    std::string line = Attr(m, "name") + ":";
    for (const xml::Element& p : m.ChildElements())
      line += " " + Attr(p, "name") + " " + Attr(p, "type") + ",";
    out.push_back(line);
  }
  return out;
}

// index counts only children whose local name matches, because && evaluates index-- after the name
// test. With index 1 the first match compares 1 with 0 and is passed over, and the second is
// returned. With no match the result is a default Element, which tests as false.
xml::Element Child(const xml::Element& e, const char* name, int index = 0) {
  for (const xml::Element& c : e.ChildElements())
    if (c.LocalName() == name && index-- == 0) return c;
  return xml::Element();
}

class WsdlTest : public ::testing::Test {
 protected:
  void SetUp() override { service::InitSoapRegistrations(registry); }
  // name has to be registered, as the lookup result is dereferenced without a test.
  std::string Build(const char* name, const std::string& tns = "http://tempuri.org/",
                    std::vector<WsdlPort> ports = {{"P", "http://h/soap/x"}}) {
    return BuildWsdlDocument(*registry.FindByName(name), tns, ports);
  }
  InvokableRegistry registry;
};

TEST_F(WsdlTest, KivDataDocument) {
  std::string text = Build("IKivData", "http://tempuri.org/",
                           {{"IKivDataPort", "http://h:81/s/soap/IKivData"}});
  // rfind from position 0 can match only at the start, so this pins the exact prologue and the
  // order of the namespace declarations.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<definitions "
                       "xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
                       "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" name=\"IKivDataservice\" "
                       "targetNamespace=\"http://tempuri.org/\" xmlns:tns=\"http://tempuri.org/\" "
                       "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" "
                       "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                       "xmlns:mime=\"http://schemas.xmlsoap.org/wsdl/mime/\">\n",
                       0),
            0u)
      << text;
  xml::Document doc = xml::Parse(text);
  xml::Element root = doc.Root();
  EXPECT_FALSE(Child(root, "types"));
  // The number is the operation's zero-based position in the interface, so MakeXMLStr, the third
  // operation, has messages ending in 2.
  EXPECT_EQ(Messages(root), (std::vector<std::string>{
                                "GetAllData0Request:",
                                "GetAllData0Response: return xs:string,",
                                "GetUserData1Request: Name xs:string,",
                                "GetUserData1Response: return xs:string,",
                                "MakeXMLStr2Request: Node xs:string, Value xs:string,",
                                "MakeXMLStr2Response: return xs:string,",
                            }));
  xml::Element port_type = Child(root, "portType");
  EXPECT_EQ(Attr(port_type, "name"), "IKivData");
  xml::Element op = Child(port_type, "operation", 2);
  EXPECT_EQ(Attr(op, "name"), "MakeXMLStr");
  EXPECT_EQ(Attr(Child(op, "input"), "message"), "tns:MakeXMLStr2Request");
  EXPECT_EQ(Attr(Child(op, "output"), "message"), "tns:MakeXMLStr2Response");

  xml::Element binding = Child(root, "binding");
  EXPECT_EQ(Attr(binding, "name"), "IKivDatabinding");
  EXPECT_EQ(Attr(binding, "type"), "tns:IKivData");
  // The SOAP extension element has the same local name as the WSDL binding around it, so it is
  // taken as the first child.
  xml::Element soap_binding = binding.FirstChildElement();
  EXPECT_EQ(soap_binding.LocalName(), "binding");
  EXPECT_EQ(Attr(soap_binding, "style"), "rpc");
  EXPECT_EQ(Attr(soap_binding, "transport"), "http://schemas.xmlsoap.org/soap/http");
  // One SOAP binding element plus three operations.
  EXPECT_EQ(binding.ChildElements().size(), 4u);
  xml::Element bop = Child(binding, "operation", 1);
  EXPECT_EQ(Attr(Child(bop, "operation"), "soapAction"), "urn:KivDataIntf-IKivData#GetUserData");
  xml::Element body = Child(Child(bop, "output"), "body");
  EXPECT_EQ(Attr(body, "use"), "encoded");
  EXPECT_EQ(Attr(body, "encodingStyle"), "http://schemas.xmlsoap.org/soap/encoding/");
  EXPECT_EQ(Attr(body, "namespace"), "urn:KivDataIntf-IKivData");

  xml::Element service = Child(root, "service");
  EXPECT_EQ(Attr(service, "name"), "IKivDataservice");
  ASSERT_EQ(service.ChildElements().size(), 1u);
  xml::Element port = Child(service, "port");
  EXPECT_EQ(Attr(port, "name"), "IKivDataPort");
  EXPECT_EQ(Attr(port, "binding"), "tns:IKivDatabinding");
  EXPECT_EQ(Attr(Child(port, "address"), "location"), "http://h:81/s/soap/IKivData");
}

TEST_F(WsdlTest, DataModuleDocumentDefinesStringArray) {
  std::string text = Build("IKivDataMD");
  xml::Document doc = xml::Parse(text);
  xml::Element root = doc.Root();
  const std::string types_ns = kPlatformTypesNamespace;
  EXPECT_NE(text.find(" xmlns:mime=\"http://schemas.xmlsoap.org/wsdl/mime/\" xmlns:ns1=\"" +
                      types_ns + "\">"),
            std::string::npos);
  xml::Element schema = Child(Child(root, "types"), "schema");
  ASSERT_TRUE(schema);
  // Index 1 asks for a second schema; there must be only one.
  EXPECT_FALSE(Child(Child(root, "types"), "schema", 1));
  EXPECT_EQ(Attr(schema, "targetNamespace"), types_ns);
  xml::Element type = Child(schema, "complexType");
  EXPECT_EQ(Attr(type, "name"), "TWideStringDynArray");
  xml::Element restriction = Child(Child(type, "complexContent"), "restriction");
  EXPECT_EQ(Attr(restriction, "base"), "soapenc:Array");
  xml::Element attribute = Child(restriction, "attribute");
  EXPECT_EQ(Attr(attribute, "ref"), "soapenc:arrayType");
  EXPECT_EQ(attribute.Attribute("arrayType", "http://schemas.xmlsoap.org/wsdl/").second,
            "xs:string[]");

  auto messages = Messages(root);
  // Seven operations with two messages each: operation n has its request at 2n and its response at
  // 2n + 1, so SAS_GetProviderNames3 is at 6 and 7.
  ASSERT_EQ(messages.size(), 14u);
  EXPECT_EQ(messages[0], "SAS_ApplyUpdates0Request: ProviderName xs:string, Delta xs:anyType, "
                         "MaxErrors xs:int, OwnerData xs:anyType,");
  // ErrorCount is an out value and is missing from the request, while OwnerData goes both ways.
  // The result comes last.
  EXPECT_EQ(messages[1], "SAS_ApplyUpdates0Response: ErrorCount xs:int, OwnerData xs:anyType, "
                         "return xs:anyType,");
  EXPECT_EQ(messages[6], "SAS_GetProviderNames3Request:");
  EXPECT_EQ(messages[7], "SAS_GetProviderNames3Response: return ns1:TWideStringDynArray,");
  // There is no return part, as the operation has no result.
  EXPECT_EQ(messages[13], "SAS_Execute6Response: Params xs:anyType, OwnerData xs:anyType,");
  EXPECT_EQ(Attr(Child(Child(Child(root, "binding"), "operation", 0), "operation"), "soapAction"),
            "urn:Unit4-IKivDataMD#SAS_ApplyUpdates");
  EXPECT_EQ(Attr(Child(Child(Child(Child(root, "binding"), "operation"), "input"), "body"),
                 "namespace"),
            "urn:Unit4-IKivDataMD");
}

TEST_F(WsdlTest, EmptyTargetNamespaceAndNoPorts) {
  std::string text = Build("IAppServerSOAP", "", {});
  EXPECT_EQ(text.find("targetNamespace=\"\""), std::string::npos);
  EXPECT_EQ(text.find("xmlns:tns"), std::string::npos);
  xml::Document doc = xml::Parse(text);
  // The service element is still written without ports, but stays empty.
  EXPECT_FALSE(Child(doc.Root(), "service").HasChildNodes());
  // The default action is the SOAPAction of every operation.
  EXPECT_EQ(Attr(Child(Child(Child(doc.Root(), "binding"), "operation", 4), "operation"),
                 "soapAction"),
            std::string(kPlatformTypesNamespace) + "-IAppServerSOAP");
}

TEST_F(WsdlTest, WsdlPublishOperations) {
  TWSDLPublish publish(registry);
  EXPECT_EQ(publish.GetPortTypeList(),
            (StringArray{"IWSDLPublish", "IKivData", "IAppServer", "IAppServerSOAP", "IKivDataMD"}));
  // The lookup ignores case, and the published document has no target namespace and no ports. An
  // unknown name gives an empty string instead of an exception.
  EXPECT_EQ(publish.GetWSDLForPortType("ikivdata"), Build("IKivData", "", {}));
  EXPECT_EQ(publish.GetWSDLForPortType("INone"), "");
  StringArray systems = publish.GetTypeSystemsList();
  ASSERT_EQ(systems.size(), 2u);
  EXPECT_EQ(systems[1], kPlatformTypesNamespace);
  std::string xsd = publish.GetXSDForTypeSystem(kPlatformTypesNamespace);
  xml::Document schema = xml::Parse(xsd);
  EXPECT_EQ(schema.Root().LocalName(), "schema");
  EXPECT_EQ(Attr(schema.Root().FirstChildElement(), "name"), "TWideStringDynArray");
  EXPECT_EQ(publish.GetXSDForTypeSystem("urn:none"), "");
}

}  // namespace
}  // namespace kiv::soap
