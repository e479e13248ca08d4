/*
 * Turns the argument list into a CommandLine and supplies the text for --help. Parsing starts from
 * the defaults in RelayOptions and lets each argument overwrite its own setting, so the last of
 * several equal options wins. Sizes and times pass through helpers that check the number before
 * converting it, and an unknown name ends the parse with EConfigError. Help and version only set a
 * flag, so later arguments are still checked.
 */
#include "relay/options.h"

#include <string_view>

#include "platform/text.h"
#include "relay/net.h"

namespace kiv::relay {
namespace {

// "1048576", "64K", "64M", "1G" (binary multiples).
std::uint64_t ParseSize(std::string_view arg, std::string_view value) {
  // A plain number keeps unit 1 and counts bytes. For "64K" the unit becomes 1024, the last
  // character is cut off and 64 * 1024 = 65536 is returned.
  std::uint64_t unit = 1;
  if (!value.empty()) {
    switch (value.back()) {
      case 'K': case 'k': unit = 1ull << 10; break;
      case 'M': case 'm': unit = 1ull << 20; break;
      case 'G': case 'g': unit = 1ull << 30; break;
      default: break;
    }
    if (unit != 1) value.remove_suffix(1);
  }
  const long long n = text::ParseInteger(value, -1);
  if (n < 0 || n > (1ll << 40)) throw EConfigError("Invalid size in " + std::string(arg));
  return static_cast<std::uint64_t>(n) * unit;
}

// Accepts whole seconds from 1 to 86400, one day; 15 is returned as 15000 ms. Zero is refused, so
// no timeout can be switched off from the command line.
std::chrono::milliseconds ParseSeconds(std::string_view arg, std::string_view value) {
  const long long n = text::ParseInteger(value, -1);
  if (n < 1 || n > 86400) throw EConfigError("Invalid number of seconds in " + std::string(arg));
  return std::chrono::seconds(n);
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args, std::string registry_path) {
  CommandLine cl;
  cl.options.registry_path = std::move(registry_path);
  for (const std::string& arg : args) {
    const std::size_t eq = arg.find('=');
    // Without "=" the position is npos, and substr then gives the whole argument as the name. Only
    // the first "=" splits, so a value may contain more of them.
    const std::string_view name = std::string_view(arg).substr(0, eq);
    const std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(arg).substr(eq + 1);
    // Kept apart from an empty value: "--max-body=" has a value, though an empty one, while
    // "--max-body" has none and ends in the last branch.
    const bool has_value = eq != std::string::npos;
    if ((name == "--help" || name == "-h") && !has_value) {
      cl.help = true;
    } else if (name == "--version" && !has_value) {
      cl.version = true;
    } else if (name == "--listen" && has_value) {
      const HostPort hp = ParseHostPort(value);
      cl.options.listen_host = hp.host;
      cl.options.listen_port = hp.port;
    } else if (name == "--max-body" && has_value) {
      cl.options.max_body = ParseSize(arg, value);
    } else if (name == "--start-timeout" && has_value) {
      cl.options.start_timeout = ParseSeconds(arg, value);
    } else if (name == "--client-timeout" && has_value) {
      cl.options.client_timeout = ParseSeconds(arg, value);
    } else if (name == "--max-client-connections" && has_value) {
      const long long n = text::ParseInteger(value, -1);
      // At least 1, or every client would be refused. A number above max_connections is accepted,
      // but the server checks that total as well, so 512 still holds.
      if (n < 1 || n > 100000) throw EConfigError("Invalid number of connections in " + arg);
      cl.options.max_client_connections = static_cast<std::size_t>(n);
    } else if (name == "--service-timeout" && has_value) {
      cl.options.service_timeout = ParseSeconds(arg, value);
    } else if (name == "--stop-grace" && has_value) {
      cl.options.stop_grace = ParseSeconds(arg, value);
    } else {
      // Also reached by a known option in the wrong form, such as "--version=1" or "--listen"
      // without a value.
      throw EConfigError("Unknown or incomplete option: " + arg + " (see --help)");
    }
  }
  return cl;
}

std::string HelpText() {
  // The defaults are written out by hand, so a change in RelayOptions has to be made here too:
  // start_timeout{15000} appears as 15 seconds, 64u << 20 as 64M.
  return R"(Usage: kivrelay [OPTION]...
Development HTTP server for relay-hosted applications. It receives HTTP requests and
forwards each request for /<ProgID>/... to a running application of that ProgID over
the block protocol. Applications announce themselves with UDP datagrams on
127.0.0.1:<UDPPort>; a registered application that is not running is started.

Options:
  --listen=HOST:PORT       address to serve HTTP on (default 127.0.0.1:8081;
                           [::1]:PORT for IPv6; PORT 0 lets the system choose)
  --max-body=SIZE          largest request body accepted, in bytes or with a K, M or
                           G suffix; larger ones get 413 (default 64M)
  --start-timeout=SECONDS  how long to wait for a started application to announce
                           itself (default 15)
  --client-timeout=SECONDS how long an HTTP client may stay silent, and the most
                           its request head, or its body, may take to arrive
                           (default 60)
  --max-client-connections=N
                           connections served at once from one client address;
                           more get 503 (default 128; 512 from all clients)
  --service-timeout=SECONDS
                           how long an application may stay silent within a
                           request before the request fails with 502 (default 300)
  --stop-grace=SECONDS     how long an application the relay started may take to
                           stop when the relay stops (SIGTERM), before it is killed;
                           longer than its drain_timeout (default 15)
  --version                show the version and exit
  -h, --help               show this text and exit

Registry store:
  The registered applications (key HKEY_CURRENT_USER\Software\WebAppRelay\WebApps,
  one value ProgID = executable) and "UDPPort" (default 8090) are read from the file
  named by KIVRELAY_REGISTRY, else ${XDG_CONFIG_HOME:-~/.config}/kivrelay/registry.reg.
  A started application inherits the relay's environment.

Pages:
  GET /                    the registered and running applications
  /<ProgID>/...            forwarded to the application
)";
}

}  // namespace kiv::relay
