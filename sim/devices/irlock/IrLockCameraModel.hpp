// IrLockCameraModel: the IR-LOCK beacon camera on I2C (0x54). Its image
// is 320 x 200 px behind a wide lens; every FRAME_US it has a new frame,
// which a read streams out: the sync word 0xAA55AA55 (bytes 55 AA 55 AA)
// and one block of six uint16 LE words {checksum, signature 1, x, y,
// width, height} for the beacon, the checksum being the 16-bit sum of the
// other five; zero bytes when nothing is seen. Reads after the block read
// zeros until the next frame.
//
// The beacon is given as a vector in the camera's frame (right, down,
// forward, m). It is seen within FOV_DEG of the boresight, nearer than
// RANGE_M and with its blob inside the image; its direction carries
// seeded noise of NOISE_DEG on each axis. The pixel is the lens's
// mapping (the one the firmware decodes with, from the maker's fit)
// solved numerically for the direction's point on the plane 1 m ahead.
//
// Bus-model context: no kernel calls, no waits.
#pragma once

#include "sim/SimRandom.hpp"
#include "sim/board/I2cDeviceModel.hpp"

#include <cstdint>

namespace sim {

class IrLockCameraModel : public I2cDeviceModel {
public:
    static constexpr uint8_t ADDRESS = 0x54;
    static constexpr uint64_t FRAME_US = 20000;
    static constexpr double FOV_DEG = 30.0;
    static constexpr double RANGE_M = 15.0;
    static constexpr double NOISE_DEG = 0.5;
    static constexpr uint16_t WIDTH_PX = 320;
    static constexpr uint16_t HEIGHT_PX = 200;

    explicit IrLockCameraModel(uint64_t seed, double noise_deg = NOISE_DEG);

    // The beacon now (camera frame, m) at time_us; a new frame is taken
    // when FRAME_US has passed since the last.
    void set_beacon(double right_m, double down_m, double forward_m, uint64_t time_us);
    // No beacon in view at time_us.
    void clear_beacon(uint64_t time_us);
    // A stopped chip drives nothing: reads give 0xFF.
    void set_stopped(bool stopped) { _stopped = stopped; }
    // The noise of the frames to come, times factor.
    void set_noise_factor(double factor) { _noise_factor = factor; }

    bool i2c_write(const uint8_t *, uint32_t) override { return true; }
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

    // The lens: the plane point (X right, Y down, at 1 m) of a pixel, and
    // its inverse; false outside the image or where the solution does not
    // converge.
    static bool pixel_to_plane(double px, double py, double &X, double &Y);
    static bool plane_to_pixel(double X, double Y, double &px, double &py);

    // The frame's block is present (for the tests and the truth log).
    bool seen() const { return _seen; }

private:
    void new_frame(bool seen, double right_m, double down_m, double forward_m);

    SimRandom _rng;
    double _noise_rad;
    double _noise_factor = 1.0;
    bool _stopped = false;
    uint64_t _frame_us = 0;
    bool _have_frame = false;
    bool _seen = false;
    uint8_t _bytes[16] = {};
    uint32_t _pos = 0;
};

} // namespace sim
