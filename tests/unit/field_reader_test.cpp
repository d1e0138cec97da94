/*
 * Tables of raw bytes and reading steps drive FieldReader over an in-memory source. The steps of a
 * case share one reader, so each starts where the one before it left the data, and their order is
 * part of what is checked. Field reads and line reads have their own tables, as they disagree
 * about what ends a text. The last test builds long inputs instead and reads them both ways, to
 * see that a cut text does not disturb the one after it.
 */
#include "console/field_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "console/errors.h"

namespace console {
namespace {

using namespace std::string_literals;

// The text is compared only by 'f' and 'l'; the other kinds carry an empty string to fill the
// member.
struct Step {
  char kind;  // 'f' read_field, 'l' read_line, 'e' at_end expected true, 'n' at_end false, 'x' read
              // raises 62
  std::string text;
};

struct Case {
  const char* what;
  // Held as std::string so that a NUL can be part of the data. Cases with a NUL need the s suffix
  // on the literal: without it the conversion from a plain pointer would stop at the first NUL.
  std::string data;
  std::vector<Step> steps;
};

void run(const Case& c) {
  StringSource source(c.data);
  FieldReader reader(source);
  int i = 0;
  for (const Step& s : c.steps) {
    // The index counts from 0, so a failure reported for step 2 is the third entry of the case.
    SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(i++));
    switch (s.kind) {
      case 'f':
        EXPECT_EQ(reader.read_field(), s.text);
        break;
      case 'l':
        EXPECT_EQ(reader.read_line(), s.text);
        break;
      case 'e':
        EXPECT_TRUE(reader.at_end());
        break;
      case 'n':
        EXPECT_FALSE(reader.at_end());
        break;
      case 'x':
        // Both read methods must fail alike once nothing is left, and the first failure must not
        // change the second. ADD_FAILURE records and goes on, so the later checks still run.
        try {
          reader.read_field();
          ADD_FAILURE() << "no error";
        } catch (const RunError& e) {
          EXPECT_EQ(e.code(), 62);
        }
        try {
          reader.read_line();
          ADD_FAILURE() << "no error";
        } catch (const RunError& e) {
          EXPECT_EQ(e.code(), 62);
        }
        EXPECT_TRUE(reader.at_end());
        break;
    }
  }
}

TEST(FieldReader, Fields) {
  // In "A,   " the end test is false after A because three blanks remain; the read that follows
  // uses them up, raises 62, and only then is the end test true. The literal with byte 26 is split
  // before the C because a hex escape takes every hex digit after it: "\x1aC" would be one escape.
  const Case cases[] = {
      {"CR LF lines, end test right after the last",
       "T10\r\n  S5  \r\n",
       {{'n', ""}, {'f', "T10"}, {'n', ""}, {'f', "S5"}, {'e', ""}, {'x', ""}}},
      {"quoted field followed by text", "\"AB\"CD\r\n", {{'f', "AB"}, {'f', "CD"}, {'e', ""}}},
      {"quoted field keeps commas and line ends, then skips blanks and a comma",
       "\"a,b\r\nc\"   ,next",
       {{'f', "a,b\r\nc"}, {'f', "next"}, {'e', ""}}},
      {"quoted field closed by CR LF after blanks", "\"x\" \r\ny", {{'f', "x"}, {'f', "y"}}},
      {"unterminated quote runs to the end", "\"abc", {{'f', "abc"}, {'e', ""}, {'x', ""}}},
      {"last line without a line end", "A\r\nB", {{'f', "A"}, {'f', "B"}, {'e', ""}, {'x', ""}}},
      {"byte 26 ends the data",
       "A\r\nB\x1a"
       "C\r\n",
       {{'f', "A"}, {'n', ""}, {'f', "B"}, {'e', ""}, {'x', ""}}},
      {"byte 26 as the next byte", "A\r\n\x1aZ", {{'f', "A"}, {'e', ""}, {'x', ""}}},
      {"comment with a comma gives two fields",
       "' essai, fin\r\n",
       {{'f', "' essai"}, {'f', "fin"}, {'e', ""}}},
      {"NUL dropped, quoted or not", "A\0B,\"C\0D\""s, {{'f', "AB"}, {'f', "CD"}}},
      {"empty line is the empty field; end test false until it is read",
       "A\r\n\r\n",
       {{'f', "A"}, {'n', ""}, {'f', ""}, {'e', ""}}},
      {"leading tabs and trailing blanks trimmed, trailing tabs kept",
       "\t\tX \t  ,\t\"Q\"rest\r\n",
       {{'f', "X \t"}, {'f', "Q"}, {'e', ""}}},
      {"CR alone ends a field", "A\rB", {{'f', "A"}, {'f', "B"}}},
      {"only blanks left: 62", "A,   ", {{'f', "A"}, {'n', ""}, {'x', ""}}},
      {"empty file", "", {{'e', ""}, {'x', ""}}},
  };
  for (const Case& c : cases) run(c);
}

// Line ends as editors write them: CR LF (DOS), LF (this host's editors),
// CR alone, and LF CR; each is one line end, and only quotes keep them.
TEST(FieldReader, LineEnds) {
  // A pair is matched from its first byte, which decides where empty lines appear. In "A\n\r\nB"
  // the LF CR ends A, and the LF left over ends an empty line, giving A, "", B.
  const Case cases[] = {
      {"LF lines, end test right after the last",
       "ARR\nAHG 100 G 250\n",
       {{'f', "ARR"}, {'n', ""}, {'f', "AHG 100 G 250"}, {'e', ""}, {'x', ""}}},
      {"LF LF is an empty line: the empty field",
       "A\n\nB\n",
       {{'f', "A"}, {'f', ""}, {'f', "B"}, {'e', ""}}},
      {"LF file ending in an empty line", "A\n\n", {{'f', "A"}, {'n', ""}, {'f', ""}, {'e', ""}}},
      {"LF file whose last line has no line end", "A\nT10", {{'f', "A"}, {'f', "T10"}, {'e', ""}}},
      {"LF CR is one line end", "A\n\rB\n\r", {{'f', "A"}, {'f', "B"}, {'e', ""}}},
      {"LF CR LF: the pair, then an empty line", "A\n\r\nB", {{'f', "A"}, {'f', ""}, {'f', "B"}}},
      {"CR LF CR LF: DOS empty line", "A\r\n\r\nB", {{'f', "A"}, {'f', ""}, {'f', "B"}}},
      {"mixed CR LF and LF lines",
       "A\r\nB\nC\r\n",
       {{'f', "A"}, {'f', "B"}, {'f', "C"}, {'e', ""}}},
      {"trailing blanks before an LF trimmed, commas still split",
       "  T10  \n' essai, fin\n",
       {{'f', "T10"}, {'f', "' essai"}, {'f', "fin"}, {'e', ""}}},
      {"blank-only line is the empty field", "A\n   \nB", {{'f', "A"}, {'f', ""}, {'f', "B"}}},
      {"a comma right before the LF: an empty field after it",
       "A,\nB",
       {{'f', "A"}, {'f', ""}, {'f', "B"}}},
      {"LF inside quotes is part of the field", "\"a\nb\"\nC", {{'f', "a\nb"}, {'f', "C"}}},
      {"LF after a closing quote and blanks ends the line",
       "\"x\"  \ny\n",
       {{'f', "x"}, {'f', "y"}, {'e', ""}}},
      {"LF CR after a closing quote is one line end", "\"x\"\n\ry", {{'f', "x"}, {'f', "y"}}},
      {"byte 26 right after an LF",
       "A\n\x1a"
       "B\n",
       {{'f', "A"}, {'e', ""}, {'x', ""}}},
  };
  for (const Case& c : cases) run(c);
}

TEST(FieldReader, Lines) {
  // For a line read LF does not end the text, nor does the CR right after it; the CR LF behind the
  // last blank does. Quotes, commas and outer blanks stay as they are.
  const Case cases[] = {
      {"device string with commas",
       "COM1:9600,N,8,1\r\nrest",
       {{'l', "COM1:9600,N,8,1"}, {'l', "rest"}, {'e', ""}, {'x', ""}}},
      {"nothing trimmed, LF and LF CR kept, NUL dropped",
       "  \"a\" ,b\n\rc\0d \r\n"s,
       {{'l',
         "  \"a\" ,b\n\rc"
         "d "},
        {'e', ""}}},
      {"empty line, then 26", "\r\n\x1a", {{'l', ""}, {'e', ""}, {'x', ""}}},
  };
  for (const Case& c : cases) run(c);
}

// Texts over the 32767-byte limit are cut there; the rest of the field is
// read and dropped, so the next field starts where it should. The source is
// read in 512-byte fills and the text assembled in 255-byte pieces: lengths
// on those boundaries are checked as well.
TEST(FieldReader, LongTexts) {
  // A body of 32767 bytes comes back whole, 32768 loses one byte and 70000 loses 37233.
  for (std::size_t length : {255u, 511u, 512u, 513u, 32767u, 32768u, 70000u}) {
    SCOPED_TRACE(length);
    const std::string body(length, 'x');
    // The first body is read as a field and the second as a line, so END comes out right only if
    // both reads dropped their excess along with the line end.
    StringSource source((body + "\r\n").append(body).append("\r\nEND"));
    FieldReader reader(source);
    // substr clamps its count, so bodies shorter than the limit are expected unchanged.
    const std::string expect = body.substr(0, 32767);
    EXPECT_EQ(reader.read_field(), expect);
    EXPECT_EQ(reader.read_line(), expect);
    EXPECT_EQ(reader.read_field(), "END");
  }
}

}  // namespace
}  // namespace console
