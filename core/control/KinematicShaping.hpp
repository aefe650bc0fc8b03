// Kinematic shaping: free functions that turn position and velocity errors
// into smooth, limited demands for the controllers.
//
// The square-root controller is proportional near zero and follows a
// constant-deceleration law further out, so a vehicle brakes at a fixed
// rate towards its target; inv_sqrt_controller gives the error that yields
// a given rate (the stopping distance). kinematic_limit finds the largest
// magnitude along a 3-D direction within horizontal and vertical limits
// (used by the S-curve planner), and input_expo shapes a pilot stick.
//
// Nothing here keeps state; callers hold their targets and pass them in.
// A value is positive when >= FLT_EPSILON, negative when <= -FLT_EPSILON
// and zero otherwise. Unusable limits raise "invalid arguments" with the
// caller's source line and leave the caller's acceleration untouched.
// Reentrant; main-loop use, no blocking, no allocation.
#pragma once

#include <cstdint>

#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"

// Correction rate for `error` with proportional gain `p` and the second
// order limit `second_ord_lim` (the deceleration; zero or negative gives a
// pure proportional law). When dt_s is positive the rate is clamped to
// |error|/dt_s so that one step never passes the target.
float sqrt_controller(float error, float p, float second_ord_lim, float dt_s);

// The 2-D form: the scalar controller applied to the error's length, in
// the error's direction; the zero vector for an error shorter than
// FLT_EPSILON.
Vector2<float> sqrt_controller(const Vector2<float> &error, float p, float second_ord_lim,
                               float dt_s);

// The error for which sqrt_controller(error, p, D_max, 0) gives `output`.
// D_max zero or negative means the proportional law (output/p, or 0 when p
// is zero too); p zero means the pure square-root law. The result has the
// sign of `output`.
float inv_sqrt_controller(float output, float p, float D_max);

// Moves `accel` towards accel_desired by at most jerk_max·dt_s (m/s^2).
// jerk_max not positive raises "invalid arguments"; it and a dt not
// positive leave accel unchanged.
void shape_accel_xy(const Vector2<float> &accel_desired, Vector2<float> &accel, float jerk_max,
                    float dt_s);

// Moves `accel` towards the acceleration that brings vel to vel_desired
// (the square-root controller with gain jerk_max/accel_max), plus
// accel_desired, within accel_max and jerk_max. Along a non-zero desired
// velocity the correction keeps at least half of accel_max for the
// along-track part when that part dominates. limit_total_accel also holds
// the sum within accel_max. accel_max or jerk_max not positive raises
// "invalid arguments" and leaves accel unchanged.
void shape_vel_accel_xy(const Vector2<float> &vel_desired, const Vector2<float> &accel_desired,
                        const Vector2<float> &vel, Vector2<float> &accel, float accel_max,
                        float jerk_max, float dt_s, bool limit_total_accel);

// Moves `accel` towards the acceleration that brings pos and vel to
// pos_desired and vel_desired: a velocity target from the square-root
// controller (gain jerk_max/(2 accel_max), deceleration accel_max/2) held
// within vel_max when it is positive, plus vel_desired (held within
// vel_max with limit_total, even a zero one), then shape_vel_accel_xy. A
// negative vel_max or accel_max or jerk_max not positive raises "invalid
// arguments" and leaves accel unchanged.
void shape_pos_vel_accel_xy(const Vector2<float> &pos_desired, const Vector2<float> &vel_desired,
                            const Vector2<float> &accel_desired, const Vector2<float> &pos,
                            const Vector2<float> &vel, Vector2<float> &accel, float vel_max,
                            float accel_max, float jerk_max, float dt_s, bool limit_total);

// Advances vel by accel·dt_s, unless the step would push further into the
// limited direction `limit` while the velocity error already points there
// and the velocity is not against it.
void update_vel_accel_xy(Vector2<float> &vel, const Vector2<float> &accel, float dt_s,
                         const Vector2<float> &limit, const Vector2<float> &vel_error);

// Advances pos by vel·dt + accel·dt²/2 (dropped when it would move into
// the limited direction while the position error points there), then vel
// as update_vel_accel_xy.
void update_pos_vel_accel_xy(Vector2<float> &pos, Vector2<float> &vel, const Vector2<float> &accel,
                             float dt_s, const Vector2<float> &limit,
                             const Vector2<float> &pos_error, const Vector2<float> &vel_error);

// Largest magnitude along `direction` that stays within max_xy
// horizontally, max_z_pos for a positive z and max_z_neg for a negative z
// (all three taken as magnitudes). A zero direction or any zero limit
// gives 0.
float kinematic_limit(Vector3<float> direction, float max_xy, float max_z_pos, float max_z_neg);

// Stick exponential: input clamped to -1..1, then
// (1 - expo)·input/(1 - expo·|input|) while expo < 0.95, else the clamped
// input. Odd in input and monotone for expo < 0.95.
float input_expo(float input, float expo);
