#pragma once
// The path planner's seams: what it needs from the vehicle (HK_OAServices),
// the view of the loaded fences it plans around (HK_OAFenceView), and the
// snapshot of settings and estimates carried with every request
// (HK_OAContext).
//
// The planners run in the "avoidance" thread. Everything they read that the
// main thread writes reaches them in one of three ways: the HK_OAContext
// copied with the request under the planner semaphore, the loaded fences
// read while holding the fence view's semaphore, or the obstacle database
// behind its own lock. No parameter and no estimator field is read across
// threads.

#include "core/common/Location.hpp"
#include "core/math/Vector2.hpp"
#include "hal/Functor.hpp"

#include <cstdint>

namespace HK_HAL {
class Semaphore;
}

// Settings and estimates the planners use, copied by the main thread into
// each request. Distances in m unless the name says otherwise.
struct HK_OAContext {
    Location ekf_origin; // the estimator's origin
    bool have_origin = false;
    Location home; // home, centre of the circular fence
    bool have_home = false;
    float yaw_rad = 0.0f;    // vehicle yaw, rad clockwise from north
    uint8_t fence_types = 0; // FENCE_TYPE bits while the fence is enabled, else 0
    float fence_radius_m = 0.0f;
    float fence_margin_m = 0.0f;
    int8_t oa_type = 0;             // OA_TYPE
    float margin_max_m = 0.0f;      // OA_MARGIN_MAX
    int16_t options = 0;            // OA_OPTIONS bits
    float br_lookahead_m = 15.0f;   // OA_BR_LOOKAHEAD, already raised to at least 1
    float br_cont_ratio = 1.5f;     // OA_BR_CONT_RATIO
    int16_t br_cont_angle_deg = 75; // OA_BR_CONT_ANGLE

    // FENCE_TYPE bits the planners look at.
    static constexpr uint8_t FENCE_CIRCLE = 2;
    static constexpr uint8_t FENCE_POLYGON = 4;

    // North/east cm of loc from the origin; false without an origin.
    bool to_origin_cm(const Location &loc, Vector2<float> &out_cm) const;
    // The location offset_cm north/east of the origin, altitude of alt_from.
    Location from_origin_cm(const Vector2<float> &offset_cm, const Location &alt_from) const;
};

// The loaded fences as the planners see them: polygons (vertices) and
// circles (centres) in cm north/east of the estimator's origin, radii in m.
// Readers hold semaphore() (when not null) while they read; the fence's
// owner replaces the tables only while holding it and changes
// load_time_ms() when it does.
class HK_OAFenceView {
public:
    virtual HK_HAL::Semaphore *semaphore() = 0;
    // Time of the last load in ms; 0 while nothing is loaded.
    virtual uint32_t load_time_ms() const = 0;
    virtual uint8_t num_inclusion_polygons() const = 0;
    virtual uint8_t num_exclusion_polygons() const = 0;
    virtual uint8_t num_inclusion_circles() const = 0;
    virtual uint8_t num_exclusion_circles() const = 0;
    // Null with count 0, or false, when i is out of range.
    virtual const Vector2<float> *get_inclusion_polygon(uint8_t i, uint8_t &count) const = 0;
    virtual const Vector2<float> *get_exclusion_polygon(uint8_t i, uint8_t &count) const = 0;
    virtual bool get_inclusion_circle(uint8_t i, Vector2<float> &centre_cm,
                                      float &radius_m) const = 0;
    virtual bool get_exclusion_circle(uint8_t i, Vector2<float> &centre_cm,
                                      float &radius_m) const = 0;

protected:
    ~HK_OAFenceView() = default;
};

// What the planner needs from the vehicle. Calls marked "any thread" are
// made from the "avoidance" thread as well and must be safe there.
class HK_OAServices {
public:
    // Any thread: the system clock.
    virtual uint32_t now_ms() const = 0;
    virtual uint64_t now_us() const = 0;
    // Any thread: sleeps the calling thread.
    virtual void delay_ms(uint16_t ms) = 0;
    // Any thread: a status text to every link.
    virtual void send_text(uint8_t severity, const char *text) = 0;
    // Any thread: one whole log record.
    virtual void write_log(const void *record, uint16_t size) = 0;
    // Init only: a new lock (null when none can be made; a null lock holds
    // nothing, which is only right where a single thread is involved).
    virtual HK_HAL::Semaphore *new_semaphore() = 0;
    // Init only: starts "avoidance" running proc, 8192-byte stack, at the
    // I/O priority minus one. False when the thread could not be made.
    virtual bool start_thread(Functor<void> proc) = 0;
    // Main thread: fills the snapshot's estimator and fence fields
    // (origin, home, yaw, fence types, radius, margin) and the ground
    // velocity north/east in m/s.
    virtual void get_context(HK_OAContext &ctx, Vector2<float> &ground_velocity_m_s) = 0;
    // The loaded fences (borrowed, outlive the planner).
    virtual HK_OAFenceView &fence() = 0;

protected:
    ~HK_OAServices() = default;
};
