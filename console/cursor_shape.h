// How the terminal cursor is shown at the model's cursor: the screen asks for
// a shape and the renderer draws it (DECSCUSR, cvvis or cnorm).
#pragma once

namespace console {

enum class CursorShape { hidden, underline, block };

}  // namespace console
