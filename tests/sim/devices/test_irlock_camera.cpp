// The IR-LOCK camera model read as the firmware reads it (the frame
// decoder and lens mapping of sensors/irlock): beacons at bearings across
// the field of view come back as lines of sight within 2 degrees of the
// truth (0.5 degree noise, fixed seed) and exactly without noise; outside
// the field, beyond the range or behind, the frame reads zeros; the lens
// inversion lands on the pixel it came from.
#include "sensors/irlock/HK_IRLockFrame.hpp"
#include "sim/devices/irlock/IrLockCameraModel.hpp"
#include "tests/sim/devices/IrLockModelBytes.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;

// The angle (degrees) between the decoded line of sight and the truth,
// or -1 when the frame has no block.
double decoded_error_deg(sim::IrLockCameraModel &m, double r, double d, double f)
{
    devtest::IrLockModelBytes bytes(m);
    HK_IRLockBlock block;
    float X = 0.0f, Y = 0.0f;
    if (!HK_IRLockFrame::read_block(bytes, block) || !HK_IRLockFrame::target(block, X, Y)) {
        return -1.0;
    }
    // The decoded plane point (X right, Y down) against the truth's.
    const double u[3] = {double(X), double(Y), 1.0};
    const double t[3] = {r, d, f};
    const double dot = u[0] * t[0] + u[1] * t[1] + u[2] * t[2];
    const double nu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    const double nt = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    double c = dot / (nu * nt);
    c = c > 1.0 ? 1.0 : c;
    return std::acos(c) * 180.0 / PI;
}

struct Case {
    const char *name;
    double az_deg, el_deg, range_m;
    bool seen;
};

TEST(IrLockCameraModel, BeaconsComeBackAlongTheirBearing)
{
    const Case cases[] = {
        {"centre, 5 m", 0.0, 0.0, 5.0, true},
        {"right 20 deg", 20.0, 0.0, 8.0, true},
        {"left 25 deg, up 10", -25.0, -10.0, 10.0, true},
        {"down 15 deg", 0.0, 15.0, 3.0, true},
        {"corner-ish", 18.0, 14.0, 12.0, true},
        {"outside the field", 40.0, 0.0, 5.0, false},
        {"beyond the range", 0.0, 0.0, 16.0, false},
        {"behind", 180.0, 0.0, 5.0, false},
    };
    for (double noise : {0.0, sim::IrLockCameraModel::NOISE_DEG}) {
        sim::IrLockCameraModel m(7, noise);
        uint64_t t = 1000000;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const double az = c.az_deg * PI / 180.0;
            const double el = c.el_deg * PI / 180.0;
            const double f = c.range_m * std::cos(el) * std::cos(az);
            const double r = c.range_m * std::cos(el) * std::sin(az);
            const double d = c.range_m * std::sin(el);
            m.set_beacon(r, d, f, t);
            t += sim::IrLockCameraModel::FRAME_US;
            const double err = decoded_error_deg(m, r, d, f);
            if (!c.seen) {
                EXPECT_LT(err, 0.0);
                continue;
            }
            ASSERT_GE(err, 0.0);
            // Without noise only the whole-pixel rounding is left (under
            // 0.3 degree at about 0.17 degree per pixel).
            EXPECT_LT(err, noise > 0.0 ? 2.0 : 0.3);
        }
    }
}

TEST(IrLockCameraModel, NothingSeenReadsZerosAndAFrameIsReadOnce)
{
    sim::IrLockCameraModel m(1, 0.0);
    m.clear_beacon(1000000);
    uint8_t b[16];
    m.i2c_read(b, sizeof(b));
    for (uint8_t v : b) {
        EXPECT_EQ(v, 0U);
    }
    m.set_beacon(0.0, 0.0, 5.0, 1020000);
    m.i2c_read(b, sizeof(b));
    const uint8_t sync[4] = {0x55, 0xAA, 0x55, 0xAA};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(b[i], sync[i]);
    }
    // Signature 1 at bytes 6-7; the centre pixel (160, 100) for a beacon
    // on the boresight.
    EXPECT_EQ(b[6] | b[7] << 8, 1);
    EXPECT_EQ(b[8] | b[9] << 8, 160);
    EXPECT_EQ(b[10] | b[11] << 8, 100);
    // Read again within the frame: zeros.
    m.i2c_read(b, 4);
    EXPECT_EQ(b[0] | b[1] | b[2] | b[3], 0);
    // A beacon set again within 20 ms is the same frame.
    m.set_beacon(1.0, 0.0, 5.0, 1030000);
    m.i2c_read(b, 4);
    EXPECT_EQ(b[0] | b[1] | b[2] | b[3], 0);
}

TEST(IrLockCameraModel, LensInversionLandsOnItsPixel)
{
    const double pixels[][2] = {{160.0, 100.0}, {10.0, 20.0}, {300.0, 180.0}, {55.5, 150.25}};
    for (const auto &p : pixels) {
        double X = 0.0, Y = 0.0, px = 0.0, py = 0.0;
        ASSERT_TRUE(sim::IrLockCameraModel::pixel_to_plane(p[0], p[1], X, Y));
        ASSERT_TRUE(sim::IrLockCameraModel::plane_to_pixel(X, Y, px, py));
        EXPECT_NEAR(px, p[0], 1e-4);
        EXPECT_NEAR(py, p[1], 1e-4);
    }
    double X = 0.0, Y = 0.0;
    EXPECT_FALSE(sim::IrLockCameraModel::pixel_to_plane(320.0, 100.0, X, Y));
    EXPECT_FALSE(sim::IrLockCameraModel::pixel_to_plane(160.0, -1.0, X, Y));
}

} // namespace
