// StorageManager divides the 15360-byte persistent store into typed areas:
// parameters, fence, rally points, mission, packet-signing keys, receiver
// bind information and the CAN node table. The layout is fixed: changing
// it moves stored data, so it is part of the flash format.
//
// The bytes themselves live in the board's storage driver (a RAM mirror
// written to flash in the background); StorageAccess gives each client a
// contiguous view of all areas of its type.
#pragma once

#include "hal/BetterStream.hpp"
#include "hal/Storage.hpp"

#include <cstdint>

class StorageManager {
public:
    enum StorageType : uint8_t {
        StorageParam = 0,
        StorageFence = 1,
        StorageRally = 2,
        StorageMission = 3,
        StorageKeys = 4,
        StorageBindInfo = 5,
        StorageCANDNA = 6,
    };

    struct StorageArea {
        uint8_t type;    // StorageType
        uint16_t offset; // physical offset in the store, bytes
        uint16_t length; // bytes
    };

    static constexpr uint16_t STORAGE_SIZE = 15360;
    static constexpr uint8_t LAYOUT_NUM_AREAS = 12;
    // In table order; an accessor walks the rows of its type in this order.
    static const StorageArea layout[LAYOUT_NUM_AREAS];

    // Makes store the byte store the areas map onto (the HAL's storage
    // driver) and console where erase() reports; both borrowed, living
    // until power-off, console may be nullptr. Called once at start-up,
    // before any accessor is used.
    static void set_store(HK_HAL::Storage *store, HK_HAL::BetterStream *console);
    static HK_HAL::Storage *store() { return _store; }

    // Erases the whole store; prints "StorageManager: erase failed\n" on the
    // console when the driver reports failure.
    static void erase();

private:
    static HK_HAL::Storage *_store;
    static HK_HAL::BetterStream *_console;
};

// A client's view of all areas of one storage type as one run of bytes.
// Cheap to construct; usually a member of the client.
class StorageAccess {
public:
    explicit StorageAccess(StorageManager::StorageType type);

    // Total bytes of this type's areas.
    uint16_t size() const { return _total_size; }

    // Reads n bytes at logical offset. True when all n were read; false when
    // the type's areas end first (the bytes that fit are read) or there is
    // no store.
    [[nodiscard]] bool read_block(void *dst, uint16_t offset, uint16_t n) const;
    // Writes n bytes at logical offset; results as read_block. The write is
    // in RAM at once and reaches flash in the background.
    [[nodiscard]] bool write_block(uint16_t offset, const void *src, uint16_t n) const;

    // True when the n bytes at logical offset have reached flash (the
    // store has no write of them pending); false also out of range.
    [[nodiscard]] bool on_flash(uint16_t offset, uint16_t n) const;

    // Little-endian fixed-size reads; the value is unspecified (0 here) out
    // of range.
    uint8_t read_byte(uint16_t offset) const;
    uint16_t read_uint16(uint16_t offset) const;
    uint32_t read_uint32(uint16_t offset) const;
    float read_float(uint16_t offset) const;

    bool write_byte(uint16_t offset, uint8_t value) const;
    bool write_uint16(uint16_t offset, uint16_t value) const;
    bool write_uint32(uint16_t offset, uint32_t value) const;
    bool write_float(uint16_t offset, float value) const;

private:
    template <typename Fn> bool walk(uint16_t offset, uint16_t n, Fn &&copy) const;

    const StorageManager::StorageType _type;
    uint16_t _total_size = 0;
};
