/*
 * Looks a frame up in a constant table that pairs it with a function building the matching model,
 * and hands ownership of the new model to the caller. A frame without a row gives null, so a new
 * kind of vehicle needs a row here.
 */
#include "sim/world/VehicleFactory.hpp"

#include "sim/world/BalanceBotModel.hpp"
#include "sim/world/BoatModel.hpp"
#include "sim/world/OmniModel.hpp"
#include "sim/world/RoverModel.hpp"
#include "sim/world/SailboatModel.hpp"
#include "sim/world/SkidSteerModel.hpp"

namespace sim {

namespace {

// Gives each model's constructor one common signature, so that its address fits in MODELS.
template <typename Model> std::unique_ptr<VehicleModel> build(const OutputAssignment &wiring)
{
    return std::make_unique<Model>(wiring);
}

const struct {
    Frame frame;
    std::unique_ptr<VehicleModel> (*make)(const OutputAssignment &);
} MODELS[] = {
    {Frame::ROVER, build<RoverModel>},       {Frame::SKID, build<SkidSteerModel>},
    {Frame::OMNI, build<OmniModel>},         {Frame::BOAT, build<BoatModel>},
    {Frame::SAILBOAT, build<SailboatModel>}, {Frame::BALANCEBOT, build<BalanceBotModel>},
};

} // namespace

std::unique_ptr<VehicleModel> make_vehicle_model(Frame frame, const OutputAssignment &wiring)
{
    for (const auto &m : MODELS) {
        if (m.frame == frame) {
            return m.make(wiring);
        }
    }
    return nullptr;
}

std::unique_ptr<VehicleModel> make_vehicle_model(Frame frame)
{
    return make_vehicle_model(frame, OutputAssignment::defaults_for(frame));
}

} // namespace sim
