// The SOAP data module without a database: the provider lookup and list, the reading of
// any-type parameters, and out and in-out values, through the real endpoint with a module
// that exports one provider.
#include <gtest/gtest.h>

#include <memory>

#include "support/fake_request.h"
#include "xml/xml.h"
#include "soap/app_server_intf.h"
#include "soap/app_server_module.h"
#include "soap/soap_dispatcher.h"
#include "soap/wsdl_builder.h"

namespace kiv::soap {
namespace {

using testing::Answer;
using testing::FakeRequest;

// Answers every operation from the values it was given, so a response shows what was read.
class EchoProvider : public Provider {
 public:
  // Adding 1 to MaxErrors and "+" to OwnerData makes the outgoing values differ from the incoming
  // ones: 4 comes back as ErrorCount 5, and "o" as "o+". A value that was dropped on the way in or
  // out would show in the response.
  AnyValue ApplyUpdates(const AnyValue& Delta, int MaxErrors, Out<int> ErrorCount,
                        Var<AnyValue> OwnerData) override {
    ErrorCount.value = MaxErrors + 1;
    OwnerData.value.xml += "+";
    return Delta;
  }
  // RecsOut repeats Count and Params is replaced by CommandText, so the response reveals how those
  // two inputs were read; the Params that came in are lost.
  AnyValue GetRecords(int Count, Out<int> RecsOut, int, const std::string& CommandText,
                      Var<AnyValue> Params, Var<AnyValue> OwnerData) override {
    RecsOut.value = Count;
    Params.value = AnyValue{CommandText};
    OwnerData.value.xml += "+";
    return AnyValue{"records"};
  }
  // Returns the value untouched, which lets the any-type cases below compare what was read with
  // what was sent.
  AnyValue DataRequest(const AnyValue& Data) override { return Data; }
  AnyValue GetParams(Var<AnyValue> OwnerData) override { return OwnerData.value; }
  AnyValue RowRequest(const AnyValue& Row, int, Var<AnyValue>) override { return Row; }
  void Execute(const std::string&, Var<AnyValue>, Var<AnyValue>) override {}
};

class ProviderModule : public TSoapDataModule {
 public:
  // echo_ is a member and is complete before this body runs, so it can be handed to
  // RegisterProvider here. All five entries share it. A third argument of false keeps a name from
  // being exported.
  ProviderModule() {
    RegisterProvider("prov", echo_);
    RegisterProvider("hidden", echo_, false);
    RegisterProvider("dup", echo_, false);  // the first equal name decides
    // This entry is exported, so "dup" still appears in the name list, although a call by that
    // name meets the hidden entry first and fails.
    RegisterProvider("dup", echo_);
    RegisterProvider("another", echo_);
  }

 private:
  EchoProvider echo_;
};

TEST(SoapDataModule, ProviderLookupAndList) {
  ProviderModule module;
  AnyValue owner;
  EXPECT_EQ(module.SAS_GetParams("prov", Var<AnyValue>{owner}), owner);
  const struct {
    const char* name;
    const char* message;
  } failures[] = {
      {"Prov", "Provider not exported: Prov"},  // compared with case
      {"hidden", "Provider not exported: hidden"},
      {"dup", "Provider not exported: dup"},
      {"", "Provider not exported: "},
      {"prov ", "Provider not exported: prov "},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    try {
      module.AS_DataRequest(f.name, AnyValue{});
      ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), f.message);
    }
  }
  // Exported names only, sorted.
  EXPECT_EQ(module.SAS_GetProviderNames(), (StringArray{"another", "dup", "prov"}));
  // The any-type form of the list is one string with line feeds between the names and none at the
  // end.
  EXPECT_EQ(module.AS_GetProviderNames().xml, "another\ndup\nprov");
  EXPECT_EQ(TSoapDataModule().SAS_GetProviderNames(), StringArray{});
}

constexpr std::string_view kTypesNs = kPlatformTypesNamespace;

// The root declares the xsd, xsi and SOAP-ENC prefixes, so the bodies can use them without
// declaring them again. body may hold several elements; multi-reference values are placed after
// the call element.
std::string Envelope(const std::string& body) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
         " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
         " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">"
         "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The children of the answer's response or fault element, as "name=text" lines.
