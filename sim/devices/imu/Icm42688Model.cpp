/*
 * Answers SPI transactions from five banks of registers and a FIFO of encoded samples. select()
 * updates the faults and makes the packets due since the last transaction; exchange() then decodes
 * the address byte and steps through the registers. The current bank decides what an address
 * means: bank 0 has the live registers with side effects, the others are plain storage, and the
 * bank choice outlasts the transaction. Writes to the sensor configuration restart the sample
 * clock, which later drives push_packet() through generate().
 */
#include "sim/devices/imu/Icm42688Model.hpp"

#include "sim/SimConstants.hpp"

#include <cmath>
#include <cstring>

namespace sim {

namespace {

// Bank 0 (datasheet section 13).
constexpr uint8_t DEVICE_CONFIG = 0x11;
constexpr uint8_t FIFO_CONFIG = 0x16;
constexpr uint8_t FIFO_COUNTH = 0x2E;
constexpr uint8_t FIFO_COUNTL = 0x2F;
constexpr uint8_t FIFO_DATA = 0x30;
constexpr uint8_t SIGNAL_PATH_RESET = 0x4B;
constexpr uint8_t INTF_CONFIG0 = 0x4C;
constexpr uint8_t INTF_CONFIG1 = 0x4D;
constexpr uint8_t PWR_MGMT0 = 0x4E;
constexpr uint8_t GYRO_CONFIG0 = 0x4F;
constexpr uint8_t ACCEL_CONFIG0 = 0x50;
constexpr uint8_t FIFO_CONFIG1 = 0x5F;
constexpr uint8_t WHO_AM_I = 0x75;
constexpr uint8_t REG_BANK_SEL = 0x76;

constexpr uint8_t WHO_AM_I_VALUE = 0x47;
constexpr uint8_t FIFO_FLUSH = 1u << 1;
constexpr uint8_t FIFO_COUNT_REC = 1u << 6;
constexpr uint8_t FIFO_COUNT_ENDIAN = 1u << 5;
constexpr uint8_t SENSOR_DATA_ENDIAN = 1u << 4;
constexpr uint8_t FIFO_ACCEL_EN = 1u << 0;
constexpr uint8_t FIFO_GYRO_EN = 1u << 1;
constexpr uint8_t HEADER_ACCEL_GYRO_ODR_TS = 0x68;
constexpr uint8_t HEADER_EMPTY = 0x80;

// Power-on values (section 14): bank, register, value.
const struct {
    uint8_t bank;
    uint8_t reg;
    uint8_t value;
} RESET_VALUES[] = {
    {0, INTF_CONFIG0, 0x30},
    {0, INTF_CONFIG1, 0x91},
    {0, GYRO_CONFIG0, 0x06},
    {0, ACCEL_CONFIG0, 0x06},
    {0, WHO_AM_I, WHO_AM_I_VALUE},
    {1, 0x0B, 0xA0},
    {1, 0x0C, 0x0D},
    {1, 0x0D, 0xAA},
    {1, 0x0E, 0x80},
    {2, 0x03, 0x30},
    {2, 0x04, 0x40},
    {2, 0x05, 0x62},
};

// Output data rate by ODR code (GYRO_CONFIG0 bits 0-3); 0 reserved.
const double ODR_HZ[16] = {0,   32000, 16000, 8000, 4000, 2000, 1000, 200,
                           100, 50,    25,    12.5, 0,    0,    0,    500};

// Full scale by FS_SEL (bits 5-7): ±2000 °/s >> n; ±16 g >> n.
double gyro_lsb_per_rad_s(uint8_t config0)
{
    // Three bits are used here, so code 7 reaches 2000 / 128 = 15.625 °/s. No mask is needed, as a
    // uint8_t shifted right by 5 is at most 7.
    const double fs_dps = 2000.0 / double(1u << (config0 >> 5));
    return 32768.0 / fs_dps / DEG_TO_RAD;
}

double accel_lsb_per_m_s2(uint8_t config0)
{
    // The mask keeps two of the three bits, so codes 0 to 3 span ±16 g to ±2 g and code 4 gives
    // ±16 g again.
    const double fs_g = 16.0 / double(1u << ((config0 >> 5) & 3));
    return 32768.0 / fs_g / GRAVITY_M_S2;
}

int16_t saturate(double v)
{
    // Rounds and then limits, as a cast of a value outside int16_t would be undefined; -40000
    // becomes -32768.
    const double r = std::round(v);
    return int16_t(r > 32767.0 ? 32767.0 : (r < -32768.0 ? -32768.0 : r));
}

} // namespace

const ImuMount Icm42688Model::MOUNT = {{0, 1, 2}, {1, 1, 1}};

// Defaults at most as for every IMU; noise densities of the datasheet
// (section 3.1-3.2): gyro 0.0028 °/s/sqrt(Hz), accel 70 µg/sqrt(Hz).
const ImuErrorSpec Icm42688Model::ERRORS = {
    0.5 * DEG_TO_RAD, 0.1, 0.005, 0.1 * DEG_TO_RAD, 0.0028 * DEG_TO_RAD, 70e-6 * GRAVITY_M_S2,
};

Icm42688Model::Icm42688Model(const VirtualClockPort &clock, const TruthHistory &truth,
                             uint64_t run_seed)
    : ImuModel(DEVICE_NAME, clock, truth, run_seed, MOUNT, ERRORS)
{
    power_on(0);
}

// Used at construction and for the soft reset. The registers are loaded before restart_sampling(),
// which takes the rate from GYRO_CONFIG0: 0x06 means 1000 Hz.
void Icm42688Model::power_on(uint64_t now_us)
{
    memset(_regs, 0, sizeof(_regs));
    for (const auto &rv : RESET_VALUES) {
        _regs[rv.bank][rv.reg] = rv.value;
    }
    // A driver that resets from any state finds bank 0 selected afterwards.
    _bank = 0;
    _fifo.clear();
    _busy_until_us = now_us + RESET_TIME_US;
    restart_sampling(now_us);
}

void Icm42688Model::select()
{
    const uint64_t now = now_us();
    update_faults(now);
    // Follows update_faults() because a stopped chip makes no packets.
    generate(now);
    _index = 0;
}

uint8_t Icm42688Model::exchange(uint8_t mosi)
{
    const uint64_t now = now_us();
    // While stopped or busy the byte is dropped whole: neither _index nor the address changes.
    if (stopped() || now < _busy_until_us) {
        return 0xFF;
    }
    if (_index++ == 0) {
        _addr = mosi & 0x7F;
        _read = (mosi & 0x80) != 0;
        return 0xFF;
    }
    const uint8_t r = _addr;
    // The address stays put at 0x30 in whichever bank is selected, so bursts over the
    // configuration of another bank do not step past it either.
    if (r != FIFO_DATA) {
        _addr = uint8_t((_addr + 1) & 0x7F);
    }
    if (_read) {
        return read_reg(r);
    }
    write_reg(r, mosi, now);
    return 0xFF;
}

uint16_t Icm42688Model::fifo_count() const
{
    const bool records = (_regs[0][INTF_CONFIG0] & FIFO_COUNT_REC) != 0;
    // In record mode a packet read in part is left out: 47 bytes are 2 records.
    return uint16_t(records ? _fifo.size() / PACKET_BYTES : _fifo.size());
}

uint8_t Icm42688Model::read_reg(uint8_t r)
{
    // Tested before the bank, so that the selector can be reached from every bank.
    if (r == REG_BANK_SEL) {
        return _bank;
    }
    // Computed counts and the popping FIFO port exist in bank 0 alone; with another bank selected,
    // 0x30 reads stored data and leaves the FIFO as it is.
    if (_bank == 0) {
        const bool big = (_regs[0][INTF_CONFIG0] & FIFO_COUNT_ENDIAN) != 0;
        const uint16_t count = fifo_count();
        if (r == FIFO_COUNTH || r == FIFO_COUNTL) {
            // Big-endian: 0x2E the high byte; little-endian: the low byte.
            const bool high = (r == FIFO_COUNTH) == big;
            return high ? uint8_t(count >> 8) : uint8_t(count & 0xFF);
        }
        if (r == FIFO_DATA) {
            // An empty queue must not reach pop_front(); it answers with the empty header for as
            // long as the burst goes on.
            if (_fifo.empty()) {
                return HEADER_EMPTY;
            }
            const uint8_t b = _fifo.front();
            _fifo.pop_front();
            return b;
        }
    }
    return _regs[_bank][r];
}

void Icm42688Model::write_reg(uint8_t r, uint8_t v, uint64_t now_us)
{
    if (r == REG_BANK_SEL) {
        // Values 5 to 7 fall back to bank 0, which keeps _bank a valid index into _regs.
        _bank = uint8_t(v & 7) < NUM_BANKS ? uint8_t(v & 7) : 0;
        return;
    }
    // Must come before the switch: the same address in another bank has no reset, flush or restart
    // attached.
    if (_bank != 0) {
        _regs[_bank][r] = v;
        return;
    }
    switch (r) {
    case WHO_AM_I:
    case FIFO_COUNTH:
    case FIFO_COUNTL:
    case FIFO_DATA:
        return; // read-only
    case DEVICE_CONFIG:
        if ((v & 1) != 0) {
            // The value is not stored after the reset, so bit 0 reads back as 0.
            power_on(now_us);
        } else {
            _regs[0][r] = v;
        }
        return;
    case SIGNAL_PATH_RESET:
        // Clears the queue and any corruption still pending. As nothing is stored, the register
        // keeps reading its old value, 0 after power-on.
        if ((v & FIFO_FLUSH) != 0) {
            _fifo.clear();
            _corrupt_next = false;
        }
        return; // self-clearing bits
    default:
        _regs[0][r] = v;
        // Any write to these three, changed or not, starts the sampling period again from now.
        if (r == PWR_MGMT0 || r == GYRO_CONFIG0 || r == ACCEL_CONFIG0) {
            restart_sampling(now_us);
        }
        return;
    }
}

void Icm42688Model::restart_sampling(uint64_t now_us)
{
    double hz = ODR_HZ[_regs[0][GYRO_CONFIG0] & 0x0F];
    // Codes 0 and 12 to 14 have no rate in the table and run at 1000 Hz, which also avoids a
    // division by zero.
    if (hz <= 0.0) {
        hz = 1000.0;
    }
    // The period is rounded to whole microseconds: 32 kHz gives 31.25, so 31. set_sample_rate_hz()
    // gets the unrounded rate.
    _clock.restart(now_us, uint32_t(std::lround(1e6 / hz)));
    set_sample_rate_hz(hz);
}

bool Icm42688Model::sampling_on() const
{
    const uint8_t pwr = _regs[0][PWR_MGMT0];
    const uint8_t fifo1 = _regs[0][FIFO_CONFIG1];
    // Both sensors must be in mode 3 and both enabled for the FIFO, as there is a single packet
    // layout. The top two bits of FIFO_CONFIG are the mode, where 0 is bypass.
    return (pwr & 0x0C) == 0x0C && (pwr & 0x03) == 0x03 && (_regs[0][FIFO_CONFIG] >> 6) != 0 &&
           (fifo1 & FIFO_ACCEL_EN) != 0 && (fifo1 & FIFO_GYRO_EN) != 0;
}

void Icm42688Model::generate(uint64_t now_us)
{
    if (stopped() || !sampling_on()) {
        // Time passes for the clock even when nothing is recorded; otherwise the gap could turn
        // into packets once sampling is switched on.
        _clock.run_to(now_us, 1, [](uint64_t) {});
        return;
    }
    // The bound is 2048 / 16 = 128 packets, what the FIFO can hold.
    _clock.run_to(now_us, FIFO_BYTES / PACKET_BYTES,
                  [this](uint64_t t) { push_packet(t, read_at(t)); });
}

void Icm42688Model::push_packet(uint64_t t_us, const Reading &r)
{
    if (_fifo.size() + PACKET_BYTES > FIFO_BYTES) {
        // Mode 1 is stream; modes 2 and 3 both keep the old data and lose the new packet.
        if ((_regs[0][FIFO_CONFIG] >> 6) != 1) {
            return; // stop-on-full
        }
        // Removes one packet's length from the front, so the boundaries hold if reads took whole
        // packets.
        for (unsigned i = 0; i < PACKET_BYTES; i++) {
            _fifo.pop_front();
        }
    }
    const bool big = (_regs[0][INTF_CONFIG0] & SENSOR_DATA_ENDIAN) != 0;
    const double asens = accel_lsb_per_m_s2(_regs[0][ACCEL_CONFIG0]);
    const double gsens = gyro_lsb_per_rad_s(_regs[0][GYRO_CONFIG0]);
    // Byte order is fixed when a packet is queued. Changing INTF_CONFIG0 later does not reorder
    // the packets already waiting.
    auto push16 = [this, big](int16_t v) {
        const uint8_t lo = uint8_t(uint16_t(v) & 0xFF);
        const uint8_t hi = uint8_t(uint16_t(v) >> 8);
        _fifo.push_back(big ? hi : lo);
        _fifo.push_back(big ? lo : hi);
    };
    // The corruption flag is used up here, so one fault spoils one header and the 16-byte spacing
    // is kept.
    _fifo.push_back(_corrupt_next ? 0x00 : HEADER_ACCEL_GYRO_ODR_TS);
    _corrupt_next = false;
    push16(saturate(r.accel_m_s2.x * asens));
    push16(saturate(r.accel_m_s2.y * asens));
    push16(saturate(r.accel_m_s2.z * asens));
    push16(saturate(r.gyro_rad_s.x * gsens));
    push16(saturate(r.gyro_rad_s.y * gsens));
    push16(saturate(r.gyro_rad_s.z * gsens));
    // 35 °C gives 20.7, rounded to 21. The limits stop the int8_t cast from leaving its range,
    // above about 86 °C for instance.
    const double t = std::round((r.temperature_c - 25.0) * 2.07);
    _fifo.push_back(uint8_t(int8_t(t > 127.0 ? 127.0 : (t < -128.0 ? -128.0 : t))));
    push16(int16_t(uint16_t(t_us & 0xFFFF)));
}

// Reaches bank 0 whichever bank is selected, and bypasses write_reg(): read-only registers can
// change, and no reset or clock restart follows.
void Icm42688Model::on_register_fault(uint8_t reg, uint8_t value)
{
    _regs[0][reg & 0x7F] = value;
}

// Spoils the byte next in line to be read; if none is waiting, _corrupt_next passes the fault to
// push_packet().
void Icm42688Model::on_fifo_fault()
{
    if (!_fifo.empty()) {
        _fifo.front() = 0x00;
    } else {
        _corrupt_next = true;
    }
}

} // namespace sim
