// The terminal's capabilities read from terminfo, after a successful
// setupterm(): the escape table the renderer draws with, and single string
// capabilities (the key sequences).
#pragma once

#include "console/escape_table.h"

namespace console::host {

// The table for the terminal set up; xterm's when it lacks cursor addressing.
EscapeTable terminfo_escape_table();

// A string capability of the terminal, as terminfo holds it (padding and
// parameters left in); nullptr when the terminal lacks it.
const char* terminfo_string(const char* name);

}  // namespace console::host
