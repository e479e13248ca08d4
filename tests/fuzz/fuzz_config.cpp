// The settings file parser: any text loads or raises EConfigError.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/config.h"
#include "platform/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process; the process id keeps parallel fuzzing jobs off each other's file.
  static const std::string path = "/tmp/kivdata-fuzz-config-" + std::to_string(::getpid()) + ".ini";
  // Opening with "wb" empties the file, so nothing remains of a longer earlier input.
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  // Any other exception escapes and counts as a crash.
  try {
    kiv::LoadConfig(path);
  } catch (const kiv::EConfigError&) {
  }
  return 0;
}
