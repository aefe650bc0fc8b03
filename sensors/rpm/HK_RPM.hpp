#pragma once
// HK_RPM (HK::rpm()): up to two rotation speeds in revolutions per minute
// with a signal quality (0..1), from pulses on a GPIO pin, from the
// frequency the IMU's harmonic notch tracks, or from ESC telemetry. The
// vehicle calls init() once and update() at 10 Hz; arming checks,
// telemetry and the notch's frequency source read the results. A reading
// can be fed back into ESC telemetry as if an ESC had reported it.
//
// Context: main thread; the pin back end's edge handler runs in
// interrupt context (see HK_RPM_Pin).

#include "core/param/HK_Param.hpp"
#include "sensors/rpm/HK_RPM_Params.hpp"
#include "sensors/rpm/HK_RpmNeighbours.hpp"

#include <cstddef>
#include <cstdint>

class HK_RPM_Backend;

class HK_RPM {
    friend class HK_RPM_Backend;

public:
    static constexpr uint8_t MAX_INSTANCES = 2;

    enum class Type : int8_t {
        NONE = 0,
        PIN = 1,
        PIN_ALT = 2,
        HARMONIC_NOTCH = 4,
        ESC_TELEM = 5,
    };

    struct RPM_State {
        uint8_t instance;
        float rate_rpm;
        uint32_t last_reading_ms; // last trusted reading
        float signal_quality;     // 0..1
    };

    // A second instance stops the system with "HK_RPM must be singleton".
    HK_RPM();
    ~HK_RPM();
    HK_RPM(const HK_RPM &) = delete;
    HK_RPM &operator=(const HK_RPM &) = delete;

    static HK_RPM *get_singleton() { return _singleton; }

    // The ESC telemetry seam (borrowed; null restores the neutral one).
    void set_neighbours(HK_RpmNeighbours *n);
    HK_RpmNeighbours &neighbours() const { return *_neighbours; }

    // Converts old settings, then creates the back ends by TYPE, once.
    void init();
    // 10 Hz task: every back end, the ESC feedback and the RPM record.
    void update();

    uint8_t num_sensors() const { return _num_instances; }
    bool enabled(uint8_t i) const;
    // Enabled and quality at least MIN_QUAL.
    bool healthy(uint8_t i) const;
    // The rate when healthy; false otherwise.
    bool get_rpm(uint8_t i, float &rpm_value) const;
    float get_signal_quality(uint8_t i) const
    {
        return i < MAX_INSTANCES ? _state[i].signal_quality : 0.0f;
    }
    // Pin checks of types 1 and 2; the first failure goes to buffer.
    bool arming_checks(size_t buflen, char *buffer) const;
    void Log_RPM() const;

    HK_RPM_Params &params(uint8_t i) { return _params[i % MAX_INSTANCES]; }
    const RPM_State &state(uint8_t i) const { return _state[i % MAX_INSTANCES]; }

    static const HK_Param::GroupInfo var_info[];

    HK_RPM_Params _params[MAX_INSTANCES];

private:
    // Moves the settings of the old flat layout to RPM1_/RPM2_, once.
    void convert_params();

    static HK_RPM *_singleton;
    static HK_RpmNeighbours &no_neighbours();

    HK_RpmNeighbours *_neighbours = &no_neighbours();
    RPM_State _state[MAX_INSTANCES] = {};
    HK_RPM_Backend *_drivers[MAX_INSTANCES] = {};
    uint8_t _num_instances = 0;
};

namespace HK {
// The RPM front end, or null before the vehicle built it.
HK_RPM *rpm();
} // namespace HK
