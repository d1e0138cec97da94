#include "runner/runner.h"

#include <string>
#include <string_view>

#include "console/errors.h"
#include "console/screen.h"
#include "runner/card_line.h"

namespace runner {

using console::Screen;

namespace {

constexpr std::string_view kTitleBar =
    "            ** GESTION DE MOTEUR PAS \x85 PAS KIT KV360 **  V1.20 du 19/12/2001    ";
constexpr std::string_view kKeyPrompt =
    " Appuyer sur une touche.                                                        ";

// The help page, one write_line each; "" is an empty line. A literal is cut
// after a \x escape that a hex digit follows, which would otherwise join the
// escape; the pieces of one line are put in parentheses.
constexpr std::string_view kHelpPage[] = {
    "",
    "",
    ("     Ce programme permet la commande de la carte KV360 par l'interm\x82"
     "diaire d'un fichier ext\x82rieur en ASCII qui contient les ordres \x85 ex\x82"
     "cuter."),
    "",
    "    Les commandes reconnues sont:",
    "",
    "    ARR  ARM  ARA  AHG100G250  AHFD10D65000  T10",
    "",
    ("     La lettre A qui pr\x82"
     "cede la commande \x82tant l'adresse de l'interface, et"),
    " peut \x88tre B,C ou D. Voir la documentation pour des informations compl\x82mentaires",
    "La fonction T10 introduit une temporisation de 1s.",
    "",
    "  La vocation de ce programme sans pr\x82tention est de fournir un outil de test",
    "",
    " qui doit vous conduire \x85 d\x82velopper votre propre logiciel.",
};

static_assert(kTitleBar.size() == 80);
static_assert(kKeyPrompt.size() == 80);
static_assert(kHelpPage[2].size() == 142);
static_assert(kHelpPage[9].size() == 80);

// Row 25 but its last cell, blank.
constexpr std::string_view kBlankBar =
    "                                                                               ";
static_assert(kBlankBar.size() == 79);

}  // namespace

void draw_frame() {
  Screen::reset_view();
  Screen::set_color(0, 7);
  Screen::move_cursor(1, 1);
  Screen::write_line(kTitleBar);
  Screen::move_cursor(25, 1);
  Screen::write_text(kBlankBar);
  Screen::set_color(7, 1);
  Screen::set_view(2, 24);
  Screen::write_line("");
}

void wait_key(CardLine& line) {
  Screen::set_color(0, 7);
  Screen::move_cursor(25, 1);
  Screen::write_text(kKeyPrompt);
  Screen::set_color(7, 1);
  if (line.wait_key() == CardLine::Key::esc) {
    Screen::clear();
    console::end_program();
  }
  Screen::set_color(0, 7);
  Screen::move_cursor(25, 1);
  Screen::write_text(kBlankBar);
  Screen::set_color(7, 1);
}

void wait_key() { wait_key(program_line()); }

void show_help_page() {
  for (std::string_view line : kHelpPage) Screen::write_line(line);
}

void run(Runner& r) {
  Screen::clear();
  Screen::set_view(2, 24);
  console::close_all_channels();
  Screen::set_color(7, 1);
  Screen::clear();
  draw_frame();
  show_help_page();
  wait_key();
  Screen::clear();
  draw_frame();

  choose_port(r);
  console::RunError::arm_handler();
  try {
    open_port_and_choose_file(r);
    CardLine& line = program_line();
    sync_card(line);
    run_command_file(r, line);
  } catch (const console::RunError& e) {
    // The handler's place: a failure from here on is not trapped again and
    // goes on to main's fatal report.
    console::RunError::enter_handler(e);
    report_dialogue_error(console::RunError::number());
  }
}

}  // namespace runner
