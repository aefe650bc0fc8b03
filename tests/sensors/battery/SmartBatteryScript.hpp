#pragma once
// A scripted smart battery for the SMBus driver tests: words and blocks
// by command, laid out as the smart-battery data set does (words
// little-endian, blocks with a length byte first), with an optional
// packet error code computed by a table-driven CRC-8 of its own.

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace batt_test {

class SmartBatteryScript {
public:
    uint8_t address = 0x0B;
    bool pec = true;
    bool silent = false;
    bool wrong_pec = false;
    std::map<uint8_t, uint16_t> words;
    std::map<uint8_t, std::vector<uint8_t>> blocks;
    // Raw answers (no length byte, no check), e.g. the 4-byte current.
    std::map<uint8_t, std::vector<uint8_t>> raw;
    std::mutex lock;

    static uint8_t crc8(const uint8_t *p, size_t n)
    {
        static uint8_t table[256];
        static bool built = false;
        if (!built) {
            for (int i = 0; i < 256; i++) {
                uint8_t c = uint8_t(i);
                for (int b = 0; b < 8; b++) {
                    c = uint8_t((c << 1) ^ ((c & 0x80) ? 0x07 : 0));
                }
                table[i] = c;
            }
            built = true;
        }
        uint8_t crc = 0;
        for (size_t i = 0; i < n; i++) {
            crc = table[crc ^ p[i]];
        }
        return crc;
    }
    uint8_t pec_over(uint8_t cmd, const std::vector<uint8_t> &data) const
    {
        std::vector<uint8_t> all = {uint8_t(address << 1), cmd, uint8_t((address << 1) | 1)};
        all.insert(all.end(), data.begin(), data.end());
        return crc8(all.data(), all.size());
    }

    // The device side of one read of len bytes from cmd.
    bool respond(uint8_t cmd, uint8_t *buf, uint32_t len)
    {
        std::lock_guard<std::mutex> g(lock);
        if (silent) {
            return false;
        }
        std::vector<uint8_t> out;
        if (raw.count(cmd)) {
            out = raw[cmd];
        } else if (blocks.count(cmd)) {
            out.push_back(uint8_t(blocks[cmd].size()));
            out.insert(out.end(), blocks[cmd].begin(), blocks[cmd].end());
        } else if (words.count(cmd)) {
            out = {uint8_t(words[cmd] & 0xFF), uint8_t(words[cmd] >> 8)};
        } else {
            return false;
        }
        if (pec && !raw.count(cmd)) {
            out.push_back(uint8_t(pec_over(cmd, out) ^ (wrong_pec ? 0x5A : 0)));
        }
        // A read shorter than the answer gets its start (a block's length
        // byte); a longer one gets 0xFF padding, as a bus reads idle.
        for (uint32_t i = 0; i < len; i++) {
            buf[i] = i < out.size() ? out[i] : 0xFF;
        }
        return true;
    }
    void set_word(uint8_t cmd, uint16_t v)
    {
        std::lock_guard<std::mutex> g(lock);
        words[cmd] = v;
    }
};

} // namespace batt_test
