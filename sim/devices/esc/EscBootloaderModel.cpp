/*
 * Plays the bootloader side of an ESC's serial link, fed one byte at a time through receive. Until
 * the boot-init greeting is recognised, bytes pass through a sliding window; after that they are
 * gathered into frames, checked by CRC and run as commands. Address and buffer are set by frames
 * of their own and used by later commands, so a host sends those first. Flash is kept as a sparse
 * map of pages, and the chosen fault alters or suppresses answers on their way out.
 */
#include "sim/devices/esc/EscBootloaderModel.hpp"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Commands of the bootloader protocol.
constexpr uint8_t CMD_RESTART = 0x00;
constexpr uint8_t CMD_PROGRAM_FLASH = 0x01;
constexpr uint8_t CMD_ERASE_FLASH = 0x02;
constexpr uint8_t CMD_READ_FLASH = 0x03;
constexpr uint8_t CMD_VERIFY_OR_READ_EEPROM = 0x04; // ARM: verify; Atmel: read EEPROM
constexpr uint8_t CMD_PROGRAM_EEPROM = 0x05;
constexpr uint8_t CMD_READ_FLASH_ATMEL = 0x07;
constexpr uint8_t CMD_SET_BUFFER = 0xFE;
constexpr uint8_t CMD_SET_ADDRESS = 0xFF;

const char BOOT_INIT_TEXT[] = "BLHeli";
constexpr size_t BOOT_INIT_TEXT_LEN = 6;
// The two bytes the bootloader adds to its boot-init answer after the
// signature: a flash size code and a status.
constexpr uint8_t BOOT_INFO_SIZE_CODE = 0x0C;

} // namespace

// The EEPROM starts out erased, all 0xFF.
EscBootloaderModel::EscBootloaderModel(Kind kind, Fault fault)
    : _kind(kind), _fault(fault), _eeprom(EEPROM_BYTES, 0xFF) // only the Atmel kind serves it
{
}

uint16_t EscBootloaderModel::signature() const
{
    switch (_kind) {
    case Kind::SILABS:
        return 0xE8B2;
    case Kind::ATMEL:
        return 0x9307;
    case Kind::ARM:
        return 0x1F06;
    case Kind::UNKNOWN:
        break;
    }
    return 0x1234;
}

// CRC-16/ARC: reflected polynomial 0xA001, starting from zero, low bit first. The standard check
// text "123456789" gives 0xBB3D.
uint16_t EscBootloaderModel::crc16_arc(const uint8_t *p, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1U) ? uint16_t((crc >> 1) ^ 0xA001U) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

// A page missing from the map counts as erased. Addresses wrap at the end of flash.
uint8_t EscBootloaderModel::flash_at(uint32_t address) const
{
    address %= FLASH_BYTES;
    const auto it = _pages.find(address / PAGE_BYTES);
    return it == _pages.end() ? 0xFF : it->second[address % PAGE_BYTES];
}

void EscBootloaderModel::program_flash(uint32_t address, const uint8_t *data, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const uint32_t a = uint32_t((address + i) % FLASH_BYTES);
        std::vector<uint8_t> &page = _pages[a / PAGE_BYTES];
        // The map lookup creates an empty page on first use; it must be filled as erased before a
        // byte is indexed.
        if (page.empty()) {
            page.assign(PAGE_BYTES, 0xFF);
        }
        // Writing 0xF0 over 0x3C leaves 0x30, so a host has to erase before it can set bits again.
        page[a % PAGE_BYTES] &= data[i]; // flash cells only lose bits
    }
}

void EscBootloaderModel::erase_page(uint32_t address)
{
    // Rounds down to the start of the erase unit. Whole pages are then dropped from the map, which
    // makes them read as 0xFF, so the unit has to be a multiple of PAGE_BYTES.
    const uint32_t start = address - address % erase_bytes();
    for (uint32_t p = start / PAGE_BYTES; p < (start + erase_bytes()) / PAGE_BYTES; p++) {
        _pages.erase(p);
    }
}

