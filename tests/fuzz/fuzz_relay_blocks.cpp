// The block protocol as the relay reads it: the input is everything an application sends
// back while the relay runs one request.
#include <cstdint>

#include "fuzz/input_stream.h"
#include "relay/forwarder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kiv::relay::ForwardRequest request;
  request.method = "POST";
  request.protocol_version = "HTTP/1.1";
  request.url = request.path_info = "/kivdata.KivData/soap/IKivData";
  request.script_name = "/kivdata.KivData";
  request.headers = {{"Content-Type", "text/xml"}, {"SOAPAction", "\"urn:x#y\""}};
  request.body = std::string(100, 'b');
  kiv::fuzzing::InputStream stream(data, size);
  try {
    kiv::relay::RunRequest(stream, request);
  } catch (const std::exception&) {
  }
  return 0;
}
