/*
 * Runs the relay on one thread that accepts clients, one that receives announcements and one for
 * each HTTP connection. Announcements fill the directory; Forward picks an instance from it, or
 * starts the registered executable and waits until it announces itself, then sends the request
 * over a pooled connection. The threads share one stop signal: Stop triggers it, joins the two
 * loops and then the sessions, an order that matters because the accept loop is what adds
 * sessions.
 */
#include "relay/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/log.h"
#include "platform/registry_store.h"
#include "platform/text.h"
#include "relay/http_session.h"
#include "relay/pages.h"

namespace kiv::relay {
namespace {

// Bound to loopback, so only processes on this machine can announce themselves. Close-on-exec
// keeps started applications from inheriting the socket, and non-blocking mode keeps recv from
// hanging.
Socket BindUdp(int port) {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) throw ESocketError(std::string("Cannot create UDP socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw ESocketError("Cannot receive announcements on UDP 127.0.0.1:" + std::to_string(port) +
                       ": " + std::strerror(errno));
  }
  return s;
}

}  // namespace

// pool_ and launcher_ take stop_ and log_, so those must stay declared before them in the class:
// members are built in declaration order, whatever this list says.
RelayServer::RelayServer(RelayOptions options, LogFn log)
    : options_(std::move(options)),
      log_(log ? std::move(log) : LogFn([](std::string_view line) { LogLine(line); })),
      pool_(stop_, options_.service_timeout),
      launcher_(log_, options_.stop_grace) {}

RelayServer::~RelayServer() { Stop(); }

void RelayServer::Start() {
  // Both sockets are bound before a thread starts, so a failure throws with nothing to join. The
  // UDP port is read only here; a change needs a new start.
  udp_port_ = ReadUdpPort(RegistryStore(options_.registry_path).Read());
  udp_ = BindUdp(udp_port_);
  listener_ = ListenTcp(options_.listen_host, options_.listen_port);
  http_port_ = LocalPort(listener_);
  // Accepting waits in poll with the stop signal; the socket itself must never block.
  ::fcntl(listener_.fd(), F_SETFL, ::fcntl(listener_.fd(), F_GETFL) | O_NONBLOCK);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  udp_thread_ = std::thread([this] { UdpLoop(); });
}

void RelayServer::Stop() {
  stop_.Trigger();
  if (acceptor_.joinable()) acceptor_.join();
  if (udp_thread_.joinable()) udp_thread_.join();
  ReapSessions(true);
}

void RelayServer::AcceptLoop() {
  for (;;) {
    // The one-second limit lets ended sessions be joined even when no client connects.
    const WaitResult w = WaitFor(listener_.fd(), false, stop_, std::chrono::seconds(1));
    if (w == WaitResult::kStopped) return;
    // Comes before the limits are checked, because an ended session counts until it is removed.
    ReapSessions(false);
    if (w != WaitResult::kReady) continue;
    Socket client = Accept(listener_);
    if (!client.valid()) continue;  // the peer gave up before we took it

    std::lock_guard<std::mutex> lock(sessions_mutex_);
    std::string peer = PeerAddress(client);
    const auto from_peer = std::count_if(sessions_.begin(), sessions_.end(),
                                         [&](const auto& s) { return s->peer == peer; });
    if (sessions_.size() >= options_.max_connections ||
        static_cast<std::size_t>(from_peer) >= options_.max_client_connections) {
      RefuseConnection(client);
      continue;
    }
    auto session = std::make_unique<Session>();
    session->peer = std::move(peer);
    // The unique_ptr moves into the list, but the Session itself stays put, so the thread can keep
    // this reference.
    Session& s = *session;
    s.thread = std::thread([this, &s, socket = std::move(client)]() mutable {
      try {
        ServeHttpConnection(*this, std::move(socket));
      } catch (const std::exception& e) {
        const auto [type, message] = DescribeException(e);
        log_("connection ended by " + type + ": " + message);
      }
      s.done = true;
    });
    sessions_.push_back(std::move(session));
  }
}

// Takes sessions out under the lock but joins them after releasing it, so nobody waits for the
// lock during a join. With `all`, running sessions are joined too, so the stop signal must be
// triggered first.
void RelayServer::ReapSessions(bool all) {
  std::list<std::unique_ptr<Session>> finished;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : finished) s->thread.join();
}

