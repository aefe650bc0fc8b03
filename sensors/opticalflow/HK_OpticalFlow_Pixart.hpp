#pragma once
// HK_OpticalFlow_Pixart: a PMW3900 or PMW3901 flow chip on SPI (board
// device "pixartflow" or "pixartPC15"). Set-up resets the chip, tells the
// two models apart by their identity registers, uploads the firmware image
// into a PMW3900 and checks it, and loads the model's initialisation
// sequences. Every 2 ms the SPI bus thread reads a motion burst and adds
// its X and Y motion, the time since the previous burst and the
// estimator's body rates over that time to sums kept under the driver's
// semaphore; update() on the main thread, at most every 100 ms, turns the
// sums into rates (0.00126 rad a count) and delivers them.
//
// The initialisation sequences and the firmware image are the chip
// maker's data and this tree does not carry them: the tables here are
// empty and the image is FIRMWARE_LEN zero bytes, so a real PMW3900 would
// refuse the image ("Pixart: bad SROM ID") and no driver is created. This
// board's SPI table names neither device in any case.
//
// Context: detect() main thread at start-up; timer() the SPI bus thread;
// update() main thread.

#include "hal/OwnPtr.hpp"
#include "hal/SPIDevice.hpp"
#include "sensors/opticalflow/OpticalFlow_backend.hpp"

#include <cstdint>

class HK_OpticalFlow_Pixart : public OpticalFlow_backend {
public:
    enum class Model : uint8_t { NONE, PMW3900, PMW3901 };
    struct RegData {
        uint8_t reg;
        uint8_t value;
    };
    // A register table: pairs, and how many.
    struct Table {
        const RegData *pairs;
        uint16_t count;
    };

    static constexpr float RAD_PER_COUNT = 0.00126f;
    static constexpr uint32_t TIMER_PERIOD_US = 2000;
    static constexpr uint32_t BURST_MIN_US = 500;
    static constexpr uint32_t DELIVERY_MS = 100;
    static constexpr uint16_t FIRMWARE_LEN = 3070;
    static constexpr uint8_t LOAD_ATTEMPTS = 5;
    static constexpr uint8_t BURST_LEN = 12;

    // Registers (the chips' register maps).
    static constexpr uint8_t REG_PRODUCT_ID = 0x00;
    static constexpr uint8_t REG_SROM_ENABLE = 0x13;
    static constexpr uint8_t REG_SROM_CRC_LO = 0x25; // high byte at 0x26
    static constexpr uint8_t REG_SROM_ID = 0x2A;
    static constexpr uint8_t REG_CONFIG2 = 0x39;
    static constexpr uint8_t REG_POWER_UP_RESET = 0x3A;
    static constexpr uint8_t REG_INVERSE_ID_3900 = 0x3F;
    static constexpr uint8_t REG_INVERSE_ID_3901 = 0x5F;
    static constexpr uint8_t REG_SROM_LOAD_BURST = 0x62; // the upload's command byte is 0x62 | 0x80
    static constexpr uint8_t REG_MOTION_BURST_3900 = 0x50;
    static constexpr uint8_t REG_MOTION_BURST_3901 = 0x16;

    // The motion burst record (12 bytes, X and Y motion little-endian).
    struct Burst {
        uint8_t motion;
        uint8_t observation;
        int16_t delta_x;
        int16_t delta_y;
        uint8_t squal;
    };

    // A driver on the SPI device of that name, set up; null when the board
    // has no such device or the chip does not set up.
    static HK_OpticalFlow_Pixart *detect(const char *name, HK_OpticalFlow &frontend);
    HK_OpticalFlow_Pixart(const char *name, HK_OpticalFlow &frontend);

    // Delivers the rates of the sums since the last delivery, at most
    // every DELIVERY_MS (zero rates when no burst was summed).
    void update() override;
    // The bus thread's burst (public for the tests' fake device).
    void timer();

    Model model() const { return _model; }

    // The sequences for each model (empty here: see above).
    static const Table INIT_3900;
    static const Table INIT_3901_1;
    static const Table INIT_3901_2;
    static const uint8_t FIRMWARE[FIRMWARE_LEN];

private:
    bool setup_sensor();
    bool setup_3900();
    void reg_write(uint8_t reg, uint8_t value);
    uint8_t reg_read(uint8_t reg);
    uint16_t reg_read16(uint8_t reg);
    void send(uint8_t b);
    void srom_download();
    void load_configuration(const Table &table);
    void motion_burst();
    void delay_us(uint16_t us);
    void delay_ms(uint16_t ms);

    HK_HAL::OwnPtr<HK_HAL::SPIDevice> _dev;
    Model _model = Model::NONE;
    Burst _burst = {};
    // Shared with the bus thread under _sem.
    int32_t _sum_x = 0;
    int32_t _sum_y = 0;
    uint32_t _sum_us = 0;
    Vector2<float> _gyro_integral_rad;
    uint8_t _quality = 0; // the latest burst's surface quality
    uint32_t _last_burst_us = 0;
    uint32_t _last_update_ms = 0;
};
