#pragma once
// Independent reference for the fixed rotations: each one's 3-2-1 Euler
// angles, turned into a matrix in double precision here in the test, so the
// code's own permutation and quaternion tables are checked against
// arithmetic they do not share.

#include <cmath>

#include "core/math/Rotation.hpp"

struct RefMatrix {
    double m[3][3];

    void apply(const double in[3], double out[3]) const
    {
        for (int i = 0; i < 3; i++) {
            out[i] = m[i][0] * in[0] + m[i][1] * in[1] + m[i][2] * in[2];
        }
    }
};

// Rz(yaw) Ry(pitch) Rx(roll), angles in degrees.
inline RefMatrix ref_from_euler_deg(double roll_deg, double pitch_deg, double yaw_deg)
{
    const double d = M_PI / 180.0;
    const double cr = std::cos(roll_deg * d), sr = std::sin(roll_deg * d);
    const double cp = std::cos(pitch_deg * d), sp = std::sin(pitch_deg * d);
    const double cy = std::cos(yaw_deg * d), sy = std::sin(yaw_deg * d);
    RefMatrix r;
    const double rows[3][3] = {
        {cp * cy, sr * sp * cy - cr * sy, cr * sp * cy + sr * sy},
        {cp * sy, sr * sp * sy + cr * cy, cr * sp * sy - sr * cy},
        {-sp, sr * cp, cr * cp},
    };
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            r.m[i][j] = rows[i][j];
        }
    }
    return r;
}

struct RotationAngles {
    Rotation r;
    double roll_deg, pitch_deg, yaw_deg;
};

// Every fixed rotation by its Euler angles. Rotation 38's angles are
// rounded to 0.1 degree, so its exact matrix is given separately.
inline const RotationAngles ROTATION_ANGLES[] = {
    {ROTATION_NONE, 0, 0, 0},
    {ROTATION_YAW_45, 0, 0, 45},
    {ROTATION_YAW_90, 0, 0, 90},
    {ROTATION_YAW_135, 0, 0, 135},
    {ROTATION_YAW_180, 0, 0, 180},
    {ROTATION_YAW_225, 0, 0, 225},
    {ROTATION_YAW_270, 0, 0, 270},
    {ROTATION_YAW_315, 0, 0, 315},
    {ROTATION_ROLL_180, 180, 0, 0},
    {ROTATION_ROLL_180_YAW_45, 180, 0, 45},
    {ROTATION_ROLL_180_YAW_90, 180, 0, 90},
    {ROTATION_ROLL_180_YAW_135, 180, 0, 135},
    {ROTATION_PITCH_180, 0, 180, 0},
    {ROTATION_ROLL_180_YAW_225, 180, 0, 225},
    {ROTATION_ROLL_180_YAW_270, 180, 0, 270},
    {ROTATION_ROLL_180_YAW_315, 180, 0, 315},
    {ROTATION_ROLL_90, 90, 0, 0},
    {ROTATION_ROLL_90_YAW_45, 90, 0, 45},
    {ROTATION_ROLL_90_YAW_90, 90, 0, 90},
    {ROTATION_ROLL_90_YAW_135, 90, 0, 135},
    {ROTATION_ROLL_270, 270, 0, 0},
    {ROTATION_ROLL_270_YAW_45, 270, 0, 45},
    {ROTATION_ROLL_270_YAW_90, 270, 0, 90},
    {ROTATION_ROLL_270_YAW_135, 270, 0, 135},
    {ROTATION_PITCH_90, 0, 90, 0},
    {ROTATION_PITCH_270, 0, 270, 0},
    {ROTATION_PITCH_180_YAW_90, 0, 180, 90},
    {ROTATION_PITCH_180_YAW_270, 0, 180, 270},
    {ROTATION_ROLL_90_PITCH_90, 90, 90, 0},
    {ROTATION_ROLL_180_PITCH_90, 180, 90, 0},
    {ROTATION_ROLL_270_PITCH_90, 270, 90, 0},
    {ROTATION_ROLL_90_PITCH_180, 90, 180, 0},
    {ROTATION_ROLL_270_PITCH_180, 270, 180, 0},
    {ROTATION_ROLL_90_PITCH_270, 90, 270, 0},
    {ROTATION_ROLL_180_PITCH_270, 180, 270, 0},
    {ROTATION_ROLL_270_PITCH_270, 270, 270, 0},
    {ROTATION_ROLL_90_PITCH_180_YAW_90, 90, 180, 90},
    {ROTATION_ROLL_90_YAW_270, 90, 0, 270},
    {ROTATION_ROLL_90_PITCH_68_YAW_293, 90, 68.8, 293.3},
    {ROTATION_PITCH_315, 0, 315, 0},
    {ROTATION_ROLL_90_PITCH_315, 90, 315, 0},
    {ROTATION_PITCH_7, 0, 7, 0},
    {ROTATION_ROLL_45, 45, 0, 0},
    {ROTATION_ROLL_315, 315, 0, 0},
};

// Rotation 38 with its full-precision coefficients.
inline const RefMatrix ROTATION_38_MATRIX = {{
    {0.14303897, 0.3687765, -0.91844636},
    {-0.33213279, -0.85628945, -0.39554551},
    {-0.93232381, 0.36162457, 0.0},
}};

// The reference matrix of fixed rotation `row`.
inline RefMatrix ref_rotation(const RotationAngles &row)
{
    if (row.r == ROTATION_ROLL_90_PITCH_68_YAW_293) {
        return ROTATION_38_MATRIX;
    }
    return ref_from_euler_deg(row.roll_deg, row.pitch_deg, row.yaw_deg);
}
