// The simulated world: one vehicle on the WGS-84 ellipsoid around its home,
// its environment, the injected faults and the ground-truth record.
//
// A pure stepping library: step(dt) advances everything by dt seconds of
// simulated time and nothing else drives it, so a run is a function of
// the configuration, the seed and the actuator pulses. The simulator
// calls step() from a fixed-rate event on the board's virtual clock
// (PhysicsStepper); tests call it in a loop.
//
// Each step: the environment advances; the vehicle model reads the
// actuator pulses and returns its acceleration over ground, yaw rate and
// lean; the World integrates velocity (explicit), position (trapezoid,
// both as an offset from home and on the ellipsoid) and heading, applies
// a collision, and derives the body rates, specific force, magnetic field,
// pressure and temperature into the ground truth.
#pragma once

#include "sim/world/ActuatorInput.hpp"
#include "sim/world/Environment.hpp"
#include "sim/world/GroundTruth.hpp"
#include "sim/world/Scene.hpp"
#include "sim/world/SensorFaults.hpp"
#include "sim/SimOptions.hpp"
#include "sim/world/VehicleModel.hpp"
#include "sim/world/Wgs84.hpp"

#include <cstdint>
#include <memory>

namespace sim {

struct WorldConfig {
    Home home;         // start position and heading
    uint64_t seed = 1; // seeds every random process
    EnvironmentConfig environment;
    const MagFieldModel *mag = nullptr; // borrowed; nullptr = World Magnetic Model
};

class World {
public:
    static constexpr double MAX_STEP_S = 0.01;
    // Deceleration of a vehicle running into an obstacle (a short crush
    // rather than an instant stop, so the accelerometers see a bump).
    static constexpr double COLLISION_DECEL_M_S2 = 50.0;

    // Takes the model; actuators is borrowed and must outlive the World.
    // config.environment must pass Environment::check (asserted).
    World(const WorldConfig &config, std::unique_ptr<VehicleModel> model,
          const ActuatorInput &actuators);

    // Advances the world by dt_s simulated seconds. Returns false, changing
    // nothing, when dt_s is not in (0, MAX_STEP_S].
    [[nodiscard]] bool step(double dt_s);

    // The truth after the last step (the start state before the first).
    const GroundTruth &truth() const { return _truth; }
    // The truth as the sensor models read it: GPS position moved by the
    // GPS jump, compass field plus its interference.
    GroundTruth sensor_truth() const;
    bool sensor_failed(SimSensor sensor) const;

    // Fault hooks; each takes effect from the next step and holds until
    // changed.
    void set_sensor_failed(SimSensor sensor, bool failed);
    // GPS position offset, each component finite and within
    // +-MAX_GPS_JUMP_M; compass interference, each within
    // +-MAX_INTERFERENCE_GAUSS. Return false, changing nothing, otherwise.
    static constexpr double MAX_GPS_JUMP_M = 100000.0;
    static constexpr double MAX_INTERFERENCE_GAUSS = 10.0;
    [[nodiscard]] bool set_gps_jump(const Vec3 &offset_ned_m);
    [[nodiscard]] bool set_compass_interference(const Vec3 &field_body_gauss);
    // An obstacle in the way: the vehicle stops (at COLLISION_DECEL_M_S2)
    // and cannot move over the ground until the collision is cleared. It
    // may still turn on the spot.
    void set_collision(bool blocked) { _blocked = blocked; }
    // Fraction of the wheels' grip lost (0 none .. 1 spinning freely).
    // Returns false, changing nothing, outside 0..1.
    [[nodiscard]] bool set_wheel_slip(double fraction);
    const SensorFaults &sensor_faults() const { return _faults; }

