#pragma once
// HK_BattMonitor_SMBus: the base of the smart batteries on an I2C bus in
// SMBus mode (100 kHz, 20 ms transfers). The driver's timer() runs every
// 100 ms on the bus thread and fills an interim record under the
// backend's semaphore; read() (main thread) copies the interim record
// into the state under the same semaphore, so the front end never sees a
// voltage from one poll with a current from another, and writes the
// parameters the battery fixes (SERIAL_NUM, CAPACITY) with notification.
// The battery's capacity and serial number replace the settings: both
// start unknown (CAPACITY 0, SERIAL_NUM -1) in memory.
//
// Context: construction, init() and read() on the main thread; timer()
// on the bus thread.

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "hal/Semaphore.hpp"
#include "sensors/battery/HK_BattMonitor_Backend.hpp"

class HK_BattMonitor_SMBus : public HK_BattMonitor_Backend {
public:
    // Commands of the smart-battery data set.
    enum Command : uint8_t {
        BATTMONITOR_SMBUS_TEMP = 0x08,                 // 0.1 K
        BATTMONITOR_SMBUS_VOLTAGE = 0x09,              // mV
        BATTMONITOR_SMBUS_CURRENT = 0x0A,              // mA, positive charging
        BATTMONITOR_SMBUS_REMAINING_CAPACITY = 0x0F,   // mAh
        BATTMONITOR_SMBUS_FULL_CHARGE_CAPACITY = 0x10, // mAh
        BATTMONITOR_SMBUS_CYCLE_COUNT = 0x17,
        BATTMONITOR_SMBUS_SPECIFICATION_INFO = 0x1A,
        BATTMONITOR_SMBUS_SERIAL = 0x1C,
        BATTMONITOR_SMBUS_MANUFACTURE_NAME = 0x20, // block
        BATTMONITOR_SMBUS_CELL_VOLTAGE1 = 0x3F,    // cells 1..12 at 0x3F down to 0x34
    };

    HK_BattMonitor_SMBus(HK_BattMonitor &mon, HK_BattMonitor::BattMonitor_State &mon_state,
                         HK_BattMonitor_Params &params, uint8_t i2c_bus_default);
    ~HK_BattMonitor_SMBus() override;

    // Gets the device and starts the timer; without a device the battery
    // stays unhealthy.
    void init() override;
    // Copies the interim record into the state; fixes SERIAL_NUM and
    // CAPACITY from the battery.
    void read() override;
    bool has_current() const override { return true; }
    bool has_cell_voltages() const override { return _has_cell_voltages; }
    bool has_temperature() const override;
    // Smart batteries keep their own charge count.
    bool reset_remaining(float percentage) override
    {
        (void)percentage;
        return false;
    }
    bool get_cycle_count(uint16_t &cycles) const override;

    virtual uint8_t get_capacity_scaler() const { return 1; }

    static const HK_Param::GroupInfo var_info[];

    HK_Int8 _bus;     // I2C_BUS
    HK_Int8 _address; // I2C_ADDR: default 11 (0x0B)

protected:
    // What the bus thread measured, published to the state by read().
    struct Interim {
        uint16_t cell_voltages[HK_BattMonitor::MAX_CELLS];
        float voltage;
        float current_amps;
        float consumed_mah;
        float temperature;
        uint32_t temperature_time;
        uint32_t last_time_micros;
        bool healthy;
    };

    // The periodic bus callback.
    virtual void timer() = 0;
    virtual void read_temp();

    bool read_word(uint8_t cmd, uint16_t &data) const;
    // Block into data (at most max_len bytes); len gets its length.
    bool read_block(uint8_t cmd, uint8_t *data, uint8_t max_len, uint8_t &len) const;
    // Bare reads of len bytes without length byte or check.
    bool read_bare(uint8_t cmd, uint8_t *data, uint8_t len) const;
    void read_full_charge_capacity();
    void read_remaining_capacity();
    void read_serial_number();
    void read_cycle_count();
    void take() const;
    void give() const;

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
    HK_HAL::Semaphore *_sem = nullptr; // owned (from the board's new_semaphore)
    Interim _interim = {};
    bool _pec_supported = false;
    // Fixed values the battery reports once (bus thread writes, read() copies).
    int32_t _serial_number = -1;
    uint16_t _full_charge_capacity = 0;
    uint16_t _cycle_count = 0;
    bool _has_cycle_count = false;
    bool _has_cell_voltages = false;
    uint32_t _period_us = 100000;
    HK_HAL::Device::PeriodicHandle _timer_handle = nullptr;

private:
    void timer_entry();
};
