// Process-wide settings of the embedded database engine that its ODBC driver runs in
// this process.
#pragma once

#include "platform/config.h"

namespace kiv::service {

// Turns off the engine's memory statistics when `database` is the embedded one. The
// engine keeps them behind one global mutex taken on every allocation, so parallel calls
// that read many rows wait on each other there; nothing here reads the statistics. Must
// run before the first connection; later it has no effect.
void TuneEmbeddedDatabase(const DatabaseSettings& database);

}  // namespace kiv::service
