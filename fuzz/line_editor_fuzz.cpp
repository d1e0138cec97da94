// Any keys into the line editor: the line never exceeds 255 bytes, the
// editing position stays inside it, the screen cursor stays on the screen,
// and the field rule takes any accepted line.
#include <cstdint>
#include <cstdlib>

#include "console/line_editor.h"
#include "console/screen_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  console::ScreenModel screen;
  screen.move_cursor(24, 1);
  console::LineEditor editor(screen);
  size_t i = 0;
  while (i < size) {
    console::Key key;
    if (data[i] == 0 && i + 1 < size) {
      key = console::Key::extended(data[i + 1]);
      i += 2;
    } else {
      key = console::Key::character(data[i]);
      i += 1;
    }
    auto result = editor.key(key);
    if (editor.line().size() > console::LineEditor::kMaxLength) std::abort();
    if (editor.position() > editor.line().size()) std::abort();
    if (screen.cursor_row() < 1 || screen.cursor_row() > 25) std::abort();
    if (result == console::LineEditor::Result::accepted) {
      console::take_text_field(editor.line());
      break;
    }
    if (result == console::LineEditor::Result::broken) break;
  }
  return 0;
}
