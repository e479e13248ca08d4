// The remote data-access interfaces that a SOAP data module serves: IAppServerSOAP and
// IAppServer (the same seven operations, the latter with the "AS_" names), and the
// registrations of the remote data-access SOAP support.
#pragma once

#include <string>

#include "soap/inv_registry.h"
#include "soap/invokable.h"

namespace kiv::soap {

// Declares the remote data-access operations as two abstract interfaces whose methods pair up by
// name and parameter list. The pairs differ in one result: the provider names come back as a
// StringArray here and as a single AnyValue in IAppServer. Both interfaces derive virtually from
// Invokable, so a class that implements the two has one Invokable base and converts to it without
// ambiguity. The two functions at the end give the descriptions that InitRemoteDataSoap registers,
// and those must be kept in step with the signatures.
class IAppServerSOAP : public virtual Invokable {
 public:
  virtual AnyValue SAS_ApplyUpdates(const std::string& ProviderName, const AnyValue& Delta,
                                    int MaxErrors, Out<int> ErrorCount,
                                    Var<AnyValue> OwnerData) = 0;
  virtual AnyValue SAS_GetRecords(const std::string& ProviderName, int Count, Out<int> RecsOut,
                                  int Options, const std::string& CommandText,
                                  Var<AnyValue> Params, Var<AnyValue> OwnerData) = 0;
  virtual AnyValue SAS_DataRequest(const std::string& ProviderName, const AnyValue& Data) = 0;
  virtual StringArray SAS_GetProviderNames() = 0;
  virtual AnyValue SAS_GetParams(const std::string& ProviderName, Var<AnyValue> OwnerData) = 0;
  virtual AnyValue SAS_RowRequest(const std::string& ProviderName, const AnyValue& Row,
                                  int RequestType, Var<AnyValue> OwnerData) = 0;
  virtual void SAS_Execute(const std::string& ProviderName, const std::string& CommandText,
                           Var<AnyValue> Params, Var<AnyValue> OwnerData) = 0;
};

// An implementer of both interfaces can forward each of these methods to its counterpart, as the
// parameters match one for one; TSoapDataModule does so.
class IAppServer : public virtual Invokable {
 public:
  virtual AnyValue AS_ApplyUpdates(const std::string& ProviderName, const AnyValue& Delta,
                                   int MaxErrors, Out<int> ErrorCount,
                                   Var<AnyValue> OwnerData) = 0;
  virtual AnyValue AS_GetRecords(const std::string& ProviderName, int Count, Out<int> RecsOut,
                                 int Options, const std::string& CommandText,
                                 Var<AnyValue> Params, Var<AnyValue> OwnerData) = 0;
  virtual AnyValue AS_DataRequest(const std::string& ProviderName, const AnyValue& Data) = 0;
  // One value has to hold the whole list, so an implementer must fold the names together;
  // TSoapDataModule puts a line break between them.
  virtual AnyValue AS_GetProviderNames() = 0;
  virtual AnyValue AS_GetParams(const std::string& ProviderName, Var<AnyValue> OwnerData) = 0;
  virtual AnyValue AS_RowRequest(const std::string& ProviderName, const AnyValue& Row,
                                 int RequestType, Var<AnyValue> OwnerData) = 0;
  virtual void AS_Execute(const std::string& ProviderName, const std::string& CommandText,
                          Var<AnyValue> Params, Var<AnyValue> OwnerData) = 0;
};

// The reference is to an object that is built on the first call and lasts until the program ends,
// so callers may keep it.
const InterfaceType& IAppServerSOAPType();
const InterfaceType& IAppServerType();

// Registers IAppServer ("urn:RemoteData-IAppServer"), IAppServerSOAP (platform types
// namespace) and the default SOAPAction of IAppServerSOAP.
void InitRemoteDataSoap(InvokableRegistry& registry = InvRegistry());

}  // namespace kiv::soap
