#pragma once
// HK_InertialSensor_BMI270: the driver of a Bosch BMI270 on SPI. probe()
// resets the chip, uploads its maker's configuration image and checks
// that it initialised; start() configures 1600 Hz accel and gyro at
// +-16 g and +-2000 °/s into the headered FIFO, registers one accel and
// one gyro and reads the FIFO every 625 µs in the bus thread, handing
// each sample to the back-end sample path.
//
// SPI reads set bit 7 of the address and return one dummy byte before the
// data. Register writes are read back and repeated until they stick (at
// most 8 times), except commands to CMD (0x7E), which is write-only: they
// are sent once.
//
// Owns its device. Context: probe() and start() at start-up (main thread,
// under the bus semaphore); read_fifo() in the bus thread; update() in
// the main thread.

#include "hal/OwnPtr.hpp"
#include "hal/SPIDevice.hpp"
#include "sensors/imu/HK_InertialSensor_Backend.hpp"

class HK_InertialSensor_BMI270 : public HK_InertialSensor_Backend {
public:
    // The maker's maximum-FIFO configuration image, after the INIT_DATA
    // register address (0x5E), for one transfer (generated at build time
    // from sensors/imu/bmi270/).
    static const uint8_t maximum_fifo_config_file[329];

    // A started-up driver for the device, or null (no device, no chip, or
    // the chip did not initialise).
    static HK_InertialSensor_Backend *
    probe(HK_InertialSensor &imu, HK_HAL::OwnPtr<HK_HAL::SPIDevice> dev, Rotation rotation);

    bool update() override;
    void start() override;

    // One FIFO read and parse (the periodic callback), public for tests.
    void read_fifo();

    // Registers (datasheet register map).
    static constexpr uint8_t REG_CHIP_ID = 0x00;
    static constexpr uint8_t REG_ERR_REG = 0x02;
    static constexpr uint8_t REG_INTERNAL_STATUS = 0x21;
    static constexpr uint8_t REG_TEMPERATURE_0 = 0x22;
    static constexpr uint8_t REG_FIFO_LENGTH_0 = 0x24;
    static constexpr uint8_t REG_FIFO_DATA = 0x26;
    static constexpr uint8_t REG_ACC_CONF = 0x40;
    static constexpr uint8_t REG_ACC_RANGE = 0x41;
    static constexpr uint8_t REG_GYR_CONF = 0x42;
    static constexpr uint8_t REG_GYR_RANGE = 0x43;
    static constexpr uint8_t REG_FIFO_DOWNS = 0x45;
    static constexpr uint8_t REG_FIFO_CONFIG_0 = 0x48;
    static constexpr uint8_t REG_FIFO_CONFIG_1 = 0x49;
    static constexpr uint8_t REG_INIT_CTRL = 0x59;
    static constexpr uint8_t REG_PWR_CONF = 0x7C;
    static constexpr uint8_t REG_PWR_CTRL = 0x7D;
    static constexpr uint8_t REG_CMD = 0x7E;
    static constexpr uint8_t CHIP_ID = 0x24;
    static constexpr uint8_t CMD_SOFTRESET = 0xB6;
    static constexpr uint8_t CMD_FIFO_FLUSH = 0xB0;
    static constexpr uint8_t DEVICE_TYPE = 0x38;
    static constexpr uint16_t RATE_HZ = 1600;
    static constexpr uint32_t PERIOD_US = 625;
    static constexpr uint16_t FIFO_READ_MAX = 104;
    static constexpr float ACCEL_SCALE = 0.0047884034f; // 16 g / 32768, m/s²
    static constexpr float GYRO_SCALE = 0.0010652969f;  // 2000 °/s / 32768, rad/s

private:
    HK_InertialSensor_BMI270(HK_InertialSensor &imu, HK_HAL::OwnPtr<HK_HAL::SPIDevice> dev,
                             Rotation rotation);

    bool init();
    bool hardware_init();
    bool read_registers(uint8_t reg, uint8_t *data, uint8_t len);
    bool write_register(uint8_t reg, uint8_t value);
    bool send_command(uint8_t command);
    void fifo_reset();
    void parse_fifo(const uint8_t *data, uint16_t length);
    void parse_accel_frame(const uint8_t *d);
    void parse_gyro_frame(const uint8_t *d);
    void read_temperature();

    HK_HAL::OwnPtr<HK_HAL::SPIDevice> _dev;
    Rotation _rotation;
    uint8_t _accel_instance = 0;
    uint8_t _gyro_instance = 0;
    HK_HAL::Device::PeriodicHandle _periodic_handle = nullptr;
    uint8_t _temperature_counter = 0;
};
