// Matching of request paths against the stored path patterns of routes.
#pragma once

#include <string>
#include <string_view>

namespace kiv::web {

// The effective pattern of a stored setting: backslashes become "/", and a pattern that
// does not begin with "/" gets one in front ("soap*" -> "/soap*").
std::string EffectivePathPattern(std::string_view stored);

// Whole-path match: "*" any run (also empty), "?" one character, "[set]" one character
// of the set (ranges a-z; "[!set]" one character not in it); everything else matches
// itself ignoring the case of ASCII letters. An unterminated "[" matches itself.
bool MatchesPathPattern(std::string_view pattern, std::string_view path);

}  // namespace kiv::web
