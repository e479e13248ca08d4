#include "service/embedded_database.h"

#include <sqlite3.h>

namespace kiv::service {

void TuneEmbeddedDatabase(const DatabaseSettings& database) {
  if (database.driver != "sqlite") return;
  // The driver links the same shared engine library, so this setting is the one it
  // starts with. After the engine has started the call fails harmlessly.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

}  // namespace kiv::service
