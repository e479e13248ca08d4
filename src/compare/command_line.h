// The command line of kivdata-compare, and the small config file it may name.
#pragma once

#include <string>
#include <vector>

#include "compare/inputs.h"
#include "compare/replay.h"

namespace kiv::compare {

struct CommandLine {
  bool help = false;
  bool version = false;
  bool progress = true;
  RunOptions run;
  InputOptions input;
  std::vector<std::string> inputs;
  std::string json, junit, html;
};

extern const char* const kUsage;

// Throws EConfigError naming the option, or the config file and line, at fault.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// Reads a config file of "key = value" lines ("#" starts a comment): ignore-header, noise and
// unsafe-operation, each as often as needed.
void ReadConfigFile(const std::string& file, RunOptions& run);

}  // namespace kiv::compare
