/*
 * Turns two sets of user angles into rotations that the math library can apply to vectors and
 * quaternions. init() installs the handler; rotate() and from_rotation() then find their rotation
 * through get_rotation(), which builds it from its parameters on first use. Matrix and quaternion
 * are computed at that moment, so a later angle change needs HK_CustomRotation::init(), which
 * convert() calls, or a reboot.
 */
#include "core/mainloop/HK_CustomRotations.hpp"

#include "core/internal_error/HK_InternalError.hpp"
#include "core/math/Vector3.hpp"
#include "hal/HK_HAL.hpp"

#include <cstddef>
#include <new>

namespace {
HK_CustomRotations *rotations_singleton = nullptr;
constexpr float DEG_TO_RAD = 0.017453292f;
} // namespace

const HK_Param::GroupInfo
    HK_CustomRotation_params::var_info[HK_CustomRotation_params::NUM_PARAMS + 1] = {
        {"ROLL", offsetof(HK_CustomRotation_params, roll), {0.0f}, 0, 1, HK_PARAM_FLOAT},
        {"PITCH", offsetof(HK_CustomRotation_params, pitch), {0.0f}, 0, 2, HK_PARAM_FLOAT},
        {"YAW", offsetof(HK_CustomRotation_params, yaw), {0.0f}, 0, 3, HK_PARAM_FLOAT},
        {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

// Members described by offset; the class is not standard layout, which
// offsetof supports here for plain data members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_CustomRotations::var_info[HK_CustomRotations::NUM_PARAMS + 1] = {
    {"_ENABLE",
     offsetof(HK_CustomRotations, enable),
     {0.0f},
     HK_Param::FLAG_ENABLE,
     1,
     HK_PARAM_INT8},
    {"1_",
     offsetof(HK_CustomRotations, params[0]),
     {HK_CustomRotation_params::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     2,
     HK_PARAM_GROUP},
    {"2_",
     offsetof(HK_CustomRotations, params[1]),
     {HK_CustomRotation_params::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     3,
     HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_CustomRotation::HK_CustomRotation(HK_CustomRotation_params &params) : _params(params)
{
    q.initialise();
    m.zero();
    init();
}

void HK_CustomRotation::init()
{
    // The quaternion is derived from the matrix, so both describe the same rotation; the order of
    // these two steps matters.
    m.from_euler(_params.roll * DEG_TO_RAD, _params.pitch * DEG_TO_RAD, _params.yaw * DEG_TO_RAD);
    q.from_rotation_matrix(m);
}

HK_CustomRotations::HK_CustomRotations()
{
    HK_Param::setup_object_defaults(this, var_info);
    if (rotations_singleton == nullptr) {
        rotations_singleton = this;
    }
}

HK_CustomRotations::~HK_CustomRotations()
{
    // The firmware's object lives until power-off; objects of shorter life
    // (tests) give their rotations back.
    for (HK_CustomRotation *&c : _rotations) {
        delete c;
        c = nullptr;
    }
    // A handler left pointing here would be called after the object is gone; a handler that is
    // another object stays installed.
    if (hk_custom_rotation_handler() == this) {
        hk_set_custom_rotation_handler(nullptr);
    }
    if (rotations_singleton == this) {
        rotations_singleton = nullptr;
    }
}

HK_CustomRotations *HK::custom_rotations()
{
    return rotations_singleton;
}

void HK_CustomRotations::init()
{
    // Installed even when disabled, so a sensor that names a custom rotation can still have it
    // built on demand.
    hk_set_custom_rotation_handler(this);
    if (enable == 0) {
        return;
    }
    if (get_rotation(ROTATION_CUSTOM_1) == nullptr || get_rotation(ROTATION_CUSTOM_2) == nullptr) {
        HK_HAL::panic("Allocation failed: Custom Rotations");
    }
}

HK_CustomRotation *HK_CustomRotations::get_rotation(Rotation r)
{
    // Rotations 101 and 102 give 0 and 1; 100 gives -1, which the unsigned cast turns into 255, so
    // the single comparison below rejects it too.
    const uint8_t index = static_cast<uint8_t>(static_cast<int>(r) - ROTATION_CUSTOM_1);
    if (index > 1) {
        HK_INTERNAL_ERROR(bad_rotation);
        return nullptr;
    }
    if (_rotations[index] == nullptr) {
        _rotations[index] = new (std::nothrow) HK_CustomRotation(params[index]);
        // The saved enable makes init() build both rotations at the next boot, ahead of their
        // first use.
        enable.set_and_save_ifchanged(1);
    }
    return _rotations[index];
}

void HK_CustomRotations::from_rotation(Rotation r, QuaternionT<float> &q)
{
    const HK_CustomRotation *c = get_rotation(r);
    if (c != nullptr) {
        q = c->q;
    }
}

void HK_CustomRotations::rotate(Rotation r, Vector3<float> &v)
{
    const HK_CustomRotation *c = get_rotation(r);
    if (c != nullptr) {
        v = c->m * v;
    }
}

void HK_CustomRotations::convert(Rotation r, float roll_deg, float pitch_deg, float yaw_deg)
{
    HK_CustomRotation *c = get_rotation(r);
    if (c == nullptr) {
        return;
    }
    HK_CustomRotation_params &p = params[static_cast<int>(r) - ROTATION_CUSTOM_1];
    // One configured angle is enough to keep all three: a stored yaw alone blocks the conversion,
    // so old and new settings are not mixed.
    if (p.roll.configured() || p.pitch.configured() || p.yaw.configured()) {
        return;
    }
    p.roll.set_and_save(roll_deg);
    p.pitch.set_and_save(pitch_deg);
    p.yaw.set_and_save(yaw_deg);
    // The object may have been computed from the angles before this change; without this call it
    // would keep them until the next boot.
    c->init();
}