    // A turntable under the vehicle: from the next step the body is held
    // in place (no velocity over ground) at roll_rad and pitch_rad,
    // turning at yaw_rate_rad_s about the earth's down axis, whatever the
    // actuators do; for calibrations that need the vehicle held in a pose
    // (on its side, nose down) or turned at a known rate. With roll and
    // pitch rates the table tumbles: the Euler angles advance at those
    // rates from the given pose (through every attitude, as a compass
    // calibration needs), the body rates, specific force and field
    // following. Holds until release_turntable(). Returns false, changing
    // nothing, for an angle beyond +-pi or a rate that is not finite.
    [[nodiscard]] bool set_turntable(double roll_rad, double pitch_rad, double yaw_rate_rad_s,
                                     double roll_rate_rad_s = 0.0, double pitch_rate_rad_s = 0.0);
    // The turntable rocking a level vehicle in place: the roll and pitch
    // rates swing as roll_rate_rad_s x cos(2 pi t / period_s) (the same for
    // pitch), t from the next step, so each angle swings through
    // +-rate x period / (2 pi) about level; no yaw rate. For calibrations
    // that need smooth rates about the level axes. Holds until
    // release_turntable(). Returns false, changing nothing, for a rate
    // that is not finite or an amplitude of angle beyond pi/4 (the
    // vehicle no longer nearly level), or a period not above zero.
    [[nodiscard]] bool set_rocking(double roll_rate_rad_s, double pitch_rate_rad_s,
                                   double period_s);
    void release_turntable() { _turntable.active = false; }
    bool on_turntable() const { return _turntable.active; }

    // Altitude hook: from the next step at or after start_s of simulated
    // time, the vehicle's truth altitude (and position down, pressure and
    // temperature) moves towards offset_m above home's altitude at
    // rate_m_s, as on a lift or a slope; the physics keeps the vehicle on
    // flat ground. Holds until changed. Returns false, changing nothing,
    // for a value that is not finite, an offset beyond
    // +-MAX_ALTITUDE_OFFSET_M, a rate not above zero or a negative start.
    static constexpr double MAX_ALTITUDE_OFFSET_M = 10000.0;
    [[nodiscard]] bool set_altitude_offset(double offset_m, double rate_m_s, double start_s = 0.0);

    // A shove on the body, forward along the heading, from the next step:
    // the impulse that changes a free body's velocity by speed_m_s (a hand
    // or a wave), spread over PUSH_DURATION_S. A rigid vehicle takes it
    // as a whole (its tyres or hull then take it back); the balance bot's
    // body leans on its wheels. A push on the turntable does nothing.
    // Returns false, changing nothing, for |speed_m_s| above MAX_PUSH_M_S
    // or not finite.
    static constexpr double PUSH_DURATION_S = 0.05;
    static constexpr double MAX_PUSH_M_S = 20.0;
    [[nodiscard]] bool push(double speed_m_s);
    double altitude_offset_m() const { return _lift.offset_m; }

    Environment &environment() { return _environment; }
    // The surfaces the rangefinders see (ground or bottom, boxes, walls).
    Scene &scene() { return _scene; }
    const Scene &scene() const { return _scene; }
    const VehicleModel &model() const { return *_model; }
    VehicleModel &model() { return *_model; }

    // Receives every step's truth; borrowed, nullptr for none.
    void set_recorder(TruthRecorder *recorder) { _recorder = recorder; }

private:
    void update_truth(const ModelOutput &out, const Vec3 &accel_ned_m_s2);

    Environment _environment;
    Scene _scene;
    std::unique_ptr<VehicleModel> _model;
    const ActuatorInput &_actuators;
    TruthRecorder *_recorder = nullptr;
    Geodetic _position;
    double _time_s = 0.0;
    double _slip = 0.0;
    bool _blocked = false;
    struct Turntable {
        bool active = false;
        double roll_rad = 0.0;
        double pitch_rad = 0.0;
        double yaw_rate_rad_s = 0.0;
        double roll_rate_rad_s = 0.0;
        double pitch_rate_rad_s = 0.0;
        // Rocking (period above zero): peak rates and the time rocked.
        double rock_period_s = 0.0;
        double rock_roll_rate_rad_s = 0.0;
        double rock_pitch_rate_rad_s = 0.0;
        double rock_time_s = 0.0;
    } _turntable;
    void step_turntable(double dt_s);
    struct Lift {
        double offset_m = 0.0; // current offset from the ground's altitude
        double target_m = 0.0;
        double rate_m_s = 1.0;
        double start_s = 0.0;
    } _lift;
    struct Push {
        double accel_m_s2 = 0.0; // forward, per unit mass
        double left_s = 0.0;     // of the shove still to come
    } _push;
    SensorFaults _faults;
    GroundTruth _truth;
    Vec3 _mag_ned_gauss;
    Geodetic _mag_at; // where _mag_ned_gauss was evaluated
};

} // namespace sim
