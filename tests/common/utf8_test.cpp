// The one UTF-8 decoder: each sequence length at its bounds, and every way a sequence is invalid.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, DecodeRuneAtTheBoundsOfEachLengthAndEveryInvalidForm) {
  struct Case {
    std::string in;
    size_t len;   // 0: invalid
    uint32_t cp;  // when valid
  } cases[] = {
      {std::string(1, '\0'), 1, 0},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xe6\xb8\xa9x", 3, 0x6E29},  // only the sequence is read
      // overlong forms
      {"\xc0\x80", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      // surrogates, and beyond U+10FFFF
      {"\xed\xa0\x80", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      // a continuation byte first, a missing or wrong continuation, a truncated sequence
      {"\x80", 0, 0},
      {"\xbf", 0, 0},
      {"\xc2", 0, 0},
      {"\xc2\x41", 0, 0},
      {"\xe6\xb8", 0, 0},
      {"\xe6\x41\xa9", 0, 0},
      {"\xe6\xb8\xc0", 0, 0},
      {"\xf0\x9f\x98", 0, 0},
      {"\xf0\x9f\x98\x41", 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t cp = 0;
    size_t len = common::DecodeRune(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size(), cp);
    EXPECT_EQ(len, c.len) << testing::PrintToString(c.in);
    if (c.len) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.in);
    }
  }
  EXPECT_TRUE(common::ValidUtf8("温度 ok \xf0\x9f\x98\x80"));
  EXPECT_FALSE(common::ValidUtf8("ok\xe6\xb8"));
}

}  // namespace
