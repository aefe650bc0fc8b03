// The RPM front end with the pin, ESC-telemetry and notch back ends:
// pulse trains of known frequency through the pin's edge handler, the
// quality's recursion, time-outs, bounce, arming texts and the ESC
// feedback.
#include "sensors/rpm/HK_RPM.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/core/param/OldRecord.hpp"
#include "tests/hal/HalFakes.hpp"
#include "tests/support/PinGPIO.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// The lambda given to the status text sink captures nothing, so it reaches the running fixture's
// texts through this pointer, which SetUp sets.
std::vector<std::string> *g_texts;

// Several tests call TearDown and SetUp by hand to get a new front end for each case. That renews
// rpm and the store, but now_us, next_pulse_us, gpio and texts keep their values, so a test that
// depends on them must put them back itself.
class Rpm : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::reset();
        // The HAL outlives the fixture, while the fake is one of its members, so TearDown must put
        // the old pointer back.
        saved_gpio = hal.gpio;
        HK_HAL::get_HAL_mutable().gpio = &gpio;
        g_texts = &texts;
        HK_HAL::StatusTextSink::set([](uint8_t, const char *t) { g_texts->push_back(t); });
        rpm.reset(new HK_RPM());
        store.add_group("RPM", rpm.get(), HK_RPM::var_info, 98);
        store.start();
    }
    void TearDown() override
    {
        // The store was given the raw pointer to rpm, so it is cleared before the object is
        // destroyed.
        store.clear();
        rpm.reset();
        HK_HAL::get_HAL_mutable().gpio = saved_gpio;
        HK_HAL::StatusTextSink::set(nullptr);
    }
    void start_pin(int8_t pin)
    {
        rpm->params(0).type.set(1);
        rpm->params(0).pin.set(pin);
        rpm->init();
        rpm->update(); // attaches
    }
    // Pulses at hz from the present time for ms, updating at 10 Hz;
    // bounce_us > 0 adds a second edge that long after each pulse.
    void pulses(float hz, uint32_t ms, uint32_t bounce_us = 0)
    {
        // The clock moves in steps to whole multiples of 100 ms, so ms is in effect rounded up to
        // the next update: from 1.0 s, 900 ms gives nine updates.
        const uint64_t end_us = now_us + uint64_t(ms) * 1000;
        const double period_us = 1e6 / double(hz);
        while (now_us < end_us) {
            // The next multiple of 100 ms strictly after now: 1000000 gives 1100000. A pulse due
            // exactly then falls into the following step.
            const uint64_t next_update = (now_us / 100000 + 1) * 100000;
            while (next_pulse_us < double(next_update)) {
                // Only the time stamp is rounded. The running time stays a double, so at 333 Hz
                // the period of 3003.003 us does not drift over the train.
                const uint32_t t = uint32_t(llround(next_pulse_us));
                gpio.edge(54, true, t);
                if (bounce_us > 0) {
                    gpio.edge(54, true, t + bounce_us);
                }
                next_pulse_us += period_us;
            }
            now_us = next_update;
            hal_test::set_time_us(now_us);
            rpm->update();
        }
    }
    void silence(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 100) {
            now_us += 100000;
            hal_test::set_time_us(now_us);
            rpm->update();
        }
        // Without this the next call of pulses would first send every pulse that fell due during
        // the silence.
        next_pulse_us = double(now_us);
    }

    HK_HAL::GPIO *saved_gpio = nullptr;
    pin_test::PinGPIO gpio;
    mainloop_test::ParamStore store;
    std::unique_ptr<HK_RPM> rpm;
    std::vector<std::string> texts;
    uint64_t now_us = 1000000;
    double next_pulse_us = 1000000.0;
};

TEST_F(Rpm, SteadyPulsesGiveTheirFrequencyAndQualityRises)
{
    struct Case {
        float hz;
        float scaling;
        float expected_rpm;
    } cases[] = {{100.0f, 1.0f, 6000.0f},
                 {100.0f, 0.5f, 3000.0f},
                 {333.0f, 1.0f, 19980.0f},
                 {20.0f, 1.0f, 1200.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hz);
        start_pin(54);
        rpm->params(0).scaling.set(c.scaling);
        EXPECT_EQ(gpio.modes[54], HK_HAL::GPIO::INTERRUPT_RISING);
        pulses(c.hz, 3000);
        float r = 0.0f;
        ASSERT_TRUE(rpm->get_rpm(0, r));
        // The tolerance grows with the speed: 1.12 RPM at 6000 and 1.4 RPM at 19980.
        EXPECT_NEAR(r, c.expected_rpm, 1.0f + c.expected_rpm * 2e-5f);
        // 3000 ms is 30 updates, which by the recursion tested below gives 1 - 0.9^29, about 0.95.
        EXPECT_GT(rpm->get_signal_quality(0), 0.9f);
        // Ending each case with SetUp also leaves a live fixture for the TearDown that gtest runs
        // after the test.
        TearDown();
        SetUp();
        now_us = 1000000;
        next_pulse_us = 1000000.0;
    }
}

