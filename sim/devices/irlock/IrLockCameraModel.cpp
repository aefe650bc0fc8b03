/*
 * Plays the beacon camera by building one 16-byte block per frame and letting I2C reads stream it
 * out. set_beacon and clear_beacon share one frame timer, and whichever is called once a frame is
 * due makes new_frame replace the block and rewind the read position. new_frame adds noise to the
 * beacon's direction, and plane_to_pixel inverts the lens formula to place the blob. A frame that
 * fails any visibility test stays all zeros.
 */
#include "sim/devices/irlock/IrLockCameraModel.hpp"

#include <cmath>
#include <cstring>

namespace sim {

namespace {

constexpr double PI = 3.14159265358979323846;
// The blob of the beacon: this many pixels across at 1 m, at least 2.
constexpr double BLOB_PX_AT_1M = 20.0;

void put16(uint8_t *b, uint16_t v)
{
    b[0] = uint8_t(v & 0xFF);
    b[1] = uint8_t(v >> 8);
}

} // namespace

IrLockCameraModel::IrLockCameraModel(uint64_t seed, double noise_deg)
    : _rng(seed), _noise_rad(noise_deg * PI / 180.0)
{
}

// The test is written as a negation so that a NaN pixel is refused too. Over the image d runs from
// -1 at the centre to about -0.84 in the corners, so it never reaches zero, and its minus sign
// makes X grow to the right.
bool IrLockCameraModel::pixel_to_plane(double px, double py, double &X, double &Y)
{
    if (!(px >= 0.0 && py >= 0.0 && px <= WIDTH_PX - 1.0 && py <= HEIGHT_PX - 1.0)) {
        return false;
    }
    const double d = 4.4301355e-6 * (px - 160.0) * (px - 160.0) +
                     4.793314e-6 * (py - 100.0) * (py - 100.0) - 1.0;
    X = (0.47020116 - 0.0029387572 * px) / d;
    Y = (0.3056843 - 0.003056843 * py) / d;
    return true;
}

bool IrLockCameraModel::plane_to_pixel(double X, double Y, double &px, double &py)
{
    // Newton's method on the two mapping equations from the undistorted
    // guess; the mapping is smooth and monotonic over the image.
    px = 160.0 + X / 0.0029387572;
    py = 100.0 + Y / 0.003056843;
    for (int i = 0; i < 30; i++) {
        // Each step is evaluated at a pixel clamped into the image, because pixel_to_plane fails
        // outside it.
        const double cx = px < 0.0 ? 0.0 : (px > WIDTH_PX - 1.0 ? WIDTH_PX - 1.0 : px);
        const double cy = py < 0.0 ? 0.0 : (py > HEIGHT_PX - 1.0 ? HEIGHT_PX - 1.0 : py);
        double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
        const double h = 1e-3;
        // At the right or bottom edge the difference is taken backwards, so the probe pixel stays
        // inside the image.
        const double hx = cx + h <= WIDTH_PX - 1.0 ? h : -h;
        const double hy = cy + h <= HEIGHT_PX - 1.0 ? h : -h;
        if (!pixel_to_plane(cx, cy, x0, y0) || !pixel_to_plane(cx + hx, cy, x1, y1) ||
            !pixel_to_plane(cx, cy + hy, x2, y2)) {
            return false;
        }
        const double a = (x1 - x0) / hx, b = (x2 - x0) / hy;
        const double c = (y1 - y0) / hx, e = (y2 - y0) / hy;
        const double det = a * e - b * c;
        if (std::fabs(det) < 1e-15) {
            return false;
        }
        const double fx = x0 - X, fy = y0 - Y;
        const double dx = (e * fx - b * fy) / det;
        const double dy = (-c * fx + a * fy) / det;
        px = cx - dx;
        py = cy - dy;
        if (std::fabs(dx) < 1e-9 && std::fabs(dy) < 1e-9) {
            break;
        }
    }
    double X1 = 0.0, Y1 = 0.0;
    // The last pixel is not clamped, so a point whose solution lies off the image fails here, as
    // does one that has not converged.
    return pixel_to_plane(px, py, X1, Y1) && std::fabs(X1 - X) < 1e-6 && std::fabs(Y1 - Y) < 1e-6;
}

void IrLockCameraModel::set_beacon(double right_m, double down_m, double forward_m,
                                   uint64_t time_us)
{
    // Calls before the frame is due are dropped, and the next period starts at the accepted call.
    // With calls every 15 ms, frames fall at 0, 30 and 60 ms.
    if (_have_frame && time_us - _frame_us < FRAME_US) {
        return;
    }
    _have_frame = true;
    _frame_us = time_us;
    new_frame(true, right_m, down_m, forward_m);
}

void IrLockCameraModel::clear_beacon(uint64_t time_us)
{
    // The old block stays readable until the next frame is due, even though the beacon has gone.
    if (_have_frame && time_us - _frame_us < FRAME_US) {
        return;
    }
    _have_frame = true;
    _frame_us = time_us;
    new_frame(false, 0.0, 0.0, 0.0);
}

void IrLockCameraModel::new_frame(bool seen, double right_m, double down_m, double forward_m)
{
    // Clearing first lets every early return below leave a frame that reads as nothing seen.
    std::memset(_bytes, 0, sizeof(_bytes));
    _pos = 0;
    _seen = false;
    const double range = std::sqrt(right_m * right_m + down_m * down_m + forward_m * forward_m);
    // The noise is drawn every frame, seen or not, so a run repeats.
    const double n_right = _rng.normal() * _noise_rad * _noise_factor;
    const double n_down = _rng.normal() * _noise_rad * _noise_factor;
    if (!seen || !(forward_m > 0.0) || range > RANGE_M) {
        return;
    }
    const double off_axis = std::acos(forward_m / range) * 180.0 / PI;
    if (off_axis > FOV_DEG) {
        return;
    }
    // The noise is added to the angles after the field-of-view test, then tan takes them back to
    // the plane 1 m ahead.
    const double X = std::tan(std::atan2(right_m, forward_m) + n_right);
    const double Y = std::tan(std::atan2(down_m, forward_m) + n_down);
    double px = 0.0, py = 0.0;
    if (!plane_to_pixel(X, Y, px, py)) {
        return;
    }
    // At 4 m the blob is 5 px wide; from 10 m outwards it stays at 2 px.
    double size = BLOB_PX_AT_1M / range;
    size = size < 2.0 ? 2.0 : size;
    const uint16_t w = uint16_t(std::lround(size));
    const uint16_t x = uint16_t(std::lround(px));
    const uint16_t y = uint16_t(std::lround(py));
    // The whole blob must lie inside the image.
    if (x < w / 2 + 1 || y < w / 2 + 1 || x + w / 2 + 1 > WIDTH_PX - 1 ||
        y + w / 2 + 1 > HEIGHT_PX - 1) {
        return;
    }
    _seen = true;
    put16(_bytes, 0xAA55);
    put16(_bytes + 2, 0xAA55);
    const uint16_t sig = 1;
    // For x 160, y 100 and w 5 the sum is 1 + 160 + 100 + 5 + 5 = 271, sent as bytes 0F 01.
    put16(_bytes + 4, uint16_t(sig + x + y + w + w));
    put16(_bytes + 6, sig);
    put16(_bytes + 8, x);
    put16(_bytes + 10, y);
    put16(_bytes + 12, w);
    put16(_bytes + 14, w);
}

void IrLockCameraModel::i2c_read(uint8_t *data, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        data[i] = _stopped ? 0xFF : (_pos < sizeof(_bytes) ? _bytes[_pos] : 0);
        // The position carries over between reads, so a block may be fetched in pieces. It
        // advances while stopped too, so those bytes are lost until the next frame.
        _pos++;
    }
}

} // namespace sim
