#include "platform/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>

namespace kiv::pg {
namespace {

// A connection libpq found broken: the server's SQLSTATE when it sent one (57P01, a session
// it ended), else connection_failure, so that every such error reads as a lost connection.
constexpr const char* kConnectionFailure = "08006";

// libpq's messages end in a line feed; the text is otherwise passed on unchanged.
std::string Trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// How long a server that missed the deadline has to confirm the cancel.
constexpr std::chrono::seconds kCancelGrace{3};

}  // namespace

// ---- Result --------------------------------------------------------------------------

void Result::Free::operator()(pg_result* result) const noexcept { PQclear(result); }

int Result::rows() const noexcept { return result_ ? PQntuples(result_.get()) : 0; }
int Result::columns() const noexcept { return result_ ? PQnfields(result_.get()) : 0; }
std::string Result::name(int col) const { return PQfname(result_.get(), col); }
unsigned Result::type(int col) const noexcept { return PQftype(result_.get(), col); }
bool Result::null(int row, int col) const noexcept {
  return PQgetisnull(result_.get(), row, col) != 0;
}
std::string_view Result::value(int row, int col) const noexcept {
  return {PQgetvalue(result_.get(), row, col),
          static_cast<std::size_t>(PQgetlength(result_.get(), row, col))};
}

// ---- Connection ----------------------------------------------------------------------

Connection::Connection(const ConnInfo& info) {
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : info) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/0);
  if (!conn_) throw EDbClientError("out of memory connecting to the database", "08001");
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The server's refusals (a wrong password, a database that does not exist) arrive
    // before any statement: libpq gives their text, without a state.
    std::string message = Trimmed(PQerrorMessage(conn_));
    Close();
    throw EDbClientError(std::move(message), "08001");
  }
}

Connection::~Connection() { Close(); }

void Connection::Close() noexcept {
  if (conn_) PQfinish(conn_);  // sends the server a termination message
  conn_ = nullptr;
  kept_.clear();
}

bool Connection::connected() const noexcept { return conn_ != nullptr; }

bool Connection::dead() const noexcept { return !conn_ || PQstatus(conn_) == CONNECTION_BAD; }

void Connection::Rollback() {
  if (!conn_) throw EDbClientError("the database connection is closed", kConnectionFailure);
  if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  Exec("ROLLBACK");
}

void Connection::ThrowConnectionError(const char* what) {
  std::string message = conn_ ? Trimmed(PQerrorMessage(conn_)) : std::string();
  if (message.empty()) message = what;
  throw EDbClientError(std::move(message), kConnectionFailure);
}

Result Connection::Exec(const std::string& sql) {
  if (!conn_) ThrowConnectionError("the database connection is closed");
  if (!PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
    ThrowConnectionError("could not send the statement");
  }
  return Finish(0);
}

Result Connection::RunKept(const std::string& key, const std::function<std::string()>& make_sql,
                           const std::vector<const std::string*>& params, int timeout) {
  if (!conn_) ThrowConnectionError("the database connection is closed");
  auto found = kept_.find(key);
  if (found == kept_.end()) {
    const std::string name = "kiv" + std::to_string(++prepared_);
    // The parameters' types are left to the server, which takes them from what they are
    // compared with: a text compared with a varchar column is a varchar, and an index on
    // the column serves the statement.
    if (!PQsendPrepare(conn_, name.c_str(), make_sql().c_str(), static_cast<int>(params.size()),
                       nullptr)) {
      ThrowConnectionError("could not send the statement");
    }
    Finish(timeout);
    found = kept_.emplace(key, name).first;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string* param : params) values.push_back(param ? param->c_str() : nullptr);
  // Text results: every value becomes text in the answer, and the server's text of each
  // type is what the value text is made from.
  if (!PQsendQueryPrepared(conn_, found->second.c_str(), static_cast<int>(values.size()),
                           values.data(), nullptr, nullptr, /*resultFormat=*/0)) {
    ThrowConnectionError("could not send the statement");
  }
  return Finish(timeout);
}

void Connection::Forget(const std::string& key) noexcept {
  auto found = kept_.find(key);
  if (found == kept_.end()) return;
  // The statement is left on the server, under a name never used again; it goes with the
  // session. Deallocating it would cost a round trip and could fail on its own.
  kept_.erase(found);
}

void Connection::Await(int timeout) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = timeout > 0;
  auto deadline = Clock::now() + std::chrono::seconds(timeout);
  bool cancelled = false;
  while (PQisBusy(conn_)) {
    int wait_ms = -1;
    if (bounded) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        if (cancelled) {
          // Neither the statement nor its cancel got an answer: the session is lost to us.
          Close();
          throw EDbClientError("The database server did not answer within " +
                                   std::to_string(timeout) + " s, nor to the cancel of the "
                                   "statement; the connection was closed",
                               kConnectionFailure);
        }
        // The cancel travels on a connection of its own; the server answers it by failing
        // the statement, which is read below like any other error.
        char message[256] = "";
        if (PGcancel* cancel = PQgetCancel(conn_)) {
          PQcancel(cancel, message, sizeof message);
          PQfreeCancel(cancel);
        }
        cancelled = true;
        deadline = Clock::now() + kCancelGrace;
        continue;
      }
      wait_ms = static_cast<int>(left.count());
    }
    pollfd ready{PQsocket(conn_), POLLIN, 0};
    const int n = poll(&ready, 1, wait_ms);
    if (n < 0 && errno != EINTR) ThrowConnectionError("waiting for the database server failed");
    if (n > 0 && !PQconsumeInput(conn_)) break;  // PQgetResult gives the error
  }
}

Result Connection::Finish(int timeout) {
  Await(timeout);
  // One statement gives one result; the first error wins over anything after it.
  Result first;
  while (PGresult* next = PQgetResult(conn_)) {
    if (first.empty()) {
      first = Result(next);
    } else {
      PQclear(next);
    }
    if (PQisBusy(conn_)) Await(timeout);
  }
  if (first.empty()) ThrowConnectionError("no answer from the database server");
  const ExecStatusType status = PQresultStatus(first.result_.get());
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return first;
  // The server's own message, as it wrote it; libpq's when the failure was on this side.
  const char* primary = PQresultErrorField(first.result_.get(), PG_DIAG_MESSAGE_PRIMARY);
  std::string message = primary ? primary : Trimmed(PQresultErrorMessage(first.result_.get()));
  const char* state = PQresultErrorField(first.result_.get(), PG_DIAG_SQLSTATE);
  std::string sqlstate = state ? state : "";
  if (sqlstate.empty() && dead()) sqlstate = kConnectionFailure;
  throw EDbClientError(std::move(message), std::move(sqlstate));
}

}  // namespace kiv::pg
