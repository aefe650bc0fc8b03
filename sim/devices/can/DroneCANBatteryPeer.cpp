/*
 * Simulates a pack that the world's motor current drains, and reports it in one of two roles fixed
 * at construction. on_running() sets the timers; each tick calls a send method, which first runs
 * step() to bring charge and current up to now and then fills and broadcasts a record. Both timers
 * of the battery role share that state, so step() integrates only the time since its last call,
 * whichever timer made it. In the charger role wants() lets output requests in, and on_transfer()
 * stores the new output state, answers with it and so shapes the next Stream.
 */
#include "sim/devices/can/DroneCANBatteryPeer.hpp"

#include "dronecan/halvark/equipment/power/BatteryInfoAux.hpp"
#include "dronecan/mppt/OutputEnable.hpp"
#include "dronecan/mppt/Stream.hpp"
#include "dronecan/uavcan/equipment/power/BatteryInfo.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

namespace {

using BatteryInfo = HK_DSDL::uavcan::equipment::power::BatteryInfo;
using BatteryInfoAux = HK_DSDL::halvark::equipment::power::BatteryInfoAux;
using Stream = HK_DSDL::mppt::Stream;
using OutputEnable = HK_DSDL::mppt::OutputEnable;

} // namespace

DroneCANBatteryPeer::DroneCANBatteryPeer(const CanPeerContext &context, Role role, uint8_t address)
    : DroneCANPeer(context, role == Role::BATTERY ? "battery" : "mppt", address), _role(role)
{
}

double DroneCANBatteryPeer::cell_v() const
{
    // The sag of the whole pack is split evenly over the cells. At full charge and 0.4 A this is
    // 3.5 + 0.7 - 0.04 * 0.4 / 4 = 4.196 V, which voltage_v() turns into 16.784 V.
    return CELL_EMPTY_V + CELL_SPAN_V * _soc - PACK_OHMS * _current_a / CELLS;
}

double DroneCANBatteryPeer::voltage_v() const
{
    return CELLS * cell_v();
}

void DroneCANBatteryPeer::on_running(uint64_t now_us)
{
    // Without this the first step() would charge the pack for all the time since zero. The charge
    // itself is not reset here.
    _last_step_us = now_us;
    if (_role == Role::BATTERY) {
        every(now_us, INFO_PERIOD_US, INFO_PERIOD_US,
              [](DroneCANPeer &p) { static_cast<DroneCANBatteryPeer &>(p).send_info(); });
        every(now_us, AUX_PERIOD_US / 2, AUX_PERIOD_US,
              [](DroneCANPeer &p) { static_cast<DroneCANBatteryPeer &>(p).send_aux(); });
    } else {
        // send_info() picks the Stream record by role, so the charger needs only this one timer.
        every(now_us, AUX_PERIOD_US, AUX_PERIOD_US,
              [](DroneCANPeer &p) { static_cast<DroneCANBatteryPeer &>(p).send_info(); });
    }
}

void DroneCANBatteryPeer::step(uint64_t now_us)
{
    GroundTruth t;
    // With no truth for this time only the idle current counts, and the clamp keeps a negative
    // motor current from charging the pack.
    const double motor_a = truth_at(now_us, t) ? std::max(0.0, t.motor_current_a) : 0.0;
    const double dt_s = double(now_us - _last_step_us) * 1e-6;
    _last_step_us = now_us;
    // The charge the last interval drew, at the current then.
    _soc = std::max(0.0, _soc - _current_a * dt_s / 3600.0 / CAPACITY_AH);
    // Must follow the charge update, which needs the current that held during the past interval.
    // 18.4 A set here and held for 0.2 s costs 18.4 * 0.2 / 3600 / 5 = 0.0002 of the charge at the
    // next step.
    _current_a = motor_a + IDLE_A;
}

bool DroneCANBatteryPeer::wants(dronecan::Kind kind, uint16_t type, uint64_t &signature) const
{
    if (_role == Role::MPPT && kind == dronecan::Kind::Request && type == OutputEnable::ID) {
        signature = OutputEnable::SIGNATURE;
        return true;
    }
    return false;
}

