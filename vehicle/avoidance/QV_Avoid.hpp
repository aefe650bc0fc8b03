#pragma once
// QV_Avoid: simple avoidance, the last-moment limiter of the speed or
// velocity a controller asks for, so that the vehicle can stop short of a
// geofence boundary plus FENCE_MARGIN, and pushes it back out of the
// margin (AVOID_BACKUP_SPD). It handles the circle around home, the
// stored inclusion and exclusion polygons and circles of the fence
// (HK::fence()), limits the change of its result by AVOID_ACCEL_MAX and
// logs its interventions (SA). Proximity sensors are not built: their
// branch contributes nothing.
//
// Callers: every mode's throttle (adjust_speed) and the position
// controller (adjust_velocity). Inside, positions and distances are cm,
// velocities cm/s, accelerations cm/s².
//
// One object, element 19 (AVOID_) of the vehicle's second parameter block,
// reached through HK::qv_avoid(). Context: main thread.

#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "vehicle/avoidance/QV_AvoidServices.hpp"

#include <cstdint>

class QV_Avoid {
public:
    // AVOID_ENABLE bits.
    static constexpr int8_t ENABLE_FENCE = 1;
    static constexpr int8_t ENABLE_PROXIMITY = 2;
    // AVOID_BEHAVE values.
    static constexpr int8_t BEHAVIOR_SLIDE = 0;
    static constexpr int8_t BEHAVIOR_STOP = 1;
    // How long after a limit the vehicle counts as limited, ms.
    static constexpr uint32_t LIMITED_WINDOW_MS = 500;
    // After this long without a limit the acceleration limit restarts, ms.
    static constexpr uint32_t ACCEL_RESTART_MS = 200;
    // Smallest gap between SA records while adjusting, ms.
    static constexpr uint32_t LOG_INTERVAL_MS = 100;
    // The fence step's acceleration cap, cm/s².
    static constexpr float FENCE_ACCEL_MAX_CMSS = 100.0f;
    // Share of the acceleration used to back away.
    static constexpr float BACKUP_ACCEL_SCALE = 0.4f;
    // Look-ahead past the margin of the stop behaviour, cm.
    static constexpr float STOP_LOOKAHEAD_CM = 2.0f;

    // services: borrowed, outlives the object. Applies the defaults.
    explicit QV_Avoid(QV_AvoidServices &services);
    ~QV_Avoid();
    QV_Avoid(const QV_Avoid &) = delete;
    QV_Avoid &operator=(const QV_Avoid &) = delete;

    static QV_Avoid *get_singleton() { return _singleton; }
    static const HK_Param::GroupInfo var_info[];

    // Parameters (AVOID_ group).
    HK_Int8 enabled;          // ENABLE: bits above (default 3)
    HK_Int16 angle_max;       // ANGLE_MAX: not read here
    HK_Float dist_max;        // DIST_MAX: not read here
    HK_Float margin;          // MARGIN: not read here (the fence's margin is used)
    HK_Int8 behavior;         // BEHAVE: 0 slide, 1 stop, others neither (default 1)
    HK_Float backup_speed;    // BACKUP_SPD: m/s, 0 never backs away (default 0.75)
    HK_Float alt_min;         // ALT_MIN: not read here
    HK_Float accel_max;       // ACCEL_MAX: m/s², 0 no limit (default 3)
    HK_Float backup_deadzone; // BACKUP_DZ: not read here
    HK_Float backup_speed_z;  // BACKZ_SPD: m/s (default 0.75)

    // Limits speed_m_s (negative: reversing, adjusted in place) along
    // heading_rad. kP: position gain (0 for none), accel_max_m_s2, dt_s:
    // the loop period.
    void adjust_speed(float kP, float accel_max_m_s2, float heading_rad, float &speed_m_s,
                      float dt_s);
    // Limits desired_cms (cm/s, adjusted in place); backing_up is set when
    // a back-away velocity was merged. The vertical gains are not used by
    // the fence.
    void adjust_velocity(Vector3<float> &desired_cms, bool &backing_up, float kP, float accel_cmss,
                         float kP_z, float accel_z_cmss, float dt_s);

