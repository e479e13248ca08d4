// The service's unit initialisations that fill the invocation registry. main calls them
// explicitly, in this order, since the order of registration is what callers see:
//   soap::InitWsdlPublisher, InitKivDataIntf, soap::InitRemoteDataSoap, InitUnit4,
//   InitKivDataImpl
// (InitSoapRegistrations does exactly that).
#pragma once

#include "soap/inv_registry.h"
#include "soap/invokable.h"

namespace kiv::service {

// IKivDataMD: declared in Unit4, derived from IAppServerSOAP, no operation of its own.
const soap::InterfaceType& IKivDataMDType();

// Unit4: the class TKivDataMD with its factory, then the interface IKivDataMD.
void InitUnit4(soap::InvokableRegistry& registry = soap::InvRegistry());
// KivDataImpl: the class TKivData, implementing IKivData. Its large answers are written into
// buffers from `text_buffers` when given (it must outlive every call and answer).
void InitKivDataImpl(soap::InvokableRegistry& registry = soap::InvRegistry(),
                     TextBufferPool* text_buffers = nullptr);

// All registrations of the process, in their order.
void InitSoapRegistrations(soap::InvokableRegistry& registry = soap::InvRegistry());

}  // namespace kiv::service