// Returns true when answer holds bytes to send. False means that more bytes are needed, that the
// request has no answer, or that the model is silent.
bool EscBootloaderModel::receive(uint8_t b, Answer &answer)
{
    answer = Answer();
    if (_fault == Fault::SILENT) {
        return false;
    }
    if (!_in_boot) {
        return receive_boot_init(b, answer);
    }
    _rx.push_back(b);
    if (!frame_complete()) {
        return false;
    }
    const bool answered = run_request(answer);
    // The frame is dropped whatever its outcome, but only after run_request, which reads it from
    // here. After a restart command this also leaves the greeting window empty.
    _rx.clear();
    return answered;
}

bool EscBootloaderModel::receive_boot_init(uint8_t b, Answer &answer)
{
    // A sliding window over the text and its two CRC bytes.
    _rx.push_back(b);
    // Dropping the oldest byte lets the greeting be found after any number of stray bytes.
    if (_rx.size() > BOOT_INIT_TEXT_LEN + 2) {
        _rx.erase(_rx.begin());
    }
    const uint16_t crc =
        crc16_arc(reinterpret_cast<const uint8_t *>(BOOT_INIT_TEXT), BOOT_INIT_TEXT_LEN);
    if (_rx.size() != BOOT_INIT_TEXT_LEN + 2 ||
        memcmp(_rx.data(), BOOT_INIT_TEXT, BOOT_INIT_TEXT_LEN) != 0 ||
        _rx[BOOT_INIT_TEXT_LEN] != uint8_t(crc) ||
        _rx[BOOT_INIT_TEXT_LEN + 1] != uint8_t(crc >> 8)) {
        return false;
    }
    _rx.clear();
    _in_boot = true;
    // A new session expects a command first, not buffer data.
    _buffer_expected = 0;
    const uint16_t sig = signature();
    // This answer carries no CRC, and the signature goes high byte first. It does not pass through
    // status, so the late and wrong-status faults leave it alone.
    answer.bytes = {
        '4',       '7', '1', BOOT_VERSION, uint8_t(sig >> 8), uint8_t(sig), BOOT_INFO_SIZE_CODE,
        ST_SUCCESS};
    answer.delay_us = ANSWER_DELAY_US;
    return true;
}

bool EscBootloaderModel::frame_complete() const
{
    // The data phase is checked first, because a data byte may equal a command code. Its length
    // comes from the preceding set-buffer frame.
    if (_buffer_expected > 0) {
        return _rx.size() == _buffer_expected + 2;
    }
    const uint8_t cmd = _rx[0];
    // With the two CRC bytes, set-address and set-buffer frames are 6 bytes long and the others 4.
    const size_t body = (cmd == CMD_SET_ADDRESS || cmd == CMD_SET_BUFFER) ? 4 : 2;
    return _rx.size() == body + 2;
}

bool EscBootloaderModel::run_request(Answer &answer)
{
    const size_t n = _rx.size() - 2;
    // The CRC arrives low byte first, unlike the address and length fields.
    const uint16_t crc = uint16_t(_rx[n] | (_rx[n + 1] << 8));
    const bool buffer_data = _buffer_expected > 0;
    // Cleared before the CRC check, so a damaged data block also ends the data phase: the next
    // frame is read as a command and the old buffer stays.
    _buffer_expected = 0;
    _requests++;
    if (crc16_arc(_rx.data(), n) != crc) {
        _crc_errors++;
        return status(ST_BAD_CRC, answer);
    }
    if (buffer_data) {
        _buffer.assign(_rx.begin(), _rx.begin() + long(n));
        return status(ST_SUCCESS, answer);
    }
    if (_rx[0] == CMD_SET_ADDRESS) {
        _address = uint16_t((_rx[2] << 8) | _rx[3]);
        return status(ST_SUCCESS, answer);
    }
    if (_rx[0] == CMD_SET_BUFFER) {
        const size_t len = size_t((_rx[2] << 8) | _rx[3]);
        // A length of zero stands for 256 bytes.
        _buffer_expected = len == 0 ? 256 : len;
        return false; // answered once the data arrived
    }
    return command(_rx[0], _rx[1], answer);
}

