#pragma once
// A user turning the vehicle every way: attitudes drawn from a fixed seed,
// the earth's field (north-east-down, mG) seen in the body frame and
// distorted by known hard and soft iron, in double precision.

#include "core/math/Matrix3.hpp"
#include "core/math/Rotation.hpp"
#include "core/math/Vector3.hpp"

#include <cmath>
#include <cstdint>
#include <random>

namespace compass_test {

// A distortion: raw = S (R^T e) + h, with S symmetric, in double.
struct Distortion {
    double hard_mg[3];
    double soft[3][3];
};

// The z-y-x Euler rotation body-to-earth, in double.
inline void euler_matrix(double roll, double pitch, double yaw, double r[3][3])
{
    const double cr = cos(roll), sr = sin(roll), cp = cos(pitch), sp = sin(pitch);
    const double cy = cos(yaw), sy = sin(yaw);
    const double m[3][3] = {{cp * cy, sr * sp * cy - cr * sy, cr * sp * cy + sr * sy},
                            {cp * sy, sr * sp * sy + cr * cy, cr * sp * sy - sr * cy},
                            {-sp, sr * cp, cr * cp}};
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            r[i][j] = m[i][j];
        }
    }
}

// Attitudes drawn from a fixed seed: the sample stream of a user turning
// the vehicle every way (the earth's field is fixed, north-east-down).
class Tumble {
public:
    Tumble(const Distortion &d, const double earth_mg[3], uint32_t seed) : _d(d), _rng(seed)
    {
        for (int i = 0; i < 3; i++) {
            _earth[i] = earth_mg[i];
        }
    }
    // The next raw sample and the attitude it was taken at, as a chip
    // mounted at true_mount reports it (the distortion is that of the body
    // frame, turned with the chip).
    Vector3<float> next(Matrix3<float> &dcm, Rotation true_mount = ROTATION_NONE)
    {
        const double roll = uniform(-M_PI, M_PI);
        const double pitch = asin(uniform(-1.0, 1.0)); // even over the sphere
        const double yaw = uniform(-M_PI, M_PI);
        double r[3][3];
        euler_matrix(roll, pitch, yaw, r);
        dcm = Matrix3<float>(float(r[0][0]), float(r[0][1]), float(r[0][2]), float(r[1][0]),
                             float(r[1][1]), float(r[1][2]), float(r[2][0]), float(r[2][1]),
                             float(r[2][2]));
        double body[3];
        for (int j = 0; j < 3; j++) {
            body[j] = r[0][j] * _earth[0] + r[1][j] * _earth[1] + r[2][j] * _earth[2];
        }
        double raw[3];
        for (int i = 0; i < 3; i++) {
            raw[i] = _d.hard_mg[i];
            for (int j = 0; j < 3; j++) {
                raw[i] += _d.soft[i][j] * body[j];
            }
        }
        Vector3<float> v{float(raw[0]), float(raw[1]), float(raw[2])};
        // What a chip mounted at true_mount reports while the orientation
        // parameter says none.
        v.rotate_inverse(true_mount);
        return v;
    }

private:
    double uniform(double lo, double hi)
    {
        return lo + (hi - lo) * (double(_rng()) / 4294967296.0);
    }
    Distortion _d;
    double _earth[3];
    std::mt19937 _rng;
};

} // namespace compass_test
