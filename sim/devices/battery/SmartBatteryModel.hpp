// A smart battery at 0x0B on an I2C bus, answering from a BatteryPack the
// commands the firmware's drivers read, laid out as the smart-battery data
// set does: words little-endian, blocks with a length byte first, and a
// packet error code (CRC-8, polynomial 0x07, over address << 1, command,
// (address << 1) | 1 and the bytes sent) when the data-set version in
// its register 0x1A is 3 or more and its name is not "Hitachi maxell".
//
// Variants: GENERIC (cells 1..N at 0x3F down), SUI (cells as one 8-byte
// block at 0x28, the current as a bare 4-byte value at 0x2A, no check),
// NEODESIGN (cell count at 0x5C, cells at 0x30 + i, checked), MAXELL
// (capacities in 2 mAh units, the maker's name), ROTOYE (a second
// temperature at 0x48, 5 K warmer).
//
// Faults: silence (no acknowledge), wrong check byte, block length 0 or
// longer than any buffer, frozen values (the answers of the moment the
// fault began), missing cells (0).
//
// Calls from the bus model (kernel context): no kernel calls, no waits.
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/battery/BatteryPack.hpp"

#include <cstdint>
#include <vector>

namespace sim {

class SmartBatteryModel final : public I2cDeviceModel {
public:
    enum class Variant : uint8_t { GENERIC, SUI, NEODESIGN, MAXELL, ROTOYE };
    static constexpr uint8_t ADDRESS = 0x0B;

    SmartBatteryModel(const BatteryPack &pack, Variant variant, uint8_t spec_version = 3);

    // Parses "generic", "sui", "neodesign", "maxell" or "rotoye".
    static bool parse_variant(const char *name, Variant &variant);
    // The firmware's default bus for the variant (BATT_I2C_BUS).
    static uint8_t default_bus(Variant variant);

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override;

    // Faults.
    bool silent = false;
    bool wrong_pec = false;
    bool block_length_zero = false;
    bool block_length_too_long = false;
    bool missing_cells = false;
    void set_frozen(bool frozen);

    bool uses_pec() const;

private:
    std::vector<uint8_t> answer(uint8_t cmd) const;
    bool word(uint8_t cmd, uint16_t &value) const;
    uint8_t crc8(const std::vector<uint8_t> &bytes) const;

    const BatteryPack &_pack;
    Variant _variant;
    uint8_t _spec_version;
    uint8_t _cmd = 0;
    bool _have_cmd = false;
    std::vector<uint8_t> _reply;
    uint32_t _read_pos = 0;
    bool _frozen = false;
    double _frozen_v = 0, _frozen_a = 0, _frozen_soc = 0;
};

} // namespace sim
