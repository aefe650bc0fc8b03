#pragma once
// HK_InertialSensor_Invensensev3: the driver of the TDK InvenSense chips
// of the ICM-426xx/406xx family (ICM-40609, ICM-42688, ICM-42605,
// ICM-40605, IIM-42652), the ICM-42670 and the ICM-45686, told apart by
// WHO_AM_I. start() sets the output rate and anti-alias filters (1 kHz,
// or 2, 4 or 8 kHz with fast sampling; the ICM-42670 1.6 kHz, its own
// register map and MREG banks; the ICM-45686 3.2 or 6.4 kHz, its own map
// and indirect registers), puts accel, gyro and temperature into the FIFO as
// 16-byte packets and reads them in bursts of up to eight from the bus
// thread at the output rate; after each read one background-checked
// register is verified (a mismatch writes an IREG record and counts an
// error on both instances).
//
// Owns its device and a 128-byte DMA-capable FIFO buffer. Context: probe()
// and start() at start-up; read_fifo() in the bus thread; update() in the
// main thread.

#include "core/filter/LowPassFilter2p.hpp"
#include "hal/OwnPtr.hpp"
#include "hal/SPIDevice.hpp"
#include "sensors/imu/HK_InertialSensor_Backend.hpp"

class HK_InertialSensor_Invensensev3 : public HK_InertialSensor_Backend {
public:
    // Chip types, as the device-type table orders them.
    enum ChipType : uint8_t {
        ICM40609 = 0,
        ICM42688 = 1,
        ICM42605 = 2,
        ICM40605 = 3,
        IIM42652 = 4,
        ICM42670 = 5,
        ICM45686 = 6,
    };

    static HK_InertialSensor_Backend *
    probe(HK_InertialSensor &imu, HK_HAL::OwnPtr<HK_HAL::SPIDevice> dev, Rotation rotation);
    ~HK_InertialSensor_Invensensev3() override;

    bool update() override;
    void start() override;
    bool get_output_banner(char *buf, uint8_t len) override;

    // One FIFO read (the periodic callback), public for tests.
    void read_fifo();
    uint16_t backend_rate_hz() const { return _backend_rate_hz; }
    ChipType chip_type() const { return _type; }

    static constexpr uint8_t PACKET_BYTES = 16;
    static constexpr uint8_t FIFO_BUFFER_PACKETS = 8;

private:
    HK_InertialSensor_Invensensev3(HK_InertialSensor &imu, HK_HAL::OwnPtr<HK_HAL::SPIDevice> dev,
                                   Rotation rotation);
    bool hardware_init();
    bool check_whoami();
    void set_filter_and_scaling();
    void set_filter_and_scaling_icm42670();
    bool hardware_init_icm42670();
    void set_filter_and_scaling_icm456xy();
    bool hardware_init_icm456xy();
    uint8_t ireg_read(uint16_t addr);
    void ireg_write(uint16_t addr, uint8_t value);
    uint16_t calculate_fast_sampling_backend_rate(uint16_t base_hz, uint16_t max_hz) const;
    void fifo_reset();
    bool accumulate_samples(const uint8_t *packets, uint8_t n);
    void register_write_bank(uint8_t bank, uint8_t reg, uint8_t value);
    uint8_t register_read_bank(uint8_t bank, uint8_t reg);
    uint8_t register_read(uint8_t reg);
    void register_write(uint8_t reg, uint8_t value, bool checked = false);

    HK_HAL::OwnPtr<HK_HAL::SPIDevice> _dev;
    Rotation _rotation;
    uint8_t _gyro_instance = 0;
    uint8_t _accel_instance = 0;
    uint8_t _fifo_config1 = 0x07;
    float _temp_sensitivity = 0.48309f;
    float _temp_zero = 25.0f;
    float _accel_scale = 0.0047884034f;
    float _gyro_scale = 0.0010652969f;
    bool _fast_sampling = false;
    uint16_t _backend_rate_hz = 1000;
    uint32_t _backend_period_us = 1000;
    HK_HAL::Device::PeriodicHandle _periodic_handle = nullptr;
    ChipType _type = ICM42688;
    uint8_t _devtype = 0;
    uint8_t *_fifo_buffer = nullptr;
    float _temp_filtered = 0.0f;
    LowPassFilter2p<float> _temp_filter;
};
