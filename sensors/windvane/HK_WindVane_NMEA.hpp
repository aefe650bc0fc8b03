#pragma once
// HK_WindVane_NMEA: an NMEA 0183 wind sensor on the first serial port
// with the wind-vane protocol (21), giving relative wind angle and speed
// in MWV sentences (HK_MWVParser). It may serve as direction sensor
// (WNDVN_TYPE 4), speed sensor (WNDVN_SPEED_TYPE 4) or both, reading the
// port once per cycle. Without a port it stays silent.
//
// Context: main thread.

#include "hal/UARTDriver.hpp"
#include "sensors/windvane/HK_MWVParser.hpp"
#include "sensors/windvane/HK_WindVane_Backend.hpp"

class HK_WindVane_NMEA : public HK_WindVane_Backend {
public:
    using HK_WindVane_Backend::HK_WindVane_Backend;
    void init(const HK_SerialManager &serial_manager) override;
    void update_speed() override;
    void update_direction() override;

    // Tests: read port (borrowed) instead of the serial manager's.
    void set_port(HK_HAL::UARTDriver *port) { _port = port; }

private:
    void read_port();

    HK_HAL::UARTDriver *_port = nullptr;
    HK_MWVParser _parser;
};
