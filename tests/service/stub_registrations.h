// The service's registrations, in their order, with a stand-in for TKivData: SOAP tests of
// the service's interfaces then run without a database.
#pragma once

#include <utility>

#include "service/kivdata_intf.h"
#include "service/registrations.h"
#include "soap/app_server_intf.h"
#include "soap/inv_registry.h"
#include "soap/wsdl_publish.h"

namespace kiv::service::testing {

// `make_kivdata` makes the stand-in for each call.
inline void RegisterWithStubKivData(soap::InvokableRegistry& registry, soap::Factory make_kivdata) {
  soap::InitWsdlPublisher(registry);
  InitKivDataIntf(registry);
  soap::InitRemoteDataSoap(registry);
  InitUnit4(registry);
  registry.RegisterInvokableClass({.name = "TKivData", .own_interfaces = {IKivDataType().guid()},
                                   .constructor = std::move(make_kivdata)});
}

}  // namespace kiv::service::testing
