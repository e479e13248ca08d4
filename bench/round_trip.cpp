// The floor of a forwarded request on this machine: two processes exchange 16-byte
// messages over a loopback TCP connection, one waiting in recv for the other's answer,
// as the relay and the application do for every call of the block protocol.
//
//   g++ -std=c++20 -O2 bench/round_trip.cpp -o /tmp/round_trip && /tmp/round_trip [N]
//
// Prints the time per round trip with both processes on one CPU and on two. Both are
// busy for all of it on one CPU, so that figure is CPU time too; a MakeXMLStr request
// through the relay makes 14 such exchanges.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  Check(::sched_setaffinity(0, sizeof set, &set) == 0, "sched_setaffinity");
}

// A connected pair of loopback TCP sockets with Nagle off, as the relay's.
void ConnectedPair(int fds[2]) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  Check(::listen(listener, 1) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  fds[0] = ::socket(AF_INET, SOCK_STREAM, 0);
  Check(::connect(fds[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  fds[1] = ::accept(listener, nullptr, nullptr);
  Check(fds[1] >= 0, "accept");
  ::close(listener);
  const int one = 1;
  for (int i = 0; i < 2; ++i) ::setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Microseconds per round trip, the caller on `cpu_a` and the answering process on `cpu_b`.
double RoundTrip(int n, int cpu_a, int cpu_b) {
  int fds[2];
  ConnectedPair(fds);
  char buffer[64] = {};
  const pid_t child = ::fork();
  Check(child >= 0, "fork");
  if (child == 0) {
    PinTo(cpu_b);
    for (int i = 0; i < n; ++i) {
      if (::recv(fds[1], buffer, sizeof buffer, 0) <= 0) std::_Exit(1);
      ::send(fds[1], buffer, 16, 0);
    }
    std::_Exit(0);
  }
  PinTo(cpu_a);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    ::send(fds[0], buffer, 16, 0);
    Check(::recv(fds[0], buffer, sizeof buffer, 0) > 0, "recv");
  }
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  return took.count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  cpu_set_t all;
  ::sched_getaffinity(0, sizeof all, &all);
  const double same = RoundTrip(n, 0, 0);
  std::printf("one CPU:  %6.1f us per round trip, %6.1f us for 14\n", same, 14 * same);
  if (CPU_COUNT(&all) > 1) {
    const double apart = RoundTrip(n, 0, 1);
    std::printf("two CPUs: %6.1f us per round trip, %6.1f us for 14\n", apart, 14 * apart);
  }
}
