// Unit KivDataIntf: the record data service interface IKivData.
#pragma once

#include <string>

#include "soap/inv_registry.h"
#include "soap/invokable.h"

namespace kiv::service {

// The record list texts are declared as strings and come already escaped, as they are built.
class IKivData : public virtual soap::Invokable {
 public:
  virtual soap::EscapedString GetAllData() = 0;
  virtual soap::EscapedString GetUserData(const std::string& Name) = 0;
  virtual std::string MakeXMLStr(const std::string& Node, const std::string& Value) = 0;
};

const soap::InterfaceType& IKivDataType();

// Registers IKivData without a namespace, so it gets "urn:KivDataIntf-IKivData".
void InitKivDataIntf(soap::InvokableRegistry& registry = soap::InvRegistry());

}  // namespace kiv::service