std::string Parts(const std::string& content) {
  xml::Document doc = xml::Parse(content);
  std::string out;
  // The path is Envelope, Body, then the response or fault. It takes the first child at each level
  // and so expects an answer without a Header in front of the Body.
  for (const xml::Element& part :
       doc.Root().FirstChildElement().FirstChildElement().ChildElements()) {
    // With these two left out, a fault comes down to a single faultstring line.
    if (part.LocalName() == "faultactor" || part.LocalName() == "faultcode") continue;
    // Parts that hold elements are shown with their tags, others as decoded text, so CDATA content
    // compares without escapes.
    out += part.LocalName() + "=" + (part.HasChildElements() ? part.InnerXml() : part.Text()) + "\n";
  }
  return out;
}

class ProviderEndpoint : public ::testing::Test {
 protected:
  // The interfaces come from InitRemoteDataSoap; the class is then tied to both by guid, so one
  // module class answers the SAS_ and the AS_ names. The factory builds a new ProviderModule each
  // time it is called.
  void SetUp() override {
    InitRemoteDataSoap(registry);
    registry.RegisterInvokableClass(
        {.name = "TProviderModule",
         .own_interfaces = {IAppServerType().guid(), IAppServerSOAPType().guid()}},
        [] { return std::make_shared<ProviderModule>(); });
  }
  // path names the interface to call, and body is only the content of the Body element. Each call
  // makes its own dispatcher over the fixture's registry.
  Answer Post(const std::string& path, const std::string& body) {
    FakeRequest access("POST", path, Envelope(body));
    HTTPSoapDispatcher dispatcher(registry);
    return testing::Run(access, [&](auto& req, auto& resp) {
      return dispatcher.DispatchRequest(req, resp);
    });
  }
  InvokableRegistry registry;
};

TEST_F(ProviderEndpoint, OutAndInOutValuesFollowTheResultOnlyOnSuccess) {
  // ErrorCount is an out parameter, so the 99 sent for it must have no effect; the answer holds 4
  // + 1 = 5.
  Answer a = Post("/soap/IAppServerSOAP",
                  "<SAS_ApplyUpdates><ProviderName>prov</ProviderName><Delta>d</Delta>"
                  "<MaxErrors>4</MaxErrors><ErrorCount>99</ErrorCount><OwnerData>o</OwnerData>"
                  "</SAS_ApplyUpdates>");
  EXPECT_EQ(a.status, 200);
  // The result comes first on the wire, then the out and in-out values in declared order. The WSDL
  // message lists them the other way, with return last.
  EXPECT_NE(a.content.find("<NS1:SAS_ApplyUpdatesResponse xmlns:NS1=\"" + std::string(kTypesNs) +
                           "\"><return xsi:type=\"xsd:anyType\">d</return>"
                           "<ErrorCount xsi:type=\"xsd:int\">5</ErrorCount>"
                           "<OwnerData xsi:type=\"xsd:anyType\">o+</OwnerData>"
                           "</NS1:SAS_ApplyUpdatesResponse>"),
            std::string::npos)
      << a.content;

  // Options, Params and OwnerData are missing from this request, which is no fault: OwnerData
  // starts empty, so only the provider's "+" comes back.
  Answer b = Post("/soap/IAppServer",
                  "<AS_GetRecords><ProviderName>prov</ProviderName><Count>3</Count>"
                  "<CommandText>c</CommandText></AS_GetRecords>");
  EXPECT_EQ(Parts(b.content), "return=records\nRecsOut=3\nParams=c\nOwnerData=+\n");

  // OwnerData was sent, but a fault carries none of the in-out values, so the faultstring is the
  // only line left.
  Answer c = Post("/soap/IAppServer",
                  "<AS_GetRecords><ProviderName>nope</ProviderName><Count>3</Count>"
                  "<OwnerData>o</OwnerData></AS_GetRecords>");
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(Parts(c.content), "faultstring=Provider not exported: nope\n");
}

