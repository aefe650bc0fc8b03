#include "core/math/QuaternionT.hpp"

#include "core/internal_error/HK_InternalError.hpp"
#include "core/math/HK_CustomRotationHandler.hpp"

namespace {

// Components of the fixed rotations' quaternions: cos and sin of 22.5
// degrees, sqrt(1/2), and the products cos(22.5)sqrt(1/2), sin(22.5)sqrt(1/2).
constexpr float QA = 0.92387953f;
constexpr float QB = 0.38268343f;
constexpr float QH = 0.70710678f;
constexpr float QC = 0.65328148f;
constexpr float QD = 0.27059805f;

struct QuatRow {
    float q1, q2, q3, q4;
};

// The unit quaternion of each fixed rotation, indexed by Rotation.
const QuatRow FIXED_ROTATION_QUATERNIONS[ROTATION_MAX] = {
    {1, 0, 0, 0},                                              // 0 none
    {QA, 0, 0, QB},                                            // 1 yaw 45
    {QH, 0, 0, QH},                                            // 2 yaw 90
    {QB, 0, 0, QA},                                            // 3 yaw 135
    {0, 0, 0, 1},                                              // 4 yaw 180
    {-QB, 0, 0, QA},                                           // 5 yaw 225
    {QH, 0, 0, -QH},                                           // 6 yaw 270
    {QA, 0, 0, -QB},                                           // 7 yaw 315
    {0, 1, 0, 0},                                              // 8 roll 180
    {0, QA, QB, 0},                                            // 9 roll 180, yaw 45
    {0, QH, QH, 0},                                            // 10 roll 180, yaw 90
    {0, QB, QA, 0},                                            // 11 roll 180, yaw 135
    {0, 0, 1, 0},                                              // 12 pitch 180
    {0, -QB, QA, 0},                                           // 13 roll 180, yaw 225
    {0, -QH, QH, 0},                                           // 14 roll 180, yaw 270
    {0, QA, -QB, 0},                                           // 15 roll 180, yaw 315
    {QH, QH, 0, 0},                                            // 16 roll 90
    {QC, QC, QD, QD},                                          // 17 roll 90, yaw 45
    {0.5f, 0.5f, 0.5f, 0.5f},                                  // 18 roll 90, yaw 90
    {QD, QD, QC, QC},                                          // 19 roll 90, yaw 135
    {QH, -QH, 0, 0},                                           // 20 roll 270
    {QC, -QC, -QD, QD},                                        // 21 roll 270, yaw 45
    {0.5f, -0.5f, -0.5f, 0.5f},                                // 22 roll 270, yaw 90
    {QD, -QD, -QC, QC},                                        // 23 roll 270, yaw 135
    {QH, 0, QH, 0},                                            // 24 pitch 90
    {QH, 0, -QH, 0},                                           // 25 pitch 270
    {0, -QH, QH, 0},                                           // 26 pitch 180, yaw 90
    {0, QH, QH, 0},                                            // 27 pitch 180, yaw 270
    {-0.5f, -0.5f, -0.5f, 0.5f},                               // 28 roll 90, pitch 90
    {0, -QH, 0, QH},                                           // 29 roll 180, pitch 90
    {0.5f, -0.5f, 0.5f, 0.5f},                                 // 30 roll 270, pitch 90
    {0, 0, -QH, QH},                                           // 31 roll 90, pitch 180
    {0, 0, QH, QH},                                            // 32 roll 270, pitch 180
    {0.5f, 0.5f, -0.5f, 0.5f},                                 // 33 roll 90, pitch 270
    {0, QH, 0, QH},                                            // 34 roll 180, pitch 270
    {-0.5f, 0.5f, 0.5f, 0.5f},                                 // 35 roll 270, pitch 270
    {-0.5f, 0.5f, -0.5f, 0.5f},                                // 36 roll 90, pitch 180, yaw 90
    {-0.5f, -0.5f, 0.5f, 0.5f},                                // 37 roll 90, yaw 270
    {0.267745006f, 0.706988052f, 0.012957684f, -0.654455958f}, // 38
    {QA, 0, -QB, 0},                                           // 39 pitch 315
    {QC, QC, -QD, QD},                                         // 40 roll 90, pitch 315
    {0.99813480f, 0, 0.06104854f, 0},                          // 41 pitch 7
    {QA, QB, 0, 0},                                            // 42 roll 45
    {QA, -QB, 0, 0},                                           // 43 roll 315
};

} // namespace

