// kivdata: the relay-hosted KivData service.
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hosting/access_log.h"
#include "hosting/admin_server.h"
#include "hosting/http_server.h"
#include "hosting/registration.h"
#include "hosting/relay_app.h"
#include "hosting/request_handler.h"
#include "hosting/service_metrics.h"
#include "platform/app_loop.h"
#include "platform/config.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/systemd_notify.h"
#include "platform/module_lock.h"
#include "platform/text.h"
#include "platform/text_buffers.h"
#include "platform/version.h"
#include "service/deployment.h"
#include "service/embedded_database.h"
#include "service/kivdata_intf.h"
#include "service/registrations.h"
#include "soap/app_server_intf.h"
#include "soap/caller_check.h"
#include "soap/inv_registry.h"
#include "soap/literal_binding.h"
#include "soap/web_module_components.h"
#include "soap/wsdl_html_publish.h"
#include "soap/wsdl_publish.h"
#include "web/web_module.h"

namespace {

constexpr char kUsage[] =
    "Usage: kivdata [/regserver | /unregserver] [--config=FILE]\n"
    "       kivdata --http=HOST:PORT [--config=FILE]\n"
    "\n"
    "Serves the KivData SOAP service to the development relay (kivrelay) over the\n"
    "block protocol. On start it registers itself in the relay's registry store and\n"
    "announces its port by UDP to 127.0.0.1; Ctrl-C or SIGTERM stops it.\n"
    "\n"
    "With --http it serves HTTP/1.1 itself on HOST:PORT instead (\"[::1]:8080\" for IPv6,\n"
    "port 0: the system picks one), without relay, registry or announcements. It tells\n"
    "systemd when it is ready ($NOTIFY_SOCKET) and, on SIGTERM, drains: /readyz answers\n"
    "503, for drain_grace every answer closes its connection, then it stops accepting,\n"
    "lets requests in flight finish (see [http] below) and exits with 0.\n"
    "\n"
    "  /regserver, -regserver      register with the relay, then exit (any case)\n"
    "  /unregserver, -unregserver  remove the registration, then exit (any case)\n"
    "  --http=HOST:PORT            serve HTTP on HOST:PORT itself (standalone)\n"
    "  --config=FILE               settings file (else $KIVDATA_CONFIG; else defaults)\n"
    "  --admin=HOST:PORT           the operators' listener (overrides [admin] listen)\n"
    "  --version                   the version\n"
    "  --help                      this text\n"
    "\n";

struct CommandLine {
  std::vector<std::string> args;  // everything after the program path
  std::string config_file;
  std::string http;  // HOST:PORT of the standalone HTTP server; "" = relay-hosted
  std::string admin;  // HOST:PORT of the operators' listener, over [admin] listen
  bool help = false;
  bool version = false;
  // The first argument that looks like an option of ours ("--...") but is none, so that a
  // mistyped one stops the start instead of being ignored.
  std::string unknown_option;
};

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine cl;
  cl.args.assign(argv + 1, argv + argc);
  for (const std::string& a : cl.args) {
    if (a == "--help" || a == "-h") {
      cl.help = true;
    } else if (a == "--version") {
      cl.version = true;
    } else if (kiv::text::StartsWith(a, "--config=")) {
      cl.config_file = a.substr(9);
    } else if (kiv::text::StartsWith(a, "--http=")) {
      cl.http = a.substr(7);
    } else if (kiv::text::StartsWith(a, "--admin=")) {
      cl.admin = a.substr(8);
    } else if (kiv::text::StartsWith(a, "--") && cl.unknown_option.empty()) {
      // The registry switches are "/" or a single "-" and their own check (registration.h).
      cl.unknown_option = a;
    }
  }
  return cl;
}

void ReportStartFailure(const std::exception& e) {
  auto [type, message] = kiv::DescribeException(e);
  kiv::ShowApplicationError(type, message);
}

