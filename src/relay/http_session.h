// One HTTP connection: reads requests one after another with the HTTP library, answers
// each (the listing, a forwarded request or an error page) and logs it.
#pragma once

#include "platform/socket.h"

namespace kiv::relay {

class RelayServer;

// Serves `socket` until the client closes it, it stays silent too long, a request
// asks to close, or the relay stops.
void ServeHttpConnection(RelayServer& server, Socket socket);

// A raw answer for a connection the relay cannot take on (too many connections).
void RefuseConnection(Socket& socket);

}  // namespace kiv::relay
