/*
 * Describes the record data interface to the SOAP layer, tying each operation name to its member
 * function and parameter names, and registers that one shared description in the registry given.
 */
#include "service/kivdata_intf.h"

namespace kiv::service {

const soap::InterfaceType& IKivDataType() {
  using soap::Method;
  static const soap::InterfaceType type(
      "IKivData", "KivDataIntf", "{F6CAC251-0C7D-428C-B757-EE6EAE2469C0}", nullptr,
      {
          Method("GetAllData", &IKivData::GetAllData),
          Method("GetUserData", &IKivData::GetUserData, {"Name"}),
          Method("MakeXMLStr", &IKivData::MakeXMLStr, {"Node", "Value"}),
      });
  return type;
}

void InitKivDataIntf(soap::InvokableRegistry& registry) {
  registry.RegisterInterface(IKivDataType());
}

}  // namespace kiv::service
