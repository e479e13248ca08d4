/*
 * Reads the users file into a table and checks passwords against the hashes in it.
 * UsersTable::Parse takes all lines or throws, so a table is never half filled. UsersFile wraps
 * it: Current compares the file's stamp with the last one seen, parses again on a difference and
 * swaps in the new table under a mutex. Callers get a shared_ptr, so a table they still use
 * outlives its replacement.
 */
#include "soap/users_file.h"

#include <crypt.h>

#include <fstream>
#include <sstream>

#include "platform/text.h"

namespace kiv::soap {
namespace {

// Characters of the crypt hash forms: the method's "$id$", parameters, salt and digest.
bool IsHashText(std::string_view hash) {
  for (char c : hash) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '/' || c == '$' || c == '=' || c == ',';
    if (!ok) return false;
  }
  return true;
}

// Only the "$id$" forms are taken: the old DES and MD5 forms are too weak to guard data.
void CheckHash(const std::string& hash, const std::string& where) {
  // The empty test must come first: IsHashText accepts an empty string, and hash[0] needs a
  // character to look at.
  if (hash.empty() || hash[0] != '$' || !IsHashText(hash)) {
    throw EUsersFileError(where + ": the password hash is not a crypt hash (make one with "
                          "htpasswd -nB NAME or mkpasswd -m yescrypt)");
  }
  switch (crypt_checksalt(hash.c_str())) {
    case CRYPT_SALT_OK:
    case CRYPT_SALT_TOO_CHEAP:  // weak cost, still the operator's choice
      return;
    case CRYPT_SALT_METHOD_LEGACY:
      throw EUsersFileError(where + ": the password hash uses an outdated method; make a new "
                            "one with htpasswd -nB NAME or mkpasswd -m yescrypt");
    default:
      throw EUsersFileError(where + ": the password hash's method is not supported by this "
                            "system's crypt library (use bcrypt, yescrypt or SHA-512 crypt)");
  }
}

// The length counts bytes, not characters. The loop variable is unsigned so that UTF-8 bytes from
// 0x80 up pass; as signed chars they would be negative and fall below 0x20.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

bool UserEntry::MayCall(std::string_view interface_name) const {
  // An empty list means no limit, which is why Parse refuses an interfaces field that names
  // nothing.
  if (interfaces.empty()) return true;
  for (const std::string& i : interfaces)
    if (text::EqualsIgnoreAsciiCase(i, interface_name)) return true;
  return false;
}

UsersTable UsersTable::Parse(std::string_view content, const std::string& file,
                             const std::function<bool(std::string_view)>& known_interface) {
  UsersTable table;
  std::size_t number = 0;
  while (!content.empty()) {
    // Blank lines and comment lines count too, so the number in an error is the one an editor
    // shows.
    ++number;
    const std::size_t end = content.find('\n');
    const std::string_view line = text::Trim(content.substr(0, end));
    // Without a final newline, end is npos and end + 1 would wrap to 0: nothing would be removed
    // and the loop would not end.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (line.empty() || line[0] == '#') continue;

    const std::string where = file + ":" + std::to_string(number);
    const std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) {
      throw EUsersFileError(where + ": expected name:hash or name:hash:interfaces");
    }
    // Only the first two colons split the line; later ones belong to the interfaces field.
    const std::size_t c2 = line.find(':', c1 + 1);
    UserEntry user;
    user.name = std::string(line.substr(0, c1));
    user.hash = std::string(line.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1));
    if (!ValidName(user.name)) {
      throw EUsersFileError(where + ": the user name is empty, longer than 256 bytes or holds "
                            "control characters");
    }
    CheckHash(user.hash, where);
    if (c2 != std::string_view::npos) {
      std::istringstream list{std::string(line.substr(c2 + 1))};
      for (std::string item; std::getline(list, item, ',');) {
        const std::string name(text::Trim(item));
        // Stray commas do no harm: "A, ,B," gives A and B.
        if (name.empty()) continue;
        if (known_interface && !known_interface(name)) {
          throw EUsersFileError(where + ": no interface is named \"" + name + "\"");
        }
        user.interfaces.push_back(name);
      }
      // Catches "bob:HASH:" and "bob:HASH: , ". Stored with an empty list, such a user could call
      // every interface.
      if (user.interfaces.empty()) {
        throw EUsersFileError(where + ": the interfaces field is empty (leave it off, with "
                              "its colon, to allow every interface)");
      }
    }
    // Taken before the entry is moved away below. It stays empty when the file lists no users, and
    // PasswordMatches answers false for an empty hash.
    if (table.any_hash_.empty()) table.any_hash_ = user.hash;
    // A copy of its own, because user is moved in the emplace call and the message about a
    // duplicate still needs the name.
    const std::string name = user.name;
    if (!table.users_.emplace(name, std::move(user)).second) {
      throw EUsersFileError(where + ": user " + name + " is listed twice");
    }
  }
  return table;
}

