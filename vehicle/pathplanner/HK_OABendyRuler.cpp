/*
 * Looks for a way round obstacles and fences by probing straight segments. update() fixes the
 * bearings and step lengths, takes the fence semaphore and runs search_xy_path(), which fans out
 * from the direct bearing and rates each segment with calc_avoidance_margin(). Margins are metres
 * of clearance, and FLT_MAX means that a source sets no limit. The look-ahead, previous bearing
 * and previous destination carry over between runs, so a result depends on earlier calls.
 */
#include "vehicle/pathplanner/HK_OABendyRuler.hpp"

#include "core/math/HK_Math.hpp"
#include "core/math/HK_Polygon.hpp"
#include "hal/WithSemaphore.hpp"
#include "vehicle/pathplanner/HK_OADatabase.hpp"
#include "vehicle/pathplanner/LogStructure_OA.hpp"

#include <cmath>

// SECOND_STEP_DEG is indexed at run time, so before C++17 the in-class constexpr array also needs
// this definition to link.
constexpr float HK_OABendyRuler::SECOND_STEP_DEG[3];

namespace {

// Look-ahead changes per run: clear path, a qualifying first step only,
// nothing qualifying.
constexpr float LOOKAHEAD_GROW_PATH = 1.1f;
constexpr float LOOKAHEAD_GROW_BEST = 1.05f;
constexpr float LOOKAHEAD_SHRINK = 0.9f;
constexpr float LOOKAHEAD_FLOOR_RATIO = 0.5f;

// Distance (cm) of segment p1-p2 from polygon V, closing edge included;
// negative when it crosses an edge.
float polygon_distance_cm(const Vector2<float> *V, uint8_t n, const Vector2<float> &p1,
                          const Vector2<float> &p2)
{
    float d = Polygon_closest_distance_line(V, n, p1, p2);
    // A crossing is returned as it is, and with fewer than three points the closing side would
    // only repeat an existing one.
    if (d < 0.0f || n < 3) {
        return d;
    }
    const float closing_sq =
        Vector2<float>::closest_distance_between_lines_squared(V[n - 1], V[0], p1, p2);
    return fminf(d, sqrtf(closing_sq));
}

uint16_t deg_0_360(float deg)
{
    return uint16_t(wrap_360(deg));
}

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Each row binds a parameter name to its member by offset and gives the default as a float, even
// for the integer types.
const HK_Param::GroupInfo HK_OABendyRuler::var_info[] = {
    {"LOOKAHEAD", offsetof(HK_OABendyRuler, _lookahead), {15.0f}, 0, 1, HK_PARAM_FLOAT},
    {"CONT_RATIO", offsetof(HK_OABendyRuler, _bendy_ratio), {1.5f}, 0, 2, HK_PARAM_FLOAT},
    {"CONT_ANGLE", offsetof(HK_OABendyRuler, _bendy_angle), {75.0f}, 0, 3, HK_PARAM_INT16},
    {"TYPE",
     offsetof(HK_OABendyRuler, _bendy_type),
     {1.0f},
     HK_Param::FLAG_HIDDEN,
     4,
     HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_OABendyRuler::HK_OABendyRuler(HK_OAServices &services, HK_OAFenceView &fence,
                                 const HK_OADatabase *database)
    : _services(services), _fence(fence), _database(database)
{
    HK_Param::setup_object_defaults(this, var_info);
}

void HK_OABendyRuler::fill_context(HK_OAContext &ctx)
{
    if (_lookahead.get() < LOOKAHEAD_MIN_M) {
        _lookahead.set(LOOKAHEAD_MIN_M);
    }
    // The search reads these copies from the context, not the parameters themselves.
    ctx.br_lookahead_m = _lookahead.get();
    ctx.br_cont_ratio = _bendy_ratio.get();
    ctx.br_cont_angle_deg = _bendy_angle.get();
}

bool HK_OABendyRuler::update(const HK_OAContext &ctx, const Location &current,
                             const Location &destination, const Vector2<float> &ground_vel_m_s,
                             Location &origin_new, Location &destination_new,
                             OABendyType &bendy_type, bool proximity_only)
{
    origin_new = current;
    bendy_type = OABendyType::OA_BENDY_DISABLED;

    Search s{};
    s.bearing_to_dest_deg =
        roundf(current.get_bearing(destination) * HK_RAD_TO_DEG * 100.0f) / 100.0f;
    s.distance_to_dest_m = current.get_distance(destination);

    const float lookahead_m = fmaxf(ctx.br_lookahead_m, LOOKAHEAD_MIN_M);
    // The look-ahead persists between runs, so it is pulled back into range if the parameter has
    // changed: with 15 m, a stored 30 becomes 15 and a stored 4 becomes 7.5.
    _current_lookahead_m =
        HK_CONSTRAIN_FLOAT(_current_lookahead_m, lookahead_m * LOOKAHEAD_FLOOR_RATIO, lookahead_m);

    // Near standstill the direction of the velocity is mostly noise, so the yaw stands in for the
    // course.
    if (ground_vel_m_s.length_squared() < COURSE_SPEED_MIN_M_S * COURSE_SPEED_MIN_M_S) {
        s.ground_course_deg = ctx.yaw_rad * HK_RAD_TO_DEG;
    } else {
        s.ground_course_deg = atan2f(ground_vel_m_s.y, ground_vel_m_s.x) * HK_RAD_TO_DEG;
    }
    // Close to the destination the probe reaches 2 m past it: 5 m to go with a 15 m look-ahead
    // gives 7 m.
    s.step1_m = fminf(_current_lookahead_m, s.distance_to_dest_m + 2.0f);
    s.step2_m = _current_lookahead_m;

    // The main thread cannot replace the fence while the probes read it.
    WITH_SEMAPHORE(_fence.semaphore());
    bendy_type = OABendyType::OA_BENDY_HORIZONTAL;
    return search_xy_path(ctx, current, destination, s, destination_new, proximity_only);
}

// Checks that the way on from the end of a first step is open as well, trying the offsets of
// SECOND_STEP_DEG in turn and stopping at the first clear one. On failure margin holds the last
// attempt's value and step_used is untouched.
bool HK_OABendyRuler::try_second_steps(const HK_OAContext &ctx, const Location &test_loc,
                                       const Location &destination, const Search &s, float &margin,
                                       uint8_t &step_used, bool proximity_only) const
{
    const float onward_deg = test_loc.get_bearing(destination) * HK_RAD_TO_DEG;
    const float remaining_m = test_loc.get_distance(destination);
    // The upper bound is raised to SECOND_STEP_MIN_M so that the range cannot invert when less
    // than that remains; the step then overshoots the destination.
    const float len_m =
        HK_CONSTRAIN_FLOAT(s.step2_m, SECOND_STEP_MIN_M, fmaxf(remaining_m, SECOND_STEP_MIN_M));
    for (uint8_t j = 0; j < 3; j++) {
        Location test_loc2 = test_loc;
        test_loc2.offset_bearing(wrap_180(onward_deg + SECOND_STEP_DEG[j]), len_m);
        margin = calc_avoidance_margin(ctx, test_loc, test_loc2, proximity_only);
        if (margin > _margin_max_m) {
            step_used = j;
            return true;
        }
    }
    return false;
}

// Returns at the first bearing, counted outwards from the direct one, whose first and second steps
// are both clear. Two fallbacks are collected on the way: the bearing with a clear first step
// nearest the ground course, and the one with the largest margin. False means that the direct way
// is open and no detour is needed.
bool HK_OABendyRuler::search_xy_path(const HK_OAContext &ctx, const Location &current,
                                     const Location &destination, const Search &s,
                                     Location &destination_new, bool proximity_only)
{
    float best_bearing = s.bearing_to_dest_deg;
    float best_bearing_margin = -FLT_MAX;
    bool have_best_bearing = false;
    float best_margin = -FLT_MAX;
    float best_margin_bearing = best_bearing;

    for (uint8_t i = 0; i <= NUM_PROBE_PAIRS * 2; i++) {
        // 0, -5, +5, -10, +10 ...
        const float magnitude = float((i + 1) / 2) * PROBE_STEP_DEG;
        const float offset = (i % 2 == 1) ? -magnitude : magnitude;
        const float bearing = wrap_180(s.bearing_to_dest_deg + offset);
        Location test_loc = current;
        test_loc.offset_bearing(bearing, s.step1_m);
        const float margin = calc_avoidance_margin(ctx, current, test_loc, proximity_only);
        if (margin > best_margin) {
            best_margin = margin;
            best_margin_bearing = bearing;
        }
        if (margin > _margin_max_m) {
            if (!have_best_bearing || fabsf(wrap_180(s.ground_course_deg - bearing)) <
                                          fabsf(wrap_180(s.ground_course_deg - best_bearing))) {
                best_bearing = bearing;
                best_bearing_margin = margin;
                have_best_bearing = true;
            }
            float margin2 = 0.0f;
            uint8_t step_used = 0;
            if (try_second_steps(ctx, test_loc, destination, s, margin2, step_used,
                                 proximity_only)) {
                // Only the direct bearing with the first second-step offset counts as no
                // avoidance; destination_new is filled in either way.
                const bool active = (i != 0 || step_used != 0);
                float final_bearing = bearing;
                float final_margin = margin;
                const bool resisted =
                    resist_bearing_change(ctx, destination, current, active, bearing, s.step1_m,
                                          margin, final_bearing, final_margin, proximity_only);
                destination_new = current;
                destination_new.offset_bearing(final_bearing,
                                               fminf(s.step1_m, s.distance_to_dest_m));
                // A clear path lengthens the look-ahead by a tenth per run, up to the parameter:
                // 7.5 m becomes 8.25 m.
                _current_lookahead_m =
                    fminf(_current_lookahead_m * LOOKAHEAD_GROW_PATH, ctx.br_lookahead_m);
                write_oabendyruler(ctx, active, final_bearing, resisted, final_margin, destination,
                                   destination_new);
                return active;
            }
        }
    }

    float chosen_bearing;
    float length_m;
    if (have_best_bearing) {
        chosen_bearing = best_bearing;
        length_m = fmaxf(s.step1_m + fminf(best_bearing_margin, 0.0f), 0.0f);
        _current_lookahead_m =
            fminf(_current_lookahead_m * LOOKAHEAD_GROW_BEST, ctx.br_lookahead_m);
    } else {
        chosen_bearing = best_margin_bearing;
        // With a best margin of -3 m a 10 m step is cut to 7 m; the outer fmaxf keeps a larger
        // deficit from turning the step backwards.
        length_m = fmaxf(s.step1_m + fminf(best_margin, 0.0f), 0.0f);
        _current_lookahead_m = fmaxf(_current_lookahead_m * LOOKAHEAD_SHRINK,
                                     ctx.br_lookahead_m * LOOKAHEAD_FLOOR_RATIO);
    }
    destination_new = current;
    destination_new.offset_bearing(chosen_bearing, length_m);
    write_oabendyruler(ctx, true, chosen_bearing, false, best_margin, destination, destination_new);
    return true;
}

// Keeps the previous bearing when the new one swings too far for too little gain, which damps
// switching between two ways round an obstacle. A new destination skips the test. On resistance
// _bearing_prev_deg stays as it was; otherwise the new bearing is recorded and the final values
// are left alone, so the caller must preset them.
bool HK_OABendyRuler::resist_bearing_change(const HK_OAContext &ctx, const Location &destination,
                                            const Location &current, bool active, float bearing_deg,
                                            float step1_m, float margin, float &final_bearing_deg,
                                            float &final_margin, bool proximity_only)
{
    (void)margin;
    if (!destination.same_latlon_as(_destination_prev)) {
        _destination_prev = destination;
    } else if (active && ctx.br_cont_ratio >= FLT_EPSILON && _bearing_prev_deg != NO_BEARING &&
               fabsf(wrap_180(_bearing_prev_deg - bearing_deg)) > float(ctx.br_cont_angle_deg)) {
        Location prev_loc = current;
        prev_loc.offset_bearing(_bearing_prev_deg, step1_m);
        const float prev_margin = calc_avoidance_margin(ctx, current, prev_loc, proximity_only);
        // With a ratio of 1.5 and 4 m of clearance on the old bearing, the new one needs at least
        // 6 m to be taken.
        if (margin < prev_margin * ctx.br_cont_ratio) {
            final_bearing_deg = _bearing_prev_deg;
            final_margin = prev_margin;
            return true;
        }
    }
    _bearing_prev_deg = bearing_deg;
    return false;
}

// Takes the tightest margin of the object database and the fences, or of the database alone with
// proximity_only. When no source sets a limit the result stays FLT_MAX.
float HK_OABendyRuler::calc_avoidance_margin(const HK_OAContext &ctx, const Location &start,
                                             const Location &end, bool proximity_only) const
{
    float margin = calc_margin_from_object_database(ctx, start, end);
    if (proximity_only) {
        return margin;
    }
    margin = fminf(margin, calc_margin_from_circular_fence(ctx, start, end));
    margin = fminf(margin, calc_margin_from_polygons(ctx, start, end));
    margin = fminf(margin, calc_margin_from_circles(ctx, start, end));
    return margin;
}

float HK_OABendyRuler::calc_margin_from_object_database(const HK_OAContext &ctx,
                                                        const Location &start,
                                                        const Location &end) const
{
    Vector2<float> start_cm, end_cm;
    // Without a healthy database, origin coordinates for both ends or a segment of some length,
    // this source sets no limit.
    if (_database == nullptr || !_database->healthy() || !ctx.to_origin_cm(start, start_cm) ||
        !ctx.to_origin_cm(end, end_cm) || start_cm == end_cm) {
        return FLT_MAX;
    }
    float smallest = FLT_MAX;
    for (uint16_t i = 0; i < _database->database_count(); i++) {
        const HK_OADatabase::OA_DbItem &item = _database->get_item(i);
        const Vector2<float> item_cm(item.pos.x * 100.0f, item.pos.y * 100.0f);
        // Item positions are in metres, scaled above to match to_origin_cm(). Passing 3 m from the
        // centre of an item of radius 0.5 leaves 2.5 m; the fence margin plays no part here.
        const float d_m =
            Vector2<float>::closest_distance_between_line_and_point(start_cm, end_cm, item_cm) *
                0.01f -
            item.radius;
        smallest = fminf(smallest, d_m);
    }
    return smallest;
}

float HK_OABendyRuler::calc_margin_from_circular_fence(const HK_OAContext &ctx,
                                                       const Location &start,
                                                       const Location &end) const
{
    if ((ctx.fence_types & HK_OAContext::FENCE_CIRCLE) == 0 || !ctx.have_home) {
        return FLT_MAX;
    }
    // A disc is convex, so the segment's farthest point from home is one of its ends: 100 m
    // radius, 2 m margin and 90 m to the farther end leave 8 m.
    const float farther_m = fmaxf(ctx.home.get_distance(start), ctx.home.get_distance(end));
    return ctx.fence_radius_m - ctx.fence_margin_m - farther_m;
}

float HK_OABendyRuler::calc_margin_from_polygons(const HK_OAContext &ctx, const Location &start,
                                                 const Location &end) const
{
    Vector2<float> start_cm, end_cm;
    if ((ctx.fence_types & HK_OAContext::FENCE_POLYGON) == 0 ||
        (_fence.num_inclusion_polygons() == 0 && _fence.num_exclusion_polygons() == 0) ||
        !ctx.to_origin_cm(start, start_cm) || !ctx.to_origin_cm(end, end_cm)) {
        return FLT_MAX;
    }
    float margin = FLT_MAX;
    for (uint8_t inclusion = 0; inclusion < 2; inclusion++) {
        const uint8_t count =
            inclusion ? _fence.num_inclusion_polygons() : _fence.num_exclusion_polygons();
        for (uint8_t i = 0; i < count; i++) {
            uint8_t n = 0;
            const Vector2<float> *V =
                inclusion ? _fence.get_inclusion_polygon(i, n) : _fence.get_exclusion_polygon(i, n);
            if (V == nullptr || n == 0) {
                continue;
            }
            float d_m = polygon_distance_cm(V, n, start_cm, end_cm) * 0.01f;
            // On the wrong side of the fence the clearance counts against.
            const bool outside = Polygon_outside(start_cm, V, n);
            if (inclusion ? outside : !outside) {
                d_m = -d_m;
            }
            // With a 2 m margin, a segment wholly inside an inclusion polygon and 5 m from its
            // nearest side gives 3 m; one wholly outside at the same distance gives -7 m.
            margin = fminf(margin, d_m - ctx.fence_margin_m);
        }
    }
    return margin;
}

float HK_OABendyRuler::calc_margin_from_circles(const HK_OAContext &ctx, const Location &start,
                                                const Location &end) const
{
    Vector2<float> start_cm, end_cm;
    // The FENCE_POLYGON bit switches these circles too; FENCE_CIRCLE is for the one around home.
    if ((ctx.fence_types & HK_OAContext::FENCE_POLYGON) == 0 ||
        (_fence.num_inclusion_circles() == 0 && _fence.num_exclusion_circles() == 0) ||
        !ctx.to_origin_cm(start, start_cm) || !ctx.to_origin_cm(end, end_cm)) {
        return FLT_MAX;
    }
    float margin = FLT_MAX;
    Vector2<float> centre_cm;
    float radius_m = 0.0f;
    for (uint8_t i = 0; i < _fence.num_inclusion_circles(); i++) {
        if (_fence.get_inclusion_circle(i, centre_cm, radius_m)) {
            const float farther_m =
                fmaxf((start_cm - centre_cm).length(), (end_cm - centre_cm).length()) * 0.01f;
            margin = fminf(margin, radius_m - ctx.fence_margin_m - farther_m);
        }
    }
    for (uint8_t i = 0; i < _fence.num_exclusion_circles(); i++) {
        if (_fence.get_exclusion_circle(i, centre_cm, radius_m)) {
            // To stay outside, the nearest point of the segment counts: 15 m from the centre of a
            // 10 m circle with a 2 m margin leaves 3 m.
            const float d_m = Vector2<float>::closest_distance_between_line_and_point(
                                  start_cm, end_cm, centre_cm) *
                              0.01f;
            margin = fminf(margin, d_m - ctx.fence_margin_m - radius_m);
        }
    }
    return margin;
}

// Logs the outcome of one search. Each way out of search_xy_path() calls it once, after
// destination_new has its final value.
void HK_OABendyRuler::write_oabendyruler(const HK_OAContext &ctx, bool active, float bearing_deg,
                                         bool resisted, float margin, const Location &dest,
                                         const Location &dest_new)
{
    // The struct is written byte for byte, so its layout is the record's layout.
    log_OABendyRuler pkt{};
    pkt.head1 = HEAD_BYTE1;
    pkt.head2 = HEAD_BYTE2;
    pkt.msgid = LOG_OA_BENDYRULER_MSG;
    pkt.time_us = _services.now_us();
    pkt.type = uint8_t(OABendyType::OA_BENDY_HORIZONTAL);
    pkt.active = active ? 1 : 0;
    pkt.target_yaw = deg_0_360(bearing_deg);
    pkt.yaw = deg_0_360(ctx.yaw_rad * HK_RAD_TO_DEG);
    pkt.target_pitch = 0;
    pkt.resist_chg = resisted ? 1 : 0;
    pkt.margin = margin;
    pkt.final_lat = dest.lat;
    pkt.final_lng = dest.lng;
    pkt.final_alt = dest.alt;
    pkt.oa_lat = dest_new.lat;
    pkt.oa_lng = dest_new.lng;
    pkt.oa_alt = dest_new.alt;
    _services.write_log(&pkt, sizeof(pkt));
}
