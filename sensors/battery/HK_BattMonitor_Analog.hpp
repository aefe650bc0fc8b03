#pragma once
// HK_BattMonitor_Analog (MONITOR 3 voltage only, 4 with current): a
// power module's voltage divider and current sensor on two analog pins of
// the board. Voltage = (sensed V - VLT_OFFSET) x VOLT_MULT; current =
// (sensed V - AMP_OFFSET) x AMP_PERVLT, integrated into the consumed
// charge. Healthy while the board accepts the voltage pin (and, with
// current, the current pin).
//
// Context: main thread (the board samples the pins on its timer thread).

#include "hal/AnalogSource.hpp"
#include "sensors/battery/HK_BattMonitor_Backend.hpp"

class HK_BattMonitor_Analog : public HK_BattMonitor_Backend {
public:
    HK_BattMonitor_Analog(HK_BattMonitor &mon, HK_BattMonitor::BattMonitor_State &mon_state,
                          HK_BattMonitor_Params &params);

    void read() override;
    bool has_current() const override;
    bool has_consumed_energy() const override { return has_current(); }

    static const HK_Param::GroupInfo var_info[];

    HK_Int8 _volt_pin;           // VOLT_PIN: analog pin, default 10 (second instance 12)
    HK_Int8 _curr_pin;           // CURR_PIN: default 15 (second instance 11)
    HK_Float _volt_multiplier;   // VOLT_MULT: volts per sensed volt, default 1
    HK_Float _curr_amp_per_volt; // AMP_PERVLT: amps per sensed volt, default 1
    HK_Float _curr_amp_offset;   // AMP_OFFSET: sensed volts at 0 A
    HK_Float _volt_offset;       // VLT_OFFSET: sensed volts at 0 V

protected:
    // The voltage step of read(): healthy from the voltage pin.
    void read_voltage();
    // The board's sources (it keeps them for the run; never freed here).
    HK_HAL::AnalogSource *_volt_pin_analog_source = nullptr;
    HK_HAL::AnalogSource *_curr_pin_analog_source = nullptr;
};
