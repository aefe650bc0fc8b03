/*
 * Routes visual-odometry samples from the link to one backend and answers the arming check. init()
 * picks the backend from the type setting; until then, or while the type is 0, samples and
 * alignment requests are dropped. The backend reads its settings and reaches the estimator and
 * logger through this object, so the neighbours reference must stay usable at all times. Handlers
 * test the live type setting on each call, so setting it to 0 stops the flow at once although the
 * backend remains.
 */
#include "sensors/visualodom/HK_VisualOdom.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Util.hpp"
#include "sensors/visualodom/HK_VisualOdom_Backend.hpp"
#include "sensors/visualodom/HK_VisualOdom_IntelT265.hpp"
#include "sensors/visualodom/HK_VisualOdom_MAV.hpp"

#include <cstddef>
#include <new>

namespace {

// The fallback is built on first use, so it is ready whenever a front end is constructed. It needs
// a derived class because the base destructor is protected.
HK_VisualOdomNeighbours &no_neighbours()
{
    static class : public HK_VisualOdomNeighbours {
    } none;
    return none;
}

} // namespace

HK_VisualOdom *HK_VisualOdom::_singleton = nullptr;

HK_VisualOdom *HK::visualodom()
{
    return HK_VisualOdom::get_singleton();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define VO_OFS(field) offsetof(HK_VisualOdom, field)
// The braces hold the defaults that the constructor loads through setup_object_defaults(). A new
// setting needs its own number and must go before the closing HK_PARAM_NONE entry.
const HK_Param::GroupInfo HK_VisualOdom::var_info[] = {
    {"_TYPE", VO_OFS(_type), {0.0f}, HK_Param::FLAG_ENABLE, 0, HK_PARAM_INT8},
    {"_POS", VO_OFS(_pos_offset), {0.0f}, 0, 1, HK_PARAM_VECTOR3F},
    {"_ORIENT", VO_OFS(_orientation), {0.0f}, 0, 2, HK_PARAM_INT8},
    {"_SCALE", VO_OFS(_pos_scale), {1.0f}, 0, 3, HK_PARAM_FLOAT},
    {"_DELAY_MS", VO_OFS(_delay_ms), {10.0f}, 0, 4, HK_PARAM_INT16},
    {"_VEL_M_NSE", VO_OFS(_vel_noise), {0.1f}, 0, 5, HK_PARAM_FLOAT},
    {"_POS_M_NSE", VO_OFS(_pos_noise), {0.2f}, 0, 6, HK_PARAM_FLOAT},
    {"_YAW_M_NSE", VO_OFS(_yaw_noise), {0.2f}, 0, 7, HK_PARAM_FLOAT},
    {"_QUAL_MIN", VO_OFS(_quality_min), {0.0f}, 0, 8, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef VO_OFS
#pragma GCC diagnostic pop

HK_VisualOdom::HK_VisualOdom() : _neighbours(&no_neighbours())
{
    if (_singleton != nullptr) {
        HK_HAL::panic("Too many visual odometry front ends");
    }
    _singleton = this;
    HK_Param::setup_object_defaults(this, var_info);
}

HK_VisualOdom::~HK_VisualOdom()
{
    delete _backend;
    // The pointer is cleared only by the object it refers to.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void HK_VisualOdom::set_neighbours(HK_VisualOdomNeighbours *n)
{
    // Never stores null, so neighbours() can dereference without a check.
    _neighbours = n != nullptr ? n : &no_neighbours();
}

void HK_VisualOdom::set_backend(HK_VisualOdom_Backend *backend)
{
    // The front end owns its backend. The old one is deleted first, so the argument must be a
    // different object or null.
    delete _backend;
    _backend = backend;
}

void HK_VisualOdom::init()
{
    // A repeated call, or a backend already installed by set_backend(), leaves the existing one in
    // place.
    if (_backend != nullptr) {
        return;
    }
    switch (get_type()) {
    case Type::MAV:
        // A failed allocation gives null instead of stopping the system; pre_arm_check() then
        // refuses arming.
        _backend = new (std::nothrow) HK_VisualOdom_MAV(*this);
        break;
    case Type::INTEL_T265:
    case Type::VOXL:
        _backend = new (std::nothrow) HK_VisualOdom_IntelT265(*this);
        break;
    case Type::NONE:
    // An unknown non-zero type still counts as enabled, but without a backend its samples are
    // dropped and arming is refused.
    default:
        break;
    }
}

bool HK_VisualOdom::healthy() const
{
    return enabled() && _backend != nullptr && _backend->healthy();
}

uint16_t HK_VisualOdom::get_delay_ms() const
{
    const int16_t d = _delay_ms.get();
    // Clamped before the unsigned conversion, which would turn -1 into 65535 ms.
    return d > 0 ? uint16_t(d) : 0;
}

void HK_VisualOdom::handle_vision_position_delta_msg(const mavlink_message_t &msg)
{
    if (enabled() && _backend != nullptr) {
        _backend->handle_vision_position_delta_msg(msg);
    }
}

void HK_VisualOdom::handle_pose_estimate(uint64_t remote_us, uint32_t time_ms, float x_m, float y_m,
                                         float z_m, const Quaternion &attitude, float pos_err_m,
                                         float ang_err_rad, uint8_t reset_counter, int8_t quality)
{
    if (enabled() && _backend != nullptr) {
        _backend->handle_pose_estimate(remote_us, time_ms, x_m, y_m, z_m, attitude, pos_err_m,
                                       ang_err_rad, reset_counter, quality);
    }
}

void HK_VisualOdom::handle_pose_estimate(uint64_t remote_us, uint32_t time_ms, float x_m, float y_m,
                                         float z_m, float roll_rad, float pitch_rad, float yaw_rad,
                                         float pos_err_m, float ang_err_rad, uint8_t reset_counter,
                                         int8_t quality)
{
    // Tested before the conversion, so no trigonometry is spent on a pose that would be dropped.
    if (!enabled() || _backend == nullptr) {
        return;
    }
    Quaternion attitude;
    attitude.from_euler(roll_rad, pitch_rad, yaw_rad);
    _backend->handle_pose_estimate(remote_us, time_ms, x_m, y_m, z_m, attitude, pos_err_m,
                                   ang_err_rad, reset_counter, quality);
}

void HK_VisualOdom::handle_vision_speed_estimate(uint64_t remote_us, uint32_t time_ms,
                                                 const Vector3<float> &vel_m_s,
                                                 uint8_t reset_counter, int8_t quality)
{
    if (enabled() && _backend != nullptr) {
        _backend->handle_vision_speed_estimate(remote_us, time_ms, vel_m_s, reset_counter, quality);
    }
}

void HK_VisualOdom::request_align_yaw_to_ahrs()
{
    if (enabled() && _backend != nullptr) {
        _backend->request_align_yaw_to_ahrs();
    }
}

void HK_VisualOdom::align_position_to_ahrs(bool align_xy, bool align_z)
{
    if (enabled() && _backend != nullptr) {
        _backend->align_position_to_ahrs(align_xy, align_z);
    }
}

// The order matters: a disabled sensor must not block arming, and the backend must exist before
// its health is asked. The backend's own check runs last, so it can rely on a recent sample.
bool HK_VisualOdom::pre_arm_check(char *buf, uint8_t buflen) const
{
    if (!enabled()) {
        return true;
    }
    if (_backend == nullptr) {
        HK_HAL::Util::snprintf(buf, buflen, "out of memory");
        return false;
    }
    if (!_backend->healthy()) {
        HK_HAL::Util::snprintf(buf, buflen, "not healthy");
        return false;
    }
    return _backend->pre_arm_check(buf, buflen);
}
