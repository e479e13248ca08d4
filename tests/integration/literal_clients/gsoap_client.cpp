// A client of the document/literal IKivData, over the proxy that gSOAP generates from the
// service's WSDL (wsdl2h, then soapcpp2 -j). Calls one operation at the WSDL's address and
// writes its answer (UTF-8) or "FAULT: " and the fault string to stdout.
//
//   gsoap_client OPERATION [ARGUMENTS...]
#include <cstring>
#include <iostream>
#include <string>

#include "IKivDatabinding.nsmap"
#include "soapIKivDatabindingProxy.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  IKivDatabindingProxy proxy(SOAP_C_UTFSTRING);
  const std::string op = argv[1];
  std::string answer;
  int rc = SOAP_OK;
  if (op == "GetAllData") {
    _ns1__GetAllData request;
    _ns1__GetAllDataResponse response;
    rc = proxy.GetAllData(&request, response);
    answer = response.return_;
  } else if (op == "GetUserData" && argc > 2) {
    _ns1__GetUserData request;
    request.Name = argv[2];
    _ns1__GetUserDataResponse response;
    rc = proxy.GetUserData(&request, response);
    answer = response.return_;
  } else if (op == "MakeXMLStr" && argc > 3) {
    _ns1__MakeXMLStr request;
    request.Node = argv[2];
    request.Value = argv[3];
    _ns1__MakeXMLStrResponse response;
    rc = proxy.MakeXMLStr(&request, response);
    answer = response.return_;
  } else {
    std::cerr << "unknown operation " << op << "\n";
    return 2;
  }
  if (rc != SOAP_OK) {
    const char* fault = proxy.soap_fault_string();
    if (fault == nullptr) {
      proxy.soap_stream_fault(std::cerr);
      return 1;
    }
    answer = std::string("FAULT: ") + fault;
  }
  std::cout << answer;
  return 0;
}
