/*
 * Drives a family of Invensense motion sensors over SPI, turning packets from the chip's FIFO into
 * scaled, rotated accel and gyro samples. probe() identifies and resets the chip, start()
 * configures it and registers a periodic callback, and from then on read_fifo() drains the FIFO
 * and hands its packets to accumulate_samples(). update() later publishes what the backend has
 * gathered. The detected _type steers almost everything: register addresses, bank access, scales
 * and rates, so it must be set before any banked access or table lookup. Setup holds the bus
 * semaphore, and the sample buffer and orientation must be in place before the callback is
 * registered.
 */
#include "sensors/imu/HK_InertialSensor_Invensensev3.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Util.hpp"

#include <cstdio>
#include <new>

namespace {

constexpr uint8_t READ_FLAG = 0x80;
// Bank 0 registers.
constexpr uint8_t REG_FIFO_CONFIG = 0x16;
constexpr uint8_t REG_FIFO_COUNTH = 0x2E;
constexpr uint8_t REG_FIFO_DATA = 0x30;
constexpr uint8_t REG_SIGNAL_PATH_RESET = 0x4B;
constexpr uint8_t REG_INTF_CONFIG0 = 0x4C;
constexpr uint8_t REG_INTF_CONFIG1 = 0x4D;
constexpr uint8_t REG_PWR_MGMT0 = 0x4E;
constexpr uint8_t REG_GYRO_CONFIG0 = 0x4F;
constexpr uint8_t REG_ACCEL_CONFIG0 = 0x50;
constexpr uint8_t REG_FIFO_CONFIG1 = 0x5F;
constexpr uint8_t REG_WHOAMI = 0x75;
constexpr uint8_t REG_BANK_SEL = 0x76;
// Bank 1 and 2 registers.
constexpr uint8_t REG_GYRO_CONFIG_STATIC2 = 0x0B;
constexpr uint8_t REG_GYRO_CONFIG_STATIC3 = 0x0C;
constexpr uint8_t REG_GYRO_CONFIG_STATIC4 = 0x0D;
constexpr uint8_t REG_GYRO_CONFIG_STATIC5 = 0x0E;
constexpr uint8_t REG_ACCEL_CONFIG_STATIC2 = 0x03;
constexpr uint8_t REG_ACCEL_CONFIG_STATIC3 = 0x04;
constexpr uint8_t REG_ACCEL_CONFIG_STATIC4 = 0x05;

// ICM-42670 registers (its datasheet's user bank 0) and its MREG1 bank,
// reached through the block-select, address and data registers.
constexpr uint8_t REG_42670_MCLK_RDY = 0x00;
constexpr uint8_t REG_42670_SIGNAL_PATH_RESET = 0x02;
constexpr uint8_t REG_42670_PWR_MGMT0 = 0x1F;
constexpr uint8_t REG_42670_GYRO_CONFIG0 = 0x20;
constexpr uint8_t REG_42670_ACCEL_CONFIG0 = 0x21;
constexpr uint8_t REG_42670_GYRO_CONFIG1 = 0x23;
constexpr uint8_t REG_42670_ACCEL_CONFIG1 = 0x24;
constexpr uint8_t REG_42670_FIFO_CONFIG1 = 0x28;
constexpr uint8_t REG_42670_INTF_CONFIG0 = 0x35;
constexpr uint8_t REG_42670_FIFO_COUNTH = 0x3D;
constexpr uint8_t REG_42670_FIFO_DATA = 0x3F;
constexpr uint8_t REG_42670_INTF_CONFIG1 = 0x4D;
constexpr uint8_t REG_42670_BLK_SEL_W = 0x79;
constexpr uint8_t REG_42670_MADDR_W = 0x7A;
constexpr uint8_t REG_42670_M_W = 0x7B;
constexpr uint8_t REG_42670_BLK_SEL_R = 0x7C;
constexpr uint8_t REG_42670_MADDR_R = 0x7D;
constexpr uint8_t REG_42670_M_R = 0x7E;
constexpr uint8_t MREG1 = 0x00;
constexpr uint8_t MREG1_FIFO_CONFIG5 = 0x01;
constexpr uint8_t MREG1_SENSOR_CONFIG3 = 0x06;
constexpr uint8_t SOFT_RESET_DEVICE_CONFIG = 0x10;
constexpr uint8_t FIFO_FLUSH_42670 = 0x04;
constexpr uint16_t ICM42670_RATE_HZ = 1600;
constexpr uint8_t ICM42670_RESET_ATTEMPTS = 50;
// Waited around the indirect MREG accesses of the ICM-42670, where the chip needs time to move
// data between the bank and the data register.
constexpr uint32_t MREG_WAIT_US = 10;

// ICM-45686 registers (its datasheet's bank 0) and its indirect
// registers (bank base + register, reached through IREG_ADDR and
// IREG_DATA).
constexpr uint8_t REG_456_ACCEL_CONFIG0 = 0x1B;
constexpr uint8_t REG_456_GYRO_CONFIG0 = 0x1C;
constexpr uint8_t REG_456_FIFO_CONFIG0 = 0x1D;
constexpr uint8_t REG_456_FIFO_CONFIG2 = 0x20;
constexpr uint8_t REG_456_FIFO_CONFIG3 = 0x21;
constexpr uint8_t REG_456_PWR_MGMT0 = 0x10;
constexpr uint8_t REG_456_FIFO_COUNTH = 0x12;
constexpr uint8_t REG_456_FIFO_DATA = 0x14;
constexpr uint8_t REG_456_INT1_STATUS0 = 0x19;
constexpr uint8_t REG_456_IOC_PAD_SCENARIO_OVRD = 0x54;
constexpr uint8_t REG_456_WHOAMI = 0x72;
constexpr uint8_t REG_456_IREG_ADDR_15_8 = 0x7C;
constexpr uint8_t REG_456_IREG_DATA = 0x7E;
constexpr uint8_t REG_456_MISC2 = 0x7F;
constexpr uint8_t ICM45686_WHOAMI = 0xE9;
constexpr uint8_t MISC2_SOFT_RST = 0x02;
constexpr uint8_t MISC2_IREG_DONE = 0x01;
constexpr uint8_t INT1_STATUS_RESET_DONE = 0x80;
// The three bases are added to a register number to form the 16-bit address for ireg_read() and
// ireg_write(): IPREG_SYS1 + IPREG_SYS1_REG_166 is 0xA400 + 0xA6 = 0xA4A6.
constexpr uint16_t IPREG_TOP1 = 0xA200;
constexpr uint16_t IPREG_SYS1 = 0xA400;
constexpr uint16_t IPREG_SYS2 = 0xA500;
constexpr uint8_t SREG_CTRL = 0x68;
constexpr uint8_t SMC_CONTROL_0 = 0x58;
constexpr uint8_t IPREG_SYS1_REG_166 = 0xA6;
constexpr uint8_t IPREG_SYS2_REG_123 = 0x7B;
constexpr uint16_t ICM45686_MIN_RATE_HZ = 3200;
constexpr uint16_t ICM45686_MAX_RATE_HZ = 6400;
constexpr uint8_t IREG_POLLS = 10;

// Compared after masking the low two bits of the packet's first byte, so 0x68 to 0x6B all count as
// a good header.
constexpr uint8_t FIFO_HEADER = 0x68;

// Identity, device type, accel scale, clip limit and temperature
// sensitivity by chip type.
struct ChipInfo {
    uint8_t whoami;
    uint8_t devtype;
    float accel_scale;
    // Set at 29.5 g for the 32 g chips and 15.5 g for the 16 g ones, a little under full scale:
    // 15.5 * 9.80665 = 152.003 m/s2.
    float clip_limit_m_s2;
    float temp_sensitivity;
};
// Indexed directly by _type, so the rows must stay in the order of the ChipType enum, with the
// ICM-45686 last because check_whoami() scans only the rows before it. The accel scale is m/s2 per
// count: 2048 counts * 0.0047884034 = 9.80665, which is 1 g on a 16 g part.
const ChipInfo CHIPS[] = {
    {0x3B, 0x33, 0.009576807f, 289.29617f, 0.48309f},        // ICM-40609, +-32 g
    {0x47, 0x34, 0.0047884034f, 152.00308f, 0.48309f},       // ICM-42688
    {0x42, 0x35, 0.0047884034f, 152.00308f, 0.48309f},       // ICM-42605
    {0x33, 0x36, 0.0047884034f, 152.00308f, 1.1083211f},     // ICM-40605
    {0x6F, 0x37, 0.0047884034f, 152.00308f, 0.48309f},       // IIM-42652
    {0x67, 0x3A, 0.0047884034f, 152.00308f, 0.5f},           // ICM-42670
    {ICM45686_WHOAMI, 0x3B, 0.009576807f, 289.29617f, 0.5f}, // ICM-45686, +-32 g
};

// Output data rate code and anti-alias filter settings by rate.
struct RateSetting {
    // The ICM-42605 has its own three filter columns; the other chips that use this table share
    // the last three.
    uint16_t rate_hz;
    uint8_t odr;
    uint8_t aaf_delt_42605;
    uint16_t aaf_deltsqr_42605;
    uint8_t aaf_bitshift_42605;
    uint8_t aaf_delt;
    uint16_t aaf_deltsqr;
    uint8_t aaf_bitshift;
};
// The first row doubles as the default in set_filter_and_scaling(), so 1 kHz must stay first.
const RateSetting RATES[] = {
    {1000, 6, 21, 440, 6, 6, 36, 10},
    {2000, 5, 47, 2208, 4, 12, 144, 8},
    {4000, 4, 63, 3968, 3, 21, 440, 6},
    {8000, 3, 63, 3968, 3, 21, 440, 6},
};

// Joins two bytes, low byte first, as unsigned values before the cast to signed, so the sign comes
// from the top bit of the high byte: 0x34, 0x12 gives 0x1234 = 4660, and 0xFF, 0xFF gives -1.
int16_t le16(const uint8_t *p)
{
    return int16_t(uint16_t(p[0]) | uint16_t(uint16_t(p[1]) << 8));
}

} // namespace

