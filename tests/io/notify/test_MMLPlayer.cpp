// The tune player against note lengths and pitches worked out here from
// the music macro language's rules (in double precision), driven on a
// 1 µs clock so every start time is exact.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "io/notify/MMLPlayer.hpp"

namespace {

struct Call {
    float frequency_hz;
    float volume;
    uint32_t t_us;
};

struct RecordingSink : MMLPlayer::ToneSink {
    std::vector<Call> calls;
    uint32_t now_us = 0;
    int8_t percent = 100;
    void tone(float f, float v, uint32_t) override { calls.push_back({f, v, now_us}); }
    int8_t volume_percent() const override { return percent; }
};

// Plays text to the end (or limit_us) and returns every tone change.
std::vector<Call> play(const char *text, int8_t percent = 100, uint32_t limit_us = 10000000)
{
    RecordingSink sink;
    sink.percent = percent;
    MMLPlayer player(sink);
    player.play(text, 0);
    for (uint32_t t = 1; t < limit_us && player.playing(); t++) {
        sink.now_us = t;
        player.update(t);
    }
    return sink.calls;
}

double note_hz(int note)
{
    return 880.0 * std::pow(2.0, (note - 46) / 12.0);
}

// A note number (0: silence) and how long it lasts before the next change.
struct Segment {
    int note;
    double duration_us;
};

struct Case {
    const char *text;
    std::vector<Segment> segments; // then the closing silence
};

// 240 s / tempo / length: a note's full period.
double period_us(double tempo, double length)
{
    return 240.0e6 / tempo / length;
}

TEST(MMLPlayer, NotesRestsAndLengths)
{
    const double q200 = period_us(200, 4);
    const double q120 = period_us(120, 4);
    const double q255 = period_us(255, 4);
    const Case cases[] = {
        // B# in octave 3 is C4: 0.2625 s of sound, 0.0375 s of silence.
        {"MFT200L4<B#", {{49, q200 * 7 / 8}, {0, q200 / 8}}},
        // One dot adds half, two add three quarters of the sounding time.
        {"MFT120L4D.", {{51, q120 * 7 / 8 * 1.5}, {0, q120 / 8}}},
        {"MFT120L4D..", {{51, q120 * 7 / 8 * 1.75}, {0, q120 / 8}}},
        // Explicit lengths and rests; a rest's dots lengthen it too.
        {"MFT120C8P4.C",
         {{49, q120 / 2 * 7 / 8},
          {0, q120 / 16},
          {0, q120 * 1.5},
          {49, q120 * 7 / 8},
          {0, q120 / 8}}},
        // N0 without a length is a whole-note rest; N84 the highest note.
        {"MFT120N0N84", {{0, q120 * 4}, {84, q120 * 7 / 8}, {0, q120 / 8}}},
        // Tempo 32 is the slowest accepted.
        {"MFT32L4C", {{49, period_us(32, 4) * 7 / 8}, {0, period_us(32, 4) / 8}}},
        // Numbers saturate: T300 is the fastest tempo, not 300 - 256.
        {"MFT300L4C", {{49, q255 * 7 / 8}, {0, q255 / 8}}},
        // Octaves stop at 0 and 6, however far they are pushed.
        {"MFT120O9C", {{73, q120 * 7 / 8}, {0, q120 / 8}}},
        {"MFT120>>>>>>>>C", {{73, q120 * 7 / 8}, {0, q120 / 8}}},
        {"MFT120<<<<<<C", {{1, q120 * 7 / 8}, {0, q120 / 8}}},
        // Sharps stop at note 84, flats at note 1.
        {"MFT120O6B###", {{84, q120 * 7 / 8}, {0, q120 / 8}}},
        {"MFT120O0C---", {{1, q120 * 7 / 8}, {0, q120 / 8}}},
        // Staccato keeps a quarter silent; legato none.
        {"MSMFT120L4C", {{49, q120 * 3 / 4}, {0, q120 / 4}}},
        {"MLMFT120L4CC", {{49, q120}, {49, q120}}},
        // Case and white space do not matter.
        {"mf t200 l4 < b #", {{49, q200 * 7 / 8}, {0, q200 / 8}}},
        // What cannot be read stops the tune where it stands.
        {"MFT31C", {}},
        {"MFT120CXC", {{49, q120 * 7 / 8}, {0, q120 / 8}}},
        {"MFT120L0C", {}},
        {"MFN85C", {}},
        {"MQC", {}},
        {"", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<Call> calls = play(c.text);
        ASSERT_EQ(calls.size(), c.segments.size() + 1);
        for (size_t i = 0; i < c.segments.size(); i++) {
            SCOPED_TRACE(i);
            const Segment &s = c.segments[i];
            if (s.note == 0) {
                EXPECT_EQ(calls[i].frequency_hz, 0.0f);
            } else {
                EXPECT_NEAR(calls[i].frequency_hz, note_hz(s.note), note_hz(s.note) * 1e-5);
            }
            EXPECT_NEAR(double(calls[i + 1].t_us - calls[i].t_us), s.duration_us, 2.0);
        }
        EXPECT_EQ(calls.back().frequency_hz, 0.0f); // it ends silent
    }
}

TEST(MMLPlayer, VolumeScalesByPercentAndField)
{
    const struct {
        const char *text;
        int8_t percent;
        double volume;
    } cases[] = {
        {"MFC", 100, 1.0},   {"MFV128C", 50, 0.5 * 128.0 / 255.0},
        {"MFV0C", 100, 0.0}, {"MFV999C", 100, 1.0}, // saturates at 255
        {"MFC", 120, 1.0},                          // never above full
        {"MFC", -5, 0.0},                           // never below silence
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<Call> calls = play(c.text, c.percent);
        ASSERT_GE(calls.size(), 1U);
        EXPECT_NEAR(calls[0].volume, c.volume, 1e-6);
    }
}

TEST(MMLPlayer, RepeatStartsOverWithTheDefaults)
{
    // The second pass starts in octave 4 again although the first went up.
    const std::vector<Call> calls = play("MBT240L8>C", 100, 400000);
    ASSERT_GE(calls.size(), 4U);
    EXPECT_NEAR(calls[0].frequency_hz, note_hz(61), 0.01);
    EXPECT_EQ(calls[1].frequency_hz, 0.0f);
    EXPECT_NEAR(calls[2].frequency_hz, note_hz(61), 0.01);
    EXPECT_NEAR(double(calls[2].t_us), period_us(240, 8), 2.0);
}

TEST(MMLPlayer, ReadsNoMoreThanItsTextLimit)
{
    // 9 + 89 + 10 characters: only the first D is within the 99.
    std::string text = "MFT255L64" + std::string(89, 'C') + std::string(10, 'D');
    const std::vector<Call> calls = play(text.c_str());
    int d_notes = 0;
    for (const Call &c : calls) {
        if (std::fabs(double(c.frequency_hz) - note_hz(51)) < 0.01) {
            d_notes++;
        }
    }
    EXPECT_EQ(d_notes, 1);
}

} // namespace
