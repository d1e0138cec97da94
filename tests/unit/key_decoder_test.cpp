#include "console/key_decoder.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "console/clock.h"
#include "console/events.h"
#include "console/screen.h"
#include "unit/pty_child.h"

namespace console {
namespace {

std::string ext(int code) { return std::string{'\0', static_cast<char>(code)}; }

// Every key the bytes give once the Esc timeout has passed, in PC form.
std::vector<std::string> keys_of(std::string_view bytes) {
  KeyDecoder d;
  d.feed(bytes, 0);
  std::vector<std::string> keys;
  while (auto k = d.next(1.0)) keys.push_back(k->bytes());
  return keys;
}

TEST(KeyDecoder, SequencesToPcKeys) {
  struct Case {
    std::string_view bytes;
    std::string key;
  } cases[] = {
      // characters and control bytes
      {"a", "a"},
      {"\r", "\r"},
      {"\n", "\n"},  // Ctrl-J stays apart from Enter
      {"\x03", "\x03"},
      {"\x7f", "\b"},
      {"\b", "\b"},
      {"\t", "\t"},
      {std::string_view("\0", 1), ext(3)},
      {"\x1c", "\x1c"},
      {"\xc3\xa9", "\x82"},      // é
      {"\xc3\x87", "\x80"},      // Ç
      {"\xe2\x96\x91", "\xb0"},  // ░
      {"\xc2\xb6", "\xf4"},      // ¶ is the character of 0xF4
      // function keys, xterm and VT220 forms
      {"\x1bOP", ext(59)},
      {"\x1bOS", ext(62)},
      {"\x1b[15~", ext(63)},
      {"\x1b[21~", ext(68)},
      {"\x1b[23~", ext(133)},
      {"\x1b[24~", ext(134)},
      {"\x1b[11~", ext(59)},
      {"\x1b[1;2P", ext(84)},
      {"\x1b[1;5P", ext(94)},
      {"\x1b[1;3P", ext(104)},
      {"\x1b[21;2~", ext(93)},
      {"\x1b[21;5~", ext(103)},
      {"\x1b[21;3~", ext(113)},
      {"\x1b[23;2~", ext(135)},
      {"\x1b[24;2~", ext(136)},
      {"\x1b[23;5~", ext(137)},
      {"\x1b[24;3~", ext(140)},
      {"\x1bO2Q", ext(85)},
      // linux console
      {"\x1b[[A", ext(59)},
      {"\x1b[[E", ext(63)},
      {"\x1b[1~", ext(71)},
      {"\x1b[4~", ext(79)},
      // cursor and editing keys
      {"\x1b[A", ext(72)},
      {"\x1bOB", ext(80)},
      {"\x1b[D", ext(75)},
      {"\x1bOC", ext(77)},
      {"\x1b[H", ext(71)},
      {"\x1bOF", ext(79)},
      {"\x1b[5~", ext(73)},
      {"\x1b[6~", ext(81)},
      {"\x1b[2~", ext(82)},
      {"\x1b[3~", ext(83)},
      {"\x1b[Z", ext(15)},
      {"\x1b[1;5D", ext(115)},
      {"\x1b[1;5C", ext(116)},
      {"\x1b[1;5F", ext(117)},
      {"\x1b[6;5~", ext(118)},
      {"\x1b[1;5H", ext(119)},
      {"\x1b[5;5~", ext(132)},
      {"\x1b[1;2A", ext(72)},  // Shift adds nothing to a cursor key
      {"\x1b[3;2~", ext(83)},
      {"\x1bOd", ext(115)},   // rxvt Ctrl-Left
      {"\x1b[7^", ext(119)},  // rxvt Ctrl-Home
      {"\x1bOM", "\r"},       // keypad Enter in application mode
      {"\x1bOq", "1"},
      // Alt
      {"\x1bq", ext(16)},
      {"\x1bp", ext(25)},
      {"\x1b"
       "a",
       ext(30)},
      {"\x1bL", ext(38)},
      {"\x1bz", ext(44)},
      {"\x1bm", ext(50)},
      {"\x1b"
       "1",
       ext(120)},
      {"\x1b"
       "0",
       ext(129)},
      {"\x1b=", ext(131)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys_of(c.bytes), std::vector<std::string>{c.key}) << testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, WhatHasNoPcCodeIsSwallowedWhole) {
  const std::string_view cases[] = {
      "\x1b[1;5A",      // Ctrl-Up
      "\x1b[1;6D",      // Ctrl-Shift-Left
      "\x1b[1;3D",      // Alt-Left
      "\x1b[I",         // focus in
      "\x1b[O",         // focus out
      "\x1b[<0;12;5M",  // SGR mouse
      "\x1b[M !!",      // X10 mouse, raw bytes that look like text
      "\x1b[?1;2c",     // device attributes report
      "\x1b[99~",
      "\x1b[200~",  // bracketed paste mark
      "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13x",
      "\x1b[E",        // keypad 5
      "\x1b.",         // Alt with a key without a code
      "\x1b\xc3\xa9",  // Alt-é
      "\x1b\r",
      "\xe2\x98\xba",  // ☺: the picture of byte 1, no key
      "\xe2\x82\xac",  // € is not in the code page
      "\xff",          // not UTF-8
      "\xc3",          // a character cut at the end
  };
  for (std::string_view bytes : cases) {
    EXPECT_TRUE(keys_of(bytes).empty()) << testing::PrintToString(bytes);
  }
  // What follows a swallowed sequence still comes through.
  EXPECT_EQ(keys_of("\x1b[<0;1;1Mx\x1b[Iy"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(keys_of("\xc3x"), std::vector<std::string>{"x"});  // broken character
}

TEST(KeyDecoder, SequenceFedInPiecesWaitsForItsRest) {
  KeyDecoder d;
  const std::string_view seq = "\x1b[15;2~";  // Shift-F5
  for (size_t i = 0; i + 1 < seq.size(); ++i) {
    d.feed(seq.substr(i, 1), 0.001 * double(i));
    EXPECT_EQ(d.next(0.001 * double(i)), std::nullopt) << i;
    ASSERT_TRUE(d.pending_deadline().has_value());
  }
  d.feed(seq.substr(seq.size() - 1), 0.01);
  EXPECT_EQ(d.next(0.01), Key::extended(88));
  EXPECT_EQ(d.pending_deadline(), std::nullopt);

  KeyDecoder u;  // UTF-8 split between reads
  u.feed("\xc3", 0);
  EXPECT_EQ(u.next(0.01), std::nullopt);
  u.feed("\xa8", 0.02);
  EXPECT_EQ(u.next(0.02), Key::character(0x8a));  // è
}

TEST(KeyDecoder, LoneEscIsKnownOnlyAfterTheTimeout) {
  KeyDecoder d;
  d.feed("\x1b", 10.0);
  EXPECT_EQ(d.next(10.0), std::nullopt);
  EXPECT_EQ(d.next(10.049), std::nullopt);
  EXPECT_DOUBLE_EQ(*d.pending_deadline(), 10.0 + KeyDecoder::kEscTimeout);
  EXPECT_EQ(d.next(*d.pending_deadline()), Key::esc);
  EXPECT_EQ(d.pending_deadline(), std::nullopt);

  // The wait runs from the latest bytes: an Esc after older unread keys
  // gets its full time.
  KeyDecoder e;
  e.feed("a", 1.0);
  e.feed("\x1b", 5.0);
  EXPECT_EQ(e.next(5.01), Key::character('a'));
  EXPECT_EQ(e.next(5.01), std::nullopt);
  EXPECT_EQ(e.next(5.06), Key::esc);

  // Esc twice is two Esc keys; Esc before a sequence is Esc then the key.
  EXPECT_EQ(keys_of("\x1b\x1b"), (std::vector<std::string>{"\x1b", "\x1b"}));
  EXPECT_EQ(keys_of("\x1b\x1b[A"), (std::vector<std::string>{"\x1b", ext(72)}));
}

TEST(KeyDecoder, EscDelayFromTheEnvironment) {
  struct Case {
    const char* escdelay;
    double seconds;
  } cases[] = {
      {nullptr, 0.05}, {"", 0.05},
      {"300", 0.3},    {"0", 0.0},
      {"010", 0.01},   {"10000", 10.0},
      {"10001", 10.0}, {"99999999999999999999", 10.0},
      {"-5", 0.05},    {"abc", 0.05},
      {"25ms", 0.05},  {"0x20", 0.05},
      {" 20", 0.05},   {"-99999999999999999999", 0.05},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(KeyDecoder::esc_timeout_from(c.escdelay), c.seconds)
        << (c.escdelay ? c.escdelay : "(unset)");
  }

  // A cursor key whose bytes come 0.2 s apart is still the key with 0.3 s.
  KeyDecoder d;
  d.set_esc_timeout(0.3);
  d.feed("\x1b", 1.0);
  EXPECT_EQ(d.next(1.2), std::nullopt);
  EXPECT_DOUBLE_EQ(*d.pending_deadline(), 1.3);
  d.feed("[A", 1.2);
  EXPECT_EQ(d.next(1.2), Key::up);
  // 0: an Esc with nothing after it in the same read is the Esc key.
  KeyDecoder z;
  z.set_esc_timeout(0);
  z.feed("\x1b", 1.0);
  EXPECT_EQ(z.next(1.0), Key::esc);
}

// ESCDELAY reaches the program's keyboard: over a slow link an Up whose
// bytes come apart is still Up, not an Esc that ends the program.
TEST(KeyDecoderOnPty, EscDelayIsHonoured) {
  int master = -1;
  const pid_t pid = test::fork_on_pty(master);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("ESCDELAY", "600", 1);
    test::echo_keys();
  }
  std::string got;
  const auto read_until = [&](std::string_view text, double timeout_s) {
    return test::read_until(master, got, text, timeout_s);
  };
  ASSERT_TRUE(read_until("ready", 5));
  ASSERT_EQ(write(master, "\x1b", 1), 1);
  read_until("<", 0.2);  // longer than the default Esc time
  ASSERT_EQ(write(master, "[A", 2), 2);
  EXPECT_TRUE(read_until(">", 3));
  EXPECT_NE(got.find("<0.72.>"), std::string::npos) << got.substr(got.find("ready"));
  EXPECT_EQ(got.find("<27.>"), std::string::npos);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(master);
}

TEST(KeyDecoder, StumpsResolvedByTheTimeout) {
  struct Case {
    std::string_view bytes;
    std::vector<std::string> keys;
  } cases[] = {
      {"\x1bO", {ext(24)}},  // Alt-O, not an SS3 that never ended
      {"\x1b[", {}},         // Alt-[ has no code
      {"\x1b[1;", {}},       // a cut sequence leaks nothing
      {"\x1b[[", {}},
  };
  for (const Case& c : cases) {
    KeyDecoder d;
    d.feed(c.bytes, 0);
    EXPECT_EQ(d.next(0.01), std::nullopt) << testing::PrintToString(c.bytes);
    std::vector<std::string> keys;
    while (auto k = d.next(0.06)) keys.push_back(k->bytes());
    EXPECT_EQ(keys, c.keys) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.pending_deadline(), std::nullopt);
  }
}

TEST(KeyDecoder, SeveralKeysInOneReadComeOutInOrder) {
  EXPECT_EQ(keys_of("ab\x1b[A\x1bOP\r"),
            (std::vector<std::string>{"a", "b", ext(72), ext(59), "\r"}));
}

TEST(KeyDecoder, AddedSequences) {
  KeyDecoder d;
  d.add_sequence("\x1b[G", Key::extended(76));  // not a built-in form
  d.add_sequence("\x1b[11~", Key::f2);          // overrides the built-in F1
  d.feed("\x1b[G\x1b[11~\x1b[12~", 0);
  EXPECT_EQ(d.next(0), Key::extended(76));
  EXPECT_EQ(d.next(0), Key::f2);
  EXPECT_EQ(d.next(0), Key::f2);  // built-in F2 still known
  // A prefix of an added sequence waits for the rest.
  d.add_sequence("\x1bX1", Key::f1);
  d.feed("\x1bX", 1.0);
  EXPECT_EQ(d.next(1.0), std::nullopt);
  d.feed("1", 1.01);
  EXPECT_EQ(d.next(1.01), Key::f1);
}

TEST(KeyDecoder, ClearDropsWhatWaits) {
  KeyDecoder d;
  d.feed("ab\x1b[", 0);
  d.clear();
  EXPECT_EQ(d.next(1.0), std::nullopt);
  EXPECT_EQ(d.pending_deadline(), std::nullopt);
}

}  // namespace
}  // namespace console
