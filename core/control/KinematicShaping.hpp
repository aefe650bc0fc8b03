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

// Correction rate for `error` with proportional gain `p` and the second
// order limit `second_ord_lim` (the deceleration; zero or negative gives a
// pure proportional law). When dt_s is positive the rate is clamped to
// |error|/dt_s so that one step never passes the target.
float sqrt_controller(float error, float p, float second_ord_lim, float dt_s);

// The error for which sqrt_controller(error, p, D_max, 0) gives `output`.
// D_max zero or negative means the proportional law (output/p, or 0 when p
// is zero too); p zero means the pure square-root law. The result has the
// sign of `output`.
float inv_sqrt_controller(float output, float p, float D_max);

// Largest magnitude along the direction (x, y, z) that stays within
// max_xy horizontally, max_z_pos for a positive z and max_z_neg for a
// negative z (all three taken as magnitudes). A zero direction or any zero
// limit gives 0.
float kinematic_limit(float dir_x, float dir_y, float dir_z, float max_xy, float max_z_pos,
                      float max_z_neg);

// Stick exponential: input clamped to -1..1, then
// (1 - expo)·input/(1 - expo·|input|) while expo < 0.95, else the clamped
// input. Odd in input and monotone for expo < 0.95.
float input_expo(float input, float expo);
