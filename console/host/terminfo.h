// ncurses' low-level terminfo API only: no initscr/newterm, which would take
// the alternate screen and the whole tty. term.h defines every capability
// name as a macro (lines, columns, bell...); the ones that clash with names
// of this code are taken back here, once for every user.
#pragma once

#include <ncursesw/curses.h>
#include <ncursesw/term.h>

#undef lines
#undef columns
#undef bell
#undef clear_screen
#undef cursor_address
#undef scroll_forward
#undef carriage_return
