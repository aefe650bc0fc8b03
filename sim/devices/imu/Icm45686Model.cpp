/*
 * Emulates the device as a set of direct registers, a sparse map of indirect ones and a packet
 * FIFO, all reached through SPI bytes. select() settles faults and overdue samples, then
 * exchange() turns the address byte and what follows into read_reg() and write_reg() calls.
 * Indirect registers need an order: the two address bytes are written first, then IREG_DATA is
 * read or written. Some reads change state, as they drain the FIFO or clear the reset flag.
 */
#include "sim/devices/imu/Icm45686Model.hpp"

#include "sim/SimConstants.hpp"

#include <cmath>
#include <cstring>

namespace sim {

namespace {

// Bank 0.
constexpr uint8_t PWR_MGMT0 = 0x10;
constexpr uint8_t FIFO_COUNT_0 = 0x12;
constexpr uint8_t FIFO_COUNT_1 = 0x13;
constexpr uint8_t FIFO_DATA = 0x14;
constexpr uint8_t INT1_STATUS0 = 0x19;
constexpr uint8_t ACCEL_CONFIG0 = 0x1B;
constexpr uint8_t GYRO_CONFIG0 = 0x1C;
constexpr uint8_t FIFO_CONFIG0 = 0x1D;
constexpr uint8_t FIFO_CONFIG2 = 0x20;
constexpr uint8_t FIFO_CONFIG3 = 0x21;
constexpr uint8_t WHO_AM_I = 0x72;
constexpr uint8_t IREG_ADDR_15_8 = 0x7C;
constexpr uint8_t IREG_ADDR_7_0 = 0x7D;
constexpr uint8_t IREG_DATA = 0x7E;
constexpr uint8_t MISC2 = 0x7F;

constexpr uint8_t WHO_AM_I_VALUE = 0xE9;
constexpr uint8_t SOFT_RST = 1u << 1;
constexpr uint8_t IREG_DONE = 1u << 0;
constexpr uint8_t RESET_DONE = 1u << 7;
constexpr uint8_t FIFO_FLUSH = 1u << 7;
constexpr uint8_t FIFO_IF_EN = 1u << 0;
constexpr uint8_t FIFO_ACCEL_EN = 1u << 1;
constexpr uint8_t FIFO_GYRO_EN = 1u << 2;
constexpr uint8_t FIFO_MODE_STREAM = 1;
constexpr uint8_t HEADER_ACCEL_GYRO_TS = 0x68;
constexpr uint8_t HEADER_EMPTY = 0x80;

// Output data rate by ODR code (bits 0-3); 0-2 reserved.
const double ODR_HZ[16] = {0,   0,   0,  6400, 3200, 1600, 800,   400,
                           200, 100, 50, 25,   12.5, 6.25, 3.125, 1.5625};

// Full scale by FS_SEL (bits 4-7): ±4000 °/s >> n; ±32 g >> n.
double gyro_lsb_per_rad_s(uint8_t config0)
{
    // Code 0 is ±4000 °/s, or 8.192 LSB per °/s, and code 1 is ±2000 °/s. Bit 7 is masked off.
    const double fs_dps = 4000.0 / double(1u << ((config0 >> 4) & 7));
    return 32768.0 / fs_dps / DEG_TO_RAD;
}

double accel_lsb_per_m_s2(uint8_t config0)
{
    // Code 0 is ±32 g, or 1024 LSB per g; code 4 is ±2 g, or 16384.
    const double fs_g = 32.0 / double(1u << ((config0 >> 4) & 7));
    return 32768.0 / fs_g / GRAVITY_M_S2;
}

int16_t saturate(double v)
{
    // Limits before casting, since an int16_t cannot hold a larger result: 33000 becomes 32767.
    const double r = std::round(v);
    return int16_t(r > 32767.0 ? 32767.0 : (r < -32768.0 ? -32768.0 : r));
}

} // namespace

const ImuMount Icm45686Model::MOUNT = {{0, 1, 2}, {1, 1, 1}};

// Defaults at most as for every IMU; noise densities of the datasheet:
// gyro 0.0038 °/s/sqrt(Hz), accel 70 µg/sqrt(Hz).
const ImuErrorSpec Icm45686Model::ERRORS = {
    0.5 * DEG_TO_RAD, 0.1, 0.005, 0.1 * DEG_TO_RAD, 0.0038 * DEG_TO_RAD, 70e-6 * GRAVITY_M_S2,
};

Icm45686Model::Icm45686Model(const VirtualClockPort &clock, const TruthHistory &truth,
                             uint64_t run_seed)
    : ImuModel(DEVICE_NAME, clock, truth, run_seed, MOUNT, ERRORS)
{
    power_on(0);
}

void Icm45686Model::power_on(uint64_t now_us)
{
    memset(_regs, 0, sizeof(_regs));
    // Emptying the map resets the indirect registers, as ireg() reads a missing entry as 0.
    _iregs.clear();
    _regs[WHO_AM_I] = WHO_AM_I_VALUE;
    // 0x06 selects 800 Hz at the widest full scale. It must be in place before restart_sampling()
    // below reads it.
    _regs[GYRO_CONFIG0] = 0x06;
    _regs[ACCEL_CONFIG0] = 0x06;
    _fifo.clear();
    _busy_until_us = now_us + RESET_TIME_US;
    // Set at power-on as well as at a soft reset, and held until INT1_STATUS0 is read.
    _reset_done = true;
    restart_sampling(now_us);
}

uint16_t Icm45686Model::ireg_addr() const
{
    // Joins the two halves, so 0x12 and 0x34 address 0x1234.
    return uint16_t(_regs[IREG_ADDR_15_8] << 8 | _regs[IREG_ADDR_7_0]);
}

uint8_t Icm45686Model::ireg(uint16_t addr) const
{
    // find() is used rather than indexing, so reading an address never written adds no entry.
    const auto it = _iregs.find(addr);
    return it == _iregs.end() ? 0 : it->second;
}

void Icm45686Model::select()
{
    const uint64_t now = now_us();
    update_faults(now);
    // The FIFO is filled here, ahead of the first byte, so its count stays consistent while a
    // burst reads it.
    generate(now);
    _index = 0;
}

uint8_t Icm45686Model::exchange(uint8_t mosi)
{
    const uint64_t now = now_us();
    // Bytes sent during the reset time or a stop are ignored and do not advance the transaction.
    if (stopped() || now < _busy_until_us) {
        return 0xFF;
    }
    if (_index++ == 0) {
        _addr = mosi & 0x7F;
        _read = (mosi & 0x80) != 0;
        return 0xFF;
    }
    const uint8_t r = _addr;
    // Draining needs a fixed address. Elsewhere it steps on, so a burst from 0x7C writes both
    // address halves and then IREG_DATA at 0x7E; a fourth byte would go to MISC2.
    if (r != FIFO_DATA) {
        _addr = uint8_t((_addr + 1) & 0x7F);
    }
    if (_read) {
        return read_reg(r);
    }
    write_reg(r, mosi, now);
    return 0xFF;
}

uint8_t Icm45686Model::read_reg(uint8_t r)
{
    switch (r) {
    case FIFO_COUNT_0:
    case FIFO_COUNT_1: {
        // Counts whole packets, low byte at the lower address; there is no byte mode or byte-order
        // choice as on the other ICM models.
        const uint16_t count = uint16_t(_fifo.size() / PACKET_BYTES);
        return r == FIFO_COUNT_0 ? uint8_t(count & 0xFF) : uint8_t(count >> 8);
    }
    case FIFO_DATA: {
        if (_fifo.empty()) {
            return HEADER_EMPTY;
        }
        const uint8_t b = _fifo.front();
        _fifo.pop_front();
        return b;
    }
    case INT1_STATUS0: {
        // Reading clears the flag: the first read after a reset returns 0x80, the next 0.
        const uint8_t v = _reset_done ? RESET_DONE : 0;
        _reset_done = false;
        return v;
    }
    case MISC2:
        // Indirect accesses finish within the exchange itself, so a driver polling for completion
        // succeeds at its first read.
        return IREG_DONE;
    case IREG_DATA:
        return ireg(ireg_addr());
    default:
        return _regs[r];
    }
}

void Icm45686Model::write_reg(uint8_t r, uint8_t v, uint64_t now_us)
{
    switch (r) {
    case WHO_AM_I:
    case FIFO_COUNT_0:
    case FIFO_COUNT_1:
    case FIFO_DATA:
    case INT1_STATUS0:
        return; // read-only
    case MISC2:
        if ((v & SOFT_RST) != 0) {
            power_on(now_us);
        }
        return;
    case IREG_DATA:
        // The indirect address does not advance by itself; another register needs its address
        // written again.
        _iregs[ireg_addr()] = v;
        return;
    case FIFO_CONFIG2:
        if ((v & FIFO_FLUSH) != 0) {
            // The flush drops the queued bytes and a corruption not yet applied, while the other
            // bits of the write are stored below.
            _fifo.clear();
            _corrupt_next = false;
        }
        _regs[r] = uint8_t(v & ~FIFO_FLUSH); // the flush bit clears itself
        return;
    default:
        _regs[r] = v;
        // Restarts the period at this write. Other settings are read when a packet is made and
        // need no restart.
        if (r == PWR_MGMT0 || r == GYRO_CONFIG0) {
            restart_sampling(now_us);
        }
        return;
    }
}

void Icm45686Model::restart_sampling(uint64_t now_us)
{
    double hz = ODR_HZ[_regs[GYRO_CONFIG0] & 0x0F];
    // Codes 0 to 2 have no rate and would divide by zero; they run at 800 Hz.
    if (hz <= 0.0) {
        hz = 800.0;
    }
    // lround() takes halves away from zero: 3200 Hz is 312.5 µs and becomes 313. The exact rate
    // goes to set_sample_rate_hz().
    _clock.restart(now_us, uint32_t(std::lround(1e6 / hz)));
    set_sample_rate_hz(hz);
}

bool Icm45686Model::sampling_on() const
{
    const uint8_t pwr = _regs[PWR_MGMT0];
    const uint8_t cfg3 = _regs[FIFO_CONFIG3];
    const uint8_t mode = uint8_t(_regs[FIFO_CONFIG0] >> 6);
    // Every condition must hold: both sensors in mode 3, the FIFO out of mode 0, its interface
    // enabled and both sensors routed to it. There is no layout for one sensor alone.
    return (pwr & 0x0C) == 0x0C && (pwr & 0x03) == 0x03 && mode != 0 && (cfg3 & FIFO_IF_EN) != 0 &&
           (cfg3 & FIFO_ACCEL_EN) != 0 && (cfg3 & FIFO_GYRO_EN) != 0;
}

void Icm45686Model::generate(uint64_t now_us)
{
    if (stopped() || !sampling_on()) {
        // Lets the clock catch up without recording, so that time spent switched off makes no
        // packets later.
        _clock.run_to(now_us, 1, [](uint64_t) {});
        return;
    }
    _clock.run_to(now_us, FIFO_BYTES / PACKET_BYTES,
                  [this](uint64_t t) { push_packet(t, read_at(t)); });
}

void Icm45686Model::push_packet(uint64_t t_us, const Reading &r)
{
    if (_fifo.size() + PACKET_BYTES > FIFO_BYTES) {
        if (uint8_t(_regs[FIFO_CONFIG0] >> 6) != FIFO_MODE_STREAM) {
            return; // stop-on-full (mode 2) and the reserved 3
        }
        // Makes room by dropping the oldest packet's length in bytes; this stays aligned if
        // readers take complete packets.
        for (unsigned i = 0; i < PACKET_BYTES; i++) {
            _fifo.pop_front();
        }
    }
    const double asens = accel_lsb_per_m_s2(_regs[ACCEL_CONFIG0]);
    const double gsens = gyro_lsb_per_rad_s(_regs[GYRO_CONFIG0]);
    // Values are queued low byte first, with no setting to change it: 0x1234 goes in as 0x34,
    // 0x12.
    auto push16 = [this](int16_t v) {
        _fifo.push_back(uint8_t(uint16_t(v) & 0xFF));
        _fifo.push_back(uint8_t(uint16_t(v) >> 8));
    };
    // The pushes from here on total 16 bytes, and PACKET_BYTES has to match them.
    _fifo.push_back(_corrupt_next ? 0x00 : HEADER_ACCEL_GYRO_TS);
    _corrupt_next = false;
    push16(saturate(r.accel_m_s2.x * asens));
    push16(saturate(r.accel_m_s2.y * asens));
    push16(saturate(r.accel_m_s2.z * asens));
    push16(saturate(r.gyro_rad_s.x * gsens));
    push16(saturate(r.gyro_rad_s.y * gsens));
    push16(saturate(r.gyro_rad_s.z * gsens));
    // 31.3 °C gives 12.6, sent as 13, which a reader decodes as 31.5 °C.
    const double t = std::round((r.temperature_c - 25.0) * 2.0);
    _fifo.push_back(uint8_t(int8_t(t > 127.0 ? 127.0 : (t < -128.0 ? -128.0 : t))));
    // Wraps every 65536 µs, so readers must take differences modulo 65536.
    push16(int16_t(uint16_t(t_us & 0xFFFF)));
}

// Changes the stored byte without the effects of a write. Addresses that read_reg() computes, such
// as the FIFO count, do not show the poke.
void Icm45686Model::on_register_fault(uint8_t reg, uint8_t value)
{
    _regs[reg & 0x7F] = value;
}

// Hits the oldest queued byte, or else marks the next packet, so the fault is not lost when the
// FIFO is empty.
void Icm45686Model::on_fifo_fault()
{
    if (!_fifo.empty()) {
        _fifo.front() = 0x00;
    } else {
        _corrupt_next = true;
    }
}

} // namespace sim
