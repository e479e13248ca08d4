// Where the caller check meets the web module: the check's view of a request, the
// answers of a refusal, and the guard of the description routes (WSDL, listings, service
// pages, WS-Inspection) for when `public_descriptions` is off.
#pragma once

#include <memory>
#include <string>

#include "soap/caller_check.h"
#include "web/web_dispatch.h"

namespace kiv::soap {

// The request field that holds the caller's address (both transports fill it).
inline constexpr int kVarRemoteAddress = 21;

// Asks `check` about `request`, a call of `interface_name` ("" for a description: any
// known user may read those) with `token` from the envelope, if read.
Verdict CheckCaller(CallerCheck& check, web::WebRequest& request, std::string_view interface_name,
                    const UsernameToken* token = nullptr);

// Sets a refusal's status and headers (WWW-Authenticate, Retry-After) on `response`.
void ApplyRefusal(const Verdict& verdict, web::WebResponse& response);

// Wraps the description routes of `components` so that they answer only known users
// (HTTP Basic; descriptions have no envelope). The SOAP endpoints check their calls
// themselves.
void GuardDescriptions(web::WebModuleComponents& components, std::shared_ptr<CallerCheck> check);

}  // namespace kiv::soap
