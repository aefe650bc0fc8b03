/*
 * Answers the SPI bytes of a simulated six-axis inertial sensor from a register array, a FIFO and
 * the simulated truth. Selecting the chip first brings faults, initialisation status and samples
 * up to the present; the bytes then exchanged read or write that state, so time only fills the
 * FIFO between transactions. Samples are recorded only after a reset, a configuration image that
 * passes the digest check, and the wait for its result. Register writes that affect rate or power
 * restart two sample clocks, and instants due on both become one shared FIFO frame.
 */
#include "sim/devices/imu/Bmi270Model.hpp"

#include "sim/SimConstants.hpp"
#include "sim/devices/Sha256.hpp"

#include <cmath>
#include <cstring>

namespace sim {

namespace {

// Register map (datasheet section 5.2).
constexpr uint8_t CHIP_ID = 0x00;
constexpr uint8_t ERR_REG = 0x02;
constexpr uint8_t ACC_X_LSB = 0x0C;
constexpr uint8_t INTERNAL_STATUS = 0x21;
constexpr uint8_t TEMPERATURE_0 = 0x22;
constexpr uint8_t TEMPERATURE_1 = 0x23;
constexpr uint8_t FIFO_LENGTH_0 = 0x24;
constexpr uint8_t FIFO_LENGTH_1 = 0x25;
constexpr uint8_t FIFO_DATA = 0x26;
constexpr uint8_t ACC_CONF = 0x40;
constexpr uint8_t ACC_RANGE = 0x41;
constexpr uint8_t GYR_CONF = 0x42;
constexpr uint8_t GYR_RANGE = 0x43;
constexpr uint8_t FIFO_DOWNS = 0x45;
constexpr uint8_t FIFO_CONFIG_0 = 0x48;
constexpr uint8_t FIFO_CONFIG_1 = 0x49;
constexpr uint8_t INIT_CTRL = 0x59;
constexpr uint8_t INIT_DATA = 0x5E;
constexpr uint8_t PWR_CONF = 0x7C;
constexpr uint8_t PWR_CTRL = 0x7D;
constexpr uint8_t CMD = 0x7E;

constexpr uint8_t CHIP_ID_VALUE = 0x24;
constexpr uint8_t ERR_FIFO_ERR = 1u << 6;
constexpr uint8_t CMD_SOFTRESET = 0xB6;
constexpr uint8_t CMD_FIFO_FLUSH = 0xB0;
constexpr uint8_t STATUS_INIT_OK = 0x01;
constexpr uint8_t STATUS_INIT_ERR = 0x02;
constexpr uint8_t PWR_CTRL_GYR_EN = 1u << 1;
constexpr uint8_t PWR_CTRL_ACC_EN = 1u << 2;
constexpr uint8_t PWR_CTRL_TEMP_EN = 1u << 3;
constexpr uint8_t FIFO_HEADER_EN = 1u << 4;
constexpr uint8_t FIFO_ACC_EN = 1u << 6;
constexpr uint8_t FIFO_GYR_EN = 1u << 7;
// Returned when the FIFO is empty. It has the frame marker of a header but neither sensor bit, so
// it cannot be taken for the start of a sample.
constexpr uint8_t FIFO_OVERREAD = 0x80;

// The maker's published maximum-FIFO configuration image (328 bytes).
const uint8_t IMAGE_SHA256[32] = {
    0xe1, 0x7b, 0xf3, 0x16, 0xde, 0x81, 0x39, 0xaf, 0xa8, 0xf9, 0xb2, 0x7c, 0xd3, 0x52, 0x08, 0x45,
    0xc7, 0x80, 0x9f, 0xb4, 0x18, 0xcd, 0xd3, 0xf8, 0x43, 0x9d, 0xcd, 0xcd, 0xea, 0x68, 0x3f, 0xfe,
};

// Power-on values of the registers the model keeps (section 5.2).
const struct {
    uint8_t reg;
    uint8_t value;
} RESET_VALUES[] = {
    {CHIP_ID, CHIP_ID_VALUE}, {ACC_CONF, 0xA8},   {ACC_RANGE, 0x02},     {GYR_CONF, 0xA9},
    {GYR_RANGE, 0x00},        {FIFO_DOWNS, 0x88}, {FIFO_CONFIG_0, 0x02}, {FIFO_CONFIG_1, 0x10},
    {PWR_CONF, 0x03},         {PWR_CTRL, 0x00},
};

// Accel sensitivity by ACC_RANGE, LSB per g (section 1.1: 16384 at 2 g).
const double ACC_LSB_PER_G[4] = {16384.0, 8192.0, 4096.0, 2048.0};
// Gyro sensitivity by GYR_RANGE bits 0-2, LSB per °/s (section 1.1).
const double GYR_LSB_PER_DPS[5] = {16.384, 32.768, 65.536, 131.072, 262.144};

// Clamps after rounding and before the cast, because converting an out-of-range double to int16_t
// is undefined. For example, 40000.2 gives 32767.
int16_t saturate(double v)
{
    const double r = std::round(v);
    return int16_t(r > 32767.0 ? 32767.0 : (r < -32768.0 ? -32768.0 : r));
}

// Output data rate of an ODR code (ACC_CONF / GYR_CONF bits 0-3):
// 1600 Hz at code 12, doubling per code.
double odr_hz(uint8_t code)
{
    return 1600.0 * std::pow(2.0, int(code & 0x0F) - 12);
}

} // namespace

// chip = (-y, -x, -z) of the board.
const ImuMount Bmi270Model::MOUNT = {{1, 0, 2}, {-1, -1, -1}};

// Defaults at most: gyro bias 0.5 °/s, accel bias 0.1 m/s², scale 0.5 %,
// misalignment 0.1°; noise densities of the datasheet (section 1.1):
// gyro 0.007 °/s/sqrt(Hz), accel 160 µg/sqrt(Hz).
const ImuErrorSpec Bmi270Model::ERRORS = {
    0.5 * DEG_TO_RAD, 0.1, 0.005, 0.1 * DEG_TO_RAD, 0.007 * DEG_TO_RAD, 160e-6 * GRAVITY_M_S2,
};

Bmi270Model::Bmi270Model(const VirtualClockPort &clock, const TruthHistory &truth,
                         uint64_t run_seed)
    : ImuModel(DEVICE_NAME, clock, truth, run_seed, MOUNT, ERRORS)
{
    power_on(0);
}

// Shared by construction and the soft reset command. It drops the loaded image and SPI mode as
// well as the registers, so after a soft reset the firmware must provoke the CSB edge and load the
// image again. The command counters are left alone.
void Bmi270Model::power_on(uint64_t now_us)
{
    memset(_regs, 0, sizeof(_regs));
    for (const auto &rv : RESET_VALUES) {
        _regs[rv.reg] = rv.value;
    }
    _spi_mode = false;
    _busy_until_us = now_us + RESET_TIME_US;
    _image.clear();
    _image_power_save_seen = false;
    _init_pending = false;
    _init_ok = false;
    _fifo.clear();
    _sampling = false;
}

// The order matters: faults decide whether the chip is stopped, status may start the sample
// clocks, and generate needs both. Generating here, before this transaction's writes, records past
// samples under the range and rate that held until now.
void Bmi270Model::select()
{
    const uint64_t now = now_us();
    update_faults(now);
    update_status(now);
    generate(now);
    _selected = true;
    _index = 0;
}

void Bmi270Model::deselect()
{
    _selected = false;
    // A rising edge of CSB after the reset time selects SPI (section 6.3).
    if (!stopped() && now_us() >= _busy_until_us) {
        _spi_mode = true;
    }
}

uint8_t Bmi270Model::exchange(uint8_t mosi)
{
    const uint64_t now = now_us();
    if (stopped() || now < _busy_until_us || !_spi_mode || !_selected) {
        return 0xFF;
    }
    const uint32_t index = _index++;
    if (index == 0) {
        _addr = mosi & 0x7F;
        _read = (mosi & 0x80) != 0;
        return 0xFF;
    }
    // A burst read from 0x24 sends 0xA4, gets the dummy byte, then both length bytes at 0x24 and
    // 0x25, and then stays on 0x26. One transaction can thus fetch the length and drain the FIFO.
    if (_read) {
        if (index == 1) {
            return 0x00; // the dummy byte of an SPI read
        }
        const uint8_t v = read_reg(_addr, now);
        if (_addr != FIFO_DATA) {
            _addr = uint8_t((_addr + 1) & 0x7F);
        }
        return v;
    }
    write_reg(_addr, mosi, now);
    // The address stands still on INIT_DATA so that a long burst feeds the whole image into one
    // register.
    if (_addr != INIT_DATA) {
        _addr = uint8_t((_addr + 1) & 0x7F);
    }
    return 0xFF;
}

// Publishes the result that start_init decided, once its delay has passed. This is evaluated at
// select, so sampling begins at the first transaction after the delay and not at the end of the
// delay itself.
void Bmi270Model::update_status(uint64_t now_us)
{
    if (_init_pending && now_us >= _init_done_us) {
        _init_pending = false;
        _regs[INTERNAL_STATUS] = _init_ok ? STATUS_INIT_OK : STATUS_INIT_ERR;
        if (_init_ok) {
            restart_sampling(now_us);
        }
    }
}

int16_t Bmi270Model::temperature_raw(uint64_t now_us)
{
    if ((_regs[PWR_CTRL] & PWR_CTRL_TEMP_EN) == 0) {
        return int16_t(-32768);
    }
    const double t = die_temperature_c(truth_at(now_us));
    // 512 steps per degree with zero at 23 °C: 25 °C gives 1024, read as 0x00 then 0x04. The value
    // -32768 above marks a disabled sensor.
    return saturate((t - 23.0) * 512.0);
}

uint8_t Bmi270Model::read_reg(uint8_t r, uint64_t now_us)
{
    switch (r) {
    case TEMPERATURE_0:
        return uint8_t(uint16_t(temperature_raw(now_us)) & 0xFF);
    case TEMPERATURE_1:
        return uint8_t(uint16_t(temperature_raw(now_us)) >> 8);
    case FIFO_LENGTH_0:
        return uint8_t(_fifo.size() & 0xFF);
    case FIFO_LENGTH_1:
        // The length has 14 bits: 300 bytes read as 0x2C and then 0x01.
        return uint8_t((_fifo.size() >> 8) & 0x3F);
    case FIFO_DATA: {
        if (_fifo.empty()) {
            return FIFO_OVERREAD;
        }
        const uint8_t b = _fifo.front();
        _fifo.pop_front();
        return b;
    }
    case CMD:
        return 0x00; // write-only
    default:
        return _regs[r];
    }
}

void Bmi270Model::write_reg(uint8_t r, uint8_t v, uint64_t now_us)
{
    switch (r) {
    case CHIP_ID:
    case ERR_REG:
    case INTERNAL_STATUS:
    case TEMPERATURE_0:
    case TEMPERATURE_1:
    case FIFO_LENGTH_0:
    case FIFO_LENGTH_1:
    case FIFO_DATA:
        return; // read-only
    case CMD:
        command(v, now_us);
        return;
    case INIT_CTRL: {
        const uint8_t old = _regs[INIT_CTRL];
        _regs[INIT_CTRL] = v;
        // Writing 0 opens a fresh load and forgets earlier bytes; the 0 to 1 change of bit 0 ends
        // it and starts the check. Writing 1 again does not restart the check.
        if (v == 0) {
            _image.clear();
            _image_power_save_seen = false;
        } else if ((v & 1) != 0 && (old & 1) == 0) {
            start_init(now_us);
        }
        return;
    }
    case INIT_DATA:
        // Bytes count only while INIT_CTRL is 0, and the cap bounds memory if the firmware never
        // stops sending.
        if (_regs[INIT_CTRL] == 0 && _image.size() < 8192) {
            _image.push_back(v);
            // Sticky: a single byte received with PWR_CONF bit 0 set spoils the load. That bit is
            // set at power-on, so the firmware must clear it first.
            _image_power_save_seen = _image_power_save_seen || (_regs[PWR_CONF] & 1) != 0;
        }
        return;
    default:
        _regs[r] = v;
        if (r == PWR_CTRL || r == ACC_CONF || r == GYR_CONF || r == FIFO_DOWNS ||
            r == FIFO_CONFIG_1) {
            restart_sampling(now_us);
        }
        return;
    }
}

void Bmi270Model::command(uint8_t v, uint64_t now_us)
{
    _commands++;
    if (v == CMD_SOFTRESET) {
        _soft_resets++;
        power_on(now_us);
    } else if (v == CMD_FIFO_FLUSH) {
        _fifo.clear();
        _regs[ERR_REG] &= uint8_t(~ERR_FIFO_ERR);
    }
}

// The verdict is fixed here from size, digest and power-save flag, but the status register reads 0
// until update_status publishes it. A failed load ends in STATUS_INIT_ERR, and data_enabled then
// keeps samples from being recorded.
void Bmi270Model::start_init(uint64_t now_us)
{
    uint8_t digest[32];
    sha256(_image.data(), _image.size(), digest);
    _init_ok = _image.size() == 328 && memcmp(digest, IMAGE_SHA256, sizeof(digest)) == 0 &&
               !_image_power_save_seen;
    _init_pending = true;
    _init_done_us = now_us + INIT_TIME_US;
    _regs[INTERNAL_STATUS] = 0;
}

bool Bmi270Model::data_enabled() const
{
    return _regs[INTERNAL_STATUS] == STATUS_INIT_OK && !_init_pending &&
           (_regs[FIFO_CONFIG_1] & FIFO_HEADER_EN) != 0;
}

// The reset values give code 8, 100 Hz and 10000 µs for the accel, and code 9, 200 Hz and 5000 µs
// for the gyro; FIFO_DOWNS 0x88 divides neither, as bits 3 and 7 are masked off. Periods are whole
// microseconds, so 3200 Hz becomes 313 µs. Both clocks restart from the same instant, which keeps
// equal rates in step. Frames already in the FIFO stay.
void Bmi270Model::restart_sampling(uint64_t now_us)
{
    const double acc_hz = odr_hz(_regs[ACC_CONF]) / double(1u << ((_regs[FIFO_DOWNS] >> 4) & 7));
    const double gyr_hz = odr_hz(_regs[GYR_CONF]) / double(1u << (_regs[FIFO_DOWNS] & 7));
    _acc_clock.restart(now_us, uint32_t(std::lround(1e6 / acc_hz)));
    _gyr_clock.restart(now_us, uint32_t(std::lround(1e6 / gyr_hz)));
    set_sample_rate_hz(gyr_hz > acc_hz ? gyr_hz : acc_hz);
    _sampling = true;
}

void Bmi270Model::generate(uint64_t now_us)
{
    if (!_sampling) {
        return;
    }
    // The shortest frame with data is 7 bytes, a header and one sensor, so this is the most frames
    // the FIFO can hold.
    const uint32_t max_samples = FIFO_BYTES / 7;
    if (stopped() || !data_enabled()) {
        // Instants pass with nothing recorded.
        _acc_clock.run_to(now_us, 1, [](uint64_t) {});
        _gyr_clock.run_to(now_us, 1, [](uint64_t) {});
        return;
    }
    const bool acc_on = (_regs[PWR_CTRL] & PWR_CTRL_ACC_EN) && (_regs[FIFO_CONFIG_1] & FIFO_ACC_EN);
    const bool gyr_on = (_regs[PWR_CTRL] & PWR_CTRL_GYR_EN) && (_regs[FIFO_CONFIG_1] & FIFO_GYR_EN);
    // Skip a long backlog, as a full FIFO would have.
    _acc_clock.run_to(now_us > uint64_t(max_samples) * _acc_clock.period_us
                          ? now_us - uint64_t(max_samples) * _acc_clock.period_us
                          : 0,
                      1, [](uint64_t) {});
    _gyr_clock.run_to(now_us > uint64_t(max_samples) * _gyr_clock.period_us
                          ? now_us - uint64_t(max_samples) * _gyr_clock.period_us
                          : 0,
                      1, [](uint64_t) {});
    while (_acc_clock.next_us <= now_us || _gyr_clock.next_us <= now_us) {
        const uint64_t t =
            _acc_clock.next_us < _gyr_clock.next_us ? _acc_clock.next_us : _gyr_clock.next_us;
        const bool acc_due = _acc_clock.next_us == t;
        const bool gyr_due = _gyr_clock.next_us == t;
        // A due clock moves on even when its sensor is switched off; otherwise its next instant
        // would stay in the past and the loop would not end.
        if (acc_due) {
            _acc_clock.next_us += _acc_clock.period_us;
        }
        if (gyr_due) {
            _gyr_clock.next_us += _gyr_clock.period_us;
        }
        if ((acc_due && acc_on) || (gyr_due && gyr_on)) {
            // Sensor values are taken for instant t, not for the time of the transaction, so a
            // late read still gets correctly spaced samples.
            push_frame(gyr_due && gyr_on, acc_due && acc_on, read_at(t));
        }
    }
}

void Bmi270Model::push_frame(bool gyro, bool accel, const Reading &r)
{
    const size_t len = 1u + (gyro ? 6u : 0u) + (accel ? 6u : 0u);
    // A frame goes in whole or not at all, so a full FIFO keeps its oldest frames and the header
    // sequence stays parseable.
    if (_fifo.size() + len > FIFO_BYTES) {
        return;
    }
    // Both sensors give header 0x8C and 13 bytes, gyro alone 0x88 and accel alone 0x84 with 7
    // bytes each. Gyro data precedes accel data.
    _fifo.push_back(uint8_t(0x80 | (gyro ? 0x08 : 0) | (accel ? 0x04 : 0)));
    auto push16 = [this](int16_t v) {
        _fifo.push_back(uint8_t(uint16_t(v) & 0xFF));
        _fifo.push_back(uint8_t(uint16_t(v) >> 8));
    };
    // Converts steps per °/s into steps per rad/s. At range 0, 100 °/s becomes 1638. Range codes 5
    // to 7 have no table entry and use that of code 0.
    const double gsens =
        GYR_LSB_PER_DPS[(_regs[GYR_RANGE] & 7) < 5 ? (_regs[GYR_RANGE] & 7) : 0] / DEG_TO_RAD;
    const double asens = ACC_LSB_PER_G[_regs[ACC_RANGE] & 3] / GRAVITY_M_S2;
    int16_t data[6];
    data[0] = saturate(r.gyro_rad_s.x * gsens);
    data[1] = saturate(r.gyro_rad_s.y * gsens);
    data[2] = saturate(r.gyro_rad_s.z * gsens);
    data[3] = saturate(r.accel_m_s2.x * asens);
    data[4] = saturate(r.accel_m_s2.y * asens);
    data[5] = saturate(r.accel_m_s2.z * asens);
    if (gyro) {
        push16(data[0]);
        push16(data[1]);
        push16(data[2]);
    }
    if (accel) {
        push16(data[3]);
        push16(data[4]);
        push16(data[5]);
    }
    // The data registers hold the newest sample (0x0C accel, 0x12 gyro).
    for (unsigned i = 0; i < 3; i++) {
        if (accel) {
            _regs[ACC_X_LSB + 2 * i] = uint8_t(uint16_t(data[3 + i]) & 0xFF);
            _regs[ACC_X_LSB + 2 * i + 1] = uint8_t(uint16_t(data[3 + i]) >> 8);
        }
        if (gyro) {
            _regs[ACC_X_LSB + 6 + 2 * i] = uint8_t(uint16_t(data[i]) & 0xFF);
            _regs[ACC_X_LSB + 6 + 2 * i + 1] = uint8_t(uint16_t(data[i]) >> 8);
        }
    }
}

// Bypasses write_reg, so read-only registers can be changed too and no sampling restart follows.
// Temperature, FIFO length and FIFO data are computed on reading and do not show the stored value.
void Bmi270Model::on_register_fault(uint8_t reg, uint8_t value)
{
    _regs[reg & 0x7F] = value;
}

// Garbles what is queued but keeps its length, so a header 0x8C reads as 0xD6. Firmware writes to
// ERR_REG are ignored; the flag is cleared by a FIFO flush or a soft reset.
void Bmi270Model::on_fifo_fault()
{
    _regs[ERR_REG] |= ERR_FIFO_ERR;
    for (uint8_t &b : _fifo) {
        b = uint8_t(b ^ 0x5A);
    }
}

} // namespace sim
