// One-line log messages on stderr, safe to call from any thread.
#pragma once

#include <string_view>

namespace kiv {

void LogLine(std::string_view message);

// What replaces the platform's error box: "Application Error: <type>: <message>".
void ShowApplicationError(std::string_view type_name, std::string_view message);

}  // namespace kiv
