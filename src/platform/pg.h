// A thin RAII layer over libpq, the PostgreSQL client: one connection and its results, and
// statements prepared once per connection and kept with it. The libpq headers stay in
// pg.cpp.
//
// Every libpq call that can fail goes through one checker: a failure raises EDbClientError
// with the server's message (or libpq's, for what happens on the client side) unchanged and
// the SQLSTATE the server gave; a connection that libpq has found broken (a dropped socket,
// a session the server ended) carries class 08 when the server named none.
//
// A connection and its results belong to one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/db_connection.h"

struct pg_conn;
struct pg_result;

namespace kiv::pg {

// The rows of one statement, held whole in memory, as text. Freed on destruction.
class Result {
 public:
  Result() = default;
  explicit Result(pg_result* result) : result_(result) {}

  bool empty() const noexcept { return !result_; }
  int rows() const noexcept;
  int columns() const noexcept;
  // The column's name as the server reports it.
  std::string name(int col) const;
  // The column's type, as the object id of the type (pg_type.oid).
  unsigned type(int col) const noexcept;
  bool null(int row, int col) const noexcept;
  // The value's text as the server wrote it ("" for NULL).
  std::string_view value(int row, int col) const noexcept;

 private:
  friend class Connection;  // checks the status
  struct Free {
    void operator()(pg_result* result) const noexcept;
  };
  std::unique_ptr<pg_result, Free> result_;
};

// Connection keywords and their values for libpq, in order (PQconnectdbParams): no quoting,
// so a value can hold anything.
using ConnInfo = std::vector<std::pair<std::string, std::string>>;

class Connection : public db::Connection {
 public:
  // Logs in. Throws EDbClientError with libpq's message, which never holds the password.
  explicit Connection(const ConnInfo& info);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const noexcept override;
  bool dead() const noexcept override;
  // Only when a transaction is open: after a statement run on its own there is none, and
  // giving the connection back costs no round trip.
  void Rollback() override;

  // Runs `sql`, which has no parameters, and returns its rows.
  Result Exec(const std::string& sql);
  // Runs the statement kept for `key` with `params` as text values ($1, $2, ... in order;
  // the server infers their types). On the key's first use `make_sql` gives the statement,
  // which is prepared on the server and kept for the connection's life. Waits `timeout`
  // seconds at most (0: no limit), then cancels the statement: the server's answer to the
  // cancel is the error; a server that does not answer that either within a few seconds
  // loses the connection.
  Result RunKept(const std::string& key, const std::function<std::string()>& make_sql,
                 const std::vector<const std::string*>& params, int timeout);
  // Forgets the statement kept for `key`: its next run prepares it anew.
  void Forget(const std::string& key) noexcept;

 private:
  // The one result of what was just sent; throws its error.
  Result Finish(int timeout);
  // Waits for the whole answer, up to `timeout` seconds (0: no limit).
  void Await(int timeout);
  [[noreturn]] void ThrowConnectionError(const char* what);
  void Close() noexcept;

  pg_conn* conn_ = nullptr;
  std::unordered_map<std::string, std::string> kept_;  // key -> prepared statement's name
  int prepared_ = 0;                                   // names given so far
};

}  // namespace kiv::pg
