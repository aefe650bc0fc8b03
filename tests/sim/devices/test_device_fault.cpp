// Fault specs as --fault and HALVARK_SIM_FAULTS give them.
#include "sim/devices/DeviceFault.hpp"

#include <gtest/gtest.h>

using sim::DeviceFault;

TEST(DeviceFault, GoodSpecsParseToTheirFields)
{
    struct Case {
        const char *text;
        const char *device;
        DeviceFault::Kind kind;
        uint8_t reg, value;
        double factor;
        uint64_t start_us, duration_us;
    };
    const Case CASES[] = {
        {"bmi270:stop", "bmi270", DeviceFault::Kind::STOP, 0, 0, 1.0, 0, 0},
        {"bmi270:stop@20", "bmi270", DeviceFault::Kind::STOP, 0, 0, 1.0, 20000000, 0},
        {"icm42688:freeze@1.5+0.25", "icm42688", DeviceFault::Kind::FREEZE, 0, 0, 1.0, 1500000,
         250000},
        {"icm42688:reg=0x4D:0x00@20", "icm42688", DeviceFault::Kind::REG, 0x4D, 0, 1.0, 20000000,
         0},
        {"icm42688:reg=77:255", "icm42688", DeviceFault::Kind::REG, 77, 255, 1.0, 0, 0},
        {"bmi270:fifo@0", "bmi270", DeviceFault::Kind::FIFO, 0, 0, 1.0, 0, 0},
        {"bmi270:noise=10@5+1", "bmi270", DeviceFault::Kind::NOISE, 0, 0, 10.0, 5000000, 1000000},
        {"battery:offset=-0.5@2+3", "battery", DeviceFault::Kind::OFFSET, 0, 0, -0.5, 2000000,
         3000000},
        {"battery:sag=0.2", "battery", DeviceFault::Kind::SAG, 0, 0, 0.2, 0, 0},
        {"tfmini:far@3+2", "tfmini", DeviceFault::Kind::FAR, 0, 0, 1.0, 3000000, 2000000},
        {"nmea:near", "nmea", DeviceFault::Kind::NEAR, 0, 0, 1.0, 0, 0},
        {"analog:noecho@1", "analog", DeviceFault::Kind::NOECHO, 0, 0, 1.0, 1000000, 0},
        {"lightware:stop@4", "lightware", DeviceFault::Kind::STOP, 0, 0, 1.0, 4000000, 0},
        {"tf03:noise=0", "tf03", DeviceFault::Kind::NOISE, 0, 0, 0.0, 0, 0},
        {"battery:soc=0.3@10", "battery", DeviceFault::Kind::SOC, 0, 0, 0.3, 10000000, 0},
        {"battery:disconnect@1+1", "battery", DeviceFault::Kind::DISCONNECT, 0, 0, 1.0, 1000000,
         1000000},
        {"rpm:bounce", "rpm", DeviceFault::Kind::BOUNCE, 0, 0, 1.0, 0, 0},
        {"rpm:dropout@7", "rpm", DeviceFault::Kind::DROPOUT, 0, 0, 1.0, 7000000, 0},
        {"wheelenc:skip=40@3", "wheelenc", DeviceFault::Kind::SKIP, 0, 0, 40.0, 3000000, 0},
        {"wheelenc2:miss=2", "wheelenc2", DeviceFault::Kind::MISS, 0, 0, 2.0, 0, 0},
        {"world:collision@40+5", "world", DeviceFault::Kind::COLLISION, 0, 0, 1.0, 40000000,
         5000000},
        {"world:slip=0.5@10", "world", DeviceFault::Kind::SLIP, 0, 0, 0.5, 10000000, 0},
        {"world:current=-1.5", "world", DeviceFault::Kind::CURRENT, 0, 0, -1.5, 0, 0},
        {"world:wind=12@2+3", "world", DeviceFault::Kind::WIND, 0, 0, 12.0, 2000000, 3000000},
        {"sdcard:readerr=3@25", "sdcard", DeviceFault::Kind::READERR, 0, 0, 3.0, 25000000, 0},
    };
    for (const Case &c : CASES) {
        DeviceFault f;
        std::string error;
        ASSERT_TRUE(sim::parse_device_fault(c.text, f, error)) << c.text << ": " << error;
        EXPECT_EQ(f.device, c.device) << c.text;
        EXPECT_EQ(f.kind, c.kind) << c.text;
        EXPECT_EQ(f.reg, c.reg) << c.text;
        EXPECT_EQ(f.value, c.value) << c.text;
        EXPECT_DOUBLE_EQ(f.factor, c.factor) << c.text;
        EXPECT_EQ(f.start_us, c.start_us) << c.text;
        EXPECT_EQ(f.duration_us, c.duration_us) << c.text;
    }
}

