/*
 * Turns the camera's raw bytes into a position on the plane ahead of the lens. read_block() lines
 * the stream up on the sync word and checks the block behind it; target() then sends two opposite
 * corners of that block through pixel_to_plane() and averages the results. Nothing is kept between
 * calls, so a failed read costs only that frame.
 */
#include "sensors/irlock/HK_IRLockFrame.hpp"

namespace HK_IRLockFrame {

namespace {

uint16_t le16(const uint8_t *b)
{
    return uint16_t(uint16_t(b[0]) | uint16_t(b[1]) << 8);
}

// The low half comes first, so the bytes 55 AA 55 AA read as 0xAA55AA55, which is SYNC.
uint32_t le32(const uint8_t *b)
{
    return uint32_t(le16(b)) | uint32_t(le16(b + 2)) << 16;
}

// The corners (x - w/2, y - h/2) and (x + w/2, y + h/2) in pixels.
void corners(const HK_IRLockBlock &b, float &x0, float &y0, float &x1, float &y1)
{
    const float hw = float(b.width) * 0.5f;
    const float hh = float(b.height) * 0.5f;
    x0 = float(b.x) - hw;
    y0 = float(b.y) - hh;
    x1 = float(b.x) + hw;
    y1 = float(b.y) + hh;
}

} // namespace

// The block is filled in before the checksum and corner tests, so its contents count only when the
// result is true.
bool read_block(HK_IRLockBytes &bytes, HK_IRLockBlock &block)
{
    uint8_t w[4];
    if (!bytes.read(w, 4)) {
        return false;
    }
    uint8_t shifted = 0;
    // A four-byte window slides along the stream one byte at a time. With 7F 55 AA 55 AA the first
    // window misses and one shift drops the 7F and matches. The match is tested before the limit,
    // so a sync completed by the 40th shift is still accepted.
    while (le32(w) != SYNC) {
        // Zeros: the camera has nothing to say this frame.
        if (le32(w) == 0 || shifted >= SHIFT_MAX) {
            return false;
        }
        uint8_t c = 0;
        if (!bytes.read(&c, 1) || c == 0) {
            return false;
        }
        w[0] = w[1];
        w[1] = w[2];
        w[2] = w[3];
        w[3] = c;
        shifted++;
    }
    uint8_t b[12];
    if (!bytes.read(b, sizeof(b))) {
        return false;
    }
    block.checksum = le16(b);
    block.signature = le16(b + 2);
    block.x = le16(b + 4);
    block.y = le16(b + 6);
    block.width = le16(b + 8);
    block.height = le16(b + 10);
    // The sum is cut to 16 bits, so a total of 0x10005 matches a checksum of 0x0005.
    const uint16_t sum = uint16_t(block.signature + block.x + block.y + block.width + block.height);
    if (sum != block.checksum) {
        return false;
    }
    float x0 = 0.0f;
    float y0 = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;
    corners(block, x0, y0, x1, y1);
    return x0 >= 0.0f && y0 >= 0.0f && x1 <= float(IMAGE_WIDTH_PX - 1) &&
           y1 <= float(IMAGE_HEIGHT_PX - 1);
}

bool pixel_to_plane(float px, float py, float &X, float &Y)
{
    // Written as a negated conjunction so that a NaN coordinate fails as well.
    if (!(px >= 0.0f && py >= 0.0f && px <= float(IMAGE_WIDTH_PX - 1) &&
          py <= float(IMAGE_HEIGHT_PX - 1))) {
        return false;
    }
    const float dx = px - 160.0f;
    const float dy = py - 100.0f;
    // Inside the accepted range d runs from -1 at pixel (160, 100) to about -0.84 at the far
    // corner, so it never reaches zero. Because it is negative, a pixel right of 160 gives a
    // positive X.
    const float d = 4.4301355e-6f * dx * dx + 4.793314e-6f * dy * dy - 1.0f;
    X = (0.47020116f - 0.0029387572f * px) / d;
    Y = (0.3056843f - 0.003056843f * py) / d;
    return true;
}

bool target(const HK_IRLockBlock &block, float &X, float &Y)
{
    float x0 = 0.0f;
    float y0 = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;
    corners(block, x0, y0, x1, y1);
    float X0 = 0.0f;
    float Y0 = 0.0f;
    float X1 = 0.0f;
    float Y1 = 0.0f;
    if (!pixel_to_plane(x0, y0, X0, Y0) || !pixel_to_plane(x1, y1, X1, Y1)) {
        return false;
    }
    // The mapping is not linear, so this mean can differ from the mapping of the centre pixel. X
    // and Y are written only when both corners map.
    X = 0.5f * (X0 + X1);
    Y = 0.5f * (Y0 + Y1);
    return true;
}

} // namespace HK_IRLockFrame
