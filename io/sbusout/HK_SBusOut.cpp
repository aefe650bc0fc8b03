/*
 * Encodes the output pulses as SBUS frames and writes them to a serial port at a limited rate. The
 * first update() fixes the port and the interval; later calls return early until the interval has
 * passed, then fetch the pulses, pack them with format_frame() and send them. set_sources() must
 * therefore come before the first update(), since the port is not looked for again.
 */
#include "io/sbusout/HK_SBusOut.hpp"

#include <cstddef>
#include <cstring>

#include "hal/HK_HAL_System.hpp"

HK_SBusOut *HK_SBusOut::_singleton = nullptr;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Offsets count from the start of the whole object, because the constructor hands this table over
// together with the object itself and not with _params.
const HK_Param::GroupInfo HK_SBusOut::var_info[HK_SBusOut::NUM_PARAMS + 1] = {
    {"RATE",
     offsetof(HK_SBusOut, _params) + offsetof(Params, rate_hz),
     {50.0f},
     0,
     1,
     HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

namespace {
constexpr uint8_t START_BYTE = 0x0F;
constexpr uint16_t PULSE_OFFSET_US = 875;
constexpr uint16_t MAX_VALUE = 2047;
constexpr uint32_t INTERVAL_MARGIN_US = 500;
} // namespace

namespace HK {
HK_SBusOut *sbusout()
{
    return HK_SBusOut::get_singleton();
}
} // namespace HK

HK_SBusOut::HK_SBusOut()
{
    HK_Param::setup_object_defaults(this, var_info);
    if (_singleton != nullptr) {
        HK_HAL::panic("HK_SBusOut must be singleton");
    }
    _singleton = this;
}

HK_SBusOut::~HK_SBusOut()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

uint32_t HK_SBusOut::frame_interval_us(int16_t rate_hz)
{
    // A port set to SBUS must carry it: silence would put the servos into
    // their own failsafe, so an unusable rate is the default one.
    if (rate_hz <= 0) {
        rate_hz = DEFAULT_RATE_HZ;
    }
    // At 50 Hz this is 20000 - 500 = 19500 µs. At 300 Hz it is 3333 - 500 = 2833 µs, which the
    // next line raises to 3700.
    const uint32_t interval = 1000000U / uint32_t(rate_hz) - INTERVAL_MARGIN_US;
    return interval > MIN_INTERVAL_US ? interval : MIN_INTERVAL_US;
}

void HK_SBusOut::format_frame(const uint16_t *values, uint8_t count, uint8_t frame[FRAME_BYTES])
{
    memset(frame, 0, FRAME_BYTES);
    frame[0] = START_BYTE;
    uint32_t bit = 0;
    for (uint8_t i = 0; i < NUM_VALUES; i++) {
        const uint16_t pulse = i < count ? values[i] : 0;
        // Raising the pulse to the offset first keeps the unsigned subtraction from wrapping. 1500
        // µs gives 625 * 1600 / 1000 + 1 = 1001, a pulse of 0 gives 1, and from 2154 µs on the
        // result stays at 2047.
        uint32_t v =
            (uint32_t(pulse > PULSE_OFFSET_US ? pulse : PULSE_OFFSET_US) - PULSE_OFFSET_US) *
                1600U / 1000U +
            1U;
        if (v > MAX_VALUE) {
            v = MAX_VALUE;
        }
        // The bit count runs on across values, so value 1 starts at bit 11, which is bit 3 of
        // frame[2]. Sixteen values fill 176 bits, frame[1] to frame[22]; the last two bytes keep
        // their zeros from the memset.
        for (uint8_t b = 0; b < 11; b++, bit++) {
            if (v & (1U << b)) {
                frame[1 + bit / 8] |= uint8_t(1U << (bit % 8));
            }
        }
    }
}

void HK_SBusOut::update(uint32_t now_us)
{
    if (!_initialised) {
        _initialised = true;
        _interval_us = frame_interval_us(_params.rate_hz.get());
        _port = _find_port != nullptr ? _find_port() : nullptr;
    }
    if (_port == nullptr || _pulses == nullptr || now_us - _last_frame_us <= _interval_us) {
        return;
    }
    // Taken from the present time, so frames missed during a stall are not sent in a burst
    // afterwards.
    _last_frame_us = now_us;
    uint16_t values[NUM_VALUES];
    _pulses(values);
    uint8_t frame[FRAME_BYTES];
    format_frame(values, NUM_VALUES, frame);
    (void)_port->write(frame, FRAME_BYTES);
}
