// The zlib codings of request and answer bodies.
#include <gtest/gtest.h>
#include <zlib.h>

#include "hosting/content_coding.h"
#include "support/zlib_data.h"

namespace kiv::hosting {
namespace {

std::string Compressed(std::string_view coding, std::string_view text) {
  // The whole text goes in at once, and Finish returns the complete compressed data, ready to be
  // used as a body.
  Compressor c(coding);
  c.Add(text);
  return c.Finish();
}

// Raw deflate data, as some clients send for "deflate".
std::string RawDeflate(std::string_view text) { return support::Deflated(text, -MAX_WBITS); }

TEST(ContentCoding, DecodesWhatClientsSend) {
  // The text has 19 + 5000 + 20 = 5039 characters, and its long run of one letter compresses well.
  const std::string text = "<SOAP-ENV:Envelope>" + std::string(5000, 'x') + "</SOAP-ENV:Envelope>";
  const std::string gzip = Compressed("gzip", text);
  struct Case {
    std::string coding, body;
  };
  const Case cases[] = {
      {"gzip", gzip},
      {"X-GZip", gzip},
      {"deflate", Compressed("deflate", text)},
      {"deflate", RawDeflate(text)},
      {"identity", text},
      {"identity, gzip", gzip},
      {"gzip, gzip", Compressed("gzip", gzip)},
      {"gzip", gzip + Compressed("gzip", "")},  // two members
  };
  for (const Case& c : cases) {
    // DecodeContent replaces the body in place, so it works on a copy of the case's data.
    std::string body = c.body;
    // The limit is exactly the decoded size, which shows that content of just the allowed length
    // passes.
    EXPECT_EQ(DecodeContent(c.coding, body, text.size()), DecodeStatus::kOk) << c.coding;
    EXPECT_EQ(body, text) << c.coding;
  }
}

TEST(ContentCoding, RefusesBombsUnknownCodingsAndBrokenData) {
  // 64 MiB of zeros compress to about 64 KiB: the limit applies to what comes out.
  Compressor bomb_maker("gzip");
  const std::string zeros(1 << 20, '\0');
  // One block of 1 MiB is added 64 times, so the test never holds the whole expanded text.
  for (int i = 0; i < 64; ++i) bomb_maker.Add(zeros);
  std::string bomb = bomb_maker.Finish();
  EXPECT_LT(bomb.size(), 1u << 17);
  // The input itself is far below the limit of 1 MiB, so a check of the compressed size alone
  // would let it through.
  EXPECT_EQ(DecodeContent("gzip", bomb, 1 << 20), DecodeStatus::kTooLarge);

  // This text has 17 characters, the limit used below, so the damaged gzip cases are refused for
  // their data and not for their size. A gzip member ends in an 8-byte trailer of checksum and
  // length, and cutting 6 bytes leaves it incomplete.
  const std::string gzip = Compressed("gzip", "hello hello hello");
  struct Case {
    std::string coding, body;
    DecodeStatus status;
  };
  const Case cases[] = {
      {"br", "abc", DecodeStatus::kUnsupported},
      {"gzip, compress", gzip, DecodeStatus::kUnsupported},
      {"gzip", "not gzip at all", DecodeStatus::kMalformed},
      {"gzip", gzip.substr(0, gzip.size() - 6), DecodeStatus::kMalformed},  // cut short
      {"gzip", gzip + "trailing", DecodeStatus::kMalformed},
      {"deflate", "", DecodeStatus::kMalformed},
      {"identity", std::string(20, 'x'), DecodeStatus::kTooLarge},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    EXPECT_EQ(DecodeContent(c.coding, body, 17), c.status) << c.coding << " " << c.body.size();
  }
}

TEST(ContentCoding, ChoosesTheAnswersCoding) {
  // The highest q wins, and gzip is taken when both are equal. A q of 0 rules a coding out, "*"
  // stands for gzip unless it is ruled out, and an empty result means the answer goes out
  // uncompressed. Names and the q parameter are matched without regard to case, and x-gzip is
  // answered as gzip.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"gzip", "gzip"},
      {"deflate, gzip", "gzip"},
      {"gzip;q=0.5, deflate", "deflate"},
      {"gzip;q=0, deflate;q=0", ""},
      {"GZIP ; Q=1", "gzip"},
      {"identity", ""},
      {"*", "gzip"},
      {"*;q=0, deflate", "deflate"},
      {"br, x-gzip", "gzip"},
  };
  for (const auto& [accept, coding] : cases) EXPECT_EQ(ChooseContentCoding(accept), coding) << accept;
}

}  // namespace
}  // namespace kiv::hosting