// Takes over the SPI device but sends nothing; the chip is first addressed in hardware_init(), and
// the scales and instances are filled in by start().
HK_InertialSensor_Invensensev3::HK_InertialSensor_Invensensev3(
    HK_InertialSensor &imu, HK_HAL::OwnPtr<HK_HAL::SPIDevice> dev, Rotation rotation)
    : HK_InertialSensor_Backend(imu), _dev(static_cast<HK_HAL::OwnPtr<HK_HAL::SPIDevice> &&>(dev)),
      _rotation(rotation)
{
}

// The FIFO buffer is the board's DMA memory, kept to power-off: a driver
// is destroyed only after the kernel stopped (a test's end).
HK_InertialSensor_Invensensev3::~HK_InertialSensor_Invensensev3() = default;

// Returns a sensor that the caller owns, or null when there is no device, no memory, or the chip
// is not recognised or does not come out of reset. Sampling does not begin until start() is
// called.
HK_InertialSensor_Backend *
HK_InertialSensor_Invensensev3::probe(HK_InertialSensor &imu, HK_HAL::OwnPtr<HK_HAL::SPIDevice> dev,
                                      Rotation rotation)
{
    if (!dev) {
        return nullptr;
    }
    // Must come before the first register read, since the chip tells a read from a write by the
    // top bit of the address byte: reading 0x75 sends 0xF5.
    dev->set_read_flag(READ_FLAG);
    HK_InertialSensor_Invensensev3 *sensor = new (std::nothrow) HK_InertialSensor_Invensensev3(
        imu, static_cast<HK_HAL::OwnPtr<HK_HAL::SPIDevice> &&>(dev), rotation);
    if (sensor == nullptr || !sensor->hardware_init()) {
        // Also reached when the allocation failed, where deleting null does nothing. Otherwise it
        // releases the SPI device the sensor took over.
        delete sensor;
        return nullptr;
    }
    return sensor;
}

