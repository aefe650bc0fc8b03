// EscBootloaderModel: the serial bootloader of a configurable ESC, as it
// answers on its signal wire (one-wire, half duplex, 19200 baud 8N1). It
// takes the host's bytes one at a time and says which bytes to send back
// and how long after the host's last byte; EscSignalLine puts both on the
// pin. Written from the bootloader protocol:
//
//   - Outside the bootloader (the ESC running its motor firmware) it waits
//     for the boot-init: "BLHeli" followed by its CRC, low byte first,
//     after any number of other bytes (the host sends 12 zeros and 0x0D
//     first). It answers 8 bytes: "471", the bootloader version, the
//     signature high and low byte, then two bytes of its own (flash size
//     code 0x0C, status 0x30).
//   - In the bootloader every request is a command byte, an argument byte
//     and, for set-address (0xFF) and set-buffer (0xFE), two bytes of
//     value (high first), closed by CRC-16/ARC (reflected 0x8005, initial
//     0) of those bytes, low byte first. A set-buffer announces N data
//     bytes (0 meaning 256) that follow as their own block with their own
//     CRC; it gets no answer until they arrived.
//   - Status bytes: 0x30 done, 0xC1 unknown command, 0xC2 bad CRC, 0xC0
//     verify mismatch. Reads answer the data, its CRC (low first) and 0x30.
//
// Commands: FF set address, FE set buffer, FD keep-alive (answered 0xC1,
// as every bootloader answers a command it does not run), 00 restart
// (leaves the bootloader, no answer), 01 program flash from the buffer
// (AND into the cells, as real flash only clears bits), 02 erase the page
// holding the address (512 bytes SiLabs, 1024 ARM; Atmel has none), 03
// read flash (SiLabs, ARM), 07 read flash (Atmel), 04 verify the buffer
// against flash (ARM) or read EEPROM (Atmel), 05 program EEPROM (Atmel).
// The kind is the one its signature names: SiLabs 0xE8B2, Atmel 0x9307,
// ARM 0x1F06; UNKNOWN answers the boot-init with 0x1234, a signature no
// host knows.
//
// Flash is a 64 KB map of 512-byte pages kept only once written (0xFF
// when erased); addresses wrap at 64 KB. The Atmel kind adds a 512-byte
// EEPROM. Faults for tests: silence (no answer at all), a bad CRC on
// every data answer, a wrong status (0xC5 for 0x30), late answers (each
// answer 50 ms later than it would be). No kernel dependency: it says
// how long after the request to answer, and the caller keeps the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace sim {

class EscBootloaderModel {
public:
    enum class Kind : uint8_t { SILABS, ATMEL, ARM, UNKNOWN };
    enum class Fault : uint8_t { NONE, SILENT, BAD_CRC, WRONG_STATUS, LATE };

    static constexpr uint32_t FLASH_BYTES = 65536;
    static constexpr uint32_t EEPROM_BYTES = 512;
    static constexpr uint8_t BOOT_VERSION = 0x06;
    // Status bytes.
    static constexpr uint8_t ST_SUCCESS = 0x30;
    static constexpr uint8_t ST_VERIFY_ERROR = 0xC0;
    static constexpr uint8_t ST_UNKNOWN_COMMAND = 0xC1;
    static constexpr uint8_t ST_BAD_CRC = 0xC2;
    static constexpr uint8_t ST_WRONG = 0xC5;
    // How long the bootloader takes before it answers, from the end of
    // the host's last byte; LATE adds LATE_US to every status.
    static constexpr uint32_t ANSWER_DELAY_US = 300;
    static constexpr uint32_t LATE_US = 50000;

    // One answer: bytes to send starting delay_us after the request's end.
    struct Answer {
        std::vector<uint8_t> bytes;
        uint32_t delay_us = 0;
    };

    EscBootloaderModel(Kind kind, Fault fault);

    // One byte from the host. Returns true and fills answer when the byte
    // completes a request that gets an answer.
    bool receive(uint8_t b, Answer &answer);
    // The host was silent for a while: a request half received is dropped
    // (the bootloader's own receive time-out).
    void line_idle() { _rx.clear(); }
    // The host drives the motor again (pulses or DShot frames): the ESC
    // starts its motor firmware, as after a restart.
    void motor_signal()
    {
        _in_boot = false;
        _rx.clear();
    }

    bool in_bootloader() const { return _in_boot; }
    Kind kind() const { return _kind; }
    uint16_t signature() const;

    // Flash and EEPROM as a host would find them (tests seed and read).
    uint8_t flash_at(uint32_t address) const;
    void program_flash(uint32_t address, const uint8_t *data, size_t n);
    uint8_t eeprom_at(uint32_t address) const { return _eeprom[address % EEPROM_BYTES]; }
    // Requests served and refused for a bad CRC.
    uint32_t requests() const { return _requests; }
    uint32_t crc_errors() const { return _crc_errors; }

    static uint16_t crc16_arc(const uint8_t *p, size_t n);

private:
    static constexpr uint32_t PAGE_BYTES = 512; // storage granule of the map

    bool receive_boot_init(uint8_t b, Answer &answer);
    bool frame_complete() const;
    bool run_request(Answer &answer);
    bool command(uint8_t cmd, uint8_t arg, Answer &answer);
    bool status(uint8_t s, Answer &answer) const;
    bool data(const std::vector<uint8_t> &d, Answer &answer) const;
    void erase_page(uint32_t address);
    uint32_t erase_bytes() const { return _kind == Kind::ARM ? 1024 : 512; }

    const Kind _kind;
    const Fault _fault;
    bool _in_boot = false;
    std::vector<uint8_t> _rx;    // the request so far
    size_t _buffer_expected = 0; // data bytes a set-buffer announced (0 none)
    std::vector<uint8_t> _buffer;
    uint16_t _address = 0;
    std::map<uint32_t, std::vector<uint8_t>> _pages; // page index -> 512 bytes
    std::vector<uint8_t> _eeprom;
    uint32_t _requests = 0;
    uint32_t _crc_errors = 0;
};

} // namespace sim
