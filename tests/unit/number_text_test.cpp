// Number texts (integers and singles) and number_from_text.
#include "console/number_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace console {
namespace {

TEST(NumberText, Integers) {
  struct Case {
    int32_t value;
    const char* text;
  } cases[] = {
      {0, " 0"},
      {5, " 5"},
      {-1, "-1"},
      {10, " 10"},
      {-250, "-250"},
      {32767, " 32767"},
      {-32768, "-32768"},
      {70000, " 70000"},
      {2147483647, " 2147483647"},
      {std::numeric_limits<int32_t>::min(), "-2147483648"},
  };
  for (const Case& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.value;
}

TEST(NumberText, Singles) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      // The documented examples.
      {0.5f, " .5"},
      {0.0001f, " .0001"},
      {0.3f, " .3"},
      {100.0f, " 100"},
      {0.0f, " 0"},
      {1.5f, " 1.5"},
      {12500000.0f, " 1.25E+07"},
      {1e-8f, " 1E-08"},
      {1e7f, " 1E+07"},
      {1000000.0f, " 1000000"},
      {1e-7f, " .0000001"},
      {-2.5f, "-2.5"},
      {0.05f, " .05"},
      // Signs, -0 and small integers.
      {-0.0f, " 0"},
      {-1.0f, "-1"},
      {1.0f, " 1"},
      {10.0f, " 10"},
      // Seven significant digits, half up, trailing zeros dropped.
      {0.1f, " .1"},
      {1.0f / 3.0f, " .3333333"},
      {2.0f / 3.0f, " .6666667"},
      {3.14159265f, " 3.141593"},
      {123.456f, " 123.456"},
      {1234567.0f, " 1234567"},
      {9999999.0f, " 9999999"},
      {12345678.0f, " 1.234568E+07"},
      {99999995.0f, " 9.999999E+07"},     // 99999992 as a single: 8th digit 2
      {1.9999999f, " 2"},                 // 1.99999988079: 9999999 carries
      {9.99999991097579e-38f, " 1E-37"},  // 9999999|9...: carries into 10^-37
      {1.5e-7f, " 1.5E-07"},              // last digit 10^-8: exponent form
      {0.1234567f, " .1234567"},
      {0.01234567f, " 1.234567E-02"},
      {1234.5f, " 1234.5"},
      {65535.0f, " 65535"},
      {-32768.0f, "-32768"},
      {2.5e-5f, " .000025"},
      {1e10f, " 1E+10"},
      {-1.25e-20f, "-1.25E-20"},
      {3.4028235e38f, " 3.402823E+38"},
      {1.17549435e-38f, " 1.175494E-38"},
      {1.4e-45f, " 1.401298E-45"},  // smallest subnormal
      {0.15f, " .15"},              // 0.1500000059604645
      {1.0000001f, " 1"},           // 1.00000011920928955: 8th digit 1
      {9.9999995f, " 9.999999"},    // the single is 9.99999904632568359
  };
  for (const Case& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.value;
}

TEST(NumberText, SinglesRoundHalfUpOnTheExactValue) {
  // 1.2345675 as a single is 1.23456752300262451...: 8th digit 5, up.
  EXPECT_EQ(number_text(1.2345675f), " 1.234568");
  EXPECT_EQ(number_text(8388609.0f), " 8388609");  // 7 digits exactly
  // Exact ties in the 8th digit go up (half even would give 1E+07 for the
  // second one).
  EXPECT_EQ(number_text(16777215.0f), " 1.677722E+07");
  EXPECT_EQ(number_text(10000005.0f), " 1.000001E+07");
  EXPECT_EQ(number_text(-10000005.0f), "-1.000001E+07");
  EXPECT_EQ(number_text(16777216.0f), " 1.677722E+07");
}

// Against the C library's correctly rounded "%.6e" (half even on the exact
// value, so exact ties are left out), over singles spread across the range:
// the text must read back as the same 7-digit decimal, and its form must be
// the fixed one exactly when the rule says so.
TEST(NumberText, SinglesAgreeWithTheCLibraryApartFromTies) {
  uint32_t state = 12345;
  int compared = 0;
  for (int n = 0; n < 200000; ++n) {
    state = state * 1664525u + 1013904223u;
    uint32_t bits = state;
    if (n % 4 == 0) bits = (bits & 0x807FFFFFu) | ((100u + (bits >> 26)) << 23);  // near 1
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f) || f == 0.0f) continue;
    char exact[200];
    std::snprintf(exact, sizeof exact, "%.120e", static_cast<double>(std::fabs(f)));
    // Digits after the 7th: "5" then only zeros is a tie.
    std::string tail(exact + 8, std::strchr(exact, 'e'));
    if (tail[0] == '5' && tail.find_first_not_of('0', 1) == std::string::npos) continue;
    char ref[40];
    std::snprintf(ref, sizeof ref, "%.6e", static_cast<double>(f));
    const std::string text = number_text(f);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), std::strtod(ref, nullptr)) << ref << " " << text;
    const int exp10 = static_cast<int>(std::strtol(std::strchr(ref, 'e') + 1, nullptr, 10));
    std::string digits(ref[0] == '-' ? ref + 1 : ref, std::strchr(ref, 'e'));
    digits.erase(1, 1);  // the point
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int e_last = exp10 - static_cast<int>(digits.size()) + 1;
    const bool fixed = e_last >= -7 && e_last <= 7 && exp10 < 7;
    ASSERT_EQ(text.find('E') == std::string::npos, fixed) << ref << " " << text;
    ASSERT_EQ(text[0], f < 0 ? '-' : ' ') << text;
    ++compared;
  }
  EXPECT_GT(compared, 150000);
}