uint8_t HK_InertialSensor_Invensensev3::register_read(uint8_t reg)
{
    // The transfer result is dropped here, so callers judge success by the value; starting from 0
    // means a read that stores nothing matches no identity in CHIPS and no ready bit.
    uint8_t v = 0;
    (void)_dev->read_registers(reg, &v, 1);
    return v;
}

// With checked set, the device keeps the value as the expected one, and read_fifo() later compares
// such registers with the chip through check_next_register().
void HK_InertialSensor_Invensensev3::register_write(uint8_t reg, uint8_t value, bool checked)
{
    (void)_dev->write_register(reg, value, checked);
}

// Reads one register outside bank 0 and always selects bank 0 again before returning, because the
// plain register_read() and register_write() calls assume it. The ICM-42670 has no bank switch of
// this kind and goes through its block-select, address and data registers instead, so _type must
// be known first.
uint8_t HK_InertialSensor_Invensensev3::register_read_bank(uint8_t bank, uint8_t reg)
{
    if (_type == ICM42670) {
        register_write(REG_42670_BLK_SEL_R, bank);
        register_write(REG_42670_MADDR_R, reg);
        hal.scheduler->delay_microseconds(MREG_WAIT_US);
        const uint8_t v = register_read(REG_42670_M_R);
        hal.scheduler->delay_microseconds(MREG_WAIT_US);
        register_write(REG_42670_BLK_SEL_R, 0);
        return v;
    }
    register_write(REG_BANK_SEL, bank);
    const uint8_t v = register_read(reg);
    register_write(REG_BANK_SEL, 0);
    return v;
}

// Write counterpart of register_read_bank(), with the same return to bank 0. On the ICM-42670 the
// wait after the data write lets the value land before the block select changes.
void HK_InertialSensor_Invensensev3::register_write_bank(uint8_t bank, uint8_t reg, uint8_t value)
{
    if (_type == ICM42670) {
        register_write(REG_42670_BLK_SEL_W, bank);
        register_write(REG_42670_MADDR_W, reg);
        register_write(REG_42670_M_W, value);
        hal.scheduler->delay_microseconds(MREG_WAIT_US);
        register_write(REG_42670_BLK_SEL_W, 0);
        hal.scheduler->delay_microseconds(MREG_WAIT_US);
        return;
    }
    register_write(REG_BANK_SEL, bank);
    register_write(reg, value);
    register_write(REG_BANK_SEL, 0);
}

