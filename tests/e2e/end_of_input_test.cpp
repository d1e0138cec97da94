// When standard input ends (a file or pipe that runs out, no descriptor at
// all, a terminal that hangs up), each program ends as Esc ends it where it
// waits: KV360's help page without opening a port, its acknowledgement wait
// with the card's reset, PORTVUE as from its grid. The screen still goes to
// the 80x25 pty, read back through libvterm.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using e2e::PortPair;
using e2e::TempDir;
using e2e::Terminal;
using e2e::session::EchoCard;
using e2e::session::kFilePrompt;
using e2e::session::kKeyPrompt;
using Input = e2e::Options::Input;

const std::string kTitle = "** GESTION DE MOTEUR PAS";

bool rows_blank(Terminal& t, int first, int last) {
  for (int row = first; row <= last; ++row)
    if (t.row_text(row).find_first_not_of(' ') != std::string::npos) return false;
  return true;
}

// After watch_opening and the program's end: whether it opened the port
// (its opening discards the port's input, which packet mode reports).
bool was_opened(PortPair& port) {
  pollfd p{port.master(), POLLPRI | POLLIN, 0};
  while (::poll(&p, 1, 0) > 0) {
    unsigned char buf[64];
    if (::read(port.master(), buf, sizeof buf) <= 0) break;
    if ((buf[0] & TIOCPKT_FLUSHREAD) != 0) return true;
  }
  return false;
}

// Nothing to read at the help page: it ends as Esc there, rows 2-25
// cleared under the title bar and no port opened.
TEST(EndOfInput, Kv360HelpPageEndsAsEscWithoutOpeningThePort) {
  for (Input input : {Input::null_device, Input::closed}) {
    SCOPED_TRACE(input == Input::closed ? "0<&-" : "</dev/null");
    TempDir dir;
    PortPair com2;
    e2e::session::watch_opening(com2);
    e2e::Options o = e2e::session::kv360_options(dir, com2.path());
    o.input = input;
    Terminal t(o);
    ASSERT_EQ(t.wait_exit(10), 0) << t.screen_text();
    EXPECT_NE(t.row_text(1).find(kTitle), std::string::npos) << t.screen_text();
    EXPECT_TRUE(rows_blank(t, 2, 25)) << t.screen_text();
    EXPECT_EQ(t.cursor(), std::make_pair(2, 1));
    EXPECT_FALSE(was_opened(com2));
  }
}

// KV360 with its keys from a pipe, in an acknowledgement wait of ARM (the
// card echoes but never acknowledges), when `end` ends its input: the card
// is reset at once, as a key there would, and the reset's key wait ends as
// Esc, the screen cleared.
void kv360_ends_in_the_acknowledgement_wait(Input input, void (*end)(Terminal&)) {
  TempDir dir;
  PortPair com2;
  dir.write("ack.dat", "ARM\r\n");
  EchoCard card(com2, EchoCard::Script{});
  e2e::Options o = e2e::session::kv360_options(dir, com2.path());
  o.input = input;
  Terminal t(o);
  const auto type = [&](const std::string& keys) {
    if (input == Input::pipe)
      t.send_input(keys);
    else
      t.send_keys(keys);
  };
  ASSERT_TRUE(t.wait_text(25, kKeyPrompt)) << t.screen_text();
  type(" ");
  ASSERT_TRUE(t.wait_text(25, kFilePrompt)) << t.screen_text();
  type("ack.dat\r");
  ASSERT_TRUE(card.wait_orders(3)) << t.screen_text();
  end(t);
  EXPECT_TRUE(card.wait_orders(6)) << card.orders();
  EXPECT_EQ(card.orders(), "ARMARR");
  ASSERT_EQ(t.wait_exit(10), 0) << t.screen_text();
}

TEST(EndOfInput, Kv360PipeEndsInTheAcknowledgementWaitAndResetsTheCard) {
  kv360_ends_in_the_acknowledgement_wait(Input::pipe, [](Terminal& t) { t.end_input(); });
}

// The terminal goes away: its SIGHUP does not end KV360 before the reset.
TEST(EndOfInput, Kv360HangUpInTheAcknowledgementWaitResetsTheCard) {
  kv360_ends_in_the_acknowledgement_wait(Input::terminal, [](Terminal& t) { t.hang_up(); });
}

// The input ends at the file prompt with a name typed but never confirmed:
// it is not taken, and the empty answer ends the program quietly, nothing
// sent to the card.
TEST(EndOfInput, Kv360FilePromptWithoutEnterIsTheEmptyAnswer) {
  TempDir dir;
  PortPair com2;
  dir.write("fin.dat", "'un commentaire\r\n");
  EchoCard card(com2, EchoCard::Script{});
  e2e::Options o = e2e::session::kv360_options(dir, com2.path());
  o.input = Input::pipe;
  Terminal t(o);
  t.send_input(" fin.dat");
  ASSERT_TRUE(t.wait_text(25, kFilePrompt + "fin.dat")) << t.screen_text();
  t.end_input();
  ASSERT_EQ(t.wait_exit(10), 0) << t.screen_text();
  EXPECT_TRUE(rows_blank(t, 1, 25)) << t.screen_text();
  EXPECT_EQ(card.orders(), "");
}

// PORTVUE sends what was typed before the end and then ends as Esc ends it
// (rows 24 and 25 cleared); a sequence begun with F1 and never ended with
// Enter is not sent.
TEST(EndOfInput, PortvueSendsTheKeysThenEndsAsEsc) {
  struct Case {
    const char* name;
    Input input;
    std::string typed;
    std::string sent;
  } cases[] = {
      {"/dev/null", Input::null_device, "", ""},
      {"keys, then the pipe's end", Input::pipe, "ab", "ab"},
      {"a sequence cut short", Input::pipe, "a\x1bOPxy", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PortPair com1, com2;
    dir.write("PORTVUE.CFG", "COM2:9600,N,8,1\r\n");
    dir.write("SECOURS1.CFG", "COM1:9600,N,8,1\r\n");
    e2e::Options o = e2e::session::portvue_options(dir, com1.path(), com2.path());
    o.input = c.input;
    e2e::session::watch_opening(com2);
    Terminal t(o);
    ASSERT_TRUE(e2e::session::wait_opened(t, com2)) << t.screen_text();
    t.send_input(c.typed);
    t.end_input();
    ASSERT_EQ(t.wait_exit(10), 0) << t.screen_text();
    EXPECT_EQ(com2.received(), c.sent);
    EXPECT_NE(t.row_text(2).find("LECTEUR du COM(X)"), std::string::npos) << t.screen_text();
    EXPECT_TRUE(rows_blank(t, 24, 25)) << t.screen_text();
    EXPECT_EQ(t.cursor(), std::make_pair(24, 1));
  }
}

}  // namespace
