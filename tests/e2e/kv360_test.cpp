// End-to-end tests of kv360: the real program in an 80x25 pty, its screen
// read back through libvterm, COM2 (or COM1) a pty pair whose far end is a
// scripted card running in a thread of the test.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using e2e::session::kErrorHeading;

using e2e::session::kEchoFault;
using e2e::session::kEndBanner;
using e2e::session::kFilePrompt;
using e2e::session::kResetHeading;
using e2e::session::kTimeOut;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Texts of the program in code page 850, as UTF-8 for screen comparisons.
const std::string kTitle = e2e::cp850(
    "            ** GESTION DE MOTEUR PAS \x85 PAS KIT KV360 **  V1.20 du 19/12/2001    ");
const std::string kKeyPrompt = " Appuyer sur une touche." + std::string(56, ' ');
const std::string kStatusText = "[ECH]: STOP EXECUTION:             Fichier en cours:";
const std::string kAddressFault = " DEFAUT DE D'IDENTIFICATION. ADRESSE KV360:";
const std::string kEsc = "\x1b";
const std::string kF1 = "\x1bOP";

// ---------------------------------------------------------------- the card

// How the scripted card answers. By default it is a well-behaved card: it
// echoes every byte, answers the first start-up "A" with "?", and sends "!"
// after each acknowledged order it recognises (ARA, ARM, and the eight bytes
// of a motion order, for any address A-D).
struct CardScript {
  bool answer_startup = true;
  bool acknowledge = true;
  // When not empty: send "!" after exactly these counts of order bytes (the
  // bytes after the start-up answer) instead of recognising orders.
  std::set<size_t> ack_after;
  double echo_delay_s = 0;
  // Replaces the answer to the n-th order byte (1-based) when it returns one.
  std::function<std::optional<std::string>(size_t n, unsigned char byte)> answer;
};

class Card {
 public:
  Card(e2e::PortPair& port, CardScript script) : port_(port), script_(std::move(script)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Card() {
    stop_ = true;
    thread_.join();
  }

  std::string wire() {
    std::lock_guard lock(mu_);
    return wire_;
  }
  std::string orders() {
    std::lock_guard lock(mu_);
    return started_ ? wire_.substr(startup_end_) : std::string();
  }
  // Waits until at least n order bytes have come; returns the orders seen.
  std::string wait_orders(size_t n, double timeout_s = 10) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                 [&] { return started_ && wire_.size() - startup_end_ >= n; });
    return started_ ? wire_.substr(startup_end_) : std::string();
  }
  bool wait_wire(size_t n, double timeout_s = 10) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                        [&] { return wire_.size() >= n; });
  }
  // Arrival time of the i-th order byte (0-based).
  double order_time(size_t i) {
    std::lock_guard lock(mu_);
    return times_.at(startup_end_ + i);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{port_.master(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char buf[256];
      ssize_t n = ::read(port_.master(), buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        std::string reply;
        {
          std::lock_guard lock(mu_);
          wire_ += static_cast<char>(buf[i]);
          times_.push_back(now_s());
          reply = answer(buf[i]);
        }
        cv_.notify_all();
        if (script_.echo_delay_s > 0) {
          std::this_thread::sleep_for(std::chrono::duration<double>(script_.echo_delay_s));
        }
        port_.send(reply);
      }
    }
  }

  // Called with mu_ held.
  std::string answer(unsigned char b) {
    std::string echo(1, static_cast<char>(b));
    if (!started_) {
      if (b == 'A' && script_.answer_startup) {
        started_ = true;
        startup_end_ = wire_.size();
        return echo + "?";
      }
      return echo;
    }
    const size_t n = wire_.size() - startup_end_;
    if (script_.answer) {
      if (auto a = script_.answer(n, b)) return *a;
    }
    if (!script_.ack_after.empty()) return script_.ack_after.count(n) ? echo + "!" : echo;
    return echo + (script_.acknowledge && order_complete(b) ? "!" : "");
  }

  bool order_complete(unsigned char b) {
    if (order_.empty()) {
      if (b >= 'A' && b <= 'D') order_ += static_cast<char>(b);
      return false;
    }
    order_ += static_cast<char>(b);
    const char kind = order_[1];
    if (kind == 'R' && order_.size() == 3) {
      const bool ack = order_[2] == 'A' || order_[2] == 'M';
      order_.clear();
      return ack;
    }
    if ((kind == 'H' || kind == 'F') && order_.size() == 8) {
      order_.clear();
      return true;
    }
    if (kind != 'R' && kind != 'H' && kind != 'F') order_.clear();
    return false;
  }

  e2e::PortPair& port_;
  CardScript script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string wire_;
  std::vector<double> times_;
  bool started_ = false;
  size_t startup_end_ = 0;
  std::string order_;
};