// Sets _type, on which the rest of the driver depends, and leaves it alone when no identity
// matches. It uses only plain register reads, as banked access is not possible until the type is
// known.
bool HK_InertialSensor_Invensensev3::check_whoami()
{
    const uint8_t id = register_read(REG_WHOAMI);
    // Stops before the ICM-45686 because its identity byte is at 0x72 rather than 0x75; it is
    // looked for only after all the other chips fail to match.
    for (uint8_t t = 0; t < ICM45686; t++) {
        if (CHIPS[t].whoami == id) {
            _type = ChipType(t);
            return true;
        }
    }
    // The ICM-45686 keeps its identity elsewhere.
    if (register_read(REG_456_WHOAMI) == ICM45686_WHOAMI) {
        _type = ICM45686;
        return true;
    }
    return false;
}

// One transfer: the address register, the 16-bit address high byte
// first, then the value; the chip sets IREG_DONE when it took it.
void HK_InertialSensor_Invensensev3::ireg_write(uint16_t addr, uint8_t value)
{
    const uint8_t tx[4] = {REG_456_IREG_ADDR_15_8, uint8_t(addr >> 8), uint8_t(addr & 0xFF), value};
    (void)_dev->transfer(tx, sizeof(tx), nullptr, 0);
    if ((register_read(REG_456_MISC2) & MISC2_IREG_DONE) == 0) {
        hal.scheduler->delay_microseconds(10);
    }
}

// Sends the address, polls for the done bit, then fetches the byte from the data register. The
// poll is bounded at 10 tries of 10 us each, so a silent chip cannot hang the caller.
uint8_t HK_InertialSensor_Invensensev3::ireg_read(uint16_t addr)
{
    const uint8_t tx[3] = {REG_456_IREG_ADDR_15_8, uint8_t(addr >> 8), uint8_t(addr & 0xFF)};
    (void)_dev->transfer(tx, sizeof(tx), nullptr, 0);
    for (uint8_t i = 0; i < IREG_POLLS; i++) {
        if ((register_read(REG_456_MISC2) & MISC2_IREG_DONE) != 0) {
            break;
        }
        hal.scheduler->delay_microseconds(10);
    }
    return register_read(REG_456_IREG_DATA);
}

// Soft reset, which the chip confirms in INT1_STATUS0; then the pads'
// SPI-only scenario, accel and gyro in low-noise mode, and the serial
// interface's register control bit cleared.
bool HK_InertialSensor_Invensensev3::hardware_init_icm456xy()
{
    register_write(REG_456_MISC2, MISC2_SOFT_RST);
    hal.scheduler->delay_microseconds(1000);
    // The done bit is read 1 ms after the reset; if it is missing, the init fails and probe()
    // returns null.
    if ((register_read(REG_456_INT1_STATUS0) & INT1_STATUS_RESET_DONE) == 0) {
        return false;
    }
    register_write(REG_456_IOC_PAD_SCENARIO_OVRD, 0x03);
    register_write(REG_456_PWR_MGMT0, 0x0F);
    // Read-modify-write so that only bit 2 of the register changes and the chip's other settings
    // survive.
    ireg_write(IPREG_TOP1 + SREG_CTRL, uint8_t(ireg_read(IPREG_TOP1 + SREG_CTRL) & ~0x04));
    return true;
}

// Identifies the chip and resets the two types that need their own start sequence; the others are
// configured entirely in start(). The bus semaphore is held throughout and released on success and
// failure alike.
bool HK_InertialSensor_Invensensev3::hardware_init()
{
    HK_HAL::Semaphore *sem = _dev->get_semaphore();
    sem->take_blocking();
    (void)_dev->setup_checked_registers(8, 20);
    (void)_dev->set_speed(HK_HAL::Device::SPEED_LOW);
    // The identity is read at low bus speed, and high speed is restored whatever the outcome.
    bool ok = check_whoami();
    (void)_dev->set_speed(HK_HAL::Device::SPEED_HIGH);
    if (ok) {
        // Valid only after a successful check_whoami(), since _type is the index into CHIPS.
        _clip_limit = CHIPS[_type].clip_limit_m_s2;
        if (_type == ICM42670) {
            ok = hardware_init_icm42670();
        } else if (_type == ICM45686) {
            ok = hardware_init_icm456xy();
        }
    }
    sem->give();
    return ok;
}

