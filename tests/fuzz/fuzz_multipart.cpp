// The multipart/related reader: the first line of the input is the content type, the rest
// the body. Either the root part comes back or EMimeError is raised.
#include <cstdint>
#include <string_view>

#include "soap/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto newline = all.find('\n');
  const std::string_view type = all.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? "" : all.substr(newline + 1);
  if (!kiv::soap::IsMimePackage(type)) return 0;
  try {
    kiv::soap::RootPartOfPackage(type, body);
  } catch (const kiv::soap::EMimeError&) {
  }
  return 0;
}
