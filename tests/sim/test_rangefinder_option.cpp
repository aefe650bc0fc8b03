// --rangefinder values: the fields they set, and the values refused.
#include "sim/SimOptions.hpp"

#include <gtest/gtest.h>

#include <vector>

using sim::RangefinderOption;

TEST(RangefinderOption, GoodValuesSetTheirFields)
{
    struct Case {
        const char *text;
        const char *model;
        int serial, pin;
        uint8_t orient;
        double x, y, z, height;
        uint32_t baud;
    };
    const Case cases[] = {
        {"tfmini@serial1", "tfmini", 1, -1, 25, 0, 0, 0, 0.3, 0},
        {"tf02@serial2,orient=0,baud=57600", "tf02", 2, -1, 0, 0, 0, 0, 0.3, 57600},
        {"nmea@serial1,height=0.5,pos=0.2:-0.1:0.05", "nmea", 1, -1, 25, 0.2, -0.1, 0.05, 0.5, 0},
        {"analog-hyperbolic@pin=12,orient=7", "analog-hyperbolic", -1, 12, 7, 0, 0, 0, 0.3, 0},
        {"analog@pin=11,orient=24", "analog", -1, 11, 24, 0, 0, 0, 0.3, 0},
    };
    for (const Case &c : cases) {
        RangefinderOption o;
        std::string error;
        ASSERT_TRUE(sim::parse_rangefinder_option(c.text, o, error)) << c.text << ": " << error;
        EXPECT_EQ(o.model, c.model);
        EXPECT_EQ(o.serial_port, c.serial) << c.text;
        EXPECT_EQ(o.analog_pin, c.pin) << c.text;
        EXPECT_EQ(o.orient, c.orient) << c.text;
        EXPECT_DOUBLE_EQ(o.pos_m[0], c.x);
        EXPECT_DOUBLE_EQ(o.pos_m[1], c.y);
        EXPECT_DOUBLE_EQ(o.pos_m[2], c.z);
        EXPECT_DOUBLE_EQ(o.height_m, c.height);
        EXPECT_EQ(o.baud, c.baud) << c.text;
    }
}

TEST(RangefinderOption, BadValuesAreRefused)
{
    const char *const bad[] = {
        "tfmini",                  // no place
        "lidar9000@serial1",       // unknown model
        "tfmini@serial3",          // the GPS port
        "tfmini@serial0",          // the console
        "tfmini@pin=11",           // a serial model on a pin
        "analog@serial1",          // an analog model on a port
        "analog@pin=10",           // the battery voltage pin
        "tfmini@serial1,orient=8", // not a facing the firmware knows
        "tfmini@serial1,orient=26",
        "tfmini@serial1,orient=1.5",
        "tfmini@serial1,height=-1",
        "tfmini@serial1,pos=1:2",
        "tfmini@serial1,pos=1:2:3:4",
        "tfmini@serial1,baud=0",
        "analog@pin=11,baud=9600", // no line rate on a pin
        "tfmini@serial1,color=red",
        "tfmini@serial1,height=nan",
        "tfmini-plus@serial1",          // an I2C model on a port
        "tfmini-plus@i2c2",             // no third bus
        "tfmini-plus@i2c0,addr=0x80",   // beyond 7 bits
        "tfmini@serial1,addr=16",       // no address on a port
        "maxsonar-i2cxl@i2c0,fw=2.0.3", // only the TFmini-Plus has a version
        "tfmini-plus@i2c0,fw=2.0",
        "leddarvu8@serial1,addr=0", // Modbus addresses are 1-247
        "leddarvu8@serial1,addr=248",
        "vl53l1x@serial1", // an I2C chip on a port
    };
    for (const char *text : bad) {
        RangefinderOption o;
        std::string error;
        EXPECT_FALSE(sim::parse_rangefinder_option(text, o, error)) << text;
        EXPECT_NE(error.find("--rangefinder"), std::string::npos) << text;
    }
}

TEST(RangefinderOption, I2cModelsTakeABusAddressAndVersion)
{
    RangefinderOption o;
    std::string error;
    ASSERT_TRUE(sim::parse_rangefinder_option("tfmini-plus@i2c1,addr=17,fw=2.0.2", o, error))
        << error;
    EXPECT_EQ(o.i2c_bus, 1);
    EXPECT_EQ(o.address, 17);
    EXPECT_EQ(o.fw[0], 2);
    EXPECT_EQ(o.fw[1], 0);
    EXPECT_EQ(o.fw[2], 2);
    ASSERT_TRUE(sim::parse_rangefinder_option("maxsonar-i2cxl@i2c0", o, error)) << error;
    EXPECT_EQ(o.i2c_bus, 0);
    EXPECT_EQ(o.address, -1);
}

TEST(RangefinderOption, TheVu8TakesItsModbusAddress)
{
    RangefinderOption o;
    std::string error;
    ASSERT_TRUE(sim::parse_rangefinder_option("leddarvu8@serial2,addr=247", o, error)) << error;
    EXPECT_EQ(o.serial_port, 2);
    EXPECT_EQ(o.address, 247);
}

TEST(RangefinderOption, ASerialRangefinderTakesItsPortsEndpoint)
{
    sim::SimOptions opts;
    std::string error;
    const char *argv[] = {"halvark-sim", "--rangefinder", "tfmini@serial2", "--serial2",
                          "tcp:5999"};
    ASSERT_TRUE(sim::parse_sim_options(5, argv, opts, error)) << error;
    EXPECT_EQ(opts.serial[2].kind, sim::SerialEndpoint::Kind::NONE);
    ASSERT_EQ(opts.rangefinders.size(), 1u);
}
