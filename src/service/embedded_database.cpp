#include "service/embedded_database.h"

#include <sqlite3.h>

namespace kiv::service {

void TuneEmbeddedDatabase(const DatabaseSettings& database) {
  if (database.driver != "sqlite") return;
  // The driver links the same shared engine library, so these settings are the ones it
  // starts with. After the engine has started the calls fail harmlessly.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // No lock around every engine call on a connection (each value read took and released
  // one): a connection and its statements are used by one thread at a time, which the
  // connection pool ensures.
  sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
}

}  // namespace kiv::service
