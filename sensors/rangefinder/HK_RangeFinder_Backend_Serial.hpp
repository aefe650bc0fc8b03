#pragma once
// HK_RangeFinder_Backend_Serial: the base of the drivers that read a
// sensor on a serial port. init_serial() finds the n-th port whose
// SERIALn_PROTOCOL is 9 (rangefinder) and opens it at the driver's baud;
// each update() asks the driver's get_reading() for the average of the
// frames received since the last call, stamps it and classifies it. After
// read_timeout_ms() without a reading the status becomes no data.
//
// A reading that is not a finite number is not a reading: the update then
// behaves as if nothing had arrived.
//
// Context: main thread. The UART is the HAL's, borrowed for the whole run.

#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

class HK_RangeFinder_Backend_Serial : public HK_RangeFinder_Backend {
public:
    // At most this many received bytes are parsed per update, so a flooded
    // port cannot stall the main loop.
    static constexpr uint16_t MAX_BYTES_PER_UPDATE = 8192;
    // Bytes taken from the port at a time (one call through its lock).
    static constexpr uint16_t READ_CHUNK = 32;
    // Beyond this a number is garbled, not a distance (a million km, m);
    // below it a distance past the sensor's reach is out of range high.
    static constexpr float MAX_PLAUSIBLE_M = 1.0e9f;

    using HK_RangeFinder_Backend::HK_RangeFinder_Backend;

    // Finds the serial_instance-th rangefinder port; none leaves the driver
    // without a port (it then never reads).
    void init_serial(uint8_t serial_instance) override;
    // Uses uart (borrowed) at baud: what init_serial does once it found the
    // port; also the tests' way in.
    void attach_uart(HK_HAL::UARTDriver *uart, uint32_t baud);

    void update() override;

    HK_HAL::UARTDriver *uart() const { return _uart; }

protected:
    // The baud the port is opened at: default the port's SERIALn_BAUD.
    virtual uint32_t initial_baudrate(uint8_t serial_instance) const;
    // Buffer sizes; 0 asks for the port's defaults.
    virtual uint16_t rx_bufsize() const { return 0; }
    virtual uint16_t tx_bufsize() const { return 0; }
    // The mean distance of the frames received since the last call, m;
    // false when none was valid (and none was out of range).
    virtual bool get_reading(float &distance_m) = 0;
    virtual int8_t get_signal_quality_pct() const { return -1; }
    virtual uint16_t read_timeout_ms() const { return 200; }

    // Reads the next bytes of this update into buf: at most READ_CHUNK and
    // what is left of budget (which it lowers; start it at
    // MAX_BYTES_PER_UPDATE). 0 when the port is empty, missing or the
    // budget is spent.
    uint16_t read_chunk(uint8_t (&buf)[READ_CHUNK], uint16_t &budget);

    HK_HAL::UARTDriver *_uart = nullptr;
};
