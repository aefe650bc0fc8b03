// A scenario script for halvark-sim (--script FILE): timed lines that hold
// pulse widths on the board's output pins, set the armed state as arming
// will, and inject faults, so the vehicle's physics and the estimators can
// be driven before the vehicle's own modes exist.
//
// One command a line, "T COMMAND ARGS", T in simulated seconds (>= 0);
// blank lines and lines starting with '#' are skipped:
//   T servo N PWM          output pin N (1 = SERVO1) reads PWM us from T on
//                          (0 gives the board's own pulses back)
//   T arm | T disarm       the HAL's soft-armed state
//   T fault SPEC [D]       a chip fault (--fault's DEVICE:KIND[=ARG]) from T,
//                          for D seconds (default: to the end)
//   T gps_jump N E D       the GPS position moves by N E D metres
//   T compass_interference X Y Z
//                          a body-frame field (gauss) adds to the compass's
//   T sensor_failed SENSOR 0|1
//                          imu, compass, baro or gps stops (1) or resumes (0)
//   T depth D              the water's bottom lies D metres below the
//                          waterline (0: the ground at home)
//   T box N E SIZE_N SIZE_E HEIGHT
//                          a block centred N E metres from home
//   T wall N1 E1 N2 E2 HEIGHT
//                          a vertical panel between two points
//   T turntable ROLL PITCH YAW_RATE [ROLL_RATE PITCH_RATE]
//                          the vehicle held in place at ROLL, PITCH (deg),
//                          turning at YAW_RATE and tumbling at ROLL_RATE,
//                          PITCH_RATE (deg/s); "T turntable off" lets go
//   T turntable rock ROLL_RATE PITCH_RATE PERIOD
//                          the vehicle held in place, level on average,
//                          rocked: roll and pitch rates swing as RATE x
//                          cos(2 pi t / PERIOD) (deg/s, s; each angle
//                          within 45 deg)
//   T wind SPEED FROM [SIGMA]
//                          the mean wind blows at SPEED m/s (0..60) from
//                          FROM deg (0..360, from north) with gusts of
//                          SIGMA m/s deviation per axis (0..30, default 0;
//                          the seeded gust noise keeps its state)
//   T push SPEED           a shove forward on the body: the impulse that
//                          changes a free body's speed by SPEED m/s (-20..20,
//                          negative backward), over 50 ms
//   T pin N low|high|release
//                          something outside drives GPIO N (50..57 the
//                          servo outputs' pads, 58 the alarm pad) low or
//                          high, or lets go (the pad reads its pull)
//   T pwm N US|off         50 Hz pulses of US (1..19999) high on GPIO N
//                          (50..58) from outside; off stops them (low)
//   T analog CH VOLTS      analog pin CH (10, 11, 12, 15) reads VOLTS
//                          (0..3.3)
// A bad line is refused with its number; the same script gives the same
// run.
//
// ScriptRunner plays a loaded script: it is the World's ActuatorInput (the
// held pulses over the board's) and a TruthRecorder in the World's chain,
// applying each line when the physics reaches its time.
#pragma once

#include "sim/devices/DeviceFault.hpp"
#include "sim/world/ActuatorInput.hpp"
#include "sim/world/GroundTruth.hpp"
#include "sim/world/SensorFaults.hpp"
#include "sim/world/Vec3.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class World;
class Scene;
class AnalogPins;
class PadPulseGenerator;

struct ScriptEvent {
    enum class Kind : uint8_t {
        SERVO,
        ARM,
        DISARM,
        GPS_JUMP,
        COMPASS_INTERFERENCE,
        SENSOR_FAILED,
        DEPTH,
        BOX,
        WALL,
        TURNTABLE,
        PIN,
        PWM,
        ANALOG,
        WIND,
        PUSH
    };
    uint64_t at_us = 0;
    Kind kind = Kind::SERVO;
    uint8_t channel = 0; // SERVO: pin, 0-based
    uint16_t pulse_us = 0;
    Vec3 vector; // GPS_JUMP (m), COMPASS_INTERFERENCE (gauss)
    SimSensor sensor = SimSensor::IMU;
    bool failed = false;
    double scene[5] = {}; // DEPTH: depth m; BOX: N E SIZE_N SIZE_E HEIGHT; WALL: N1 E1 N2 E2 HEIGHT
    // TURNTABLE: roll, pitch (deg), yaw, roll, pitch rates (deg/s); off
    // when released.
    double turntable[5] = {};
    bool turntable_off = false;
    bool turntable_rock = false; // turntable[0..2]: roll and pitch rate, period
    // PIN: the pad's line and what drives it (0 low, 1 high, 2 released).
    uint32_t line = 0;
    uint8_t drive = 0;
    // PWM: channel is the GPIO, pulse_us the width (0 off). ANALOG:
    // channel is the ADC channel, volts its voltage.
    double volts = 0.0;
    // WIND: speed (m/s), where it comes from (deg), gust deviation (m/s).
    double wind[3] = {};
    // PUSH: the speed (m/s, forward) the shove gives a free body.
    double push_m_s = 0.0;
};

class ScenarioScript {
public:
    // Reads and parses path; false with "line N: ..." (or why the file
    // cannot be read) in error.
    [[nodiscard]] bool load(const std::string &path, std::string &error);
    // Parses a script's text; false with "line N: ..." in error.
    [[nodiscard]] bool parse(const std::string &text, std::string &error);

    // The timed lines, in time order (lines of one time in file order).
    const std::vector<ScriptEvent> &events() const { return _events; }
    // The chip faults, for the chip models.
    const std::vector<DeviceFault> &faults() const { return _faults; }

private:
    bool parse_line(const std::string &line, std::string &error);

    std::vector<ScriptEvent> _events;
    std::vector<DeviceFault> _faults;
};

class ScriptRunner final : public ActuatorInput, public TruthRecorder {
public:
    // script and board are borrowed and must outlive the runner; set_armed
    // sets the HAL's soft-armed state.
    ScriptRunner(const ScenarioScript &script, const ActuatorInput &board,
                 std::function<void(bool)> set_armed);
    ~ScriptRunner();

    // The World whose hooks the fault lines drive (borrowed); before its
    // first step.
    void attach(World &world) { _world = &world; }
    // The analog pins the "analog" lines set (borrowed; null: ignored).
    void attach_analog(AnalogPins *pins) { _analog = pins; }
    // The next recorder of the chain (borrowed; null for none).
    void set_next(TruthRecorder *next) { _next = next; }

    uint16_t pulse_width_us(uint8_t channel) const override;
    // Applies every line due by truth.time_us, then hands the step on.
    void record(const GroundTruth &truth) override;

private:
    void apply(const ScriptEvent &e);
    static void apply_scene(const ScriptEvent &e, Scene &scene);

    const ScenarioScript &_script;
    const ActuatorInput &_board;
    std::function<void(bool)> _set_armed;
    World *_world = nullptr;
    AnalogPins *_analog = nullptr;
    // The "pwm" lines' pulse trains, by GPIO from 50; made on first use.
    std::unique_ptr<PadPulseGenerator> _pulses[9];
    TruthRecorder *_next = nullptr;
    size_t _next_event = 0;
    uint16_t _held_us[NUM_CHANNELS] = {};
};

} // namespace sim
