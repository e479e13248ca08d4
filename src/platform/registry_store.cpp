/*
 * Turns .reg text into a document of keys and values and back, and guards the file that holds it.
 * Read takes the shared lock and parses; Modify takes the exclusive one, parses, runs the caller's
 * change, formats the result and swaps the file only if the text differs. Just keys and values
 * travel through the document, so comment lines and hand-made layout are gone after a rewrite.
 * Names and paths match without regard to ASCII case. Failures of the lock, the parser and the
 * write surface as ERegistryError.
 */
#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/text.h"

namespace kiv {
namespace {

constexpr char kHeader[] = "Windows Registry Editor Version 5.00";

std::string SystemMessage(int err) { return std::strerror(err); }

// An open file descriptor, closed on every path.
class Fd {
 public:
  // Takes ownership of the descriptor. The result of a failed open may be passed in as -1: callers
  // detect it through get(), and the destructor skips it.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Holds a flock on the store's lock file. The lock file is separate from the store
// because the store itself is replaced by rename on every write. A holder that never lets
// go (a stuck process) makes the wait fail after `timeout`, naming the file.
class FileLock {
 public:
  // Polls with LOCK_NB, since flock itself has no timeout: the pauses run 1, 2, 4 up to 32 ms,
  // then stay at 50. The deadline is looked at after a failed try, so even a zero timeout tries
  // once. Destroying the object closes the descriptor, which releases the lock.
  FileLock(const std::string& store_path, int operation, std::chrono::milliseconds timeout)
      : fd_(::open((store_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_.get() < 0) {
      throw ERegistryError("Cannot open the lock file of the registry store " + store_path +
                           ": " + SystemMessage(errno));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd_.get(), operation | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        throw ERegistryError("Cannot lock the registry store " + store_path + ": " +
                             SystemMessage(errno));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        throw ERegistryError("The registry store " + store_path + " stayed locked by another "
                             "process (lock file " + store_path + ".lock) for " +
                             std::to_string(timeout.count()) + " ms; gave up");
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }

 private:
  Fd fd_;
};

// Puts a backslash before each backslash and quote, so C:\a is stored as C:\\a; ReadQuoted undoes
// it.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Reads a quoted string starting at s[pos] == '"'; leaves pos after the closing quote.
std::optional<std::string> ReadQuoted(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < s.size(); ++pos) {
    char c = s[pos];
    // A backslash makes the next character literal, whatever it is, so an escaped quote does not
    // end the string and \n reads as a plain n.
    if (c == '\\' && pos + 1 < s.size()) {
      out += s[++pos];
    } else if (c == '"') {
      ++pos;
      return out;
    } else {
      out += c;
    }
  }
  // The closing quote never came and pos has run to the end, so parsing cannot go on from it.
  return std::nullopt;
}

std::string ReadWholeFile(const std::string& path, bool& exists) {
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  if (!exists) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

// An empty name finds the key's default value, the one written as @. The pointer aims into values
// and may go stale when that vector changes.
const RegistryValue* RegistryKey::Find(const std::string& name) const {
  for (const auto& v : values) {
    if (text::EqualsIgnoreAsciiCase(v.name, name)) return &v;
  }
  return nullptr;
}

RegistryKey* RegistryDocument::FindKey(const std::string& path) {
  for (auto& k : keys) {
    if (text::EqualsIgnoreAsciiCase(k.path, path)) return &k;
  }
  return nullptr;
}

// Shares the loop of the other overload; the cast is acceptable because that loop changes nothing.
const RegistryKey* RegistryDocument::FindKey(const std::string& path) const {
  return const_cast<RegistryDocument*>(this)->FindKey(path);
}

// Appends a missing key at the end, which may move the whole vector: pointers and references from
// earlier calls must not be used afterwards. A key that is found keeps the spelling it was first
// given.
RegistryKey& RegistryDocument::GetOrCreateKey(const std::string& path) {
  if (RegistryKey* k = FindKey(path)) return *k;
  keys.push_back(RegistryKey{path, {}});
  return keys.back();
}

// Goes line by line, with current as the key that values belong to. A second section with a known
// path continues that key instead of adding another. Blank content gives an empty document.
RegistryDocument ParseRegistry(const std::string& content, const std::string& file_name) {
  RegistryDocument doc;
  std::istringstream in(content);
  std::string raw;
  int line_no = 0;
  bool seen_header = false;
  RegistryKey* current = nullptr;
  auto fail = [&](const std::string& what) {
    throw ERegistryError("Registry store " + file_name + ", line " + std::to_string(line_no) +
                         ": " + what);
  };
  while (std::getline(in, raw)) {
    ++line_no;
    std::string line(text::Trim(raw));
    // A UTF-8 byte order mark would otherwise make the header comparison fail.
    if (line_no == 1 && text::StartsWith(line, "\xEF\xBB\xBF")) line = line.substr(3);
    if (line.empty() || line[0] == ';') continue;
    if (!seen_header) {
      if (line != kHeader) fail("expected \"" + std::string(kHeader) + "\"");
      seen_header = true;
      continue;
    }
    if (line[0] == '[') {
      if (line.back() != ']' || line.size() < 3) fail("malformed key line");
      // Reassigned in the same step that may grow the vector, so current does not dangle.
      current = &doc.GetOrCreateKey(line.substr(1, line.size() - 2));
      continue;
    }
    if (current == nullptr) fail("value outside of any key");
    std::size_t pos = 0;
    std::string name;
    // The @ form leaves name empty, and FormatRegistry turns an empty name back into @.
    if (line[0] == '@') {
      pos = 1;
    } else if (auto quoted = ReadQuoted(line, pos)) {
      name = *quoted;
    } else {
      fail("malformed value name");
    }
    if (pos >= line.size() || line[pos] != '=') fail("expected \"=\" after the value name");
    ++pos;
    RegistryValue value{name, std::string()};
    std::string_view rest = std::string_view(line).substr(pos);
    if (!rest.empty() && rest[0] == '"') {
      std::size_t p = pos;
      auto data = ReadQuoted(line, p);
      // The position must land exactly on the end of the line, so text after the closing quote is
      // refused.
      if (!data || p != line.size()) fail("malformed string value");
      value.data = *data;
    } else if (text::StartsWith(rest, "dword:")) {
      std::string hex(rest.substr(6));
      // At most eight hex digits fit 32 bits, so stoul below cannot go out of range; 1f9a gives
      // 8090.
      if (hex.empty() || hex.size() > 8 ||
          hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        fail("malformed dword value");
      }
      value.data = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    } else {
      fail("unsupported value type (only strings and dword values are kept)");
    }
    // A name that occurs twice in a key: the later line wins, as on import.
    auto& vals = current->values;
    bool replaced = false;
    for (auto& v : vals) {
      if (text::EqualsIgnoreAsciiCase(v.name, name)) {
        // Takes over the later line's spelling of the name too, but keeps the earlier position.
        v = value;
        replaced = true;
      }
    }
    if (!replaced) vals.push_back(std::move(value));
  }
  if (!seen_header && !content.empty() && !text::Trim(content).empty()) {
    line_no = 1;
    fail("expected \"" + std::string(kHeader) + "\"");
  }
  return doc;
}

// Equal documents give equal text, which Modify relies on to detect a change. A value of 8090
// comes out as dword:00001f9a.
std::string FormatRegistry(const RegistryDocument& doc) {
  std::string out = std::string(kHeader) + "\r\n";
  for (const auto& key : doc.keys) {
    out += "\r\n[" + key.path + "]\r\n";
    for (const auto& v : key.values) {
      out += v.name.empty() ? "@" : "\"" + Escape(v.name) + "\"";
      if (const auto* s = std::get_if<std::string>(&v.data)) {
        out += "=\"" + Escape(*s) + "\"\r\n";
      } else {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", std::get<std::uint32_t>(v.data));
        out += std::string("=dword:") + hex + "\r\n";
      }
    }
  }
  return out;
}

// A variable that is set but empty counts as unset. With neither XDG_CONFIG_HOME nor HOME the path
// is relative and depends on the working directory.
std::string RegistryStore::DefaultPath() {
  if (const char* p = std::getenv("KIVRELAY_REGISTRY"); p != nullptr && *p != '\0') return p;
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    base = std::string(h) + "/.config";
  } else {
    base = ".config";
  }
  return base + "/kivrelay/registry.reg";
}

RegistryDocument RegistryStore::Read() const {
  const auto folder = std::filesystem::path(path_).parent_path();
  // Without the folder the lock file could not be created, so this must come before the lock.
  if (!folder.empty() && !std::filesystem::exists(folder)) return {};
  FileLock lock(path_, LOCK_SH, lock_timeout_);
  bool exists = false;
  const std::string content = ReadWholeFile(path_, exists);
  return exists ? ParseRegistry(content, path_) : RegistryDocument{};
}

// The callback runs while the exclusive lock is held. A Read or Modify of the same store inside it
// would open the lock file anew, wait for this very lock and throw at the timeout. If the callback
// throws, the store is not written.
void RegistryStore::Modify(const std::function<void(RegistryDocument&)>& change) const {
  const auto folder = std::filesystem::path(path_).parent_path();
  std::error_code ec;
  // Comes before the lock, whose file lies in this folder.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) {
    throw ERegistryError("Cannot create the folder of the registry store " + path_ + ": " +
                         ec.message());
  }
  FileLock lock(path_, LOCK_EX, lock_timeout_);
  bool exists = false;
  RegistryDocument doc = ParseRegistry(ReadWholeFile(path_, exists), path_);
  // Compares formatted text, not the raw file, so a store that differs only in layout is not
  // rewritten. The exists test below makes a missing file get created even when the callback does
  // nothing.
  const std::string before = exists ? FormatRegistry(doc) : std::string();
  change(doc);
  const std::string after = FormatRegistry(doc);
  if (exists && after == before) return;  // nothing changed: leave the file alone