// ---------------------------------------------------------------- the run

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; k < len && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    out += cp;
    i += len;
  }
  return out;
}

class Kv360 : public ::testing::Test {
 protected:
  // Starts kv360 on a card with the given script; COM2 is the card's line,
  // COM1 names no device unless `com1_is_card`.
  void start(CardScript script = {}, std::vector<std::string> args = {},
             bool com1_is_card = false) {
    card_ = std::make_unique<Card>(port_, std::move(script));
    e2e::Options o;
    o.program = KV360_BIN;
    o.args = std::move(args);
    o.cwd = dir_.path();
    o.env["DRIVE_C"] = dir_.path();
    o.env[com1_is_card ? "COM1" : "COM2"] = port_.path();
    o.env[com1_is_card ? "COM2" : "COM1"] = dir_.path() + "/no-such-port";
    o.stderr_path = dir_.path() + "/stderr";
    term_ = std::make_unique<e2e::Terminal>(o);
  }
  // What the program wrote on its standard error.
  std::string standard_error() { return e2e::session::file_text(dir_.path() + "/stderr"); }

  // Help page, any key, then the file prompt answered with `name`.
  void start_file(const std::string& name, const std::string& contents, CardScript script = {}) {
    dir_.write(name, contents);
    start(std::move(script));
    answer_prompt(name);
  }

  void answer_prompt(const std::string& name, const std::string& key = " ") {
    ASSERT_TRUE(term_->wait_text(25, kKeyPrompt)) << term_->screen_text();
    term_->send_keys(key);
    ASSERT_TRUE(term_->wait_text(25, kFilePrompt)) << term_->screen_text();
    term_->send_keys(name + "\r");
  }

  // Row (1-25) holding the text, 0 when none does.
  int find_row(const std::string& utf8) {
    for (int row = 1; row <= 25; ++row) {
      if (term_->row_text(row).find(utf8) != std::string::npos) return row;
    }
    return 0;
  }
  // Column (1-80) where the text starts in the row, 0 when it is not there.
  int find_col(int row, const std::string& utf8) {
    std::u32string cells;
    for (int col = 1; col <= 80; ++col) cells += term_->cell(row, col).text.substr(0, 1);
    auto at = cells.find(to_u32(utf8));
    return at == std::u32string::npos ? 0 : static_cast<int>(at) + 1;
  }
  bool wait_row(const std::string& utf8, double timeout_s = 10) {
    return term_->wait_for([&] { return find_row(utf8) != 0; }, timeout_s);
  }
  // Colours of a cell as PC colour numbers (foreground, background).
  std::pair<int, int> colours(int row, int col) {
    auto c = term_->cell(row, col);
    return {e2e::pc_color(c.fg), e2e::pc_color(c.bg)};
  }
  // Every cell of the text, found in the row, has these colours.
  void expect_colours(int row, const std::string& utf8, int fg, int bg) {
    const int col = find_col(row, utf8);
    ASSERT_NE(col, 0) << "'" << utf8 << "' not on row " << row << ":\n" << term_->screen_text();
    const int n = static_cast<int>(to_u32(utf8).size());
    for (int i = 0; i < n; ++i) {
      auto [f, b] = colours(row, col + i);
      if (f != fg || b != bg) {
        ADD_FAILURE() << "'" << utf8 << "' on row " << row << ", cell " << i << ": " << f << " on "
                      << b << ", expected " << fg << " on " << bg;
        return;
      }
    }
  }
  void expect_row_colours(int row, int from, int to, int fg, int bg) {
    for (int col = from; col <= to; ++col) {
      auto [f, b] = colours(row, col);
      if (f != fg || b != bg) {
        ADD_FAILURE() << "row " << row << " col " << col << ": " << f << " on " << b
                      << ", expected " << fg << " on " << bg;
        return;
      }
    }
  }
  bool row_blank(int row) {
    return term_->row_text(row).find_first_not_of(' ') == std::string::npos;
  }
  void expect_cleared_below_title() {
    EXPECT_EQ(term_->row_text(1), kTitle);
    for (int row = 2; row <= 25; ++row) {
      EXPECT_TRUE(row_blank(row)) << "row " << row << ": " << term_->row_text(row);
      expect_row_colours(row, 1, 80, 7, 1);
    }
  }
  // A run that did not fail ends with 0 and says nothing on standard error.
  void expect_exit_0() {
    auto status = term_->wait_exit(10);
    ASSERT_TRUE(status.has_value()) << "still running:\n" << term_->screen_text();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(standard_error(), "");
  }
  // A run that ended on error `number`: that status and the line saying it.
  void expect_exit_on(int number, const std::string& said) {
    auto status = term_->wait_exit(10);
    ASSERT_TRUE(status.has_value()) << "still running:\n" << term_->screen_text();
    EXPECT_EQ(*status, number);
    EXPECT_EQ(standard_error(), said);
  }
  // The reset at the end of a run: heading from column 20, the reset order on
  // the wire after `orders`, then the key prompt.
  void expect_reset_after(const std::string& orders) {
    ASSERT_TRUE(wait_row(kResetHeading, 40)) << term_->screen_text();
    const int row = find_row(kResetHeading);
    EXPECT_EQ(find_col(row, kResetHeading), 20);
    expect_colours(row, kResetHeading, 15, 1);
    EXPECT_EQ(card_->wait_orders(orders.size() + 3), orders + "ARR");
    ASSERT_TRUE(term_->wait_text(25, kKeyPrompt)) << term_->screen_text();
  }

