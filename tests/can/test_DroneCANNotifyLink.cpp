// The notification's DroneCAN link: installed by the first node when it
// starts and removed when the node goes; an LED colour goes out as one
// LightsCommand (1081: light 0, red 5 bits, green 6, blue 5, the command
// list the tail array) and a note as a BeepCommand (1080: frequency and
// duration as float16), both read back with the tests' own wire decoder.
#include "tests/can/DroneCANFixture.hpp"

#include "io/notify/NotifyCanLink.hpp"

namespace can_test {
namespace {

constexpr uint64_t LIGHTS_COMMAND_SIG = 0x2031D93C8BDD1EC4ULL;
constexpr uint64_t BEEP_COMMAND_SIG = 0xBE9EA9FEC2B15D52ULL;

TEST_F(DroneCANTest, NotifyLinkSendsLightsAndBeepsThroughTheNode)
{
    on_board([&] {
        NotifyCanLink::install(nullptr);
        {
            TestNode n;
            EXPECT_EQ(NotifyCanLink::get(), nullptr) << "not before the node runs";
            start(n);
            NotifyCanLink *link = NotifyCanLink::get();
            ASSERT_NE(link, nullptr);

            struct Light {
                uint8_t r5, g6, b5;
            };
            const Light lights[] = {{31, 0, 0}, {0, 63, 0}, {0, 0, 31}, {12, 25, 12}, {0, 0, 0}};
            for (const Light &l : lights) {
                EXPECT_TRUE(link->send_light(l.r5, l.g6, l.b5));
            }
            struct Beep {
                float hz, s;
            };
            // float16 holds these exactly: 1760 = 1.71875 x 2^10; 0.125 = 2^-3.
            const Beep beeps[] = {{1760.0f, 0.125f}, {392.0f, 2.5f}};
            for (const Beep &b : beeps) {
                EXPECT_TRUE(link->send_beep(b.hz, b.s));
            }
            pass(n, n.now_us + 1000);

            const auto sent_lights = messages(1081, LIGHTS_COMMAND_SIG);
            ASSERT_EQ(sent_lights.size(), 5u);
            for (size_t i = 0; i < sent_lights.size(); i++) {
                SCOPED_TRACE(i);
                ASSERT_EQ(sent_lights[i].payload.size(), 3u) << "one command, no length";
                RefWire::Reader r(sent_lights[i].payload);
                EXPECT_EQ(r.get(8), 0u); // light id
                EXPECT_EQ(r.get(5), lights[i].r5);
                EXPECT_EQ(r.get(6), lights[i].g6);
                EXPECT_EQ(r.get(5), lights[i].b5);
            }
            const auto sent_beeps = messages(1080, BEEP_COMMAND_SIG);
            ASSERT_EQ(sent_beeps.size(), 2u);
            for (size_t i = 0; i < sent_beeps.size(); i++) {
                SCOPED_TRACE(i);
                RefWire::Reader r(sent_beeps[i].payload);
                EXPECT_EQ(RefWire::f16_to_double(uint16_t(r.get(16))), double(beeps[i].hz));
                EXPECT_EQ(RefWire::f16_to_double(uint16_t(r.get(16))), double(beeps[i].s));
            }
        }
        EXPECT_EQ(NotifyCanLink::get(), nullptr) << "the node is gone";
    });
}

} // namespace
} // namespace can_test