// Soft reset until the chip's clock runs (MCLK_RDY non-zero once the
// sensors are on), then APEX off, accel and gyro into the FIFO,
// stop-on-full mode, and the FIFO count in packets, little-endian.
bool HK_InertialSensor_Invensensev3::hardware_init_icm42670()
{
    uint8_t ready = 0;
    // Leaves the loop at the first non-zero ready value. Each failed try costs about 6 ms (1 ms
    // after the reset, 5 ms before the next), so 50 tries give up after roughly 300 ms.
    for (uint8_t i = 0; i < ICM42670_RESET_ATTEMPTS && ready == 0; i++) {
        register_write(REG_42670_SIGNAL_PATH_RESET, SOFT_RESET_DEVICE_CONFIG);
        hal.scheduler->delay_microseconds(1000);
        // Written inside the loop because every reset clears the power setting, and the clock
        // reports ready only with the sensors on.
        register_write(REG_42670_PWR_MGMT0, 0x0F, true);
        ready = register_read(REG_42670_MCLK_RDY);
        if (ready == 0) {
            hal.scheduler->delay(5);
        }
    }
    if (ready == 0) {
        return false;
    }
    register_write_bank(MREG1, MREG1_SENSOR_CONFIG3, 0x40);
    register_write_bank(MREG1, MREG1_FIFO_CONFIG5, 0x03);
    register_write(REG_42670_FIFO_CONFIG1, 0x02, true);
    register_write(REG_42670_INTF_CONFIG0, 0x40, true);
    return true;
}

// Empties the FIFO and, on the chips other than the ICM-42670 and ICM-45686, also rewrites its
// mode and packet setup. Called from start() and again from read_fifo() when packets are out of
// step. It needs _type, _fifo_config1 and both instance numbers to be set.
void HK_InertialSensor_Invensensev3::fifo_reset()
{
    if (_type == ICM42670 || _type == ICM45686) {
        if (_type == ICM42670) {
            register_write(REG_42670_SIGNAL_PATH_RESET, FIFO_FLUSH_42670);
        } else {
            register_write(REG_456_FIFO_CONFIG2, 0x80); // flush
            register_write(REG_456_FIFO_CONFIG2, 0x00, true);
        }
        // Both instances are told because one FIFO carries accel and gyro together, so a flush
        // interrupts both streams.
        notify_accel_fifo_reset(_accel_instance);
        notify_gyro_fifo_reset(_gyro_instance);
        return;
    }
    register_write(REG_FIFO_CONFIG, 0x80); // stop-on-full mode
    register_write(REG_FIFO_CONFIG1, _fifo_config1);
    register_write(REG_INTF_CONFIG0, 0xC0);      // count in packets, little-endian
    register_write(REG_SIGNAL_PATH_RESET, 0x02); // FIFO flush
    notify_accel_fifo_reset(_accel_instance);
    notify_gyro_fifo_reset(_gyro_instance);
}

// Picks a whole multiple of base_hz, at most 8 times and no more than max_hz, that also keeps up
// with the main loop. With base 1000, a 2500 Hz loop and a configured factor of 2, the minimum
// factor is 4 and the result is 4000 Hz.
uint16_t HK_InertialSensor_Invensensev3::calculate_fast_sampling_backend_rate(uint16_t base_hz,
                                                                              uint16_t max_hz) const
{
    const uint16_t loop = get_loop_rate_hz();
    const uint8_t min_factor = loop > 2 * base_hz ? 4 : (loop > base_hz ? 2 : 1);
    uint8_t factor = get_fast_sampling_rate();
    factor = factor < min_factor ? min_factor : (factor > 8 ? 8 : factor);
    uint32_t rate = uint32_t(factor) * base_hz;
    // The cap matters for the ICM-45686: factor 8 on a base of 1600 gives 12800, which is cut to
    // 6400.
    rate = rate < base_hz ? base_hz : (rate > max_hz ? max_hz : rate);
    return uint16_t(rate);
}

// 1.6 kHz accel and gyro (ODR code 5), ±16 g and ±2000 °/s, the
// filters' bandwidth settings, no fast sampling.
void HK_InertialSensor_Invensensev3::set_filter_and_scaling_icm42670()
{
    _backend_rate_hz = ICM42670_RATE_HZ;
    _fast_sampling = false;
    register_write(REG_42670_PWR_MGMT0, 0x0F);
    hal.scheduler->delay_microseconds(300);
    register_write(REG_42670_GYRO_CONFIG0, 0x05);
    register_write(REG_42670_GYRO_CONFIG1, 0x30);
    register_write(REG_42670_ACCEL_CONFIG0, 0x05);
    register_write(REG_42670_ACCEL_CONFIG1, 0x01);
    const uint8_t v = register_read(REG_42670_INTF_CONFIG1);
    // Keeps the low six bits and sets the top two to 01: a read of 0x91 becomes 0x51.
    register_write(REG_42670_INTF_CONFIG1, uint8_t((v & 0x3F) | 0x40));
}

