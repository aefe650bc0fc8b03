/*
 * Does the larger 3x3 arithmetic: product, determinant, inversion, and conversion between rotation
 * matrices and two Euler angle orders. Inversion divides by the determinant, and the in-place form
 * goes through the copying one. An Euler reader picks out the elements its matching setter wrote,
 * so the two must keep the same element layout.
 */
#include "core/math/Matrix3.hpp"

template <typename T> Matrix3<T> Matrix3<T>::operator*(const Matrix3 &m) const
{
    const Vector3<T> mx = m.colx();
    const Vector3<T> my = m.coly();
    const Vector3<T> mz = m.colz();
    // Rows of the left operand are dotted with columns of the right one. The result is a new
    // value, which lets operator*= assign it back over its own operand.
    return Matrix3(a * mx, a * my, a * mz, b * mx, b * my, b * mz, c * mx, c * my, c * mz);
}

template <typename T> T Matrix3<T>::det() const
{
    return a.x * (b.y * c.z - b.z * c.y) + a.y * (b.z * c.x - b.x * c.z) +
           a.z * (b.x * c.y - b.y * c.x);
}

template <typename T> bool Matrix3<T>::inverse(Matrix3 &out) const
{
    const T d = det();
    if (is_zero(d)) {
        return false;
    }
    const T inv_det = T(1) / d;
    // Adjugate over determinant: the cofactors are placed transposed. For diag(2, 4, 5), d is 40
    // and the first element is 20 / 40 = 0.5.
    out = Matrix3((b.y * c.z - c.y * b.z) * inv_det, (a.z * c.y - a.y * c.z) * inv_det,
                  (a.y * b.z - a.z * b.y) * inv_det, (b.z * c.x - b.x * c.z) * inv_det,
                  (a.x * c.z - a.z * c.x) * inv_det, (b.x * a.z - a.x * b.z) * inv_det,
                  (b.x * c.y - c.x * b.y) * inv_det, (c.x * a.y - a.x * c.y) * inv_det,
                  (a.x * b.y - b.x * a.y) * inv_det);
    return true;
}

template <typename T> bool Matrix3<T>::invert()
{
    Matrix3 inv;
    if (!inverse(inv)) {
        return false;
    }
    *this = inv;
    return true;
}

template <typename T> void Matrix3<T>::from_euler(float roll, float pitch, float yaw)
{
    const float cp = cosf(pitch);
    const float sp = sinf(pitch);
    const float sr = sinf(roll);
    const float cr = cosf(roll);
    const float sy = sinf(yaw);
    const float cy = cosf(yaw);
    a = {cp * cy, (sr * sp * cy) - (cr * sy), (cr * sp * cy) + (sr * sy)};
    b = {cp * sy, (sr * sp * sy) + (cr * cy), (cr * sp * sy) - (sr * cy)};
    c = {-sp, sr * cp, cr * cp};
}

template <typename T> void Matrix3<T>::to_euler(float *roll, float *pitch, float *yaw) const
{
    if (pitch != nullptr) {
        *pitch = -safe_asin(c.x);
    }
    // c.y and c.z are sin(roll) and cos(roll), both scaled by cos(pitch), which cancels in atan2f
    // while it is positive. Near 90 degrees pitch both shrink towards zero and the angle is poorly
    // determined; yaw behaves alike.
    if (roll != nullptr) {
        *roll = atan2f(c.y, c.z);
    }
    if (yaw != nullptr) {
        *yaw = atan2f(b.x, a.x);
    }
}

template <typename T> void Matrix3<T>::from_euler312(float roll, float pitch, float yaw)
{
    const float c3 = cosf(pitch);
    const float s3 = sinf(pitch);
    const float s2 = sinf(roll);
    const float c2 = cosf(roll);
    const float s1 = sinf(yaw);
    const float c1 = cosf(yaw);
    // Rz(yaw) Rx(roll) Ry(pitch), multiplied out.
    a = {c1 * c3 - s1 * s2 * s3, -c2 * s1, c1 * s3 + c3 * s1 * s2};
    b = {c3 * s1 + c1 * s2 * s3, c1 * c2, s1 * s3 - c1 * c3 * s2};
    c = {-c2 * s3, s2, c2 * c3};
}

template <typename T> Vector3<T> Matrix3<T>::to_euler312() const
{
    // cos(roll) cancels in both atan2f calls. Roll 60 and pitch 30 degrees give c.x = -0.25 and
    // c.z = 0.433, so pitch reads back as 30.
    return Vector3<T>(asinf(c.y), atan2f(-c.x, c.z), atan2f(-a.y, b.y));
}

template class Matrix3<float>;
