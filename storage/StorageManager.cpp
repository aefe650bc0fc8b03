/*
 * Presents each type's scattered areas as one logical byte run and moves data between the caller's
 * buffer and the driver given to set_store(). Block reads, block writes and flash queries go
 * through walk(), which splits a request into one piece per area and hands each to a callback. The
 * numeric accessors add little-endian conversion on top of the block calls. All accessors share
 * the one store pointer, and requests fail until it is set.
 */
#include "storage/StorageManager.hpp"

#include <cstring>

HK_HAL::Storage *StorageManager::_store = nullptr;
HK_HAL::BetterStream *StorageManager::_console = nullptr;

// The rows ascend without overlap and end at 14336 + 1024 = 15360, the store size. The order of
// rows of one type decides where its logical offsets land.
const StorageManager::StorageArea StorageManager::layout[LAYOUT_NUM_AREAS] = {
    // type            offset  length
    {StorageParam, 0, 1280},
    {StorageMission, 1280, 2506},
    {StorageRally, 3786, 150},
    {StorageFence, 3936, 160},
    {StorageParam, 4096, 1280},
    {StorageRally, 5376, 300},
    {StorageFence, 5676, 256},
    {StorageMission, 5932, 2132},
    {StorageKeys, 8064, 64},
    {StorageBindInfo, 8128, 56},
    // bytes 8184 to 8191 belong to no area
    {StorageParam, 8192, 6144},
    {StorageCANDNA, 14336, 1024},
};

void StorageManager::set_store(HK_HAL::Storage *store, HK_HAL::BetterStream *console)
{
    _store = store;
    _console = console;
}

void StorageManager::erase()
{
    // A missing store counts as a failed erase.
    if ((_store == nullptr || !_store->erase()) && _console != nullptr) {
        _console->printf("StorageManager: erase failed\n");
    }
}

StorageAccess::StorageAccess(StorageManager::StorageType type) : _type(type)
{
    // Only the constant table is read, so an accessor can be built before set_store().
    // StorageParam adds up to 1280 + 1280 + 6144 = 8704.
    for (const auto &area : StorageManager::layout) {
        if (area.type == type) {
            _total_size = uint16_t(_total_size + area.length);
        }
    }
}

// Maps the logical run [offset, offset+n) onto the type's areas in table
// order and calls copy(physical offset, position in the caller's buffer,
// length) for each piece.
template <typename Fn> bool StorageAccess::walk(uint16_t offset, uint16_t n, Fn &&copy) const
{
    if (StorageManager::store() == nullptr) {
        return false;
    }
    uint16_t done = 0;
    for (const auto &area : StorageManager::layout) {
        if (n == 0) {
            break;
        }
        if (area.type != _type) {
            continue;
        }
        // The offset shrinks by each area passed over: rally offset 200 becomes 50 in the second
        // area, physical 5426.
        if (offset >= area.length) {
            offset = uint16_t(offset - area.length);
            continue;
        }
        // For mission offset 2500 and n = 10, 6 bytes map to physical 3780 and the other 4 to
        // 5932, at buffer position 6.
        const uint16_t piece = n < area.length - offset ? n : uint16_t(area.length - offset);
        copy(uint16_t(area.offset + offset), done, piece);
        done = uint16_t(done + piece);
        n = uint16_t(n - piece);
        offset = 0;
    }
    // Bytes left over mean the areas ran out; pieces already handed to copy are not undone.
    return n == 0;
}

bool StorageAccess::read_block(void *dst, uint16_t offset, uint16_t n) const
{
    uint8_t *out = static_cast<uint8_t *>(dst);
    return walk(offset, n, [out](uint16_t physical, uint16_t pos, uint16_t len) {
        StorageManager::store()->read_block(out + pos, physical, len);
    });
}

bool StorageAccess::write_block(uint16_t offset, const void *src, uint16_t n) const
{
    const uint8_t *in = static_cast<const uint8_t *>(src);
    return walk(offset, n, [in](uint16_t physical, uint16_t pos, uint16_t len) {
        StorageManager::store()->write_block(physical, in + pos, len);
    });
}

bool StorageAccess::on_flash(uint16_t offset, uint16_t n) const
{
    bool all = true;
    const bool in_range = walk(offset, n, [&all](uint16_t physical, uint16_t, uint16_t len) {
        all = all && StorageManager::store()->on_flash(physical, len);
    });
    return in_range && all;
}

namespace {

// Reads a little-endian value; 0 when any byte is out of range.
template <typename T> T read_le(const StorageAccess &access, uint16_t offset)
{
    uint8_t raw[sizeof(T)] = {};
    // A value that only partly fits reads as 0, not as its first bytes.
    if (!access.read_block(raw, offset, sizeof(T))) {
        return T(0);
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < sizeof(T); i++) {
        v |= uint32_t(raw[i]) << (8 * i);
    }
    return T(v);
}

// A value may straddle two areas: a uint32_t at parameter offset 1278 lands at physical 1278,
// 1279, 4096 and 4097. Past the last area, the bytes that fit are still written and the result is
// false.
template <typename T> bool write_le(const StorageAccess &access, uint16_t offset, T value)
{
    uint8_t raw[sizeof(T)];
    for (unsigned i = 0; i < sizeof(T); i++) {
        raw[i] = uint8_t(uint32_t(value) >> (8 * i));
    }
    return access.write_block(offset, raw, sizeof(T));
}

} // namespace

uint8_t StorageAccess::read_byte(uint16_t offset) const
{
    return read_le<uint8_t>(*this, offset);
}

uint16_t StorageAccess::read_uint16(uint16_t offset) const
{
    return read_le<uint16_t>(*this, offset);
}

uint32_t StorageAccess::read_uint32(uint16_t offset) const
{
    return read_le<uint32_t>(*this, offset);
}

float StorageAccess::read_float(uint16_t offset) const
{
    const uint32_t bits = read_uint32(offset);
    float f;
    // memcpy keeps the bit pattern, where a cast would convert the number: 0x3F800000 becomes
    // 1.0f.
    memcpy(&f, &bits, sizeof(f));
    return f;
}

bool StorageAccess::write_byte(uint16_t offset, uint8_t value) const
{
    return write_le(*this, offset, value);
}

bool StorageAccess::write_uint16(uint16_t offset, uint16_t value) const
{
    return write_le(*this, offset, value);
}

bool StorageAccess::write_uint32(uint16_t offset, uint32_t value) const
{
    return write_le(*this, offset, value);
}

bool StorageAccess::write_float(uint16_t offset, float value) const
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return write_uint32(offset, bits);
}