  // Write a temporary file beside the store, flush it to disk, then rename it over the
  // store, so a reader or a crash sees either the old or the new file, never a mix.
  const std::string tmp = path_ + ".tmp." + std::to_string(::getpid());
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      throw ERegistryError("Cannot write the registry store " + path_ + ": " +
                           SystemMessage(errno));
    }
    std::size_t done = 0;
    while (done < after.size()) {
      // One write may take only part of the data, so done advances by what was accepted.
      const ssize_t n = ::write(fd.get(), after.data() + done, after.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved first, because unlink may overwrite errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        throw ERegistryError("Cannot write the registry store " + path_ + ": " +
                             SystemMessage(err));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      throw ERegistryError("Cannot write the registry store " + path_ + ": " +
                           SystemMessage(err));
    }
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw ERegistryError("Cannot replace the registry store " + path_ + ": " +
                         SystemMessage(err));
  }
}

int ReadUdpPort(const RegistryDocument& doc) {
  const RegistryKey* key = doc.FindKey(kRelayKey);
  const RegistryValue* v = key ? key->Find("UDPPort") : nullptr;
  if (v == nullptr) return kDefaultUdpPort;
  if (const auto* s = std::get_if<std::string>(&v->data)) {
    // The fallback of -1 lies outside the port range, so text that is no number and a number such
    // as 70000 both end in the default.
    const long long port = text::ParseInteger(*s, -1);
    // A number that does not fit a port is no port either.
    return port >= 0 && port <= 65535 ? static_cast<int>(port) : kDefaultUdpPort;
  }
  // Only the low 16 bits count: 0x11F9A gives 0x1F9A, which is 8090.
  return static_cast<int>(std::get<std::uint32_t>(v->data) & 0xFFFF);
}

}  // namespace kiv
