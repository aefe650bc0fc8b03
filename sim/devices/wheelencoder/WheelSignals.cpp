/*
 * Turns the World's wheel and wind speeds into timed level changes on the servo output pads. Each
 * tick sets the faults on the models, advances the models over the coming millisecond, and has
 * queue() merge their edges into one time-ordered list, _levels. drive() then sends what is due
 * and keeps a single kernel event for the front of that list, which calls it again. Encoders, the
 * RPM sensor and faults are added first, then start() begins the ticks.
 */
#include "sim/devices/wheelencoder/WheelSignals.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/host/PadHardware.hpp"
#include "sim/devices/wind/WindVaneTalker.hpp"

#include <algorithm>

namespace sim {

namespace {

// GPIO 50..57: the servo outputs 1..8 of the board's pinout.
const stm32::ioline_t OUTPUT_LINES[8] = {
    stm32::PAL_LINE(stm32::PORT_B, 1), stm32::PAL_LINE(stm32::PORT_B, 0),
    stm32::PAL_LINE(stm32::PORT_A, 8), stm32::PAL_LINE(stm32::PORT_A, 3),
    stm32::PAL_LINE(stm32::PORT_A, 2), stm32::PAL_LINE(stm32::PORT_A, 1),
    stm32::PAL_LINE(stm32::PORT_C, 9), stm32::PAL_LINE(stm32::PORT_C, 8),
};

} // namespace

WheelSignals::WheelSignals(const World &world) : _world(world) {}

// Both pending events hold a pointer to this object, so they are withdrawn before it goes; an id
// of 0 means none is pending.
WheelSignals::~WheelSignals()
{
    if (_tick_event) {
        HK_HostKernel::cancel_event(_tick_event);
    }
    if (_level_event) {
        HK_HostKernel::cancel_event(_level_event);
    }
}

bool WheelSignals::line_of_pin(int pin, stm32::ioline_t &line)
{
    if (pin < 50 || pin > 57) {
        return false;
    }
    line = OUTPUT_LINES[pin - 50];
    return true;
}

bool WheelSignals::add_encoder(unsigned wheel, int pin_a, int pin_b, double cpr, double radius_m)
{
    stm32::ioline_t a, b;
    // The wheel number is tested first because it indexes _encoders. Writing !(cpr > 0.0) also
    // turns away NaN, which cpr <= 0.0 would let through.
    if (wheel > 1 || _encoders[wheel] || pin_a == pin_b || !line_of_pin(pin_a, a) ||
        !line_of_pin(pin_b, b) || !(cpr > 0.0) || !(radius_m > 0.0)) {
        return false;
    }
    _encoders[wheel].reset(new Encoder{QuadratureEncoderModel(cpr, radius_m), a, b});
    return true;
}

bool WheelSignals::add_rpm(int pin, double hz, bool wind)
{
    stm32::ioline_t line;
    if (_rpm || !line_of_pin(pin, line) || hz < 0.0) {
        return false;
    }
    if (wind) {
        // One pulse a turn: in 3 m/s of apparent wind the cups move at 1 m/s, so 1 / 0.05 / 2π
        // gives about 3.18 pulses a second.
        _rpm.reset(new RpmPulseModel(1.0, CUP_RADIUS_M));
    } else {
        _rpm.reset(new RpmPulseModel());
        _rpm->set_frequency_hz(hz);
    }
    _rpm_wind = wind;
    _rpm_line = line;
    return true;
}

bool WheelSignals::add_fault(const DeviceFault &fault)
{
    if (fault.device != "rpm" && fault.device != "wheelenc" && fault.device != "wheelenc2") {
        return false;
    }
    _faults.push_back(Pending{fault, false});
    return true;
}

const QuadratureEncoderModel *WheelSignals::encoder(unsigned wheel) const
{
    return wheel < 2 && _encoders[wheel] ? &_encoders[wheel]->model : nullptr;
}

void WheelSignals::start()
{
    for (const std::unique_ptr<Encoder> &e : _encoders) {
        if (e) {
            stm32::PadHardware::drive_input(e->a, e->model.a());
            stm32::PadHardware::drive_input(e->b, e->model.b());
        }
    }
    if (_rpm) {
        stm32::PadHardware::drive_input(_rpm_line, _rpm->level());
    }
    if (!_encoders[0] && !_encoders[1] && !_rpm) {
        return;
    }
    _next_tick_us = HK_HostKernel::now_us();
    _tick_event = HK_HostKernel::schedule_event(_next_tick_us, "wheel signals", [this] { tick(); });
}

void WheelSignals::apply_faults(uint64_t now_us)
{
    // Both flags are worked out afresh on each tick, so a fault ends by itself and overlapping
    // ones combine.
    bool bounce = false, dropout = false;
    for (Pending &p : _faults) {
        const DeviceFault &f = p.fault;
        switch (f.kind) {
        case DeviceFault::Kind::BOUNCE:
            bounce = bounce || f.active_at(now_us);
            break;
        case DeviceFault::Kind::DROPOUT:
            dropout = dropout || f.active_at(now_us);
            break;
        case DeviceFault::Kind::SKIP:
        case DeviceFault::Kind::MISS: {
            Encoder *e = _encoders[f.device == "wheelenc2" ? 1 : 0].get();
            // The models add up these counts, so fired lets each fault through once. With ticks at
            // 1000 and 2000 µs, a start of 1500 acts at 2000.
            if (!p.fired && now_us >= f.start_us && e != nullptr) {
                p.fired = true;
                if (f.kind == DeviceFault::Kind::SKIP) {
                    e->model.skip_phases(unsigned(f.factor));
                } else {
                    e->model.miss_pulses(unsigned(f.factor));
                }
            }
            break;
        }
        default:
            break;
        }
    }
    if (_rpm) {
        _rpm->set_bounce(bounce);
        _rpm->set_dropout(dropout);
    }
}

double WheelSignals::cup_speed_m_s(const GroundTruth &truth)
{
    double angle_deg = 0.0, speed_m_s = 0.0;
    WindVaneTalker::apparent_wind(truth, angle_deg, speed_m_s);
    return speed_m_s / CUP_FACTOR;
}

void WheelSignals::tick()
{
    _tick_event = 0;
    // The span starts at the planned time, not at the clock's, so consecutive spans join without a
    // gap or overlap.
    const uint64_t t0 = _next_tick_us;
    apply_faults(t0);
    const GroundTruth &truth = _world.truth();
    for (unsigned w = 0; w < 2; w++) {
        Encoder *e = _encoders[w].get();
        if (e == nullptr) {
            continue;
        }
        _enc_edges.clear();
        e->model.advance(truth.wheel_speed_m_s[w], t0, TICK_US, _enc_edges);
        // Only the line that changes gets an event (both on a skip).
        uint8_t a = _last_a[w], b = _last_b[w];
        for (const QuadratureEncoderModel::Edge &edge : _enc_edges) {
            if (edge.a != a) {
                queue(edge.at_us, e->a, edge.a, edge.unseen);
            }
            if (edge.b != b) {
                queue(edge.at_us, e->b, edge.b, edge.unseen);
            }
            a = edge.a;
            b = edge.b;
        }
        // Carried over so that the next tick's first edge is compared with the last level queued
        // for its line.
        _last_a[w] = a;
        _last_b[w] = b;
    }
    if (_rpm) {
        _rpm_edges.clear();
        _rpm->advance(_rpm_wind ? cup_speed_m_s(truth) : truth.wheel_speed_m_s[0], t0, TICK_US,
                      _rpm_edges);
        for (const RpmPulseModel::Edge &edge : _rpm_edges) {
            queue(edge.at_us, _rpm_line, edge.level);
        }
    }
    drive();
    _next_tick_us += TICK_US;
    _tick_event = HK_HostKernel::schedule_event(_next_tick_us, "wheel signals", [this] { tick(); });
}

// Keeps _levels sorted by time; an entry with an equal time goes behind those already there. A
// bounce can reach 40 µs past its tick, so with 2010 and 2030 waiting, a new edge at 2020 lands
// between them.
void WheelSignals::queue(uint64_t at_us, stm32::ioline_t line, uint8_t level, bool unseen)
{
    // Mostly appended at the end: the search starts from the back.
    auto it = _levels.end();
    while (it != _levels.begin() && std::prev(it)->at_us > at_us) {
        --it;
    }
    _levels.insert(it, Level{at_us, line, level, unseen});
}

void WheelSignals::drive()
{
    // tick() may have put an earlier edge in front of the one this event waits for, so the event
    // is dropped and set anew below.
    if (_level_event) {
        HK_HostKernel::cancel_event(_level_event);
        _level_event = 0;
    }
    const uint64_t now_us = HK_HostKernel::now_us();
    while (!_levels.empty() && _levels.front().at_us <= now_us) {
        const Level &l = _levels.front();
        if (l.unseen) {
            stm32::PadHardware::drive_input_unseen(l.line, l.level);
        } else {
            stm32::PadHardware::drive_input(l.line, l.level);
        }
        _levels.pop_front();
    }
    if (!_levels.empty()) {
        _level_event = HK_HostKernel::schedule_event(_levels.front().at_us, "wheel edge", [this] {
            // Cleared first, or drive() would cancel the event that is already running.
            _level_event = 0;
            drive();
        });
    }
}

} // namespace sim
