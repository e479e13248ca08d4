// The block protocol as the relay reads it: the input is everything an application sends
// back while the relay runs one request.
#include <algorithm>
#include <cstdint>

#include "relay/forwarder.h"

namespace {

class InputStream : public kiv::ByteStream {
 public:
  InputStream(const std::uint8_t* data, std::size_t size)
      : data_(reinterpret_cast<const char*>(data)), size_(size) {}
  std::size_t ReadSome(char* buffer, std::size_t size) override {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kiv::relay::ForwardRequest request;
  request.method = "POST";
  request.protocol_version = "HTTP/1.1";
  request.url = request.path_info = "/kivdata.KivData/soap/IKivData";
  request.script_name = "/kivdata.KivData";
  request.headers = {{"Content-Type", "text/xml"}, {"SOAPAction", "\"urn:x#y\""}};
  request.body = std::string(100, 'b');
  InputStream stream(data, size);
  try {
    kiv::relay::RunRequest(stream, request);
  } catch (const std::exception&) {
  }
  return 0;
}
