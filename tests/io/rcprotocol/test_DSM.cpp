// DSM: channel-width detection, both widths, channel order, the video
// transmitter word and malformed frames.
#include "RCProtocolFixture.hpp"
#include "io/rcprotocol/HK_RCProtocol_DSM.hpp"

#include <cmath>
#include <gtest/gtest.h>

using namespace rctest;

namespace {

// A channel number and its count, in units of the width chosen by shift (10 or 11 bits).
struct Word {
    uint8_t channel;
    uint16_t value;
};

// Builds 16 bytes: a two-byte header and seven big-endian words, so words may hold seven entries
// at most. A non-zero vtx overwrites the last two words, so callers that pass one must leave those
// free.
std::vector<uint8_t> dsm_frame(const std::vector<Word> &words, unsigned shift, uint32_t vtx = 0)
{
    std::vector<uint8_t> f{0x00, 0xB2};
    for (const Word &w : words) {
        // The channel number sits just above the value: channel 3 with 900 at shift 11 is 0x1B84,
        // sent as 0x1B then 0x84.
        const uint16_t v = uint16_t(w.channel << shift | w.value);
        f.push_back(uint8_t(v >> 8));
        f.push_back(uint8_t(v));
    }
    while (f.size() < 16) {
        // Unused words become 0xFFFF, whose channel field is all ones at either width.
        f.push_back(0xFF);
    }
    if (vtx != 0) {
        f[12] = uint8_t(vtx >> 24);
        f[13] = uint8_t(vtx >> 16);
        f[14] = uint8_t(vtx >> 8);
        f[15] = uint8_t(vtx);
    }
    return f;
}

// 11-bit counts to µs as the protocol defines them: 1024 is 1500 µs.
uint16_t dsm_us(int value11)
{
    // Truncates the offset from centre toward zero before adding 1500: count 0 is -602.35, so 898,
    // where a floor would give 897.
    return uint16_t(std::trunc((value11 - 1024) * 1000.0 / 1700.0) + 1500.0);
}

std::vector<Word> seven(unsigned shift)
{
    std::vector<Word> w;
    for (uint8_t ch = 0; ch < 7; ch++) {
        // The 10-bit values are half the 11-bit ones (150 against 300, 750 against 1500), so both
        // widths stand for the same pulse lengths.
        const uint16_t v = shift == 11 ? uint16_t(300 + 200 * ch) : uint16_t(150 + 100 * ch);
        w.push_back({ch, v});
    }
    return w;
}

} // namespace

TEST(DSM, learns_each_width_then_locks_after_three_more_frames)
{
    for (unsigned shift : {10u, 11u}) {
        FrontEnd fe;
        fe.svc.protocols = 1u << (HK_RCProtocol::DSM + 1);
        const std::vector<Word> words = seven(shift);
        // Eight frames must leave the front end unlocked; the ninth locks it. The other tests here
        // send nine frames first for this reason.
        for (int i = 0; i < 8; i++) {
            fe.bytes(dsm_frame(words, shift), 115200, 11000);
            EXPECT_EQ(fe.rc.protocol_name(), nullptr) << "frame " << i;
        }
        fe.bytes(dsm_frame(words, shift), 115200, 11000);
        ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::DSM) << shift;
        const std::vector<uint16_t> v = fe.values();
        ASSERT_EQ(v.size(), 7u);
        // channel numbers 0, 1, 2 land at 2, 0, 1
        const uint8_t slot[7] = {2, 0, 1, 3, 4, 5, 6};
        for (const Word &w : words) {
            // 10-bit counts are doubled to the 11-bit scale before conversion.
            const int v11 = shift == 10 ? w.value * 2 : w.value;
            EXPECT_EQ(v[slot[w.channel]], dsm_us(v11))
                << "shift " << shift << " channel " << int(w.channel);
        }
    }
}