void RelayServer::UdpLoop() {
  char buffer[4096];
  for (;;) {
    const WaitResult w = WaitFor(udp_.fd(), false, stop_, std::chrono::seconds(1));
    if (w == WaitResult::kStopped) return;
    if (w != WaitResult::kReady) continue;
    const ssize_t n = ::recv(udp_.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    const auto announcement = ParseAnnouncement(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!announcement) continue;
    if (!announcement->running) pool_.DropPort(announcement->port);
    if (directory_.Apply(*announcement)) {
      log_(announcement->prog_id + (announcement->running ? " running on port " : " stopped on port ") +
           std::to_string(announcement->port) + " (" + announcement->file_name + ")");
    }
  }
}

Instance RelayServer::ResolveInstance(const std::string& prog_id) {
  // A running instance is enough: an application that is not registered is served too, and the
  // store is not read.
  if (auto instance = directory_.Pick(prog_id)) return *instance;
  const auto registration = FindRegistration(
      ReadRegistrations(RegistryStore(options_.registry_path).Read()), prog_id);
  if (!registration) {
    throw EUnknownApplication("No application is registered or running under the ProgID \"" +
                              prog_id + "\".");
  }
  const auto stopping = [this] { return stop_.triggered(); };
  // A running application announces itself five times a second; give it that long
  // before starting another copy.
  if (auto instance = directory_.WaitForInstance(prog_id, std::chrono::milliseconds(300), stopping)) {
    return *instance;
  }
  try {
    launcher_.EnsureStarted(registration->prog_id, registration->file_name);
  } catch (const ELaunchError& e) {
    throw EServiceUnreachable(e.message());
  }
  // Ends the wait early when the process dies, so a crash at startup does not cost the full
  // start_timeout.
  const auto give_up = [&] { return stop_.triggered() || !launcher_.Running(registration->prog_id); };
  if (auto instance = directory_.WaitForInstance(prog_id, options_.start_timeout, give_up)) {
    return *instance;
  }
  // An empty result has three causes. The stop is tested first, because a process may have ended
  // during it; what remains after both tests is the timeout.
  if (stop_.triggered()) throw ERelayStopped("The relay is stopping");
  if (!launcher_.Running(registration->prog_id)) {
    throw EServiceUnreachable(registration->file_name + " was started but ended before announcing itself.");
  }
  throw EServiceUnreachable(registration->file_name + " was started but did not announce itself within " +
                            std::to_string(options_.start_timeout.count() / 1000) + " seconds.");
}

bool RelayServer::Knows(const std::string& prog_id) {
  return directory_.Has(prog_id) ||
         FindRegistration(ReadRegistrations(RegistryStore(options_.registry_path).Read()), prog_id);
}

// Makes at most two attempts: both kinds of retry share `retried`, so a failed connect followed by
// a dropped connection already uses it up.
ForwardResponse RelayServer::Forward(const std::string& prog_id, const ForwardRequest& request) {
  bool retried = false;
  std::string unreachable;  // why the first instance tried could not be reached
  for (;;) {
    Instance instance;
    try {
      instance = ResolveInstance(prog_id);
    } catch (const EUnknownApplication&) {
      // On the second round the application may be unknown only because Forget removed its last
      // instance; the caller then learns why that one failed.
      if (unreachable.empty()) throw;
      throw EServiceUnreachable(unreachable);
    }
    ConnectionPool::Lease lease;
    try {
      lease = pool_.Acquire(instance.port);
    } catch (const EServiceUnreachable& e) {
      // A process that ended without its "U" datagram: forget it and look once more,
      // which finds another instance or starts the registered executable.
      directory_.Forget(instance.prog_id, instance.port);
      pool_.DropPort(instance.port);
      unreachable = instance.prog_id + " on port " + std::to_string(instance.port) +
                    " cannot be reached: " + e.message();
      if (std::exchange(retried, true)) throw EServiceUnreachable(unreachable);
      continue;
    }
    try {
      // The inner scope ends `pinned` before Release hands the stream to the pool, where another
      // thread may take it.
      ForwardResponse response = [&] {
        const StayNextToPeer pinned(lease.stream->socket());
        return RunRequest(*lease.stream, request);
      }();
      pool_.Release(instance.port, std::move(lease.stream));
      return response;
    } catch (const EServiceGone&) {
      // A kept-open connection that the application closed while it was idle: nothing
      // of this request ran there, so it is safe to try once on a new connection.
      pool_.DropPort(instance.port);
      // On a connection that was not reused the request may already have run, so repeating it
      // could run it twice.
      if (!lease.reused || std::exchange(retried, true)) throw;
    } catch (const EServiceError&) {
      pool_.Release(instance.port, std::move(lease.stream));
      throw;
    }
  }
}

std::vector<ListedApp> RelayServer::ListApps(std::string& note) {
  std::vector<ListedApp> apps;
  // A store that cannot be read costs only the registered rows; running applications are still
  // listed.
  try {
    for (const Registration& r : ReadRegistrations(RegistryStore(options_.registry_path).Read())) {
      apps.push_back({r.prog_id, r.file_name, true, {}});
    }
  } catch (const Exception& e) {
    note = "The registry store cannot be read: " + e.message();
  }
  for (const auto& [key, instances] : directory_.Snapshot()) {
    ListedApp* app = nullptr;
    for (ListedApp& a : apps) {
      if (text::EqualsIgnoreAsciiCase(a.prog_id, key)) app = &a;
    }
    if (app == nullptr) {
      apps.push_back({instances.front().prog_id, instances.front().file_name, false, {}});
      // Taken after push_back, which may move the elements; the pointer is found anew for each
      // key.
      app = &apps.back();
    }
    for (const Instance& i : instances) app->ports.push_back(i.port);
  }
  return apps;
}

}  // namespace kiv::relay
