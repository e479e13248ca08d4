// Refuses, before the parser sees it, a document whose shape exceeds the limits of
// limits.h (EXmlParseError). Internal to the XML library.
#pragma once

#include <string_view>

namespace kiv::xml {

void CheckShapes(std::string_view bytes);

}  // namespace kiv::xml
