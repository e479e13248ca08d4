// The executable's identity towards the relay, its registry entry, and the start mode
// that the command line selects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_store.h"

namespace kiv::hosting {

enum class StartMode { Normal, RegisterOnly, UnregisterOnly };

// Examines every argument after the program path: "/x" or "-x" where x equals
// "REGSERVER" or "UNREGSERVER" ignoring case. REGSERVER wins when both are given.
StartMode ParseStartMode(const std::vector<std::string>& args);

// The executable's file name without directory and extension, ".", the class name.
std::string ProgIdFor(std::string_view file_name, std::string_view class_name);

// The full path of the running executable.
std::string ExecutableFileName();

// Writes ProgID = file name under WebApps, first deleting any value with the same
// ProgID and another path or another ProgID with this path (names and paths compared
// ignoring ASCII case). An entry already in place leaves the store untouched.
void RegisterApplication(const RegistryStore& store, const std::string& prog_id,
                         const std::string& file_name);
// Deletes the value named by the ProgID; a missing value is no error.
void UnregisterApplication(const RegistryStore& store, const std::string& prog_id);

// The announcement datagram, in 7-bit ASCII ("?" for anything else).
std::string AnnouncementText(char command, int port, std::string_view prog_id,
                             std::string_view file_name);

}  // namespace kiv::hosting
