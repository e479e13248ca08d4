// What the relay knows about applications: the registrations in the registry store and
// the live instances that announce themselves over UDP.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_store.h"

namespace kiv::relay {

// One datagram "Command=R;Port=<p>;ProgID=<id>;FileName=<path>".
struct Announcement {
  bool running = true;  // "R"; false for "U"
  int port = 0;
  std::string prog_id;
  std::string file_name;
};

// Parses a datagram; nullopt for anything that is not a well-formed announcement.
std::optional<Announcement> ParseAnnouncement(std::string_view datagram);

// A registered application: ProgID and the executable registered for it.
struct Registration {
  std::string prog_id;
  std::string file_name;
};

// The string values of the WebApps key, in store order.
std::vector<Registration> ReadRegistrations(const RegistryDocument& doc);
// The registration of `prog_id` (ASCII case ignored), if any.
std::optional<Registration> FindRegistration(const std::vector<Registration>& all,
                                             std::string_view prog_id);

// A running process serving a ProgID on a block-protocol port.
struct Instance {
  std::string prog_id;  // as announced
  int port = 0;
  std::string file_name;
};

// The live instances per ProgID (ASCII case ignored). An instance that has not announced
// itself for `stale_after` counts as gone, so a process that died without its "U"
// datagram is not used for long. Thread-safe.
class AppDirectory {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AppDirectory(Clock::duration stale_after = std::chrono::seconds(5))
      : stale_after_(stale_after) {}

  // Records an announcement; true when it added or removed an instance.
  bool Apply(const Announcement& announcement);
  // A live instance of `prog_id`, taking turns among several.
  std::optional<Instance> Pick(std::string_view prog_id);
  // Whether `prog_id` has an instance announced (live or not yet found stale); takes no turn.
  bool Has(std::string_view prog_id);
  // Waits until `prog_id` has a live instance, `give_up()` turns true or `timeout` passes.
  std::optional<Instance> WaitForInstance(std::string_view prog_id, Clock::duration timeout,
                                  const std::function<bool()>& give_up);
  // Drops an instance that could not be reached; its next "R" brings it back.
  void Forget(std::string_view prog_id, int port);
  // The live instances of every announced ProgID, for the listing page.
  std::map<std::string, std::vector<Instance>> Snapshot();

 private:
  struct Live {
    Instance instance;
    Clock::time_point last_seen;
  };
  struct Entry {
    std::vector<Live> instances;
    std::size_t next = 0;
  };

  void DropStale(Entry& entry, Clock::time_point now);
  std::optional<Instance> PickLocked(const std::string& key);

  const Clock::duration stale_after_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;  // by lower-case ProgID
};

}  // namespace kiv::relay