TEST(DeviceFault, BadSpecsAreRefusedWithAReason)
{
    const char *const CASES[] = {
        "",                     // nothing
        "bmi270",               // no kind
        "mpu6000:stop",         // no such device
        "bmi270:explode",       // no such kind
        "bmi270:stop=1",        // stop takes no argument
        "bmi270:reg=0x4D",      // no value
        "bmi270:reg=0x80:1",    // address beyond the map
        "bmi270:reg=0x10:256",  // value beyond a byte
        "bmi270:noise",         // no factor
        "bmi270:noise=-1",      // negative factor
        "bmi270:stop@",         // no time
        "bmi270:stop@-1",       // negative time
        "bmi270:stop@x",        // not a number
        "bmi270:stop@1+0",      // zero duration
        "bmi270:fifo@1+2",      // a one-off fault with a duration
        "bmi270:reg=1:2@1+2",   // likewise
        "bmi270:sag=1",         // a pack's kind on a chip
        "bmi270:far",           // a rangefinder's kind on a chip
        "tfmini:far=1",         // takes no argument
        "tfmini:sag=1",         // a pack's kind on a rangefinder
        "battery:stop",         // a chip's kind on the pack
        "battery:soc=1.5",      // beyond full
        "battery:soc=0.5@1+1",  // a one-off with a duration
        "battery:offset",       // no volts
        "rpm:skip=1",           // an encoder's kind
        "rpm:bounce=2",         // takes no argument
        "wheelenc:skip=0",      // no edges
        "wheelenc:miss=1.5",    // not whole
        "wheelenc3:skip=1",     // no third wheel
        "world:collision=1",    // takes no argument
        "world:slip=1.5",       // beyond all grip lost
        "world:wind=-1",        // a speed is not negative
        "world:stop",           // a chip's kind on the world
        "sdcard:readerr=0",     // no reads
        "sdcard:readerr=2@1+1", // a one-off with a duration
        "sdcard:stop",          // a chip's kind on the card
        "bmp280:gyro=z:5",      // a gyro step on a barometer
        "bmi270:gyro",          // no axis and rate
        "bmi270:gyro=z",        // no rate
        "bmi270:gyro=w:5",      // no such axis
        "bmi270:gyro=z:5x",     // not a number
        "bmi270:gyro=z:1001",   // beyond 1000 deg/s
    };
    for (const char *text : CASES) {
        DeviceFault f;
        std::string error;
        EXPECT_FALSE(sim::parse_device_fault(text, f, error)) << text;
        EXPECT_NE(error.find("bad fault"), std::string::npos) << text;
    }
}