  e2e::TempDir dir_;
  e2e::PortPair port_;
  std::unique_ptr<Card> card_;
  std::unique_ptr<e2e::Terminal> term_;
};

// ---------------------------------------------------------------- help page

TEST_F(Kv360, HelpPageTextsRowsAndColours) {
  start();
  ASSERT_TRUE(term_->wait_text(25, kKeyPrompt)) << term_->screen_text();
  EXPECT_EQ(term_->row_text(1), kTitle);
  expect_row_colours(1, 1, 80, 0, 7);
  expect_row_colours(25, 1, 80, 0, 7);

  // 142 characters from column 1: the line wraps after column 80.
  const std::string line3 =
      "     Ce programme permet la commande de la carte KV360 par l'interm\x82"
      "diaire d'un fichier ext\x82rieur en ASCII qui contient les ordres \x85 ex\x82"
      "cuter.";
  ASSERT_EQ(line3.size(), 142u);
  auto pad = [](const std::string& s, size_t n) {
    return s + std::string(n - to_u32(s).size(), ' ');
  };
  struct Row {
    int row;
    std::string text;
  };
  const Row rows[] = {
      {2, ""},
      {3, ""},
      {4, ""},
      {5, e2e::cp850(line3.substr(0, 80))},
      {6, e2e::cp850(line3.substr(80))},
      {7, ""},
      {8, "    Les commandes reconnues sont:"},
      {9, ""},
      {10, "    ARR  ARM  ARA  AHG100G250  AHFD10D65000  T10"},
      {11, ""},
      {12, e2e::cp850("     La lettre A qui pr\x82"
                      "cede la commande \x82tant l'adresse de "
                      "l'interface, et")},
      // Exactly 80 characters: one full row, and the next line right below.
      {13, e2e::cp850(" peut \x88tre B,C ou D. Voir la documentation pour des informations "
                      "compl\x82mentaires")},
      {14, "La fonction T10 introduit une temporisation de 1s."},
      {15, ""},
      {16, e2e::cp850("  La vocation de ce programme sans pr\x82tention est de fournir un "
                      "outil de test")},
      {17, ""},
      {18, e2e::cp850(" qui doit vous conduire \x85 d\x82velopper votre propre logiciel.")},
      {19, ""},
      {24, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(term_->row_text(r.row), pad(r.text, 80)) << "row " << r.row;
    expect_row_colours(r.row, 1, 80, 7, 1);
  }
  // Esc at the help page: rows 2-25 cleared, the title kept, no port opened.
  term_->send_keys(kEsc);
  expect_exit_0();
  expect_cleared_below_title();
  EXPECT_EQ(card_->wire(), "");
}

// ---------------------------------------------------------------- port choice

// The port message stays on row 12 when the port cannot be opened: the
// handler's report follows it.
TEST_F(Kv360, PortChoiceByCommandTailAndMissingPort) {
  struct Case {
    std::vector<std::string> args;
    std::string device;
  };
  const Case cases[] = {
      {{}, "COM2:9600,N,8,2"},
      {{"  "}, "COM2:9600,N,8,2"},
      {{"x"}, "COM1:9600,N,8,2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    e2e::Options o;
    o.program = KV360_BIN;
    o.args = c.args;
    o.cwd = dir_.path();
    o.env["COM1"] = dir_.path() + "/no-such-port";
    o.env["COM2"] = dir_.path() + "/no-such-port";
    o.stderr_path = dir_.path() + "/stderr";
    term_ = std::make_unique<e2e::Terminal>(o);
    ASSERT_TRUE(term_->wait_text(25, kKeyPrompt));
    term_->send_keys(kF1);  // an extended key goes on like any other
    ASSERT_TRUE(wait_row(kErrorHeading)) << term_->screen_text();
    const std::string message = " Ouverture du port RS232 " + c.device;
    EXPECT_EQ(find_col(12, message), 25) << term_->screen_text();
    expect_colours(12, message, 14, 1);
    const int row = find_row(kErrorHeading);
    EXPECT_EQ(find_col(row, kErrorHeading + " 68 "), 1);
    expect_colours(row, kErrorHeading + " 68 ", 12, 1);
    ASSERT_TRUE(term_->wait_text(25, kKeyPrompt));
    term_->send_keys("k");
    expect_exit_on(68, e2e::cp850("kv360: error 68: P\x82riph\x82rique non disponible: ") +
                           c.device.substr(0, 4) + "=" + dir_.path() +
                           "/no-such-port: No such file or directory\n");
    expect_cleared_below_title();
  }
}

// The listing before the prompt shows the .dat files of the current directory.
TEST_F(Kv360, Com1ChosenByCommandTailRunsTheCard) {
  dir_.write("one.dat", "ARR\r\n");
  dir_.write("notes.txt", "");
  start({}, {"x"}, /*com1_is_card=*/true);
  ASSERT_TRUE(term_->wait_text(25, kKeyPrompt)) << term_->screen_text();
  term_->send_keys(" ");
  ASSERT_TRUE(term_->wait_text(25, kFilePrompt)) << term_->screen_text();
  EXPECT_NE(term_->screen_text().find("ONE.DAT"), std::string::npos) << term_->screen_text();
  EXPECT_EQ(term_->screen_text().find("NOTES"), std::string::npos) << term_->screen_text();
  term_->send_keys("one.dat\r");
  expect_reset_after("ARR");
  term_->send_keys("k");
  expect_exit_0();
}

// ---------------------------------------------------------------- orders

TEST_F(Kv360, MotionOrdersOnTheWire) {
  start_file("motion.dat", "AHG100G250\r\nAHFD10D65000\r\nBHG1G2\r\nAHG100G\r\nAHG100\r\nARR\r\n");
  const std::string expected =
      "AHG\x00\x64G\x00\xFA"s  // 100 and 250
      "AHF\x00\x00"
      "D\xFD\xE8"s             // "D10" holds no number; 65000 = FDh E8h
      "BHG\x00\x01G\x00\x02"s  // address B, first value from position 4 alone
      "AHG\x00\x64G\x00\x00"s  // nothing after the separator
      "AHG\x00\x64G\x00\x00"s  // no separator: the last order's values again
      "ARR"s;
  expect_reset_after(expected);
  const int row = find_row("AHG 100 G 250 !;");
  ASSERT_NE(row, 0) << term_->screen_text();
  EXPECT_NE(term_->row_text(row).find(
                "AAHG 100 G 250 !;AHF 0 D 65000 !;BHG 1 G 2 !;AHG 100 G 0 !;AHG 100 G 0 !;ARR;"),
            std::string::npos)
      << term_->row_text(row);
  term_->send_keys("k");  // a key other than Esc leaves the transcript
  expect_exit_0();
  EXPECT_NE(find_row("AHF 0 D 65000 !;"), 0);
}

// Byte pairs: the value rounded to an integer ties to even gives the high
// byte; the rest, in single precision, rounded again when it is sent.
TEST_F(Kv360, MotionValueRounding) {
  start_file("round.dat", "AHG100.5G101.5\r\nAHG255.5G65535\r\nAHG-0.4G33\r\n");
  expect_reset_after(
      "AHG\x00\x64G\x00\x66"s  // 100.5 -> 100, 101.5 -> 102
      "AHG\x01\x00G\xFF\xFF"s  // 255.5 -> high 1, low -0.5 -> 0
      "AHG\x00\x00G\x00!"s);   // -0.4 -> 0; 33 is the byte "!"
  EXPECT_NE(find_row("AHG 100.5 G 101.5 !;AHG 255.5 G 65535 !;AHG-.4 G 33 !;"), 0)
      << term_->screen_text();
  term_->send_keys("k");
  expect_exit_0();
}

// The transcript: a comment in yellow on its own row (the comma splits it),
// plain orders in bright white and their colour carried over to the next
// entry, the acknowledgement in light red, a pause in yellow on grey.
TEST_F(Kv360, TranscriptCellsAndColours) {
  start_file("show.dat", "'hello, world\r\nARR\r\nAHG1G2\r\nT10\r\nARA\r\n");
  expect_reset_after("world"s + "ARR" + "AHG\x00\x01G\x00\x02"s + "ARA");
  const int comment = find_row("'hello");
  ASSERT_NE(comment, 0) << term_->screen_text();
  EXPECT_EQ(term_->row_text(comment - 1).substr(0, 2), "A ");  // the start-up "A"
  EXPECT_EQ(find_col(comment, "'hello"), 1);
  expect_colours(comment, "'hello", 14, 1);
  const int row = comment + 1;
  const std::string line = ";world;ARR;AHG 1 G 2 !;[TEMPO:1];ARA!;";
  ASSERT_EQ(find_col(row, line), 1) << term_->screen_text();
  expect_colours(row, ";", 7, 1);                      // after the comment: working colour
  expect_colours(row, "world;ARR;AHG 1 G 2 ", 15, 1);  // carried over from the plain orders
  expect_colours(row, "!", 12, 1);
  EXPECT_EQ(colours(row, find_col(row, "!;[") + 1).first, 7);  // ";" after an acknowledgement
  expect_colours(row, "[TEMPO:1]", 14, 7);
  EXPECT_EQ(colours(row, find_col(row, "ARA")).first, 15);
  EXPECT_EQ(colours(row, find_col(row, "ARA!") + 3).first, 12);
  // End of file: two empty lines, then the banner, in the working colour.
  EXPECT_TRUE(row_blank(row + 1));
  EXPECT_EQ(find_col(row + 2, kEndBanner), 1);
  expect_colours(row + 2, kEndBanner, 7, 1);
  term_->send_keys("k");
  expect_exit_0();
}

TEST_F(Kv360, PausesAndLowerCaseT) {
  start_file("pause.dat",
             "ARR\r\nT10\r\nBRR\r\nT5\r\nCRR\r\nT1 5\r\nDRR\r\nT\r\nARR\r\nt10\r\nARR\r\n");
  const std::string orders = "ARRBRRCRRDRRARRt10ARR";
  expect_reset_after(orders);
  const int row = find_row("ARR;[TEMPO:1];");
  ASSERT_NE(row, 0) << term_->screen_text();
  EXPECT_NE(term_->row_text(row).find(
                "ARR;[TEMPO:1];BRR;[TEMPO:.5];CRR;[TEMPO:1.5];DRR;[TEMPO:0];ARR;t10;ARR;"),
            std::string::npos)
      << term_->row_text(row);
  // The pause between the last byte before it and the first byte after it.
  struct Gap {
    size_t last_before;
    double at_least, below;
  };
  const Gap gaps[] = {{2, 1.0, 1.4}, {5, 0.5, 0.9}, {8, 1.5, 1.9}, {11, 0.0, 0.3}};
  for (const Gap& g : gaps) {
    const double gap = card_->order_time(g.last_before + 1) - card_->order_time(g.last_before);
    EXPECT_GE(gap, g.at_least) << "after order byte " << g.last_before;
    EXPECT_LT(gap, g.below) << "after order byte " << g.last_before;
  }
  term_->send_keys("k");
  expect_exit_0();
}

// Which entries wait for "!": the card acknowledges the end of every entry;
// only ARA, ARM, AV... of address A and motion orders wait for it and show it
// (an unawaited "!" is dropped by the next character's flush). FINAL is an
// order like any other; TEST a pause of 0. The motion value 33 puts the byte
// "!" on the wire, which the card's echo of it satisfies.
TEST_F(Kv360, EntryKinds) {
  CardScript s;
  s.ack_after = {8, 14, 17, 21, 26, 29};
  start_file("kinds.dat", "BHG33G250\r\nAVANCE\r\nBRA\r\nARA1\r\nFINAL\r\nTEST\r\nARM\r\n", s);
  expect_reset_after("BHG\x00!G\x00\xFA"s + "AVANCE" + "BRA" + "ARA1" + "FINAL" + "ARM");
  const int row = find_row("BHG 33 G 250 !;");
  ASSERT_NE(row, 0) << term_->screen_text();
  EXPECT_EQ(find_col(row, "ABHG 33 G 250 !;AVANCE!;BRA;ARA1;FINAL;[TEMPO:0];ARM!;"), 1)
      << term_->row_text(row);
  EXPECT_EQ(find_col(row + 2, kEndBanner), 1);
  term_->send_keys("k");
  expect_exit_0();
}

// ---------------------------------------------------------------- echo handshake

TEST_F(Kv360, RetryByteSendsTheCharacterAgain) {
  struct Case {
    const char* name;
    std::string first_answer;  // to the first "R" of the order
    std::string wire;
  };
  const Case cases[] = {
      {"only !", "!", "ARRR"},       // sent again, then echoed
      {"! then echo", "!R", "ARR"},  // the echo behind it is accepted
      {"wrong echo", "x", "ARR"},    // let pass without a word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardScript s;
    s.answer = [&c](size_t n, unsigned char) -> std::optional<std::string> {
      if (n == 2) return c.first_answer;
      return std::nullopt;
    };
    card_.reset();
    term_.reset();
    start_file("retry.dat", "ARR\r\n", s);
    expect_reset_after(c.wire);
    EXPECT_EQ(find_row("DEFAUT"), 0) << term_->screen_text();
    EXPECT_NE(find_row("AARR;"), 0) << term_->screen_text();
    term_->send_keys("k");
    expect_exit_0();
  }
}

// A motion order without a separator before any other sends an empty
// separator and zeros: nothing goes out for the separator, so no echo comes,
// and after 8 s the echo fault line names the order's card address. The order
// and the run go on.
TEST_F(Kv360, EchoTimeOutAfterEightSeconds) {
  CardScript s;
  s.ack_after = {7, 15, 23};
  start_file("late.dat", "BHG100\r\nAHG100G250\r\nAHG100\r\n", s);
  const std::string first = "BHG\x00\x00"s;
  ASSERT_EQ(card_->wait_orders(first.size()), first);
  const double sent = card_->order_time(first.size() - 1);
  ASSERT_TRUE(wait_row(kEchoFault + "B", 12)) << term_->screen_text();
  const double waited = now_s() - sent;
  EXPECT_GE(waited, 8.0);
  EXPECT_LT(waited, 9.0);
  expect_reset_after(first + "\x00\x00"s + "AHG\x00\x64G\x00\xFA"s + "AHG\x00\x64G\x00\xFA"s);
  const int row = find_row(kEchoFault + "B");
  EXPECT_EQ(find_col(row, kEchoFault + "B"), 1);
  expect_colours(row, kEchoFault + "B", 12, 1);
  EXPECT_EQ(find_col(row - 1, "ABHG 0 "), 1);
  EXPECT_EQ(find_col(row + 1, " 0 !;AHG 100 G 250 !;AHG 100 G 250 !;"), 1);
  term_->send_keys("k");
  expect_exit_0();
}

// An echo that came while the program itself was held past its window
// (stopped, swapped out) is taken, not reported as missing.
TEST_F(Kv360, EchoThatCameWhileTheProgramWasHeldCounts) {
  CardScript s;
  s.ack_after = {3};
  // The second order byte's echo comes while kv360 is stopped.
  s.answer = [](size_t n, unsigned char) -> std::optional<std::string> {
    if (n == 2) return std::string();
    return std::nullopt;
  };
  start_file("held.dat", "BRA\r\n", s);
  ASSERT_EQ(card_->wait_orders(2), "BR");
  ASSERT_EQ(kill(term_->pid(), SIGSTOP), 0);
  port_.send("R");
  // The program is held past the 8 s echo window: the stretch is the fault.
  std::this_thread::sleep_for(std::chrono::milliseconds(8500));
  ASSERT_EQ(kill(term_->pid(), SIGCONT), 0);
  expect_reset_after("BRA");
  EXPECT_EQ(find_row(kEchoFault), 0) << term_->screen_text();
  EXPECT_EQ(find_row(kTimeOut), 0) << term_->screen_text();
  term_->send_keys("k");
  expect_exit_0();
}

TEST_F(Kv360, AckTimeOutAfterThirtySeconds) {
  CardScript s;
  s.acknowledge = false;
  start_file("noack.dat", "ARA\r\nBRR\r\n", s);
  ASSERT_EQ(card_->wait_orders(3), "ARA");
  const double sent = card_->order_time(2);
  ASSERT_TRUE(wait_row(kTimeOut, 35)) << term_->screen_text();
  const double waited = now_s() - sent;
  EXPECT_GE(waited, 30.0);
  EXPECT_LT(waited, 31.0);
  const int row = find_row(kTimeOut);
  EXPECT_EQ(term_->row_text(row), kTimeOut + std::string(63, ' '));
  expect_colours(row, kTimeOut, 12, 1);
  expect_reset_after("ARABRR");
  term_->send_keys("k");
  expect_exit_0();
}

// ---------------------------------------------------------------- ways of ending

TEST_F(Kv360, EmptyFileNameClearsTheWholeScreen) {
  start();
  answer_prompt("");
  expect_exit_0();
  for (int row = 1; row <= 25; ++row) {
    EXPECT_TRUE(row_blank(row)) << "row " << row << ": " << term_->row_text(row);
    expect_row_colours(row, 1, 80, 7, 1);
  }
  EXPECT_EQ(card_->wire(), "");
}

// A missing command file fails after the start-up exchange; the report's key
// wait then ends the program either way, Esc or another key, without a reset.
TEST_F(Kv360, MissingFileReportsFiftyThree) {
  for (const std::string& key : {kEsc, "k"s}) {
    SCOPED_TRACE(key == kEsc ? "Esc" : "k");
    card_.reset();
    term_.reset();
    start();
    answer_prompt("nosuch.dat");
    ASSERT_TRUE(wait_row(kErrorHeading + " 53 ")) << term_->screen_text();
    const int row = find_row(kErrorHeading + " 53 ");
    expect_colours(row, kErrorHeading + " 53 ", 12, 1);
    EXPECT_EQ(card_->wire(), "A");
    ASSERT_TRUE(term_->wait_text(25, kKeyPrompt));
    term_->send_keys(key);
    expect_exit_on(53, e2e::cp850("kv360: error 53: Fichier non trouv\x82: ") +
                           "nosuch.dat: No such file or directory\n");
    expect_cleared_below_title();
    EXPECT_EQ(card_->wire(), "A");
  }
}

// 65536 has no high byte: RunError 5 once A, H and G are out; nothing more is
// sent and the card is not reset.
TEST_F(Kv360, ValueOutOfRangeReportsFive) {
  struct Case {
    std::string entry, wire;
  };
  const Case cases[] = {
      {"AHG65536G1", "AHG"},
      {"AHG1G-1", "AHG\x00\x01G\x00"s},  // -1: high 0, low -1
      {"AHG3E9G1", "AHG"},               // no 32-bit integer holds it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    card_.reset();
    term_.reset();
    start_file("big.dat", c.entry + "\r\nARR\r\n");
    ASSERT_TRUE(wait_row(kErrorHeading + " 5 ")) << term_->screen_text();
    expect_colours(find_row(kErrorHeading + " 5 "), kErrorHeading + " 5 ", 12, 1);
    ASSERT_TRUE(term_->wait_text(25, kKeyPrompt));
    EXPECT_EQ(card_->orders(), c.wire);
    term_->send_keys("k");
    expect_exit_on(5, "kv360: error 5: Appel de fonction interdit\n");
    EXPECT_EQ(card_->orders(), c.wire);
  }
}

// Keys between entries: one is taken per entry, only Esc stops the run (after
// the entry under way), and the card is reset.
TEST_F(Kv360, EscBetweenEntriesOtherKeysDropped) {
  start_file("stop.dat", "ARR\r\nT5\r\nBRR\r\nT5\r\nCRR\r\nDRR\r\n");
  ASSERT_TRUE(wait_row("ARR;[TEMPO:.5]")) << term_->screen_text();
  term_->send_keys("x");
  ASSERT_EQ(card_->wait_orders(6), "ARRBRR");
  ASSERT_TRUE(wait_row("BRR;[TEMPO:.5]")) << term_->screen_text();
  term_->send_keys(kEsc);
  expect_reset_after("ARRBRR");  // CRR, after the second pause, is not sent
  EXPECT_EQ(find_row(kEndBanner), 0);
  term_->send_keys(kEsc);  // Esc at the reset's key wait clears rows 2-25
  expect_exit_0();
  expect_cleared_below_title();
  EXPECT_EQ(card_->orders(), "ARRBRRARR");
}

// A pause longer than the clock can count (T1E20 is 1E+19 s; beyond a
// single's range it is the longest pause) sleeps like any other pause: no
// CPU, and keys typed meanwhile wait for the next entry as they do for any
// pause, without waking the program into a spin.
TEST_F(Kv360, PausesBeyondTheClockSleep) {
  for (const char* entry : {"T1E20", "T1E400"}) {
    SCOPED_TRACE(entry);
    card_.reset();
    term_.reset();
    start_file("long.dat", "ARR\r\n"s + entry + "\r\nBRR\r\n");
    const std::string shown = entry == "T1E20"s ? "ARR;[TEMPO:1E+19]" : "ARR;[TEMPO:3.402823E+38]";
    ASSERT_TRUE(wait_row(shown)) << term_->screen_text();
    const double before_keys = e2e::session::cpu_share(*term_, 0.5);
    term_->send_keys(kEsc + "x");
    const double after_keys = e2e::session::cpu_share(*term_, 0.5);
    std::printf("[ figures ] kv360 %s: %.1f %% CPU, %.1f %% after two keys\n", entry,
                before_keys * 100, after_keys * 100);
    EXPECT_LT(before_keys, 0.05);
    EXPECT_LT(after_keys, 0.05);
    EXPECT_EQ(find_row(shown + ";"), 0) << term_->screen_text();
    EXPECT_EQ(card_->orders(), "ARR");
    EXPECT_TRUE(term_->running());
  }
}

TEST_F(Kv360, KeyDuringAcknowledgementWaitResets) {
  CardScript s;
  s.acknowledge = false;
  start_file("ack.dat", "ARA\r\nBRR\r\n", s);
  ASSERT_EQ(card_->wait_orders(3), "ARA");
  ASSERT_TRUE(wait_row("AARA")) << term_->screen_text();
  term_->send_keys("q");
  expect_reset_after("ARA");
  term_->send_keys("k");
  expect_exit_0();
  EXPECT_NE(find_row("AARA"), 0);  // the transcript stays
}

// The status row names the file on row 25 in black on grey; a name longer
// than fits behind the status text goes to row 24 (where the start-up "A" and
// the transcript then write over it) and row 25 keeps the status text alone.
TEST_F(Kv360, StatusRow) {
  struct Case {
    std::string name, row25;
  };
  const Case cases[] = {
      {"s.dat", kStatusText + "s.dat"},
      {"a-rather-long-command-file.dat", kStatusText},  // 30 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card_.reset();
    term_.reset();
    start_file(c.name, "T10\r\n");
    ASSERT_TRUE(wait_row("[TEMPO:1]")) << term_->screen_text();
    EXPECT_EQ(term_->row_text(25), c.row25 + std::string(80 - c.row25.size(), ' '));
    expect_row_colours(25, 1, 79, 0, 7);
    EXPECT_EQ(term_->row_text(1), kTitle);
    if (c.name.size() > 28) {
      EXPECT_EQ(find_col(24, "ng-command-file.dat"), 12) << term_->row_text(24);
    }
    EXPECT_EQ(term_->row_text(24).substr(0, 10), "A[TEMPO:1]");
    expect_reset_after("");
    term_->send_keys("k");
    expect_exit_0();
  }
}

// ---------------------------------------------------------------- the operator's ways out

// A card that never answers "?": Esc during the start-up exchange resets the
// card and ends the run, as Esc between entries does.
TEST_F(Kv360, EscLeavesTheStartUpExchange) {
  CardScript s;
  s.answer_startup = false;
  dir_.write("x.dat", "ARR\r\n");
  start(s);
  answer_prompt("x.dat");
  ASSERT_TRUE(card_->wait_wire(3)) << term_->screen_text();
  ASSERT_TRUE(wait_row("AAA")) << term_->screen_text();
  term_->send_keys(kEsc);
  ASSERT_TRUE(wait_row(kResetHeading)) << term_->screen_text();
  ASSERT_TRUE(term_->wait_text(25, kKeyPrompt));
  const std::string wire = card_->wire();
  EXPECT_EQ(wire.substr(wire.size() - 3), "ARR");
  EXPECT_EQ(wire.find_first_not_of('A'), wire.size() - 2);
  term_->send_keys("k");
  expect_exit_0();
}

// The address letter of a motion order has its own echo check: a wrong byte
// gives the address fault message in light red on grey and a new attempt,
// so does silence for 5 s; once an attempt has failed a key leaves: the card
// is reset and the run ends.
TEST_F(Kv360, AddressCheckWrongEchoSilenceAndKey) {
  {
    CardScript s;
    // Order bytes 1 and 2 are the first two attempts: "x", then nothing.
    s.answer = [](size_t n, unsigned char) -> std::optional<std::string> {
      if (n == 1) return "x"s;
      if (n == 2) return ""s;
      return std::nullopt;
    };
    start_file("addr.dat", "AHG1G2\r\n", s);
    ASSERT_TRUE(wait_row(kAddressFault + "A")) << term_->screen_text();
    const int row = find_row(kAddressFault + "A");
    expect_colours(row, kAddressFault + "A", 12, 7);
    EXPECT_EQ(term_->row_text(row).substr(0, 2), "AA");  // start-up "A", then the letter
    ASSERT_EQ(card_->wait_orders(2), "AA");
    const double second = card_->order_time(1);
    // The third attempt is echoed: the order goes on at once, and a slow
    // look may see its next byte too.
    ASSERT_EQ(card_->wait_orders(3, 8).substr(0, 3), "AAA");
    const double silence = card_->order_time(2) - second;
    EXPECT_GE(silence, 5.0);
    EXPECT_LT(silence, 5.5);
    expect_reset_after("AAAHG\x00\x01G\x00\x02"s);
    const int second_fault = find_row(kAddressFault + "A");
    EXPECT_NE(term_->row_text(second_fault + 1).find(kAddressFault + "A"), std::string::npos);
    term_->send_keys("k");
    expect_exit_0();
  }
  {
    CardScript s;
    s.answer = [](size_t, unsigned char b) -> std::optional<std::string> {
      // Every address letter of the motion order is answered wrongly; the
      // reset order afterwards is echoed.
      if (b == 'B') return "x"s;
      return std::nullopt;
    };
    card_.reset();
    term_.reset();
    start_file("addr2.dat", "BHG1G2\r\n", s);
    ASSERT_GE(card_->wait_orders(3).size(), 3u) << term_->screen_text();
    ASSERT_TRUE(wait_row(kAddressFault + "B")) << term_->screen_text();
    term_->send_keys("k");
    ASSERT_TRUE(wait_row(kResetHeading)) << term_->screen_text();
    ASSERT_TRUE(term_->wait_text(25, kKeyPrompt));
    const std::string orders = card_->orders();
    EXPECT_EQ(orders.substr(orders.size() - 3), "ARR");
    EXPECT_EQ(orders.find_first_not_of('B'), orders.size() - 3) << orders;
    term_->send_keys(kEsc);
    expect_exit_0();
    expect_cleared_below_title();
  }
}

}  // namespace
