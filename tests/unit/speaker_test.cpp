#include "console/speaker.h"

#include <gtest/gtest.h>

#include <optional>

#include "console/errors.h"
#include "console/host/seam.h"
#include "fakes/fake_host.h"

namespace console {
namespace {

TEST(Speaker, RefusedAndAcceptedArguments) {
  struct Case {
    int frequency;
    float ticks;
    long units;  // -1: refused with 5
  } cases[] = {{36, 2, -1},          {1, 2, -1},        {-1, 2, -1}, {2000, -1, -1},
               {2000, 65535.5f, -1}, {2000, 70000, -1}, {37, 1, 1},  {0, 65535.4f, 65535},
               {2000, 0.4f, 0},      {2000, 1.5f, 2}};
  for (const Case& c : cases) {
    long units = -1;
    try {
      units = speaker::checked_units(c.frequency, c.ticks);
    } catch (const RunError& e) {
      EXPECT_EQ(e.code(), 5);
    }
    EXPECT_EQ(units, c.units) << c.frequency << " " << c.ticks;
  }
}

TEST(Speaker, UnitsAndCap) {
  EXPECT_NEAR(speaker::tone_seconds(1), 33 / 582.6, 1e-9);
  EXPECT_NEAR(speaker::tone_seconds(2), 66 / 582.6, 1e-9);
  EXPECT_NEAR(speaker::tone_seconds(65535), 65535 / 582.6, 1e-9);
  EXPECT_NEAR(speaker::tone_seconds(1985), 65505 / 582.6, 1e-9);
}

// The monitor's two tones: the first call returns at once, the second waits
// for the first to end, the caller runs on while the second sounds.
TEST(Speaker, SecondToneWaitsForTheFirst) {
  const double tone = speaker::tone_seconds(2);
  speaker::ToneQueue q;
  EXPECT_EQ(q.wait_until(100.0), std::nullopt);
  q.started(100.0, tone);
  EXPECT_EQ(q.wait_until(100.01), 100.0 + tone);  // the caller did something meanwhile
  q.started(100.0 + tone, tone);
  EXPECT_EQ(q.wait_until(101.5), std::nullopt);  // long after: no wait

  q.started(101.5, tone);
  q.stopped();  // a stop: the next tone need not wait
  EXPECT_EQ(q.wait_until(101.5), std::nullopt);

  q.started(103.0, speaker::tone_seconds(10));  // a silent pause delays the next tone too
  EXPECT_EQ(q.wait_until(103.0), 103.0 + speaker::tone_seconds(10));
}

// What reaches the host: a tone, a stop; refused arguments sound nothing.
TEST(Speaker, PlayToneSoundsAndStops) {
  fakes::FakeTone tone;
  host::Replace<host::ToneGenerator> fake(tone);
  EXPECT_THROW(play_tone(36, 1), RunError);
  play_tone(2000, 0);
  play_tone(37, 1);
  play_tone(37, 0);
  ASSERT_EQ(tone.log.size(), 3u);
  EXPECT_EQ(tone.log[0], "stop");
  EXPECT_EQ(tone.log[1].substr(0, 3), "37@");
  EXPECT_EQ(tone.log[2], "stop");
}

}  // namespace
}  // namespace console
