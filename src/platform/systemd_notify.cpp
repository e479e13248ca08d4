/*
 * Sends one state message to the service manager's Unix datagram socket and reports any failure as
 * false, without throwing.
 */
#include "platform/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>

#include "platform/socket.h"

namespace kiv {

bool NotifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  // A name that fills sun_path is refused too, which leaves room for the terminating zero.
  if (length >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, name, length);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  const Socket socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return false;
  // Abstract names are compared by length, so trailing zero bytes must not be counted.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  return ::sendto(socket.fd(), state.data(), state.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&addr), size) == static_cast<ssize_t>(state.size());
}

}  // namespace kiv
