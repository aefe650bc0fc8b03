// Simple avoidance: the building blocks, the speed and velocity entries,
// and the fence step over the circle, polygons and stored circles.
#include "vehicle/avoidance/QV_Avoid.hpp"

#include "core/control/KinematicShaping.hpp"
#include "core/math/HK_Math.hpp"
#include "core/math/HK_Polygon.hpp"
#include "vehicle/fence/QV_Fence.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>

namespace {

constexpr float EPS = FLT_EPSILON;
constexpr float RAD_TO_DEG_F = 57.29577951308232f;

// The crossing of segment a-b into the circle (centre, radius) nearest to
// a, for a segment starting outside: false when it does not enter.
bool segment_circle_entry(const Vector2<float> &a, const Vector2<float> &b,
                          const Vector2<float> &centre, float radius, Vector2<float> &out)
{
    const Vector2<float> d = b - a;
    const Vector2<float> f = a - centre;
    const float qa = d * d;
    // Start and end practically coincide, so there is no direction, and the division by qa below
    // must not be reached.
    if (qa < EPS) {
        return false;
    }
    // Solves for the t at which a + d * t lies on the circle. From (-200, 0) to (200, 0) with
    // radius 100 around the origin: qa is 160000, qb -160000, qc 30000 and the root of disc 80000.
    const float qb = 2.0f * (f * d);
    const float qc = f * f - radius * radius;
    const float disc = qb * qb - 4.0f * qa * qc;
    if (disc < 0.0f) {
        return false;
    }
    // The smaller root is the entry, the larger one the exit. In the example t = (160000 - 80000)
    // / 320000 = 0.25, the point (-100, 0).
    const float t = (-qb - sqrtf(disc)) / (2.0f * qa);
    // Beyond 0 to 1 the crossing lies off the segment. A start inside the circle gives a negative
    // t and so counts as no entry.
    if (t < 0.0f || t > 1.0f) {
        return false;
    }
    out = a + d * t;
    return true;
}

// Scales vel so that it can stop at the point where the segment from pos
// to stop_point crosses the circle: the exit of one that starts inside
// (entering = false) or the entry of one that starts outside.
void scale_to_circle_crossing(float kP, float accel_cmss, Vector2<float> &vel, float speed,
                              const Vector2<float> &pos, const Vector2<float> &stop_point,
                              const Vector2<float> &centre, float radius, bool entering, float dt_s)
{
    Vector2<float> hit;
    const bool crosses =
        entering
            ? segment_circle_entry(pos, stop_point, centre, radius, hit)
            : Vector2<float>::circle_segment_intersection(pos, stop_point, centre, radius, hit);
    // The path to the stop point does not reach the circle, so vel stays as it is.
    if (!crosses) {
        return;
    }
    const float max_speed = QV_Avoid::get_max_speed(kP, accel_cmss, (hit - pos).length(), dt_s);
    if (max_speed < speed) {
        // Scaling both axes alike keeps the direction: a speed of 200 with 50 allowed multiplies
        // vel by 0.25. The callers leave before this point when speed is below EPS, which keeps
        // the divisor above zero.
        vel *= (max_speed > 0.0f ? max_speed : 0.0f) / speed;
    }
}

} // namespace

