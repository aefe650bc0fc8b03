/*
 * Turns the ground truth into magnetometer, barometer or airspeed messages, the sense being fixed
 * at construction. It selects the peer's name, and with it the random seed, as well as the timer's
 * period and the branch of send_reading(). Each tick fetches the truth once, adds noise from the
 * base's random stream and broadcasts the records.
 */
#include "sim/devices/can/DroneCANSensorPeer.hpp"

#include "sim/devices/airspeed/AirflowModel.hpp"

#include "dronecan/uavcan/equipment/ahrs/MagneticFieldStrength2.hpp"
#include "dronecan/uavcan/equipment/air_data/RawAirData.hpp"
#include "dronecan/uavcan/equipment/air_data/StaticPressure.hpp"
#include "dronecan/uavcan/equipment/air_data/StaticTemperature.hpp"

namespace sim {

namespace {

namespace eq = HK_DSDL::uavcan::equipment;

// AIRSPEED leaves the switch for the final return, so the function returns a name on every path.
// The name also enters the seed and the unique id, so changing one alters that peer's noise
// sequence.
const char *kind_name(DroneCANSensorPeer::Sense sense)
{
    switch (sense) {
    case DroneCANSensorPeer::Sense::MAG:
        return "mag";
    case DroneCANSensorPeer::Sense::BARO:
        return "baro";
    case DroneCANSensorPeer::Sense::AIRSPEED:
        break;
    }
    return "airspeed";
}

} // namespace

DroneCANSensorPeer::DroneCANSensorPeer(const CanPeerContext &context, Sense sense, uint8_t address)
    : DroneCANPeer(context, kind_name(sense), address), _sense(sense)
{
}

void DroneCANSensorPeer::on_running(uint64_t now_us)
{
    // 20000 us gives the magnetometer 50 Hz, 50000 us gives the other two 20 Hz.
    const uint64_t period = _sense == Sense::MAG ? MAG_PERIOD_US : AIR_PERIOD_US;
    every(now_us, period, period,
          [](DroneCANPeer &p) { static_cast<DroneCANSensorPeer &>(p).send_reading(); });
}

// With noise off nothing is drawn, so the random stream does not advance. Each call is an
// independent draw, which leaves the noise of the axes and of successive readings uncorrelated.
double DroneCANSensorPeer::noise(double sd)
{
    return _ideal ? 0.0 : sd * rng().normal();
}

void DroneCANSensorPeer::send_reading()
{
    GroundTruth t;
    // Without a source of truth the tick sends nothing; the base's NodeStatus goes on regardless.
    if (!truth_at(VirtualCanBus::now_us(), t)) {
        return;
    }
    // Air at 15 °C is sent as 288.15 K.
    const double air_k = t.temperature_c + KELVIN_AT_0C;
    switch (_sense) {
    case Sense::MAG: {
        eq::ahrs::MagneticFieldStrength2 m{};
        m.sensor_id = 0;
        m.magnetic_field_ga[0] = faulty(float(t.mag_body_gauss.x + noise(MAG_NOISE_GAUSS)));
        m.magnetic_field_ga[1] = faulty(float(t.mag_body_gauss.y + noise(MAG_NOISE_GAUSS)));
        m.magnetic_field_ga[2] = faulty(float(t.mag_body_gauss.z + noise(MAG_NOISE_GAUSS)));
        broadcast(m);
        break;
    }
    case Sense::BARO: {
        eq::air_data::StaticPressure p{};
        p.static_pressure = faulty(float(t.pressure_pa + noise(PRESSURE_NOISE_PA)));
        // The variance is the square of the noise's standard deviation: 1 Pa gives 1 Pa², and 0.05
        // K below gives 0.0025 K². It stays the same when noise is off.
        p.static_pressure_variance = float(PRESSURE_NOISE_PA * PRESSURE_NOISE_PA);
        broadcast(p);
        // A second record of its own type, with its own transfer id count, built from the same
        // truth as the pressure.
        eq::air_data::StaticTemperature k{};
        k.static_temperature = faulty(float(air_k + noise(TEMPERATURE_NOISE_K)));
        k.static_temperature_variance = float(TEMPERATURE_NOISE_K * TEMPERATURE_NOISE_K);
        broadcast(k);
        break;
    }
    case Sense::AIRSPEED: {
        const Airflow flow = airflow_of(t);
        eq::air_data::RawAirData r{};
        r.flags = 0;
        r.static_pressure = faulty(float(flow.static_pa + noise(PRESSURE_NOISE_PA)));
        r.differential_pressure = faulty(float(flow.q_pa + noise(DIFF_NOISE_PA)));
        // One value without noise serves all four temperature fields, so a nan or inf fault shows
        // in all of them at once.
        const float k = faulty(float(flow.temperature_c + KELVIN_AT_0C));
        r.static_pressure_sensor_temperature = k;
        r.differential_pressure_sensor_temperature = k;
        r.static_air_temperature = k;
        r.pitot_temperature = k;
        broadcast(r);
        break;
    }
    }
}

std::unique_ptr<CanPeer> make_dronecan_mag(const CanPeerContext &context, uint8_t address)
{
    return std::unique_ptr<CanPeer>(
        new DroneCANSensorPeer(context, DroneCANSensorPeer::Sense::MAG, address));
}

std::unique_ptr<CanPeer> make_dronecan_baro(const CanPeerContext &context, uint8_t address)
{
    return std::unique_ptr<CanPeer>(
        new DroneCANSensorPeer(context, DroneCANSensorPeer::Sense::BARO, address));
}

std::unique_ptr<CanPeer> make_dronecan_airspeed(const CanPeerContext &context, uint8_t address)
{
    return std::unique_ptr<CanPeer>(
        new DroneCANSensorPeer(context, DroneCANSensorPeer::Sense::AIRSPEED, address));
}

} // namespace sim