const UserEntry* UsersTable::Find(std::string_view name) const {
  const auto it = users_.find(std::string(name));
  return it == users_.end() ? nullptr : &it->second;
}

bool PasswordMatches(std::string_view password, const std::string& hash) {
  // A NUL would end the password early for crypt: such a password matches nothing.
  if (hash.empty() || password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();  // 32 KiB: kept off the stack
  const std::string clear(password);
  int size = sizeof(crypt_data);
  // The stored hash doubles as the setting: crypt reads method, cost and salt from its front, so
  // the right password gives the same string again. The result lies inside data, which must live
  // until the comparison is done.
  const char* out = crypt_rn(clear.c_str(), hash.c_str(), data.get(), size);
  if (!out) return false;
  // Compared in full whatever the first difference, so timing tells nothing.
  const std::string_view result(out);
  // The loop below indexes both strings by the length of hash, so they must be equally long.
  if (result.size() != hash.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < hash.size(); ++i) diff |= static_cast<unsigned char>(result[i] ^ hash[i]);
  return diff == 0;
}

UsersFile::UsersFile(std::string path, std::function<bool(std::string_view)> known_interface,
                     std::function<void(const std::string&)> log,
                     std::chrono::steady_clock::duration recheck)
    : path_(std::move(path)),
      known_interface_(std::move(known_interface)),
      log_(std::move(log)),
      recheck_(recheck) {
  // The stamp is taken before the read. If the file changes between the two, the old stamp differs
  // at the next check and the file is read again; the other way round the change would be missed.
  stamp_ = StampNow();
  table_ = Read();
  checked_ = std::chrono::steady_clock::now();
}

UsersFile::Stamp UsersFile::StampNow() const {
  struct stat st {};
  Stamp s;
  // If stat fails the stamp keeps size -1, which no existing file has, so a file that vanishes or
  // comes back counts as changed.
  if (::stat(path_.c_str(), &st) == 0) {
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
  }
  return s;
}

std::shared_ptr<const UsersTable> UsersFile::Read() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) throw EUsersFileError("cannot read the users file " + path_);
  std::ostringstream content;
  content << in.rdbuf();
  return std::make_shared<const UsersTable>(UsersTable::Parse(content.str(), path_, known_interface_));
}

std::shared_ptr<const UsersTable> UsersFile::Current() {
  // Held through the read as well, so other callers wait for a reload instead of starting their
  // own.
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // With a recheck of one second, a call 0.4 s after the last check returns the table without
  // touching the file.
  if (now - checked_ < recheck_) return table_;
  checked_ = now;
  const Stamp stamp = StampNow();
  if (stamp == stamp_) return table_;
  stamp_ = stamp;  // a bad file is reported once, not on every call
  try {
    // Read throws before the assignment takes place, so a failure leaves the earlier table in
    // table_.
    table_ = Read();
    if (log_) log_("Users file " + path_ + " read again: " + std::to_string(table_->size()) + " users");
  } catch (const Exception& e) {
    if (log_) log_(e.message() + "; the users read before stay in force");
  }
  return table_;
}

}  // namespace kiv::soap
