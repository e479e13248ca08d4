/*
 * Routes the remote data-access operations to the providers registered with the module. A derived
 * class fills the list through RegisterProvider; each SAS_ operation then takes the lock, and
 * those that name a provider find it with FindProvider and return what it returns. The AS_
 * operations hold no logic of their own beyond forwarding, except that the provider names are
 * joined into one text. The list and the lock are the only state they share.
 */
#include "soap/app_server_module.h"

#include <algorithm>

#include "platform/errors.h"

namespace kiv::soap {

// Stores a bare pointer, so the provider must outlive the module's last operation. A name already
// present is not refused: the new entry goes to the end, where FindProvider never reaches it.
void TSoapDataModule::RegisterProvider(std::string name, Provider& provider, bool exported) {
  std::lock_guard guard(lock_);
  providers_.push_back(ProviderEntry{std::move(name), &provider, exported});
}

Provider& TSoapDataModule::FindProvider(const std::string& name) {
  // The operations call this with the lock already held by the same thread, which works only
  // because the mutex is recursive.
  std::lock_guard guard(lock_);
  // Exact comparison: equal under a case-sensitive comparison means the same characters.
  for (const ProviderEntry& entry : providers_) {
    if (entry.name != name) continue;
    if (entry.exported) return *entry.provider;
    // The search ends at the first equal name even when that entry is not exported. With "Orders"
    // registered first as hidden and then as exported, a lookup of "Orders" fails.
    break;
  }
  // An unknown name and a hidden provider end here alike, so the caller gets the same message for
  // both.
  throw Error("Provider not exported: " + name);
}

AnyValue TSoapDataModule::SAS_ApplyUpdates(const std::string& ProviderName, const AnyValue& Delta,
                                           int MaxErrors, Out<int> ErrorCount,
                                           Var<AnyValue> OwnerData) {
  // Taken before the lookup and held until the provider returns, so the list cannot change during
  // the call and a provider may call back into the module on the same thread.
  std::lock_guard guard(lock_);
  return FindProvider(ProviderName).ApplyUpdates(Delta, MaxErrors, ErrorCount, OwnerData);
}

AnyValue TSoapDataModule::SAS_GetRecords(const std::string& ProviderName, int Count,
                                         Out<int> RecsOut, int Options,
                                         const std::string& CommandText, Var<AnyValue> Params,
                                         Var<AnyValue> OwnerData) {
  std::lock_guard guard(lock_);
  return FindProvider(ProviderName)
      .GetRecords(Count, RecsOut, Options, CommandText, Params, OwnerData);
}

AnyValue TSoapDataModule::SAS_DataRequest(const std::string& ProviderName, const AnyValue& Data) {
  std::lock_guard guard(lock_);
  return FindProvider(ProviderName).DataRequest(Data);
}

StringArray TSoapDataModule::SAS_GetProviderNames() {
  std::lock_guard guard(lock_);
  StringArray names;
  for (const ProviderEntry& entry : providers_)
    if (entry.exported) names.push_back(entry.name);
  // Registration order is lost here. The sort compares characters by code, so "Zebra" comes before
  // "apple".
  std::sort(names.begin(), names.end());
  return names;
}

AnyValue TSoapDataModule::SAS_GetParams(const std::string& ProviderName,
                                        Var<AnyValue> OwnerData) {
  std::lock_guard guard(lock_);
  return FindProvider(ProviderName).GetParams(OwnerData);
}

AnyValue TSoapDataModule::SAS_RowRequest(const std::string& ProviderName, const AnyValue& Row,
                                         int RequestType, Var<AnyValue> OwnerData) {
  std::lock_guard guard(lock_);
  return FindProvider(ProviderName).RowRequest(Row, RequestType, OwnerData);
}

void TSoapDataModule::SAS_Execute(const std::string& ProviderName, const std::string& CommandText,
                                  Var<AnyValue> Params, Var<AnyValue> OwnerData) {
  std::lock_guard guard(lock_);
  FindProvider(ProviderName).Execute(CommandText, Params, OwnerData);
}

// IAppServer runs the same operations. Its failures leave as the same exceptions, so the
// endpoint answers them with a fault that carries the failure's message unchanged.

AnyValue TSoapDataModule::AS_ApplyUpdates(const std::string& ProviderName, const AnyValue& Delta,
                                          int MaxErrors, Out<int> ErrorCount,
                                          Var<AnyValue> OwnerData) {
  // No lock is taken here, since the SAS_ method takes it for the whole operation.
  return SAS_ApplyUpdates(ProviderName, Delta, MaxErrors, ErrorCount, OwnerData);
}

AnyValue TSoapDataModule::AS_GetRecords(const std::string& ProviderName, int Count,
                                        Out<int> RecsOut, int Options,
                                        const std::string& CommandText, Var<AnyValue> Params,
                                        Var<AnyValue> OwnerData) {
  return SAS_GetRecords(ProviderName, Count, RecsOut, Options, CommandText, Params, OwnerData);
}

AnyValue TSoapDataModule::AS_DataRequest(const std::string& ProviderName, const AnyValue& Data) {
  return SAS_DataRequest(ProviderName, Data);
}

AnyValue TSoapDataModule::AS_GetProviderNames() {
  AnyValue value;
  // The loop runs over a returned copy of the names, so the lock is already released by then.
  for (const std::string& name : SAS_GetProviderNames()) {
    // The break goes between names and not after the last: "A" and "B" give "A\nB".
    if (!value.xml.empty()) value.xml += '\n';
    value.xml += name;
  }
  return value;
}

AnyValue TSoapDataModule::AS_GetParams(const std::string& ProviderName,
                                       Var<AnyValue> OwnerData) {
  return SAS_GetParams(ProviderName, OwnerData);
}

AnyValue TSoapDataModule::AS_RowRequest(const std::string& ProviderName, const AnyValue& Row,
                                        int RequestType, Var<AnyValue> OwnerData) {
  return SAS_RowRequest(ProviderName, Row, RequestType, OwnerData);
}

void TSoapDataModule::AS_Execute(const std::string& ProviderName, const std::string& CommandText,
                                 Var<AnyValue> Params, Var<AnyValue> OwnerData) {
  SAS_Execute(ProviderName, CommandText, Params, OwnerData);
}

}  // namespace kiv::soap