TEST_F(Rpm, QualityFollowsItsRecursion)
{
    // The first update has no filter output yet (q 0); from then on each
    // matching reading adds 10 % of the remaining gap: 1 - 0.9^(n-1).
    start_pin(54);
    for (int n = 1; n <= 30; n++) {
        // 100 ms is exactly one update, so n counts the updates after the attaching one in
        // start_pin. The expected quality is 0 for n = 1, 0.1 for n = 2 and 0.19 for n = 3.
        pulses(100.0f, 100);
        EXPECT_NEAR(rpm->get_signal_quality(0), 1.0 - std::pow(0.9, n - 1), 1e-4) << n;
    }
}

TEST_F(Rpm, PulsesStoppingMakeItUnhealthyAfterASecond)
{
    start_pin(54);
    pulses(100.0f, 3000);
    ASSERT_TRUE(rpm->healthy(0));
    // The last update with pulses was at 4.0 s. At 5.0 s it is exactly one second old and still
    // counts; the update at 5.1 s is the first to time out, and it clears rate and quality as
    // well.
    silence(1000);
    EXPECT_TRUE(rpm->healthy(0));
    silence(100);
    EXPECT_FALSE(rpm->healthy(0));
    float r = 123.0f;
    EXPECT_FALSE(rpm->get_rpm(0, r));
    EXPECT_FLOAT_EQ(rpm->state(0).rate_rpm, 0.0f);
    EXPECT_FLOAT_EQ(rpm->get_signal_quality(0), 0.0f);
}

TEST_F(Rpm, BounceIsIgnored)
{
    // Each 10 ms period holds two edges here, so 6000 RPM comes out only if the second one is left
    // out, up to and including 100 us.
    struct Case {
        uint32_t bounce_us;
        float expected_rpm;
    } cases[] = {{50, 6000.0f}, {100, 6000.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bounce_us);
        start_pin(54);
        pulses(100.0f, 3000, c.bounce_us);
        float r = 0.0f;
        ASSERT_TRUE(rpm->get_rpm(0, r));
        EXPECT_NEAR(r, c.expected_rpm, 1.0f);
        TearDown();
        SetUp();
        now_us = 1000000;
        next_pulse_us = 1000000.0;
    }
}

TEST_F(Rpm, ReadingsOutsideMinAndMaxAreNotTrusted)
{
    start_pin(54);
    rpm->params(0).maximum.set(5000.0f);
    pulses(100.0f, 900); // 6000 RPM > MAX
    EXPECT_FLOAT_EQ(rpm->get_signal_quality(0), 0.0f);
    silence(1100);
    EXPECT_FALSE(rpm->healthy(0));
    rpm->params(0).maximum.set(0.0f); // no maximum
    pulses(100.0f, 3000);
    EXPECT_TRUE(rpm->healthy(0));
}

TEST_F(Rpm, ArmingTexts)
{
    struct Case {
        int8_t pin;
        bool valid;
        const char *text;
    } cases[] = {
        {-1, true, "RPM1_PIN not set"},
        {54, false, "RPM1_PIN=54, set SERVO5_FUNCTION=-1"},
        {7, false, "RPM1_PIN=7 invalid"},
        {54, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pin);
        rpm->params(0).type.set(1);
        rpm->params(0).pin.set(c.pin);
        rpm->init();
        if (!c.valid) {
            gpio.invalid.insert(uint8_t(c.pin));
        }
        char buf[64] = {};
        EXPECT_EQ(rpm->arming_checks(sizeof(buf), buf), c.text == nullptr);
        if (c.text != nullptr) {
            EXPECT_STREQ(buf, c.text);
        }
        TearDown();
        SetUp();
        // SetUp leaves the fake's set of invalid pins alone. Pin 54 is refused in the second case
        // and must pass in the last.
        gpio.invalid.clear();
    }
}

