// Reading SOAP message packages with attachments (MIME multipart/related): the SOAP
// envelope is the package's root part.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kiv::soap {

// A package that cannot be read.
KIV_DECLARE_EXCEPTION(EMimeError, Exception);

// Whether a content type names a SOAP message package ("multipart/related", with case).
bool IsMimePackage(std::string_view content_type);

// The body of the root part: the part whose Content-ID equals the content type's
// "start" parameter, else the first part.
std::string RootPartOfPackage(std::string_view content_type, std::string_view body);

}  // namespace kiv::soap