TEST(NumberText, NonFiniteSinglesDoNotCrash) {
  EXPECT_EQ(number_text(std::numeric_limits<float>::infinity()), " INF");
  EXPECT_EQ(number_text(-std::numeric_limits<float>::infinity()), "-INF");
  EXPECT_EQ(number_text(std::numeric_limits<float>::quiet_NaN()), " NAN");
}

TEST(NumberFromText, Table) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      // The documented examples.
      {"100", 100},
      {"D10", 0},
      {"1 00", 100},
      {"1E3", 1000},
      {"&H64", 100},
      {"-2.5", -2.5},
      {"", 0},
      // The brief's further rows.
      {"1D2", 100},
      {"&O17", 15},
      {"&17", 15},
      {"12!", 12},
      {".5", 0.5},
      {"  -  3", -3},
      // Skipped characters inside the decimal form, lower case.
      {"\t1\r\n2 3", 123},
      {" 1 . 5 ", 1.5},
      {"1 e 2", 100},
      {"1e-2", 0.01},
      {"1d+2", 100},
      {"2.5E - 1", 0.25},
      {"+7", 7},
      {"-.5", -0.5},
      {"5.", 5},
      {".", 0},
      {"-", 0},
      {"+", 0},
      {"E5", 0},
      {"abc", 0},
      {"   ", 0},
      // The first character that cannot continue ends the number.
      {"12,34", 12},
      {"1.2.3", 1.2},
      {"1-2", 1},
      {"--3", 0},
      {"3A", 3},
      {"1E", 1},
      {"1E+", 1},
      {"1E2E3", 100},
      {"1E2.5", 100},
      {"007", 7},
      {"0.000", 0},
      // Type marks end the number; the value is the one read.
      {"12!3", 12},
      {"2.5#7", 2.5},
      {"7%", 7},
      {"7&", 7},
      {"1E3!", 1000},
      {"40000%", 40000},
      {"3000000000&", 3000000000.0},
      {"2.5%", 2.5},
      {"12 !", 12},
      // &H, &O and & forms: no blanks skipped, lower case accepted.
      {"&h64", 100},
      {"&hff", 255},
      {"&HFFFF", 65535},
      {"&o17", 15},
      {"&H 64", 0},
      {"& 17", 0},
      {"&H", 0},
      {"&O", 0},
      {"&", 0},
      {"&O8", 0},
      {"&78", 7},
      {"&H1G", 1},
      {"&H64%", 100},
      {"&H64&", 100},
      {"  &H10", 16},
      {"-&H10", 0},
      {"&H7fffffff", 2147483647.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(number_from_text(c.text), c.value) << '"' << c.text << '"';
}

TEST(NumberFromText, ZeroIsNeverNegative) {
  EXPECT_FALSE(std::signbit(number_from_text("-0")));
  EXPECT_FALSE(std::signbit(number_from_text("-")));
  EXPECT_FALSE(std::signbit(number_from_text("-0.0E5")));
  EXPECT_FALSE(std::signbit(number_from_text("-1E-999")));
}

TEST(NumberFromText, DoublePrecision) {
  EXPECT_EQ(number_from_text("0.1"), 0.1);
  EXPECT_EQ(number_from_text("123456789012345678"), 123456789012345678.0);
  EXPECT_EQ(number_from_text("1.7976931348623157E308"), DBL_MAX);
  EXPECT_EQ(number_from_text("4.9E-324"), std::numeric_limits<double>::denorm_min());
}

TEST(NumberFromText, BeyondDoubleRangeSaturatesOrGoesToZero) {
  struct Case {
    std::string text;
    double value;
  } cases[] = {
      {"1E309", DBL_MAX},
      {"-1E309", -DBL_MAX},
      {"1D99999999999999999999999", DBL_MAX},
      {"1E-400", 0},
      {"1E-99999999999999999999", 0},
      {std::string(400, '9'), DBL_MAX},
      {"&H" + std::string(300, 'F'), DBL_MAX},
      {"." + std::string(500, '0') + "1", 0},
      {std::string(500, '0') + "1", 1},
  };
  for (const Case& c : cases) {
    const double v = number_from_text(c.text);
    EXPECT_TRUE(std::isfinite(v)) << c.text.substr(0, 30);
    EXPECT_EQ(v, c.value) << c.text.substr(0, 30);
  }
}

TEST(NumberTexts, IndependentOfTheLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = old ? old : "C";
  if (std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr &&
      std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "no locale with a decimal comma installed";
  }
  EXPECT_EQ(number_text(1.5f), " 1.5");
  EXPECT_EQ(number_from_text("1.5"), 1.5);
  std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace console
