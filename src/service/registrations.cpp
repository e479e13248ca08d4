#include "service/registrations.h"

#include <memory>

#include "service/data_module.h"
#include "service/kivdata_impl.h"
#include "service/kivdata_intf.h"
#include "soap/app_server_intf.h"
#include "soap/wsdl_publish.h"

namespace kiv::service {
namespace {

// The SOAP face of TKivData: one TKivData per call, owned for the call's length.
class KivDataObject final : public IKivData {
 public:
  explicit KivDataObject(TextBufferPool* text_buffers) : impl_(text_buffers) {}
  soap::EscapedString GetAllData() override { return {impl_.EscapedAllData()}; }
  soap::EscapedString GetUserData(const std::string& Name) override {
    return {impl_.EscapedUserData(Name)};
  }
  std::string MakeXMLStr(const std::string& Node, const std::string& Value) override {
    return impl_.MakeXMLStr(Node, Value);
  }

 private:
  TKivData impl_;
};

// A new data module with no owner: creating it connects to the database. The caller's
// reference is its only one, so releasing it frees the module and logs out.
std::shared_ptr<soap::Invokable> NewKivDataMD() { return std::make_shared<TKivDataMD>(); }

}  // namespace

const soap::InterfaceType& IKivDataMDType() {
  static const soap::InterfaceType type("IKivDataMD", "Unit4",
                                        "{131576F5-6C76-4C05-BAC0-2796CBB306C6}",
                                        &soap::IAppServerSOAPType(), {});
  return type;
}

void InitUnit4(soap::InvokableRegistry& registry) {
  registry.RegisterInvokableClass(
      {.name = "TKivDataMD",
       .own_interfaces = {soap::IAppServerType().guid(), soap::IAppServerSOAPType().guid(),
                          IKivDataMDType().guid()}},
      NewKivDataMD);
  registry.RegisterInterface(IKivDataMDType());
}

void InitKivDataImpl(soap::InvokableRegistry& registry, TextBufferPool* text_buffers) {
  registry.RegisterInvokableClass(
      {.name = "TKivData",
       .own_interfaces = {IKivDataType().guid()},
       .constructor = [text_buffers] { return std::make_shared<KivDataObject>(text_buffers); }});
}

void InitSoapRegistrations(soap::InvokableRegistry& registry) {
  soap::InitWsdlPublisher(registry);
  InitKivDataIntf(registry);
  soap::InitRemoteDataSoap(registry);
  InitUnit4(registry);
  InitKivDataImpl(registry);
}

}  // namespace kiv::service
