// Number texts and number_from_text. Everything here is locale-independent
// (std::to_chars / std::from_chars): a French locale set by the terminal
// backend must not turn the decimal point into a comma.
#include "console/number_text.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

#include "console/ascii.h"
namespace console {

std::string number_text(int32_t value) {
  const int64_t v = value;  // INT32_MIN has no positive int32 counterpart
  std::string out(1, v < 0 ? '-' : ' ');
  const uint64_t magnitude = static_cast<uint64_t>(v < 0 ? -v : v);
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude);
  out.append(buf, res.ptr);
  return out;
}

std::string number_text(float value) {
  if (std::isnan(value)) return " NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : " INF";
  if (value == 0.0f) return " 0";  // also -0

  std::string out(1, std::signbit(value) ? '-' : ' ');
  const double magnitude = std::fabs(static_cast<double>(value));  // exact

  // The exact decimal expansion of the single: at most about 112
  // significant digits, so 120 digits after the first are exact (trailing
  // zeros). Half-up rounding to 7 digits then depends on the 8th digit only.
  char buf[160];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, 120);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // Form: d.ddddd...e[+-]xx
  const std::size_t epos = sci.find('e');
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  std::string all;
  all.reserve(epos);
  for (std::size_t i = 0; i < epos; ++i)
    if (sci[i] != '.') all.push_back(sci[i]);

  std::string d = all.substr(0, 7);
  if (all[7] >= '5') {
    int i = 6;
    while (i >= 0 && d[i] == '9') d[i--] = '0';
    if (i >= 0) {
      ++d[i];
    } else {  // 9999999 rounded up: 1000000 with the next power of ten
      d = "1000000";
      ++exp10;
    }
  }
  while (d.size() > 1 && d.back() == '0') d.pop_back();

  const int n = static_cast<int>(d.size());
  const int e_last = exp10 - (n - 1);  // power of ten of the last digit
  const int int_digits = exp10 >= 0 ? exp10 + 1 : 0;
  if (e_last >= -7 && e_last <= 7 && int_digits <= 7) {
    if (exp10 >= 0) {
      if (n <= int_digits) {
        out += d;
        out.append(static_cast<std::size_t>(int_digits - n), '0');
      } else {
        out.append(d, 0, static_cast<std::size_t>(int_digits));
        out.push_back('.');
        out.append(d, static_cast<std::size_t>(int_digits));
      }
    } else {
      out.push_back('.');
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out += d;
    }
  } else {
    out.push_back(d[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d, 1);
    }
    out.push_back('E');
    out.push_back(exp10 < 0 ? '-' : '+');
    const int ae = exp10 < 0 ? -exp10 : exp10;
    if (ae < 10) out.push_back('0');
    out += std::to_string(ae);
  }
  return out;
}

namespace {

bool skipped(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int digit_value(char c, int base) {
  int v;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  } else {
    return -1;
  }
  return v < base ? v : -1;
}

// A finite result: beyond the double range the value saturates at the
// largest double of its sign.
double saturate(double v) {
  if (std::isinf(v)) return v < 0 ? -DBL_MAX : DBL_MAX;
  return v;
}

// &H, &O and & forms: the text after the "&".
double based_whole_number(std::string_view rest) {
  std::size_t i = 0;
  int base = 8;
  if (i < rest.size() && ascii::to_upper(rest[i]) == 'H') {
    base = 16;
    ++i;
  } else if (i < rest.size() && ascii::to_upper(rest[i]) == 'O') {
    ++i;
  }
  double value = 0;
  for (; i < rest.size(); ++i) {
    const int dv = digit_value(ascii::to_upper(rest[i]), base);
    if (dv < 0) break;  // a type mark, or anything else, ends the number
    value = value * base + dv;
  }
  return saturate(value);
}

}  // namespace

double number_from_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && skipped(text[i])) ++i;
  if (i < text.size() && text[i] == '&') return based_whole_number(text.substr(i + 1));

  // Decimal form; blanks, tabs, CR and LF are skipped wherever they stand.
  auto next = [&]() -> char {  // the next significant character, or 0
    while (i < text.size() && skipped(text[i])) ++i;
    return i < text.size() ? ascii::to_upper(text[i]) : '\0';
  };

  bool negative = false;
  char c = next();
  if (c == '+' || c == '-') {
    negative = c == '-';
    ++i;
    c = next();
  }

  std::string digits;       // mantissa digits without leading zeros
  int64_t point_shift = 0;  // digits after the point (lowers the exponent)
  bool any_digit = false, seen_point = false;
  for (;;) {
    c = next();
    if (c >= '0' && c <= '9') {
      any_digit = true;
      if (!(digits.empty() && c == '0')) digits.push_back(c);
      if (seen_point) ++point_shift;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
    ++i;
  }
  if (!any_digit) return 0.0;

  int64_t exponent = 0;
  if (c == 'E' || c == 'D') {
    ++i;
    bool exp_negative = false;
    c = next();
    if (c == '+' || c == '-') {
      exp_negative = c == '-';
      ++i;
    }
    for (;;) {
      c = next();
      if (c < '0' || c > '9') break;
      // Saturate far beyond any double exponent; no overflow.
      if (exponent < 100000000) exponent = exponent * 10 + (c - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  // A type mark (! # % &) here ends the number; nothing after it is read.
  // The value is the one read, whatever the mark.

  if (digits.empty()) return 0.0;  // only zeros
  // value = digits x 10^(exponent - point_shift)
  const int64_t scale = exponent - point_shift;
  const int64_t magnitude10 = scale + static_cast<int64_t>(digits.size()) - 1;
  double value;
  if (magnitude10 > 400) {
    value = DBL_MAX;
  } else if (magnitude10 < -400) {
    value = 0.0;
  } else {
    std::string repr = digits;
    repr.push_back('e');
    repr += std::to_string(scale);
    const auto res = std::from_chars(repr.data(), repr.data() + repr.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
      value = magnitude10 > 0 ? DBL_MAX : 0.0;
    } else if (res.ec != std::errc()) {
      value = 0.0;
    }
    value = saturate(value);
  }
  if (value == 0.0) return 0.0;
  return negative ? -value : value;
}

}  // namespace console
