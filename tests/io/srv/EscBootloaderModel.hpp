// A BLHeli-style ESC bootloader on the far end of the signal wire, written
// from the bootloader protocol, not from the passthrough: the 21-byte
// boot-init answered with "471", version and signature; then frames that
// end in CRC-16/ARC (low byte first), each answered with a status byte:
// 0x30 done, 0xC1 unknown command, 0xC2 bad CRC, 0xC0 verify mismatch.
// Flash is a 64 KB map, 0xFF when erased, programmed by AND as real flash;
// the Atmel kind adds a 512-byte EEPROM. Faults are switches.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

class EscBootloaderModel {
public:
    enum class Fault { NONE, SILENT, BAD_REPLY_CRC, WRONG_STATUS, LATE_STATUS };

    uint16_t signature = 0xE8B2;
    Fault fault = Fault::NONE;
    uint32_t late_ms = 10;
    std::vector<uint8_t> flash = std::vector<uint8_t>(65536, 0xFF);
    std::vector<uint8_t> eeprom = std::vector<uint8_t>(512, 0xFF);
    uint32_t frames = 0;

    bool atmel() const { return signature == 0x9307 || signature == 0x930A; }
    bool arm() const { return (signature & 0xFF) == 0x06; }
    uint32_t page_bytes() const { return arm() ? 1024 : 512; }

    static uint16_t crc_arc(const uint8_t *p, size_t n)
    {
        // Reflected polynomial 0x8005 (0xA001), initial 0: CRC-16/ARC.
        uint16_t crc = 0;
        for (size_t i = 0; i < n; i++) {
            crc ^= p[i];
            for (int b = 0; b < 8; b++) {
                crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
            }
        }
        return crc;
    }

    // One write of the host on the wire, at time now_ms.
    void receive(const uint8_t *p, size_t n, uint32_t now_ms)
    {
        if (fault == Fault::SILENT) {
            return;
        }
        if (!_in_boot) {
            static const uint8_t INIT[] = {0, 0,    0,   0,   0,   0,   0,   0,   0,    0,   0,
                                           0, 0x0D, 'B', 'L', 'H', 'e', 'l', 'i', 0xF4, 0x7D};
            if (n == sizeof(INIT) && memcmp(p, INIT, n) == 0) {
                _in_boot = true;
                const uint8_t info[] = {
                    '4', '7', '1', 0x64, uint8_t(signature >> 8), uint8_t(signature), 0x0C, 0x30};
                queue(info, sizeof(info), now_ms, false);
            }
            return;
        }
        frames++;
        if (n < 2 || crc_arc(p, n - 2) != uint16_t(p[n - 2] | (p[n - 1] << 8))) {
            status(0xC2, now_ms);
            return;
        }
        if (_buffer_pending > 0) {
            _buffer.assign(p, p + n - 2);
            _buffer_pending = 0;
            status(_buffer.size() == _buffer_expected ? 0x30 : 0xC2, now_ms);
            return;
        }
        command(p, n - 2, now_ms);
    }

    // Bytes the host can read by now_ms, at most len.
    size_t read(uint8_t *buf, size_t len, uint32_t now_ms)
    {
        size_t i = 0;
        while (i < len && !_out.empty() && _out.front().ready_ms <= now_ms) {
            buf[i++] = _out.front().b;
            _out.pop_front();
        }
        return i;
    }

private:
    struct Byte {
        uint8_t b;
        uint32_t ready_ms;
    };

    void queue(const uint8_t *p, size_t n, uint32_t now_ms, bool is_status)
    {
        const uint32_t at = (is_status && fault == Fault::LATE_STATUS) ? now_ms + late_ms : now_ms;
        for (size_t i = 0; i < n; i++) {
            _out.push_back({p[i], at});
        }
    }
    void status(uint8_t s, uint32_t now_ms)
    {
        if (fault == Fault::WRONG_STATUS && s == 0x30) {
            s = 0xC5;
        }
        queue(&s, 1, now_ms, true);
    }
    void data(const uint8_t *p, size_t n, uint32_t now_ms)
    {
        std::vector<uint8_t> d(p, p + n);
        uint16_t crc = crc_arc(p, n);
        if (fault == Fault::BAD_REPLY_CRC) {
            crc ^= 0x0100;
        }
        d.push_back(uint8_t(crc));
        d.push_back(uint8_t(crc >> 8));
        queue(d.data(), d.size(), now_ms, false);
        status(0x30, now_ms);
    }

    void command(const uint8_t *p, size_t n, uint32_t now_ms)
    {
        const uint8_t cmd = p[0];
        const uint8_t arg = n > 1 ? p[1] : 0;
        const size_t count = arg == 0 ? 256 : arg;
        switch (cmd) {
        case 0xFF: // set address
            _address = uint16_t((p[2] << 8) | p[3]);
            return status(0x30, now_ms);
        case 0xFE: // set buffer: no answer until the data arrives
            _buffer_expected = size_t((p[2] << 8) | p[3]);
            if (_buffer_expected == 0) {
                _buffer_expected = 256;
            }
            _buffer_pending = 1;
            return;
        case 0x00: // restart: leaves the bootloader
            _in_boot = false;
            return;
        case 0x01: // program flash
            for (size_t i = 0; i < _buffer.size(); i++) {
                flash[(_address + i) & 0xFFFF] &= _buffer[i];
            }
            return status(0x30, now_ms);
        case 0x02: { // erase the page holding the address
            if (atmel()) {
                return status(0xC1, now_ms);
            }
            const uint32_t start = _address - _address % page_bytes();
            std::fill(flash.begin() + start, flash.begin() + start + page_bytes(), 0xFF);
            return status(0x30, now_ms);
        }
        case 0x03:   // read flash (SiLabs, ARM)
        case 0x07: { // read flash (Atmel)
            std::vector<uint8_t> d(count);
            for (size_t i = 0; i < count; i++) {
                d[i] = flash[(_address + i) & 0xFFFF];
            }
            return data(d.data(), count, now_ms);
        }
        case 0x04:
            if (arm()) { // verify the buffer against flash
                const bool same =
                    _address + _buffer.size() <= flash.size() &&
                    std::equal(_buffer.begin(), _buffer.end(), flash.begin() + _address);
                return status(same ? 0x30 : 0xC0, now_ms);
            }
            if (atmel()) { // read EEPROM
                std::vector<uint8_t> d(count);
                for (size_t i = 0; i < count; i++) {
                    d[i] = eeprom[(_address + i) % eeprom.size()];
                }
                return data(d.data(), count, now_ms);
            }
            return status(0xC1, now_ms);
        case 0x05: // program EEPROM (Atmel)
            if (!atmel()) {
                return status(0xC1, now_ms);
            }
            for (size_t i = 0; i < _buffer.size(); i++) {
                eeprom[(_address + i) % eeprom.size()] = _buffer[i];
            }
            return status(0x30, now_ms);
        default:
            return status(0xC1, now_ms);
        }
    }

    bool _in_boot = false;
    uint16_t _address = 0;
    int _buffer_pending = 0;
    size_t _buffer_expected = 0;
    std::vector<uint8_t> _buffer;
    std::deque<Byte> _out;
};
