#pragma once
// HK_Airspeed_SDP3X: a Sensirion SDP31/32/33 flow-through
// differential-pressure sensor on I2C (0x21-0x23). init() stops and
// restarts continuous measurement with averaging and reads the scale
// factor (counts per Pa) from the third checksummed word; the model
// follows from it (60 SDP31, 240 SDP32, 20 SDP33). A 50 Hz bus callback
// reads pressure and temperature words. The sensor needs no zero offset.
//
// Because air flows through the sensor, its pressure is lower than the
// pitot's; the read corrects for the tube's pressure drop and speed
// (see correction()), using the static pressure of the barometer.
//
// Owns its device. Context: init() at start-up; timer() on the bus
// thread; the reads on the main thread.

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/airspeed/HK_Airspeed_Backend.hpp"

#include <cstdint>

class HK_Airspeed_SDP3X : public HK_Airspeed_Backend {
public:
    // Commands (datasheet "Sensor commands").
    static constexpr uint16_t CMD_START_CONT_DIFF_AVG = 0x3615;
    static constexpr uint16_t CMD_STOP_CONT = 0x3FF9;
    static constexpr uint8_t DEVICE_TYPE = 6;
    static constexpr uint32_t PERIOD_US = 20000;

    HK_Airspeed_SDP3X(HK_Airspeed &frontend, uint8_t instance);

    bool init() override;
    bool get_differential_pressure(float &pressure_pa) override;
    bool get_temperature(float &temperature_c) override;

    // The word checksum: CRC-8, polynomial 0x31, initial 0xFF.
    static uint8_t crc(const uint8_t b[2]);
    // The model letter of a scale: '1', '2', '3' or 'X'.
    static char model_letter(uint16_t scale);
    // The pitot pressure of a measured pressure p (Pa) at static pressure
    // and temperature, for tube order and airspeed ratio.
    static float correction(float p, float static_pa, float temperature_c, int8_t tube_order,
                            float ratio);

    // The periodic callback, public for tests.
    void timer();

private:
    bool send_command(uint16_t cmd);
    bool probe(uint8_t address);

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
    uint16_t _scale = 0;
    SampleSums _sums;
};
