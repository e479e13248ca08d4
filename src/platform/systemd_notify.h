// Readiness and state messages to the service manager ("READY=1", "STOPPING=1"), sent
// as one datagram to the socket named by $NOTIFY_SOCKET, as a Type=notify unit expects.
#pragma once

#include <string_view>

namespace kiv {

// Sends `state` when $NOTIFY_SOCKET is set (a path, or "@name" for an abstract socket).
// Returns whether a datagram went out; without the variable there is nothing to do.
bool NotifyServiceManager(std::string_view state);

}  // namespace kiv
