/*
 * Turns float vectors by a sensor or board orientation, or back again, and measures how far a
 * point lies from a line or segment. rotate tries the table in rotate_fixed first, then the
 * installed handler for the two custom values, and raises an internal error for the rest.
 * rotate_inverse has no table of its own: it runs rotate on the unit vectors, so a change to a
 * fixed case or to the handler carries over to it. The handler pointer is the state shared here,
 * and custom rotations have no effect until it is set.
 */
#include "core/math/Vector3.hpp"

#include "core/internal_error/HK_InternalError.hpp"
#include "core/math/HK_CustomRotationHandler.hpp"

namespace {

// Not owned: nothing here deletes it, so an installed handler must outlive its use by rotate.
HK_CustomRotationHandler *custom_rotation_handler = nullptr;

// Applies fixed rotation r (0-43) to v; false for any other value.
// Straight-line code per rotation: permutations, sign changes and, for the
// 45-degree turns, one multiply by sqrt(1/2) of a sum or difference.
template <typename T> bool rotate_fixed(Rotation r, Vector3<T> &v)
{
    const T x = v.x;
    const T y = v.y;
    const T z = v.z;
    const T c = HK_SQRT1_2;
    switch (r) {
    case ROTATION_NONE:
        return true;
    // Positive yaw turns x toward y: (1, 0, 0) becomes about (0.707, 0.707, 0).
    case ROTATION_YAW_45:
        v = {c * (x - y), c * (x + y), z};
        return true;
    case ROTATION_YAW_90:
        v = {-y, x, z};
        return true;
    case ROTATION_YAW_135:
        v = {c * (-x - y), c * (x - y), z};
        return true;
    case ROTATION_YAW_180:
        v = {-x, -y, z};
        return true;
    case ROTATION_YAW_225:
        v = {c * (-x + y), c * (-x - y), z};
        return true;
    case ROTATION_YAW_270:
        v = {y, -x, z};
        return true;
    case ROTATION_YAW_315:
        v = {c * (x + y), c * (-x + y), z};
        return true;
    case ROTATION_ROLL_180:
        v = {x, -y, -z};
        return true;
    // Combined names apply roll first, then pitch, then yaw. Here the roll gives (x, -y, -z), and
    // a 45-degree yaw of that gives c * (x + y), c * (x - y), -z.
    case ROTATION_ROLL_180_YAW_45:
        v = {c * (x + y), c * (x - y), -z};
        return true;
    case ROTATION_ROLL_180_YAW_90:
        v = {y, x, -z};
        return true;
    case ROTATION_ROLL_180_YAW_135:
        v = {c * (-x + y), c * (x + y), -z};
        return true;
    case ROTATION_PITCH_180:
        v = {-x, y, -z};
        return true;
    case ROTATION_ROLL_180_YAW_225:
        v = {c * (-x - y), c * (-x + y), -z};
        return true;
    case ROTATION_ROLL_180_YAW_270:
        v = {-y, -x, -z};
        return true;
    case ROTATION_ROLL_180_YAW_315:
        v = {c * (x - y), c * (-x - y), -z};
        return true;
    case ROTATION_ROLL_90:
        v = {x, -z, y};
        return true;
    case ROTATION_ROLL_90_YAW_45:
        v = {c * (x + z), c * (x - z), y};
        return true;
    case ROTATION_ROLL_90_YAW_90:
        v = {z, x, y};
        return true;
    case ROTATION_ROLL_90_YAW_135:
        v = {c * (-x + z), c * (x + z), y};
        return true;
    case ROTATION_ROLL_270:
        v = {x, z, -y};
        return true;
    case ROTATION_ROLL_270_YAW_45:
        v = {c * (x - z), c * (x + z), -y};
        return true;
    case ROTATION_ROLL_270_YAW_90:
        v = {-z, x, -y};
        return true;
    case ROTATION_ROLL_270_YAW_135:
        v = {c * (-x - z), c * (x - z), -y};
        return true;
    case ROTATION_PITCH_90:
        v = {z, y, -x};
        return true;
    case ROTATION_PITCH_270:
        v = {-z, y, x};
        return true;
    // Same mapping as ROTATION_ROLL_180_YAW_270, just as the next case matches
    // ROTATION_ROLL_180_YAW_90; the members of each pair must keep giving equal results.
    case ROTATION_PITCH_180_YAW_90:
        v = {-y, -x, -z};
        return true;
    case ROTATION_PITCH_180_YAW_270:
        v = {y, x, -z};
        return true;
    case ROTATION_ROLL_90_PITCH_90:
        v = {y, -z, -x};
        return true;
    case ROTATION_ROLL_180_PITCH_90:
        v = {-z, -y, -x};
        return true;
    case ROTATION_ROLL_270_PITCH_90:
        v = {-y, z, -x};
        return true;
    case ROTATION_ROLL_90_PITCH_180:
        v = {-x, -z, -y};
        return true;
    case ROTATION_ROLL_270_PITCH_180:
        v = {-x, z, y};
        return true;
    case ROTATION_ROLL_90_PITCH_270:
        v = {-y, -z, x};
        return true;
    case ROTATION_ROLL_180_PITCH_270:
        v = {z, -y, x};
        return true;
    case ROTATION_ROLL_270_PITCH_270:
        v = {y, z, x};
        return true;
    case ROTATION_ROLL_90_PITCH_180_YAW_90:
        v = {z, -x, -y};
        return true;
    case ROTATION_ROLL_90_YAW_270:
        v = {-z, -x, y};
        return true;
    // The squares of each row's coefficients sum to 1. rotate_inverse relies on that, since a
    // transpose undoes a matrix only when its rows are perpendicular unit vectors.
    case ROTATION_ROLL_90_PITCH_68_YAW_293:
        // The z coefficient of the last row is zero (2.2e-17).
        v = {0.14303897f * x + 0.3687765f * y - 0.91844636f * z,
             -0.33213279f * x - 0.85628945f * y - 0.39554551f * z,
             -0.93232381f * x + 0.36162457f * y};
        return true;
    case ROTATION_PITCH_315:
        v = {c * (x - z), y, c * (x + z)};
        return true;
    case ROTATION_ROLL_90_PITCH_315:
        v = {c * (x - y), -z, c * (x + y)};
        return true;
    // The two constants are the cosine and sine of 7 degrees.
    case ROTATION_PITCH_7:
        v = {0.99254614f * x + 0.12186934f * z, y, -0.12186934f * x + 0.99254614f * z};
        return true;
    case ROTATION_ROLL_45:
        v = {x, c * (y - z), c * (y + z)};
        return true;
    case ROTATION_ROLL_315:
        v = {x, c * (y + z), c * (-y + z)};
        return true;
    // Custom and out-of-range values both end here with v untouched; rotate tells them apart.
    default:
        return false;
    }
}

bool is_custom(Rotation r)
{
    return r == ROTATION_CUSTOM_1 || r == ROTATION_CUSTOM_2;
}

} // namespace

