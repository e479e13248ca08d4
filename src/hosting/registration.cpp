/*
 * Ties the executable to a ProgID built from its file and class names, and carries that ProgID and
 * the path to the relay through registry values and announcement text. No state is kept here:
 * callers pass the same two texts to each step. Registry changes happen inside one Modify
 * callback, on the document it hands over.
 */
#include "hosting/registration.h"

#include <unistd.h>

#include <filesystem>

#include "platform/errors.h"
#include "platform/text.h"

namespace kiv::hosting {

StartMode ParseStartMode(const std::vector<std::string>& args) {
  bool reg = false, unreg = false;
  for (const std::string& arg : args) {
    if (arg.empty() || (arg[0] != '/' && arg[0] != '-')) continue;
    // Exactly one leading character is dropped, so "--REGSERVER" leaves "-REGSERVER" and selects
    // nothing.
    const std::string_view name = std::string_view(arg).substr(1);
    if (text::EqualsIgnoreAsciiCase(name, "REGSERVER")) reg = true;
    if (text::EqualsIgnoreAsciiCase(name, "UNREGSERVER")) unreg = true;
  }
  if (reg) return StartMode::RegisterOnly;
  if (unreg) return StartMode::UnregisterOnly;
  return StartMode::Normal;
}

std::string ProgIdFor(std::string_view file_name, std::string_view class_name) {
  if (class_name.empty()) return {};
  const std::filesystem::path path{std::string(file_name)};
  // Only the last extension goes: "/opt/shop.v2.bin" with class "Orders" gives "shop.v2.Orders".
  return path.stem().string() + "." + std::string(class_name);
}

std::string ExecutableFileName() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("Cannot determine the executable's path: " + ec.message());
  return path.string();
}

void RegisterApplication(const RegistryStore& store, const std::string& prog_id,
                         const std::string& file_name) {
  store.Modify([&](RegistryDocument& doc) {
    doc.GetOrCreateKey(kRelayKey);
    RegistryKey& apps = doc.GetOrCreateKey(kWebAppsKey);
    for (auto it = apps.values.begin(); it != apps.values.end();) {
      // Null for a value that holds no string; such a value can then match by name only.
      const std::string* data = std::get_if<std::string>(&it->data);
      const bool same_name = text::EqualsIgnoreAsciiCase(it->name, prog_id);
      const bool same_path = data != nullptr && text::EqualsIgnoreAsciiCase(*data, file_name);
      if (same_name && same_path) return;  // already in place: the walk stops here
      if (same_name || same_path) {
        // erase returns the element after the removed one, so the iterator must not be advanced
        // again here.
        it = apps.values.erase(it);
      } else {
        ++it;
      }
    }
    apps.values.push_back(RegistryValue{prog_id, file_name});
  });
}

void UnregisterApplication(const RegistryStore& store, const std::string& prog_id) {
  store.Modify([&](RegistryDocument& doc) {
    doc.GetOrCreateKey(kRelayKey);
    RegistryKey& apps = doc.GetOrCreateKey(kWebAppsKey);
    std::erase_if(apps.values, [&](const RegistryValue& v) {
      return text::EqualsIgnoreAsciiCase(v.name, prog_id);
    });
  });
}

std::string AnnouncementText(char command, int port, std::string_view prog_id,
                             std::string_view file_name) {
  // For example "Command=R;Port=8080;ProgID=shop.Orders;FileName=/opt/shop". The conversion covers
  // the whole text, so a non-ASCII path differs here from its registry value.
  return text::Utf8ToAscii("Command=" + std::string(1, command) + ";Port=" +
                           std::to_string(port) + ";ProgID=" + std::string(prog_id) +
                           ";FileName=" + std::string(file_name));
}

}  // namespace kiv::hosting