TEST(DeviceFault, GyroStepsNameTheirAxisAndRate)
{
    struct Case {
        const char *text;
        uint32_t axis;
        double deg_s;
        uint64_t start_us, duration_us;
    };
    const Case CASES[] = {
        {"bmi270:gyro=x:-2.5", 0, -2.5, 0, 0},
        {"icm42688:gyro=y:1000@3", 1, 1000.0, 3000000, 0},
        {"icm45686:gyro=z:5@150+30", 2, 5.0, 150000000, 30000000},
    };
    for (const Case &c : CASES) {
        DeviceFault f;
        std::string error;
        ASSERT_TRUE(sim::parse_device_fault(c.text, f, error)) << c.text << ": " << error;
        EXPECT_EQ(f.kind, DeviceFault::Kind::GYRO) << c.text;
        EXPECT_EQ(f.code, c.axis) << c.text;
        EXPECT_DOUBLE_EQ(f.factor, c.deg_s) << c.text;
        EXPECT_EQ(f.start_us, c.start_us) << c.text;
        EXPECT_EQ(f.duration_us, c.duration_us) << c.text;
    }
}

TEST(DeviceFault, AccuracyFaultsGiveOneOrAllThreeReportedFigures)
{
    struct Case {
        const char *text;
        bool ok;
        double h_m, v_m, s_m_s; // -1: the receiver's own
    };
    const Case CASES[] = {
        {"gps1:acc=8", true, 8.0, -1.0, -1.0},
        {"gps2:acc=4:6:2.5@60+15", true, 4.0, 6.0, 2.5},
        {"gps1:acc=0:0:0", true, 0.0, 0.0, 0.0},
        {"gps1:acc=1000:1000:100", true, 1000.0, 1000.0, 100.0},
        {"gps1:acc", false, 0, 0, 0},           // no figures
        {"gps1:acc=", false, 0, 0, 0},          // likewise
        {"gps1:acc=4:6", false, 0, 0, 0},       // one or three, not two
        {"gps1:acc=4:6:2:1", false, 0, 0, 0},   // nor four
        {"gps1:acc=4::2", false, 0, 0, 0},      // an empty figure
        {"gps1:acc=-1", false, 0, 0, 0},        // an accuracy is not negative
        {"gps1:acc=1000.5", false, 0, 0, 0},    // beyond 1000 m
        {"gps1:acc=1:1:100.5", false, 0, 0, 0}, // beyond 100 m/s
        {"gps1:acc=4m", false, 0, 0, 0},        // not a number
        {"bmi270:acc=4", false, 0, 0, 0},       // a receiver's kind on a chip
        {"battery:acc=4", false, 0, 0, 0},      // or on the pack
    };
    for (const Case &c : CASES) {
        DeviceFault f;
        std::string error;
        ASSERT_EQ(sim::parse_device_fault(c.text, f, error), c.ok) << c.text << ": " << error;
        if (!c.ok) {
            EXPECT_NE(error.find("bad fault"), std::string::npos) << c.text;
            continue;
        }
        EXPECT_EQ(f.kind, DeviceFault::Kind::ACC) << c.text;
        EXPECT_DOUBLE_EQ(f.accuracy[0], c.h_m) << c.text;
        EXPECT_DOUBLE_EQ(f.accuracy[1], c.v_m) << c.text;
        EXPECT_DOUBLE_EQ(f.accuracy[2], c.s_m_s) << c.text;
    }
}

TEST(DeviceFault, AListSkipsEmptyItemsAndStopsAtABadOne)
{
    std::vector<DeviceFault> faults;
    std::string error;
    ASSERT_TRUE(sim::parse_device_fault_list("bmi270:stop@20,,icm42688:fifo@3", faults, error));
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[1].device, "icm42688");
    EXPECT_FALSE(sim::parse_device_fault_list("bmi270:stop,bogus", faults, error));
}

TEST(DeviceFault, ALastingFaultHoldsForItsWindow)
{
    DeviceFault f;
    f.start_us = 100;
    f.duration_us = 50;
    const struct {
        uint64_t t;
        bool active;
    } CASES[] = {{0, false}, {99, false}, {100, true}, {149, true}, {150, false}};
    for (const auto &c : CASES) {
        EXPECT_EQ(f.active_at(c.t), c.active) << c.t;
    }
    f.duration_us = 0;
    EXPECT_TRUE(f.active_at(1000000000));
}
