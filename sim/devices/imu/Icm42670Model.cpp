/*
 * Plays the chip's side of an SPI transaction against register arrays and a byte queue. select()
 * brings faults and samples up to the present, then exchange() takes the address byte and hands
 * the data bytes to read_reg() or write_reg(). Samples are made lazily: generate() runs from
 * select() alone, so the FIFO can shrink during a transaction but not grow. Writes to the power or
 * gyro configuration restart the sample clock, and push_packet() encodes a reading with the
 * settings held at that moment.
 */
#include "sim/devices/imu/Icm42670Model.hpp"

#include "sim/SimConstants.hpp"

#include <cmath>
#include <cstring>

namespace sim {

namespace {

// User bank 0 (datasheet section 15).
constexpr uint8_t MCLK_RDY = 0x00;
constexpr uint8_t SIGNAL_PATH_RESET = 0x02;
constexpr uint8_t PWR_MGMT0 = 0x1F;
constexpr uint8_t GYRO_CONFIG0 = 0x20;
constexpr uint8_t ACCEL_CONFIG0 = 0x21;
constexpr uint8_t FIFO_CONFIG1 = 0x28;
constexpr uint8_t INTF_CONFIG0 = 0x35;
constexpr uint8_t FIFO_COUNTH = 0x3D;
constexpr uint8_t FIFO_COUNTL = 0x3E;
constexpr uint8_t FIFO_DATA = 0x3F;
constexpr uint8_t WHO_AM_I = 0x75;
constexpr uint8_t BLK_SEL_W = 0x79;
constexpr uint8_t MADDR_W = 0x7A;
constexpr uint8_t M_W = 0x7B;
constexpr uint8_t BLK_SEL_R = 0x7C;
constexpr uint8_t MADDR_R = 0x7D;
constexpr uint8_t M_R = 0x7E;
// MREG1 (block 0x00).
constexpr uint8_t FIFO_CONFIG5 = 0x01;

constexpr uint8_t WHO_AM_I_VALUE = 0x67;
constexpr uint8_t SOFT_RESET_DEVICE_CONFIG = 1u << 4;
constexpr uint8_t FIFO_FLUSH = 1u << 2;
constexpr uint8_t FIFO_BYPASS = 1u << 0;
constexpr uint8_t FIFO_MODE_STOP_ON_FULL = 1u << 1;
constexpr uint8_t FIFO_COUNT_FORMAT = 1u << 6; // 1: records
constexpr uint8_t FIFO_COUNT_ENDIAN = 1u << 5; // 1: big-endian
constexpr uint8_t SENSOR_DATA_ENDIAN = 1u << 4;
constexpr uint8_t FIFO_ACCEL_EN = 1u << 0;
constexpr uint8_t FIFO_GYRO_EN = 1u << 1;
constexpr uint8_t MCLK_RUNNING = 0x08;
constexpr uint8_t HEADER_ACCEL_GYRO_TS = 0x68;
constexpr uint8_t HEADER_EMPTY = 0x80;
constexpr uint8_t MREG_BLOCKS[3] = {0x00, 0x28, 0x50};

// Power-on values (section 15) of the registers the model acts on.
const struct {
    uint8_t reg;
    uint8_t value;
} RESET_VALUES[] = {
    {GYRO_CONFIG0, 0x06}, {ACCEL_CONFIG0, 0x06},      {FIFO_CONFIG1, 0x01},
    {INTF_CONFIG0, 0x30}, {WHO_AM_I, WHO_AM_I_VALUE},
};

// Output data rate by ODR code (bits 0-3); 0-4 and 13-15 reserved.
const double ODR_HZ[16] = {0, 0, 0, 0, 0, 1600, 800, 400, 200, 100, 50, 25, 12.5, 0, 0, 0};

// Full scale by FS_SEL (bits 5-6): ±2000 °/s >> n; ±16 g >> n.
double gyro_lsb_per_rad_s(uint8_t config0)
{
    // Code 0 gives ±2000 °/s, or 16.384 LSB per °/s; code 3 gives ±250 °/s, or 131.072.
    const double fs_dps = 2000.0 / double(1u << ((config0 >> 5) & 3));
    return 32768.0 / fs_dps / DEG_TO_RAD;
}

double accel_lsb_per_m_s2(uint8_t config0)
{
    const double fs_g = 16.0 / double(1u << ((config0 >> 5) & 3));
    return 32768.0 / fs_g / GRAVITY_M_S2;
}

int16_t saturate(double v)
{
    // The clamp comes before the cast because converting an out-of-range double to int16_t is
    // undefined. At ±16 g (2048 LSB per g), 20 g would be 40960 and becomes 32767.
    const double r = std::round(v);
    return int16_t(r > 32767.0 ? 32767.0 : (r < -32768.0 ? -32768.0 : r));
}

} // namespace

const ImuMount Icm42670Model::MOUNT = {{0, 1, 2}, {1, 1, 1}};

// Defaults at most as for every IMU; noise densities of the datasheet
// (section 3.1-3.2): gyro 0.007 °/s/sqrt(Hz), accel 70 µg/sqrt(Hz).
const ImuErrorSpec Icm42670Model::ERRORS = {
    0.5 * DEG_TO_RAD, 0.1, 0.005, 0.1 * DEG_TO_RAD, 0.007 * DEG_TO_RAD, 70e-6 * GRAVITY_M_S2,
};

Icm42670Model::Icm42670Model(const VirtualClockPort &clock, const TruthHistory &truth,
                             uint64_t run_seed)
    : ImuModel(DEVICE_NAME, clock, truth, run_seed, MOUNT, ERRORS)
{
    power_on(0);
}

// Serves both the constructor and the soft reset. restart_sampling() reads GYRO_CONFIG0, so it
// must follow the loop that loads the power-on values: 0x06 there means 800 Hz, a period of 1250
// µs.
void Icm42670Model::power_on(uint64_t now_us)
{
    memset(_regs, 0, sizeof(_regs));
    memset(_mregs, 0, sizeof(_mregs));
    for (const auto &rv : RESET_VALUES) {
        _regs[rv.reg] = rv.value;
    }
    _fifo.clear();
    _busy_until_us = now_us + RESET_TIME_US;
    restart_sampling(now_us);
}

// Turns a block number into a row of _mregs, for example 0x28 into 1. Callers must test for -1
// before indexing; they read an unknown block as 0 and drop writes to it.
int Icm42670Model::block_index(uint8_t block)
{
    for (int i = 0; i < NUM_MREG_BLOCKS; i++) {
        if (MREG_BLOCKS[i] == block) {
            return i;
        }
    }
    return -1;
}

uint8_t Icm42670Model::mreg(uint8_t block, uint8_t r) const
{
    const int b = block_index(block);
    return b < 0 ? 0 : _mregs[b][r];
}

void Icm42670Model::select()
{
    const uint64_t now = now_us();
    // Faults come first because generate() asks stopped() before it makes packets.
    update_faults(now);
    generate(now);
    _index = 0;
}

uint8_t Icm42670Model::exchange(uint8_t mosi)
{
    const uint64_t now = now_us();
    // Returns before _index moves, so a byte sent while the chip is stopped or busy does not count
    // as the address byte.
    if (stopped() || now < _busy_until_us) {
        return 0xFF;
    }
    // The first byte carries the direction in bit 7 and the address below it: 0xF5 reads 0x75,
    // 0x75 writes it.
    if (_index++ == 0) {
        _addr = mosi & 0x7F;
        _read = (mosi & 0x80) != 0;
        return 0xFF;
    }
    const uint8_t r = _addr;
    // Holding the address at FIFO_DATA lets one burst drain the queue. A burst read from 0x3D thus
    // returns both count bytes and then packet data; elsewhere the address wraps from 0x7F to
    // 0x00.
    if (r != FIFO_DATA) {
        _addr = uint8_t((_addr + 1) & 0x7F);
    }
    if (_read) {
        return read_reg(r);
    }
    write_reg(r, mosi, now);
    return 0xFF;
}

uint16_t Icm42670Model::fifo_count() const
{
    const bool records = (_regs[INTF_CONFIG0] & FIFO_COUNT_FORMAT) != 0;
    // The division rounds down, so a partly read packet is not counted: 40 bytes left report as 2
    // records.
    return uint16_t(records ? _fifo.size() / PACKET_BYTES : _fifo.size());
}

uint8_t Icm42670Model::read_reg(uint8_t r)
{
    switch (r) {
    case MCLK_RDY:
        return (_regs[PWR_MGMT0] & 0x0F) != 0 ? MCLK_RUNNING : 0;
    case FIFO_COUNTH:
    case FIFO_COUNTL: {
        const bool big = (_regs[INTF_CONFIG0] & FIFO_COUNT_ENDIAN) != 0;
        const uint16_t count = fifo_count();
        // Big-endian puts the high byte at COUNTH, little-endian at COUNTL. A count of 0x0120
        // reads 0x01, 0x20 in the first case and 0x20, 0x01 in the second.
        const bool high = (r == FIFO_COUNTH) == big;
        return high ? uint8_t(count >> 8) : uint8_t(count & 0xFF);
    }
    case FIFO_DATA: {
        // This test must precede front() and pop_front(), which are undefined on an empty deque.
        if (_fifo.empty()) {
            return HEADER_EMPTY;
        }
        const uint8_t b = _fifo.front();
        _fifo.pop_front();
        return b;
    }
    case M_R: {
        const int b = block_index(_regs[BLK_SEL_R]);
        return b < 0 ? 0 : _mregs[b][_regs[MADDR_R]];
    }
    default:
        return _regs[r];
    }
}

void Icm42670Model::write_reg(uint8_t r, uint8_t v, uint64_t now_us)
{
    switch (r) {
    case WHO_AM_I:
    case MCLK_RDY:
    case FIFO_COUNTH:
    case FIFO_COUNTL:
    case FIFO_DATA:
    case M_R:
        return; // read-only
    case SIGNAL_PATH_RESET:
        // Reset is tested first, so it wins when both bits are set; power_on() empties the FIFO as
        // well. The written value is not stored.
        if ((v & SOFT_RESET_DEVICE_CONFIG) != 0) {
            power_on(now_us);
        } else if ((v & FIFO_FLUSH) != 0) {
            _fifo.clear();
            // A flush also cancels a corruption still waiting for the next packet.
            _corrupt_next = false;
        }
        return; // self-clearing bits
    case M_W: {
        // Block and address come from the registers written earlier. As 0x79, 0x7A and 0x7B are
        // adjacent, a single burst can carry block, address and value.
        const int b = block_index(_regs[BLK_SEL_W]);
        if (b >= 0) {
            _mregs[b][_regs[MADDR_W]] = v;
        }
        return;
    }
    default:
        _regs[r] = v;
        // A changed rate or power mode starts the sample instants afresh from this write, even if
        // the value is the same as before. ACCEL_CONFIG0 needs no restart, since push_packet()
        // reads the scale for itself.
        if (r == PWR_MGMT0 || r == GYRO_CONFIG0) {
            restart_sampling(now_us);
        }
        return;
    }
}

void Icm42670Model::restart_sampling(uint64_t now_us)
{
    double hz = ODR_HZ[_regs[GYRO_CONFIG0] & 0x0F];
    // Reserved codes hold 0 in the table; the fallback keeps the division below from dividing by
    // zero.
    if (hz <= 0.0) {
        hz = 800.0;
    }
    _clock.restart(now_us, uint32_t(std::lround(1e6 / hz)));
    set_sample_rate_hz(hz);
}

// The accelerometer and gyro must both be in mode 3 and both be routed to the FIFO, because
// push_packet() knows just the combined layout. PWR_MGMT0 at 0x0F passes, 0x0E does not.
bool Icm42670Model::sampling_on() const
{
    const uint8_t pwr = _regs[PWR_MGMT0];
    const uint8_t fifo5 = _mregs[0][FIFO_CONFIG5];
    return (pwr & 0x0C) == 0x0C && (pwr & 0x03) == 0x03 &&
           (_regs[FIFO_CONFIG1] & FIFO_BYPASS) == 0 && (fifo5 & FIFO_ACCEL_EN) != 0 &&
           (fifo5 & FIFO_GYRO_EN) != 0;
}

void Icm42670Model::generate(uint64_t now_us)
{
    if (stopped() || !sampling_on()) {
        // The clock still runs, with an empty callback, so that instants passing while sampling is
        // off leave no packets behind.
        _clock.run_to(now_us, 1, [](uint64_t) {});
        return;
    }
    // The bound is the FIFO's capacity in packets, 2304 / 16 = 144.
    _clock.run_to(now_us, FIFO_BYTES / PACKET_BYTES,
                  [this](uint64_t t) { push_packet(t, read_at(t)); });
}

void Icm42670Model::push_packet(uint64_t t_us, const Reading &r)
{
    if (_fifo.size() + PACKET_BYTES > FIFO_BYTES) {
        if ((_regs[FIFO_CONFIG1] & FIFO_MODE_STOP_ON_FULL) != 0) {
            return;
        }
        // Sixteen bytes from the front are exactly the oldest packet as long as readers take whole
        // packets.
        for (unsigned i = 0; i < PACKET_BYTES; i++) {
            _fifo.pop_front();
        }
    }
    const bool big = (_regs[INTF_CONFIG0] & SENSOR_DATA_ENDIAN) != 0;
    const double asens = accel_lsb_per_m_s2(_regs[ACCEL_CONFIG0]);
    const double gsens = gyro_lsb_per_rad_s(_regs[GYRO_CONFIG0]);
    auto push16 = [this, big](int16_t v) {
        // The cast to unsigned keeps the two's complement bits before the split: -2 is 0xFFFE,
        // queued as FF FE in big-endian order and FE FF otherwise.
        const uint8_t lo = uint8_t(uint16_t(v) & 0xFF);
        const uint8_t hi = uint8_t(uint16_t(v) >> 8);
        _fifo.push_back(big ? hi : lo);
        _fifo.push_back(big ? lo : hi);
    };
    // Header 1, accel 6, gyro 6, temperature 1 and time 2 bytes must add up to PACKET_BYTES, or
    // counting and dropping lose the packet boundaries. A corrupted packet keeps its length; its
    // header alone becomes 0x00.
    _fifo.push_back(_corrupt_next ? 0x00 : HEADER_ACCEL_GYRO_TS);
    _corrupt_next = false;
    push16(saturate(r.accel_m_s2.x * asens));
    push16(saturate(r.accel_m_s2.y * asens));
    push16(saturate(r.accel_m_s2.z * asens));
    push16(saturate(r.gyro_rad_s.x * gsens));
    push16(saturate(r.gyro_rad_s.y * gsens));
    push16(saturate(r.gyro_rad_s.z * gsens));
    // Half-degree steps: 20 °C gives -10, sent as 0xF6, and anything from 88.5 °C up stays at 127.
    const double t = std::round((r.temperature_c - 25.0) * 2.0);
    _fifo.push_back(uint8_t(int8_t(t > 127.0 ? 127.0 : (t < -128.0 ? -128.0 : t))));
    // The low 16 bits of the time in µs wrap every 65.536 ms, so 70000 is sent as 4464.
    push16(int16_t(uint16_t(t_us & 0xFFFF)));
}

// Stores directly, past write_reg(), so it can alter read-only WHO_AM_I and triggers no side
// effect. A poked GYRO_CONFIG0 changes the scale of later packets, while their rate stays until
// the next restart.
void Icm42670Model::on_register_fault(uint8_t reg, uint8_t value)
{
    _regs[reg & 0x7F] = value;
}

// Zeroes the oldest waiting byte, which is a header if whole packets were read. With an empty
// queue the fault is held over for the next packet.
void Icm42670Model::on_fifo_fault()
{
    if (!_fifo.empty()) {
        _fifo.front() = 0x00;
    } else {
        _corrupt_next = true;
    }
}

} // namespace sim