// The operators' listener with what it reports: the request counts of every interface
// registered by now, the process, and whether the database can be reached.
struct Admin {
  std::unique_ptr<kiv::hosting::ServiceMetrics> metrics;
  std::unique_ptr<kiv::hosting::AdminServer> server;
};

std::vector<kiv::hosting::MeteredInterface> MeteredInterfaces() {
  std::vector<kiv::hosting::MeteredInterface> list;
  for (const kiv::soap::InterfaceEntry& e : kiv::soap::InvRegistry().Interfaces()) {
    kiv::hosting::MeteredInterface& m = list.emplace_back();
    m.name = e.name;
    m.ns = e.default_soap_action.empty() ? e.ns : e.default_soap_action.substr(0, e.default_soap_action.find('#'));
    for (const kiv::soap::MethodInfo* method : e.type->AllMethods()) m.operations.push_back(method->name);
    m.literal = !e.implementing_class.empty() && kiv::soap::HasLiteralBinding(e);
  }
  return list;
}

// The check of SOAP callers when [auth] names a users file (else null). Reads the users
// file now: a fault in it stops the start. Interface names in it must be registered ones.
std::shared_ptr<kiv::soap::CallerCheck> MakeCallerCheck(const kiv::AuthSettings& auth) {
  if (!auth.enabled()) return nullptr;
  auto users = std::make_shared<kiv::soap::UsersFile>(
      auth.users_file,
      [](std::string_view name) { return kiv::soap::InvRegistry().FindByName(name).has_value(); },
      [](const std::string& line) { kiv::LogLine(line); });
  kiv::LogLine("Callers are checked: " + std::to_string(users->Current()->size()) + " users in " +
               auth.users_file);
  return std::make_shared<kiv::soap::CallerCheck>(auth, std::move(users),
                                                  [](const std::string& line) { kiv::LogLine(line); });
}

// `callers`: the caller check, whose refusals /metrics counts; null when off.
// `relay_connections`: the listener's counts when relay-hosted; `http_counts`: the HTTP
// server's when standalone. Either outlives the result.
Admin StartAdmin(const kiv::Config& config, kiv::hosting::RequestHandler& handler,
                 const kiv::TextBufferPool& answer_buffers, const kiv::soap::CallerCheck* callers,
                 const kiv::hosting::ConnectionCounts* relay_connections = nullptr,
                 const kiv::hosting::HttpServerCounts* http_counts = nullptr) {
  Admin admin;
  if (config.admin.listen.empty()) return admin;
  admin.metrics = std::make_unique<kiv::hosting::ServiceMetrics>(MeteredInterfaces());
  handler.AddObserver(admin.metrics.get());
  admin.server = std::make_unique<kiv::hosting::AdminServer>(
      [metrics = admin.metrics.get(), relay_connections, http_counts, &answer_buffers, callers] {
        return metrics->Exposition() + kiv::service::PoolExposition(kiv::DatabasePoolStats()) +
               (relay_connections ? kiv::hosting::RelayConnectionMetrics(*relay_connections) : "") +
               (http_counts ? kiv::hosting::HttpServerMetrics(*http_counts) : "") +
               (callers ? callers->Exposition() : "") +
               kiv::hosting::AnswerBufferMetrics(answer_buffers) + kiv::hosting::LogMetrics() +
               kiv::hosting::ProcessMetrics();
      },
      [] { return kiv::DatabaseProblem(); });
  admin.server->SetReadyDetail(kiv::service::DescribeDatabaseLink(config.database));
  admin.server->Start(kiv::hosting::ParseListenAddress(config.admin.listen));
  kiv::LogLine("Admin listener (/metrics, /healthz, /readyz) on " + admin.server->local_address());
  return admin;
}

