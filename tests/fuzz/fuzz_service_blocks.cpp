// The block protocol as the service reads it: the input is everything the relay sends on
// one connection. A web module that asks for every kind of request field drives the calls.
#include <algorithm>
#include <cstdint>
#include <string>

#include "hosting/block_connection.h"
#include "hosting/request_handler.h"

namespace {

class InputStream : public kiv::ByteStream {
 public:
  InputStream(const std::uint8_t* data, std::size_t size)
      : data_(reinterpret_cast<const char*>(data)), size_(size) {}
  std::size_t ReadSome(char* buffer, std::size_t size) override {
    // Hand out small pieces so reads that span several arrivals are exercised.
    const std::size_t n = std::min({size, size_ - pos_, std::size_t{7}});
    std::copy_n(data_ + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  void WriteAll(std::string_view) override {}

 private:
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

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
  InputStream stream(data, size);
  try {
    kiv::hosting::ServeConnection(stream, handler);
  } catch (const std::exception&) {
    // Ending the connection with an error is the expected answer to bad input.
  }
  return 0;
}
