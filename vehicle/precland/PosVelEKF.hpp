#pragma once
// PosVelEKF: a Kalman filter of one axis's position and velocity, for the
// landing target's place relative to the vehicle (one filter north, one
// east). The target is taken as still: the vehicle's own motion enters
// as the change of velocity each step (minus the vehicle's corrected
// delta velocity) with its noise; a measured position corrects both
// states through their covariance.
//
// Units are the caller's (m and m/s on the vehicle). Not locked; owned by
// the estimator on the main thread.

class PosVelEKF {
public:
    // Starts at pos and vel with those variances, uncorrelated.
    void init(float pos, float position_variance, float vel, float velocity_variance);
    // One step of dt: the position moves by vel x dt, the velocity by
    // delta_velocity; the velocity's variance grows by the noise squared.
    void predict(float dt, float delta_velocity, float delta_velocity_noise);
    // Fuses a measured position z of variance R. The innovation z - pos is
    // taken once, before either state moves, so the velocity is corrected
    // by the same surprise as the position.
    void fusePos(float z, float R);
    // The normalised innovation squared of a measurement z of variance R:
    // (z - pos)^2 / (P00 + R); how surprising it would be.
    float getPosNIS(float z, float R) const;

    float getPos() const { return _pos; }
    float getVel() const { return _vel; }
    float P00() const { return _p00; }
    float P01() const { return _p01; }
    float P11() const { return _p11; }

private:
    float _pos = 0.0f;
    float _vel = 0.0f;
    float _p00 = 0.0f;
    float _p01 = 0.0f;
    float _p11 = 0.0f;
};