// Each case is sent as the Data of SAS_DataRequest (plus `extra` elements in the Body),
// which the provider hands back as the result.
TEST_F(ProviderEndpoint, AnyTypeParametersAreReadWhateverTheyHold) {
  // A chain of `hops` references from Data to the element holding "end".
  auto chain = [](int hops) {
    std::string out;
    // Writes hops - 1 elements that each refer to the next, and the last one holds the text. With
    // the reference from Data itself that makes hops references: chain(64) is read, while in
    // chain(65) the step from r63 to r64 would be the 65th and is refused.
    for (int i = 0; i + 1 < hops; ++i)
      out += "<m id=\"r" + std::to_string(i) + "\" href=\"#r" + std::to_string(i + 1) + "\"/>";
    return out + "<m id=\"r" + std::to_string(hops - 1) + "\">end</m>";
  };
  // Declared types are checked, but the text is handed on unchanged: " -42 " keeps its blanks and
  // "1.5E3" its exponent. The exponent is accepted for double and refused for decimal. A type that
  // is unknown but has a declared prefix is read as text; an undeclared prefix is a fault.
  const struct {
    std::string data;
    std::string extra;
    std::string expected;  // the result, or "fault: " and the message
  } cases[] = {
      {"<Data>plain</Data>", "", "plain"},
      {"<Data/>", "", ""},
      {"<Data><![CDATA[<no markup>]]></Data>", "", "<no markup>"},
      {"<Data>a<b x=\"1\">c</b>d</Data>", "", "a<b x=\"1\">c</b>d"},
      {"<Data xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:anyType[2]\">"
       "<item xsi:type=\"xsd:int\">1</item><item><a>b</a></item></Data>",
       "", "<item xsi:type=\"xsd:int\">1</item><item><a>b</a></item>"},
      {"<Data xsi:type=\"t:Thing\" xmlns:t=\"urn:t\">x</Data>", "", "x"},
      {"<Data xsi:type=\"xsd:int\"> -42 </Data>", "", " -42 "},
      {"<Data xsi:type=\"xsd:boolean\">true</Data>", "", "true"},
      {"<Data xsi:type=\"xsd:double\">1.5E3</Data>", "", "1.5E3"},
      {"<Data xsi:type=\"xsd:double\">-INF</Data>", "", "-INF"},
      {"<Data xsi:type=\"xsd:string\">1,5</Data>", "", "1,5"},
      // A null value is empty whatever the element holds or refers to.
      {"<Data xsi:nil=\"true\">ignored</Data>", "", ""},
      {"<Data xsi:nil=\"1\" href=\"#nowhere\"/>", "", ""},
      {"<Data xsi:nil=\"false\">kept</Data>", "", "kept"},
      {"<Data xmlns:i=\"http://www.w3.org/1999/XMLSchema-instance\" i:nil=\"true\">z</Data>", "", ""},
      {"<Data href=\"#v\"/>", "<m id=\"v\" xsi:nil=\"true\">z</m>", ""},
      // Multi-reference values, also through a chain.
      {"<Data href=\"#v\"/>", "<m id=\"v\" xsi:type=\"xsd:string\">shared</m>", "shared"},
      {"<Data href=\"#a\"/>", "<m id=\"a\" href=\"#b\"/><m id=\"b\"><x>end</x></m>", "<x>end</x>"},
      {"<Data href=\"#r0\"/>", chain(64), "end"},
      {"<Data href=\"#r0\"/>", chain(65),
       "fault: The value of parameter 'Data' refers to '#r64' after 64 references, more than a "
       "value may pass through"},
      // What cannot be read.
      {"<Data xsi:type=\"xsd:int\">4x</Data>", "", "fault: ''4x'' is not a valid integer value"},
      {"<Data xsi:type=\"xsd:int\"></Data>", "", "fault: '''' is not a valid integer value"},
      {"<Data xmlns:s=\"http://www.w3.org/1999/XMLSchema\" xsi:type=\"s:long\">1.0</Data>", "",
       "fault: ''1.0'' is not a valid integer value"},
      {"<Data xsi:type=\"xsd:boolean\">yes</Data>", "", "fault: ''yes'' is not a valid boolean value"},
      {"<Data xsi:type=\"xsd:double\">1,5</Data>", "",
       "fault: ''1,5'' is not a valid floating point value"},
      {"<Data xsi:type=\"xsd:decimal\">1e3</Data>", "",
       "fault: ''1e3'' is not a valid floating point value"},
      {"<Data xsi:type=\"q:Thing\">x</Data>", "",
       "fault: The type 'q:Thing' of parameter 'Data' has the undeclared prefix 'q'"},
      {"<Data href=\"#zz\"/>", "",
       "fault: The value of parameter 'Data' refers to '#zz', but no element of the message has "
       "the id 'zz'"},
      {"<Data href=\"cid:part1\"/>", "",
       "fault: The value of parameter 'Data' refers to 'cid:part1', which is not in the message"},
      {"<Data href=\"#a\"/>", "<m id=\"a\" href=\"#b\"/><m id=\"b\" href=\"#a\"/>",
       "fault: The value of parameter 'Data' refers to '#a', which leads back to itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data + c.extra);
    Answer a = Post("/soap/IAppServerSOAP", "<SAS_DataRequest><ProviderName>prov</ProviderName>" +
                                                c.data + "</SAS_DataRequest>" + c.extra);
    // The expected column does two jobs: the marker "fault: " selects status 500 and is cut off by
    // substr(7), its length, before the comparison.
    const bool fault = c.expected.starts_with("fault: ");
    EXPECT_EQ(a.status, fault ? 500 : 200);
    EXPECT_EQ(Parts(a.content),
              fault ? "faultstring=" + c.expected.substr(7) + "\n" : "return=" + c.expected + "\n");
  }
}

// IAppServer's provider list is an any-type value, so its document needs no types section.
TEST(AppServerWsdl, AppServerDocumentHasTheAsNamesAndNoTypes) {
  InvokableRegistry registry;
  InitRemoteDataSoap(registry);
  const std::string text =
      BuildWsdlDocument(*registry.FindByName("IAppServer"), "http://tempuri.org/", {});
  xml::Document doc = xml::Parse(text);
  std::string messages;
  for (const xml::Element& e : doc.Root().ChildElements()) {
    EXPECT_NE(e.LocalName(), "types");
    if (e.LocalName() != "message") continue;
    messages += e.AttributeByLocalName("name").second + ":";
    for (const xml::Element& part : e.ChildElements())
      messages += " " + part.AttributeByLocalName("name").second + " " +
                  part.AttributeByLocalName("type").second;
    messages += "\n";
  }
  // One string for the whole document, so the order of operations, messages and parts counts too.
  // Out values such as RecsOut appear only in a response, in-out values such as Params in both,
  // and AS_Execute has no return part.
  EXPECT_EQ(messages,
            "AS_ApplyUpdates0Request: ProviderName xs:string Delta xs:anyType MaxErrors xs:int "
            "OwnerData xs:anyType\n"
            "AS_ApplyUpdates0Response: ErrorCount xs:int OwnerData xs:anyType return xs:anyType\n"
            "AS_GetRecords1Request: ProviderName xs:string Count xs:int Options xs:int "
            "CommandText xs:string Params xs:anyType OwnerData xs:anyType\n"
            "AS_GetRecords1Response: RecsOut xs:int Params xs:anyType OwnerData xs:anyType "
            "return xs:anyType\n"
            "AS_DataRequest2Request: ProviderName xs:string Data xs:anyType\n"
            "AS_DataRequest2Response: return xs:anyType\n"
            "AS_GetProviderNames3Request:\n"
            "AS_GetProviderNames3Response: return xs:anyType\n"
            "AS_GetParams4Request: ProviderName xs:string OwnerData xs:anyType\n"
            "AS_GetParams4Response: OwnerData xs:anyType return xs:anyType\n"
            "AS_RowRequest5Request: ProviderName xs:string Row xs:anyType RequestType xs:int "
            "OwnerData xs:anyType\n"
            "AS_RowRequest5Response: OwnerData xs:anyType return xs:anyType\n"
            "AS_Execute6Request: ProviderName xs:string CommandText xs:string Params xs:anyType "
            "OwnerData xs:anyType\n"
            "AS_Execute6Response: Params xs:anyType OwnerData xs:anyType\n");
  // The action is the interface's namespace, a # and the method name without the number that the
  // messages carry.
  EXPECT_NE(text.find("soapAction=\"urn:RemoteData-IAppServer#AS_GetRecords\""), std::string::npos);
  EXPECT_NE(text.find("namespace=\"urn:RemoteData-IAppServer\""), std::string::npos);
}

}  // namespace
}  // namespace kiv::soap
