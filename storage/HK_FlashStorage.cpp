#include "storage/HK_FlashStorage.hpp"

#include <cstring>
#include <initializer_list>

namespace {

constexpr uint16_t BLOCK_STATE_MASK = 0x3;
constexpr uint8_t BLOCK_NUMBER_SHIFT = 2;
constexpr uint16_t BLOCK_NUMBER_MASK = 0x7FF;
constexpr uint8_t LENGTH_SHIFT = 13;
constexpr uint16_t ERASED_HEADER = 0xFFFF;
constexpr uint8_t UNIT_BYTES = 8; // data are stored in units of 8 bytes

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
    return uint16_t(state | (block_number << BLOCK_NUMBER_SHIFT) | ((units - 1) << LENGTH_SHIFT));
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
    const uint8_t raw[SECTOR_HEADER_SIZE] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
                                             uint8_t(word >> 24)};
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
    _other_needed = false;
    memset(_covered, 0xFF, sizeof(_covered));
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
// where the next block goes; with track, the lines the sector's valid
// blocks carry are marked in the coverage mask. False on a read failure or
// a corrupt block.
bool HK_FlashStorage::load_sector(uint8_t sector, uint32_t &end_offset, bool track)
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
        if (track) {
            mark_covered(block_number, uint8_t(data_bytes / UNIT_BYTES));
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
    memset(_covered, 0, sizeof(_covered));
    _write_error = false;
    _other_needed = false;

    SectorState states[2];
    for (uint8_t s = 0; s < 2; s++) {
        if (!read_sector_state(s, states[s])) {
            return false;
        }
    }

    // A sector left invalid next to one that holds data is one whose erase
    // was cut short, after the other had received the store: erase it
    // again rather than throwing the store away.
    const bool invalid[2] = {states[0] == SectorState::INVALID, states[1] == SectorState::INVALID};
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
    if (states[0] == states[1] && states[0] != SectorState::AVAILABLE) {
        return erase_all(); // two sectors claiming the same role
    }

    if (states[0] != SectorState::FULL && states[1] != SectorState::FULL) {
        // One sector in use, or none: an available sector holds nothing
        // or an interrupted copy, never part of the store.
        _current_sector = states[1] == SectorState::IN_USE ? 1 : 0;
        const uint8_t other = 1 - _current_sector;
        if (states[_current_sector] == SectorState::AVAILABLE) {
            bool blank = false;
            if (!sector_blank(_current_sector, blank) ||
                (!blank && !erase_sector(_current_sector, true)) ||
                !write_sector_state(_current_sector, SectorState::IN_USE)) {
                return false;
            }
            _write_offset = SECTOR_HEADER_SIZE;
        } else if (!load_sector(_current_sector, _write_offset, false)) {
            return erase_all();
        }
        prepare_other(other);
        return true;
    }

    // A full sector: the older one. Replay it, then the other on top.
    const uint8_t full = states[0] == SectorState::FULL ? 0 : 1;
    _current_sector = 1 - full;
    uint32_t end_offset = SECTOR_HEADER_SIZE;
    if (!load_sector(full, end_offset, false) ||
        !load_sector(_current_sector, _write_offset, true)) {
        return erase_all();
    }
    // A fold leaves the new sector holding the whole store before the old
    // one is marked full; a sector switched to by earlier firmware, or an
    // interrupted start-up copy, may lack lines only the full sector
    // holds. Copy those first: only then may the full sector go.
    if (!copy_missing()) {
        // The full sector stays until the copy is complete: the next fold,
        // the next start-up or a rebuild finishes it.
        _other_needed = true;
        if (space_left() < MAX_BLOCK_DATA + BLOCK_HEADER_SIZE && _callbacks.flash_erase_ok()) {
            // No room beside the two halves: the mirror holds the store,
            // rebuild the log from it in the full sector (after its erase
            // the store is on flash only in part until the copy completes).
            (void)fold();
        }
        return true;
    }
    prepare_other(full);
    return true;
}

// Erases the sector that is not in use unless it is blank already, so the
// next fold needs no erase. Skipped while erasing is not allowed: the fold
// then erases it first.
void HK_FlashStorage::prepare_other(uint8_t other)
{
    bool blank = false;
    if (sector_blank(other, blank) && !blank && _callbacks.flash_erase_ok()) {
        (void)erase_sector(other, true);
    }
}

// True in blank when the sector is available and erased past its header.
bool HK_FlashStorage::sector_blank(uint8_t sector, bool &blank)
{
    SectorState state;
    if (!read_sector_state(sector, state)) {
        return false;
    }
    blank = state == SectorState::AVAILABLE;
    uint8_t chunk[MAX_BLOCK_DATA];
    for (uint32_t offset = SECTOR_HEADER_SIZE; blank && offset < _sector_size;
         offset += sizeof(chunk)) {
        const uint16_t n =
            uint16_t(_sector_size - offset < sizeof(chunk) ? _sector_size - offset : sizeof(chunk));
        if (!_callbacks.flash_read(sector, offset, chunk, n)) {
            return false;
        }
        for (uint16_t i = 0; i < n; i++) {
            if (chunk[i] != 0xFF) {
                blank = false;
            }
        }
    }
    return true;
}

