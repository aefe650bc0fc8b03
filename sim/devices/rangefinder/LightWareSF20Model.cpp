/*
 * Offers two I2C interfaces, chosen for good by _legacy at construction. In text mode a write runs
 * text_command(), which leaves its answer in _reply for later reads. In register mode a write
 * selects _reg, and the read builds the value. So text distances are sampled when the command is
 * written, legacy ones when the register is read.
 */
#include "sim/devices/rangefinder/LightWareSF20Model.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace sim {

LightWareSF20Model::LightWareSF20Model(const char *name, bool legacy, const Scene &scene,
                                       const VirtualClockPort &clock, const TruthHistory &truth,
                                       uint64_t run_seed)
    : RangefinderModel(name, {0.2, 100.0, 0.1, 0.01, 20000}, scene, clock, truth, run_seed),
      _legacy(legacy)
{
}

void LightWareSF20Model::text_command(const std::string &line)
{
    // Cleared first, so an unknown command reads back as zeros and not as the previous answer. A
    // set-up command such as "#AB,12" is answered "ab:12".
    _reply.clear();
    if (line == "?P") {
        _reply = "p:1.2.0\r\n";
    } else if (line == "$1ldl,1") {
        const Sample s = sample(now_us());
        char text[24];
        if (s.kind == Kind::FAR || s.kind == Kind::NO_TARGET) {
            snprintf(text, sizeof(text), "ldl,1:-1.00\r\n");
        } else {
            snprintf(text, sizeof(text), "ldl,1:%.2f\r\n", s.range_m);
        }
        _reply = text;
    } else if (line.size() > 3 && line[0] == '#' && line.find(',') == 3) {
        // "#XX,value" is answered "xx:value".
        _reply = std::string(1, char(tolower(line[1]))) + char(tolower(line[2])) + ":" +
                 line.substr(4) + "\r\n";
    }
}

void LightWareSF20Model::register_write(const uint8_t *data, uint32_t n)
{
    // Needs at least one byte; i2c_write() returns early on an empty write.
    _reg = data[0];
    // A shorter write just selects the register and leaves the stored pair as it was.
    if (_reg == 0x17 && n >= 3) {
        _lost_signal[0] = data[1];
        _lost_signal[1] = data[2];
    }
}

bool LightWareSF20Model::i2c_write(const uint8_t *data, uint32_t n)
{
    if (silent(now_us())) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    if (_legacy) {
        register_write(data, n);
        return true;
    }
    std::string line(reinterpret_cast<const char *>(data), n);
    // Line ends are stripped because commands are compared whole: "?P\r\n" must equal "?P".
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    text_command(line);
    return true;
}

void LightWareSF20Model::i2c_read(uint8_t *data, uint32_t n)
{
    if (!_legacy) {
        for (uint32_t i = 0; i < n; i++) {
            // Reading leaves _reply as it is, so a repeated read gets the same text, padded with
            // zeros past its end.
            data[i] = i < _reply.size() ? uint8_t(_reply[i]) : 0;
        }
        return;
    }
    uint8_t regs[2] = {0, 0};
    if (_reg == 0x16) {
        regs[0] = _lost_signal[0];
        regs[1] = _lost_signal[1];
    } else if (_reg == 0x00) {
        const Sample s = sample(now_us());
        uint16_t cm = 0x8000; // no target in reach
        if (s.kind == Kind::VALID || s.kind == Kind::NEAR) {
            const double r = std::round(s.range_m * 100.0);
            // Capped at 32767 to keep bit 15 clear for the no-target mark; 12.34 m gives 1234,
            // sent as 0x04 0xD2.
            cm = uint16_t(r < 0.0 ? 0.0 : r > 32767.0 ? 32767.0 : r);
        }
        regs[0] = uint8_t(cm >> 8);
        regs[1] = uint8_t(cm & 0xFF);
    }
    for (uint32_t i = 0; i < n; i++) {
        data[i] = i < 2 ? regs[i] : 0;
    }
}

} // namespace sim