// Replaces any earlier handler; nullptr removes it, after which custom rotations leave vectors as
// they are.
void hk_set_custom_rotation_handler(HK_CustomRotationHandler *handler)
{
    custom_rotation_handler = handler;
}

HK_CustomRotationHandler *hk_custom_rotation_handler()
{
    return custom_rotation_handler;
}

template <typename T> void Vector3<T>::rotate(Rotation r)
{
    if (rotate_fixed(r, *this)) {
        return;
    }
    if (is_custom(r)) {
        // Without a handler a custom rotation acts as no rotation and raises no error.
        if (custom_rotation_handler != nullptr) {
            custom_rotation_handler->rotate(r, *this);
        }
        return;
    }
    HK_INTERNAL_ERROR(bad_rotation);
}

template <typename T> void Vector3<T>::rotate_inverse(Rotation r)
{
    // Checked before the unit vectors are turned: a bad value would otherwise raise the error once
    // for each of the three rotate calls.
    if (static_cast<uint8_t>(r) >= ROTATION_MAX && !is_custom(r)) {
        HK_INTERNAL_ERROR(bad_rotation);
        return;
    }
    // Columns of the rotation's matrix are the rotated unit vectors; the
    // inverse of a rotation is its transpose.
    Vector3 ex(1, 0, 0);
    Vector3 ey(0, 1, 0);
    Vector3 ez(0, 0, 1);
    // For ROTATION_YAW_90 these become (0, 1, 0), (-1, 0, 0) and (0, 0, 1). The vector (0, 1, 0)
    // then has dot products 1, 0 and 0 with them, giving (1, 0, 0), which is what the yaw had
    // turned into it.
    ex.rotate(r);
    ey.rotate(r);
    ez.rotate(r);
    *this = Vector3(ex * *this, ey * *this, ez * *this);
}

