/*
 * Sends one flow record per timer tick: SerialFlowModel turns the true motion into flow rates,
 * noise is added to each rate, and the sum times the interval gives the integrals.
 */
#include "sim/devices/can/DroneCANFlowPeer.hpp"

#include "sim/devices/flow/SerialFlowModel.hpp"

#include "dronecan/com/flowmaker/equipment/flow/Measurement.hpp"

namespace sim {

DroneCANFlowPeer::DroneCANFlowPeer(const CanPeerContext &context, uint8_t address)
    : DroneCANPeer(context, "flow", address)
{
}

void DroneCANFlowPeer::on_running(uint64_t now_us)
{
    every(now_us, PERIOD_US, PERIOD_US,
          [](DroneCANPeer &p) { static_cast<DroneCANFlowPeer &>(p).send_reading(); });
}

double DroneCANFlowPeer::noise()
{
    // Ideal mode draws nothing from rng(), so it does not advance the random sequence.
    return _ideal ? 0.0 : NOISE_SD_RAD_S * rng().normal();
}

void DroneCANFlowPeer::send_reading()
{
    GroundTruth t;
    // Without truth for this time the tick sends nothing.
    if (!truth_at(VirtualCanBus::now_us(), t)) {
        return;
    }
    // (The height rises with the vehicle from its height at rest.)
    double fx = 0.0, fy = 0.0;
    SerialFlowModel::flow_rate(t, HEIGHT_M, fx, fy);
    const double dt_s = double(PERIOD_US) * 1e-6;
    HK_DSDL::com::flowmaker::equipment::flow::Measurement m{};
    m.integration_interval = float(dt_s);
    // The rate at the tick stands for the whole interval: 1 rad/s gives 0.02 rad. Each value draws
    // its own noise, so reordering these lines changes a seeded run.
    m.flow_integral[0] = faulty(float((fx + noise()) * dt_s));
    m.flow_integral[1] = faulty(float((fy + noise()) * dt_s));
    m.rate_gyro_integral[0] = float((t.gyro_rad_s.x + noise()) * dt_s);
    m.rate_gyro_integral[1] = float((t.gyro_rad_s.y + noise()) * dt_s);
    m.quality = QUALITY;
    broadcast(m);
}

std::unique_ptr<CanPeer> make_dronecan_flow(const CanPeerContext &context, uint8_t address)
{
    return std::unique_ptr<CanPeer>(new DroneCANFlowPeer(context, address));
}

} // namespace sim