TEST_F(Rpm, AttachFailureAndPinChange)
{
    // Set before start_pin, because its update already tries to attach.
    gpio.refuse_attach = true;
    start_pin(54);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "RPM: Failed to attach to pin 54");
    rpm->update();
    EXPECT_EQ(texts.size(), 1u); // once per change
    gpio.refuse_attach = false;
    rpm->params(0).pin.set(55);
    rpm->update();
    EXPECT_EQ(gpio.modes.count(55), 1u);
    rpm->params(0).pin.set(56);
    rpm->update();
    ASSERT_FALSE(gpio.detached.empty());
    EXPECT_EQ(gpio.detached.back(), 55);
}

class Esc : public HK_RpmNeighbours {
public:
    uint32_t asked_mask = 0;
    std::vector<std::pair<uint8_t, float>> fed;
    float esc_average_motor_rpm(uint32_t mask) const override
    {
        // The interface method is const, so the mask is recorded through a cast; the test's Esc
        // object itself is not const.
        const_cast<Esc *>(this)->asked_mask = mask;
        return 1200.0f;
    }
    void esc_update_rpm(uint8_t i, float r, float) override { fed.push_back({i, r}); }
};

TEST_F(Rpm, EscTelemetryAndFeedback)
{
    Esc esc;
    rpm->set_neighbours(&esc);
    rpm->params(1).type.set(5);
    // Bits 0 and 2, which must reach the neighbour unchanged.
    rpm->params(1).esc_mask.set(0x5);
    rpm->params(1).scaling.set(0.5f);
    rpm->params(1).esc_telem_outbound_index.set(3);
    rpm->init();
    // Instance 0 has no type but is still counted, since the second instance is in use.
    EXPECT_EQ(rpm->num_sensors(), 2);
    rpm->update();
    EXPECT_EQ(esc.asked_mask, 0x5u);
    float r = 0.0f;
    ASSERT_TRUE(rpm->get_rpm(1, r));
    EXPECT_FLOAT_EQ(r, 600.0f);
    EXPECT_FALSE(rpm->enabled(0));
    ASSERT_EQ(esc.fed.size(), 1u);
    // The outbound index counts from 1 and the ESC interface from 0, so 3 arrives as 2. The value
    // fed is the scaled one, 1200 × 0.5.
    EXPECT_EQ(esc.fed[0].first, 2);
    EXPECT_FLOAT_EQ(esc.fed[0].second, 600.0f);
}

TEST_F(Rpm, OldFlatSettingsMoveToBothInstances)
{
    struct Case {
        const char *what;
        int8_t old_type1;
        bool new_type_stored;
        bool converted;
    } cases[] = {
        {"old type set", 1, false, true},
        {"old types zero", 0, false, false},
        {"new type already stored", 1, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const float scaling = 2.5f, quality = 0.7f;
        const int8_t pin2 = 55;
        // Key 98 is the one SetUp registers the group under, so init finds these records as the
        // old layout of the same group.
        param_test::put_old_record(98, HK_PARAM_INT8, 0, &c.old_type1);
        param_test::put_old_record(98, HK_PARAM_FLOAT, 1, &scaling);
        param_test::put_old_record(98, HK_PARAM_FLOAT, 4, &quality);
        param_test::put_old_record(98, HK_PARAM_INT8, 12, &pin2);
        if (c.new_type_stored) {
            // A stored 0 is enough to block the conversion: what counts is that the new type is
            // stored, not its value.
            rpm->params(0).type.set_and_save(0);
            mainloop_test::ParamStore::drain();
        }
        rpm->init();
        mainloop_test::ParamStore::drain();
        if (c.converted) {
            EXPECT_EQ(rpm->params(0).type.get(), 1);
            EXPECT_FLOAT_EQ(rpm->params(0).scaling.get(), 2.5f);
            EXPECT_FLOAT_EQ(rpm->params(0).quality_min.get(), 0.7f);
            EXPECT_FLOAT_EQ(rpm->params(1).quality_min.get(), 0.7f); // the one shared setting
            EXPECT_EQ(rpm->params(1).pin.get(), 55);
            EXPECT_TRUE(mainloop_test::ParamStore::saved(rpm->params(0).type));
        } else {
            // The old scaling, quality and second pin were stored in these cases too, yet the
            // defaults must stand.
            EXPECT_FLOAT_EQ(rpm->params(0).scaling.get(), 1.0f);
            EXPECT_FLOAT_EQ(rpm->params(1).quality_min.get(), 0.5f);
            EXPECT_EQ(rpm->params(1).pin.get(), -1);
        }
        TearDown();
        SetUp();
    }
}

} // namespace
