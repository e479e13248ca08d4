// The current user's registry, kept as a ".reg" text file: keys in brackets, values
// "name"="string" or "name"=dword:xxxxxxxx. Every change is a read-modify-write under an
// exclusive lock on the file, replaced atomically, so concurrent writers lose nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "platform/errors.h"

namespace kiv {

// A store that cannot be read or parsed; the message names the file and line.
KIV_DECLARE_EXCEPTION(ERegistryError, Exception);

struct RegistryValue {
  std::string name;
  std::variant<std::string, std::uint32_t> data;  // REG_SZ or REG_DWORD
};

// One key and its values, in file order.
struct RegistryKey {
  std::string path;  // e.g. "HKEY_CURRENT_USER\\Software\\WebAppRelay\\WebApps"
  std::vector<RegistryValue> values;

  const RegistryValue* Find(const std::string& name) const;
};

// The whole file: its keys in order.
struct RegistryDocument {
  std::vector<RegistryKey> keys;

  RegistryKey* FindKey(const std::string& path);
  const RegistryKey* FindKey(const std::string& path) const;
  RegistryKey& GetOrCreateKey(const std::string& path);
};

// Text <-> document. Parse throws ERegistryError naming `file_name` and the line.
RegistryDocument ParseRegistry(const std::string& text, const std::string& file_name);
std::string FormatRegistry(const RegistryDocument& doc);

class RegistryStore {
 public:
  // The store at KIVRELAY_REGISTRY, else ${XDG_CONFIG_HOME:-~/.config}/kivrelay/registry.reg.
  static std::string DefaultPath();

  // Reading and changing wait at most `lock_timeout` for another process's lock.
  explicit RegistryStore(std::string path,
                         std::chrono::milliseconds lock_timeout = std::chrono::seconds(10))
      : path_(std::move(path)), lock_timeout_(lock_timeout) {}
  const std::string& path() const { return path_; }

  // Reads the store under a shared lock; a missing file reads as an empty document.
  // Throws ERegistryError naming the file when the lock stays taken.
  RegistryDocument Read() const;
  // Creates the file (and its folder) when missing, then runs `change` on the current
  // document under an exclusive lock and writes the result atomically.
  void Modify(const std::function<void(RegistryDocument&)>& change) const;

 private:
  std::string path_;
  std::chrono::milliseconds lock_timeout_;
};

// The relay's key and its subkey of registered applications.
inline constexpr const char* kRelayKey = "HKEY_CURRENT_USER\\Software\\WebAppRelay";
inline constexpr const char* kWebAppsKey = "HKEY_CURRENT_USER\\Software\\WebAppRelay\\WebApps";
inline constexpr int kDefaultUdpPort = 8090;

// "UDPPort" of the relay key: a string is read as a decimal number, a DWORD as is;
// missing or not a number gives 8090.
int ReadUdpPort(const RegistryDocument& doc);

}  // namespace kiv
