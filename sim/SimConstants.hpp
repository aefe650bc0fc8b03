// Constants shared by the simulated world's models, defined once.
#pragma once

namespace sim {

constexpr double PI = 3.14159265358979323846;
constexpr double DEG_TO_RAD = PI / 180.0;
constexpr double RAD_TO_DEG = 180.0 / PI;
// Standard gravity, the same everywhere in the simulated world.
constexpr double GRAVITY_M_S2 = 9.80665;

} // namespace sim
