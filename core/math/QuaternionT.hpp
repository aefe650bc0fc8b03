#pragma once
// QuaternionT: a scalar-first attitude quaternion (q1 scalar; q2, q3, q4
// along x, y, z).
//
// It represents the same body-to-earth rotation as Matrix3's 3-2-1 Euler
// form and multiplies by the Hamilton product, so p * q applies q first,
// then p. The estimators integrate attitude with it; sensor orientations
// come from from_rotation(). Faults (normalising or dividing by a zero
// quaternion, an out-of-range Rotation) raise an internal error and give a
// neutral value instead of NaN. Angles are radians.
//
// All members are reentrant value arithmetic; nothing allocates.

#include "core/math/Matrix3.hpp"
#include "core/math/Rotation.hpp"
#include "core/math/Vector3.hpp"

template <typename T> class QuaternionT {
public:
    T q1 = 1;
    T q2 = 0;
    T q3 = 0;
    T q4 = 0;

    // The identity (1, 0, 0, 0).
    constexpr QuaternionT() = default;
    constexpr QuaternionT(T w, T x, T y, T z) : q1(w), q2(x), q3(y), q4(z) {}

    bool is_nan() const
    {
        return std::isnan(q1) || std::isnan(q2) || std::isnan(q3) || std::isnan(q4);
    }
    // Every component's magnitude below FLT_EPSILON.
    bool is_zero() const
    {
        return ::is_zero(q1) && ::is_zero(q2) && ::is_zero(q3) && ::is_zero(q4);
    }
    void zero() { q1 = q2 = q3 = q4 = 0; }
    void initialise() { *this = QuaternionT(); }

    // The rotation matrix of this (unit) quaternion. Inline: the
    // estimators form it several times a step.
    void rotation_matrix(Matrix3<T> &m) const
    {
        const T q3q3 = q3 * q3;
        const T q3q4 = q3 * q4;
        const T q2q2 = q2 * q2;
        const T q2q3 = q2 * q3;
        const T q2q4 = q2 * q4;
        const T q1q2 = q1 * q2;
        const T q1q3 = q1 * q3;
        const T q1q4 = q1 * q4;
        const T q4q4 = q4 * q4;

        m.a = {1 - 2 * (q3q3 + q4q4), 2 * (q2q3 - q1q4), 2 * (q2q4 + q1q3)};
        m.b = {2 * (q2q3 + q1q4), 1 - 2 * (q2q2 + q4q4), 2 * (q3q4 - q1q2)};
        m.c = {2 * (q2q4 - q1q3), 2 * (q3q4 + q1q2), 1 - 2 * (q2q2 + q3q3)};
    }

    // Sets this quaternion from a rotation matrix (trace method).
    void from_rotation_matrix(const Matrix3<T> &m);
    // Sets this quaternion to the attitude of r; an out-of-range r gives the
    // identity and raises "bad_rotation".
    void from_rotation(Rotation r);
    // Right-multiplies by from_rotation(r).
    void rotate(Rotation r);

    // 3-2-1 Euler angles. Within microradians of +-90 deg pitch, where roll
    // and yaw are each undefined, the three still describe the attitude.
    void from_euler(float roll, float pitch, float yaw);
    void to_euler(float &roll, float &pitch, float &yaw) const;
    float get_euler_roll() const;
    float get_euler_pitch() const;
    float get_euler_yaw() const;

    // 3-1-2 Euler angles as (roll, pitch, yaw).
    void from_vector312(float roll, float pitch, float yaw);
    Vector3<T> to_vector312() const;

    // Rotation of angle_rad about a unit axis (used unchanged); the
    // identity when |angle_rad| < FLT_EPSILON.
    void from_axis_angle(const Vector3<T> &axis, float angle_rad);
    // Rotation of |v| radians about v; the identity for a near-zero v.
    void from_axis_angle(Vector3<T> v);
    // The rotation vector (axis times angle in (-pi, pi]) of this attitude.
    void to_axis_angle(Vector3<T> &v) const;
    // Right-multiplies by from_axis_angle(v).
    void rotate(const Vector3<T> &v);

    float length_squared() const { return q1 * q1 + q2 * q2 + q3 * q3 + q4 * q4; }
    float length() const { return sqrtf(length_squared()); }
    // Scales to unit length. A length below FLT_EPSILON raises
    // "flow_of_ctrl" and leaves the quaternion unchanged.
    void normalize();

    // The conjugate (the inverse of a unit quaternion), as a copy / in place.
    QuaternionT inverse() const { return QuaternionT(q1, -q2, -q3, -q4); }
    void invert()
    {
        q2 = -q2;
        q3 = -q3;
        q4 = -q4;
    }

    // Hamilton product.
    QuaternionT operator*(const QuaternionT &v) const
    {
        return QuaternionT(q1 * v.q1 - q2 * v.q2 - q3 * v.q3 - q4 * v.q4,
                           q1 * v.q2 + q2 * v.q1 + q3 * v.q4 - q4 * v.q3,
                           q1 * v.q3 - q2 * v.q4 + q3 * v.q1 + q4 * v.q2,
                           q1 * v.q4 + q2 * v.q3 - q3 * v.q2 + q4 * v.q1);
    }
    QuaternionT &operator*=(const QuaternionT &v)
    {
        *this = *this * v;
        return *this;
    }

    // Rotates v by this (unit) quaternion: v + q1 t + qv x t, t = 2 qv x v.
    Vector3<T> operator*(const Vector3<T> &v) const
    {
        const Vector3<T> qv(q2, q3, q4);
        const Vector3<T> t = (qv % v) * T(2);
        return v + t * q1 + qv % t;
    }

    // conj(v) * this. A zero divisor or dividend raises "flow_of_ctrl";
    // the product is still formed (zero for a zero divisor, never NaN).
    QuaternionT operator/(const QuaternionT &v) const;

    // conj(v) * this: the rotation taking attitude v to this one.
    QuaternionT angular_difference(const QuaternionT &v) const;
    // Tilt between this attitude and v ignoring yaw, in radians.
    float roll_pitch_difference(const QuaternionT &v) const;

private:
    // The yaw that goes with get_euler_roll()'s roll (see get_euler_yaw).
    float euler_yaw_for_roll(float roll) const;
};

using Quaternion = QuaternionT<float>;
