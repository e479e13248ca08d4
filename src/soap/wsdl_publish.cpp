/*
 * Describes the IWSDLPublish interface to the SOAP layer and answers its calls from an invocation
 * registry and the remotable type registry. InitWsdlPublisher ties the two together: it registers
 * the interface and a class whose instances read the very registry they are registered in, at each
 * call.
 */
#include "soap/wsdl_publish.h"

#include "soap/type_registry.h"
#include "soap/wsdl_builder.h"

namespace kiv::soap {

const InterfaceType& IWSDLPublishType() {
  using I = IWSDLPublish;
  // Built on the first call and shared afterwards, so each caller gets a reference to the same
  // object.
  static const InterfaceType type(
      "IWSDLPublish", "WSDLPub", "{A9E5C3D1-2F47-4B86-B0D9-5C1E7F3A6E02}", nullptr,
      {
          Method("GetPortTypeList", &I::GetPortTypeList),
          Method("GetWSDLForPortType", &I::GetWSDLForPortType, {"PortType"}),
          Method("GetTypeSystemsList", &I::GetTypeSystemsList),
          Method("GetXSDForTypeSystem", &I::GetXSDForTypeSystem, {"TypeSystem"}),
      });
  return type;
}

StringArray TWSDLPublish::GetPortTypeList() {
  StringArray names;
  for (const InterfaceEntry& e : registry_.Interfaces()) names.push_back(e.name);
  return names;
}

std::string TWSDLPublish::GetWSDLForPortType(const std::string& PortType) {
  auto entry = registry_.FindByName(PortType);
  // An unknown port type yields an empty string, not an exception.
  if (!entry) return "";
  return BuildWsdlDocument(*entry, "", {});
}

StringArray TWSDLPublish::GetTypeSystemsList() { return RemotableTypes().Namespaces(); }

std::string TWSDLPublish::GetXSDForTypeSystem(const std::string& TypeSystem) {
  return RemotableTypes().SchemaForNamespace(TypeSystem);
}

void InitWsdlPublisher(InvokableRegistry& registry) {
  registry.RegisterInterface(
      IWSDLPublishType(),
      {.ns = kPlatformTypesNamespace,
       .documentation = "Lists all the PortTypes published by this Service"});
  registry.RegisterDefaultSoapAction(IWSDLPublishType(),
                                     std::string(kPlatformTypesNamespace) + "-IWSDLPublish");
  // The constructor captures the registry by reference, so the registry must outlive the
  // registration and the instances made from it.
  registry.RegisterInvokableClass(
      {.name = "TWSDLPublish",
       .own_interfaces = {IWSDLPublishType().guid()},
       .constructor = [&registry] { return std::make_shared<TWSDLPublish>(registry); }});
}

}  // namespace kiv::soap
