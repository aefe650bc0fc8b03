#include "storage/HK_FlashStorage.hpp"

#include <cstring>
#include <initializer_list>

namespace {

constexpr uint16_t BLOCK_STATE_MASK = 0x3;
constexpr uint8_t BLOCK_NUMBER_SHIFT = 2;
constexpr uint16_t BLOCK_NUMBER_MASK = 0x7FF;
constexpr uint8_t LENGTH_SHIFT = 13;
constexpr uint16_t ERASED_HEADER = 0xFFFF;
constexpr uint8_t UNIT_BYTES = 8;  // data are stored in units of 8 bytes

bool is_all_zero(const uint8_t *p, uint16_t n)
{
    for (uint16_t i = 0; i < n; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

HK_FlashStorage::HK_FlashStorage(uint8_t *buffer, uint32_t sector_size, Callbacks &callbacks)
    : _buffer(buffer), _sector_size(sector_size), _callbacks(callbacks)
{
}

uint16_t HK_FlashStorage::block_header(BlockState state, uint16_t block_number, uint8_t units)
{
    return uint16_t(state | (block_number << BLOCK_NUMBER_SHIFT) |
                    ((units - 1) << LENGTH_SHIFT));
}

uint32_t HK_FlashStorage::space_left() const
{
    return _write_offset < _sector_size ? _sector_size - _write_offset : 0;
}

// ---------------------------------------------------------------- sector headers

bool HK_FlashStorage::read_sector_state(uint8_t sector, SectorState &state)
{
    uint8_t raw[SECTOR_HEADER_SIZE];
    if (!_callbacks.flash_read(sector, 0, raw, sizeof(raw))) {
        return false;
    }
    const uint32_t word = uint32_t(raw[0]) | (uint32_t(raw[1]) << 8) | (uint32_t(raw[2]) << 16) |
                          (uint32_t(raw[3]) << 24);
    state = SectorState::INVALID;
    if ((word & 0xFFFFFF00u) != SECTOR_SIGNATURE) {
        return true;
    }
    for (SectorState s : {SectorState::AVAILABLE, SectorState::IN_USE, SectorState::FULL}) {
        if (raw[0] == uint8_t(s)) {
            state = s;
        }
    }
    return true;
}

bool HK_FlashStorage::write_sector_state(uint8_t sector, SectorState state)
{
    const uint32_t word = SECTOR_SIGNATURE | uint8_t(state);
    const uint8_t raw[SECTOR_HEADER_SIZE] = {uint8_t(word), uint8_t(word >> 8),
                                             uint8_t(word >> 16), uint8_t(word >> 24)};
    return _callbacks.flash_write(sector, 0, raw, sizeof(raw));
}

bool HK_FlashStorage::erase_sector(uint8_t sector, bool mark_available)
{
    // Clear the whole header first. An erase cut short leaves bits of
    // unknown value, and a full sector half-erased could otherwise read as
    // in use or full and be loaded over the store; with its signature
    // cleared it reads as invalid instead. A failure here changes nothing:
    // the erase follows anyway.
    const uint8_t cleared[SECTOR_HEADER_SIZE] = {};
    (void)_callbacks.flash_write(sector, 0, cleared, sizeof(cleared));
    if (!_callbacks.flash_erase(sector)) {
        return false;
    }
    return !mark_available || write_sector_state(sector, SectorState::AVAILABLE);
}

bool HK_FlashStorage::erase_all()
{
    _write_error = false;
    _reserved_space = 0;
    _current_sector = 0;
    _write_offset = SECTOR_HEADER_SIZE;
    // Erase the full sector, which holds the older part of the log, before
    // the other: a power cut in between then leaves the newer blocks or
    // nothing, never the older blocks alone.
    SectorState state1 = SectorState::INVALID;
    if (read_sector_state(1, state1) && state1 == SectorState::FULL) {
        return erase_sector(1, true) && erase_sector(0, false) &&
               write_sector_state(0, SectorState::IN_USE);
    }
    return erase_sector(0, false) && erase_sector(1, true) &&
           write_sector_state(0, SectorState::IN_USE);
}

// ---------------------------------------------------------------- loading

// Replays the blocks of one sector into the buffer. end_offset receives
// where the next block goes. False on a read failure or a corrupt block.
bool HK_FlashStorage::load_sector(uint8_t sector, uint32_t &end_offset)
{
    uint32_t offset = SECTOR_HEADER_SIZE;
    while (offset < _sector_size - BLOCK_HEADER_SIZE) {
        uint8_t raw[BLOCK_HEADER_SIZE];
        if (!_callbacks.flash_read(sector, offset, raw, sizeof(raw))) {
            return false;
        }
        const uint16_t header = uint16_t(raw[0] | (raw[1] << 8));
        const uint8_t state = header & BLOCK_STATE_MASK;
        const uint16_t block_number = (header >> BLOCK_NUMBER_SHIFT) & BLOCK_NUMBER_MASK;
        const uint16_t data_bytes = uint16_t(((header >> LENGTH_SHIFT) + 1) * UNIT_BYTES);
        if (header == ERASED_HEADER) {
            end_offset = offset;
            return true;
        }
        if (state == BLOCK_WRITING || state == BLOCK_FREE) {
            // Power was lost while this block was written. A header still
            // marked free but not erased was cut during its own programming,
            // before any data: its length bits only err long, over erased
            // flash, so skipping by them is safe.
            offset += data_bytes + BLOCK_HEADER_SIZE;
            continue;
        }
        if (state != BLOCK_VALID) {
            return false;
        }
        const uint32_t data_offset = offset + BLOCK_HEADER_SIZE;
        if (uint32_t(block_number) * UNIT_BYTES + data_bytes > STORAGE_SIZE ||
            data_offset + data_bytes > _sector_size) {
            return false;
        }
        if (!_callbacks.flash_read(sector, data_offset, &_buffer[block_number * UNIT_BYTES],
                                   data_bytes)) {
            return false;
        }
        offset = data_offset + data_bytes;
    }
    // A skipped block may reach past the end: the sector is then simply full.
    end_offset = offset < _sector_size ? offset : _sector_size;
    return true;
}

bool HK_FlashStorage::init()
{
    memset(_buffer, 0, STORAGE_SIZE);

    SectorState states[2];
    for (uint8_t s = 0; s < 2; s++) {
        if (!read_sector_state(s, states[s])) {
            return false;
        }
    }

    // A sector left invalid next to one that holds data is one whose erase
    // was cut short, after the other had received the store: erase it
    // again rather than throwing the store away.
    const bool invalid[2] = {states[0] == SectorState::INVALID,
                             states[1] == SectorState::INVALID};
    if (invalid[0] || invalid[1]) {
        const uint8_t bad = invalid[0] ? 0 : 1;
        const SectorState good = states[1 - bad];
        if (good == SectorState::INVALID || good == SectorState::AVAILABLE) {
            return erase_all();
        }
        if (!erase_sector(bad, true)) {
            return false;
        }
        states[bad] = SectorState::AVAILABLE;
    }

    uint8_t first = 0;
    if (states[0] == states[1]) {
        if (states[0] != SectorState::AVAILABLE) {
            return erase_all();  // two sectors claiming the same role
        }
    } else if (states[0] == SectorState::FULL || states[1] == SectorState::FULL) {
        first = states[0] == SectorState::FULL ? 0 : 1;
    } else if (states[0] == SectorState::IN_USE || states[1] == SectorState::IN_USE) {
        first = states[0] == SectorState::IN_USE ? 0 : 1;
    }
    const uint8_t other = 1 - first;

    uint32_t end_offset[2] = {SECTOR_HEADER_SIZE, SECTOR_HEADER_SIZE};
    for (uint8_t s : {first, other}) {
        if (states[s] == SectorState::IN_USE || states[s] == SectorState::FULL) {
            if (!load_sector(s, end_offset[s])) {
                return erase_all();
            }
        }
    }

    _write_error = false;
    _reserved_space = 0;

    const bool first_full = states[first] == SectorState::FULL;
    _current_sector = first_full ? other : first;
    if (states[_current_sector] == SectorState::AVAILABLE) {
        if (!write_sector_state(_current_sector, SectorState::IN_USE)) {
            return false;
        }
        _write_offset = SECTOR_HEADER_SIZE;
    } else {
        _write_offset = end_offset[_current_sector];
    }

    if (first_full) {
        // Finish the interrupted fold: copy the store into the current
        // sector, then the full one may go. When the copy fails the full
        // sector is kept, so the store on flash stays whole, and the next
        // write folds again (the reserve marks the other sector as full).
        if (!write_all()) {
            _reserved_space = RESERVE_SIZE;
            return true;
        }
        if (!erase_sector(first, true)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- writing

bool HK_FlashStorage::write_block(uint16_t block_number, uint8_t units)
{
    const uint16_t data_bytes = uint16_t(units * UNIT_BYTES);
    const uint32_t header_offset = _write_offset;
    uint16_t header = block_header(BLOCK_WRITING, block_number, units);
    uint8_t raw[BLOCK_HEADER_SIZE] = {uint8_t(header), uint8_t(header >> 8)};
    bool ok = _callbacks.flash_write(_current_sector, header_offset, raw, sizeof(raw)) &&
              _callbacks.flash_write(_current_sector, header_offset + BLOCK_HEADER_SIZE,
                                     &_buffer[block_number * UNIT_BYTES], data_bytes);
    if (ok) {
        header = block_header(BLOCK_VALID, block_number, units);
        raw[0] = uint8_t(header);
        raw[1] = uint8_t(header >> 8);
        ok = _callbacks.flash_write(_current_sector, header_offset, raw, sizeof(raw));
    }
    if (ok) {
        _write_offset += data_bytes + BLOCK_HEADER_SIZE;
        return true;
    }
    skip_failed_block(header_offset);
    return false;
}

// After a failed block write: a header that is still erased may be used
// again, anything else has to be stepped over exactly as loading will
// (by the length bits it holds), or the next block would be programmed on
// top of it and both would be lost.
void HK_FlashStorage::skip_failed_block(uint32_t header_offset)
{
    uint8_t raw[BLOCK_HEADER_SIZE];
    if (!_callbacks.flash_read(_current_sector, header_offset, raw, sizeof(raw))) {
        _write_offset = _sector_size;  // unknown: give the rest of the sector up
        return;
    }
    const uint16_t header = uint16_t(raw[0] | (raw[1] << 8));
    if (header != ERASED_HEADER) {
        const uint32_t data_bytes = ((header >> LENGTH_SHIFT) + 1u) * UNIT_BYTES;
        _write_offset = header_offset + BLOCK_HEADER_SIZE + data_bytes;
    }
}

bool HK_FlashStorage::write(uint16_t offset, uint16_t length)
{
    if (_write_error || offset > STORAGE_SIZE || length > STORAGE_SIZE - offset) {
        return false;
    }
    while (length > 0) {
        if (space_left() < _reserved_space + MAX_BLOCK_DATA + BLOCK_HEADER_SIZE) {
            if (!switch_sectors()) {
                if (!_callbacks.flash_erase_ok() || !switch_full_sector()) {
                    return false;
                }
            }
        }
        const uint16_t block_number = offset / UNIT_BYTES;
        uint8_t units = length >= MAX_BLOCK_DATA ? MAX_BLOCK_DATA / UNIT_BYTES
                                                 : uint8_t((length + UNIT_BYTES - 1) / UNIT_BYTES);
        const uint16_t units_to_end = uint16_t(STORAGE_SIZE / UNIT_BYTES - block_number);
        if (units > units_to_end) {
            units = uint8_t(units_to_end);
        }
        if (!write_block(block_number, units)) {
            return false;
        }
        const uint16_t covered = uint16_t(units * UNIT_BYTES - offset % UNIT_BYTES);
        if (covered >= length) {
            return true;
        }
        offset = uint16_t(offset + covered);
        length = uint16_t(length - covered);
    }
    return true;
}

bool HK_FlashStorage::write_all()
{
    for (uint16_t offset = 0; offset < STORAGE_SIZE; offset += MAX_BLOCK_DATA) {
        if (is_all_zero(&_buffer[offset], MAX_BLOCK_DATA)) {
            continue;
        }
        if (!write(offset, MAX_BLOCK_DATA)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- sector switches

// Moves appending to the other sector when it is available, keeping the
// reserve free there for the next fold. With space reserved the other
// sector is known to be full: only a fold can go on.
bool HK_FlashStorage::switch_sectors()
{
    if (_reserved_space != 0) {
        return false;
    }
    const uint8_t other = 1 - _current_sector;
    SectorState state;
    if (!read_sector_state(other, state)) {
        return false;
    }
    if (state != SectorState::AVAILABLE) {
        _write_error = true;
        return false;
    }
    if (!write_sector_state(_current_sector, SectorState::FULL) ||
        !write_sector_state(other, SectorState::IN_USE)) {
        return false;
    }
    _current_sector = other;
    _write_offset = SECTOR_HEADER_SIZE;
    _reserved_space = RESERVE_SIZE;
    return true;
}

// Folds the log: a complete copy into the reserve of the current sector,
// then the other (full) sector is erased and appending moves there.
bool HK_FlashStorage::switch_full_sector()
{
    if (_in_switch_full_sector) {
        _callbacks.internal_error(ERROR_SFS_RECURSION);
        return false;
    }
    _in_switch_full_sector = true;
    _write_error = false;
    _reserved_space = 0;
    const bool ok = write_all() && erase_sector(1 - _current_sector, true) && switch_sectors();
    _in_switch_full_sector = false;
    return ok;
}

bool HK_FlashStorage::re_initialise()
{
    if (!_callbacks.flash_erase_ok()) {
        return false;
    }
    const uint8_t other = 1 - _current_sector;
    SectorState state;
    if (!read_sector_state(other, state)) {
        return false;
    }
    if (state != SectorState::FULL) {
        // Start a fresh sector next to the current one, which keeps the
        // old content (as full) until the fold below has copied the store.
        if (state != SectorState::AVAILABLE && !erase_sector(other, true)) {
            return false;
        }
        _write_error = false;
        _reserved_space = 0;
        if (!switch_sectors()) {
            return false;
        }
    }
    return switch_full_sector();
}