// The standalone mode: serves HTTP until SIGINT or SIGTERM, then drains and stops.
// `admin`: the operators' listener, if any, whose /readyz tells of the drain.
void ServeHttp(kiv::hosting::RequestHandler& handler, const kiv::HttpSettings& settings,
               const std::string& address, kiv::AppLoop& main_loop, kiv::hosting::AdminServer* admin,
               kiv::hosting::HttpServerCounts& counts) {
  kiv::hosting::HttpServer server(handler, settings, &counts);
  server.Start(kiv::hosting::ParseListenAddress(address));
  kiv::LogLine("Serving HTTP on " + server.local_address() + " with " +
               std::to_string(settings.threads) + " threads");
  // Lines are written by the log's own thread: flushed here, what the log says of the
  // listeners is there by the time the service manager hears that the service is ready.
  kiv::FlushLog();
  kiv::NotifyServiceManager("READY=1");
  main_loop.Run();
  if (admin) admin->SetDraining();
  kiv::NotifyServiceManager("STOPPING=1");
  kiv::LogLine("Shutting down: answers close their connections; no new connections after " +
               std::to_string(settings.drain_grace) + " s, then requests in flight finish");
  if (!server.Drain()) {
    // A request may still run on a thread of its own: the process ends around it, and
    // the server sees that request's database session end with it.
    kiv::LogLine("Connections still open after " + std::to_string(settings.drain_timeout) +
                 " s were cut; stopped");
    kiv::CloseDatabasePool();
    kiv::FlushLog();
    std::_Exit(0);
  }
  handler.ReleasePool();
  kiv::CloseDatabasePool();
  kiv::LogLine("Stopped");
}

}  // namespace

