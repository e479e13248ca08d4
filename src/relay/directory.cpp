/*
 * Turns UDP announcements and registry values into lookups for applications. ParseAnnouncement
 * checks a datagram, and Apply then adds, refreshes or removes the matching instance in a map
 * keyed by lower-case ProgID. Pick, WaitForInstance and Snapshot read that map and discard expired
 * instances on the way, so no background sweep is needed. One mutex guards the map, and Apply
 * wakes waiters when the set of instances changes. The two registration functions are separate and
 * touch none of this state.
 */
#include "relay/directory.h"

#include <algorithm>

#include "platform/text.h"

namespace kiv::relay {
namespace {

// Takes "<key>=" and the text up to the next ";" off the front of `rest`.
std::optional<std::string_view> TakeField(std::string_view& rest, std::string_view key) {
  // The prefix test comes first, so the first substr never starts past the end. The second yields
  // an empty view when nothing follows the key, which fails the comparison.
  if (!text::StartsWith(rest, key) || rest.substr(key.size()).substr(0, 1) != "=") {
    return std::nullopt;
  }
  rest.remove_prefix(key.size() + 1);
  const std::size_t end = rest.find(';');
  // By now the key is already gone from `rest`, so a caller must give up on the datagram after a
  // nullopt. On success, "Port=80;ProgID=x" yields "80" and leaves "ProgID=x".
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return value;
}

}  // namespace

// The fields must come in exactly this order, because each one is taken off the front of what the
// previous one left.
std::optional<Announcement> ParseAnnouncement(std::string_view datagram) {
  std::string_view rest = datagram;
  const auto command = TakeField(rest, "Command");
  const auto port = TakeField(rest, "Port");
  const auto prog_id = TakeField(rest, "ProgID");
  // The file name is the last field and may itself hold ";" or "=".
  if (!command || !port || !prog_id || !text::StartsWith(rest, "FileName=")) return std::nullopt;
  rest.remove_prefix(9);

  Announcement a;
  if (*command == "R") {
    a.running = true;
  } else if (*command == "U") {
    a.running = false;
  } else {
    return std::nullopt;
  }
  a.port = static_cast<int>(text::ParseInteger(*port, -1));
  // The fallback -1 lies outside the port range, so it is rejected here. An empty file name is
  // accepted.
  if (a.port < 1 || a.port > 65535 || prog_id->empty()) return std::nullopt;
  a.prog_id = std::string(*prog_id);
  a.file_name = std::string(rest);
  return a;
}

std::vector<Registration> ReadRegistrations(const RegistryDocument& doc) {
  std::vector<Registration> result;
  const RegistryKey* key = doc.FindKey(kWebAppsKey);
  if (key == nullptr) return result;
  for (const RegistryValue& v : key->values) {
    // Values of other types and the unnamed value are skipped, since the value's name serves as
    // the ProgID.
    if (const auto* file = std::get_if<std::string>(&v.data); file && !v.name.empty()) {
      result.push_back({v.name, *file});
    }
  }
  return result;
}

std::optional<Registration> FindRegistration(const std::vector<Registration>& all,
                                             std::string_view prog_id) {
  // With several entries differing only in case, the first in the list wins.
  for (const Registration& r : all) {
    if (text::EqualsIgnoreAsciiCase(r.prog_id, prog_id)) return r;
  }
  return std::nullopt;
}

void AppDirectory::DropStale(Entry& entry, Clock::time_point now) {
  std::erase_if(entry.instances,
                [&](const Live& l) { return now - l.last_seen > stale_after_; });
}

// A port identifies an instance within its ProgID, so a repeated "R" for that port refreshes the
// time and file name instead of adding a duplicate.
bool AppDirectory::Apply(const Announcement& a) {
  const std::string key = text::LowerAscii(a.prog_id);
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = entries_[key];
  // Must run before the search below, because erasing elements would invalidate the iterator.
  // Instances dropped here do not count towards `changed`.
  DropStale(entry, now);
  const auto same = [&](const Live& l) { return l.instance.port == a.port; };
  const auto it = std::find_if(entry.instances.begin(), entry.instances.end(), same);
  bool changed = false;
  if (a.running) {
    if (it == entry.instances.end()) {
      entry.instances.push_back({{a.prog_id, a.port, a.file_name}, now});
      changed = true;
    } else {
      it->instance.file_name = a.file_name;
      it->last_seen = now;
    }
  } else if (it != entry.instances.end()) {
    entry.instances.erase(it);
    changed = true;
  }
  // The lookup above creates an entry even for a "U" of an unknown ProgID. Removing empty ones
  // keeps Has from reporting them.
  if (entry.instances.empty()) entries_.erase(key);
  if (changed) changed_.notify_all();
  return changed;
}

// The caller must hold mutex_.
std::optional<Instance> AppDirectory::PickLocked(const std::string& key) {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  Entry& entry = it->second;
  DropStale(entry, Clock::now());
  if (entry.instances.empty()) {
    entries_.erase(it);
    return std::nullopt;
  }
  // The counter keeps rising and the modulo picks the turn: with three instances, counts 0, 1, 2,
  // 3 give indexes 0, 1, 2, 0.
  const Instance chosen = entry.instances[entry.next++ % entry.instances.size()].instance;
  return chosen;
}

std::optional<Instance> AppDirectory::Pick(std::string_view prog_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return PickLocked(text::LowerAscii(prog_id));
}

bool AppDirectory::Has(std::string_view prog_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.count(text::LowerAscii(prog_id)) > 0;
}

std::optional<Instance> AppDirectory::WaitForInstance(std::string_view prog_id, Clock::duration timeout,
                                              const std::function<bool()>& give_up) {
  const std::string key = text::LowerAscii(prog_id);
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Looking before checking the deadline means a zero timeout still finds an instance that is
    // already live.
    if (auto found = PickLocked(key)) return found;
    // `give_up` runs with mutex_ held, so it must not call back into this directory.
    if (Clock::now() >= deadline || give_up()) return std::nullopt;
    // Short slices, so that `give_up` (a process that exited, a relay that stops) is
    // noticed without a notification of its own.
    changed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
}

void AppDirectory::Forget(std::string_view prog_id, int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(text::LowerAscii(prog_id));
  if (it == entries_.end()) return;
  std::erase_if(it->second.instances, [&](const Live& l) { return l.instance.port == port; });
  if (it->second.instances.empty()) entries_.erase(it);
}

std::map<std::string, std::vector<Instance>> AppDirectory::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, std::vector<Instance>> result;
  const auto now = Clock::now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    DropStale(it->second, now);
    if (it->second.instances.empty()) {
      it = entries_.erase(it);
      continue;
    }
    // Keys are the lower-case ProgIDs; the spelling as announced stays in each Instance.
    for (const Live& l : it->second.instances) result[it->first].push_back(l.instance);
    ++it;
  }
  return result;
}

}  // namespace kiv::relay
