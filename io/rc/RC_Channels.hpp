#pragma once
// RC_Channels: the sixteen pilot input channels as one set (singleton
// rc()). read_input() takes new receiver frames (hal.rcin) or pending
// ground-station overrides into every channel; read_aux_all() and
// read_mode_switch() turn switch positions into auxiliary functions and
// mode changes. The vehicle derives from it, owns the channel array and
// says whether the input is valid (its radio failsafe).
//
// Parameters (prefix "RC"): RC_OVERRIDE_TIME (s, default 3; 0 ignores
// overrides, negative never times out), RC_OPTIONS (bits, default 32),
// RC_PROTOCOLS (bit 0 all, bit p+1 protocol p; default 1), and the
// channels' RCn_ groups listed by the derivation.
//
// Main thread only. A second instance stops the system with
// "RC_Channels must be singleton".

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "io/rc/RC_AuxTargets.hpp"
#include "io/rc/RC_Channel.hpp"

#include <cstdint>

namespace HK_HAL {
class RCInput;
}

class RC_Channels {
public:
    static constexpr uint8_t NUM_RC_CHANNELS = 16;

    enum class Option : uint32_t {
        IGNORE_RECEIVER = 1U << 0,
        IGNORE_OVERRIDES = 1U << 1,
        FAILSAFE_AS_INPUT = 1U << 2,
        FPORT_PAD = 1U << 3,
        LOG_RAW_DATA = 1U << 4,
        ARMING_CHECK_THROTTLE = 1U << 5,
        ARMING_SKIP_CHECK_RPY = 1U << 6,
        ALLOW_SWITCH_REV = 1U << 7,
        SUPPRESS_CRSF_MESSAGE = 1U << 9,
        MULTI_RECEIVER_SUPPORT = 1U << 10,
        USE_CRSF_LQ_AS_RSSI = 1U << 11,
        CRSF_420000 = 1U << 13,
    };

    RC_Channels();
    virtual ~RC_Channels();
    RC_Channels(const RC_Channels &) = delete;
    RC_Channels &operator=(const RC_Channels &) = delete;

    static RC_Channels *get_singleton() { return _singleton; }

    // The receiver (borrowed; hal.rcin on the board) and the functions'
    // targets (borrowed; none until installed). Start-up.
    void set_receiver(HK_HAL::RCInput *receiver) { _receiver = receiver; }
    void set_aux_targets(RC_AuxTargets *targets) { _targets = targets; }
    RC_AuxTargets *aux_targets() { return _targets != nullptr ? _targets : &_no_targets; }

    // Numbers each channel, then runs every channel's start-up function.
    void init();
    // New receiver frame or pending override: every channel updated;
    // returns true when any channel took a value.
    bool read_input();
    void read_mode_switch();
    // Debounced auxiliary switches (with valid input only); one RCIN
    // record when any fired.
    void read_aux_all();

    virtual RC_Channel *channel(uint8_t index) = 0;
    static RC_Channel *rc_channel(uint8_t index)
    {
        return _singleton ? _singleton->channel(index) : nullptr;
    }
    virtual bool in_rc_failsafe() const { return true; }
    virtual bool has_valid_input() const { return false; }
    virtual RC_Channel *get_arming_channel() const { return nullptr; }
    virtual bool arming_check_throttle() const { return option_set(Option::ARMING_CHECK_THROTTLE); }
    // 1-based mode channel number (0 none).
    virtual int8_t flight_mode_channel_number() const = 0;

    // The mode channel: n in 1..16 gives channel n-1; anything else none.
    RC_Channel *flight_mode_channel();
    bool flight_mode_channel_conflicts_with_rc_option();
    void reset_mode_switch();

    // Overrides: channel 0..15 (others ignored); time_ms 0 means now.
    void set_override(uint8_t channel, int16_t pulse_us, uint32_t time_ms = 0);
    void clear_overrides();
    uint16_t get_override_mask();
    bool has_active_overrides();
    bool overrides_allowed() const { return _overrides_allowed; }
    void set_overrides_allowed(bool allowed);
    bool receiver_seen() const { return _has_had_rc_receiver; }
    bool override_seen() const { return _has_had_override; }
    uint32_t last_input_ms() const { return _last_update_ms; }

    // Zero-fills count entries and copies the first min(count, 16) pulses;
    // returns count.
    uint8_t get_radio_in(uint16_t *chans, uint8_t count);
    uint8_t get_valid_channel_count();
    int16_t get_receiver_rssi();
    int16_t get_receiver_link_quality();
    void receiver_bind(int dsm_mode);

    RC_Channel *find_channel_for_option(uint16_t function);
    // True when a non-zero option below 256 is set on two channels.
    bool duplicate_options_exist();
    void convert_options(uint16_t old_option, uint16_t new_option);

    // RC_PROTOCOLS, or 1 (all) while no RC_Channels exists.
    static uint32_t enabled_protocols();
    // RC_OPTIONS, or 0 while no RC_Channels exists.
    static uint32_t options_now();
    bool option_set(Option o) const { return (uint32_t(_options.get()) & uint32_t(o)) != 0; }
    float override_timeout_s() const { return _override_timeout.get(); }
    // Override time-out in ms; 0 never active, UINT32_MAX never ends.
    uint32_t override_timeout_ms() const;

    // Writes RCIN and RCI2 records of the current pulses.
    void write_rcin_records();

    // The ground station is calibrating the transmitter's ranges
    // (PREFLIGHT_CALIBRATION param4): arming is refused with "RC
    // calibrating" while set, forced or not. Main thread.
    void set_gcs_calibrating(bool calibrating) { _gcs_calibrating = calibrating; }
    bool gcs_calibrating() const { return _gcs_calibrating; }

protected:
    HK_Float _override_timeout;
    HK_Int32 _options;
    HK_Int32 _protocols;

private:
    struct NoTargets : RC_AuxTargets {};
    static RC_Channels *_singleton;
    HK_HAL::RCInput *_receiver = nullptr;
    RC_AuxTargets *_targets = nullptr;
    NoTargets _no_targets;
    uint32_t _last_update_ms = 0;
    bool _has_new_overrides = false;
    bool _gcs_calibrating = false;
    bool _has_had_rc_receiver = false;
    bool _has_had_override = false;
    bool _overrides_allowed = true;

    friend class RC_Channel;
};

// The set's own entries, for the derivation's parameter table (which also
// lists its sixteen RCn_ groups); cls is the derived class.
#define RC_CHANNELS_PARAMS(cls)                                                                    \
    {"_OVERRIDE_TIME", offsetof(cls, _override_timeout), {3.0f}, 0, 32, HK_PARAM_FLOAT},           \
        {"_OPTIONS", offsetof(cls, _options), {32.0f}, 0, 33, HK_PARAM_INT32},                     \
    {                                                                                              \
        "_PROTOCOLS", offsetof(cls, _protocols), {1.0f}, 0, 34, HK_PARAM_INT32                     \
    }

// The RC_Channels singleton (null before the vehicle builds it).
RC_Channels *rc();
