// The registry store parser: any text either parses or raises ERegistryError, and what
// parses formats back to text that parses to the same document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/registry_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kiv::RegistryDocument doc;
  try {
    doc = kiv::ParseRegistry(text, "fuzz.reg");
  } catch (const kiv::ERegistryError&) {
    return 0;
  }
  const std::string formatted = kiv::FormatRegistry(doc);
  if (kiv::FormatRegistry(kiv::ParseRegistry(formatted, "fuzz.reg")) != formatted) std::abort();
  return 0;
}
