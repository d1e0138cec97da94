/*
 * Runs terminal byte strings through ShellOutputFilter and compares the text it appends with the
 * expected code page 850 bytes. Each row goes through one filter in a single feed and through
 * another byte by byte, so escapes, UTF-8 characters and CR LF pairs cut between feeds must give
 * the same text. finish comes last, because only then is it known that no LF follows a trailing
 * CR.
 */
#include "console/shell_output.h"

#include <gtest/gtest.h>

namespace console {
namespace {

TEST(ShellOutputFilter, TerminalOutputBecomesScreenText) {
  struct Case {
    const char* what;
    // The literals are split where a hex digit follows a hex escape: "\x07a" would be read as one
    // escape.
    std::string in, out;
  } cases[] = {
      {"CR LF is one line end, LF alone too", "a\r\nb\nc", "a\nb\nc"},
      {"CR alone returns to column 1", "10%\r20%", "10%\r20%"},
      {"CR CR LF", "x\r\r\n", "x\r\n"},
      {"trailing CR kept by finish", "x\r", "x\r"},
      {"CSI and SGR dropped", "\x1b[1;31mred\x1b[0m\x1b[2J\x1b[?25l", "red"},
      {"OSC ended by BEL or ST",
       "\x1b]0;title\x07"
       "a\x1b]2;t\x1b\\b",
       "ab"},
      {"DCS with an embedded ESC", "\x1bPq#0;1\x1b\x1b\\c", "c"},
      {"charset escapes",
       "\x1b(B\x1b"
       "7d",
       "d"},
      {"other controls dropped, tab bell backspace kept", "a\x01\x0b\x0c\x7f\t\a\bz", "a\t\a\bz"},
      {"UTF-8 to code page 850", "caf\xc3\xa9 \xc3\xa0 \xc3\xa8", "caf\x82 \x85 \x8a"},
      {"characters without a byte, or with a control glyph", "\xe2\x82\xac\xe2\x80\xa2", "??"},
      {"malformed UTF-8",
       "\xff"
       "a\xc3"
       "b",
       "?a?b"},
      {"C1 controls dropped",
       "\xc2\x9b"
       "x",
       "x"},
  };
  for (const Case& c : cases) {
    // Whole, and cut after every byte: the state carries over.
    ShellOutputFilter whole;
    std::string out;
    whole.feed(c.in, out);
    whole.finish(out);
    EXPECT_EQ(out, c.out) << c.what;
    ShellOutputFilter cut;
    std::string pieces;
    // The view covers only the loop variable, so the filter must carry unfinished sequences in its
    // own state.
    for (char ch : c.in) cut.feed(std::string_view(&ch, 1), pieces);
    cut.finish(pieces);
    EXPECT_EQ(pieces, c.out) << c.what << " (byte by byte)";
  }
}

}  // namespace
}  // namespace console
