#pragma once
// HK_OABendyRuler: a local, reactive planner. Once a second it probes
// short straight lines fanning out from the vehicle toward the destination
// (the straight line first, then 5° steps to either side up to 170°) and
// keeps the first bearing whose probe, and a second probe from its end
// onward, keep more than the margin goal from every fence and obstacle. It
// returns an intermediate destination one look-ahead along that bearing.
// The look-ahead grows while the way is clear and shrinks when it is not;
// a bearing change beyond OA_BR_CONT_ANGLE is resisted unless the new
// bearing offers OA_BR_CONT_RATIO times the margin of the previous one.
//
// Inputs: the request's snapshot (HK_OAContext, which carries the OA_BR_
// values read on the main thread), the loaded fences (read under their
// semaphore) and the obstacle database (written only by the same thread).
// Output: the new destination and an OABR record per run.
//
// Parameters: group OA_BR_ of the path planner; the object is created at
// start-up and takes its stored values then. Context: update() in the
// "avoidance" thread only; apply_lookahead_floor() on the main thread.
// No allocation.

#include "core/common/Location.hpp"
#include "core/math/Vector2.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "vehicle/pathplanner/HK_OAServices.hpp"

#include <cfloat>
#include <cstdint>

class HK_OADatabase;

class HK_OABendyRuler {
public:
    enum class OABendyType : uint8_t {
        OA_BENDY_DISABLED = 0,
        OA_BENDY_HORIZONTAL = 1,
        OA_BENDY_VERTICAL = 2, // never produced: the search is always horizontal
    };

    // Probe bearings: offset 0, then -5, +5 ... -170, +170 degrees.
    static constexpr uint8_t NUM_PROBE_PAIRS = 34;
    static constexpr float PROBE_STEP_DEG = 5.0f;
    // Second-step bearings relative to the bearing onward to the destination.
    static constexpr float SECOND_STEP_DEG[3] = {0.0f, 45.0f, -45.0f};
    static constexpr float SECOND_STEP_MIN_M = 2.0f;
    // Ground speed below which the yaw stands for the ground course, m/s.
    static constexpr float COURSE_SPEED_MIN_M_S = 0.2f;
    static constexpr float LOOKAHEAD_MIN_M = 1.0f;
    // No previous bearing yet.
    static constexpr float NO_BEARING = FLT_MAX;

    // services, fence: borrowed, outlive the planner. database may be null.
    HK_OABendyRuler(HK_OAServices &services, HK_OAFenceView &fence, const HK_OADatabase *database);
    HK_OABendyRuler(const HK_OABendyRuler &) = delete;
    HK_OABendyRuler &operator=(const HK_OABendyRuler &) = delete;

    // One run: true when the vehicle should drive to destination_new
    // instead of destination (origin_new is always current).
    bool update(const HK_OAContext &ctx, const Location &current, const Location &destination,
                const Vector2<float> &ground_vel_m_s, Location &origin_new,
                Location &destination_new, OABendyType &bendy_type, bool proximity_only);

    // Clearance goal, m (set before each run).
    void set_margin_goal(float margin_m) { _margin_max_m = margin_m; }
    // Main thread: raises OA_BR_LOOKAHEAD to 1 m when set lower, and copies
    // the OA_BR_ values into ctx.
    void fill_context(HK_OAContext &ctx);

    // The smallest clearance (m, larger is better) of segment start-end
    // from the database's obstacles and (unless proximity_only) the fences.
    float calc_avoidance_margin(const HK_OAContext &ctx, const Location &start, const Location &end,
                                bool proximity_only) const;

    float current_lookahead_m() const { return _current_lookahead_m; }
    float previous_bearing_deg() const { return _bearing_prev_deg; }

    // Parameters.
    HK_Float _lookahead;   // LOOKAHEAD, m, default 15 (at least 1)
    HK_Float _bendy_ratio; // CONT_RATIO, default 1.5 (below FLT_EPSILON: no resistance)
    HK_Int16 _bendy_angle; // CONT_ANGLE, deg, default 75
    HK_Int8 _bendy_type;   // TYPE, default 1 (hidden; always horizontal)
    static const HK_Param::GroupInfo var_info[];

private:
    struct Search {
        float step1_m;
        float step2_m;
        float bearing_to_dest_deg;
        float distance_to_dest_m;
        float ground_course_deg;
    };
    bool search_xy_path(const HK_OAContext &ctx, const Location &current,
                        const Location &destination, const Search &s, Location &destination_new,
                        bool proximity_only);
    bool try_second_steps(const HK_OAContext &ctx, const Location &test_loc,
                          const Location &destination, const Search &s, float &margin,
                          uint8_t &step_used, bool proximity_only) const;
    bool resist_bearing_change(const HK_OAContext &ctx, const Location &destination,
                               const Location &current, bool active, float bearing_deg,
                               float step1_m, float margin, float &final_bearing_deg,
                               float &final_margin, bool proximity_only);
    float calc_margin_from_object_database(const HK_OAContext &ctx, const Location &start,
                                           const Location &end) const;
    float calc_margin_from_circular_fence(const HK_OAContext &ctx, const Location &start,
                                          const Location &end) const;
    float calc_margin_from_polygons(const HK_OAContext &ctx, const Location &start,
                                    const Location &end) const;
    float calc_margin_from_circles(const HK_OAContext &ctx, const Location &start,
                                   const Location &end) const;
    void write_oabendyruler(const HK_OAContext &ctx, bool active, float bearing_deg, bool resisted,
                            float margin, const Location &dest, const Location &dest_new);

    HK_OAServices &_services;
    HK_OAFenceView &_fence;
    const HK_OADatabase *_database;

    float _margin_max_m = 5.0f;
    float _current_lookahead_m = 0.0f;
    float _bearing_prev_deg = NO_BEARING;
    Location _destination_prev;
};