QV_Avoid *QV_Avoid::_singleton = nullptr;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The angle, distance and altitude settings belong to other vehicle kinds:
// hidden from ground stations, their defaults stand.
const HK_Param::GroupInfo QV_Avoid::var_info[] = {
    {"ENABLE", offsetof(QV_Avoid, enabled), {3.0f}, 0, 1, HK_PARAM_INT8},
    {"ANGLE_MAX",
     offsetof(QV_Avoid, angle_max),
     {1000.0f},
     HK_Param::FLAG_HIDDEN,
     2,
     HK_PARAM_INT16},
    {"DIST_MAX", offsetof(QV_Avoid, dist_max), {5.0f}, HK_Param::FLAG_HIDDEN, 3, HK_PARAM_FLOAT},
    {"MARGIN", offsetof(QV_Avoid, margin), {2.0f}, 0, 4, HK_PARAM_FLOAT},
    {"BEHAVE", offsetof(QV_Avoid, behavior), {1.0f}, 0, 5, HK_PARAM_INT8},
    {"BACKUP_SPD", offsetof(QV_Avoid, backup_speed), {0.75f}, 0, 6, HK_PARAM_FLOAT},
    {"ALT_MIN", offsetof(QV_Avoid, alt_min), {0.0f}, HK_Param::FLAG_HIDDEN, 7, HK_PARAM_FLOAT},
    {"ACCEL_MAX", offsetof(QV_Avoid, accel_max), {3.0f}, 0, 8, HK_PARAM_FLOAT},
    {"BACKUP_DZ", offsetof(QV_Avoid, backup_deadzone), {0.1f}, 0, 9, HK_PARAM_FLOAT},
    {"BACKZ_SPD", offsetof(QV_Avoid, backup_speed_z), {0.75f}, 0, 10, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

QV_Avoid::QV_Avoid(QV_AvoidServices &services) : _services(services)
{
    HK_Param::setup_object_defaults(this, var_info);
    // The object built last is the one that qv_avoid() hands out, and by now its settings hold
    // their defaults.
    _singleton = this;
}

QV_Avoid::~QV_Avoid()
{
    // An object that is no longer the registered one must not clear the pointer to its successor.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

QV_Avoid *HK::qv_avoid()
{
    return QV_Avoid::get_singleton();
}

bool QV_Avoid::limits_active() const
{
    // Zero stands for no limit so far. The answer stays true for LIMITED_WINDOW_MS after the last
    // change, so a limit that comes and goes quickly reads as one, and the unsigned difference
    // survives the clock's wrap.
    return _last_limit_time_ms != 0 && _services.now_ms() - _last_limit_time_ms < LIMITED_WINDOW_MS;
}

// ---------------------------------------------------------------------------
// Building blocks
// ---------------------------------------------------------------------------

float QV_Avoid::get_stopping_distance(float kP, float accel_cmss, float speed_cms)
{
    // Without motion there is nothing to stop, and an acceleration of zero must not reach the
    // divisions below.
    if (accel_cmss <= 0.0f || std::fabs(speed_cms) < EPS) {
        return 0.0f;
    }
    if (kP <= 0.0f) {
        // Plain braking at constant deceleration: 200 cm/s at 100 cm/s² takes 40000 / 200 = 200
        // cm.
        return speed_cms * speed_cms / (2.0f * accel_cmss);
    }
    // Inside the linear part of the square-root controller.
    if (speed_cms < accel_cmss / kP) {
        // Here speed is proportional to the distance left, so the distance is speed / kP. With kP
        // 2 and accel 100 the part ends at 50 cm/s, and 40 cm/s takes 20 cm.
        return speed_cms / kP;
    }
    // The first term makes both formulas meet at accel / kP. With kP 1 and accel 100, a speed of
    // 100 gives 50 + 50 = 100, the same as speed / kP; a speed of 200 gives 50 + 200 = 250 cm.
    return accel_cmss / (2.0f * kP * kP) + speed_cms * speed_cms / (2.0f * accel_cmss);
}

float QV_Avoid::get_max_speed(float kP, float accel_cmss, float distance_cm, float dt_s)
{
    // The counterpart of get_stopping_distance. Without a gain it is the braking formula turned
    // round: 100 cm at 200 cm/s² allows the root of 40000, 200 cm/s.
    if (std::fabs(kP) < EPS) {
        return safe_sqrt(2.0f * distance_cm * accel_cmss);
    }
    return sqrt_controller(distance_cm, kP, accel_cmss, dt_s);
}

// Clips just the part of the velocity that points along dir and keeps the part across it, which is
// what lets the vehicle slide along an edge. dir must have length 1. With vel (100, 50), dir (1,
// 0) and a limit of 30, the speed along dir is 100, (-70, 0) is added and (30, 50) remains.
void QV_Avoid::limit_velocity_2D(float kP, float accel_cmss, Vector2<float> &vel_cms,
                                 const Vector2<float> &dir, float distance_cm, float dt_s)
{
    const float max_speed = get_max_speed(kP, accel_cmss, distance_cm, dt_s);
    const float speed = vel_cms * dir;
    // A velocity pointing away from dir has a negative product, so with a limit of zero or more it
    // passes unchanged.
    if (speed > max_speed) {
        vel_cms += dir * (max_speed - speed);
    }
}

// Keeps the largest push per axis in each quadrant instead of a running total, so several edges
// pushing the same way do not add up. Pushes of (30, 10) and (20, 40) share a quadrant and leave
// (30, 40).
void QV_Avoid::Quadrants::add(const Vector2<float> &v)
{
    if (v.x == 0.0f && v.y == 0.0f) {
        return;
    }
    // Zero sorts with the positive side: a push straight north, east,
    // south or west is kept.
    const bool xp = v.x >= 0.0f;
    const bool yp = v.y >= 0.0f;
    // q[0] is +x +y, q[1] is -x +y, q[2] is -x -y and q[3] is +x -y.
    Vector2<float> &a = xp ? (yp ? q[0] : q[3]) : (yp ? q[1] : q[2]);
    a.x = xp ? fmaxf(a.x, v.x) : fminf(a.x, v.x);
    a.y = yp ? fmaxf(a.y, v.y) : fminf(a.y, v.y);
}

void QV_Avoid::Quadrants::add_z(float z)
{
    // The strongest push up and the strongest push down are held apart, and values within EPS of
    // zero are dropped.
    if (z >= EPS) {
        up = fmaxf(up, z);
    } else if (z <= -EPS) {
        down = fminf(down, z);
    }
}

// Adds a push directly away from dir, which points from the vehicle towards the boundary. The
// speed follows from how far the margin has been entered. Some callers pass that distance signed,
// so its size alone is used.
void QV_Avoid::calc_backup_velocity_2D(float kP, float accel_cmss, Quadrants &quadrants,
                                       float back_distance_cm, const Vector2<float> &dir,
                                       float dt_s)
{
    // A vehicle exactly at a circle's centre has a zero dir, and there is no direction to
    // normalise.
    if (dir.x == 0.0f && dir.y == 0.0f) {
        return;
    }
    const float speed =
        get_max_speed(kP, BACKUP_ACCEL_SCALE * accel_cmss, std::fabs(back_distance_cm), dt_s);
    quadrants.add(dir.normalized() * -speed);
}

void QV_Avoid::limit_accel(const Vector3<float> &incoming, Vector3<float> &modified, float dt_s)
{
    // A request that avoidance left alone passes without a ramp, an accel_max of 0 turns the limit
    // off, and the dt_s test guards the division.
    if (modified == incoming || std::fabs(accel_max.get()) < EPS || dt_s < EPS) {
        return;
    }
    // After a pause the stored velocity is out of date, so the ramp starts again from what is
    // asked for now.
    if (_services.now_ms() - _last_limit_time_ms > ACCEL_RESTART_MS) {
        _prev_avoid_vel_cms = incoming;
    }
    const float max_cmss = accel_max.get() * 100.0f;
    const Vector3<float> accel = (modified - _prev_avoid_vel_cms) / dt_s;
    const float length = accel.length();
    if (length > max_cmss) {
        modified = _prev_avoid_vel_cms + accel * (max_cmss * dt_s / length);
    }
    // Stores the value after limiting, so the next call continues from what this one handed out.
    _prev_avoid_vel_cms = modified;
}

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

void QV_Avoid::adjust_speed(float kP, float accel_max_m_s2, float heading_rad, float &speed_m_s,
                            float dt_s)
{
    if (enabled.get() == 0) {
        return;
    }
    // The signed speed becomes a velocity in cm/s, so that adjust_velocity can do the work, and
    // its length is turned back into m/s afterwards. Heading 0 at 2 m/s gives (200, 0).
    Vector3<float> desired(cosf(heading_rad) * speed_m_s * 100.0f,
                           sinf(heading_rad) * speed_m_s * 100.0f, 0.0f);
    bool backing_up = false;
    adjust_velocity(desired, backing_up, kP, accel_max_m_s2 * 100.0f, 0.0f, 0.0f, dt_s);
    const float magnitude = sqrtf(desired.x * desired.x + desired.y * desired.y) * 0.01f;
    // The magnitude has lost its sign. Normally the request supplies it; when backing up, the
    // result may point against the heading whatever was asked, so its bearing decides.
    const bool negative =
        backing_up ? backing_up_reverses(heading_rad, Vector2<float>(desired.x, desired.y))
                   : speed_m_s <= -EPS;
    speed_m_s = negative ? -magnitude : magnitude;
}

bool QV_Avoid::backing_up_reverses(float heading_rad, const Vector2<float> &vel)
{
    // More than 90° off the heading either way, the difference wrapped:
    // -179° against 179° is 2° apart, forward.
    const float bearing_deg = atan2f(vel.y, vel.x) * RAD_TO_DEG_F;
    return std::fabs(wrap_180(bearing_deg - heading_rad * RAD_TO_DEG_F)) > 90.0f;
}

// Works in a fixed order on desired_cms: fence limits, then the back-away push, then the
// acceleration limit, then the time stamp and the log. backing_up is set here but not cleared, so
// the caller has to start it at false.
void QV_Avoid::adjust_velocity(Vector3<float> &desired_cms, bool &backing_up, float kP,
                               float accel_cmss, float kP_z, float accel_z_cmss, float dt_s)
{
    (void)kP_z;
    (void)accel_z_cmss;
    if (enabled.get() == 0) {
        return;
    }
    // The request is kept unaltered because the acceleration limit, the test for a change and the
    // log all compare against it.
    const Vector3<float> incoming = desired_cms;
    Quadrants quadrants;
    if (_proximity_enabled && (enabled.get() & ENABLE_PROXIMITY) != 0 && _proximity_alt_enabled) {
        // No proximity sensors: nothing to back away from.
        quadrants.add(Vector2<float>());
    }
    Vector2<float> fence_backup;
    adjust_velocity_fence(kP, accel_cmss, desired_cms, fence_backup, dt_s);
    quadrants.add(fence_backup);

    Vector2<float> back = quadrants.sum();
    // Pushes from above and below offset each other: 50 up and -50 down leave nothing to do.
    const float back_z = quadrants.up + quadrants.down;
    const float backup_cms = backup_speed.get() * 100.0f;
    // A backup_speed of 0 turns horizontal backing away off, while the speed limits of the fence
    // step stay in force.
    if (!back.is_zero() && backup_cms >= EPS) {
        backing_up = true;
        back.limit_length(backup_cms);
        float *const axes[2] = {&desired_cms.x, &desired_cms.y};
        const float parts[2] = {back.x, back.y};
        // Each axis takes the push unless the request already moves faster the same way: a push of
        // 50 turns -30 into 50 and leaves 80 alone.
        for (int i = 0; i < 2; i++) {
            if (std::fabs(parts[i]) < EPS) {
                continue;
            }
            *axes[i] = parts[i] > 0.0f ? fmaxf(*axes[i], parts[i]) : fminf(*axes[i], parts[i]);
        }
    }
    const float backup_z_cms = backup_speed_z.get() * 100.0f;
    if (std::fabs(back_z) >= EPS && backup_z_cms >= EPS) {
        backing_up = true;
        // Clamped for either sign: with 75 cm/s allowed, 120 becomes 75 and -120 becomes -75.
        const float z = back_z > backup_z_cms ? backup_z_cms
                                              : (back_z < -backup_z_cms ? -backup_z_cms : back_z);
        desired_cms.z = z > 0.0f ? fmaxf(desired_cms.z, z) : fminf(desired_cms.z, z);
    }

    // Has to come before the stamp below is renewed, because limit_accel reads the old one to tell
    // a new intervention from a continuing one.
    limit_accel(incoming, desired_cms, dt_s);

    const uint32_t now = _services.now_ms();
    if (!(desired_cms == incoming)) {
        // Zero is kept for no limit so far, so a change at clock 0 is stamped as 1.
        _last_limit_time_ms = now != 0 ? now : 1;
    }
    if (limits_active()) {
        // The first record goes out at once, as _last_log_ms is 0; later ones are spaced by
        // LOG_INTERVAL_MS while the window lasts.
        if (_last_log_ms == 0 || now - _last_log_ms > LOG_INTERVAL_MS) {
            _services.write_simple_avoidance(1, incoming * 0.01f, desired_cms * 0.01f, backing_up);
            _last_log_ms = now != 0 ? now : 1;
        }
    } else if (_last_log_ms != 0) {
        // The window has closed after at least one record, so one with state 0 marks the end.
        // Clearing _last_log_ms keeps it from being repeated.
        _services.write_simple_avoidance(0, incoming * 0.01f, desired_cms * 0.01f, backing_up);
        _last_log_ms = 0;
    }
}

// ---------------------------------------------------------------------------
// The fence step
// ---------------------------------------------------------------------------

void QV_Avoid::adjust_velocity_fence(float kP, float accel_cmss, Vector3<float> &desired_cms,
                                     Vector2<float> &backup_cms, float dt_s)
{
    // Cleared ahead of the early return, so that the caller does not add a push left over from
    // elsewhere.
    backup_cms.zero();
    if ((enabled.get() & ENABLE_FENCE) == 0 || HK::fence() == nullptr) {
        return;
    }
    // The cap makes the fence count on gentler braking than the caller may allow, which lengthens
    // the stopping distance and starts the limiting earlier.
    const float accel = accel_cmss < FENCE_ACCEL_MAX_CMSS ? accel_cmss : FENCE_ACCEL_MAX_CMSS;
    Vector2<float> vel(desired_cms.x, desired_cms.y);
    Quadrants quadrants;
    // The four steps share one vel, each starting from what the one before left, and their pushes
    // meet in one set of quadrants.
    adjust_velocity_circle_fence(kP, accel, vel, quadrants, dt_s);
    adjust_velocity_polygons(kP, accel, vel, quadrants, dt_s);
    adjust_velocity_inclusion_circles(kP, accel, vel, quadrants, dt_s);
    adjust_velocity_exclusion_circles(kP, accel, vel, quadrants, dt_s);
    backup_cms = quadrants.sum();
    desired_cms.x = vel.x;
    desired_cms.y = vel.y;
}

void QV_Avoid::adjust_velocity_circle_fence(float kP, float accel_cmss, Vector2<float> &vel,
                                            Quadrants &quadrants, float dt_s)
{
    const QV_Fence &fence = *HK::fence();
    if ((fence.get_enabled_fences() & QV_Fence::TYPE_CIRCLE) == 0 ||
        (fence.get_breaches() & QV_Fence::TYPE_CIRCLE) != 0) {
        return;
    }
    const float speed = vel.length();
    Vector2<float> pos;
    // Measured from home, the centre of this circle, so the length of pos is the distance from the
    // centre. The polygons and stored circles use a position from the origin instead.
    if (speed < EPS || !_services.get_position_NE_home_cm(pos)) {
        return;
    }
    const float radius = fence.circle_radius_m.get() * 100.0f;
    const float margin = fence.margin_m.get() * 100.0f;
    const float dist = pos.length();
    // A margin wider than the radius leaves no room to move in, and a vehicle beyond the radius
    // has no inside limit to keep. Both cases leave vel alone.
    if (radius < margin || dist > radius) {
        return;
    }
    const float to_boundary = radius - dist;
    // With radius 10000, margin 200 and dist 9900, 100 cm remain to the boundary. The margin is
    // entered by 100, which sets the push back towards home.
    if (to_boundary - margin <= -EPS) {
        calc_backup_velocity_2D(kP, accel_cmss, quadrants, margin - to_boundary, pos, dt_s);
    }
    const float stopping = get_stopping_distance(kP, accel_cmss, speed);
    const float limit_radius = radius - margin;
    if (behavior.get() == BEHAVIOR_SLIDE) {
        // vel / speed is the direction of travel, so this is where the vehicle would come to rest
        // if it braked now.
        const Vector2<float> stop_point = pos + vel * (stopping / speed);
        const float stop_dist = stop_point.length();
        if (stop_dist <= limit_radius) {
            return;
        }
        // The resting point is drawn back onto the limit circle and the velocity aimed at it. With
        // limit radius 800, pos (600, 0) and stop_point (600, 800), which is 1000 out, target is
        // (480, 640) and dir (-120, 640), nearly along the circle.
        const Vector2<float> target = stop_point * (limit_radius / stop_dist);
        const Vector2<float> dir = target - pos;
        const float length = dir.length();
        if (length < EPS) {
            return;
        }
        const float max_speed = get_max_speed(kP, accel_cmss, length, dt_s);
        // The lower of the present and the allowed speed is used, so turning along the circle does
        // not speed the vehicle up.
        vel = dir * ((speed < max_speed ? speed : max_speed) / length);
    } else if (behavior.get() == BEHAVIOR_STOP) {
        // Reaches past the braking distance by the margin and STOP_LOOKAHEAD_CM, so that a
        // crossing is found before braking has to begin.
        const Vector2<float> stop_point =
            pos + vel * ((margin + STOP_LOOKAHEAD_CM + stopping) / speed);
        if (dist >= limit_radius) {
            // In the margin: only inward motion stays.
            if (stop_point.length() >= dist) {
                vel.zero();
            }
            return;
        }
        scale_to_circle_crossing(kP, accel_cmss, vel, speed, pos, stop_point, Vector2<float>(),
                                 limit_radius, false, dt_s);
    }
}

void QV_Avoid::adjust_velocity_polygons(float kP, float accel_cmss, Vector2<float> &vel,
                                        Quadrants &quadrants, float dt_s)
{
    const QV_Fence &fence = *HK::fence();
    if ((fence.get_enabled_fences() & QV_Fence::TYPE_POLYGON) == 0) {
        return;
    }
    Vector2<float> pos;
    if (!_services.get_position_NE_origin_cm(pos)) {
        return;
    }
    const QV_PolyFence_loader &loader = fence.polyfence();
    for (uint8_t i = 0; i < loader.num_inclusion_polygons(); i++) {
        uint8_t count = 0;
        const Vector2<float> *points = loader.get_inclusion_polygon(i, count);
        adjust_velocity_polygon(true, points, count, pos, kP, accel_cmss, vel, quadrants, dt_s);
    }
    for (uint8_t i = 0; i < loader.num_exclusion_polygons(); i++) {
        uint8_t count = 0;
        const Vector2<float> *points = loader.get_exclusion_polygon(i, count);
        adjust_velocity_polygon(false, points, count, pos, kP, accel_cmss, vel, quadrants, dt_s);
    }
}

// Works on the copies safe_vel and local and hands them over after the last edge. A return from
// inside the loop therefore leaves vel and quadrants as they came in.
void QV_Avoid::adjust_velocity_polygon(bool stay_inside, const Vector2<float> *points,
                                       uint8_t count, const Vector2<float> &pos, float kP,
                                       float accel_cmss, Vector2<float> &vel, Quadrants &quadrants,
                                       float dt_s)
{
    if (points == nullptr || count < 3) {
        return;
    }
    const bool outside = Polygon_outside(pos, points, count);
    // True in two cases: an inclusion polygon with pos outside it, and an exclusion polygon with
    // pos inside it.
    if (stay_inside == outside) {
        return; // on the wrong side already: the fence check's business
    }
    const QV_Fence &fence = *HK::fence();
    const float margin = fmaxf(fence.margin_m.get() * 100.0f, 0.0f);
    const float speed = vel.length();
    const bool moving = !vel.is_zero();
    Vector2<float> stop_point = pos;
    // At rest the speed would be a zero divisor. The edges are still visited, so a standing
    // vehicle inside the margin is backed away.
    if (moving) {
        const float stopping = get_stopping_distance(kP, accel_cmss, speed);
        stop_point = pos + vel * ((margin + STOP_LOOKAHEAD_CM + stopping) / speed);
    }
    Vector2<float> safe_vel = vel;
    Quadrants local;
    for (uint8_t i = 0; i < count; i++) {
        // The index wraps at the end: with 4 points, i = 3 pairs points[3] with points[0] and
        // closes the polygon.
        const Vector2<float> &start = points[i + 1 < count ? i + 1 : 0];
        const Vector2<float> &end = points[i];
        const Vector2<float> closest = Vector2<float>::closest_point(pos, start, end);
        const Vector2<float> to_edge = closest - pos;
        const float dist = to_edge.length();
        // In a corner two edges can push at once, and local merges them by quadrant.
        if (dist - margin <= -EPS) {
            calc_backup_velocity_2D(kP, accel_cmss, local, margin - dist, to_edge, dt_s);
        }
        if (!moving) {
            continue;
        }
        if (behavior.get() == BEHAVIOR_SLIDE) {
            if (dist < EPS) {
                return; // on the edge: no direction to slide along
            }
            // Each edge clips the motion towards its own nearest point and leaves the motion along
            // it. Inside the margin the distance passed is 0.
            limit_velocity_2D(kP, accel_cmss, safe_vel, to_edge / dist, fmaxf(dist - margin, 0.0f),
                              dt_s);
        } else if (behavior.get() == BEHAVIOR_STOP) {
            Vector2<float> hit;
            // An edge limits the speed just when the path to stop_point crosses it; passing
            // alongside does not count.
            if (Vector2<float>::segment_intersection(pos, stop_point, start, end, hit)) {
                const Vector2<float> to_hit = hit - pos;
                const float d = to_hit.length();
                if (d < EPS) {
                    return;
                }
                if (d <= margin) {
                    safe_vel.zero();
                } else {
                    // to_hit lies along the direction of travel, so this slows the vehicle without
                    // turning it.
                    limit_velocity_2D(kP, accel_cmss, safe_vel, to_hit / d, fmaxf(d - margin, 0.0f),
                                      dt_s);
                }
            }
        }
    }
    vel = safe_vel;
    // Passing through add again drops the quadrants that hold zero.
    for (const Vector2<float> &q : local.q) {
        quadrants.add(q);
    }
}

void QV_Avoid::adjust_velocity_inclusion_circles(float kP, float accel_cmss, Vector2<float> &vel,
                                                 Quadrants &quadrants, float dt_s)
{
    const QV_Fence &fence = *HK::fence();
    const QV_PolyFence_loader &loader = fence.polyfence();
    // Stored circles follow the polygon bit of the enabled fences; the circle bit belongs to the
    // one around home.
    if (loader.num_inclusion_circles() == 0 ||
        (fence.get_enabled_fences() & QV_Fence::TYPE_POLYGON) == 0) {
        return;
    }
    Vector2<float> pos;
    if (!_services.get_position_NE_origin_cm(pos)) {
        return;
    }
    const float margin = fence.margin_m.get() * 100.0f;
    const float speed = vel.length();
    // An offset and not a point, because it is added to the vehicle's place relative to each
    // circle's centre in turn. At rest it stays zero.
    Vector2<float> stop_offset;
    if (speed >= EPS) {
        const float stopping = get_stopping_distance(kP, accel_cmss, speed);
        stop_offset = behavior.get() == BEHAVIOR_SLIDE
                          ? vel * (stopping / speed)
                          : vel * ((margin + STOP_LOOKAHEAD_CM + stopping) / speed);
    }
    Quadrants local;
    for (uint8_t i = 0; i < loader.num_inclusion_circles(); i++) {
        Vector2<float> centre;
        float radius_m = 0.0f;
        if (!loader.get_inclusion_circle(i, centre, radius_m)) {
            continue;
        }
        const float radius = radius_m * 100.0f;
        const Vector2<float> pos_c = pos - centre;
        const float dist_sq = pos_c.length_squared();
        // A circle the vehicle is not in is passed over, and comparing squares settles that before
        // a root is taken.
        if (dist_sq > radius * radius) {
            continue;
        }
        const float limit_radius = radius - margin;
        if (limit_radius <= -EPS) {
            // The margin does not fit inside this circle (the arming check
            // refuses it): no back-away from any circle.
            return;
        }
        const float dist = sqrtf(dist_sq);
        // With a limit radius of 800 and dist 900 the distance passed is -100, of which the size
        // counts. pos_c points outward, so the push goes towards the centre.
        if (limit_radius - dist <= -EPS) {
            calc_backup_velocity_2D(kP, accel_cmss, local, limit_radius - dist, pos_c, dt_s);
        }
        if (speed < EPS) {
            continue;
        }
        const Vector2<float> stop_point = pos_c + stop_offset;
        const float stop_dist = stop_point.length();
        if (behavior.get() == BEHAVIOR_SLIDE) {
            if (stop_dist > limit_radius && stop_dist >= EPS) {
                const Vector2<float> target = stop_point * (limit_radius / stop_dist);
                const Vector2<float> dir = target - pos_c;
                const float length = dir.length();
                if (length >= EPS) {
                    const float max_speed = get_max_speed(kP, accel_cmss, length, dt_s);
                    vel = dir * ((speed < max_speed ? speed : max_speed) / length);
                }
            }
        } else if (behavior.get() == BEHAVIOR_STOP) {
            if (dist >= limit_radius) {
                if (stop_dist >= dist) {
                    vel.zero();
                    // No further circle can lower a velocity of zero. The pushes gathered up to
                    // here are still handed on below.
                    break;
                }
            } else {
                // The positions are relative to this circle's centre already, so the circle sits
                // at the origin.
                scale_to_circle_crossing(kP, accel_cmss, vel, speed, pos_c, stop_point,
                                         Vector2<float>(), limit_radius, false, dt_s);
            }
        }
    }
    for (const Vector2<float> &q : local.q) {
        quadrants.add(q);
    }
}

void QV_Avoid::adjust_velocity_exclusion_circles(float kP, float accel_cmss, Vector2<float> &vel,
                                                 Quadrants &quadrants, float dt_s)
{
    const QV_Fence &fence = *HK::fence();
    const QV_PolyFence_loader &loader = fence.polyfence();
    if (loader.num_exclusion_circles() == 0 ||
        (fence.get_enabled_fences() & QV_Fence::TYPE_POLYGON) == 0) {
        return;
    }
    Vector2<float> pos;
    if (!_services.get_position_NE_origin_cm(pos)) {
        return;
    }
    const float margin = fence.margin_m.get() * 100.0f;
    const float speed = vel.length();
    Vector2<float> stop_offset;
    // Sliding works from the direction to the centre and needs no stop point, so the offset is
    // filled in for stopping alone.
    if (speed >= EPS && behavior.get() == BEHAVIOR_STOP) {
        const float stopping = get_stopping_distance(kP, accel_cmss, speed);
        stop_offset = vel * ((margin + STOP_LOOKAHEAD_CM + stopping) / speed);
    }
    // Every circle counts: one smaller than the margin (a post) is kept at
    // its radius plus the margin like any other.
    for (uint8_t i = 0; i < loader.num_exclusion_circles(); i++) {
        Vector2<float> centre;
        float radius_m = 0.0f;
        if (!loader.get_exclusion_circle(i, centre, radius_m)) {
            continue;
        }
        const float radius = radius_m * 100.0f;
        const Vector2<float> to_centre = centre - pos;
        const float dist_centre = to_centre.length();
        if (dist_centre < radius) {
            continue; // inside: the fence check's business
        }
        const float to_boundary = dist_centre - radius;
        if (to_boundary - margin <= -EPS) {
            calc_backup_velocity_2D(kP, accel_cmss, quadrants, margin - to_boundary, to_centre,
                                    dt_s);
        }
        if (speed < EPS) {
            continue;
        }
        if (behavior.get() == BEHAVIOR_SLIDE) {
            // A stored radius of 0 with the vehicle on the centre gets this far, and the division
            // needs a length.
            if (dist_centre >= EPS) {
                // Treats the circle as a wall square to the line to its centre, so the motion past
                // it is kept.
                limit_velocity_2D(kP, accel_cmss, vel, to_centre / dist_centre,
                                  fmaxf(to_boundary - margin, 0.0f), dt_s);
            }
        } else if (behavior.get() == BEHAVIOR_STOP) {
            const Vector2<float> stop_point = pos + stop_offset;
            // Already within the margin, vel is zeroed when the path ends no farther from the
            // centre than the vehicle is now. With radius 50, margin 200 and the centre 240 away,
            // a stop point 200 from the centre halts it and one 300 away does not.
            if (dist_centre < radius + margin) {
                if ((stop_point - centre).length() <= dist_centre) {
                    vel.zero();
                    break;
                }
            } else {
                // The vehicle is outside the ring, here 50 + 200 = 250 cm from the centre, so the
                // braking distance runs to the first crossing, the entry.
                scale_to_circle_crossing(kP, accel_cmss, vel, speed, pos, stop_point, centre,
                                         radius + margin, true, dt_s);
            }
        }
    }
}
