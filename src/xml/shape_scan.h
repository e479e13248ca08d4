// Refuses, before the parser sees it, a document whose shape exceeds the limits of
// limits.h (EXmlParseError). Internal to the XML library.
#pragma once

#include <string_view>

#include "xml/limits.h"

namespace kiv::xml {

void CheckShapes(std::string_view bytes, const SizeLimits& limits);

}  // namespace kiv::xml
