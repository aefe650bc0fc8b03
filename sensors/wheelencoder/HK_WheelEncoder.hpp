#pragma once
// HK_WheelEncoder (HK::wheelencoder()): the rotation of up to two wheels
// from quadrature encoders on GPIO pins: angle and distance travelled,
// rotation rate and a signal quality. The vehicle calls init() once and
// update() from its 50 Hz wheel-encoder task; the estimator takes the
// distances as odometry and HK_WheelRateControl the rates.
//
// Context: main thread; the quadrature back end's edge handler runs in
// interrupt context (see HK_WheelEncoder_Quadrature).

#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "core/param/HK_ParamV.hpp"

#include <cstdint>

// The single-precision vector (a repeated typedef of the same type is
// allowed wherever else it is declared).
typedef Vector3<float> Vector3f;

class HK_WheelEncoder_Backend;

class HK_WheelEncoder {
    friend class HK_WheelEncoder_Backend;

public:
    static constexpr uint8_t MAX_INSTANCES = 2;
    enum class Type : int8_t { NONE = 0, QUADRATURE = 1 };

    struct WheelEncoder_State {
        uint8_t instance;
        int32_t distance_count; // signed encoder steps
        uint32_t total_count;   // every edge seen
        uint32_t error_count;   // edges that skipped a phase or kept it
        uint32_t last_reading_ms;
        int32_t dist_count_change; // since the previous update
        uint32_t dt_ms;            // between the last two readings
    };

    HK_WheelEncoder();
    ~HK_WheelEncoder();
    HK_WheelEncoder(const HK_WheelEncoder &) = delete;
    HK_WheelEncoder &operator=(const HK_WheelEncoder &) = delete;

    static HK_WheelEncoder *get_singleton() { return _singleton; }

    // Creates a quadrature back end for each instance of TYPE 1, once.
    void init();
    // 50 Hz: each back end copies its counts (and follows pin changes).
    void update();

    uint8_t num_sensors() const { return _num_instances; }
    bool enabled(uint8_t i) const;
    float get_wheel_radius(uint8_t i) const
    {
        return i < MAX_INSTANCES ? _wheel_radius[i].get() : 0.0f;
    }
    Vector3f get_pos_offset(uint8_t i) const
    {
        return i < MAX_INSTANCES ? _pos_offset[i].get() : Vector3f();
    }
    uint32_t get_last_reading_ms(uint8_t i) const
    {
        return i < MAX_INSTANCES ? _state[i].last_reading_ms : 0;
    }
    // Rad; 0 for CPR 0 or no such instance.
    float get_delta_angle(uint8_t i) const;
    // m: the angle times the radius.
    float get_distance(uint8_t i) const;
    // Rad/s over the last two readings; 0 when their gap or CPR is 0.
    float get_rate(uint8_t i) const;
    // Percent of edges without error, 0..100; 0 before any edge.
    float get_signal_quality(uint8_t i) const;
    // The WENC record, when either instance is enabled.
    void Log_Write() const;

    const WheelEncoder_State &state(uint8_t i) const { return _state[i % MAX_INSTANCES]; }

    static const HK_Param::GroupInfo var_info[];

    HK_Int8 _type[MAX_INSTANCES];                   // TYPE: 0 none, 1 quadrature
    HK_Int16 _counts_per_revolution[MAX_INSTANCES]; // CPR: default 3200
    HK_Float _wheel_radius[MAX_INSTANCES];          // RADIUS: m, default 0.05
    HK_Vector3f _pos_offset[MAX_INSTANCES];         // POS: body frame, m
    HK_Int8 _pina[MAX_INSTANCES];                   // PINA: -1 (second 53)
    HK_Int8 _pinb[MAX_INSTANCES];                   // PINB: -1 (second 52)

private:
    static HK_WheelEncoder *_singleton;
    WheelEncoder_State _state[MAX_INSTANCES] = {};
    HK_WheelEncoder_Backend *_drivers[MAX_INSTANCES] = {};
    uint8_t _num_instances = 0;
};

namespace HK {
HK_WheelEncoder *wheelencoder();
} // namespace HK