void HK_FlashStorage::mark_covered(uint16_t first_line, uint8_t lines)
{
    for (uint16_t line = first_line; line < first_line + lines; line++) {
        _covered[line / 32] |= 1u << (line % 32);
    }
}

bool HK_FlashStorage::line_covered(uint16_t line) const
{
    return (_covered[line / 32] & (1u << (line % 32))) != 0;
}

// Writes into the current sector every 64-byte chunk holding a non-zero
// line that no block of that sector carries, so the sector alone replays
// to the store. False when a write fails or the sector has no room.
bool HK_FlashStorage::copy_missing()
{
    constexpr uint16_t lines_per_chunk = MAX_BLOCK_DATA / UNIT_BYTES;
    for (uint16_t chunk = 0; chunk < STORAGE_SIZE / MAX_BLOCK_DATA; chunk++) {
        bool needed = false;
        for (uint16_t i = 0; i < lines_per_chunk && !needed; i++) {
            const uint16_t line = uint16_t(chunk * lines_per_chunk + i);
            needed = !line_covered(line) && !is_all_zero(&_buffer[line * UNIT_BYTES], UNIT_BYTES);
        }
        if (!needed) {
            continue;
        }
        if (space_left() < MAX_BLOCK_DATA + BLOCK_HEADER_SIZE ||
            !write_block(uint16_t(chunk * lines_per_chunk), uint8_t(lines_per_chunk))) {
            return false;
        }
    }
    SectorState state;
    if (!read_sector_state(_current_sector, state) ||
        (state == SectorState::AVAILABLE &&
         !write_sector_state(_current_sector, SectorState::IN_USE))) {
        return false;
    }
    _other_needed = false;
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
        if (!_in_fold) {
            mark_covered(block_number, units);
        }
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
        _write_offset = _sector_size; // unknown: give the rest of the sector up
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
        if (space_left() < MAX_BLOCK_DATA + BLOCK_HEADER_SIZE && !fold()) {
            return false;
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

// ---------------------------------------------------------------- folding

// Copies the store into the other sector, erased first unless it is blank
// already, and only then retires the current one: marked full, the other
// marked in use, and erased when allowed. A cut during the copy leaves the
// current sector untouched and the copy in a sector still marked
// available, which start-up ignores and erases.
bool HK_FlashStorage::fold()
{
    if (_in_fold) {
        _callbacks.internal_error(ERROR_SFS_RECURSION);
        return false;
    }
    if (_other_needed) {
        // Finish the copy the full sector waits for; when it cannot be
        // finished the fold below rebuilds the log from the mirror.
        (void)copy_missing();
    }
    const uint8_t from = _current_sector;
    const uint8_t to = 1 - from;
    bool blank = false;
    if (!sector_blank(to, blank)) {
        return false;
    }
    if (!blank && (!_callbacks.flash_erase_ok() || !erase_sector(to, true))) {
        return false;
    }
    _in_fold = true;
    const uint32_t from_offset = _write_offset;
    _current_sector = to;
    _write_offset = SECTOR_HEADER_SIZE;
    bool copied = true;
    for (uint16_t offset = 0; copied && offset < STORAGE_SIZE; offset += MAX_BLOCK_DATA) {
        if (!is_all_zero(&_buffer[offset], MAX_BLOCK_DATA)) {
            copied = space_left() >= MAX_BLOCK_DATA + BLOCK_HEADER_SIZE &&
                     write_block(offset / UNIT_BYTES, MAX_BLOCK_DATA / UNIT_BYTES);
        }
    }
    if (!copied) {
        _current_sector = from;
        _write_offset = from_offset;
        _in_fold = false;
        return false;
    }
    if (!write_sector_state(from, SectorState::FULL) ||
        !write_sector_state(to, SectorState::IN_USE)) {
        // Neither sector can take appends safely now: the headers no
        // longer say which one is current. Rebuilding is needed.
        _current_sector = from;
        _write_offset = _sector_size;
        _write_error = true;
        _in_fold = false;
        return false;
    }
    _write_error = false;
    _other_needed = false;
    // The new sector alone replays to the store.
    memset(_covered, 0xFF, sizeof(_covered));
    if (_callbacks.flash_erase_ok()) {
        (void)erase_sector(from, true);
    }
    _in_fold = false;
    return true;
}

bool HK_FlashStorage::re_initialise()
{
    if (!_callbacks.flash_erase_ok()) {
        return false;
    }
    _write_error = false;
    // The other sector is erased again even when it looks blank: the
    // failures may have come from it. One still needed for its lines is
    // left to the fold, which copies them first where it can.
    const uint8_t other = 1 - _current_sector;
    return (_other_needed || erase_sector(other, true)) && fold();
}
