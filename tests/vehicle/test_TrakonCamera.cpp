// The camera trigger hosted by the booted vehicle: the CAM group's
// defaults, a shot on the output carrying function 10 (SERVO6) as the
// output driver sees it, and the RC switch's camera trigger.
#include "tests/scenario/VehicleFixture.hpp"

#include "core/param/HK_Param.hpp"

#include <vector>

namespace {

using trakon_test::TrakonFixture;

class TrakonCameraTest : public TrakonFixture {
protected:
    struct Sample {
        uint32_t t_ms;
        uint16_t us;
    };
    // The 1300 µs stretch of SERVO6 in samples: its start and length (ms).
    static void on_stretch(const std::vector<Sample> &s, uint32_t &start, uint32_t &length,
                           unsigned &stretches)
    {
        start = 0;
        length = 0;
        stretches = 0;
        bool on = false;
        for (const Sample &x : s) {
            if (x.us == 1300 && !on) {
                on = true;
                stretches++;
                if (stretches == 1) {
                    start = x.t_ms;
                }
            } else if (x.us != 1300 && on) {
                on = false;
                if (stretches == 1) {
                    length = x.t_ms - start;
                }
            }
        }
    }
};

TEST_F(TrakonCameraTest, GroupDefaultsAreTheCameraSettings)
{
    struct Case {
        const char *name;
        float value;
    };
    const Case cases[] = {
        {"CAM1_TYPE", 0.0f},         {"CAM1_DURATION", 0.1f}, {"CAM1_SERVO_ON", 1300.0f},
        {"CAM1_SERVO_OFF", 1100.0f}, {"CAM1_RELAY_ON", 1.0f}, {"CAM2_FEEDBAK_PIN", -1.0f},
        {"CAM2_FEEDBAK_POL", 1.0f},  {"CAM_MAX_ROLL", 0.0f},  {"CAM_AUTO_ONLY", 0.0f},
    };
    bool checked = false;
    each_loop = [&](Trakon &) {
        if (checked || HK_HAL::millis() < 3000) {
            return;
        }
        checked = true;
        for (const Case &c : cases) {
            float v = -99.0f;
            EXPECT_TRUE(HK_Param::get(c.name, v)) << c.name;
            EXPECT_FLOAT_EQ(v, c.value) << c.name;
        }
    };
    run(3100000);
    EXPECT_TRUE(checked);
}

TEST_F(TrakonCameraTest, ShotsPulseTheTriggerOutput)
{
    // From the vehicle's camera, then from an RC switch (aux 9 on
    // channel 7).
    for (bool by_switch : {false, true}) {
        SCOPED_TRACE(by_switch);
        if (by_switch) {
            TearDown();
            SetUp();
        }
        defaults += "CAM1_TYPE 1\nSERVO6_FUNCTION 10\nRC7_OPTION 9\n";
        std::vector<Sample> samples;
        each_loop = [&](Trakon &t) {
            const uint32_t now = HK_HAL::millis();
            if (!by_switch && now >= 3000 && now < 3020) {
                EXPECT_TRUE(t.cameras.camera.take_picture());
            }
            if (by_switch) {
                sticks.us[6] = now >= 3000 ? 1900 : 1100;
            }
            if (now >= 2900) {
                samples.push_back({now, hal.rcout->read(5)});
            }
        };
        run(3600000);
        uint32_t start = 0, length = 0;
        unsigned stretches = 0;
        on_stretch(samples, start, length, stretches);
        EXPECT_EQ(stretches, 1u);
        EXPECT_GE(start, 3000u);
        // The aux switches are read at 10 Hz and a change counts after it
        // holds for two reads.
        EXPECT_LE(start, by_switch ? 3300u : 3040u);
        EXPECT_NEAR(double(length), 100.0, 20.0);
        ASSERT_FALSE(samples.empty());
        EXPECT_EQ(samples.back().us, 1100) << "back at rest";
        EXPECT_EQ(v().cameras.camera.backend(0)->image_index(), 1);
    }
}

} // namespace
