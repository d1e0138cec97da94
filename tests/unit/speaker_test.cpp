#include "console/speaker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/errors.h"

namespace console {
namespace {

// A clock that only moves when told to, recording each sleep; a speaker that
// records what it was asked to sound.
struct FakeClock : speaker::Clock {
  double t = 100.0;
  std::vector<double> sleeps;
  double now() override { return t; }
  void sleep_until(double when) override {
    sleeps.push_back(when);
    if (when > t) t = when;
  }
};

struct FakeSpeaker : speaker::Backend {
  std::vector<std::string> log;
  void start(int frequency, double seconds) override {
    log.push_back(std::to_string(frequency) + "@" + std::to_string(seconds));
  }
  void stop() override { log.push_back("stop"); }
};

class SpeakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    speaker::set_clock(&clock_);
    speaker::set_backend(&speaker_);
  }
  void TearDown() override {
    speaker::set_backend(nullptr);
    speaker::set_clock(nullptr);
  }
  FakeClock clock_;
  FakeSpeaker speaker_;
};

TEST_F(SpeakerTest, RefusedArguments) {
  struct Case {
    int frequency;
    float ticks;
  } refused[] = {{36, 2}, {1, 2}, {-1, 2}, {2000, -1}, {2000, 65535.5f}, {2000, 70000}};
  for (const Case& c : refused) {
    try {
      play_tone(c.frequency, c.ticks);
      ADD_FAILURE() << c.frequency << " " << c.ticks;
    } catch (const RunError& e) {
      EXPECT_EQ(e.code(), 5);
    }
  }
  EXPECT_TRUE(speaker_.log.empty());
  play_tone(37, 1);
  play_tone(0, 65535.4f);  // a silent pause of the longest length
  ASSERT_EQ(speaker_.log.size(), 1u);
  EXPECT_EQ(speaker_.log[0].substr(0, 3), "37@");
}

TEST_F(SpeakerTest, UnitsAndCap) {
  EXPECT_NEAR(speaker::tone_seconds(1), 33 / 582.6, 1e-9);
  EXPECT_NEAR(speaker::tone_seconds(2), 66 / 582.6, 1e-9);
  EXPECT_NEAR(speaker::tone_seconds(65535), 65535 / 582.6, 1e-9);
  EXPECT_NEAR(speaker::tone_seconds(1985), 65505 / 582.6, 1e-9);
}

// The monitor's two tones: the first call returns at once, the second waits
// for the first to end, the caller runs on while the second sounds.
TEST_F(SpeakerTest, SecondToneWaitsForTheFirst) {
  const double tone = speaker::tone_seconds(2);
  play_tone(2000, 2);
  EXPECT_TRUE(clock_.sleeps.empty());
  clock_.t += 0.01;  // the caller did something meanwhile
  play_tone(3000, 2);
  ASSERT_EQ(clock_.sleeps.size(), 1u);
  EXPECT_DOUBLE_EQ(clock_.sleeps[0], 100.0 + tone);
  EXPECT_EQ(speaker_.log.size(), 2u);

  clock_.t += 1.0;  // long after: no wait
  play_tone(2000, 2);
  EXPECT_EQ(clock_.sleeps.size(), 1u);

  play_tone(2000, 0);  // stops, and the next tone need not wait
  play_tone(2000, 2);
  EXPECT_EQ(clock_.sleeps.size(), 1u);
  EXPECT_EQ(speaker_.log[3], "stop");

  clock_.t += 1.0;
  const double pause_start = clock_.t;
  play_tone(0, 10);  // a silent pause delays the next tone too
  play_tone(2000, 1);
  ASSERT_EQ(clock_.sleeps.size(), 2u);
  EXPECT_DOUBLE_EQ(clock_.sleeps[1], pause_start + speaker::tone_seconds(10));
  EXPECT_EQ(speaker_.log.size(), 6u);
}

}  // namespace
}  // namespace console
