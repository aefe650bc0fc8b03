#pragma once
// HK_RangeFinder_LightWareI2C: LightWare SF20 (and the older SF-series)
// lidars on I2C at ADDR (TYPE 7). Newer firmware speaks a text protocol
// over I2C: the driver sets the sensor up with command/reply exchanges,
// then asks "$1ldl,1\r\n" every 50 ms and reads "ldl,1:<metres>" ("-1.00"
// when nothing is in reach). Older firmware is read as registers: 0x00
// gives the distance in cm (big-endian; bit 15 set: out of range).
// "Found SF20 native Lidar" or "Found SF20 legacy Lidar" on the console
// says which was found.
//
// The bus thread never writes the state record: it leaves a reading (or
// a failed read) under the backend semaphore and update() applies it on
// the main thread, so readers never see a mix of two readings.
//
// Context: detect at start-up (main thread, bus semaphore held, waits of
// up to about 1 s while the sensor answers the set-up); timer on the bus
// thread; update on the main thread.

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

#include <cstddef>

class HK_RangeFinder_LightWareI2C : public HK_RangeFinder_Backend {
public:
    static constexpr uint32_t PERIOD_US = 50000;
    // The sensor's start-up time before it answers, unless it was running
    // when the board reset.
    static constexpr uint16_t STARTUP_MS = 1500;

    static HK_RangeFinder_Backend *detect(RangeFinder::RangeFinder_State &state,
                                          HK_RangeFinder_Params &params,
                                          HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev);

    void update() override;

    // Parses a text distance reply ("ldl,1:" then metres with at most two
    // decimals, "-1.00" out of range) of len bytes into cm; false when it
    // is not one.
    bool parse_text_reply(const char *reply, size_t len, uint16_t &distance_cm) const;
    bool legacy() const { return _legacy; }

    // One pass of the bus thread's callback (public for tests).
    void timer();

protected:
    MavType _get_mav_distance_sensor_type() const override { return MavType::LASER; }

private:
    HK_RangeFinder_LightWareI2C(RangeFinder::RangeFinder_State &state,
                                HK_RangeFinder_Params &params,
                                HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev);
    bool init();
    bool init_text();
    bool init_legacy();
    bool write_text(const char *text);
    bool wait_reply(uint8_t first2[2]);
    bool exchange(const char *command, const char *reply);
    void read_version();
    bool read_text(uint16_t &distance_cm);
    bool read_legacy(uint16_t &distance_cm);
    uint16_t out_of_range_cm() const;

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
    bool _legacy = false;

    // Handed over under the semaphore.
    struct Pending {
        bool have_reading;
        bool failed;
        uint16_t distance_cm;
        uint32_t time_ms;
    };
    Pending _pending{};
};
