/*
 * Feeds recorded traffic to ReadInput and ConnectionSplitter and checks the exchanges and error
 * messages that come out. Both report through an InputSink, which Collected turns into two lists
 * the tests can inspect. HAR files and request folders come from the fixtures, splitter input is
 * written as strings, and captures are built by CaptureWriter in a directory that CaptureTest
 * makes and removes around each test. A writer has to be closed before its file is read, so each
 * one lives in a block of its own. Bad input should cost an error that names its place, while
 * exchanges completed before it are kept.
 */
#include "compare/inputs.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <tins/ethernetII.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "compare/http_message.h"
#include "support/zlib_data.h"

namespace kiv::compare {
namespace {
namespace fs = std::filesystem;

// KIV_SOURCE_DIR must expand to a string literal, because the path is joined to it by literal
// concatenation.
const std::string kFixtures = KIV_SOURCE_DIR "/tests/compare/fixtures";

struct Collected {
  std::vector<Exchange> exchanges;
  std::vector<std::string> errors;
  // The callbacks hold `this`, so the object must stay where it is for as long as a reader may
  // still call the sink.
  InputSink sink() {
    return {[this](Exchange&& e) { exchanges.push_back(std::move(e)); },
            [this](const std::string& m) { errors.push_back(m); }};
  }
};

Collected Read(const std::string& path) {
  Collected c;
  ReadInput(path, {}, c.sink());
  return c;
}

class CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("kiv-compare-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(HarTest, ReadsEntriesAndNamesTheBadOne) {
  const auto c = Read(kFixtures + "/calls.har");
  ASSERT_EQ(c.exchanges.size(), 2u);
  // Entries count from 1, so the bad third entry is reported below as "entry 3" although only two
  // exchanges arrive.
  EXPECT_EQ(c.exchanges[0].source, kFixtures + "/calls.har: entry 1");
  EXPECT_EQ(c.exchanges[0].request.method, "POST");
  EXPECT_EQ(c.exchanges[0].request.target, "/soap/IKivData");
  EXPECT_EQ(OperationOf(c.exchanges[0].request), "MakeXMLStr");
  ASSERT_TRUE(c.exchanges[0].response);
  EXPECT_EQ(c.exchanges[0].response->status, 200);
  // The result is XML carried as text inside XML, so its markup is still escaped in the raw body.
  EXPECT_NE(c.exchanges[0].response->body.find("&lt;Dept&gt;Sales&lt;/Dept&gt;"), std::string::npos);
  EXPECT_EQ(c.exchanges[1].response->body.substr(0, 5), "<?xml");  // base64 in the file
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_NE(c.errors[0].find("calls.har: entry 3: "), std::string::npos) << c.errors[0];
}

TEST(HarTest, NotJsonNamesLineAndColumn) {
  const auto c = Read(kFixtures + "/not-json.har");
  EXPECT_TRUE(c.exchanges.empty());
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_NE(c.errors[0].find("not-json.har: not a HAR file: parse error at line 4, column"), std::string::npos)
      << c.errors[0];
}

TEST(FolderTest, ReadsEnvelopesAndWholeRequestsWithTheirAnswers) {
  const auto c = Read(kFixtures + "/requests");
  // Exchanges are checked by index, so the folder has to be read in a fixed order. The broken file
  // adds an error and no exchange.
  ASSERT_EQ(c.exchanges.size(), 3u);
  EXPECT_EQ(c.exchanges[0].request.target, "/soap/IKivData");  // an envelope alone
  ASSERT_TRUE(c.exchanges[0].response);
  EXPECT_EQ(c.exchanges[0].response->status, 200);
  EXPECT_EQ(c.exchanges[1].request.Header("SOAPAction"), "\"urn:KivDataIntf-IKivData#GetUserData\"");
  EXPECT_EQ(OperationOf(c.exchanges[1].request), "GetUserData");
  ASSERT_TRUE(c.exchanges[1].response);
  EXPECT_EQ(c.exchanges[1].response->status, 200);
  EXPECT_FALSE(c.exchanges[2].response);  // no answer recorded: live mode only
  ASSERT_EQ(c.errors.size(), 1u);  // 04-broken: a request line without a complete message
  EXPECT_NE(c.errors[0].find("04-broken.http"), std::string::npos) << c.errors[0];
}

TEST(ConnectionSplitterTest, PipelinedChunkedAndGzipAnswers) {
  Collected c;
  ConnectionSplitter s("capture.pcap: connection 1", c.sink());
  // Two requests in one segment, the answers split at odd places.
  s.ClientData("POST /soap/A HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
               "POST /soap/B HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\ntwo");
  // A gzip body of two members: both are read.
  const std::string zipped = kiv::support::Gzip("<b>sec") + kiv::support::Gzip("ond</b>");
  // The chunks carry 4 bytes, "<a>f", and 8 bytes, "irst</a>", which join to "<a>first</a>".
  const std::string answers = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n<a>f\r\n8\r\nirst</a>\r\n0\r\n\r\n"
                              "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                              std::to_string(zipped.size()) + "\r\n\r\n" + zipped;
  // Steps of 7 bytes cut through status lines, headers, chunk sizes and gzip data, so the splitter
  // has to keep its state between calls. The last substr is clamped to what is left.
  for (std::size_t at = 0; at < answers.size(); at += 7) s.ServerData(std::string_view(answers).substr(at, 7));
  s.Close(true);
  ASSERT_EQ(c.exchanges.size(), 2u) << (c.errors.empty() ? "" : c.errors[0]);
  EXPECT_EQ(c.exchanges[0].request.body, "one");
  EXPECT_EQ(c.exchanges[0].response->body, "<a>first</a>");
  EXPECT_EQ(c.exchanges[1].request.target, "/soap/B");
  EXPECT_EQ(c.exchanges[1].response->body, "<b>second</b>");
  // The body is handed over unpacked, so the header that called it gzip must be gone too; a reader
  // trusting it would unpack twice.
  EXPECT_EQ(c.exchanges[1].response->Header("Content-Encoding"), "");
  EXPECT_EQ(c.exchanges[1].source, "capture.pcap: connection 1, exchange 2");
  EXPECT_TRUE(c.errors.empty());
}

// An answer to HEAD may announce a length but carries no body, so the splitter must know which
// request each answer belongs to. If it believed the 9 here, it would swallow "HTTP/1.1 " from the
// next status line, and the last body would not come out as "d".
TEST(ConnectionSplitterTest, AnswersToHeadHaveNoBody) {
  Collected c;
  ConnectionSplitter s("cap", c.sink());
  s.ClientData("POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\nHEAD /b HTTP/1.1\r\n\r\nHEAD /c HTTP/1.1\r\n\r\n"
               "GET /d HTTP/1.1\r\n\r\n");
  s.ServerData("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"
               "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"
               "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nd");
  s.Close(true);
  ASSERT_EQ(c.exchanges.size(), 4u) << (c.errors.empty() ? "" : c.errors[0]);
  EXPECT_EQ(c.exchanges[2].response->body, "");
  EXPECT_EQ(c.exchanges[3].response->body, "d");
}

TEST(ConnectionSplitterTest, BadBytesAndGapsAreReportedWithThePlace) {
  Collected c;
  ConnectionSplitter bad("cap: connection 2", c.sink());
  bad.ClientData("POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
  // The length of 1 ends the first answer after "y", so "NOT HTTP" is taken as the start of answer
  // 2. The first exchange is still delivered.
  bad.ServerData("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nyNOT HTTP\r\n\r\n");
  bad.Close(true);
  EXPECT_EQ(c.exchanges.size(), 1u);
  ASSERT_EQ(c.errors.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(c.errors[0].rfind("cap: connection 2: response 2: ", 0), 0u) << c.errors[0];

  ConnectionSplitter gap("cap: connection 3", c.sink());
  gap.ClientData("GET / HTTP/1.1\r\n\r\n");
  // False tells the splitter that bytes are missing from the capture, which it reports even though
  // no malformed data was seen. The same Collected is used again, so this is the second error.
  gap.Close(false);
  ASSERT_EQ(c.errors.size(), 2u);
  EXPECT_NE(c.errors[1].find("cap: connection 3: the capture misses bytes"), std::string::npos) << c.errors[1];
}

// Writes a capture of one loopback connection, packet by packet.
class CaptureWriter {
 public:
  // No live device is needed: a dead handle supplies just the link type and snapshot length for
  // the file header.
  CaptureWriter(const fs::path& file, int link = DLT_EN10MB)
      : pcap_(pcap_open_dead(link, 65535)), dumper_(pcap_dump_open(pcap_, file.c_str())) {}
  ~CaptureWriter() { Close(); }
  // The dumper is closed first, which flushes the file, and then the handle it was opened from.
  // Clearing both pointers lets the destructor call this again without closing twice.
  void Close() {
    if (dumper_) pcap_dump_close(dumper_);
    if (pcap_) pcap_close(pcap_);
    dumper_ = nullptr;
    pcap_ = nullptr;
  }
  // A segment; `skip` leaves it out of the capture (a gap) but counts its bytes.
  void Segment(bool client, std::uint16_t flags, const std::string& payload = "", bool skip = false) {
    // Tins takes the destination port first, so the client sends from 40000 to 8080.
    Tins::TCP tcp(client ? 8080 : 40000, client ? 40000 : 8080);
    tcp.flags(flags);
    tcp.seq(client ? client_seq_ : server_seq_);
    tcp.ack_seq(client ? server_seq_ : client_seq_);
    std::uint32_t& seq = client ? client_seq_ : server_seq_;
    // SYN and FIN each use up one sequence number besides the payload. The client's SYN goes out
    // as 1000, so its next segment has 1001 and the server acknowledges 1001.
    seq += static_cast<std::uint32_t>(payload.size()) + ((flags & (Tins::TCP::SYN | Tins::TCP::FIN)) ? 1 : 0);
    // The numbers have already moved on, so the next segment from this side leaves a hole that
    // reassembly can notice.
    if (skip) return;
    Tins::EthernetII frame = Tins::EthernetII() / Tins::IP("127.0.0.1", "127.0.0.1") / tcp;
    if (!payload.empty()) frame /= Tins::RawPDU(payload);
    Write(frame.serialize());
  }
  void Write(const std::vector<std::uint8_t>& bytes) {
    // Equal caplen and len mark the packet as captured whole. Each packet is stamped one second
    // after the one before.
    pcap_pkthdr h{};
    h.ts.tv_sec = ++seconds_;
    h.caplen = h.len = static_cast<bpf_u_int32>(bytes.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, bytes.data());
  }
  void Handshake() {
    Segment(true, Tins::TCP::SYN);
    Segment(false, Tins::TCP::SYN | Tins::TCP::ACK);
    Segment(true, Tins::TCP::ACK);
  }

 private:
  // Must stay declared before dumper_, whose initialiser uses it.
  pcap_t* pcap_;
  pcap_dumper_t* dumper_;
  std::uint32_t client_seq_ = 1000, server_seq_ = 5000;
  long seconds_ = 1'700'000'000;
};

const std::string kRequest = "POST /soap/IKivData HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n<a/>";
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n\r\n<b/>";

TEST_F(CaptureTest, CaptureIsReassembledIntoExchanges) {
  const auto file = dir_ / "keepalive.pcap";
  {
    CaptureWriter w(file);
    w.Handshake();
    // The first 20 bytes end just before "HTTP/1.1", so the request line spans two segments, and
    // the second segment also holds a whole second request. The answers are cut likewise, after
    // "Content-Type:" in the second one.
    w.Segment(true, Tins::TCP::PSH | Tins::TCP::ACK, kRequest.substr(0, 20));
    w.Segment(true, Tins::TCP::PSH | Tins::TCP::ACK, kRequest.substr(20) + kRequest);
    w.Segment(false, Tins::TCP::PSH | Tins::TCP::ACK, kAnswer + kAnswer.substr(0, 30));
    w.Segment(false, Tins::TCP::PSH | Tins::TCP::ACK, kAnswer.substr(30));
    w.Segment(true, Tins::TCP::FIN | Tins::TCP::ACK);
    w.Segment(false, Tins::TCP::FIN | Tins::TCP::ACK);
  }
  // The same packets in a pcapng file, as Wireshark writes them.
  const auto ng = dir_ / "keepalive.pcapng";
  {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline(file.c_str(), err);
    ASSERT_NE(in, nullptr) << err;
    std::ofstream out(ng, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    // Each block states its length in bytes at both ends: seven words make 28 here, five make 20
    // for the interface. Words go out in host byte order, which the reader learns from the third
    // one.
    u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u32(1), u32(0xFFFFFFFF), u32(0xFFFFFFFF), u32(28);  // section
    u32(1), u32(20), u32(DLT_EN10MB), u32(65535), u32(20);  // interface
    pcap_pkthdr* h;
    const u_char* data;
    while (pcap_next_ex(in, &h, &data) == 1) {
      // Packet data is padded to a multiple of 4 and surrounded by eight words, 32 bytes. For
      // example, a caplen of 61 gives 64 padded bytes and a block size of 96.
      const std::uint32_t padded = (h->caplen + 3) & ~3u, size = 32 + padded;
      // Timestamps count microseconds in 64 bits, written as a high and a low word.
      const std::uint64_t us = static_cast<std::uint64_t>(h->ts.tv_sec) * 1'000'000 + h->ts.tv_usec;
      u32(6), u32(size), u32(0), u32(static_cast<std::uint32_t>(us >> 32)), u32(static_cast<std::uint32_t>(us));
      u32(h->caplen), u32(h->len);
      out.write(reinterpret_cast<const char*>(data), h->caplen);
      // The literal has enough zero bytes, as the padding is at most 3.
      out.write("\0\0\0", padded - h->caplen);
      u32(size);
    }
    pcap_close(in);
  }
  for (const auto& capture : {file, ng}) {
    const auto c = Read(capture.string());
    // The message is evaluated only when the check fails, so errors[0] is not touched while the
    // list is empty.
    EXPECT_TRUE(c.errors.empty()) << c.errors[0];
    ASSERT_EQ(c.exchanges.size(), 2u) << capture;
    EXPECT_EQ(c.exchanges[1].request.body, "<a/>");
    EXPECT_EQ(c.exchanges[1].response->body, "<b/>");
    EXPECT_EQ(c.exchanges[0].source,
              capture.string() + ": connection 1 (127.0.0.1:40000 -> 127.0.0.1:8080), exchange 1");
  }
}

TEST_F(CaptureTest, BadCapturesAreReportedWithFileAndPlace) {
  const auto gap = dir_ / "gap.pcap";
  {
    CaptureWriter w(gap);
    w.Handshake();
    w.Segment(true, Tins::TCP::PSH | Tins::TCP::ACK, kRequest + kRequest);
    w.Segment(false, Tins::TCP::PSH | Tins::TCP::ACK, kAnswer);
    // Ten bytes of the second answer are counted but not written, so the segment after it starts
    // 10 past the expected number.
    w.Segment(false, Tins::TCP::PSH | Tins::TCP::ACK, kAnswer.substr(0, 10), /*skip=*/true);
    w.Segment(false, Tins::TCP::PSH | Tins::TCP::ACK, kAnswer.substr(10));
  }
  auto c = Read(gap.string());
  EXPECT_EQ(c.exchanges.size(), 1u);  // the one before the gap
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_NE(c.errors[0].find("gap.pcap: connection 1 (127.0.0.1:40000 -> 127.0.0.1:8080): the capture misses bytes"),
            std::string::npos) << c.errors[0];

  const auto cut = dir_ / "cut.pcap";
  {
    CaptureWriter w(cut);
    w.Handshake();
    w.Segment(true, Tins::TCP::PSH | Tins::TCP::ACK, kRequest);
    w.Segment(false, Tins::TCP::PSH | Tins::TCP::ACK, kAnswer);
  }
  // The cut falls inside the last record, which is packet 5: three for the handshake, one request,
  // one answer.
  fs::resize_file(cut, fs::file_size(cut) - 20);
  c = Read(cut.string());
  // Only the first error is pinned down; the lost answer may lead to more.
  ASSERT_GE(c.errors.size(), 1u);
  EXPECT_NE(c.errors[0].find("cut.pcap: packet 5: truncated dump file"), std::string::npos) << c.errors[0];

  const auto wifi = dir_ / "wifi.pcap";
  {
    CaptureWriter w(wifi, DLT_IEEE802_11);
    w.Write(std::vector<std::uint8_t>(40, 0));
  }
  c = Read(wifi.string());
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_NE(c.errors[0].find("wifi.pcap: unknown link type 105 (IEEE802_11)"), std::string::npos) << c.errors[0];
}

}  // namespace
}  // namespace kiv::compare
