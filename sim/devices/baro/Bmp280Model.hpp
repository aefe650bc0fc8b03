// A Bosch BMP280 digital pressure sensor on SPI (mode 3), from its
// datasheet: the register map (id 0x58 at 0xD0, reset 0xE0, status 0xF3,
// ctrl_meas 0xF4, config 0xF5, data 0xF7-0xFC, trimming 0x88-0x9F), the
// SPI protocol (bit 7 of the control byte set: read with auto-increment;
// clear: write, then further control/data pairs), normal mode's timing
// (t_measure = 1 + 2 osrs_t + 2 osrs_p + 0.5 ms typical, then t_standby)
// and forced mode, and the IIR filter over the raw results.
//
// The trimming values are those of the datasheet's worked example. Raw
// results are the datasheet's floating-point compensation inverted by
// bisection (temperature rises and pressure falls with its raw value), so
// a driver's compensated result is the World's pressure and temperature
// plus the typical noise of the oversampling chosen, within one ADC step.
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/board/SpiDeviceModel.hpp"
#include "sim/devices/baro/BaroModel.hpp"

namespace sim {

class Bmp280Model : public BaroModel, public SpiDeviceModel {
public:
    // The datasheet's worked example (section "Compensation formulas").
    struct Trimming {
        uint16_t t1;
        int16_t t2, t3;
        uint16_t p1;
        int16_t p2, p3, p4, p5, p6, p7, p8, p9;
    };
    static const Trimming EXAMPLE_TRIMMING;

    Bmp280Model(const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    void select() override;
    void deselect() override;
    uint8_t exchange(uint8_t mosi) override;
    uint8_t spi_mode() const override { return 3; }

    // The datasheet's floating-point compensation: t_fine and °C of a raw
    // temperature, Pa of a raw pressure at t_fine.
    static double compensate_temperature(const Trimming &trim, double adc_t, double &t_fine);
    static double compensate_pressure(const Trimming &trim, double adc_p, double t_fine);
    // The inverses, by bisection over the 20-bit range (real-valued raw).
    static double raw_temperature(const Trimming &trim, double temperature_c);
    static double raw_pressure(const Trimming &trim, double pressure_pa, double t_fine);

    // A register as the chip holds it (tests).
    uint8_t reg(uint8_t addr) const { return _regs[addr]; }
    // Register writes received (tests).
    uint32_t write_count() const { return _writes; }

    static constexpr uint8_t REG_ID = 0xD0;
    static constexpr uint8_t REG_RESET = 0xE0;
    static constexpr uint8_t REG_STATUS = 0xF3;
    static constexpr uint8_t REG_CTRL_MEAS = 0xF4;
    static constexpr uint8_t REG_CONFIG = 0xF5;
    static constexpr uint8_t REG_PRESS_MSB = 0xF7;
    static constexpr uint8_t REG_CALIB00 = 0x88;
    static constexpr uint8_t CHIP_ID = 0x58;
    static constexpr uint8_t RESET_WORD = 0xB6;

private:
    void on_register_fault(uint8_t reg, uint8_t value) override;
    void write_reg(uint8_t addr, uint8_t value, uint64_t now_us);
    void power_on();
    // Re-times the measurements after a mode or setting change.
    void restart(uint64_t now_us);
    // Runs every measurement finished by now_us.
    void run_to(uint64_t now_us);
    void measure(uint64_t t_us);
    uint32_t measurement_us() const;
    uint32_t cycle_us() const;
    uint8_t mode() const { return _regs[REG_CTRL_MEAS] & 0x03; }

    uint8_t _regs[256] = {};
    // The data registers as the last burst read latched them.
    uint8_t _shadow[6] = {};
    bool _selected = false;
    uint32_t _index = 0;
    bool _read = false;
    uint8_t _addr = 0;
    uint32_t _writes = 0;
    SampleClock _clock;
    bool _measuring = false; // normal or forced mode active
    bool _filter_primed = false;
    double _filtered_t = 0.0; // raw, after the IIR filter
    double _filtered_p = 0.0;
};

} // namespace sim