void DroneCANBatteryPeer::on_transfer(const dronecan::Transfer &t, uint64_t now_us)
{
    (void)now_us;
    OutputEnable::Request req{};
    // Anything but a request that decodes gets no answer and leaves the output as it was.
    if (t.kind != dronecan::Kind::Request ||
        !req.decode(t.payload.data(), uint32_t(t.payload.size()))) {
        return;
    }
    // Enable wins when both flags are set; with neither, the state stays and the response just
    // reports it.
    if (req.enable) {
        _output_enabled = true;
    } else if (req.disable) {
        _output_enabled = false;
    }
    OutputEnable::Response rsp{};
    rsp.enabled = _output_enabled;
    // Room for the coder's whole-word writes past a one-byte record.
    std::vector<uint8_t> buf(OutputEnable::Response::MAX_SIZE + 8);
    const int32_t n = rsp.encode(buf.data(), uint32_t(buf.size()));
    if (n < 0) {
        return;
    }
    buf.resize(size_t(n));
    // The requester's transfer id is sent back unchanged, since that is what ties the response to
    // its request.
    send(dronecan::service_id(t.priority, uint8_t(OutputEnable::ID), false, t.source, node_id()),
         t.transfer_id, OutputEnable::SIGNATURE, buf);
}

void DroneCANBatteryPeer::send_info()
{
    step(VirtualCanBus::now_us());
    if (_role == Role::MPPT) {
        Stream s{};
        s.fault_flags = 0;
        s.temperature = MPPT_DEGC;
        s.input_voltage = faulty(PANEL_V);
        s.input_current = faulty(PANEL_A);
        s.input_power = faulty(PANEL_V * PANEL_A);
        // Enabled, the output is 18.5 * 1.5 * 0.95 = 26.36 W whatever the pack draws, and the
        // current follows from it: about 1.57 A at 16.784 V.
        const float out_w = _output_enabled ? PANEL_V * PANEL_A * MPPT_EFFICIENCY : 0.0f;
        const float out_v = float(voltage_v());
        s.output_voltage = faulty(out_v);
        s.output_current = faulty(out_w / out_v);
        s.output_power = faulty(out_w);
        broadcast(s);
        return;
    }
    BatteryInfo b{};
    b.temperature = faulty(float(AMBIENT_K));
    b.voltage = faulty(float(voltage_v()));
    b.current = faulty(float(_current_a));
    b.average_power_10sec = faulty(float(voltage_v() * _current_a));
    b.remaining_capacity_wh = faulty(float(FULL_WH * _soc));
    b.full_charge_capacity_wh = faulty(float(FULL_WH));
    b.hours_to_full_charge = 0.0f;
    b.status_flags = 0;
    b.state_of_health_pct = 127;
    // The charge starts at 1, only falls and is clamped at 0, so the percent fits its byte: 0.876
    // gives 88.
    b.state_of_charge_pct = uint8_t(std::lround(_soc * 100.0));
    b.state_of_charge_pct_stdev = 1;
    b.battery_id = 0;
    b.model_instance_id = 0;
    const char model[] = "sim-4s";
    b.model_name.len = uint8_t(strlen(model));
    memcpy(b.model_name.data, model, b.model_name.len);
    broadcast(b);
}

void DroneCANBatteryPeer::send_aux()
{
    step(VirtualCanBus::now_us());
    BatteryInfoAux a{};
    a.timestamp.usec = VirtualCanBus::now_us();
    a.voltage_cell.len = CELLS;
    // The model holds one charge for the whole pack, so the cells differ in nothing.
    for (int i = 0; i < CELLS; i++) {
        a.voltage_cell.data[i] = faulty(float(cell_v()));
    }
    a.cycle_count = 0;
    a.over_discharge_count = 0;
    a.max_current = 60.0f;
    a.nominal_voltage = 14.8f;
    a.is_powering_off = false;
    a.battery_id = 0;
    broadcast(a);
}

std::unique_ptr<CanPeer> make_dronecan_battery(const CanPeerContext &context, uint8_t address)
{
    return std::unique_ptr<CanPeer>(
        new DroneCANBatteryPeer(context, DroneCANBatteryPeer::Role::BATTERY, address));
}

std::unique_ptr<CanPeer> make_dronecan_mppt(const CanPeerContext &context, uint8_t address)
{
    return std::unique_ptr<CanPeer>(
        new DroneCANBatteryPeer(context, DroneCANBatteryPeer::Role::MPPT, address));
}

} // namespace sim
