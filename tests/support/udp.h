// A UDP socket on a loopback port the system picks, for receiving the service's
// announcements in a test.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace kiv::testing {

inline Socket LoopbackUdpSocket() {
  Socket udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!udp.valid() || ::bind(udp.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw ESocketError(std::string("Cannot bind a loopback UDP socket: ") + std::strerror(errno));
  }
  return udp;
}

}  // namespace kiv::testing