    // Whether an adjustment changed a velocity in the last 500 ms.
    bool limits_active() const;
    uint32_t last_limit_time_ms() const { return _last_limit_time_ms; }

    // Auxiliary function 40: the proximity flag (no sensors here).
    void proximity_avoidance_enable(bool on) { _proximity_enabled = on; }
    bool proximity_avoidance_enabled() const { return _proximity_enabled; }

    // ---- building blocks (public for their tests)
    // Whether a backed-up velocity vel (north-east) means driving in
    // reverse for a vehicle heading heading_rad.
    static bool backing_up_reverses(float heading_rad, const Vector2<float> &vel);
    static float get_stopping_distance(float kP, float accel_cmss, float speed_cms);
    static float get_max_speed(float kP, float accel_cmss, float distance_cm, float dt_s);
    // Limits vel's component along the unit vector dir to what stops within
    // distance_cm.
    static void limit_velocity_2D(float kP, float accel_cmss, Vector2<float> &vel_cms,
                                  const Vector2<float> &dir, float distance_cm, float dt_s);

    // Back-away velocities gathered by quadrant so that pushes in the same
    // quadrant do not add up. A vector is sorted by the signs of its
    // components, zero counting as positive; each quadrant keeps the
    // component-wise extreme away from 0, so a zero component changes
    // nothing. Only the all-zero vector is dropped.
    struct Quadrants {
        Vector2<float> q[4];
        float up = 0.0f;
        float down = 0.0f;
        void add(const Vector2<float> &v);
        void add_z(float z);
        Vector2<float> sum() const { return q[0] + q[1] + q[2] + q[3]; }
    };
    // Adds the back-away velocity for back_distance_cm away from dir (the
    // direction of the boundary) to quadrants; nothing for a zero dir.
    static void calc_backup_velocity_2D(float kP, float accel_cmss, Quadrants &quadrants,
                                        float back_distance_cm, const Vector2<float> &dir,
                                        float dt_s);
    // Limits the change from the previous adjusted velocity to
    // AVOID_ACCEL_MAX.
    void limit_accel(const Vector3<float> &incoming, Vector3<float> &modified, float dt_s);

private:
    void adjust_velocity_fence(float kP, float accel_cmss, Vector3<float> &desired_cms,
                               Vector2<float> &backup_cms, float dt_s);
    void adjust_velocity_circle_fence(float kP, float accel_cmss, Vector2<float> &vel,
                                      Quadrants &quadrants, float dt_s);
    void adjust_velocity_polygons(float kP, float accel_cmss, Vector2<float> &vel,
                                  Quadrants &quadrants, float dt_s);
    void adjust_velocity_polygon(bool stay_inside, const Vector2<float> *points, uint8_t count,
                                 const Vector2<float> &pos, float kP, float accel_cmss,
                                 Vector2<float> &vel, Quadrants &quadrants, float dt_s);
    void adjust_velocity_inclusion_circles(float kP, float accel_cmss, Vector2<float> &vel,
                                           Quadrants &quadrants, float dt_s);
    void adjust_velocity_exclusion_circles(float kP, float accel_cmss, Vector2<float> &vel,
                                           Quadrants &quadrants, float dt_s);

    static QV_Avoid *_singleton;
    QV_AvoidServices &_services;
    bool _proximity_enabled = true;
    // Kept for a proximity source; always true.
    bool _proximity_alt_enabled = true;
    uint32_t _last_limit_time_ms = 0; // 0: never limited
    uint32_t _last_log_ms = 0;        // 0: not logging
    Vector3<float> _prev_avoid_vel_cms;
};

namespace HK {
// The vehicle's simple avoidance, or null before it is built.
QV_Avoid *qv_avoid();
} // namespace HK
