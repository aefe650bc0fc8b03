#pragma once
// HK_IRLockFrame: the IR-LOCK camera's I2C byte stream and its lens.
//
// The camera answers each read with its current frame: the sync word
// 0xAA55AA55 (uint16 0xAA55 twice, little-endian), then one block per
// object seen, six uint16 LE words {checksum, signature, x, y, width,
// height} in pixels of its 320 x 200 image; nothing seen reads as zero
// bytes. read_block() finds the sync (shifting in single bytes, at most
// SHIFT_MAX of them) and takes the first block; pixel_to_plane() maps a
// pixel onto the plane 1 m in front of the lens (x right, y down as the
// image has them) through the camera's fitted distortion model; and
// target() gives the block's centre on that plane as the mean of its two
// corners' mappings.
//
// Pure functions over a byte source; no state, no locks.

#include <cstdint>

// Where the bytes come from (the I2C device on the vehicle, a buffer in
// the tests and the fuzzer).
class HK_IRLockBytes {
public:
    virtual ~HK_IRLockBytes() = default;
    // Reads n bytes into buf; false when the transfer failed.
    virtual bool read(uint8_t *buf, uint8_t n) = 0;
};

struct HK_IRLockBlock {
    uint16_t checksum;
    uint16_t signature;
    uint16_t x;
    uint16_t y;
    uint16_t width;
    uint16_t height;
};

namespace HK_IRLockFrame {

constexpr uint32_t SYNC = 0xAA55AA55U;
// Bytes shifted in, at most, looking for the sync.
constexpr uint8_t SHIFT_MAX = 40;
constexpr uint16_t IMAGE_WIDTH_PX = 320;
constexpr uint16_t IMAGE_HEIGHT_PX = 200;

// The first block of the frame in bytes: true with a block whose
// checksum is the (16-bit) sum of its other five words and whose corners
// lie inside the image. False on a failed read, a zero byte or word
// before the sync (nothing seen), no sync within SHIFT_MAX bytes, a bad
// checksum or a block reaching outside the image.
bool read_block(HK_IRLockBytes &bytes, HK_IRLockBlock &block);

// Pixel (px, py) onto the plane 1 m ahead: X right, Y down, metres.
// False for a pixel outside 0..319 x 0..199, where the model is not
// fitted (and its divisor reaches zero).
bool pixel_to_plane(float px, float py, float &X, float &Y);

// The block's centre on the plane 1 m ahead (mean of its corners'
// mappings); false when a corner is outside the image.
bool target(const HK_IRLockBlock &block, float &X, float &Y);

} // namespace HK_IRLockFrame
