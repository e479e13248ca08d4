// The platform's description interface IWSDLPublish, its implementing class
// TWSDLPublish, and the WSDL publisher's registrations.
#pragma once

#include <string>

#include "soap/inv_registry.h"
#include "soap/invokable.h"

namespace kiv::soap {

class IWSDLPublish : public virtual Invokable {
 public:
  virtual StringArray GetPortTypeList() = 0;
  virtual std::string GetWSDLForPortType(const std::string& PortType) = 0;
  virtual StringArray GetTypeSystemsList() = 0;
  virtual std::string GetXSDForTypeSystem(const std::string& TypeSystem) = 0;
};

const InterfaceType& IWSDLPublishType();

// Serves IWSDLPublish from the registry; no target namespace, no ports, no hooks.
class TWSDLPublish : public IWSDLPublish {
 public:
  explicit TWSDLPublish(const InvokableRegistry& registry) : registry_(registry) {}

  StringArray GetPortTypeList() override;
  std::string GetWSDLForPortType(const std::string& PortType) override;
  StringArray GetTypeSystemsList() override;
  std::string GetXSDForTypeSystem(const std::string& TypeSystem) override;

 private:
  const InvokableRegistry& registry_;
};

// Registers IWSDLPublish (platform types namespace, its documentation), its default
// SOAPAction, and the class TWSDLPublish.
void InitWsdlPublisher(InvokableRegistry& registry = InvRegistry());

}  // namespace kiv::soap
