/*
 * Answers battery commands from the state of a borrowed BatteryPack, which must outlive the model.
 * i2c_write builds the whole reply at once through answer, which takes plain values from word and
 * appends a check byte where uses_pec asks for one; i2c_read then only hands out the stored bytes.
 * The fault settings are looked at while the command is handled, so a change shows from the next
 * command on, not in a reply already built.
 */
#include "sim/devices/battery/SmartBatteryModel.hpp"

#include <cmath>
#include <cstring>

namespace sim {

namespace {
const char *const GENERIC_NAME = "HalvarkSim";
const char *const MAXELL_NAME = "Hitachi maxell";
constexpr double ROOM_K = 298.15;
} // namespace

SmartBatteryModel::SmartBatteryModel(const BatteryPack &pack, Variant variant, uint8_t spec_version)
    : _pack(pack), _variant(variant), _spec_version(spec_version)
{
}

// Matches the whole name, case included; on false, variant keeps its old value.
bool SmartBatteryModel::parse_variant(const char *name, Variant &variant)
{
    static const struct {
        const char *name;
        Variant v;
    } names[] = {{"generic", Variant::GENERIC},
                 {"sui", Variant::SUI},
                 {"neodesign", Variant::NEODESIGN},
                 {"maxell", Variant::MAXELL},
                 {"rotoye", Variant::ROTOYE}};
    for (const auto &n : names) {
        if (strcmp(n.name, name) == 0) {
            variant = n.v;
            return true;
        }
    }
    return false;
}

uint8_t SmartBatteryModel::default_bus(Variant variant)
{
    return (variant == Variant::GENERIC || variant == Variant::MAXELL || variant == Variant::ROTOYE)
               ? 1
               : 0;
}

// spec_version decides only for GENERIC and ROTOYE, where 2 means no check byte and 3 means one.
// The other variants are fixed whatever version they report in 0x1A.
bool SmartBatteryModel::uses_pec() const
{
    if (_variant == Variant::SUI || _variant == Variant::MAXELL) {
        return false;
    }
    return _variant == Variant::NEODESIGN || _spec_version >= 3;
}

void SmartBatteryModel::set_frozen(bool frozen)
{
    // Only the change to frozen takes the snapshot, so a repeated call keeps the first values.
    if (frozen && !_frozen) {
        _frozen_v = _pack.terminal_voltage();
        _frozen_a = _pack.current_a();
        _frozen_soc = _pack.soc();
    }
    _frozen = frozen;
}

bool SmartBatteryModel::word(uint8_t cmd, uint16_t &value) const
{
    const double v = _frozen ? _frozen_v : _pack.terminal_voltage();
    const double a = _frozen ? _frozen_a : _pack.current_a();
    const double soc = _frozen ? _frozen_soc : _pack.soc();
    const uint8_t cells = _pack.config().cells;
    // A 5000 mAh pack reports 2500 as MAXELL.
    const double scale = _variant == Variant::MAXELL ? 0.5 : 1.0; // 2 mAh units
    const uint16_t cell_mv = missing_cells ? 0 : uint16_t(std::lround(v / cells * 1000.0));
    switch (cmd) {
    case 0x08:
        value = uint16_t(std::lround(ROOM_K * 10.0));
        return true;
    case 0x09:
        value = uint16_t(std::lround(v * 1000.0));
        return true;
    case 0x0A:
        // The pack counts discharge as positive and the register charge, hence the sign: a 12.5 A
        // draw is -12500 mA, sent as 0xCF2C.
        value = uint16_t(int16_t(std::lround(-a * 1000.0)));
        return true; // positive charging
    case 0x0F:
        value = uint16_t(std::lround(soc * _pack.config().capacity_mah * scale));
        return true;
    case 0x10:
        value = uint16_t(std::lround(_pack.config().capacity_mah * scale));
        return true;
    case 0x17:
        value = 42;
        return true;
    case 0x1A:
        // The version goes in bits 4 to 7, so 3 reads as 0x0031.
        value = uint16_t(0x0001 | (uint16_t(_spec_version & 0x0F) << 4));
        return true;
    case 0x1C:
        value = 4242;
        return true;
    default:
        break;
    }
    if (_variant == Variant::ROTOYE && cmd == 0x48) {
        value = uint16_t(std::lround((ROOM_K + 5.0) * 10.0));
        return true;
    }
    if (_variant == Variant::NEODESIGN) {
        if (cmd == 0x5C) {
            value = cells;
            return true;
        }
        // With four cells, 0x30 to 0x33 answer; higher addresses fall through and are unknown.
        if (cmd >= 0x30 && cmd < 0x30 + cells) {
            value = cell_mv;
            return true;
        }
    }
    // Cells count down from 0x3F, so four cells occupy 0x3C to 0x3F.
    if ((_variant == Variant::GENERIC || _variant == Variant::MAXELL ||
         _variant == Variant::ROTOYE) &&
        cmd <= 0x3F && cmd > 0x3F - cells) {
        value = cell_mv;
        return true;
    }
    return false;
}

// Takes each byte from its top bit down, starting from 0, so the order of the bytes matters.
uint8_t SmartBatteryModel::crc8(const std::vector<uint8_t> &bytes) const
{
    uint8_t crc = 0;
    for (uint8_t b : bytes) {
        for (int i = 7; i >= 0; i--) {
            const bool top = ((crc >> 7) ^ (b >> i)) & 1;
            crc = uint8_t(crc << 1);
            if (top) {
                crc ^= 0x07;
            }
        }
    }
    return crc;
}

std::vector<uint8_t> SmartBatteryModel::answer(uint8_t cmd) const
{
    std::vector<uint8_t> out;
    bool checked = uses_pec();
    if (cmd == 0x20 && _variant != Variant::SUI) {
        const char *name = _variant == Variant::MAXELL ? MAXELL_NAME : GENERIC_NAME;
        const size_t n = strlen(name);
        uint8_t len = uint8_t(n);
        // Only the length byte is falsified; the full name still follows, and the check byte below
        // covers what is really sent, so the length is the sole error.
        if (block_length_zero) {
            len = 0;
        } else if (block_length_too_long) {
            len = 200;
        }
        out.push_back(len);
        out.insert(out.end(), name, name + n);
    } else if (_variant == Variant::SUI && cmd == 0x28) {
        const double v = _frozen ? _frozen_v : _pack.terminal_voltage();
        const uint16_t cell_mv =
            missing_cells ? 0 : uint16_t(std::lround(v / _pack.config().cells * 1000.0));
        out.push_back(block_length_zero ? 0 : (block_length_too_long ? 200 : 8));
        // The block has four slots whatever the pack's cell count, each a little-endian word with
        // the same average cell voltage.
        for (int i = 0; i < 4; i++) {
            out.push_back(uint8_t(cell_mv & 0xFF));
            out.push_back(uint8_t(cell_mv >> 8));
        }
    } else if (_variant == Variant::SUI && cmd == 0x2A) {
        const double a = _frozen ? _frozen_a : _pack.current_a();
        const int32_t ma = int32_t(std::lround(-a * 1000.0));
        const uint32_t u = uint32_t(ma);
        // Low byte first in two's complement: a 2 A draw is -2000 mA, sent as 30 F8 FF FF.
        out = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
        checked = false;
    } else {
        uint16_t w = 0;
        if (!word(cmd, w)) {
            // An unknown command leaves the reply empty: the write is still acknowledged, and the
            // reads give 0xFF.
            return {};
        }
        out = {uint8_t(w & 0xFF), uint8_t(w >> 8)};
    }
    if (checked) {
        std::vector<uint8_t> all;
        all.reserve(out.size() + 3);
        // The check also covers the bus bytes ahead of the data: 0x16, the command, then 0x17 for
        // the read. They go into the sum but not into the reply.
        all.push_back(uint8_t(ADDRESS << 1));
        all.push_back(cmd);
        all.push_back(uint8_t((ADDRESS << 1) | 1));
        for (uint8_t b : out) {
            all.push_back(b);
        }
        // XOR with a nonzero constant makes the byte differ from the right one for any data.
        out.push_back(uint8_t(crc8(all) ^ (wrong_pec ? 0xA5 : 0)));
    }
    return out;
}

bool SmartBatteryModel::i2c_write(const uint8_t *data, uint32_t n)
{
    if (silent) {
        return false;
    }
    if (n >= 1) {
        _cmd = data[0];
        _have_cmd = true;
        // Built here rather than on reading, so all bytes and their check come from one moment of
        // the pack.
        _reply = answer(_cmd);
        _read_pos = 0;
    }
    return true;
}

void SmartBatteryModel::i2c_read(uint8_t *data, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        // The position runs on across successive reads, until a new command or a stop returns it
        // to 0.
        data[i] = _read_pos < _reply.size() ? _reply[_read_pos] : 0xFF;
        _read_pos++;
    }
}

// The reply itself is kept, so a read after a stop with no new command starts again at its first
// byte.
void SmartBatteryModel::i2c_stop()
{
    _have_cmd = false;
    _read_pos = 0;
}

} // namespace sim
