// The block protocol as the service reads it: the input is everything the relay sends on
// one connection. A web module that asks for every kind of request field drives the calls.
#include <cstdint>
#include <string>

#include "fuzz/input_stream.h"
#include "hosting/block_connection.h"
#include "hosting/request_handler.h"

namespace {

class CuriousModule : public kiv::hosting::WebModule {
 public:
  bool DispatchRequest(kiv::hosting::WebRequest& request,
                       kiv::hosting::WebResponse& response) override {
    std::string seen = request.PathInfo() + request.Header("SOAPAction");
    for (auto& [name, value] : request.QueryFields()) seen += name + value;
    seen += request.ReadWholeContent();
    response.SetContent(seen.substr(0, 100));
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kiv::hosting::RequestHandler handler;
  handler.SetWebModuleClass([] { return std::make_unique<CuriousModule>(); });
  kiv::fuzzing::InputStream stream(data, size);
  try {
    kiv::hosting::ServeConnection(stream, handler);
  } catch (const std::exception&) {
    // Ending the connection with an error is the expected answer to bad input.
  }
  return 0;
}
