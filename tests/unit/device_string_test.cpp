/*
 * Follows a device string such as COM1:9600,N,8,1 through its three checks: is_device_string
 * recognises it, parse_device_string turns it into SerialSettings or throws RunError, and
 * line_settings_refused tells whether the port would turn the parsed settings down. Expected
 * settings start from the defaults of SerialSettings and change only what the text sets or
 * implies, so a changed default shows up in many cases at once.
 */
#include "console/device_string.h"

#include <gtest/gtest.h>

#include <string>

#include "console/errors.h"

namespace console {
namespace {

TEST(DeviceStringRecognition, PortNamesAndFileNames) {
  // Recognition rests on the prefix alone: CoM1:x counts although x is no speed, while a blank
  // before the name or before the colon makes it an ordinary file name.
  struct Case {
    std::string_view name;
    bool device;
  } cases[] = {
      {"COM1:", true}, {"com2:9600", true}, {"CoM1:x", true},  {"COM3:9600,N,8,1", false},
      {"COM1", false}, {" COM1:", false},   {"COM1 :", false}, {"LPT1:", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_device_string(c.name), c.device) << c.name;
}

// Fields that differ from the defaults of "COM1:" alone.
SerialSettings with(void (*change)(SerialSettings&)) {
  SerialSettings s;
  change(s);
  return s;
}

TEST(DeviceStringParse, DefaultsAndOptions) {
  struct Case {
    std::string_view text;
    SerialSettings expected;
  } cases[] = {
      {"COM1:", SerialSettings{}},
      {"COM1:,,,", SerialSettings{}},
      {"COM2:9600,N,8,1", with([](SerialSettings& s) {
         s.port = 2, s.speed = 9600, s.parity = Parity::kNone, s.data_bits = 8;
       })},
      {"com2:9600,n,8,1", with([](SerialSettings& s) {
         s.port = 2, s.speed = 9600, s.parity = Parity::kNone, s.data_bits = 8;
       })},
      {"COM2: 9 600 , N ,\t8 , 1", with([](SerialSettings& s) {
         // Blanks and tabs are dropped even inside a number, so "9 600" reads as 9600.
         s.port = 2, s.speed = 9600, s.parity = Parity::kNone, s.data_bits = 8;
       })},
      // KV360's line: 2 stop bits, everything else default.
      {"COM1:9600,N,8,2", with([](SerialSettings& s) {
         s.speed = 9600, s.parity = Parity::kNone, s.data_bits = 8, s.stop_bits = StopBits::kTwo;
       })},
      // Stop bits follow speed and data bits when not given.
      {"COM1:110", with([](SerialSettings& s) { s.speed = 110, s.stop_bits = StopBits::kTwo; })},
      {"COM1:110,N,5", with([](SerialSettings& s) {
         // Five data bits turn the two stop bits that 110 baud implies into one and a half.
         s.speed = 110, s.parity = Parity::kNone, s.data_bits = 5,
         s.stop_bits = StopBits::kOneAndHalf;
       })},
      {"COM1:75,O,6", with([](SerialSettings& s) {
         s.speed = 75, s.parity = Parity::kOdd, s.data_bits = 6, s.stop_bits = StopBits::kTwo;
       })},
      {"COM1:9600,M,7,1.5", with([](SerialSettings& s) {
         // Seven data bits are the default, so the expected value leaves them unset, just as the
         // cases with E leave parity unset.
         s.speed = 9600, s.parity = Parity::kMark, s.stop_bits = StopBits::kOneAndHalf;
       })},
      // Values only the port refuses pass the scan.
      {"COM1:200,E,8", with([](SerialSettings& s) { s.speed = 200, s.data_bits = 8; })},
      {"COM1:0", with([](SerialSettings& s) { s.speed = 0, s.stop_bits = StopBits::kTwo; })},
      // RS without CS stops watching CTS; with CS in either order it keeps CS.
      {"COM1:,,,,RS", with([](SerialSettings& s) { s.suppress_rts = true, s.cts_timeout_ms = 0; })},
      {"COM1:,,,,RS,CS500",
       with([](SerialSettings& s) { s.suppress_rts = true, s.cts_timeout_ms = 500; })},
      {"COM1:,,,,CS500,RS",
       with([](SerialSettings& s) { s.suppress_rts = true, s.cts_timeout_ms = 500; })},
      {"COM1:,,,,r s",
       with([](SerialSettings& s) { s.suppress_rts = true, s.cts_timeout_ms = 0; })},
      // Open time-out: 10 x the longer of DS and CD, capped; OP overrides.
      {"COM1:,,,,DS0",
       with([](SerialSettings& s) { s.dsr_timeout_ms = 0, s.open_timeout_ms = 0; })},
      {"COM1:,,,,CD2000",
       with([](SerialSettings& s) { s.cd_timeout_ms = 2000, s.open_timeout_ms = 20000; })},
      {"COM1:,,,,DS9000",
       with([](SerialSettings& s) { s.dsr_timeout_ms = 9000, s.open_timeout_ms = 65535; })},
      {"COM1:,,,,OP,DS50", with([](SerialSettings& s) { s.dsr_timeout_ms = 50; })},
      {"COM1:,,,,OP0", with([](SerialSettings& s) { s.open_timeout_ms = 0; })},
      {"COM1:,,,,CS,DS,CD", with([](SerialSettings& s) {
         // CS, DS and CD without a number mean 0. The open time-out follows as 10 x 0 = 0, and the
         // CD time-out is already 0 by default.
         s.cts_timeout_ms = 0, s.dsr_timeout_ms = 0, s.open_timeout_ms = 0;
       })},
      {"COM1:,,,,CS100,CS200", with([](SerialSettings& s) { s.cts_timeout_ms = 200; })},
      {"COM1:,,,,RB0,TB", SerialSettings{}},
      {"COM1:,,,,RB65535,TB1",
       with([](SerialSettings& s) { s.receive_capacity = 65535, s.transmit_capacity = 1; })},
      {"COM1:,,,,LF,PE,BIN", with([](SerialSettings& s) {
         s.add_lf = true, s.check_parity = true, s.mode = ChannelMode::kBinary;
       })},
      {"COM1:,,,,asc", with([](SerialSettings& s) { s.mode = ChannelMode::kText; })},
      // An empty option field is skipped: the options after it count.
      {"COM1:9600,N,8,1,,RS", with([](SerialSettings& s) {
         s.speed = 9600, s.parity = Parity::kNone, s.data_bits = 8, s.suppress_rts = true,
         s.cts_timeout_ms = 0;
       })},
      {"COM1:9600,N,8,1,",
       with([](SerialSettings& s) { s.speed = 9600, s.parity = Parity::kNone, s.data_bits = 8; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    SerialSettings s;
    ASSERT_NO_THROW(s = parse_device_string(c.text));
    EXPECT_EQ(s, c.expected);
  }
}

TEST(DeviceStringParse, Refusals) {
  // The part before the blanks is 15 characters long, so 113 blanks bring the text to exactly 128,
  // which must still parse; one more blank makes 129, which must not, although blanks carry no
  // meaning.
  const std::string at_limit = "COM1:9600,N,8,1" + std::string(128 - 15, ' ');
  const std::string too_long = at_limit + " ";
  ASSERT_NO_THROW(parse_device_string(at_limit));
  // A second mode is refused even when it repeats the first (BIN,BIN), whereas a second CS simply
  // replaces the first. Numbers end at 65535, so 65536 fails as a speed and 70000 as a buffer
  // size.
  const std::string_view refused[] = {
      "COM1:9600,N,8,1,BIN,ASC",
      "COM1:9600,N,8,1,BIN,BIN",
      "COM1:9600,N,8,1,RSX",
      "COM1:9600,N,8,1,XY",
      "COM1:9600,N,8,1,CS1O",
      "COM1:9600,N,8,1,B",
      "COM1:9600,N,8,1,BINX",
      "COM1:9600,N,8,1,LF1",
      "COM1:65536",
      "COM1:96a0",
      "COM1:9600,X",
      "COM1:9600,NO",
      "COM1:9600,N,4",
      "COM1:9600,N,9",
      "COM1:9600,N,8,3",
      "COM1:9600,N,8,1.0",
      "COM1:9600,N,8,15",
      "COM1:,,,,RB70000",
      "COM1:,,,,OP-1",
      too_long,
      "COM3:9600,N,8,1",
  };
  for (std::string_view text : refused) {
    try {
      parse_device_string(text);
      // Records the failure without leaving the loop, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const RunError& e) {
      // Every refusal carries error 64, the one for a bad file name, whichever field is wrong.
      EXPECT_EQ(e.code(), 64) << text;
    }
  }
}

TEST(DeviceStringParse, PortRefusesSpeedAndParityWithEightBits) {
  // These texts all parse; the refusal comes afterwards, from the combination or the speed. An
  // empty parity field means even, so "9600,,8,1" is refused just like "9600,E,8,1", while 8 bits
  // without parity pass. Speeds 200 and 0 are refused although the parser accepts them.
  struct Case {
    std::string_view text;
    bool refused;
  } cases[] = {
      {"COM1:9600,E,8,1", true}, {"COM1:9600,,8,1", true},   {"COM1:200,N,8,1", true},
      {"COM1:0", true},          {"COM1:9600,N,8,1", false}, {"COM1:19200,E,7", false},
      {"COM1:75,S,5", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(line_settings_refused(parse_device_string(c.text)), c.refused) << c.text;
}

}  // namespace
}  // namespace console
