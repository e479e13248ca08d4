// The path pattern matcher: the first input byte splits pattern from path.
#include <cstdint>
#include <string_view>

#include "web/path_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = data[0] % (all.size() + 1);
  kiv::web::MatchesPathPattern(kiv::web::EffectivePathPattern(all.substr(0, split)),
                               all.substr(split));
  return 0;
}
