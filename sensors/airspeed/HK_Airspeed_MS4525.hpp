#pragma once
// HK_Airspeed_MS4525: a TE MS4525DO differential-pressure sensor on I2C
// (14-bit bridge pressure, 11-bit temperature). init() looks for it at
// 0x28, 0x36 and 0x46 on BUS, or, with BUS never set, on the external
// buses then the internal ones. A 50 Hz bus callback starts a measurement
// (a one-byte write) and collects the previous one: two 4-byte reads,
// checked against each other, converted, corrected for the board supply
// unless ARSPD_OPTIONS bit 2 is set, and added to the sums.
//
// Owns its device. Context: init() at start-up; timer() on the bus
// thread; the reads on the main thread.

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/airspeed/HK_Airspeed_Backend.hpp"

#include <cstdint>

class HK_Airspeed_MS4525 : public HK_Airspeed_Backend {
public:
    static constexpr uint8_t DEVICE_TYPE = 2;
    static constexpr uint32_t PERIOD_US = 20000;
    static constexpr uint8_t ADDRESSES[3] = {0x28, 0x36, 0x46};

    HK_Airspeed_MS4525(HK_Airspeed &frontend, uint8_t instance);

    bool init() override;
    bool get_differential_pressure(float &pressure_pa) override;
    bool get_temperature(float &temperature_c) override;

    // One 4-byte sample's counts.
    struct Counts {
        uint16_t dp; // 14 bits
        uint16_t dt; // 11 bits
    };
    static Counts decode(const uint8_t b[4]);
    // Whether two samples form a good pair: first status bit 7 clear, no
    // count at its rail (dp 0 or 0x3FFF, dT 0 or 2047), and both counts
    // within 255 of each other.
    static bool pair_ok(const uint8_t first[4], const uint8_t second[4]);
    // The transfer function: Pa of a pressure count at a full scale of
    // psi_range, °C of a temperature count.
    static float pressure_pa(uint16_t dp, float psi_range);
    static float temperature_c(uint16_t dt);
    // The supply correction of a board at board_voltage_v: pressure and
    // temperature less 65 and 0.887 per volt off 5 V (limited to -0.7..0.5
    // V). A board reporting no voltage (<= 0) is not corrected.
    static void supply_correction(float board_voltage_v, float &pressure_pa, float &temperature_c);

    // The periodic callback, public for tests.
    void timer();

private:
    bool probe(uint8_t bus, uint8_t address);
    void measure();
    void collect();

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
    uint32_t _measurement_started_ms = 0;
    SampleSums _sums;
};
