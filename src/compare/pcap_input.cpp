// Captures are read with libpcap (pcap and pcapng, and its own report of a cut-off file);
// libtins decodes the packets and reassembles each TCP connection, whose two byte streams
// ConnectionSplitter turns into exchanges. Connections that began before the capture (or whose
// opening packets the capture lost) are reported, not read: they would start inside a message.
#include <pcap/pcap.h>
#include <tins/ethernetII.h>
#include <tins/exceptions.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/loopback.h>
#include <tins/packet.h>
#include <tins/sll.h>
#include <tins/tcp.h>
#include <tins/tcp_ip/stream_follower.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "compare/http_message.h"
#include "compare/inputs.h"

namespace kiv::compare {
namespace {

using Tins::TCPIP::Stream;
using Tins::TCPIP::StreamFollower;

struct PcapClose {
  void operator()(pcap_t* p) const { pcap_close(p); }
};

// Turns one captured frame of link type `link` into libtins's packet; null for a frame that
// holds no IP.
std::unique_ptr<Tins::PDU> Decode(int link, const std::uint8_t* data, std::uint32_t size) {
  auto ip = [](const std::uint8_t* d, std::uint32_t n) -> std::unique_ptr<Tins::PDU> {
    if (n == 0) return nullptr;
    if ((d[0] >> 4) == 4) return std::make_unique<Tins::IP>(d, n);
    if ((d[0] >> 4) == 6) return std::make_unique<Tins::IPv6>(d, n);
    return nullptr;
  };
  switch (link) {
    case DLT_EN10MB: return std::make_unique<Tins::EthernetII>(data, size);
    case DLT_NULL: return std::make_unique<Tins::Loopback>(data, size);
    case DLT_LINUX_SLL: return std::make_unique<Tins::SLL>(data, size);
    case DLT_LINUX_SLL2: return size > 20 ? ip(data + 20, size - 20) : nullptr;  // fixed 20-byte header
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6: return ip(data, size);
    default: return nullptr;
  }
}

bool KnownLink(int link) {
  switch (link) {
    case DLT_EN10MB: case DLT_NULL: case DLT_LINUX_SLL: case DLT_LINUX_SLL2:
    case DLT_RAW: case DLT_IPV4: case DLT_IPV6: return true;
    default: return false;
  }
}

std::string Endpoints(const Stream& s) {
  auto addr = [&](bool client) {
    if (s.is_v6()) return "[" + (client ? s.client_addr_v6() : s.server_addr_v6()).to_string() + "]";
    return (client ? s.client_addr_v4() : s.server_addr_v4()).to_string();
  };
  return addr(true) + ":" + std::to_string(s.client_port()) + " -> " + addr(false) + ":" +
         std::to_string(s.server_port());
}

// The follower opens a connection at a SYN with no other flag. A SYN that asks for ECN
// (SYN|ECE|CWR, what Linux sends with ECN on) opens one just the same; the congestion flags
// mean nothing to the reading of the byte streams.
void WithoutCongestionFlags(Tins::PDU& pdu) {
  auto* tcp = pdu.find_pdu<Tins::TCP>();
  if (!tcp) return;
  const auto flags = tcp->flags();
  if ((flags & Tins::TCP::SYN) && !(flags & Tins::TCP::ACK))
    tcp->flags(static_cast<Tins::small_uint<12>>(flags & ~(Tins::TCP::ECE | Tins::TCP::CWR)));
}

bool HasGap(const Stream& s) {
  return !s.client_flow().buffered_payload().empty() || !s.server_flow().buffered_payload().empty();
}

}  // namespace

void ReadCapture(const std::string& file, const InputSink& sink) {
  char err[PCAP_ERRBUF_SIZE] = {};
  std::unique_ptr<pcap_t, PcapClose> pcap(pcap_open_offline(file.c_str(), err));
  if (!pcap) return sink.error(file + ": not a readable capture: " + err);
  const int link = pcap_datalink(pcap.get());
  if (!KnownLink(link)) {
    const char* name = pcap_datalink_val_to_name(link);
    return sink.error(file + ": unknown link type " + std::to_string(link) + " (" + (name ? name : "unnamed") +
                      "); only Ethernet, loopback, Linux cooked and raw IP captures are read");
  }

  std::map<const Stream*, std::unique_ptr<ConnectionSplitter>> open;
  int connections = 0;
  StreamFollower follower;
  follower.follow_partial_streams(true);
  // Clients keep pooled connections idle for long; the capture's own end closes what is left.
  follower.stream_keep_alive(std::chrono::hours(24));
  follower.new_stream_callback([&](Stream& s) {
    if (s.is_partial_stream()) {
      sink.error(file + ": connection " + std::to_string(++connections) + " (" + Endpoints(s) +
                 "): its start is not in the capture; not compared");
      s.ignore_client_data();
      s.ignore_server_data();
      return;
    }
    auto splitter = std::make_unique<ConnectionSplitter>(
        file + ": connection " + std::to_string(++connections) + " (" + Endpoints(s) + ")", sink);
    ConnectionSplitter* sp = splitter.get();
    open[&s] = std::move(splitter);
    auto bytes = [](const Stream::payload_type& p) {
      return std::string_view(reinterpret_cast<const char*>(p.data()), p.size());
    };
    s.client_data_callback([sp, bytes](Stream& st) { sp->ClientData(bytes(st.client_payload())); });
    s.server_data_callback([sp, bytes](Stream& st) { sp->ServerData(bytes(st.server_payload())); });
    s.stream_closed_callback([&open](Stream& st) {
      if (auto it = open.find(&st); it != open.end()) {
        it->second->Close(!HasGap(st));
        open.erase(it);
      }
    });
  });
  follower.stream_termination_callback([&](Stream& s, StreamFollower::TerminationReason reason) {
    if (auto it = open.find(&s); it != open.end()) {
      it->second->Close(reason == StreamFollower::TIMEOUT && !HasGap(s));
      open.erase(it);
    }
  });

  bool reported_snaplen = false;
  for (std::uint64_t number = 1;; ++number) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(pcap.get(), &header, &data);
    if (rc == PCAP_ERROR_BREAK) break;  // the end of the file
    if (rc != 1) {
      sink.error(file + ": packet " + std::to_string(number) + ": " + pcap_geterr(pcap.get()) +
                 " (the capture is cut off here)");
      break;
    }
    if (sink.read && number % 256 == 0) sink.read(static_cast<std::uint64_t>(std::ftell(pcap_file(pcap.get()))));
    if (header->caplen < header->len && !reported_snaplen) {
      reported_snaplen = true;
      sink.error(file + ": packet " + std::to_string(number) + ": captured " + std::to_string(header->caplen) +
                 " of " + std::to_string(header->len) +
                 " bytes (capture with -s 0 to keep whole packets); its connection has a gap");
    }
    try {
      auto pdu = Decode(link, data, header->caplen);
      if (!pdu) continue;
      WithoutCongestionFlags(*pdu);
      Tins::Packet packet(pdu.release(), Tins::Timestamp(header->ts), Tins::Packet::own_pdu());
      follower.process_packet(packet);
    } catch (const Tins::malformed_packet&) {
      sink.error(file + ": packet " + std::to_string(number) + ": malformed, skipped");
    } catch (const Tins::exception_base& e) {
      sink.error(file + ": packet " + std::to_string(number) + ": " + e.what());
    }
  }
  // Connections still open when the capture ends: what they hold is read to its end.
  for (auto& [stream, splitter] : open) splitter->Close(!HasGap(*stream));
  open.clear();
}

}  // namespace kiv::compare
