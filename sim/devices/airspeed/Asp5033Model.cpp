/*
 * Emulates the chip as a 256-byte register array with an address pointer. A write sets the pointer
 * and may trigger a measurement, which fills the data registers at once; a read copies registers
 * from the pointer on. Faults are brought up to date by writes only.
 */
#include "sim/devices/airspeed/Asp5033Model.hpp"

#include <cmath>

namespace sim {

namespace {
constexpr uint8_t REG_PART_ID = 0x01;
constexpr uint8_t REG_DATA = 0x06;
constexpr uint8_t REG_CMD = 0x30;
constexpr uint8_t REG_PART_ID_SET = 0xA4;
constexpr uint8_t PART_ID = 0x66;
constexpr uint8_t CMD_MEASURE = 0x0A;
constexpr uint8_t STATUS_DONE = 0x08;
} // namespace

Asp5033Model::Asp5033Model(const VirtualClockPort &clock, const TruthHistory &truth,
                           uint64_t run_seed)
    : AirflowModel("asp5033", clock, truth, run_seed, ZERO_MAX_PA, NOISE_SD_PA)
{
}

bool Asp5033Model::i2c_write(const uint8_t *data, uint32_t n)
{
    update_faults(now_us());
    if (stopped()) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    _pointer = data[0];
    // An address alone just positions the pointer for the read that follows.
    if (n < 2) {
        return true;
    }
    const uint8_t value = data[1];
    if (_pointer == REG_PART_ID_SET) {
        _regs[REG_PART_ID_SET] = value;
        _regs[REG_PART_ID] = value == PART_ID ? PART_ID : 0;
    } else if (_pointer == REG_CMD && value == CMD_MEASURE) {
        // A frozen chip keeps its old data but still reports done. The command register is 0 until
        // the first measurement, so that one is taken even when frozen.
        if (!frozen() || _regs[REG_CMD] == 0) {
            const uint64_t now = now_us();
            const Airflow a = measure_at(now);
            const long p = std::lround(a.q_pa * 128.0);
            const long t = std::lround(die_temperature_c(truth_at(now)) * 256.0);
            // Keeps the low 24 bits in two's complement: -1 Pa is -128 counts, stored as FF FF 80.
            const uint32_t p24 = uint32_t(p) & 0xFFFFFFu;
            _regs[REG_DATA] = uint8_t(p24 >> 16);
            _regs[REG_DATA + 1] = uint8_t(p24 >> 8);
            _regs[REG_DATA + 2] = uint8_t(p24);
            _regs[REG_DATA + 3] = uint8_t(uint16_t(t) >> 8);
            _regs[REG_DATA + 4] = uint8_t(uint16_t(t) & 0xFF);
        }
        _regs[REG_CMD] = STATUS_DONE;
    }
    return true;
}

void Asp5033Model::i2c_read(uint8_t *data, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        // The cast wraps the address from 0xFF to 0x00, which keeps the index inside the array.
        data[i] = _regs[uint8_t(_pointer + i)];
    }
}

} // namespace sim