template <typename T> void QuaternionT<T>::from_rotation_matrix(const Matrix3<T> &m)
{
    const T tr = m.a.x + m.b.y + m.c.z;
    if (tr > 0) {
        const T s = sqrtf(tr + 1) * 2;
        q1 = 0.25f * s;
        q2 = (m.c.y - m.b.z) / s;
        q3 = (m.a.z - m.c.x) / s;
        q4 = (m.b.x - m.a.y) / s;
    } else if (m.a.x > m.b.y && m.a.x > m.c.z) {
        const T s = sqrtf(1 + m.a.x - m.b.y - m.c.z) * 2;
        q1 = (m.c.y - m.b.z) / s;
        q2 = 0.25f * s;
        q3 = (m.a.y + m.b.x) / s;
        q4 = (m.a.z + m.c.x) / s;
    } else if (m.b.y > m.c.z) {
        const T s = sqrtf(1 + m.b.y - m.a.x - m.c.z) * 2;
        q1 = (m.a.z - m.c.x) / s;
        q2 = (m.a.y + m.b.x) / s;
        q3 = 0.25f * s;
        q4 = (m.b.z + m.c.y) / s;
    } else {
        const T s = sqrtf(1 + m.c.z - m.a.x - m.b.y) * 2;
        q1 = (m.b.x - m.a.y) / s;
        q2 = (m.a.z + m.c.x) / s;
        q3 = (m.b.z + m.c.y) / s;
        q4 = 0.25f * s;
    }
}

template <typename T> void QuaternionT<T>::from_rotation(Rotation r)
{
    if (static_cast<uint8_t>(r) < ROTATION_MAX) {
        const QuatRow &row = FIXED_ROTATION_QUATERNIONS[r];
        *this = QuaternionT(row.q1, row.q2, row.q3, row.q4);
        return;
    }
    *this = QuaternionT();
    if (r == ROTATION_CUSTOM_1 || r == ROTATION_CUSTOM_2) {
        HK_CustomRotationHandler *handler = hk_custom_rotation_handler();
        if (handler != nullptr) {
            handler->quaternion(r, *this);
        }
        return;
    }
    HK_INTERNAL_ERROR(bad_rotation);
}

template <typename T> void QuaternionT<T>::rotate(Rotation r)
{
    QuaternionT q;
    q.from_rotation(r);
    *this *= q;
}

template <typename T> void QuaternionT<T>::from_euler(float roll, float pitch, float yaw)
{
    const float cr2 = cosf(roll * 0.5f);
    const float cp2 = cosf(pitch * 0.5f);
    const float cy2 = cosf(yaw * 0.5f);
    const float sr2 = sinf(roll * 0.5f);
    const float sp2 = sinf(pitch * 0.5f);
    const float sy2 = sinf(yaw * 0.5f);

    q1 = cr2 * cp2 * cy2 + sr2 * sp2 * sy2;
    q2 = sr2 * cp2 * cy2 - cr2 * sp2 * sy2;
    q3 = cr2 * sp2 * cy2 + sr2 * cp2 * sy2;
    q4 = cr2 * cp2 * sy2 - sr2 * sp2 * cy2;
}

template <typename T> float QuaternionT<T>::get_euler_roll() const
{
    return atan2f(2.0f * (q1 * q2 + q3 * q4), 1.0f - 2.0f * (q2 * q2 + q3 * q3));
}

template <typename T> float QuaternionT<T>::get_euler_pitch() const
{
    // asin(2(q1q3 - q2q4)) loses half its digits near +-90 deg (a sine of
    // 1 - 6e-8 is already 3.5e-4 rad from 90 deg). In half-angle form
    // (see get_euler_yaw) |(q1 + q3, q4 - q2)| = cp + sp and
    // |(q1 - q3, q4 + q2)| = cp - sp, and their angle is pi/4 + pitch/2:
    // the same pitch for a unit quaternion, well conditioned everywhere.
    const float up_c = q1 + q3, up_s = q4 - q2;
    const float down_c = q1 - q3, down_s = q4 + q2;
    return 2.0f *
               atan2f(sqrtf(up_c * up_c + up_s * up_s), sqrtf(down_c * down_c + down_s * down_s)) -
           0.5f * HK_PI;
}

