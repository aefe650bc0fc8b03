#pragma once
// HK_RSSI: the received signal strength as one 0..1 value for telemetry
// (RC_CHANNELS' rssi) and the RSSI log record, from the source RSSI_TYPE
// names: an analog pin's voltage, an RC channel's pulse, the RC
// receiver's own report, a PWM pulse on a pin, or the telemetry radio.
//
// The sources are reached through HK_RSSI::Sources (RSSISourcesHAL on the
// board; tests give a fake). One instance (HK::rssi(); a second stops the
// system with "Too many RSSI sensors"). Context: main thread.
#include <cstdint>

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

class HK_RSSI {
public:
    enum Type : int8_t {
        TYPE_NONE = 0,
        TYPE_ANALOG_PIN = 1,
        TYPE_RC_CHANNEL = 2,
        TYPE_RECEIVER = 3,
        TYPE_PWM_PIN = 4,
        TYPE_TELEMETRY_RADIO = 5,
    };

    // RSSI_ parameters; element indices in table order.
    struct Params {
        HK_Int8 type;          // TYPE: Type above, 0
        HK_Int8 analog_pin;    // ANA_PIN: analog pin (1) or PWM pin (4), -1
        HK_Float pin_low_v;    // PIN_LOW: V meaning no signal, 0
        HK_Float pin_high_v;   // PIN_HIGH: V meaning full signal, 5
        HK_Int8 channel;       // CHANNEL: RC input channel from 1, 0
        HK_Int16 chan_low_us;  // CHAN_LOW: µs meaning no signal, 1000
        HK_Int16 chan_high_us; // CHAN_HIGH: µs meaning full signal, 2000
        static constexpr uint8_t NUM_PARAMS = 7;
        static const HK_Param::GroupInfo var_info[NUM_PARAMS + 1];
    };

    // Where the readings come from. Each answers "none" as documented.
    class Sources {
    public:
        // Points the analog source at pin; false when that fails.
        virtual bool analog_set_pin(uint8_t pin) = 0;
        virtual float analog_voltage_average() = 0;
        // RC input channel (from 1) pulse in µs; false when none.
        virtual bool channel_pulse_us(uint8_t channel, uint16_t &pulse_us) = 0;
        // The receiver's RSSI 0..255 and link quality, -1 when none.
        virtual int16_t receiver_rssi() = 0;
        virtual int16_t receiver_link_quality() = 0;
        // Attaches the PWM source to pin; false when that fails. Then the
        // last width in µs since the previous read, 0 when none.
        virtual bool pwm_set_pin(int16_t pin) = 0;
        virtual uint16_t pwm_width_us() = 0;
        // The telemetry radio's RSSI as the link reports it, 0..1.
        virtual float telemetry_radio_rssi() = 0;
        virtual uint32_t millis() = 0;

    protected:
        ~Sources() = default;
    };

    explicit HK_RSSI(Sources &sources);
    ~HK_RSSI();
    HK_RSSI(const HK_RSSI &) = delete;
    HK_RSSI &operator=(const HK_RSSI &) = delete;
    static HK_RSSI *get_singleton() { return _singleton; }

    Params &params() { return _params; }
    bool enabled() const { return _params.type.get() != TYPE_NONE; }

    // Start-up, after the parameters load.
    void init();
    // The signal strength 0..1 (0 without a source).
    float read_receiver_rssi();
    // The receiver's link quality for type 3, else -1.
    int16_t read_receiver_link_quality();

    // (value - low end) / |high - low|, constrained to 0..1; a range of
    // (almost) nothing gives 0. high < low inverts the scale.
    static float scale_and_constrain(float value, float low, float high);

    static constexpr uint32_t PWM_TIMEOUT_MS = 1000;

private:
    float read_pin_rssi();
    float read_channel_rssi();
    float read_pwm_pin_rssi();

    static HK_RSSI *_singleton;
    Sources &_sources;
    Params _params;
    float _pwm_rssi = 0.0f;
    uint32_t _pwm_last_ms = 0;
};

namespace HK {
HK_RSSI *rssi();
}
