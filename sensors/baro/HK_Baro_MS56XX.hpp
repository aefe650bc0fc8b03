#pragma once
// HK_Baro_MS56XX: the driver of a TE MS5611 barometer on I2C. probe()
// resets the chip, reads its factory PROM (refusing an all-zero one or a
// bad CRC-4), starts a temperature conversion and registers one sensor.
// A 100 Hz bus callback reads the finished conversion and starts the
// next: one temperature (D2) then four pressures (D1), OSR 1024 each.
// update() averages the raw values and applies the maker's first- and
// second-order compensation in single precision.
//
// A conversion read before it ends, or read twice, returns 0; a result
// of 0 or 0xFFFFFF (a disturbed bus) drops that value and the next one.
//
// Owns its device. Context: probe() at start-up; timer() in the bus
// thread; update() in the main thread.

#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/baro/HK_Baro_Backend.hpp"

#include <cstdint>

class HK_Baro_MS56XX : public HK_Baro_Backend {
public:
    enum MS56XX_TYPE : uint8_t {
        BARO_MS5611 = 0,
    };

    static HK_Baro_Backend *probe(HK_Baro &baro, HK_HAL::OwnPtr<HK_HAL::Device> dev,
                                  MS56XX_TYPE ms56xx_type = BARO_MS5611);

    void update() override;
    // One conversion read and start (the periodic callback), public for
    // tests.
    void timer();

    // The MS5611 compensation of raw d1 (pressure) and d2 (temperature)
    // with the PROM words c[1..6] (c[0] unused): Pa and °C.
    static void calculate(const uint16_t c[7], float d1, float d2, float &pressure_pa,
                          float &temperature_c);

    // Commands (datasheet "Commands").
    static constexpr uint8_t CMD_RESET = 0x1E;
    static constexpr uint8_t CMD_CONVERT_D1_OSR1024 = 0x44;
    static constexpr uint8_t CMD_CONVERT_D2_OSR1024 = 0x54;
    static constexpr uint8_t CMD_ADC_READ = 0x00;
    static constexpr uint8_t CMD_PROM_READ = 0xA0;
    static constexpr uint8_t DEVICE_TYPE = 11;
    static constexpr uint32_t PERIOD_US = 10000;
    static constexpr uint32_t D1_WRAP = 128;
    static constexpr uint32_t D2_WRAP = 32;

    // The conversion state and the raw values waiting for update(), for
    // reports and tests.
    uint8_t state() const { return _state; }
    uint32_t pressure_count() const { return _d1.count; }
    uint32_t temperature_count() const { return _d2.count; }

private:
    friend class HK_Baro_Backend;
    HK_Baro_MS56XX(HK_Baro &baro, HK_HAL::OwnPtr<HK_HAL::Device> dev);
    bool init();
    bool read_prom(uint16_t prom[8]);
    bool send_command(uint8_t cmd);
    uint32_t read_adc();

    struct Accumulator {
        uint32_t sum = 0;
        uint32_t count = 0;
        // Adds value; at limit values the sum and count are halved, so
        // older values fade instead of overflowing.
        void add(uint32_t value, uint32_t limit);
    };

    HK_HAL::OwnPtr<HK_HAL::Device> _dev;
    uint8_t _instance = 0;
    uint16_t _c[7] = {};
    uint8_t _state = 0;
    bool _discard_next = false;
    Accumulator _d1;
    Accumulator _d2;
    float _last_d2 = 0.0f;
};