template <typename T> float QuaternionT<T>::get_euler_yaw() const
{
    // Near +-90 deg pitch both arguments of the usual
    // atan2(2(q1q4 + q2q3), 1 - 2(q3^2 + q4^2)) cancel to rounding noise,
    // like those of the roll, and the two noisy angles no longer describe
    // the attitude. Only yaw - roll (pitch up) or yaw + roll (pitch down)
    // is defined there, and it is well conditioned in half-angle form:
    //   q1 + q3 = (cp + sp) cos((y - r)/2), q4 - q2 = (cp + sp) sin((y - r)/2)
    //   q1 - q3 = (cp - sp) cos((y + r)/2), q4 + q2 = (cp - sp) sin((y + r)/2)
    // (half-angle cosines and sines of the pitch). The yaw is the roll
    // plus or minus that angle: the same value in exact arithmetic, and a
    // roll/yaw pair that stays consistent with the attitude.
    return euler_yaw_for_roll(get_euler_roll());
}

template <typename T> float QuaternionT<T>::euler_yaw_for_roll(float roll) const
{
    if (q1 * q3 - q2 * q4 >= 0.0f) {
        return wrap_PI(roll + 2.0f * atan2f(q4 - q2, q1 + q3));
    }
    return wrap_PI(2.0f * atan2f(q4 + q2, q1 - q3) - roll);
}

template <typename T> void QuaternionT<T>::to_euler(float &roll, float &pitch, float &yaw) const
{
    roll = get_euler_roll();
    pitch = get_euler_pitch();
    yaw = euler_yaw_for_roll(roll);
}

template <typename T> void QuaternionT<T>::from_vector312(float roll, float pitch, float yaw)
{
    Matrix3<T> m;
    m.from_euler312(roll, pitch, yaw);
    from_rotation_matrix(m);
}

template <typename T> Vector3<T> QuaternionT<T>::to_vector312() const
{
    Matrix3<T> m;
    rotation_matrix(m);
    return m.to_euler312();
}

template <typename T> void QuaternionT<T>::from_axis_angle(const Vector3<T> &axis, float angle_rad)
{
    if (::is_zero(angle_rad)) {
        *this = QuaternionT();
        return;
    }
    const float st2 = sinf(0.5f * angle_rad);
    q1 = cosf(0.5f * angle_rad);
    q2 = axis.x * st2;
    q3 = axis.y * st2;
    q4 = axis.z * st2;
}

template <typename T> void QuaternionT<T>::from_axis_angle(Vector3<T> v)
{
    const float theta = v.length();
    if (::is_zero(theta)) {
        *this = QuaternionT();
        return;
    }
    v /= theta;
    from_axis_angle(v, theta);
}

template <typename T> void QuaternionT<T>::to_axis_angle(Vector3<T> &v) const
{
    const float l = sqrtf(q2 * q2 + q3 * q3 + q4 * q4);
    v = Vector3<T>(q2, q3, q4);
    if (!::is_zero(l)) {
        v /= l;
        v *= wrap_PI(2.0f * atan2f(l, q1));
    }
}

template <typename T> void QuaternionT<T>::rotate(const Vector3<T> &v)
{
    QuaternionT r;
    r.from_axis_angle(v);
    *this *= r;
}

template <typename T> void QuaternionT<T>::normalize()
{
    const float len = length();
    if (::is_zero(len)) {
        HK_INTERNAL_ERROR(flow_of_ctrl);
        return;
    }
    const float inv_len = 1.0f / len;
    q1 *= inv_len;
    q2 *= inv_len;
    q3 *= inv_len;
    q4 *= inv_len;
}

template <typename T> QuaternionT<T> QuaternionT<T>::operator/(const QuaternionT &v) const
{
    if (is_zero() || v.is_zero()) {
        HK_INTERNAL_ERROR(flow_of_ctrl);
    }
    return v.inverse() * *this;
}

template <typename T> QuaternionT<T> QuaternionT<T>::angular_difference(const QuaternionT &v) const
{
    return v.inverse() * *this;
}

template <typename T> float QuaternionT<T>::roll_pitch_difference(const QuaternionT &v) const
{
    Matrix3<T> m1;
    Matrix3<T> m2;
    rotation_matrix(m1);
    v.rotation_matrix(m2);
    const Vector3<T> down(0, 0, 1);
    const Vector3<T> c1 = m1.mul_transpose(down);
    const Vector3<T> c2 = m2.mul_transpose(down);
    return 2.0f * safe_asin(HK_CONSTRAIN_FLOAT((c1 - c2).length() * 0.5f, 0.0f, 1.0f));
}

template class QuaternionT<float>;
