/*
 * Builds the run-time descriptions of the two remote data-access interfaces and enters them in a
 * registry. Each description ties an operation's name to its member function pointer and its
 * parameter names. Both live in function-local statics, so they are built on the first call and
 * later calls hand out the same object. InitRemoteDataSoap fetches both that way, which means
 * registration also triggers their construction.
 */
#include "soap/app_server_intf.h"

namespace kiv::soap {

const InterfaceType& IAppServerSOAPType() {
  using I = IAppServerSOAP;
  // The strings in each list follow the order of the C++ parameters. The compiler cannot notice
  // two swapped names, so a change to a signature in the header must be repeated here by hand.
  static const InterfaceType type(
      "IAppServerSOAP", "RemoteData", "{7D3C1B52-6F0E-4B8A-9C21-3E5A4D8F0B61}", nullptr,
      {
          Method("SAS_ApplyUpdates", &I::SAS_ApplyUpdates,
                 {"ProviderName", "Delta", "MaxErrors", "ErrorCount", "OwnerData"}),
          Method("SAS_GetRecords", &I::SAS_GetRecords,
                 {"ProviderName", "Count", "RecsOut", "Options", "CommandText", "Params",
                  "OwnerData"}),
          Method("SAS_DataRequest", &I::SAS_DataRequest, {"ProviderName", "Data"}),
          Method("SAS_GetProviderNames", &I::SAS_GetProviderNames),
          Method("SAS_GetParams", &I::SAS_GetParams, {"ProviderName", "OwnerData"}),
          Method("SAS_RowRequest", &I::SAS_RowRequest,
                 {"ProviderName", "Row", "RequestType", "OwnerData"}),
          Method("SAS_Execute", &I::SAS_Execute,
                 {"ProviderName", "CommandText", "Params", "OwnerData"}),
      });
  return type;
}

const InterfaceType& IAppServerType() {
  using I = IAppServer;
  // Same lists as above under the other prefix; a parameter renamed in one table usually has to
  // change in both.
  static const InterfaceType type(
      "IAppServer", "RemoteData", "{2B94E0A7-51C3-4F6D-8E0B-9A17C6D3E248}", nullptr,
      {
          Method("AS_ApplyUpdates", &I::AS_ApplyUpdates,
                 {"ProviderName", "Delta", "MaxErrors", "ErrorCount", "OwnerData"}),
          Method("AS_GetRecords", &I::AS_GetRecords,
                 {"ProviderName", "Count", "RecsOut", "Options", "CommandText", "Params",
                  "OwnerData"}),
          Method("AS_DataRequest", &I::AS_DataRequest, {"ProviderName", "Data"}),
          Method("AS_GetProviderNames", &I::AS_GetProviderNames),
          Method("AS_GetParams", &I::AS_GetParams, {"ProviderName", "OwnerData"}),
          Method("AS_RowRequest", &I::AS_RowRequest,
                 {"ProviderName", "Row", "RequestType", "OwnerData"}),
          Method("AS_Execute", &I::AS_Execute,
                 {"ProviderName", "CommandText", "Params", "OwnerData"}),
      });
  return type;
}

void InitRemoteDataSoap(InvokableRegistry& registry) {
  registry.RegisterInterface(IAppServerType(), {.ns = "urn:RemoteData-IAppServer"});
  registry.RegisterInterface(IAppServerSOAPType(), {.ns = kPlatformTypesNamespace});
  // The action text is the namespace with "-IAppServerSOAP" appended. Only this interface gets a
  // default action here.
  registry.RegisterDefaultSoapAction(IAppServerSOAPType(),
                                     std::string(kPlatformTypesNamespace) + "-IAppServerSOAP");
}

}  // namespace kiv::soap