// 3.2 kHz, or 6.4 kHz with fast sampling, never below 3.2 kHz; the full
// ranges (+-32 g, +-4000 deg/s); the FIFO with accel and gyro in
// stop-on-full mode, then its interface on.
void HK_InertialSensor_Invensensev3::set_filter_and_scaling_icm456xy()
{
    _fast_sampling = _dev->bus_type() == HK_HAL::Device::BUS_TYPE_SPI;
    // A base of 1600 lets the shared factor calculation be reused; when fast sampling is off or
    // the factor is 1, this value stays and is raised to 3200 below.
    uint16_t rate = 1600;
    if (enable_fast_sampling(_accel_instance) && get_fast_sampling_rate() > 1) {
        rate = calculate_fast_sampling_backend_rate(1600, ICM45686_MAX_RATE_HZ);
    }
    _backend_rate_hz = rate < ICM45686_MIN_RATE_HZ
                           ? ICM45686_MIN_RATE_HZ
                           : (rate > ICM45686_MAX_RATE_HZ ? ICM45686_MAX_RATE_HZ : rate);
    const uint8_t odr = _backend_rate_hz == ICM45686_MAX_RATE_HZ ? 3 : 4;
    // The FIFO is switched off before the data rates change and set up again afterwards, so no
    // packets are stored while the settings are half done.
    register_write(REG_456_FIFO_CONFIG3, 0x00);
    register_write(REG_456_FIFO_CONFIG0, 0x00);
    register_write(REG_456_GYRO_CONFIG0, odr);
    register_write(REG_456_ACCEL_CONFIG0, odr);
    ireg_write(IPREG_TOP1 + SMC_CONTROL_0, uint8_t(ireg_read(IPREG_TOP1 + SMC_CONTROL_0) | 1));
    register_write(REG_456_FIFO_CONFIG3, 0x06, true);
    register_write(REG_456_FIFO_CONFIG0, 0x87, true);
    // Replaces just the two-bit field in bits 5 and 6 with binary 10 and keeps the rest: 0x21
    // becomes 0x41. The next write does the same for bits 0 and 1 of its register.
    ireg_write(IPREG_SYS1 + IPREG_SYS1_REG_166,
               uint8_t((ireg_read(IPREG_SYS1 + IPREG_SYS1_REG_166) & 0x9F) | 0x40));
    ireg_write(IPREG_SYS2 + IPREG_SYS2_REG_123,
               uint8_t((ireg_read(IPREG_SYS2 + IPREG_SYS2_REG_123) & 0xFC) | 0x02));
    register_write(REG_456_FIFO_CONFIG3, 0x07, true);
}

// Sets _backend_rate_hz and _fast_sampling and writes matching rates and filters to the chip.
// start() derives the callback period and the registered sample rates from the result, so it must
// run before those steps.
void HK_InertialSensor_Invensensev3::set_filter_and_scaling()
{
    if (_type == ICM42670) {
        set_filter_and_scaling_icm42670();
        return;
    }
    if (_type == ICM45686) {
        set_filter_and_scaling_icm456xy();
        return;
    }
    _backend_rate_hz = 1000;
    // Fast sampling needs three things: the backend allows it for this instance, the configured
    // factor is above 1, and the device is on SPI. Otherwise the rate stays at 1 kHz.
    _fast_sampling = enable_fast_sampling(_accel_instance) && get_fast_sampling_rate() > 1 &&
                     _dev->bus_type() == HK_HAL::Device::BUS_TYPE_SPI;
    if (_fast_sampling) {
        _backend_rate_hz = calculate_fast_sampling_backend_rate(1000, 8000);
    }
    // Rows are matched by exact rate, so a new output rate needs its own row in RATES; without
    // one, the 1 kHz settings apply.
    const RateSetting *r = &RATES[0];
    for (const RateSetting &s : RATES) {
        if (s.rate_hz == _backend_rate_hz) {
            r = &s;
        }
    }
    const bool is_42605 = _type == ICM42605;
    const uint8_t delt = is_42605 ? r->aaf_delt_42605 : r->aaf_delt;
    const uint16_t deltsqr = is_42605 ? r->aaf_deltsqr_42605 : r->aaf_deltsqr;
    const uint8_t bitshift = is_42605 ? r->aaf_bitshift_42605 : r->aaf_bitshift;
    // The accel filter settings do not vary with the rate, unlike the gyro ones picked above.
    const uint8_t acc_delt = is_42605 ? 16 : 5;
    const uint16_t acc_deltsqr = is_42605 ? 256 : 25;
    const uint8_t acc_bitshift = is_42605 ? 7 : 10;

    // Both sensors are stopped while rates and filters change and are started again only after the
    // last of these writes.
    register_write(REG_PWR_MGMT0, 0x00); // sensors off
    register_write(REG_GYRO_CONFIG0, r->odr);
    register_write(REG_ACCEL_CONFIG0, r->odr);
    // Notch and anti-alias filter on.
    register_write_bank(1, REG_GYRO_CONFIG_STATIC2,
                        uint8_t(register_read_bank(1, REG_GYRO_CONFIG_STATIC2) & 0xFC));
    register_write_bank(1, REG_GYRO_CONFIG_STATIC3, delt);
    register_write_bank(1, REG_GYRO_CONFIG_STATIC4, uint8_t(deltsqr & 0xFF));
    // The 12-bit square is split over two registers, and the upper one shares its byte with the
    // shift. At 4 kHz, 440 is 0x1B8, so the first register gets 0xB8 and this one gets 0x01 | 0x60
    // = 0x61.
    register_write_bank(1, REG_GYRO_CONFIG_STATIC5, uint8_t((deltsqr >> 8) | (bitshift << 4)));
    register_write_bank(2, REG_ACCEL_CONFIG_STATIC2, uint8_t(acc_delt << 1));
    register_write_bank(2, REG_ACCEL_CONFIG_STATIC3, uint8_t(acc_deltsqr & 0xFF));
    register_write_bank(2, REG_ACCEL_CONFIG_STATIC4,
                        uint8_t((acc_deltsqr >> 8) | (acc_bitshift << 4)));
    if (_type == ICM42688 || _type == ICM42605 || _type == IIM42652) {
        const uint8_t v = register_read(REG_INTF_CONFIG1);
        register_write(REG_INTF_CONFIG1, uint8_t((v & 0x3F) | 0x40), true);
    }
    register_write(REG_PWR_MGMT0, 0x0F); // gyro and accel in low-noise mode
    // Gives the sensors time to start after the power-mode write before the registers are touched
    // again.
    hal.scheduler->delay_microseconds(300);
}

