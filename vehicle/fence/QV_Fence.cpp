// The fence checks, arming check and destination test.
#include "vehicle/fence/QV_Fence.hpp"

#include <cmath>
#include <cstddef>

QV_Fence *QV_Fence::_singleton = nullptr;

// Members described by offset; the class is not standard layout, which
// offsetof supports here for plain data members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The altitude, auto-enable, option and return settings belong to other
// vehicle kinds: hidden from ground stations, their values still apply.
const HK_Param::GroupInfo QV_Fence::var_info[] = {
    {"ENABLE", offsetof(QV_Fence, enabled_param), {0.0f}, 0, 0, HK_PARAM_INT8},
    {"TYPE", offsetof(QV_Fence, type), {6.0f}, 0, 1, HK_PARAM_INT8},
    {"ACTION", offsetof(QV_Fence, action), {1.0f}, 0, 2, HK_PARAM_INT8},
    {"ALT_MAX", offsetof(QV_Fence, alt_max_m), {100.0f}, HK_Param::FLAG_HIDDEN, 3, HK_PARAM_FLOAT},
    {"RADIUS", offsetof(QV_Fence, circle_radius_m), {300.0f}, 0, 4, HK_PARAM_FLOAT},
    {"MARGIN", offsetof(QV_Fence, margin_m), {2.0f}, 0, 5, HK_PARAM_FLOAT},
    {"TOTAL", offsetof(QV_Fence, total), {0.0f}, 0, 6, HK_PARAM_INT8},
    {"ALT_MIN", offsetof(QV_Fence, alt_min_m), {-10.0f}, HK_Param::FLAG_HIDDEN, 7, HK_PARAM_FLOAT},
    {"RET_RALLY", offsetof(QV_Fence, ret_rally), {0.0f}, HK_Param::FLAG_HIDDEN, 8, HK_PARAM_INT8},
    {"RET_ALT", offsetof(QV_Fence, ret_altitude), {0.0f}, HK_Param::FLAG_HIDDEN, 9, HK_PARAM_INT16},
    {"AUTOENABLE",
     offsetof(QV_Fence, auto_enable),
     {0.0f},
     HK_Param::FLAG_HIDDEN,
     10,
     HK_PARAM_INT8},
    {"OPTIONS", offsetof(QV_Fence, options), {1.0f}, HK_Param::FLAG_HIDDEN, 11, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

QV_Fence::QV_Fence(QV_FenceServices &services)
    : _services(services), _poly_loader(total, options, services)
{
    // Runs after the member initialisers, so the loader has already been constructed when the
    // parameters receive their defaults.
    HK_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

QV_Fence::~QV_Fence()
{
    // Only the registered object clears the pointer, so destroying an older fence does not
    // unregister a newer one.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

QV_Fence *HK::fence()
{
    return QV_Fence::get_singleton();
}

// ---------------------------------------------------------------------------
// Enable and disable
// ---------------------------------------------------------------------------

void QV_Fence::enable(bool on)
{
    if (on) {
        // The old state is tested before the parameter is written at the end, so an event is
        // logged only on a real change.
        if (!enabled()) {
            _services.log_event(EVENT_FENCE_ENABLED);
        }
        // Done even when the fence was already on, which brings back a floor that was switched off
        // by itself.
        enable_floor();
    } else {
        if (enabled()) {
            _services.log_event(EVENT_FENCE_DISABLED);
        }
        // Once the fence is off, check() can return before the code that clears breaches, so a
        // breach left here could persist and keep pre_arm_check() failing.
        clear_breach(TYPE_ALT_MAX | TYPE_CIRCLE | TYPE_POLYGON | TYPE_ALT_MIN);
        disable_floor();
    }
    enabled_param.set(on ? 1 : 0);
}

void QV_Fence::enable_floor()
{
    if (!_floor_enabled) {
        _services.log_event(EVENT_FLOOR_ENABLED);
    }
    _floor_enabled = true;
}

void QV_Fence::disable_floor()
{
    if (_floor_enabled) {
        _services.log_event(EVENT_FLOOR_DISABLED);
    }
    _floor_enabled = false;
    // check() skips the minimum altitude test while the floor is off, so nothing there would clear
    // this breach.
    clear_breach(TYPE_ALT_MIN);
}

bool QV_Fence::present() const
{
    const uint8_t t = uint8_t(type.get());
    if ((t & (TYPE_ALT_MAX | TYPE_CIRCLE | TYPE_ALT_MIN)) != 0) {
        return true;
    }
    // Polygons count only when some are stored: type 4 with an empty loader is not present, while
    // type 6 is present through its circle bit.
    return (t & TYPE_POLYGON) != 0 && _poly_loader.has_fences();
}

uint8_t QV_Fence::get_enabled_fences() const
{
    return (enabled() || auto_enable.get() != 0) ? uint8_t(type.get()) : 0;
}

void QV_Fence::manual_recovery_start()
{
    if (_breached_fences == 0) {
        return;
    }
    const uint32_t now = _services.now_ms();
    // Zero means that no recovery is running, so a clock reading of 0 is stored as 1.
    _manual_recovery_start_ms = now != 0 ? now : 1;
}

// ---------------------------------------------------------------------------
// Breach checks
// ---------------------------------------------------------------------------

void QV_Fence::read_position()
{
    // Kept from the last cycle while there is no position relative to home.
    Vector3<float> ned_m;
    if (_services.get_relative_position_NED_home(ned_m)) {
        // Down is positive in this frame, hence the sign change. A position of (30, 40, -15) gives
        // an altitude of 15 m and a home distance of 50 m, height left out.
        _curr_alt_m = -ned_m.z;
        _home_distance_m = sqrtf(ned_m.x * ned_m.x + ned_m.y * ned_m.y);
    }
}

void QV_Fence::record_breach(uint8_t fence_type)
{
    // Tested before the new bit is set below: only the step from no breach to some breach sets the
    // time and may request a status. A second fence breached meanwhile just adds its bit and
    // raises the count.
    if (_breached_fences == 0) {
        const uint32_t now = _services.now_ms();
        _breach_time_ms = now;
        // The flag lets the first request through even within the first second of the clock, when
        // the zero start value would otherwise hold it back. The unsigned difference stays right
        // when the millisecond clock wraps.
        if (!_notified || now - _last_notify_ms > NOTIFY_INTERVAL_MS) {
            _notified = true;
            _last_notify_ms = now;
            _services.request_fence_status();
        }
    }
    // Stops at the limit so that the 16-bit count cannot wrap round to zero.
    if (_breach_count < BREACH_COUNT_MAX) {
        _breach_count++;
    }
    _breached_fences |= fence_type;
}

void QV_Fence::clear_breach(uint8_t fence_type)
{
    _breached_fences &= uint8_t(~fence_type);
    // The repeat threshold and depth go with the bit, so get_breach_distance() does not report an
    // old depth and the next breach starts afresh. Polygons keep neither value. The count and time
    // of the last breach are left alone.
    if ((fence_type & TYPE_ALT_MAX) != 0) {
        _alt_max_backup_m = 0.0f;
        _alt_max_breach_distance_m = 0.0f;
    }
    if ((fence_type & TYPE_ALT_MIN) != 0) {
        _alt_min_backup_m = 0.0f;
        _alt_min_breach_distance_m = 0.0f;
    }
    if ((fence_type & TYPE_CIRCLE) != 0) {
        _circle_backup_m = 0.0f;
        _circle_breach_distance_m = 0.0f;
    }
}

bool QV_Fence::check_alt_max()
{
    if ((type.get() & TYPE_ALT_MAX) == 0) {
        return false;
    }
    if (_curr_alt_m >= alt_max_m.get()) {
        // The depth is refreshed on every pass, even when nothing new is reported.
        _alt_max_breach_distance_m = _curr_alt_m - alt_max_m.get();
        // Reports the first crossing, then again only when the vehicle has gone a further 20 m.
        // With a limit of 100, an altitude of 101 is reported and sets the threshold to 121; 110
        // only updates the depth to 10; 121 is reported again and moves the threshold to 141.
        if ((_breached_fences & TYPE_ALT_MAX) == 0 ||
            (_alt_max_backup_m != 0.0f && _curr_alt_m >= _alt_max_backup_m)) {
            record_breach(TYPE_ALT_MAX);
            _alt_max_backup_m = _curr_alt_m + BACKUP_DISTANCE_M;
            return true;
        }
        return false;
    }
    if ((_breached_fences & TYPE_ALT_MAX) != 0) {
        clear_breach(TYPE_ALT_MAX);
    }
    return false;
}

bool QV_Fence::check_alt_min()
{
    if ((type.get() & TYPE_ALT_MIN) == 0) {
        return false;
    }
    if (_curr_alt_m <= alt_min_m.get()) {
        _alt_min_breach_distance_m = alt_min_m.get() - _curr_alt_m;
        // Mirrors the maximum, with the threshold moving down: with a limit of -10, an altitude of
        // -12 is a breach 2 m deep and the next report comes at -32.
        if ((_breached_fences & TYPE_ALT_MIN) == 0 ||
            (_alt_min_backup_m != 0.0f && _curr_alt_m <= _alt_min_backup_m)) {
            record_breach(TYPE_ALT_MIN);
            _alt_min_backup_m = _curr_alt_m - BACKUP_DISTANCE_M;
            return true;
        }
        return false;
    }
    if ((_breached_fences & TYPE_ALT_MIN) != 0) {
        clear_breach(TYPE_ALT_MIN);
    }
    return false;
}

bool QV_Fence::check_circle()
{
    if ((type.get() & TYPE_CIRCLE) == 0) {
        return false;
    }
    if (_home_distance_m >= circle_radius_m.get()) {
        _circle_breach_distance_m = _home_distance_m - circle_radius_m.get();
        // Same scheme over horizontal distance: with a radius of 300, reaching 305 is reported
        // with a depth of 5 and the next report comes at 325. Being exactly on the radius already
        // counts as a breach.
        if ((_breached_fences & TYPE_CIRCLE) == 0 ||
            (_circle_backup_m != 0.0f && _home_distance_m >= _circle_backup_m)) {
            record_breach(TYPE_CIRCLE);
            _circle_backup_m = _home_distance_m + BACKUP_DISTANCE_M;
            return true;
        }
        return false;
    }
    if ((_breached_fences & TYPE_CIRCLE) != 0) {
        clear_breach(TYPE_CIRCLE);
    }
    return false;
}

bool QV_Fence::check_polygon()
{
    if ((type.get() & TYPE_POLYGON) == 0) {
        return false;
    }
    if (_poly_loader.breached()) {
        // With no depth to measure, a polygon breach is reported once and not again until the
        // vehicle has been back inside.
        if ((_breached_fences & TYPE_POLYGON) == 0) {
            record_breach(TYPE_POLYGON);
            return true;
        }
        return false;
    }
    if ((_breached_fences & TYPE_POLYGON) != 0) {
        clear_breach(TYPE_POLYGON);
    }
    return false;
}

uint8_t QV_Fence::check()
{
    const uint8_t selected = uint8_t(type.get());
    // Types that left FENCE_TYPE are no longer breached.
    clear_breach(uint8_t(_breached_fences & ~selected));
    // A non-zero auto-enable setting keeps the checks running even while the enable parameter is
    // 0, the same condition as in get_enabled_fences().
    if ((!enabled() && auto_enable.get() == 0) || selected == 0) {
        return 0;
    }
    if (_manual_recovery_start_ms != 0) {
        // During the window the breach mask and depths stay frozen, as no check runs. A start at
        // 5000 ms silences calls up to 14999. Afterwards a fence still breached is not new, so an
        // altitude or circle breach is reported again only past its 20 m threshold.
        if (_services.now_ms() - _manual_recovery_start_ms < MANUAL_RECOVERY_MS) {
            return 0;
        }
        _manual_recovery_start_ms = 0;
    }
    // Has to come before the altitude and circle checks, which work on the stored altitude and
    // home distance.
    read_position();
    uint8_t ret = 0;
    // The result holds only what was reported in this call; fences that merely remain breached are
    // found through get_breaches().
    if (check_alt_max()) {
        ret |= TYPE_ALT_MAX;
    }
    if (_floor_enabled && check_alt_min()) {
        ret |= TYPE_ALT_MIN;
    }
    if (check_circle()) {
        ret |= TYPE_CIRCLE;
    }
    if (check_polygon()) {
        ret |= TYPE_POLYGON;
    }
    return ret;
}

float QV_Fence::get_breach_distance(uint8_t types) const
{
    // Starting from zero means that a polygon-only request, or types without a breach, give 0.
    // Depths of 3 m in altitude and 5 m at the circle give 5.
    float deepest = 0.0f;
    if ((types & TYPE_ALT_MAX) != 0 && _alt_max_breach_distance_m > deepest) {
        deepest = _alt_max_breach_distance_m;
    }
    if ((types & TYPE_ALT_MIN) != 0 && _alt_min_breach_distance_m > deepest) {
        deepest = _alt_min_breach_distance_m;
    }
    if ((types & TYPE_CIRCLE) != 0 && _circle_breach_distance_m > deepest) {
        deepest = _circle_breach_distance_m;
    }
    return deepest;
}

// ---------------------------------------------------------------------------
// Arming and destinations
// ---------------------------------------------------------------------------

bool QV_Fence::pre_arm_check(const char *&fail_msg) const
{
    fail_msg = nullptr;
    // The first failing test supplies the message, so the order of the tests decides what the user
    // sees. This one also catches polygons selected with none stored.
    if (enabled() && !present()) {
        fail_msg = "Fences enabled, but none selected";
        return false;
    }
    // A fence that is off and not auto-enabled ends the check here, so its other settings cannot
    // block arming.
    if (!enabled() && auto_enable.get() == 0) {
        return true;
    }
    const uint8_t t = uint8_t(type.get());
    if (t == 0) {
        return true;
    }
    if ((t & (TYPE_CIRCLE | TYPE_POLYGON)) != 0) {
        Vector3<float> ned_m;
        // Only the success of the call matters; the position itself is not used.
        if (!_services.get_relative_position_NED_home(ned_m)) {
            fail_msg = "Fence requires position";
            return false;
        }
    }
    if ((t & TYPE_POLYGON) != 0) {
        if (!_poly_loader.loaded()) {
            fail_msg = "Fences invalid";
            return false;
        }
        // The margin has to fit inside every inclusion circle.
        if (!_poly_loader.check_inclusion_circle_margin(margin_m.get())) {
            fail_msg = "Margin is less than inclusion circle radius";
            return false;
        }
    }
    // Checked whatever FENCE_TYPE is. The text names the sound condition
    // the other way round (the radius must be at least the margin); users
    // and ground stations match it as it is.
    if (circle_radius_m.get() < 0.0f) {
        fail_msg = "Invalid FENCE_RADIUS value";
        return false;
    }
    // Equality passes: a radius of 2 with a margin of 2 is accepted, a radius of 1 is not.
    if (circle_radius_m.get() < margin_m.get()) {
        fail_msg = "FENCE_MARGIN is less than FENCE_RADIUS";
        return false;
    }
    // The altitude limits only matter to a vehicle with an altitude fence.
    const bool altitude_fence = (t & (TYPE_ALT_MAX | TYPE_ALT_MIN)) != 0;
    if (altitude_fence) {
        if (alt_max_m.get() < 0.0f) {
            fail_msg = "Invalid FENCE_ALT_MAX value";
            return false;
        }
        if (alt_min_m.get() < -100.0f) {
            fail_msg = "Invalid FENCE_ALT_MIN value";
            return false;
        }
    }
    // Relies on the mask left by check(), as no position is compared with the fences here.
    if (_breached_fences != 0) {
        fail_msg = "vehicle outside fence";
        return false;
    }
    if (margin_m.get() < 0.0f) {
        fail_msg = "Invalid FENCE_MARGIN value";
        return false;
    }
    if (altitude_fence) {
        if (alt_max_m.get() < alt_min_m.get()) {
            fail_msg = "FENCE_ALT_MAX < FENCE_ALT_MIN";
            return false;
        }
        // The margin is taken from both ends and must leave some height between them. Limits of
        // 100 and -10 with a margin of 2 leave 110 against 4 and pass; limits of 5 and 1 leave 4
        // against 4 and fail.
        if (alt_max_m.get() - alt_min_m.get() <= 2.0f * margin_m.get()) {
            fail_msg = "FENCE_MARGIN too big";
            return false;
        }
    }
    return true;
}

bool QV_Fence::check_destination_within_fence(const Location &loc) const
{
    // Zero when the fence is neither on nor auto-enabled, which skips every test below and accepts
    // the destination.
    const uint8_t fences = get_enabled_fences();
    if ((fences & (TYPE_ALT_MAX | TYPE_ALT_MIN)) != 0) {
        int32_t alt_above_home_cm = 0;
        // When the altitude cannot be expressed above home, the altitude limits are skipped and
        // the other fences still decide.
        if (loc.get_alt_cm(Location::AltFrame::ABOVE_HOME, alt_above_home_cm)) {
            const float alt_m = float(alt_above_home_cm) * 0.01f;
            if ((fences & TYPE_ALT_MAX) != 0 && alt_m > alt_max_m.get()) {
                return false;
            }
            if ((fences & TYPE_ALT_MIN) != 0 && alt_m < alt_min_m.get()) {
                return false;
            }
        }
    }
    if ((fences & TYPE_CIRCLE) != 0) {
        Location home;
        // Without a home there is no centre to measure from, so the circle is skipped. A point
        // exactly on the radius is accepted.
        if (_services.get_home(home) && home.get_distance(loc) > circle_radius_m.get()) {
            return false;
        }
    }
    if ((fences & TYPE_POLYGON) != 0 && _poly_loader.breached(loc)) {
        return false;
    }
    return true;
}
