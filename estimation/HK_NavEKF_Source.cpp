/*
 * Answers which sensor feeds each part of the navigation estimate, using the three source sets
 * held as parameters. The constructor loads the defaults through var_info, setPosVelYawSourceSet
 * picks the active set, and the get functions turn that set's raw numbers into enum values. The
 * use and have functions can widen a velocity question to the other sets when an option bit is on,
 * while the enabled functions scan the three sets whichever is active. pre_arm_check collects what
 * the sets need and compares it with the sensors reported by the data access layer or by an
 * override.
 */
#include "estimation/HK_NavEKF_Source.hpp"

#include "core/logger/HK_Logger.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "hal/HK_HAL.hpp"

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// An offset into an array element lets one flat table reach the fields of every set. The warning
// is silenced because offsetof is only conditionally supported on a type that is not
// standard-layout.
#define SRC_OFS(set, field) offsetof(HK_NavEKF_Source, _source_set[set].field)
// Set 1 starts with GPS (3) for horizontal position and the velocities, barometer height (1) and
// compass yaw (1). Sets 2 and 3 name barometer height and nothing else, so switching to one that
// was not configured leaves the other fields at NONE. The empty name with HK_PARAM_NONE ends the
// table.
const HK_Param::GroupInfo HK_NavEKF_Source::var_info[] = {
    {"1_POSXY", SRC_OFS(0, posxy), {3.0f}, 0, 1, HK_PARAM_INT8},
    {"1_VELXY", SRC_OFS(0, velxy), {3.0f}, 0, 2, HK_PARAM_INT8},
    {"1_POSZ", SRC_OFS(0, posz), {1.0f}, 0, 3, HK_PARAM_INT8},
    {"1_VELZ", SRC_OFS(0, velz), {3.0f}, 0, 4, HK_PARAM_INT8},
    {"1_YAW", SRC_OFS(0, yaw), {1.0f}, 0, 5, HK_PARAM_INT8},
    {"2_POSXY", SRC_OFS(1, posxy), {0.0f}, 0, 6, HK_PARAM_INT8},
    {"2_VELXY", SRC_OFS(1, velxy), {0.0f}, 0, 7, HK_PARAM_INT8},
    {"2_POSZ", SRC_OFS(1, posz), {1.0f}, 0, 8, HK_PARAM_INT8},
    {"2_VELZ", SRC_OFS(1, velz), {0.0f}, 0, 9, HK_PARAM_INT8},
    {"2_YAW", SRC_OFS(1, yaw), {0.0f}, 0, 10, HK_PARAM_INT8},
    {"3_POSXY", SRC_OFS(2, posxy), {0.0f}, 0, 11, HK_PARAM_INT8},
    {"3_VELXY", SRC_OFS(2, velxy), {0.0f}, 0, 12, HK_PARAM_INT8},
    {"3_POSZ", SRC_OFS(2, posz), {1.0f}, 0, 13, HK_PARAM_INT8},
    {"3_VELZ", SRC_OFS(2, velz), {0.0f}, 0, 14, HK_PARAM_INT8},
    {"3_YAW", SRC_OFS(2, yaw), {0.0f}, 0, 15, HK_PARAM_INT8},
    {"_OPTIONS", offsetof(HK_NavEKF_Source, _options), {1.0f}, 0, 16, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef SRC_OFS
#pragma GCC diagnostic pop

HK_NavEKF_Source::HK_NavEKF_Source()
{
    HK_Param::setup_object_defaults(this, var_info);
}

void HK_NavEKF_Source::setPosVelYawSourceSet(uint8_t source_set_idx)
{
    // active() indexes the array without a check of its own, so an index of 3 or more must never
    // reach _active_source_set.
    if (source_set_idx >= NUM_SOURCE_SETS) {
        return;
    }
    _active_source_set = source_set_idx;
    HK_Logger *logger = HK::logger();
    if (logger != nullptr) {
        // The index is added to the first event number, so the three set events must stay
        // consecutive and in set order. The event is written even if the set was already active.
        logger->Write_Event(
            LogEvent(uint8_t(LogEvent::EK3_SOURCES_SET_TO_PRIMARY) + source_set_idx));
    }
}

// An override replaces the whole answer, not single fields. Without one, beacon is never assigned
// and keeps its default of false, which is what makes a set naming a beacon fail in pre_arm_check.
HK_NavEKF_Source::Sensors HK_NavEKF_Source::sensors() const
{
    if (_sensors_override != nullptr) {
        return *_sensors_override;
    }
    HK_DAL &dal = HK::dal();
    Sensors s;
    s.baro = dal.baro().header().num_instances > 0;
    s.compass = dal.compass().header().available != 0;
    s.gps = dal.gps().header().num_sensors > 0;
    s.visual_odom = dal.visual_odom_enabled();
    s.optflow = dal.opticalflow_enabled();
    s.rangefinder_down = dal.have_downward_rangefinder();
    s.wheel_encoder = dal.wheelencoder_enabled();
    return s;
}

bool HK_NavEKF_Source::have_compass() const
{
    // the one sensor the yaw source asks about, many times a filter step:
    // not the whole set
    if (_sensors_override != nullptr) {
        return _sensors_override->compass;
    }
    // This has to stay the same test as the compass line in sensors(), or the yaw source and the
    // pre-arm check would disagree.
    return HK::dal().compass().header().available != 0;
}

HK_NavEKF_Source::SourceXY HK_NavEKF_Source::getPosXYSource() const
{
    // The stored number is cast without a range check, here and in the getters below;
    // pre_arm_check is where unlisted numbers are reported.
    return SourceXY(active().posxy.get());
}

HK_NavEKF_Source::SourceXY HK_NavEKF_Source::getVelXYSource() const
{
    return SourceXY(active().velxy.get());
}

HK_NavEKF_Source::SourceZ HK_NavEKF_Source::getPosZSource() const
{
    return SourceZ(active().posz.get());
}

HK_NavEKF_Source::SourceZ HK_NavEKF_Source::getVelZSource() const
{
    return SourceZ(active().velz.get());
}

HK_NavEKF_Source::SourceYaw HK_NavEKF_Source::getYawSource() const
{
    const SourceYaw yaw = SourceYaw(active().yaw.get());
    // Only a plain COMPASS yaw drops to NONE. GPS_COMPASS_FALLBACK is returned unchanged even when
    // no compass is available.
    if (yaw == SourceYaw::COMPASS && !have_compass()) {
        return SourceYaw::NONE;
    }
    return yaw;
}

// Example: the active set has velocity source 3 (GPS) and another set has 6 (EXTNAV). Asked about
// EXTNAV, this gives false with option bit 0 clear and true with it set, as it is by default.
bool HK_NavEKF_Source::useVelXYSource(SourceXY source) const
{
    if (getVelXYSource() == source) {
        return true;
    }
    if ((_options.get() & OPTION_FUSE_ALL_VELOCITIES) != 0) {
        for (const SourceSet &set : _source_set) {
            if (SourceXY(set.velxy.get()) == source) {
                return true;
            }
        }
    }
    return false;
}

bool HK_NavEKF_Source::useVelZSource(SourceZ source) const
{
    if (getVelZSource() == source) {
        return true;
    }
    if ((_options.get() & OPTION_FUSE_ALL_VELOCITIES) != 0) {
        for (const SourceSet &set : _source_set) {
            if (SourceZ(set.velz.get()) == source) {
                return true;
            }
        }
    }
    return false;
}

// Differs from useVelZSource in that it accepts whatever source is not NONE, including a number
// outside the enum.
bool HK_NavEKF_Source::haveVelZSource() const
{
    if (getVelZSource() != SourceZ::NONE) {
        return true;
    }
    if ((_options.get() & OPTION_FUSE_ALL_VELOCITIES) != 0) {
        for (const SourceSet &set : _source_set) {
            if (SourceZ(set.velz.get()) != SourceZ::NONE) {
                return true;
            }
        }
    }
    return false;
}

// Looks at the active set alone. For yaw just GSF counts: a set whose only GPS use is yaw source
// GPS or GPS_COMPASS_FALLBACK gives false here but true in gps_yaw_enabled.
bool HK_NavEKF_Source::usingGPS() const
{
    return getPosXYSource() == SourceXY::GPS || getPosZSource() == SourceZ::GPS ||
           getVelXYSource() == SourceXY::GPS || getVelZSource() == SourceZ::GPS ||
           getYawSource() == SourceYaw::GSF;
}

// Inactive sets count too, because a switch in flight can make them active.
bool HK_NavEKF_Source::ext_nav_enabled() const
{
    for (const SourceSet &set : _source_set) {
        if (SourceXY(set.posxy.get()) == SourceXY::EXTNAV ||
            SourceXY(set.velxy.get()) == SourceXY::EXTNAV ||
            SourceZ(set.posz.get()) == SourceZ::EXTNAV ||
            SourceZ(set.velz.get()) == SourceZ::EXTNAV ||
            SourceYaw(set.yaw.get()) == SourceYaw::EXTNAV) {
            return true;
        }
    }
    return false;
}

bool HK_NavEKF_Source::optflow_enabled() const
{
    for (const SourceSet &set : _source_set) {
        if (SourceXY(set.velxy.get()) == SourceXY::OPTFLOW) {
            return true;
        }
    }
    return false;
}

bool HK_NavEKF_Source::wheel_encoder_enabled() const
{
    for (const SourceSet &set : _source_set) {
        if (SourceXY(set.velxy.get()) == SourceXY::WHEEL_ENCODER) {
            return true;
        }
    }
    return false;
}

bool HK_NavEKF_Source::gps_yaw_enabled() const
{
    for (const SourceSet &set : _source_set) {
        const SourceYaw yaw = SourceYaw(set.yaw.get());
        if (yaw == SourceYaw::GPS || yaw == SourceYaw::GPS_COMPASS_FALLBACK) {
            return true;
        }
    }
    return false;
}

bool HK_NavEKF_Source::configured()
{
    // Only the first set's POSXY is asked, as the marker for the whole group. A false answer is
    // not cached, so the question is repeated until the parameter is configured.
    if (!_configured) {
        _configured = _source_set[0].posxy.configured();
    }
    return _configured;
}

void HK_NavEKF_Source::mark_configured()
{
    _source_set[0].posxy.save(true);
    _configured = true;
}

namespace {

// What a set's field needs before it may be used.
struct Needs {
    bool baro = false, beacon = false, compass = false, gps = false, optflow = false,
         rangefinder = false, visual_odom = false, wheel_encoder = false;
};

// The assignments in the returns are deliberate: each records the needed sensor and yields true in
// one step. An unlisted number returns false and leaves n as it was.
bool check_xy_pos(int8_t v, Needs &n)
{
    switch (v) {
    case 0:
        return true;
    case 3:
        return n.gps = true;
    case 4:
        return n.beacon = true;
    case 6:
        return n.visual_odom = true;
    default:
        return false;
    }
}

// Optical flow (5) and wheel encoders (7) are accepted here and in no other field; a beacon (4)
// gives no velocity and is refused.
bool check_xy_vel(int8_t v, Needs &n)
{
    switch (v) {
    case 0:
        return true;
    case 3:
        return n.gps = true;
    case 5:
        return n.optflow = true;
    case 6:
        return n.visual_odom = true;
    case 7:
        return n.wheel_encoder = true;
    default:
        return false;
    }
}

bool check_z_pos(int8_t v, Needs &n)
{
    switch (v) {
    case 0:
        return true;
    case 1:
        return n.baro = true;
    case 2:
        return n.rangefinder = true;
    case 3:
        return n.gps = true;
    case 4:
        return n.beacon = true;
    case 6:
        return n.visual_odom = true;
    default:
        return false;
    }
}

// Barometer and rangefinder are valid for height but not for vertical velocity, so 1 and 2 are
// refused here.
bool check_z_vel(int8_t v, Needs &n)
{
    switch (v) {
    case 0:
        return true;
    case 3:
        return n.gps = true;
    case 6:
        return n.visual_odom = true;
    default:
        return false;
    }
}

// Compass (1) and GPS (2) yaw pass without recording a need, so a missing compass does not block
// arming with source 1. The fallback mode (3) does require the compass, and GSF (8) requires GPS.
bool check_yaw(int8_t v, Needs &n)
{
    switch (v) {
    case 0:
    case 1:
    case 2:
        return true;
    case 3:
        return n.compass = true;
    case 6:
        return n.visual_odom = true;
    case 8:
        return n.gps = true;
    default:
        return false;
    }
}

} // namespace

bool HK_NavEKF_Source::pre_arm_check(bool requires_position, char *failure_msg,
                                     uint8_t failure_msg_len) const
{
    // Shared by the three sets, so a sensor named only by an inactive set must be present too.
    Needs n;
    for (uint8_t i = 0; i < NUM_SOURCE_SETS; i++) {
        const SourceSet &set = _source_set[i];
        const char *bad = nullptr;
        if (requires_position) {
            if (!check_xy_pos(set.posxy.get(), n)) {
                bad = "POSXY";
            } else if (!check_xy_vel(set.velxy.get(), n)) {
                bad = "VELXY";
            } else if (!check_z_pos(set.posz.get(), n)) {
                bad = "POSZ";
            } else if (!check_z_vel(set.velz.get(), n)) {
                bad = "VELZ";
            }
        }
        // Yaw is checked even when no position is required; in that case the needs come from yaw
        // alone.
        if (bad == nullptr && !check_yaw(set.yaw.get(), n)) {
            bad = "YAW";
        }
        // The first bad field ends the check. Example: VELXY of 4 in the second set (i = 1) gives
        // "Check EK3_SRC2_VELXY".
        if (bad != nullptr) {
            HK_HAL::Util::snprintf(failure_msg, failure_msg_len, "Check EK3_SRC%d_%s", int(i + 1),
                                   bad);
            return false;
        }
    }
    const Sensors have = sensors();
    // in the order the operator is told about them
    const struct {
        bool needed, present;
        const char *name;
    } requirements[] = {
        {n.baro, have.baro, "Baro"},
        {n.beacon, have.beacon, "Beacon"},
        {n.compass, have.compass, "Compass"},
        {n.gps, have.gps, "GPS"},
        {n.optflow, have.optflow, "OpticalFlow"},
        {n.rangefinder, have.rangefinder_down, "RangeFinder"},
        {n.visual_odom, have.visual_odom, "VisualOdom"},
        {n.wheel_encoder, have.wheel_encoder, "WheelEncoder"},
    };
    for (const auto &r : requirements) {
        // Only the first missing sensor in table order is reported; the next one shows up when the
        // check is run again.
        if (r.needed && !r.present) {
            HK_HAL::Util::snprintf(failure_msg, failure_msg_len, "EK3 sources require %s", r.name);
            return false;
        }
    }
    return true;
}