int main(int argc, char** argv) {
  // Buffers of a megabyte and more get mappings of their own and give their memory back
  // when freed. Smaller ones come from the per-thread arenas, which keep up to 64 MiB free at
  // their top for the next call: with the default 4 MiB, every page of an answer of a few
  // dozen megabytes faulted in anew in every call. The pieces of the largest answers are
  // kept by a pool of their own ([http] keep_answer_bytes; see platform/text_buffers.h).
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  const CommandLine command_line = ParseCommandLine(argc, argv);
  if (!command_line.unknown_option.empty()) {
    std::fprintf(stderr, "kivdata: unknown option %s (kivdata --help lists the options)\n",
                 command_line.unknown_option.c_str());
    return 2;
  }
  if (command_line.help) {
    std::fputs(kUsage, stdout);
    std::fputs(kiv::ConfigHelpText().c_str(), stdout);
    return 0;
  }
  if (command_line.version) {
    std::printf("kivdata %s\n", kiv::VersionText());
    return 0;
  }
  kiv::LogLine(std::string("kivdata ") + kiv::VersionText());

  kiv::Config config;
  try {
    config = kiv::LoadConfig(command_line.config_file);
  } catch (const std::exception& e) {
    ReportStartFailure(e);
    return 1;
  }
  for (const std::string& warning : config.warnings) kiv::LogLine("Warning: " + warning);
  if (!command_line.admin.empty()) config.admin.listen = command_line.admin;
  kiv::SetDeploymentSettings(config.database, config.regional);
  kiv::LogLine(kiv::service::DescribeDatabaseLink(config.database));
  kiv::service::TuneEmbeddedDatabase(config.database);

  // A peer or log reader that goes away must not end the process: writes to it fail
  // with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  // Signals are blocked before any other thread starts, and waited for on a thread of
  // their own: SIGINT and SIGTERM close the "main window". A second one ends the process
  // at once; the "U" announcement has gone out by then, as the exit steps send it first.
  kiv::AppLoop main_loop;
  kiv::QuitOnSignals quit_on_signals(main_loop, [](int) {
    kiv::LogLine("Second signal while stopping: ending now");
    kiv::FlushLog();
    std::_Exit(1);
  });

  // The pieces of large answers; outlives every call and every answer being sent.
  kiv::TextBufferPool answer_buffers(static_cast<std::size_t>(config.http.keep_answer_bytes));

  try {
    // Unit initialisations, in their fixed order: it decides the order of the invocation
    // registry, which callers see.
    // Made once the registrations are done (the users file names interfaces); web module
    // instances, which take it, are made only when requests come.
    std::shared_ptr<kiv::soap::CallerCheck> callers;
    kiv::hosting::RequestHandler request_handler;  // relay support
    const kiv::hosting::ClassFactory class_factory{  // Unit1
        "KivData", kiv::hosting::ExecutableFileName(),
        kiv::hosting::ParseStartMode(command_line.args)};
    kiv::soap::InitWsdlPublisher();
    kiv::soap::PublisherConfig publisher = kiv::soap::PublisherConfigForExecutable(
        class_factory.file_name, config.publisher.target_namespace);
    publisher.public_base_url = config.publisher.public_base_url;
    kiv::web::InitUnit2(request_handler, [publisher, &callers] {
      return kiv::soap::MakeWebModuleComponents(publisher, kiv::soap::InvRegistry(), callers);
    });
    kiv::service::InitKivDataIntf();
    kiv::soap::InitRemoteDataSoap();
    kiv::service::InitUnit4();
    kiv::service::InitKivDataImpl(kiv::soap::InvRegistry(), &answer_buffers);
    callers = MakeCallerCheck(config.auth);

    // The access log sees each request first, so that its time covers the metrics too.
    std::unique_ptr<kiv::hosting::AccessLog> access_log;
    if (kiv::hosting::AccessLog::Wanted(config.log)) {
      access_log = std::make_unique<kiv::hosting::AccessLog>(config.log);
      request_handler.AddObserver(access_log.get());
    }

    if (!command_line.http.empty()) {
      if (class_factory.start_mode != kiv::hosting::StartMode::Normal) {
        throw kiv::EConfigError("--http cannot be combined with /regserver or /unregserver");
      }
      if (!config.file.empty()) kiv::LogLine("Settings from " + config.file);
      kiv::hosting::HttpServerCounts http_counts;
      const Admin admin = StartAdmin(config, request_handler, answer_buffers, callers.get(), nullptr, &http_counts);
      ServeHttp(request_handler, config.http, command_line.http, main_loop, admin.server.get(), http_counts);
      return 0;
    }

    kiv::hosting::RelayApplication application(
        request_handler, class_factory, kiv::RegistryStore(kiv::RegistryStore::DefaultPath()),
        config.listener.bind_any,
        kiv::hosting::ConnectionLimits{static_cast<std::size_t>(config.listener.connections),
                                       config.http.body_limit});
    // Counting starts before the listener takes requests.
    const Admin admin = class_factory.start_mode == kiv::hosting::StartMode::Normal
                            ? StartAdmin(config, request_handler, answer_buffers, callers.get(),
                                         &application.connection_counts())
                            : Admin{};
    if (!application.Initialize(main_loop)) return 0;
    if (!config.file.empty()) kiv::LogLine("Settings from " + config.file);

    // The main window has nothing to show here; the application's own web module
    // instance is built like the pooled ones but serves no request.
    std::unique_ptr<kiv::web::TWebModule2> web_module2;
    {
      std::lock_guard<std::recursive_mutex> creating(kiv::ModuleCreationLock());
      web_module2 = std::make_unique<kiv::web::TWebModule2>(
          kiv::soap::MakeWebModuleComponents(publisher, kiv::soap::InvRegistry(), callers));
    }

    main_loop.Run();
    kiv::LogLine("Shutting down");
    if (!application.RunExitSteps(std::chrono::seconds(config.http.drain_timeout))) {
      // A request still runs on a thread of its own: the process ends around it, and the
      // server sees that request's database session end with it.
      kiv::CloseDatabasePool();
      kiv::FlushLog();
      std::_Exit(0);
    }
    kiv::CloseDatabasePool();  // every call has ended: no database session stays open
  } catch (const std::exception& e) {
    ReportStartFailure(e);
    return 1;
  }
  return 0;
}
