/*
 * Turns a trigger level, sampled once per millisecond, into a list of shot times and a delayed
 * pulse on a second pad. start() schedules the first tick(), and each tick() schedules its
 * successor, so the poll keeps itself going. When tick() sees the trigger go from off to on it
 * records a shot and, with a feedback pad configured, schedules fire_feedback(). That drives the
 * signal level and schedules the return to idle.
 */
#include "sim/devices/camera/CameraModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/host/PadHardware.hpp"

namespace sim {

namespace {

constexpr uint32_t TICK_US = 1000;

// GPIO 50..57 are the servo outputs' pads, 58 is PA0.
const stm32::ioline_t PAD_LINES[9] = {
    stm32::PAL_LINE(stm32::PORT_B, 1), stm32::PAL_LINE(stm32::PORT_B, 0),
    stm32::PAL_LINE(stm32::PORT_A, 8), stm32::PAL_LINE(stm32::PORT_A, 3),
    stm32::PAL_LINE(stm32::PORT_A, 2), stm32::PAL_LINE(stm32::PORT_A, 1),
    stm32::PAL_LINE(stm32::PORT_C, 9), stm32::PAL_LINE(stm32::PORT_C, 8),
    stm32::PAL_LINE(stm32::PORT_A, 0),
};

} // namespace

// Leaves line untouched when it returns false. The constructor relies on this: a trigger or
// feedback pin that is unset keeps its line at 0.
bool CameraModel::line_of_pin(int pin, stm32::ioline_t &line)
{
    if (pin < 50 || pin > 58) {
        return false;
    }
    line = PAD_LINES[pin - 50];
    return true;
}

CameraModel::CameraModel(const Config &config, const ActuatorInput &outputs)
    : _config(config), _outputs(outputs)
{
    (void)line_of_pin(_config.trigger_pin, _trigger_line);
    (void)line_of_pin(_config.feedback_pin, _feedback_line);
}

CameraModel::~CameraModel()
{
    if (_tick_event != 0) {
        HK_HostKernel::cancel_event(_tick_event);
    }
}

bool CameraModel::valid() const
{
    stm32::ioline_t line;
    const bool servo = _config.trigger_output >= 1 && _config.trigger_output <= 8;
    const bool pad = line_of_pin(_config.trigger_pin, line);
    // Equal flags mean both trigger sources or neither. Output 3 with pin 54 is rejected, and so
    // are two values of -1.
    if (servo == pad) {
        return false;
    }
    return _config.feedback_pin < 0 ||
           (line_of_pin(_config.feedback_pin, line) && _config.feedback_pin != _config.trigger_pin);
}

void CameraModel::start()
{
    if (_config.feedback_pin >= 0) {
        stm32::PadHardware::drive_input(_feedback_line, _config.feedback_level ? 0 : 1);
    }
    _next_tick_us = HK_HostKernel::now_us() + TICK_US;
    _tick_event = HK_HostKernel::schedule_event(_next_tick_us, "camera", [this] { tick(); });
}

bool CameraModel::trigger_on() const
{
    if (_config.trigger_output >= 1) {
        return _outputs.pulse_width_us(uint8_t(_config.trigger_output - 1)) >=
               _config.on_threshold_us;
    }
    return stm32::PadHardware::wire_level(_trigger_line) != 0;
}

void CameraModel::tick()
{
    // The event now running is spent, so its id is cleared; 0 tells the destructor there is
    // nothing to cancel.
    _tick_event = 0;
    const bool on = trigger_on();
    // Counts the rising edge, so a trigger held on for 300 ticks is one shot.
    if (on && !_was_on) {
        const uint64_t now = HK_HostKernel::now_us();
        _shots.push_back(now);
        if (_config.feedback_pin >= 0) {
            (void)HK_HostKernel::schedule_event(now + _config.feedback_delay_us, "camera hot shoe",
                                                [this] { fire_feedback(); });
        }
    }
    _was_on = on;
    // Steps from the planned time rather than from now, which keeps the ticks on a fixed grid
    // without drift.
    _next_tick_us += TICK_US;
    _tick_event = HK_HostKernel::schedule_event(_next_tick_us, "camera", [this] { tick(); });
}

void CameraModel::fire_feedback()
{
    const uint64_t now = HK_HostKernel::now_us();
    _feedback.push_back(now);
    stm32::PadHardware::drive_input(_feedback_line, _config.feedback_level);
    const uint8_t idle = _config.feedback_level ? 0 : 1;
    const stm32::ioline_t line = _feedback_line;
    (void)HK_HostKernel::schedule_event(
        now + _config.feedback_width_us, "camera hot shoe end",
        [line, idle] { stm32::PadHardware::drive_input(line, idle); });
}

} // namespace sim
