/*
 * Runs real channel code without hardware by feeding it pulses and recording what comes out.
 * Fixture resets the fake clock, connects the receiver, the targets and the text sink, and only
 * then calls init(), so start-up effects are recorded as well. From there frame() stores a pulse
 * and has the channels read it, advance_ms() moves the clock for debounce and time-outs, and
 * switch actions end up in targets.calls. The clock, the sink and texts() are shared by the whole
 * process, so only one Fixture should be alive at a time.
 */
#pragma once
// A set of sixteen channels over a fake receiver and recording targets,
// with the fake HAL clock; each test builds its own.

#include "hal/RCInput.hpp"
#include "hal/StatusTextSink.hpp"
#include "io/rc/RC_Channels.hpp"
#include "tests/hal/HalFakes.hpp"

#include <string>
#include <vector>

namespace rc_test {

class FakeReceiver : public HK_HAL::RCInput {
public:
    // There are two values more than the sixteen channels, so a test can raise the channel count
    // to 18 and check the limit.
    uint16_t values[18] = {};
    uint8_t channels = 16;
    bool fresh = false;

    void init() override {}
    bool new_input() override
    {
        // Reading the flag clears it, so one frame counts as new input exactly once.
        const bool r = fresh;
        fresh = false;
        return r;
    }
    uint8_t num_channels() override { return channels; }
    uint16_t read(uint8_t ch) override { return ch < 18 ? values[ch] : 0; }
    uint8_t read(uint16_t *p, uint8_t len) override
    {
        for (uint8_t i = 0; i < len && i < 18; i++) {
            p[i] = values[i];
        }
        return len;
    }
    // The two figures differ so that a mix-up between signal strength and link quality shows.
    int16_t get_rssi() override { return 77; }
    int16_t get_rx_link_quality() override { return 55; }
    const char *protocol() const override { return "SBUS"; }
    bool rc_bind(int) override { return true; }
    void pulse_input_enable(bool) override {}
};

// Keeps the actions as text in the order they arrive. Returning true tells the caller that the
// target carried them out.
struct RecordingTargets : RC_AuxTargets {
    std::vector<std::string> calls;
    bool logging_pause(bool p) override
    {
        calls.push_back(p ? "pause" : "resume");
        return true;
    }
    bool set_relay(uint8_t i, bool on) override
    {
        calls.push_back("relay" + std::to_string(i) + (on ? " on" : " off"));
        return true;
    }
};

class TestChannels : public RC_Channels {
public:
    RC_Channel chans[NUM_RC_CHANNELS];
    // One switch drives both answers below, so valid input and failsafe are always opposites.
    bool valid = true;
    int8_t mode_channel = 0;

    RC_Channel *channel(uint8_t i) override { return i < NUM_RC_CHANNELS ? &chans[i] : nullptr; }
    bool has_valid_input() const override { return valid; }
    bool in_rc_failsafe() const override { return !valid; }
    int8_t flight_mode_channel_number() const override { return mode_channel; }
    void set_option_bits(uint32_t bits) { _options.set(int32_t(bits)); }
    void set_override_time(float s) { _override_timeout.set(s); }
};

// Sets a channel parameter through the channel's table, as the parameter
// system would ("MIN", "TRIM", "MAX", "REVERSED", "DZ", "OPTION").
inline void set_param(RC_Channel &ch, const char *name, int v)
{
    // Walks the table up to its HK_PARAM_NONE entry. A name that is not in the table changes
    // nothing and raises no error, so check the spelling.
    for (const HK_Param::GroupInfo *e = RC_Channel::var_info; e->type != HK_PARAM_NONE; e++) {
        if (std::string(e->name) != name) {
            continue;
        }
        char *at = reinterpret_cast<char *>(&ch) + e->offset;
        // The stored width must match the entry, as a 16-bit write to an 8-bit parameter would run
        // into its neighbour.
        if (e->type == HK_PARAM_INT8) {
            reinterpret_cast<HK_Int8 *>(at)->set(int8_t(v));
        } else {
            reinterpret_cast<HK_Int16 *>(at)->set(int16_t(v));
        }
    }
}

inline void calibrate(RC_Channel &ch, int min, int trim, int max, int dz, bool reversed)
{
    set_param(ch, "MIN", min);
    set_param(ch, "TRIM", trim);
    set_param(ch, "MAX", max);
    set_param(ch, "DZ", dz);
    set_param(ch, "REVERSED", reversed ? 1 : 0);
}

inline std::vector<std::string> &texts()
{
    // A static inside an inline function is one object for all files that include this header, and
    // the sink can reach it without capturing anything.
    static std::vector<std::string> t;
    return t;
}

struct Fixture {
    FakeReceiver receiver;
    RecordingTargets targets;
    TestChannels channels;

    Fixture()
    {
        hal_test::reset();
        // The clock starts at 10 s, given in microseconds.
        hal_test::set_time_us(10000000);
        texts().clear();
        HK_HAL::StatusTextSink::set([](uint8_t, const char *t) { texts().push_back(t); });
        channels.set_receiver(&receiver);
        channels.set_aux_targets(&targets);
        channels.init();
    }
    ~Fixture() { HK_HAL::StatusTextSink::set(nullptr); }

    void advance_ms(uint32_t ms)
    {
        // The product is formed in 64 bits; in 32 bits it would wrap beyond about 4295 s.
        hal_test::set_time_us(hal_test::now_us() + uint64_t(ms) * 1000);
    }
    // A receiver frame with channel ch at pulse_us, read in.
    void frame(uint8_t ch, uint16_t pulse_us)
    {
        // The other channels keep their last values, 0 if never set, and are delivered again with
        // this frame.
        receiver.values[ch] = pulse_us;
        receiver.fresh = true;
        (void)channels.read_input();
    }
};

} // namespace rc_test
