#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace portvue {
namespace {

// A received byte in the grid: its two digits at the cell's column, its sign
// in the character column of the same row.
TEST(MonitorGrid, CellDigitsAndCharacterColumn) {
  struct Case {
    int grid_column;
    uint8_t code;
    std::string_view digits;
    int character_column;
  } cases[] = {
      {kGridStartColumn, 0x00, "00", 58},
      {6, 0x0A, "0A", 59},
      {30, 0x7F, "7F", 67},
      {51, 0xA0, "A0", 74},
      {54, 0xFF, "FF", 75},  // the last cell of a row
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_digits(c.code), c.digits) << int(c.code);
    EXPECT_EQ(character_column(c.grid_column), c.character_column) << c.grid_column;
  }
}

// A configuration line is upper-cased (a-z only) and must name COM1: or COM2:.
TEST(MonitorConfig, UpperCaseAndPortNames) {
  struct Case {
    std::string_view line;
    std::string_view upper;
    bool names_port;
  } cases[] = {
      {"COM2:9600,N,8,1", "COM2:9600,N,8,1", true},
      {"com1:1200,e,7,2", "COM1:1200,E,7,2", true},
      {"cOm2:", "COM2:", true},
      {"COM3:9600,N,8,1", "COM3:9600,N,8,1", false},
      {"COM1", "COM1", false},  // no colon
      {" COM1:", " COM1:", false},
      {"LPT1:", "LPT1:", false},
      {"fichier.txt", "FICHIER.TXT", false},
      {"\x82t\x82", "\x82T\x82", false},  // only a-z change
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upper_case_letters(c.line), c.upper) << c.line;
    EXPECT_EQ(names_port(c.line), c.names_port) << c.line;
  }
}

}  // namespace
}  // namespace portvue
