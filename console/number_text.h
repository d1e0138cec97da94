// Number texts: the decimal text of a number with its sign character (a blank
// for 0 and up, "-" below), and the reverse reading of a number written at
// the start of a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace console {

std::string number_text(int32_t value);  // 16-bit and 32-bit integers
std::string number_text(float value);    // single precision: 7 significant digits

// The number written at the start of the text (blanks inside the digits,
// &H/&O forms, E/D exponents, type marks); 0 when none. Never fails.
double number_from_text(std::string_view text);

}  // namespace console
