/*
 * Samples the shared rangefinder model on a fixed timer and broadcasts the result. The constructor
 * builds the model only when both a world and a truth history exist; once the base has an id, each
 * tick turns the model's verdict into one message or none.
 */
#include "sim/devices/can/DroneCANRangePeer.hpp"

#include "sim/board/KernelClock.hpp"
#include "sim/world/World.hpp"

#include "dronecan/uavcan/equipment/range_sensor/Measurement.hpp"

namespace sim {

namespace {

using Measurement = HK_DSDL::uavcan::equipment::range_sensor::Measurement;

KernelClock s_clock;

} // namespace

// The shared rangefinder model, its samples opened to the peer.
class DroneCANRangePeer::Source : public RangefinderModel {
public:
    using RangefinderModel::RangefinderModel;
    using RangefinderModel::sample;
};

DroneCANRangePeer::DroneCANRangePeer(const CanPeerContext &context, uint8_t address)
    : DroneCANPeer(context, "rangefinder", address)
{
    if (context.world != nullptr && context.truth != nullptr) {
        const RangefinderModel::Spec spec{MIN_M, MAX_M, NOISE_SD_M, RESOLUTION_M,
                                          uint32_t(PERIOD_US)};
        // The address goes into the seed, so peers at different addresses get different seeds.
        _source.reset(new Source("dronecan-rangefinder", spec, context.world->scene(), s_clock,
                                 *context.truth, context.seed + 0x52465544ULL + address));
    }
}

// Defaulted here, where Source is a complete type, because destroying the unique_ptr needs its
// full definition.
DroneCANRangePeer::~DroneCANRangePeer() = default;

void DroneCANRangePeer::on_running(uint64_t now_us)
{
    every(now_us, PERIOD_US, PERIOD_US,
          [](DroneCANPeer &p) { static_cast<DroneCANRangePeer &>(p).send_reading(); });
}

void DroneCANRangePeer::send_reading()
{
    if (!_source) {
        return;
    }
    // The model was given the context's history, so a truth fixed with set_truth() does not reach
    // these readings.
    const RangefinderModel::Sample s = _source->sample(VirtualCanBus::now_us());
    Measurement m{};
    m.sensor_id = 0;
    m.field_of_view = float(FIELD_OF_VIEW_RAD);
    m.sensor_type = Measurement::SENSOR_TYPE_LIDAR;
    switch (s.kind) {
    case RangefinderModel::Kind::VALID:
        m.reading_type = Measurement::READING_TYPE_VALID_RANGE;
        // Only a measured range passes through faulty(); the two limit readings below send their
        // constant.
        m.range = faulty(float(s.range_m));
        break;
    case RangefinderModel::Kind::NEAR:
        m.reading_type = Measurement::READING_TYPE_TOO_CLOSE;
        m.range = float(MIN_M);
        break;
    case RangefinderModel::Kind::FAR:
        m.reading_type = Measurement::READING_TYPE_TOO_FAR;
        m.range = float(MAX_M);
        break;
    // Without an echo the tick passes with no message, so a receiver sees a gap in the stream.
    case RangefinderModel::Kind::NO_TARGET:
        return;
    }
    broadcast(m);
}

std::unique_ptr<CanPeer> make_dronecan_rangefinder(const CanPeerContext &context, uint8_t address)
{
    return std::unique_ptr<CanPeer>(new DroneCANRangePeer(context, address));
}

} // namespace sim
