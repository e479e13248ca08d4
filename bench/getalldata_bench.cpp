// GetAllData over a large ForwardMail, from the database to the SOAP response envelope, with
// the database's own raw fetch of the same rows beside it as the floor. Each benchmark
// reports the process's peak resident memory; run one benchmark per process (getalldata.sh
// does) so the peaks do not mix.
//
// KIVDATA_BENCH_DB: the SQLite file. KIVDATA_DB_* (driver=postgresql ...) switch the ODBC
// benchmarks to a server; the native floor is SQLite's only.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "hosting/request_access.h"
#include "hosting/web_request.h"
#include "platform/config.h"
#include "platform/odbc.h"
#include "service/deployment.h"
#include "service/embedded_database.h"
#include "service/kivdata_impl.h"
#include "service/registrations.h"
#include "soap/inv_registry.h"
#include "soap/soap_dispatcher.h"

namespace {

kiv::DatabaseSettings Settings() {
  kiv::Config config = kiv::LoadConfig("");  // KIVDATA_DB_* apply
  if (config.database.driver == "sqlite") {
    const char* db = std::getenv("KIVDATA_BENCH_DB");
    if (db) config.database.path = db;
  }
  kiv::service::TuneEmbeddedDatabase(config.database);  // the engine set up as the server does
  kiv::SetDeploymentSettings(config.database, config.regional);
  return config.database;
}

void ReportPeak(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The floor: SQLite's own API, every value as text, nothing kept.
void BM_RawSqlite(benchmark::State& state) {
  const char* path = std::getenv("KIVDATA_BENCH_DB");
  if (!path) {
    state.SkipWithError("KIVDATA_BENCH_DB not set");
    return;
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr);
  std::size_t bytes = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select * from ForwardMail", -1, &st, nullptr);
    const int columns = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < columns; ++i) {
        sqlite3_column_text(st, i);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      }
    }
    sqlite3_finalize(st);
  }
  benchmark::DoNotOptimize(bytes);
  sqlite3_close(db);
  ReportPeak(state);
}
BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond);

// The same rows through the driver: one login, every value read as text.
void BM_RawOdbc(benchmark::State& state) {
  const kiv::DatabaseSettings s = Settings();
  std::size_t bytes = 0;
  for (auto _ : state) {
    kiv::odbc::Connection c;
    c.Connect(kiv::service::ConnectionString(s), kiv::service::DriverTextCalls(s));
    kiv::odbc::Statement st(c);
    st.ExecDirect("select * from ForwardMail");
    const auto columns = st.DescribeColumns().size();
    while (st.Fetch()) {
      for (std::size_t i = 1; i <= columns; ++i) bytes += st.GetAscii(static_cast<int>(i)).value_or("").size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  ReportPeak(state);
}
BENCHMARK(BM_RawOdbc)->Unit(benchmark::kMillisecond);

// The operation itself: data module, value texts, record list text (escaped, in pieces, as the
// SOAP answer takes it).
void BM_GetAllData(benchmark::State& state) {
  Settings();
  std::size_t size = 0;
  for (auto _ : state) {
    size = 0;
    for (const std::string& piece : kiv::TKivData().EscapedAllData()) size += piece.size();
  }
  state.counters["text_MB"] = static_cast<double>(size) / 1e6;
  ReportPeak(state);
}
BENCHMARK(BM_GetAllData)->Unit(benchmark::kMillisecond);

// A transport that keeps the answer's source and reads it slice by slice, as the standalone
// server's transport does (escaping what is left to escape).
class SlicingAccess : public kiv::hosting::RequestAccess {
 public:
  explicit SlicingAccess(const std::string& envelope) : envelope_(envelope) {}
  std::string Variable(int index) override {
    if (index == kiv::hosting::kVarMethod) return "POST";
    if (index == kiv::hosting::kVarPathInfo) return "/soap/IKivData";
    if (index == kiv::hosting::kVarContentLength) return std::to_string(envelope_.size());
    if (index == kiv::hosting::kVarContent) return envelope_;
    return "";
  }
  std::string Header(std::string_view) override { return ""; }
  std::string ReadContent(int) override { return ""; }
  int WriteContent(std::string_view bytes) override {
    size += bytes.size();
    return static_cast<int>(bytes.size());
  }
  int WriteContentSource(std::unique_ptr<kiv::hosting::ContentSource> source) override {
    for (std::string_view slice = source->Next(); !slice.empty(); slice = source->Next())
      size += slice.size();
    return 0;
  }
  bool WriteHeaders(int code, std::string_view, std::string_view) override {
    status = code;
    return true;
  }
  bool IsPathPrefixed() override { return false; }

  std::size_t size = 0;
  int status = 0;

 private:
  const std::string& envelope_;
};

// End to end inside the process: request envelope in, response envelope out through the
// encoded endpoint.
void BM_SoapResponse(benchmark::State& state) {
  Settings();
  kiv::soap::InvokableRegistry registry;
  kiv::service::InitSoapRegistrations(registry);
  kiv::soap::HTTPSoapDispatcher dispatcher(registry);
  const std::string request =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
      "<NS1:GetAllData xmlns:NS1=\"urn:KivDataIntf-IKivData\"/></SOAP-ENV:Body>"
      "</SOAP-ENV:Envelope>";
  std::size_t size = 0;
  for (auto _ : state) {
    SlicingAccess access(request);
    kiv::hosting::WebRequest web_request(access);
    kiv::hosting::WebResponse response(web_request, access);
    dispatcher.DispatchRequest(web_request, response);
    response.SendResponse();
    if (access.status != 200) {
      state.SkipWithError("the call failed");
      return;
    }
    size = access.size;
  }
  state.counters["envelope_MB"] = static_cast<double>(size) / 1e6;
  ReportPeak(state);
}
BENCHMARK(BM_SoapResponse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
