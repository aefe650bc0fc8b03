#pragma once
// HK_CustomRotationHandler: the hook through which the two user-defined
// rotations (ROTATION_CUSTOM_1 and ROTATION_CUSTOM_2) are applied.
//
// The vector and quaternion types apply fixed rotations themselves; the
// user-defined ones are owned by the custom-rotation component, which
// installs itself here at start-up (hk_set_custom_rotation_handler). Until
// one is installed, the user-defined rotations leave their input unchanged.
//
// Context: called from any thread that rotates a vector (sensor bus threads
// included); implementations must not block.

#include "core/math/Rotation.hpp"

template <typename T> class Vector3;
template <typename T> class QuaternionT;

class HK_CustomRotationHandler {
public:
    // Rotates v in place by user rotation r (101 or 102).
    virtual void rotate(Rotation r, Vector3<float> &v) = 0;
    // Sets q to the attitude of user rotation r (101 or 102).
    virtual void quaternion(Rotation r, QuaternionT<float> &q) = 0;

protected:
    ~HK_CustomRotationHandler() = default;
};

// Installs the handler (borrowed, must live until replaced); nullptr removes
// it. Init only.
void hk_set_custom_rotation_handler(HK_CustomRotationHandler *handler);
// The installed handler, or nullptr.
HK_CustomRotationHandler *hk_custom_rotation_handler();
