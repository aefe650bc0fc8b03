// Builds the vehicle model of a frame with its default parameters and
// wiring, as `--frame NAME` selects it.
#pragma once

#include "sim/world/OutputAssignment.hpp"
#include "sim/SimOptions.hpp"
#include "sim/world/VehicleModel.hpp"

#include <memory>

namespace sim {

// The model of frame, wired as OutputAssignment::defaults_for(frame).
// Never null for a frame SimOptions can parse.
std::unique_ptr<VehicleModel> make_vehicle_model(Frame frame);

// The same with the given wiring.
std::unique_ptr<VehicleModel> make_vehicle_model(Frame frame, const OutputAssignment &wiring);

} // namespace sim
