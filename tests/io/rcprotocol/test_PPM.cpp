// PPM sum: frame gaps, channel limits and the 18-channel cut.
#include "RCProtocolFixture.hpp"

#include <gtest/gtest.h>

using namespace rctest;

namespace {

// One PPM frame: 400 µs marks, each channel the mark plus its space.
std::vector<std::pair<uint32_t, uint32_t>> ppm_frame(const std::vector<uint32_t> &widths_us,
                                                     bool gap = true)
{
    std::vector<std::pair<uint32_t, uint32_t>> p;
    for (uint32_t w : widths_us) {
        // Widths must be at least 400, as the unsigned subtraction would wrap below that.
        p.push_back({400, w - 400});
    }
    // The closing pulse carries the 5000 µs space that ends the frame. Without it, the next pulses
    // follow on directly.
    if (gap) {
        p.push_back({400, 5000});
    }
    return p;
}

} // namespace

TEST(PPM, locks_after_three_frames_and_reports_the_widths)
{
    FrontEnd fe;
    // 701 and 2299 are the outermost whole widths that are still accepted.
    const std::vector<uint32_t> w{1000, 1100, 1500, 1900, 2000, 1234, 701, 2299};
    // A gap comes first so that the first channel pulse is known to start a frame.
    fe.pulses({{400, 5000}});
    for (int i = 0; i < 3; i++) {
        fe.pulses(ppm_frame(w));
    }
    ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::PPM);
    EXPECT_TRUE(fe.rc.new_input());
    const std::vector<uint16_t> v = fe.values();
    EXPECT_EQ(v, std::vector<uint16_t>(w.begin(), w.end()));
}

TEST(PPM, frame_rules)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> widths;
        std::vector<uint16_t> expected;
    };
    // Five channels are the minimum. In the second case seven widths are sent, and the two at the
    // limits drop out without ending the frame, which leaves five.
    const Case cases[] = {
        {"four channels are not a frame", {1500, 1500, 1500, 1500}, {}},
        {"700 and 2300 are skipped",
         {700, 1500, 2300, 1501, 1502, 1503, 1504},
         {1500, 1501, 1502, 1503, 1504}},
        {"five channels are", {1500, 1600, 1700, 1800, 1900}, {1500, 1600, 1700, 1800, 1900}},
    };
    for (const Case &c : cases) {
        FrontEnd fe;
        // With PPM alone enabled, no other decoder can claim these pulses.
        fe.svc.protocols = 1u << (HK_RCProtocol::PPM + 1);
        fe.pulses({{400, 5000}});
        for (int i = 0; i < 3; i++) {
            fe.pulses(ppm_frame(c.widths));
        }
        // An empty list means that nothing may lock.
        if (c.expected.empty()) {
            EXPECT_EQ(fe.rc.protocol_name(), nullptr) << c.what;
        } else {
            EXPECT_EQ(fe.values(), c.expected) << c.what;
        }
    }
}

TEST(PPM, eighteen_channels_without_a_gap_are_reported_at_once)
{
    FrontEnd fe;
    fe.svc.protocols = 1u << (HK_RCProtocol::PPM + 1);
    std::vector<uint32_t> w;
    for (uint32_t i = 0; i < 18; i++) {
        // The widths rise from 1000 to 1000 + 17 x 50 = 1850 µs.
        w.push_back(1000 + 50 * i);
    }
    fe.pulses({{400, 5000}});
    for (int i = 0; i < 3; i++) {
        // No gap follows the 18th channel, so the frame has to be complete on the count alone. The
        // six pulses after it would be enough for a frame of their own, and must not be taken as
        // one.
        fe.pulses(ppm_frame(w, false));
        // Pulses after the 18th wait for the next gap.
        fe.pulses(ppm_frame({1500, 1500, 1500, 1500, 1500, 1500}));
    }
    ASSERT_EQ(fe.rc.protocol_detected(), HK_RCProtocol::PPM);
    const std::vector<uint16_t> v = fe.values();
    ASSERT_EQ(v.size(), 18u);
    // The last value is still that of the 18th channel, not one of the 1500 µs pulses that came
    // later.
    EXPECT_EQ(v[17], 1850);
}
