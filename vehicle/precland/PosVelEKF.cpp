/*
 * Tracks one axis with a two-state Kalman filter, its symmetric covariance held as three terms.
 * init() comes first, then predict() each step; getPosNIS() can screen a measurement before
 * fusePos().
 */
#include "vehicle/precland/PosVelEKF.hpp"

void PosVelEKF::init(float pos, float position_variance, float vel, float velocity_variance)
{
    _pos = pos;
    _vel = vel;
    _p00 = position_variance;
    _p01 = 0.0f;
    _p11 = velocity_variance;
}

void PosVelEKF::predict(float dt, float delta_velocity, float delta_velocity_noise)
{
    _pos += _vel * dt;
    _vel += delta_velocity;
    // P = F P F' + Q with F = [1 dt; 0 1], Q = diag(0, noise^2).
    _p00 += 2.0f * _p01 * dt + _p11 * dt * dt;
    _p01 += _p11 * dt;
    _p11 += delta_velocity_noise * delta_velocity_noise;
}

void PosVelEKF::fusePos(float z, float R)
{
    const float innovation = z - _pos;
    const float S = _p00 + R;
    const float p01_before = _p01;
    _pos += _p00 * innovation / S;
    _vel += _p01 * innovation / S;
    _p11 -= p01_before * p01_before / S;
    // R / S equals 1 - P00 / S, but needs no subtraction that could round below zero.
    _p00 = _p00 * R / S;
    _p01 = _p01 * R / S;
}

float PosVelEKF::getPosNIS(float z, float R) const
{
    const float innovation = z - _pos;
    return innovation * innovation / (_p00 + R);
}
