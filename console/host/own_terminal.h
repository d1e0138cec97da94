// Whether a port is this program's own terminal, whatever path names it
// (/dev/tty, a console alias, the tty's own node): its screen, keyboard or
// log go through that terminal, so bytes for the line would land on it and
// typed ones be taken for the far side's. Both programs and the simulated
// card refuse such a port before a setting or a byte reaches it.
#pragma once

namespace console::host {

// `fd`: the opened port. Its device numbers (the node's, and the terminal's
// behind an alias) against those of standard input, output and error when
// they are terminals, and of /dev/tty.
bool is_own_terminal(int fd);

}  // namespace console::host
