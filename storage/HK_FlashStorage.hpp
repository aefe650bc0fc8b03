// HK_FlashStorage keeps the 15360-byte persistent store in two flash sectors
// as an append-only log of small blocks.
//
// A change costs one small flash write instead of a sector erase, the log
// survives power loss at any moment, and the two sectors wear evenly. The
// class knows nothing about the hardware: its owner (ChibiOS::Storage)
// supplies a Callbacks object that reads, programs and erases the two
// sectors, and says whether an erase is allowed now (not while armed, since
// an erase masks interrupts for hundreds of milliseconds).
//
// Flash format (all fields little-endian; erased flash reads 0xFF and
// programming only clears bits, which the state encodings rely on):
//   sector header, 4 bytes at offset 0: state (0xFF available, 0xFE in use,
//     0xFC full) then the signature 0x5B 0x68 0x51;
//   blocks back to back from offset 4: a 16-bit header (bits 0-1 state:
//     3 free, 1 being written, 0 valid; bits 2-12 block number = store
//     offset / 8; bits 13-15 length in 8-byte units minus 1) and the data.
// A later block for the same bytes supersedes an earlier one.
//
// One sector takes the appends. When it is nearly full the log folds: a
// complete copy of the store goes into the other sector, which must be
// erased, while its header still says available; then the old sector is
// marked full, the new one in use, and the old one erased as soon as
// erasing is allowed. So an available sector holds nothing or an
// interrupted copy, and a full sector is older than the one in use (with
// a log written by earlier firmware it may still hold lines the newer one
// lacks; start-up copies those across before letting it go).
//
// The log has no lock: its owner calls it from one thread at a time.
#pragma once

#include "hal/InternalErrorReport.hpp"

#include <cstdint>

class HK_FlashStorage {
public:
    static constexpr uint16_t STORAGE_SIZE = 15360;   // bytes in the store
    static constexpr uint16_t MAX_BLOCK_DATA = 64;    // largest block payload, bytes
    static constexpr uint16_t BLOCK_HEADER_SIZE = 2;  // bytes
    static constexpr uint16_t SECTOR_HEADER_SIZE = 4; // bytes
    // A complete copy of a store with no zero chunk: 240 blocks of 64 bytes.
    static constexpr uint32_t FULL_COPY_SIZE =
        (STORAGE_SIZE / MAX_BLOCK_DATA) * (MAX_BLOCK_DATA + BLOCK_HEADER_SIZE);

    static constexpr uint32_t SECTOR_SIGNATURE = 0x51685B00; // header word less the state

    // Internal-error codes raised through Callbacks::internal_error.
    static constexpr uint32_t ERROR_SFS_RECURSION =
        uint32_t(HK_HAL::InternalErrorKind::sfs_recursion);

    enum class SectorState : uint8_t {
        AVAILABLE = 0xFF,
        IN_USE = 0xFE,
        FULL = 0xFC,
        INVALID = 0x01, // never stored: a bad signature or state byte
    };

    // What the log needs of its owner. Sector numbers are 0 and 1, offsets
    // are from the start of the sector. All are called from the thread
    // that drives the log and may block for the duration of the flash
    // operation.
    class Callbacks {
    public:
        // Programs n bytes at offset. True when they read back as written.
        virtual bool flash_write(uint8_t sector, uint32_t offset, const uint8_t *data,
                                 uint16_t n) = 0;
        // Reads n bytes at offset into data. True on success.
        virtual bool flash_read(uint8_t sector, uint32_t offset, uint8_t *data, uint16_t n) = 0;
        // Erases the whole sector to 0xFF. True when it reads back erased.
        virtual bool flash_erase(uint8_t sector) = 0;
        // True when a sector may be erased now.
        virtual bool flash_erase_ok() = 0;
        // Reports a broken invariant (ERROR_* above). Default: ignored.
        virtual void internal_error(uint32_t error_code) { (void)error_code; }

    protected:
        ~Callbacks() = default;
    };

    // buffer: the STORAGE_SIZE-byte RAM image, borrowed; it and callbacks
    // must outlive the log. sector_size: bytes in each of the two sectors,
    // more than FULL_COPY_SIZE plus the sector header and a block.
    HK_FlashStorage(uint8_t *buffer, uint32_t sector_size, Callbacks &callbacks);

    // Loads the store from flash into the buffer (the buffer is zeroed
    // first), repairs what an interrupted operation left behind and makes
    // the log ready for appending: after a power cut at any program or
    // erase the next write has room. Returns false when flash cannot be
    // read or a needed erase fails. May erase and program sectors.
    [[nodiscard]] bool init();

    // Appends blocks carrying the buffer's bytes offset .. offset+length-1.
    // Folds when the current sector is nearly full; a fold whose target
    // sector needs an erase is refused while erasing is not allowed.
    // Returns true when every byte was written; false on a flash failure,
    // a refused fold, a pending write error or a range beyond the store.
    [[nodiscard]] bool write(uint16_t offset, uint16_t length);

    // Erases both sectors (the full one first) and starts an empty log in
    // sector 0, so a power cut midway leaves the newer blocks or nothing. Returns false when an
    // erase or the header write fails.
    [[nodiscard]] bool erase_all();

    // Rebuilds the log from the buffer after repeated write failures, when
    // erasing is allowed: erases the other sector and folds into it. The new
    // copy is complete before the sector holding the old one is erased, so
    // a power cut at any step leaves the old or the new content on flash.
    // Clears a write error. Returns false when not allowed or on failure.
    [[nodiscard]] bool re_initialise();

    // Writes every 64-byte chunk of the buffer that is not all zero as one
    // block. Returns false on the first failure.
    [[nodiscard]] bool write_all();

    uint8_t current_sector() const { return _current_sector; }
    uint32_t write_offset() const { return _write_offset; }
    // Set when a fold could not mark the sectors' new roles: all writes
    // fail until re_initialise, erase_all or init.
    bool write_error() const { return _write_error; }

    // Reads a sector's state from its header. False when the read fails.
    [[nodiscard]] bool read_sector_state(uint8_t sector, SectorState &state);

private:
    enum BlockState : uint8_t {
        BLOCK_VALID = 0,
        BLOCK_WRITING = 1,
        BLOCK_INVALID = 2,
        BLOCK_FREE = 3,
    };

    static uint16_t block_header(BlockState state, uint16_t block_number, uint8_t units);

    bool write_sector_state(uint8_t sector, SectorState state);
    bool erase_sector(uint8_t sector, bool mark_available);
    bool load_sector(uint8_t sector, uint32_t &end_offset, bool track);
    bool write_block(uint16_t block_number, uint8_t units);
    void skip_failed_block(uint32_t header_offset);
    bool fold();
    bool sector_blank(uint8_t sector, bool &blank);
    void prepare_other(uint8_t other);
    bool copy_missing();
    bool line_covered(uint16_t line) const;
    void mark_covered(uint16_t first_line, uint8_t lines);
    uint32_t space_left() const;

    uint8_t *const _buffer;
    const uint32_t _sector_size;
    Callbacks &_callbacks;

    uint8_t _current_sector = 0;
    uint32_t _write_offset = SECTOR_HEADER_SIZE;
    bool _write_error = false;
    bool _in_fold = false;
    bool _other_needed = false; // the full sector holds lines the current one lacks
    // Lines the current sector carries (1 bit per 8-byte line): its blocks
    // as replayed at start-up and written since; all after a fold.
    uint32_t _covered[STORAGE_SIZE / 8 / 32] = {};
};