// Runs a checked command on the current address and buffer. The address does not advance, so a
// host sets it again for each block. Commands that the chip kind does not serve break out of the
// switch and are answered as unknown.
bool EscBootloaderModel::command(uint8_t cmd, uint8_t arg, Answer &answer)
{
    const size_t count = arg == 0 ? 256 : arg;
    const bool atmel = _kind == Kind::ATMEL;
    const bool arm = _kind == Kind::ARM;
    std::vector<uint8_t> d;
    switch (cmd) {
    case CMD_RESTART:
        // No answer is sent; the greeting is needed again before further commands.
        _in_boot = false;
        return false;
    case CMD_PROGRAM_FLASH:
        program_flash(_address, _buffer.data(), _buffer.size());
        return status(ST_SUCCESS, answer);
    case CMD_ERASE_FLASH:
        if (atmel) {
            break;
        }
        erase_page(_address);
        return status(ST_SUCCESS, answer);
    case CMD_READ_FLASH:
    case CMD_READ_FLASH_ATMEL:
        // Each kind serves just one of the two codes: 0x07 on Atmel, 0x03 on the others.
        if ((cmd == CMD_READ_FLASH_ATMEL) != atmel) {
            break;
        }
        for (size_t i = 0; i < count; i++) {
            d.push_back(flash_at(uint32_t(_address + i)));
        }
        return data(d, answer);
    case CMD_VERIFY_OR_READ_EEPROM:
        if (arm) {
            bool same = true;
            // An empty buffer verifies as equal.
            for (size_t i = 0; i < _buffer.size(); i++) {
                same = same && flash_at(uint32_t(_address + i)) == _buffer[i];
            }
            return status(same ? ST_SUCCESS : ST_VERIFY_ERROR, answer);
        }
        if (!atmel) {
            break;
        }
        for (size_t i = 0; i < count; i++) {
            d.push_back(eeprom_at(uint32_t(_address + i)));
        }
        return data(d, answer);
    case CMD_PROGRAM_EEPROM:
        if (!atmel) {
            break;
        }
        for (size_t i = 0; i < _buffer.size(); i++) {
            // Unlike flash, EEPROM bytes are replaced outright, with no erase needed. Addresses
            // wrap at its end.
            _eeprom[(_address + i) % EEPROM_BYTES] = _buffer[i];
        }
        return status(ST_SUCCESS, answer);
    default:
        break;
    }
    return status(ST_UNKNOWN_COMMAND, answer);
}

bool EscBootloaderModel::status(uint8_t s, Answer &answer) const
{
    // Only a success is falsified; genuine error codes pass unchanged.
    if (_fault == Fault::WRONG_STATUS && s == ST_SUCCESS) {
        s = ST_WRONG;
    }
    // Appended rather than assigned, because data has already placed its bytes in the answer.
    answer.bytes.push_back(s);
    answer.delay_us = ANSWER_DELAY_US + (_fault == Fault::LATE ? LATE_US : 0);
    return true;
}

// Answers a read with the bytes, their CRC low byte first, and then the status, which the CRC does
// not cover.
bool EscBootloaderModel::data(const std::vector<uint8_t> &d, Answer &answer) const
{
    uint16_t crc = crc16_arc(d.data(), d.size());
    if (_fault == Fault::BAD_CRC) {
        // One flipped bit is enough to make the check fail, while the data and status stay right.
        crc ^= 0x0001;
    }
    answer.bytes = d;
    answer.bytes.push_back(uint8_t(crc));
    answer.bytes.push_back(uint8_t(crc >> 8));
    return status(ST_SUCCESS, answer);
}

} // namespace sim