TEST(DSM, edge_values)
{
    struct Case {
        unsigned shift;
        Word word;
        uint8_t slot;
        uint16_t expected;
        const char *what;
    };
    const Case cases[] = {
        {10, {4, 512}, 4, 1500, "10-bit 512 doubles to 1500 us"},
        {11, {5, 1024}, 5, 1500, "11-bit 1024 is centre"},
        {11, {5, 0}, 5, 898, "11-bit 0 truncates toward zero"},
        {11, {6, 2047}, 6, 2101, "11-bit 2047"},
    };
    for (const Case &c : cases) {
        FrontEnd fe;
        fe.svc.protocols = 1u << (HK_RCProtocol::DSM + 1);
        std::vector<Word> words = seven(c.shift);
        for (Word &w : words) {
            if (w.channel == c.word.channel) {
                w.value = c.word.value;
            }
        }
        // Locks on ordinary values first, so the extreme count arrives only once the width is
        // settled.
        for (int i = 0; i < 9; i++) {
            fe.bytes(dsm_frame(seven(c.shift), c.shift), 115200, 11000);
        }
        fe.bytes(dsm_frame(words, c.shift), 115200, 11000);
        ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::DSM) << c.what;
        EXPECT_EQ(fe.values()[c.slot], c.expected) << c.what;
    }
}

TEST(DSM, channel_numbers_12_to_15_are_ignored)
{
    FrontEnd fe;
    fe.svc.protocols = 1u << (HK_RCProtocol::DSM + 1);
    for (int i = 0; i < 9; i++) {
        fe.bytes(dsm_frame(seven(11), 11), 115200, 11000);
    }
    std::vector<Word> words = seven(11);
    // Channel 13 takes the place of channel 6, so slot 6 gets no new value and must keep the 1780
    // µs of the earlier frames.
    words[6] = {13, 100};
    fe.bytes(dsm_frame(words, 11), 115200, 11000);
    EXPECT_EQ(fe.values().size(), 7u);
    EXPECT_EQ(fe.values()[6], dsm_us(300 + 200 * 6));
}

TEST(DSM, a_video_transmitter_word_configures_the_transmitter)
{
    FrontEnd fe;
    fe.svc.protocols = 1u << (HK_RCProtocol::DSM + 1);
    std::vector<Word> five = seven(11);
    // Leaves the last two words unused, as the transmitter word takes their place. In the nine
    // locking frames they are all ones.
    five.resize(5);
    for (int i = 0; i < 9; i++) {
        fe.bytes(dsm_frame(five, 11), 115200, 11000);
    }
    // band 0, channel 5, pit mode, power 3
    const uint32_t vtx = 0xE000E000u | (0u << 21) | (5u << 16) | (1u << 4) | 3u;
    fe.bytes(dsm_frame(five, 11, vtx), 115200, 11000);
    // Exactly one call over ten frames, so the all-ones padding of the first nine did not count as
    // a transmitter word.
    ASSERT_EQ(fe.svc.vtx.size(), 1u);
    // The band code 0 in the word is reported as band 3, and power code 3 as 100 mW.
    EXPECT_EQ(fe.svc.vtx[0].band, 3);
    EXPECT_EQ(fe.svc.vtx[0].channel, 5);
    EXPECT_EQ(fe.svc.vtx[0].power_mw, 100);
    EXPECT_TRUE(fe.svc.vtx[0].pit);
}

TEST(DSM, a_frame_cut_by_a_gap_is_dropped_and_the_next_decoded)
{
    FrontEnd fe;
    fe.svc.protocols = 1u << (HK_RCProtocol::DSM + 1);
    for (int i = 0; i < 9; i++) {
        fe.bytes(dsm_frame(seven(11), 11), 115200, 11000);
    }
    ASSERT_TRUE(fe.rc.new_input());
    std::vector<uint8_t> f = dsm_frame(seven(11), 11);
    fe.bytes(std::vector<uint8_t>(f.begin(), f.begin() + 9), 115200, 11000);
    // The two parts would join into a valid 16-byte frame, so the gap of about 6 ms is the one
    // reason to drop them.
    fe.bytes(std::vector<uint8_t>(f.begin() + 9, f.end()), 115200, 6000);
    EXPECT_FALSE(fe.rc.new_input());
    // Must decode at once: the seven bytes left from the cut frame may not shift its start.
    fe.bytes(f, 115200, 11000);
    EXPECT_TRUE(fe.rc.new_input());
}

TEST(DSM, bind_is_recorded)
{
    FrontEnd fe;
    fe.rc.start_bind();
    EXPECT_TRUE(
        static_cast<HK_RCProtocol_DSM *>(fe.rc.backend(HK_RCProtocol::DSM))->bind_requested());
}
