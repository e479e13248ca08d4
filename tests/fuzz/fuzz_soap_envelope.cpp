// The SOAP envelope readers, rpc/encoded and document/literal, on requests addressed to
// IKivData: any bytes either decode to a call or raise an error that becomes a fault; the
// fault text is always written.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/registrations.h"
#include "soap/inv_registry.h"
#include "soap/literal_binding.h"
#include "soap/soap_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto intf = [] {
    kiv::service::InitSoapRegistrations();
    return *kiv::soap::InvRegistry().FindByName("IKivData");
  }();
  const std::string_view envelope(reinterpret_cast<const char*>(data), size);
  try {
    kiv::soap::ReadRequest(std::string(envelope), intf);
  } catch (const std::exception& e) {
    kiv::soap::WriteInvocationFault(e);
  }
  try {
    kiv::soap::ReadLiteralRequest(std::string(envelope), intf, "");
  } catch (const std::exception& e) {
    kiv::soap::WriteLiteralFault("Client", e.what());
  }
  return 0;
}
