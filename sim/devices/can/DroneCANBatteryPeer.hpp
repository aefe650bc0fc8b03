// The simulated DroneCAN power nodes: a smart battery (--can battery@N)
// and an MPPT solar charger (--can mppt@N), or @dna for a dynamic id.
//
// Both hold a 4-cell pack of its own (5 Ah, 74 Wh): open-circuit voltage
// 3.5 + 0.7 soc per cell, 0.04 ohm, drawing the world's motor current plus
// 0.4 A of electronics, the charge counted from full at start-up.
//   battery  BatteryInfo at 5 Hz (battery id 0, the loaded pack voltage,
//            the current, 25 °C, remaining and full energy in Wh, charge
//            in percent, health unknown 127, model "sim-4s") and
//            halvark BatteryInfoAux at 1 Hz (the four cell voltages, 0
//            cycles, nominal 14.8 V, maximum 60 A);
//   mppt     mppt.Stream at 1 Hz: 18.5 V and 1.5 A in from the panel, out
//            at the pack's voltage with 95 % of the power while its output
//            is enabled (nothing while disabled), 30 °C, no faults; it
//            answers OutputEnable requests (enable or disable, the state
//            after) and starts enabled.
// The nan and inf faults replace the float fields.
//
// Kernel context throughout (timers and on_frame).
#pragma once

#include "sim/devices/can/DroneCANPeer.hpp"

namespace sim {

class DroneCANBatteryPeer final : public DroneCANPeer {
public:
    enum class Role : uint8_t { BATTERY, MPPT };

    static constexpr uint64_t INFO_PERIOD_US = 200000;
    static constexpr uint64_t AUX_PERIOD_US = 1000000;
    static constexpr int CELLS = 4;
    static constexpr double CAPACITY_AH = 5.0;
    static constexpr double FULL_WH = 74.0;
    static constexpr double CELL_EMPTY_V = 3.5;
    static constexpr double CELL_SPAN_V = 0.7;
    static constexpr double PACK_OHMS = 0.04;
    static constexpr double IDLE_A = 0.4;
    static constexpr double AMBIENT_K = 298.15;
    static constexpr float PANEL_V = 18.5f;
    static constexpr float PANEL_A = 1.5f;
    static constexpr float MPPT_EFFICIENCY = 0.95f;
    static constexpr int8_t MPPT_DEGC = 30;

    DroneCANBatteryPeer(const CanPeerContext &context, Role role, uint8_t address);

    double state_of_charge() const { return _soc; }
    double current_a() const { return _current_a; }
    double voltage_v() const;
    double cell_v() const;
    bool output_enabled() const { return _output_enabled; }

protected:
    void on_running(uint64_t now_us) override;
    bool wants(dronecan::Kind kind, uint16_t type, uint64_t &signature) const override;
    void on_transfer(const dronecan::Transfer &t, uint64_t now_us) override;

private:
    void step(uint64_t now_us);
    void send_info();
    void send_aux();

    Role _role;
    double _soc = 1.0;
    double _current_a = IDLE_A;
    uint64_t _last_step_us = 0;
    bool _output_enabled = true;
};

std::unique_ptr<CanPeer> make_dronecan_battery(const CanPeerContext &context, uint8_t address);
std::unique_ptr<CanPeer> make_dronecan_mppt(const CanPeerContext &context, uint8_t address);

} // namespace sim
