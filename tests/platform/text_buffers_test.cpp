// The pool of large answers' buffers: what comes back, what is kept, and what is freed.
#include <gtest/gtest.h>

#include <vector>

#include "platform/text_buffers.h"

namespace kiv {
namespace {

constexpr std::size_t kSize = TextBufferPool::kBufferSize;

TEST(TextBufferPool, ABufferComesBackEmptyToTheNextTaker) {
  TextBufferPool pool(4 * kSize);
  const char* first_data = nullptr;
  {
    TextBuffer piece = pool.Take();
    EXPECT_EQ(piece.str().capacity(), kSize);
    piece.str().assign(kSize, 'x');
    first_data = piece.str().data();
    EXPECT_EQ(pool.kept_bytes(), 0u);
  }
  EXPECT_EQ(pool.kept_bytes(), kSize);
  const TextBuffer again = pool.Take();
  EXPECT_EQ(again.str().data(), first_data);
  EXPECT_TRUE(again.str().empty());
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST(TextBufferPool, KeepsNoMoreThanItsBound) {
  for (const std::size_t bound : {std::size_t{0}, kSize - 1, 2 * kSize, 2 * kSize + 100}) {
    SCOPED_TRACE(bound);
    TextBufferPool pool(bound);
    std::vector<TextBuffer> taken;
    for (int i = 0; i < 5; ++i) taken.push_back(pool.Take());
    taken.clear();
    EXPECT_EQ(pool.kept_bytes(), bound / kSize * kSize);
  }
}

TEST(TextBufferPool, EachTakenBufferComesBackOnceWhateverHappensToIt) {
  TextBufferPool pool(100 * kSize);
  {
    TextBuffer grown = pool.Take();
    grown.str().assign(kSize + 1, 'g');  // one value larger than a piece: not kept
    TextBuffer moved_from = pool.Take();
    const TextBuffer moved_to(std::move(moved_from));
    const TextBuffer copy = moved_to;  // a plain string: freed, not given to the pool
    TextBuffer assigned_over = pool.Take();
    assigned_over = TextBuffer("plain");  // the buffer taken goes back here
    EXPECT_EQ(pool.kept_bytes(), kSize);
    assigned_over = TextBuffer();
    TextBuffer self = pool.Take();  // the one assigned_over gave back
    EXPECT_EQ(pool.kept_bytes(), 0u);
    TextBuffer& alias = self;
    self = std::move(alias);
    EXPECT_EQ(self.str().capacity(), kSize);
  }
  EXPECT_EQ(pool.kept_bytes(), 2 * kSize);  // moved_to's and self's
}

TEST(TextBufferPool, PlainPiecesAreStrings) {
  const std::vector<TextBuffer> pieces{"a&amp;", std::string(3, 'b'), TextBuffer()};
  EXPECT_EQ(pieces[0].str() + pieces[1].str() + pieces[2].str(), "a&amp;bbb");
  EXPECT_EQ(pieces[1], TextBuffer("bbb"));
}

}  // namespace
}  // namespace kiv
