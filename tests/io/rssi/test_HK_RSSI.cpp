// Signal strength from each source kind, the scaling between limits
// (inverted ones included) and the PWM source going quiet.
#include <gtest/gtest.h>

#include "io/rssi/HK_RSSI.hpp"

namespace {

// Every answer the reader asks its sources for comes from a plain field, so a test changes one
// field and reads again. The defaults report success but carry no signal: -1 from the receiver, 0
// for the voltage, the pulses and the radio.
struct FakeSources : HK_RSSI::Sources {
    bool analog_ok = true;
    int set_pin = -1;
    float volts = 0.0f;
    bool channel_ok = true;
    uint16_t pulse_us = 0;
    int16_t rssi = -1;
    int16_t lq = -1;
    uint16_t width_us = 0;
    float radio = 0.0f;
    uint32_t now_ms = 10000;
    bool analog_set_pin(uint8_t pin) override
    {
        // Recorded even when analog_ok is false, so set_pin shows which pin was asked for, not
        // whether it was accepted.
        set_pin = pin;
        return analog_ok;
    }
    float analog_voltage_average() override { return volts; }
    bool channel_pulse_us(uint8_t, uint16_t &p) override
    {
        p = pulse_us;
        return channel_ok;
    }
    int16_t receiver_rssi() override { return rssi; }
    int16_t receiver_link_quality() override { return lq; }
    bool pwm_set_pin(int16_t pin) override { return pin > 0; }
    uint16_t pwm_width_us() override
    {
        const uint16_t w = width_us;
        width_us = 0; // read once, as the PWM source does
        return w;
    }
    float telemetry_radio_rssi() override { return radio; }
    uint32_t millis() override { return now_ms; }
};

TEST(HK_RSSI, ScalingBetweenLimits)
{
    // With inverted limits the fraction is still (value - low) / (high - low): 1250 in 2000..1000
    // gives -750 / -1000 = 0.75. Values beyond either limit clamp to 0 or 1, and equal limits must
    // give 0 rather than divide by zero.
    const struct {
        float value, low, high, expected;
    } cases[] = {
        {1.65f, 0.0f, 3.3f, 0.5f}, {-1.0f, 0.0f, 3.3f, 0.0f}, {4.0f, 0.0f, 3.3f, 1.0f},
        {1500, 1000, 2000, 0.5f},  {1000, 2000, 1000, 1.0f},  {2000, 2000, 1000, 0.0f},
        {1250, 2000, 1000, 0.75f}, {500, 2000, 1000, 1.0f},   {2500, 2000, 1000, 0.0f},
        {1.0f, 2.0f, 2.0f, 0.0f}, // no range
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " in " << c.low << ".." << c.high);
        EXPECT_NEAR(HK_RSSI::scale_and_constrain(c.value, c.low, c.high), c.expected, 1e-6f);
    }
}

TEST(HK_RSSI, EachSourceKind)
{
    FakeSources src;
    HK_RSSI rssi(src);
    EXPECT_FALSE(rssi.enabled());
    EXPECT_EQ(rssi.read_receiver_rssi(), 0.0f);

    // Analog pin 12 with limits 0..3.3 V at 1.65 V.
    rssi.params().type.set(HK_RSSI::TYPE_ANALOG_PIN);
    rssi.params().analog_pin.set(12);
    rssi.params().pin_high_v.set(3.3f);
    src.volts = 1.65f;
    EXPECT_NEAR(rssi.read_receiver_rssi(), 0.5f, 0.005f);
    EXPECT_EQ(src.set_pin, 12);
    // The voltage stays at 1.65 V, so the 0 can come only from the refused pin.
    src.analog_ok = false;
    EXPECT_EQ(rssi.read_receiver_rssi(), 0.0f);

    // RC channel with inverted limits: 1000 µs is full signal.
    rssi.params().type.set(HK_RSSI::TYPE_RC_CHANNEL);
    rssi.params().channel.set(8);
    rssi.params().chan_low_us.set(2000);
    rssi.params().chan_high_us.set(1000);
    src.pulse_us = 1000;
    EXPECT_NEAR(rssi.read_receiver_rssi(), 1.0f, 1e-6f);
    // The pulse still stands for full signal; the failed channel read alone must bring it to 0.
    src.channel_ok = false;
    EXPECT_EQ(rssi.read_receiver_rssi(), 0.0f);

    // Receiver: 0..255; none reports 0, not -1; link quality only here.
    rssi.params().type.set(HK_RSSI::TYPE_RECEIVER);
    src.rssi = 200;
    src.lq = 80;
    EXPECT_NEAR(rssi.read_receiver_rssi(), 200.0f / 255.0f, 1e-6f);
    EXPECT_EQ(rssi.read_receiver_link_quality(), 80);
    src.rssi = -1;
    EXPECT_EQ(rssi.read_receiver_rssi(), 0.0f);

    // Telemetry radio, as the link gives it.
    rssi.params().type.set(HK_RSSI::TYPE_TELEMETRY_RADIO);
    src.radio = 0.25f;
    EXPECT_EQ(rssi.read_receiver_rssi(), 0.25f);
    // The fake still holds 80, so -1 shows that the source type decides, not the stored value.
    EXPECT_EQ(rssi.read_receiver_link_quality(), -1);

    // A type outside the known kinds reads as no signal, though the radio field still holds 0.25.
    rssi.params().type.set(9);
    EXPECT_EQ(rssi.read_receiver_rssi(), 0.0f);
}

TEST(HK_RSSI, PwmPinHoldsItsValueForOneSecond)
{
    FakeSources src;
    HK_RSSI rssi(src);
    rssi.params().type.set(HK_RSSI::TYPE_PWM_PIN);
    rssi.params().analog_pin.set(55);
    src.width_us = 1500;
    EXPECT_NEAR(rssi.read_receiver_rssi(), 0.5f, 1e-6f);
    src.now_ms += 1000; // no new pulse, not yet too long
    EXPECT_NEAR(rssi.read_receiver_rssi(), 0.5f, 1e-6f);
    // 1001 ms after the last pulse the held value expires; at exactly 1000 ms it still counted.
    src.now_ms += 1;
    EXPECT_EQ(rssi.read_receiver_rssi(), 0.0f);
    src.width_us = 2000;
    EXPECT_NEAR(rssi.read_receiver_rssi(), 1.0f, 1e-6f);

    // The clock has not moved since the 2000 µs pulse, so its held 1.0 would still be fresh;
    // losing the pin must override it.
    rssi.params().analog_pin.set(-1); // no pin
    EXPECT_EQ(rssi.read_receiver_rssi(), 0.0f);
}

} // namespace
