// The users who may call when callers are checked: one user a line, "name:hash[:interfaces]".
// The hash is a crypt(3) hash as operators' tools make it (htpasswd -B: bcrypt; mkpasswd:
// yescrypt or SHA-512 crypt) and is checked with the system's crypt library; no clear
// password is ever held. The optional interfaces (comma separated) limit a user to those.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/errors.h"

namespace kiv::soap {

// A users file that cannot be used; the message names the file and the line.
KIV_DECLARE_EXCEPTION(EUsersFileError, Exception);

struct UserEntry {
  std::string name;
  std::string hash;
  std::vector<std::string> interfaces;  // empty: every interface

  // Whether the user may call `interface_name` (ASCII case ignored, as routes are).
  bool MayCall(std::string_view interface_name) const;
};

class UsersTable {
 public:
  // Reads the lines of `content`; `file` only names them in errors. Blank lines and lines
  // starting with "#" are skipped. `known_interface`, when given, refuses interface names
  // that no interface has (a typo must not lock a user out unnoticed).
  static UsersTable Parse(std::string_view content, const std::string& file,
                          const std::function<bool(std::string_view)>& known_interface = {});

  const UserEntry* Find(std::string_view name) const;
  // Some user's hash, so that an unknown name costs as much time as a known one.
  const std::string& AnyHash() const { return any_hash_; }
  std::size_t size() const { return users_.size(); }

 private:
  std::unordered_map<std::string, UserEntry> users_;
  std::string any_hash_;
};

// Whether `password` hashes to `hash` with the hash's own method and salt.
bool PasswordMatches(std::string_view password, const std::string& hash);

// The users file as it is now: read at start (a fault there stops the start), then read
// again when it changes (checked at most once per `recheck`, on use). A file that no longer
// reads keeps the last good table, and `on_reload_error` says why, once per change.
class UsersFile {
 public:
  UsersFile(std::string path, std::function<bool(std::string_view)> known_interface,
            std::function<void(const std::string&)> log,
            std::chrono::steady_clock::duration recheck = std::chrono::seconds(1));

  std::shared_ptr<const UsersTable> Current();
  const std::string& path() const { return path_; }

 private:
  struct Stamp {
    ino_t inode = 0;
    off_t size = -1;
    struct timespec mtime {};
    bool operator==(const Stamp& o) const {
      return inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  Stamp StampNow() const;
  std::shared_ptr<const UsersTable> Read() const;

  const std::string path_;
  const std::function<bool(std::string_view)> known_interface_;
  const std::function<void(const std::string&)> log_;
  const std::chrono::steady_clock::duration recheck_;
  std::mutex mutex_;
  std::shared_ptr<const UsersTable> table_;
  Stamp stamp_;
  std::chrono::steady_clock::time_point checked_;
};

}  // namespace kiv::soap
