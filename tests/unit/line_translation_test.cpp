/*
 * Feeds text byte by byte through a LineTranslator and compares what its sink receives with the
 * expected bytes. The table gives each row a fresh translator, while the other tests keep one
 * across calls, since the column and the last CR carry over until a reset.
 */
#include "console/line_translation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace console::serial {
namespace {

// Takes the translator by reference, so a second call goes on from the column and CR state the
// first one left.
std::string sent_for(LineTranslator& t, const std::string& text) {
  std::string out;
  for (char c : text)
    t.translate(static_cast<uint8_t>(c), [&](uint8_t b) { out.push_back(static_cast<char>(b)); });
  return out;
}

TEST(LineTranslator, WhatEachModeSends) {
  const std::string eight(8, ' ');
  struct Case {
    const char* name;
    ChannelMode mode;
    bool add_lf;
    std::string written;
    std::string sent;
  };
  // In text mode a tab fills up to the next multiple of 8: in "ab\tc\t" the first tab is at column
  // 2 and sends 6 spaces, then c ends at column 9 and the second sends 7.
  const Case cases[] = {
      {"binary: as it is, LF or not", ChannelMode::kBinary, true, "a\r\tb\x1a\xff",
       "a\r\tb\x1a\xff"},
      {"default: as it is", ChannelMode::kDefault, false, "a\r\n\tb\n\r", "a\r\n\tb\n\r"},
      {"default with LF: after each CR", ChannelMode::kDefault, true, "a\rb\r\r", "a\r\nb\r\n\r\n"},
      {"default with LF: the text's own LF not twice", ChannelMode::kDefault, true, "a\r\nb\n",
       "a\r\nb\n"},
      {"text: a tab to the next column of 8", ChannelMode::kText, false, "ab\tc\t",
       "ab      c" + std::string(7, ' ')},
      {"text: a tab at a column of 8 is 8 spaces", ChannelMode::kText, false, "\tabcdefgh\t",
       eight + "abcdefgh" + eight},
      {"text: CR ends the line, the LF after it is dropped", ChannelMode::kText, false, "ab\r\n\tx",
       "ab\r" + eight + "x"},
      {"text with LF: CR LF for CR, and no second LF", ChannelMode::kText, true, "ab\r\n\tx",
       "ab\r\n" + eight + "x"},
      {"text: a lone LF goes and takes no column", ChannelMode::kText, false, "a\n\tb",
       "a\n" + std::string(7, ' ') + "b"},
      {"text: backspace steps back, not before column 0", ChannelMode::kText, false,
       "\x08"
       "a\x08\t",
       "\x08"
       "a\x08" +
           eight},
      {"text: control bytes take no column", ChannelMode::kText, false, "\x01\x1b\t",
       "\x01\x1b" + eight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineTranslator t(c.mode, c.add_lf);
    EXPECT_EQ(sent_for(t, c.written), c.sent);
  }
}

TEST(LineTranslator, ResetStartsALine) {
  LineTranslator t(ChannelMode::kText, false);
  EXPECT_EQ(sent_for(t, "abc\r"), "abc\r");
  t.reset();
  // Without the reset this LF would be dropped as the second half of CR LF, and nothing would be
  // sent.
  EXPECT_EQ(sent_for(t, "\n"), "\n") << "the CR before the reset is forgotten";
  t.reset();
  EXPECT_EQ(sent_for(t, "a"), "a");
  t.reset();
  // The "a" had moved to column 1, so without the reset this tab would send 7 spaces.
  EXPECT_EQ(sent_for(t, "\t"), std::string(8, ' '));
}

// A send that fails in the middle of a tab (a held line) leaves the column
// where the spaces that went put it.
TEST(LineTranslator, ASinkThatThrowsLeavesTheColumnOfWhatWent) {
  LineTranslator t(ChannelMode::kText, false);
  int sent = 0;
  EXPECT_THROW(t.translate('\t',
                           [&](uint8_t) {
                             // The third space throws before it counts as sent, so two have gone.
                             if (++sent == 3) throw std::runtime_error("held");
                           }),
               std::runtime_error);
  // From column 2 the next tab needs 6 spaces; 8 would mean the partial tab was lost, 5 that the
  // failed space was counted.
  EXPECT_EQ(sent_for(t, "\t"), std::string(6, ' '));
}

}  // namespace
}  // namespace console::serial
