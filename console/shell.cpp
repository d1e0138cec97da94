/*
 * Carries out one command line and shows its output on the screen. The first word picks the
 * branch: DIR, CD and CHDIR are done in the program itself, and other commands go to an outside
 * interpreter. The branches meet in show_tty_text, which takes code page 850, so the interpreter's
 * bytes pass through ShellOutputFilter first. The serial channels must be suspended before the
 * command and resumed after it, also when it throws.
 */
#include "console/shell.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "console/ascii.h"
#include "console/cp850.h"
#include "console/dos_path.h"
#include "console/host/files.h"
#include "console/host/process.h"
#include "console/host/seam.h"
#include "console/run_error.h"
#include "console/screen.h"
#include "console/serial_channel.h"
#include "console/shell_builtins.h"
#include "console/shell_output.h"

namespace console {
namespace {

constexpr std::size_t kMaxCommand = 124;

// The command word `word` at the start of `text`, ended by the end, a blank
// or one of `enders`; returns the rest after it.
std::optional<std::string_view> command_word(std::string_view text, std::string_view word,
                                             std::string_view enders) {
  if (text.size() < word.size()) return std::nullopt;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (ascii::to_lower(text[i]) != ascii::to_lower(word[i])) return std::nullopt;
  std::string_view rest = text.substr(word.size());
  // The rest keeps its ender: "DIR/W" gives "/W" and "CD.." gives "..". "DIRECTORY" is no match
  // and ends up with the interpreter.
  if (!rest.empty() && rest.front() != ' ' && enders.find(rest.front()) == std::string_view::npos)
    return std::nullopt;
  return rest;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Lines of a built-in command, written as a teletype would.
void show_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    show_tty_text(line);
    Screen::write_line("");
  }
}

void run_dir(std::string_view arguments) {
  std::string pattern = "*.*";
  std::size_t pos = 0;
  while (pos < arguments.size()) {
    while (pos < arguments.size() && arguments[pos] == ' ') ++pos;
    std::size_t end = pos;
    // A slash ends a word except as its first character, so "*.dat/W" splits into "*.dat" and
    // "/W". Without the end == pos test a leading slash would give an empty word and the outer
    // loop would never advance.
    while (end < arguments.size() && arguments[end] != ' ' && (end == pos || arguments[end] != '/'))
      ++end;
    const std::string_view word = arguments.substr(pos, end - pos);
    // Switches are skipped, so the listing is wide with or without /W. Of several patterns the
    // last one counts.
    if (!word.empty() && word.front() != '/') pattern = cp850_to_utf8(word);
    pos = end;
  }
  host::Files& files = host::use<host::Files>();
  std::vector<DirEntry> matching;
  for (DirEntry& e : files.current_directory())
    if (dos_pattern_match(pattern, e.name)) matching.push_back(std::move(e));
  show_lines(wide_listing(matching, current_dos_directory(), files.current_volume()));
}

void run_cd(std::string_view arguments) {
  const std::string_view path = trimmed(arguments);
  const bool drive_only = path.size() == 2 && path[1] == ':';
  // "C:" alone asks for the current directory, like an empty path; "D:" goes on to host_path.
  if (path.empty() || (drive_only && ascii::to_lower(path[0]) == 'c')) {
    show_lines({current_dos_directory()});
    return;
  }
  const std::optional<std::string> host = host_path(path);
  if (!host || !host::use<host::Files>().change_directory(*host))
    show_lines({std::string(kInvalidDirectory)});
}

void run_interpreter(std::string_view command) {
  const char* comspec = std::getenv("COMSPEC");
  const std::string program = (comspec != nullptr && *comspec != '\0') ? comspec : "/bin/sh";
  ShellOutputFilter filter;
  std::string text;
  // The filter lives outside the callback because a sequence may be cut between two chunks. feed
  // appends, hence the clear; the flush shows each chunk while the command still runs.
  host::run_in_pty(program, command, [&](std::string_view bytes) {
    text.clear();
    filter.feed(bytes, text);
    show_tty_text(text);
    Screen::flush();
  });
  text.clear();
  filter.finish(text);
  show_tty_text(text);
}

}  // namespace

void show_tty_text(std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\n':
        Screen::write_line("");
        break;
      case '\r':
        Screen::move_cursor(std::nullopt, 1);
        break;
      case '\b': {
        // With 80 columns, a cursor at 81 counts as 80, so the backspace lands on 79.
        const int column = std::min(Screen::model().cursor_column(), ScreenModel::kCols);
        if (column > 1) Screen::move_cursor(std::nullopt, column - 1);
        break;
      }
      default:
        // One byte at a time: the character rule, which wraps at column 80,
        // not the item rule, which would move a whole chunk to a new row.
        Screen::write_text(std::string_view(&c, 1));
    }
  }
}

void run_shell(std::string_view command) {
  // Checked before suspend, so a refused command leaves ports and cursor untouched.
  if (command.size() > kMaxCommand) throw RunError(5);
  SerialChannel::suspend();
  Screen::set_cursor(Screen::CursorShape::underline);
  Screen::flush();
  try {
    // Leading blanks are dropped only to find the word; the interpreter gets the command as given.
    std::string_view text = command;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (auto rest = command_word(text, "DIR", "/")) {
      run_dir(*rest);
    } else if (auto cd = command_word(text, "CD", "\\/.")) {
      run_cd(*cd);
    } else if (auto chdir = command_word(text, "CHDIR", "\\/.")) {
      run_cd(*chdir);
    } else {
      run_interpreter(command);
    }
  } catch (...) {
    Screen::set_cursor(Screen::CursorShape::hidden);
    SerialChannel::resume();
    throw;
  }
  Screen::set_cursor(Screen::CursorShape::hidden);
  SerialChannel::resume();
  const ScreenModel& m = Screen::model();
  if (m.cursor_row() > m.view_bottom()) Screen::write_line("");
  Screen::flush();
}

}  // namespace console