// Claims an instance for each sensor, configures the chip and starts sampling. If an instance
// cannot be had or registered, it returns without registering the callback, so read_fifo() never
// runs for this sensor.
void HK_InertialSensor_Invensensev3::start()
{
    if (!_imu.get_gyro_instance(_gyro_instance) || !_imu.get_accel_instance(_accel_instance)) {
        return;
    }
    HK_HAL::Semaphore *sem = _dev->get_semaphore();
    sem->take_blocking();
    (void)_dev->set_speed(HK_HAL::Device::SPEED_LOW);
    _accel_scale = CHIPS[_type].accel_scale;
    // Radians per second per count: 32767 counts come to 2000 deg/s here, and to 4000 deg/s on the
    // ICM-45686 with its doubled scale.
    _gyro_scale = _type == ICM45686 ? 0.0021305939f : 0.0010652969f;
    _temp_sensitivity = CHIPS[_type].temp_sensitivity;
    _devtype = CHIPS[_type].devtype;
    // Must be set before fifo_reset(), which writes it to the chip.
    _fifo_config1 = _type == ICM40605 ? 0x0F : 0x07;
    fifo_reset();
    set_filter_and_scaling();
    // One callback per sample period, rounded down to whole microseconds: 1000 Hz gives 1000, 1600
    // Hz gives 625 and 3200 Hz gives 312.
    _backend_period_us = 1000000u / _backend_rate_hz;
    // The id the checked-register records carry names the chip too.
    _dev->set_device_type(_devtype);
    const uint32_t id = _dev->get_bus_id();
    if (!_imu.register_gyro(_gyro_instance, _backend_rate_hz, id) ||
        !_imu.register_accel(_accel_instance, _backend_rate_hz, id)) {
        (void)_dev->set_speed(HK_HAL::Device::SPEED_HIGH);
        // The early return has to give the semaphore back itself, or the bus would stay locked.
        sem->give();
        return;
    }
    _set_gyro_raw_sample_rate(_gyro_instance, _backend_rate_hz);
    _set_accel_raw_sample_rate(_accel_instance, _backend_rate_hz);
    _set_raw_sample_accel_multiplier(_accel_instance, 104);
    (void)_dev->set_speed(HK_HAL::Device::SPEED_HIGH);
    sem->give();
    _set_gyro_orientation(_gyro_instance, _rotation);
    _set_accel_orientation(_accel_instance, _rotation);
    // Allocated once, before the callback exists, because read_fifo() reads straight into it
    // without a null check. The memory must be DMA-capable as it is the target of the SPI
    // transfer.
    _fifo_buffer = static_cast<uint8_t *>(
        hal.util->malloc_type(FIFO_BUFFER_PACKETS * PACKET_BYTES, HK_HAL::Util::MEM_DMA_SAFE));
    if (_fifo_buffer == nullptr) {
        HK_HAL::panic("Invensensev3: Unable to allocate FIFO buffer");
    }
    _periodic_handle = _dev->register_periodic_callback(
        _backend_period_us, FUNCTOR_BIND_MEMBER(&HK_InertialSensor_Invensensev3::read_fifo, void));
}

