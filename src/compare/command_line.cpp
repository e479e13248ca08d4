/*
 * Turns the arguments of kivdata-compare into the settings of one run and refuses combinations
 * that make no sense. ParseCommandLine walks the arguments once, left to right, and writes most
 * options straight into the CommandLine it returns; the command word and the URLs wait in locals
 * until the loop ends, because which URLs are required depends on the command. A config file is
 * read at the moment its option is met, into the same RunOptions, so its entries add to those
 * given by options before and after it. Faults found here leave as EConfigError.
 */
#include "compare/command_line.h"

#include <fstream>

#include "platform/text.h"

namespace kiv::compare {

// The defaults quoted in this text are typed by hand, not taken from RunOptions or InputOptions,
// so a default changed there must be changed here too.
const char* const kUsage =
    "Usage: kivdata-compare replay --target URL [OPTION]... INPUT...\n"
    "       kivdata-compare live --old URL --new URL [--learn-noise] [OPTION]... INPUT...\n"
    "\n"
    "Replays recorded SOAP traffic and compares the answers. `replay` sends each recorded\n"
    "request to URL and compares the answer with the recorded one; `live` sends it to the\n"
    "old and the new service and compares their answers (--learn-noise: to the old one twice,\n"
    "and what differs between its own two answers is noise).\n"
    "\n"
    "INPUT: a HAR 1.2 file, a pcap or pcapng capture of HTTP/1.1, or a folder of request files\n"
    "(a whole HTTP request, or an envelope alone, with the recorded answer in FILE.response).\n"
    "URL: http://HOST[:PORT][/PATH]; the recorded path is appended to PATH. Requests go to\n"
    "these URLs only.\n"
    "\n"
    "Options:\n"
    "  --concurrency=N         requests in flight (default 4)\n"
    "  --rate=N                at most N requests a second in all (default: no limit)\n"
    "  --timeout=SECONDS       for each request (default 30)\n"
    "  --unsafe-operation=OP   an operation that changes data (AS_ApplyUpdates always is);\n"
    "                          such requests are skipped and listed\n"
    "  --allow-unsafe          send them anyway\n"
    "  --ignore-header=NAME    a response header not to compare (Date, Server, Content-Length,\n"
    "                          Connection, Keep-Alive, Transfer-Encoding, Content-Encoding never are)\n"
    "  --noise=PATH            values at PATH differ by nature: reported apart, not failing.\n"
    "                          PATH: /Envelope/Body/*/return, //Timestamp, //row/Email, //@id\n"
    "  --config=FILE           lines \"ignore-header = NAME\", \"noise = PATH\",\n"
    "                          \"unsafe-operation = OP\"; # starts a comment\n"
    "  --host-from-url         send the URL's host in Host, not the recorded one\n"
    "  --request-path=PATH     where an envelope-only request file is posted (default /soap/IKivData)\n"
    "  --max-differences=N     differences kept per exchange (default 50)\n"
    "  --json=FILE --junit=FILE --html=FILE   write reports\n"
    "  --quiet                 no progress line\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 nothing differs beyond noise; 1 an answer differs or could not be got;\n"
    "2 some input could not be read (the rest is compared), or a bad command line.\n";

namespace {

// The whole text must be a number: std::stod stops at the first character it cannot use, so "4x"
// yields 4 with used = 1 of 2 characters and is refused. What stod throws for no number or one out
// of range is swallowed, so that it ends in the same message as a value below min. NaN is refused
// as well, since NaN >= min is false.
double Number(const std::string& option, const std::string& value, double min) {
  try {
    std::size_t used = 0;
    const double n = std::stod(value, &used);
    if (used == value.size() && n >= min) return n;
  } catch (const std::exception&) {
  }
  // The minimum is printed as a whole number, which suits the callers here: they pass 0 or 1.
  throw EConfigError(option + ": \"" + value + "\" is not a number of at least " + std::to_string(static_cast<int>(min)));
}

}  // namespace

// Entries take effect as they are read, so when a bad line throws, those above it are already in
// `run`.
void ReadConfigFile(const std::string& file, RunOptions& run) {
  std::ifstream in(file);
  if (!in) throw EConfigError(file + ": cannot be opened");
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // The comment is cut off before trimming, so a line holding nothing but a comment becomes
    // empty and is skipped. A '#' counts anywhere in the line, so a value cannot contain one.
    line = std::string(text::Trim(std::string_view(line).substr(0, line.find('#'))));
    if (line.empty()) continue;
    const auto eq = line.find('=');
    // The split is at the first '=', so a value may contain more of them. Without any, eq is npos
    // and the whole line becomes the key; eq + 1 would then wrap to 0, which is why the value is
    // guarded separately.
    const std::string key(text::Trim(std::string_view(line).substr(0, eq)));
    const std::string value(eq == std::string::npos ? "" : text::Trim(std::string_view(line).substr(eq + 1)));
    const std::string where = file + ":" + std::to_string(number);
    // An empty key is not caught here: "= x" goes on and ends as an unknown key.
    if (eq == std::string::npos || value.empty()) throw EConfigError(where + ": expected \"key = value\"");
    if (key == "ignore-header") run.compare.ignored_headers.push_back(value);
    else if (key == "noise") run.compare.noise.Add(value);
    else if (key == "unsafe-operation") run.unsafe_operations.insert(value);
    else throw EConfigError(where + ": unknown key \"" + key + "\"");
  }
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  std::string mode, target, old_url, new_url;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A single dash does not make an option: "-x" is taken as the command or as an input.
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      if (arg == "--") {
        // Everything after a bare "--" is an input, even if it starts with dashes. The command
        // must come before it, since nothing after it is looked at for one.
        cl.inputs.insert(cl.inputs.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      if (mode.empty()) mode = arg;
      else cl.inputs.push_back(arg);
      continue;
    }
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    // Accepts "--timeout=5" and "--timeout 5". The second form moves i past the argument it takes,
    // so this may be called just once per option, and it takes that argument whatever it looks
    // like, even another option.
    auto value = [&]() -> std::string {
      if (eq != std::string::npos) return arg.substr(eq + 1);
      if (i + 1 >= args.size()) throw EConfigError(name + " needs a value");
      return args[++i];
    };
    // Returns true so that the check and the assignment fit in one expression; options that switch
    // something off store !flag().
    auto flag = [&] {
      if (eq != std::string::npos) throw EConfigError(name + " takes no value");
      return true;
    };
    if (name == "--help") cl.help = flag();
    else if (name == "--version") cl.version = flag();
    else if (name == "--quiet") cl.progress = !flag();
    else if (name == "--learn-noise") cl.run.learn_noise = flag();
    else if (name == "--allow-unsafe") cl.run.allow_unsafe = flag();
    else if (name == "--host-from-url") cl.run.keep_host = !flag();
    else if (name == "--target") target = value();
    else if (name == "--old") old_url = value();
    else if (name == "--new") new_url = value();
    else if (name == "--concurrency") cl.run.concurrency = static_cast<unsigned>(Number(name, value(), 1));
    else if (name == "--rate") cl.run.rate = Number(name, value(), 0);
    else if (name == "--timeout") cl.run.timeout = std::chrono::milliseconds(static_cast<long>(Number(name, value(), 1) * 1000));
    else if (name == "--unsafe-operation") cl.run.unsafe_operations.insert(value());
    else if (name == "--ignore-header") cl.run.compare.ignored_headers.push_back(value());
    else if (name == "--noise") cl.run.compare.noise.Add(value());
    else if (name == "--config") ReadConfigFile(value(), cl.run);
    else if (name == "--request-path") cl.input.request_path = value();
    else if (name == "--max-differences") cl.run.compare.max_differences = static_cast<std::size_t>(Number(name, value(), 1));
    else if (name == "--json") cl.json = value();
    else if (name == "--junit") cl.junit = value();
    else if (name == "--html") cl.html = value();
    else throw EConfigError("unknown option " + name);
  }
  // Leaves before the command, URLs and inputs are checked, so "--help" works alone. An unknown
  // option or a bad value has still thrown in the loop.
  if (cl.help || cl.version) return cl;
  // An option left out and one given an empty value, as in "--target=", look the same here and
  // both count as missing.
  auto url = [](const std::string& option, const std::string& text) {
    if (text.empty()) throw EConfigError(option + " is required");
    try {
      return BaseUrl::Parse(text);
    } catch (const EInputError& e) {
      // BaseUrl::Parse does not know which option the text came from, so its error is thrown again
      // with the option's name in front.
      throw EConfigError(option + ": " + e.message());
    }
  };
  if (mode == "replay") {
    // Learning noise asks the old service twice, so it has no meaning when the expected answers
    // are recorded ones.
    if (!old_url.empty() || !new_url.empty() || cl.run.learn_noise) throw EConfigError("replay takes --target only");
    cl.run.target = url("--target", target);
  } else if (mode == "live") {
    if (!target.empty()) throw EConfigError("live takes --old and --new, not --target");
    cl.run.live = true;
    cl.run.old_url = url("--old", old_url);
    cl.run.new_url = url("--new", new_url);
  } else {
    throw EConfigError(mode.empty() ? "no command: replay or live" : "unknown command \"" + mode + "\"");
  }
  if (cl.inputs.empty()) throw EConfigError("no input given");
  return cl;
}

}  // namespace kiv::compare
