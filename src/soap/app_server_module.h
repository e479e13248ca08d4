// The SOAP data module: the base of a data module that serves the remote data-access
// interfaces IAppServerSOAP and IAppServer. It keeps the list of the providers that
// register with it; every operation but the provider list looks its provider up by name
// and hands the call to it. A module holds its own re-entrant lock for the whole of each
// operation. One module serves one call, so the lock never makes a caller wait.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "soap/app_server_intf.h"

namespace kiv::soap {

// A data provider that a module exports to remote clients: the six operations that name a
// provider, without the name.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual AnyValue ApplyUpdates(const AnyValue& Delta, int MaxErrors, Out<int> ErrorCount,
                                Var<AnyValue> OwnerData) = 0;
  virtual AnyValue GetRecords(int Count, Out<int> RecsOut, int Options,
                              const std::string& CommandText, Var<AnyValue> Params,
                              Var<AnyValue> OwnerData) = 0;
  virtual AnyValue DataRequest(const AnyValue& Data) = 0;
  virtual AnyValue GetParams(Var<AnyValue> OwnerData) = 0;
  virtual AnyValue RowRequest(const AnyValue& Row, int RequestType, Var<AnyValue> OwnerData) = 0;
  virtual void Execute(const std::string& CommandText, Var<AnyValue> Params,
                       Var<AnyValue> OwnerData) = 0;
};

class TSoapDataModule : public IAppServerSOAP, public IAppServer {
 public:
  TSoapDataModule() = default;
  TSoapDataModule(const TSoapDataModule&) = delete;
  TSoapDataModule& operator=(const TSoapDataModule&) = delete;

  AnyValue SAS_ApplyUpdates(const std::string& ProviderName, const AnyValue& Delta, int MaxErrors,
                            Out<int> ErrorCount, Var<AnyValue> OwnerData) override;
  AnyValue SAS_GetRecords(const std::string& ProviderName, int Count, Out<int> RecsOut,
                          int Options, const std::string& CommandText, Var<AnyValue> Params,
                          Var<AnyValue> OwnerData) override;
  AnyValue SAS_DataRequest(const std::string& ProviderName, const AnyValue& Data) override;
  StringArray SAS_GetProviderNames() override;
  AnyValue SAS_GetParams(const std::string& ProviderName, Var<AnyValue> OwnerData) override;
  AnyValue SAS_RowRequest(const std::string& ProviderName, const AnyValue& Row, int RequestType,
                          Var<AnyValue> OwnerData) override;
  void SAS_Execute(const std::string& ProviderName, const std::string& CommandText,
                   Var<AnyValue> Params, Var<AnyValue> OwnerData) override;

  AnyValue AS_ApplyUpdates(const std::string& ProviderName, const AnyValue& Delta, int MaxErrors,
                           Out<int> ErrorCount, Var<AnyValue> OwnerData) override;
  AnyValue AS_GetRecords(const std::string& ProviderName, int Count, Out<int> RecsOut,
                         int Options, const std::string& CommandText, Var<AnyValue> Params,
                         Var<AnyValue> OwnerData) override;
  AnyValue AS_DataRequest(const std::string& ProviderName, const AnyValue& Data) override;
  // The names as an any-type value: one line per name, empty without providers.
  AnyValue AS_GetProviderNames() override;
  AnyValue AS_GetParams(const std::string& ProviderName, Var<AnyValue> OwnerData) override;
  AnyValue AS_RowRequest(const std::string& ProviderName, const AnyValue& Row, int RequestType,
                         Var<AnyValue> OwnerData) override;
  void AS_Execute(const std::string& ProviderName, const std::string& CommandText,
                  Var<AnyValue> Params, Var<AnyValue> OwnerData) override;

 protected:
  // Adds `provider` under `name`; the module does not own it. Only an exported provider can
  // be reached by the operations.
  void RegisterProvider(std::string name, Provider& provider, bool exported = true);

 private:
  struct ProviderEntry {
    std::string name;
    Provider* provider;
    bool exported;
  };
  // The exported provider named `name`, compared with case; the first equal name decides.
  // Throws Error "Provider not exported: <name>" otherwise.
  Provider& FindProvider(const std::string& name);

  std::recursive_mutex lock_;
  std::vector<ProviderEntry> providers_;
};

}  // namespace kiv::soap