template <typename T>
float Vector3<T>::distance_to_segment(const Vector3 &a, const Vector3 &b) const
{
    // The height of the triangle (this, a, b) over side a-b: twice its
    // area, |(this - base) x (b - a)|, over |b - a|. Heron's formula gives
    // the same in exact arithmetic but cancels to 0 in single precision
    // for a point near a long segment. Measuring from the nearer end keeps
    // the cross product's terms small.
    const Vector3 side = b - a;
    const float q = side.length();
    if (q < FLT_EPSILON) {
        return 0.0f;
    }
    const Vector3 from_a = *this - a;
    const Vector3 from_b = *this - b;
    // Either end gives the same cross product in exact arithmetic, because from_a and from_b
    // differ by side itself.
    const Vector3 &from = from_a.length_squared() <= from_b.length_squared() ? from_a : from_b;
    // With a = (0, 0, 0), b = (10, 0, 0) and this = (9, 3, 0), b is nearer, from is (-1, 3, 0),
    // the cross product is (0, 0, -30) and the result is 30 / 10 = 3.
    return (from % side).length() / q;
}

template <typename T>
Vector3<T> Vector3<T>::point_on_line_closest_to_other_point(const Vector3 &w1, const Vector3 &w2,
                                                            const Vector3 &p)
{
    const Vector3 line = w2 - w1;
    const float len = line.length();
    if (len < FLT_EPSILON) {
        return w1;
    }
    // The fraction of the way from w1 to w2 at which p projects, held to the segment's ends. For
    // w1 = (0, 0, 0), w2 = (10, 0, 0) and p = (12, 5, 0) it is 1.2, cut to 1, so the result is w2.
    const float t = HK_CONSTRAIN_FLOAT((line / len) * ((p - w1) / len), 0.0f, 1.0f);
    return w1 + line * t;
}

template <typename T>
float Vector3<T>::closest_distance_between_line_and_point(const Vector3 &w1, const Vector3 &w2,
                                                          const Vector3 &p)
{
    // Unlike distance_to_segment, this measures to an end when p lies beyond it: the point (12, 5,
    // 0) is about 5.39 from the segment (0, 0, 0)-(10, 0, 0), but 5 from its line.
    return (point_on_line_closest_to_other_point(w1, w2, p) - p).length();
}

// The member bodies are in this source file, so other sources can link only against the element
// types instantiated here.
template void Vector3<float>::rotate(Rotation);
template void Vector3<float>::rotate_inverse(Rotation);
template float Vector3<float>::distance_to_segment(const Vector3 &, const Vector3 &) const;
template Vector3<float> Vector3<float>::point_on_line_closest_to_other_point(const Vector3 &,
                                                                             const Vector3 &,
                                                                             const Vector3 &);
template float Vector3<float>::closest_distance_between_line_and_point(const Vector3 &,
                                                                       const Vector3 &,
                                                                       const Vector3 &);
