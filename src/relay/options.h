// The relay's settings and its command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace kiv::relay {

struct RelayOptions {
  std::string listen_host = "127.0.0.1";
  int listen_port = 8081;                  // 0: the system picks one
  std::uint64_t max_body = 64u << 20;      // larger request bodies get 413
  std::chrono::milliseconds start_timeout{15000};    // wait for a started application
  std::chrono::milliseconds client_timeout{60000};   // silence of an HTTP client, and the
                                                     // most a request head or body may take
  std::chrono::milliseconds service_timeout{300000}; // silence of an application in a request
  std::chrono::milliseconds stop_grace{15000};       // a started application's time to stop
  std::size_t max_connections = 512;       // HTTP connections served at once
  std::size_t max_client_connections = 128; // of them from one client address
  std::string registry_path;               // the registry store
};

struct CommandLine {
  RelayOptions options;
  bool help = false;
  bool version = false;  // --version
};

// Parses the arguments after the program name. Throws EConfigError naming the argument.
// `registry_path` is the store's default path (from the environment).
CommandLine ParseCommandLine(const std::vector<std::string>& args, std::string registry_path);

// What `kivrelay --help` prints.
std::string HelpText();

}  // namespace kiv::relay
