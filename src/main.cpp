// kivdata: the relay-hosted KivData service.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hosting/registration.h"
#include "hosting/relay_app.h"
#include "hosting/request_handler.h"
#include "platform/app_loop.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/module_lock.h"
#include "web/web_module.h"

namespace {

constexpr char kUsage[] =
    "Usage: kivdata [/regserver | /unregserver] [--config=FILE]\n"
    "\n"
    "Serves the KivData SOAP service to the development relay (kivrelay) over the\n"
    "block protocol. On start it registers itself in the relay's registry store and\n"
    "announces its port by UDP to 127.0.0.1; Ctrl-C or SIGTERM stops it.\n"
    "\n"
    "  /regserver, -regserver      register with the relay, then exit\n"
    "  /unregserver, -unregserver  remove the registration, then exit\n"
    "  --config=FILE               settings file (else $KIVDATA_CONFIG; else defaults)\n"
    "  --help                      this text\n"
    "\n"
    "Registry store: $KIVRELAY_REGISTRY, else ${XDG_CONFIG_HOME:-~/.config}/kivrelay/registry.reg\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }

  // Signals must be blocked before any other thread starts.
  kiv::AppLoop main_loop;
  kiv::QuitOnSignals quit_on_signals(main_loop);
  kiv::hosting::RequestHandler request_handler;

  try {
    // Unit initialisations, in their fixed order.
    kiv::hosting::ClassFactory class_factory{"KivData", kiv::hosting::ExecutableFileName(),
                                             kiv::hosting::ParseStartMode(args)};
    kiv::web::InitUnit2(request_handler, [] { return kiv::web::WebModuleComponents{}; });

    kiv::hosting::RelayApplication application(
        request_handler, class_factory,
        kiv::RegistryStore(kiv::RegistryStore::DefaultPath()), false);
    try {
      if (!application.Initialize(main_loop)) return 0;
    } catch (const std::exception& e) {
      auto [type, message] = kiv::DescribeException(e);
      kiv::ShowApplicationError(type, message);
      return 1;
    }
    main_loop.Run();
    kiv::LogLine("Shutting down");
    application.RunExitSteps();
  } catch (const std::exception& e) {
    auto [type, message] = kiv::DescribeException(e);
    kiv::ShowApplicationError(type, message);
    return 1;
  }
  return 0;
}
