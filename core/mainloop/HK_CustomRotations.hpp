#pragma once
// HK_CustomRotations: the two user-defined sensor orientations, rotations
// 101 and 102, each given by roll, pitch and yaw in degrees in parameters
// (CUST_ROT1_ROLL ... CUST_ROT2_YAW). Sensor drivers name them like any
// fixed rotation; vectors and quaternions hand them to this service through
// the math library's custom-rotation handler, which init() installs.
//
// A rotation's object is built on first use (at init when CUST_ROT_ENABLE
// is set, otherwise by the first sensor that names it) and sets
// CUST_ROT_ENABLE for good. Angle changes take effect at the next boot or
// through convert().
//
// Context: built on the main thread at start-up; afterwards rotate() and
// from_rotation() are called from sensor threads too and only read.

#include "core/param/HK_ParamT.hpp"
#include "core/math/HK_CustomRotationHandler.hpp"
#include "core/math/Matrix3.hpp"
#include "core/math/QuaternionT.hpp"

#include <cstdint>

// The three angles of one user rotation, degrees (group "1_" or "2_").
struct HK_CustomRotation_params {
    HK_Float roll;  // ROLL, deg
    HK_Float pitch; // PITCH, deg
    HK_Float yaw;   // YAW, deg
    static const HK_Param::GroupInfo var_info[];
    HK_CustomRotation_params() { HK_Param::setup_object_defaults(this, var_info); }
    static constexpr uint8_t NUM_PARAMS = 3;
};

// One user rotation as a quaternion and a matrix. Heap-allocated once,
// never freed; the parameters are borrowed from HK_CustomRotations.
class HK_CustomRotation {
public:
    explicit HK_CustomRotation(HK_CustomRotation_params &params);
    // Recomputes matrix and quaternion from the parameters (3-2-1 order).
    void init();

    QuaternionT<float> q;
    Matrix3<float> m;

private:
    HK_CustomRotation_params &_params;
};

class HK_CustomRotations : public HK_CustomRotationHandler {
public:
    HK_Int8 enable; // CUST_ROT_ENABLE: 0 hides the angle groups
    HK_CustomRotation_params params[2];
    // Group table (prefix "CUST_ROT"): the enable and the two angle groups
    // nested at their offsets.
    static const HK_Param::GroupInfo var_info[];
    static constexpr uint8_t NUM_PARAMS = 3;

    // The first instance becomes the singleton.
    HK_CustomRotations();
    ~HK_CustomRotations();
    HK_CustomRotations(const HK_CustomRotations &) = delete;
    HK_CustomRotations &operator=(const HK_CustomRotations &) = delete;

    // At start-up: installs this object as the math library's handler and,
    // when enabled, builds both rotations; stops the system when that
    // allocation fails.
    void init();

    // The object of rotation 101 or 102, built on first use (which sets
    // CUST_ROT_ENABLE, saved if changed); null with internal error
    // bad_rotation for other values, null when allocation failed.
    HK_CustomRotation *get_rotation(Rotation r);

    // q = the rotation's quaternion; q unchanged when there is none.
    void from_rotation(Rotation r, QuaternionT<float> &q);
    // v = matrix * v; v unchanged when there is none.
    void rotate(Rotation r, Vector3<float> &v) override;
    void quaternion(Rotation r, QuaternionT<float> &q) override { from_rotation(r, q); }

    // Sets rotation r from older settings (saved) unless any of its angles
    // is configured already.
    void convert(Rotation r, float roll_deg, float pitch_deg, float yaw_deg);

private:
    HK_CustomRotation *_rotations[2] = {nullptr, nullptr};
};

namespace HK {
HK_CustomRotations *custom_rotations();
} // namespace HK
