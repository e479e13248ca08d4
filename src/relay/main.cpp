// kivrelay: the development HTTP server in front of relay-hosted applications.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/registry_store.h"
#include "platform/version.h"
#include "relay/options.h"
#include "relay/server.h"

// Returns 2 when the command line cannot be parsed, 1 when the relay throws while starting or
// running, and 0 after help, version or a stop by signal.
int main(int argc, char** argv) {
  using namespace kiv;
  std::vector<std::string> args(argv + 1, argv + argc);
  relay::CommandLine command_line;
  try {
    command_line = relay::ParseCommandLine(args, RegistryStore::DefaultPath());
  } catch (const Exception& e) {
    std::fprintf(stderr, "kivrelay: %s\n", e.message().c_str());
    return 2;
  }
  if (command_line.help) {
    std::fputs(relay::HelpText().c_str(), stdout);
    return 0;
  }
  if (command_line.version) {
    std::printf("kivrelay %s\n", VersionText());
    return 0;
  }
  LogLine(std::string("kivrelay ") + VersionText());

  // SIGINT and SIGTERM are taken by sigwait below; every thread inherits the mask.
  // A shell may start us with SIGINT ignored; sigwait needs the signals delivered.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the server object exists, because a thread copies its creator's mask when it is
  // created. A thread started earlier could take SIGTERM with its default action and end the
  // process without Stop().
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  try {
    const relay::RelayOptions& o = command_line.options;
    relay::RelayServer server(o);
    server.Start();
    // A colon marks an IPv6 address, which a URL needs in brackets: ::1 is shown as [::1], so its
    // colons stay apart from the port's.
    const bool v6 = o.listen_host.find(':') != std::string::npos;
    LogLine("kivrelay listening on http://" + (v6 ? "[" + o.listen_host + "]" : o.listen_host) + ":" +
            std::to_string(server.http_port()) + "/ (announcements on UDP 127.0.0.1:" +
            std::to_string(server.udp_port()) + ", registry " + o.registry_path + ")");
    const std::string& host = o.listen_host;
    if (!(host.rfind("127.", 0) == 0 || host == "::1" || host == "localhost")) {
      LogLine("kivrelay: warning: " + host + " is not a loopback address; whoever reaches it can use the "
              "applications, read the listing and have registered executables started");
    }
    int signal_number = 0;
    // The main thread sleeps here. A signal that arrived during Start() is still pending and ends
    // the wait at once.
    sigwait(&stop_signals, &signal_number);
    LogLine("kivrelay stopping");
    server.Stop();
  } catch (const std::exception& e) {
    const auto [type, message] = DescribeException(e);
    std::fprintf(stderr, "kivrelay: %s: %s\n", type.c_str(), message.c_str());
    return 1;
  }
  return 0;
}
