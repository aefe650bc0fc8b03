// One --rangefinder option of halvark-sim:
//
//   MODEL@WHERE[,orient=R][,pos=X:Y:Z][,height=H][,baud=B]
//
// MODEL   tf02, tfmini, tf03 (Benewake), lightware, maxsonar-lv, nmea,
//         gy-us42v2, lanbao, teraranger, usd1, usd1-v0, leddarone,
//         leddarvu8, wasp, ping (serial); analog, analog-inverted,
//         analog-hyperbolic (a voltage); maxsonar-i2cxl, tfmini-plus,
//         teraranger-i2c, sf20, sf20-legacy, lidarlite-v2, lidarlite-v3,
//         lidarlite-v3hp, vl53l0x, vl53l1x (I2C); pwm (a pulse of 1 µs per
//         mm), hcsr04 (trigger and echo); usd1-can, benewake-can, h30-can,
//         tofsense-p-can, nra24-can (CAN nodes)
// WHERE   serial1 or serial2 for the serial models (replacing that port's
//         endpoint), pin=11 or pin=12 for the analog ones (ADC1 channel),
//         i2c0 or i2c1 (the firmware's bus) for the I2C ones, pin=N or
//         pins=PULSE:STOP for pwm, pins=ECHO:TRIG for hcsr04 (GPIO 50-57),
//         can for the CAN nodes
// addr    I2C address (default the maker's: 0x70, 0x10, 0x31, 0x66, 0x62,
//         0x29); leddarvu8: its Modbus address (1-247, default 1)
// fw      tfmini-plus firmware version X.Y.Z (default 2.0.3)
// status  nra24-can: 0 leaves out its status frames (default 1)
// orient  the Rotation the sensor faces: 0..7, 24 or 25 (default 25, down)
// pos     its position in the body frame, m (default 0:0:0)
// height  its height above the ground at rest, m (default 0.3)
// baud    the device's line rate (default its factory rate)
//
// The model's name is also its --fault device name.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct RangefinderOption {
    std::string model;
    int serial_port = -1; // 1 or 2; -1 not serial
    int analog_pin = -1;  // 11 or 12; -1 not analog
    uint8_t orient = 25;
    double pos_m[3] = {0.0, 0.0, 0.0};
    double height_m = 0.3;
    uint32_t baud = 0; // 0: the model's own
    int i2c_bus = -1;  // 0 or 1; -1 not I2C
    int address = -1;  // -1: the model's default
    uint8_t fw[3] = {2, 0, 3};
    int gpio_pin = -1;  // pwm: the pulse, hcsr04: the echo; -1 none
    int gpio_pin2 = -1; // pwm: the stop pad, hcsr04: the trigger; -1 none
    bool can = false;
    bool status_frames = true; // nra24-can
};

// Parses text into opt; false with a one-line reason in error.
[[nodiscard]] bool parse_rangefinder_option(const char *text, RangefinderOption &opt,
                                            std::string &error);

// The model's name as a literal (a device's kept name); null when unknown.
const char *rangefinder_device_name(const std::string &model);

// Whether the model talks on a serial port (else it is analog).
bool rangefinder_model_is_serial(const std::string &model);

} // namespace sim