// Publishes the samples that the FIFO callback has already passed to the backend; no bus access
// happens here. The temperature is filed under the accel instance.
bool HK_InertialSensor_Invensensev3::update()
{
    update_accel(_accel_instance);
    update_gyro(_gyro_instance);
    _publish_temperature(_accel_instance, _temp_filtered);
    return true;
}

// Writes a line only when _fast_sampling is set; otherwise it returns false and leaves buf
// untouched. A backend rate of 8000 prints as 8.0kHz.
bool HK_InertialSensor_Invensensev3::get_output_banner(char *buf, uint8_t len)
{
    if (!_fast_sampling) {
        return false;
    }
    snprintf(buf, len, "IMU%u: fast%s sampling enabled %.1fkHz", unsigned(_gyro_instance), "",
             double(float(_backend_rate_hz) * 0.001f));
    return true;
}

// Decodes n packets, each with a header byte, three accel words, three gyro words and a
// temperature byte at offset 13. It stops with false at the first bad header; the packets before
// it have already been delivered and are not taken back.
bool HK_InertialSensor_Invensensev3::accumulate_samples(const uint8_t *packets, uint8_t n)
{
    for (uint8_t i = 0; i < n; i++) {
        const uint8_t *p = packets + i * PACKET_BYTES;
        if ((p[0] & 0xFC) != FIFO_HEADER) {
            return false;
        }
        Vector3f accel(float(le16(p + 1)), float(le16(p + 3)), float(le16(p + 5)));
        Vector3f gyro(float(le16(p + 7)), float(le16(p + 9)), float(le16(p + 11)));
        accel *= _accel_scale;
        gyro *= _gyro_scale;
        // The temperature byte is signed: 0xF6 is -10, which at 0.48309 per count gives -4.8309
        // before _temp_zero is added.
        const float temp = float(int8_t(p[13])) * _temp_sensitivity + _temp_zero;
        // Correction comes before notification, so the raw-sample handlers receive values already
        // scaled and turned to the board's axes.
        _rotate_and_correct_accel(_accel_instance, accel);
        _rotate_and_correct_gyro(_gyro_instance, gyro);
        _notify_new_accel_raw_sample(_accel_instance, accel);
        _notify_new_gyro_raw_sample(_gyro_instance, gyro);
        _temp_filtered = _temp_filter.apply(temp);
    }
    return true;
}

// Periodic callback: reads the number of waiting packets, fetches them in buffer-sized blocks,
// then checks one configuration register. A failed count read or an empty FIFO skips the sample
// part but not the register check.
void HK_InertialSensor_Invensensev3::read_fifo()
{
    uint8_t count_reg = REG_FIFO_COUNTH;
    uint8_t data_reg = REG_FIFO_DATA;
    if (_type == ICM42670) {
        count_reg = REG_42670_FIFO_COUNTH;
        data_reg = REG_42670_FIFO_DATA;
    } else if (_type == ICM45686) {
        count_reg = REG_456_FIFO_COUNTH;
        data_reg = REG_456_FIFO_DATA;
    }
    uint8_t count_bytes[2];
    if (_dev->read_registers(count_reg, count_bytes, 2)) {
        // The count is in packets, not bytes, low byte first, so bytes 0x05, 0x00 mean five
        // packets.
        uint16_t remaining = uint16_t(count_bytes[0] | (count_bytes[1] << 8));
        if (remaining != 0) {
            (void)_dev->adjust_periodic_callback(_periodic_handle, _backend_period_us);
        }
        while (remaining > 0) {
            // Limits each transfer to what _fifo_buffer holds. FIFO_BUFFER_PACKETS must stay at
            // 255 or less for the count to fit this type.
            const uint8_t n =
                uint8_t(remaining < FIFO_BUFFER_PACKETS ? remaining : FIFO_BUFFER_PACKETS);
            if (!_dev->read_registers(data_reg, _fifo_buffer, uint32_t(n) * PACKET_BYTES)) {
                break;
            }
            if (!accumulate_samples(_fifo_buffer, n)) {
                // A bad header means the stream is no longer aligned to packet boundaries, so the
                // rest cannot be decoded. Flushing lets the next callback start on a whole packet,
                // and the remaining count is dropped because it no longer holds.
                fifo_reset();
                break;
            }
            remaining = uint16_t(remaining - n);
        }
    }
    (void)_dev->set_speed(HK_HAL::Device::SPEED_LOW);
    // Runs at low bus speed, with high speed restored at the end for the next FIFO read. A
    // mismatch is logged and counted against both sensors, since they share the chip's
    // configuration.
    HK_HAL::Device::checkreg fail{};
    if (!_dev->check_next_register(fail)) {
        log_register_change(_dev->get_bus_id(), fail);
        _inc_gyro_error_count(_gyro_instance);
        _inc_accel_error_count(_accel_instance);
    }
    (void)_dev->set_speed(HK_HAL::Device::SPEED_HIGH);
}
