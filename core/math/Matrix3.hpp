#pragma once
// Matrix3: a 3x3 float matrix held as three row vectors a, b, c.
//
// Its main use is the body-to-earth rotation R = Rz(yaw) Ry(pitch) Rx(roll)
// of the 3-2-1 Euler convention (earth frame north-east-down, body frame
// forward-right-down). Vectors are columns: M v = (a.v, b.v, c.v). The
// 3-1-2 Euler variant serves estimators that avoid the 3-2-1 singularity.
// Angles are radians.
//
// All members are reentrant value arithmetic; nothing allocates.

#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"

template <typename T> class Matrix3 {
public:
    Vector3<T> a;
    Vector3<T> b;
    Vector3<T> c;

    // The zero matrix.
    constexpr Matrix3() = default;
    constexpr Matrix3(const Vector3<T> &a0, const Vector3<T> &b0, const Vector3<T> &c0)
        : a(a0), b(b0), c(c0)
    {
    }
    constexpr Matrix3(T ax, T ay, T az, T bx, T by, T bz, T cx, T cy, T cz)
        : a(ax, ay, az), b(bx, by, bz), c(cx, cy, cz)
    {
    }

    static Matrix3 identity() { return Matrix3(1, 0, 0, 0, 1, 0, 0, 0, 1); }

    Matrix3 operator+(const Matrix3 &m) const { return Matrix3(a + m.a, b + m.b, c + m.c); }
    Matrix3 operator-(const Matrix3 &m) const { return Matrix3(a - m.a, b - m.b, c - m.c); }
    Matrix3 operator*(T s) const { return Matrix3(a * s, b * s, c * s); }
    Matrix3 operator/(T s) const { return Matrix3(a / s, b / s, c / s); }
    Matrix3 &operator+=(const Matrix3 &m)
    {
        a += m.a;
        b += m.b;
        c += m.c;
        return *this;
    }
    Matrix3 &operator*=(T s)
    {
        a *= s;
        b *= s;
        c *= s;
        return *this;
    }

    bool operator==(const Matrix3 &m) const { return a == m.a && b == m.b && c == m.c; }
    bool operator!=(const Matrix3 &m) const { return !(*this == m); }

    // M v.
    Vector3<T> operator*(const Vector3<T> &v) const { return Vector3<T>(a * v, b * v, c * v); }
    // M^T v.
    Vector3<T> mul_transpose(const Vector3<T> &v) const
    {
        return Vector3<T>(a.x * v.x + b.x * v.y + c.x * v.z, a.y * v.x + b.y * v.y + c.y * v.z,
                          a.z * v.x + b.z * v.y + c.z * v.z);
    }
    // The first two rows of M v.
    Vector2<T> mulXY(const Vector3<T> &v) const { return Vector2<T>(a * v, b * v); }

    // Matrix product M m.
    Matrix3 operator*(const Matrix3 &m) const;
    Matrix3 &operator*=(const Matrix3 &m)
    {
        *this = *this * m;
        return *this;
    }

    Matrix3 transposed() const { return Matrix3(a.x, b.x, c.x, a.y, b.y, c.y, a.z, b.z, c.z); }
    void transpose() { *this = transposed(); }

    Vector3<T> colx() const { return Vector3<T>(a.x, b.x, c.x); }
    Vector3<T> coly() const { return Vector3<T>(a.y, b.y, c.y); }
    Vector3<T> colz() const { return Vector3<T>(a.z, b.z, c.z); }

    bool is_nan() const { return a.is_nan() || b.is_nan() || c.is_nan(); }
    void zero()
    {
        a.zero();
        b.zero();
        c.zero();
    }

    // Determinant by cofactor expansion along the first row.
    T det() const;
    // Writes the inverse to out and returns true; false with out untouched
    // when |det| < FLT_EPSILON.
    bool inverse(Matrix3 &out) const;
    // Inverts in place; on false the matrix is unchanged.
    bool invert();

    // Sets the 3-2-1 body-to-earth rotation of the Euler angles (radians).
    void from_euler(float roll, float pitch, float yaw);
    // Reads the 3-2-1 Euler angles back; any output may be null (skipped).
    void to_euler(float *roll, float *pitch, float *yaw) const;
    // Sets Rz(yaw) Rx(roll) Ry(pitch), the 3-1-2 rotation.
    void from_euler312(float roll, float pitch, float yaw);
    // Reads the 3-1-2 angles back as (roll, pitch, yaw).
    Vector3<T> to_euler312() const;

    // One integration step of the small rotation vector g (radians):
    // R <- R + R [g]x, every row from the old matrix. Not re-normalised.
    // Inline: the attitude filters call it every step.
    void rotate(const Vector3<T> &g)
    {
        const Vector3<T> ra = a % g;
        const Vector3<T> rb = b % g;
        const Vector3<T> rc = c % g;
        a += ra;
        b += rb;
        c += rc;
    }
};
