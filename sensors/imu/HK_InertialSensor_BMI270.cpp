/*
 * Brings a BMI270 up over SPI and turns the contents of its FIFO into scaled accel and gyro
 * samples. probe() has to succeed before start(), which writes the measuring configuration,
 * registers both instances and hands read_fifo() to the device's periodic callback. Each run then
 * checks the error flag, reads the length and the data, and lets parse_fifo() cut the bytes into
 * frames. The frame parsers pass samples to the back-end sample path, and update() later publishes
 * what has gathered there.
 */
#include "sensors/imu/HK_InertialSensor_BMI270.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"

#include <cstring>
#include <new>

namespace {

constexpr uint8_t READ_FLAG = 0x80;
constexpr uint8_t ERR_FIFO_ERR = 1u << 6;
constexpr uint8_t INIT_ATTEMPTS = 5;
constexpr uint8_t WRITE_ATTEMPTS = 8;
// Counted in FIFO reads that delivered data: at 625 µs a run, 100 of them are 62.5 ms.
constexpr uint8_t TEMPERATURE_EVERY = 100;

// Frame types (header & 0xFC) and their lengths with the header.
constexpr uint8_t FRAME_ACCEL = 0x84;
constexpr uint8_t FRAME_GYRO = 0x88;
// 13 bytes: the header, six of gyro, six of accel.
constexpr uint8_t FRAME_GYRO_ACCEL = 0x8C;
constexpr uint8_t FRAME_SKIP = 0x44;
constexpr uint8_t FRAME_TIME = 0x48;
constexpr uint8_t FRAME_INVALID = 0x80;
// Frames are parsed while at least this many bytes remain.
constexpr uint16_t PARSE_MIN_BYTES = 12;

// start(): register, value (datasheet register map).
const uint8_t START_CONFIG[][2] = {
    {HK_InertialSensor_BMI270::REG_ACC_CONF, 0x8C},      // 1600 Hz, performance mode
    {HK_InertialSensor_BMI270::REG_ACC_RANGE, 0x03},     // +-16 g
    {HK_InertialSensor_BMI270::REG_GYR_CONF, 0xED},      // 3200 Hz, performance, low noise
    {HK_InertialSensor_BMI270::REG_GYR_RANGE, 0x08},     // +-2000 °/s
    {HK_InertialSensor_BMI270::REG_FIFO_CONFIG_0, 0x01}, // stop on full
    {HK_InertialSensor_BMI270::REG_FIFO_CONFIG_1, 0xD0}, // accel, gyro, headers
    {HK_InertialSensor_BMI270::REG_FIFO_DOWNS, 0x89},    // filtered data, gyro / 2
    {HK_InertialSensor_BMI270::REG_PWR_CONF, 0x02},      // power save off, FIFO self-wake-up
    {HK_InertialSensor_BMI270::REG_PWR_CTRL, 0x0E},      // accel, gyro, temperature on
};

// The low byte comes first. The value is put together unsigned and only then reinterpreted, so the
// bytes 0x00, 0x80 give 0x8000 and thus -32768.
int16_t le16(const uint8_t *p)
{
    return int16_t(uint16_t(p[0]) | uint16_t(uint16_t(p[1]) << 8));
}

} // namespace

// The cast to an rvalue reference moves the device into _dev, so the sensor owns it from here on.
// No bus traffic yet; that begins in init().
HK_InertialSensor_BMI270::HK_InertialSensor_BMI270(HK_InertialSensor &imu,
                                                   HK_HAL::OwnPtr<HK_HAL::SPIDevice> dev,
                                                   Rotation rotation)
    : HK_InertialSensor_Backend(imu), _dev(static_cast<HK_HAL::OwnPtr<HK_HAL::SPIDevice> &&>(dev)),
      _rotation(rotation)
{
}

HK_InertialSensor_Backend *HK_InertialSensor_BMI270::probe(HK_InertialSensor &imu,
                                                           HK_HAL::OwnPtr<HK_HAL::SPIDevice> dev,
                                                           Rotation rotation)
{
    if (!dev) {
        return nullptr;
    }
    HK_InertialSensor_BMI270 *sensor = new (std::nothrow) HK_InertialSensor_BMI270(
        imu, static_cast<HK_HAL::OwnPtr<HK_HAL::SPIDevice> &&>(dev), rotation);
    // The short circuit keeps init() off a failed allocation. delete accepts null, so one branch
    // serves both failures, and deleting the sensor destroys its _dev as well.
    if (sensor == nullptr || !sensor->init()) {
        delete sensor;
        return nullptr;
    }
    return sensor;
}

bool HK_InertialSensor_BMI270::init()
{
    // Set before hardware_init(), whose first transaction is already a register read.
    _dev->set_read_flag(READ_FLAG);
    return hardware_init();
}

// Fetches len + 1 bytes into a local buffer and copies all but the first, so a two-byte read moves
// three. On false, data is left untouched.
bool HK_InertialSensor_BMI270::read_registers(uint8_t reg, uint8_t *data, uint8_t len)
{
    // The first byte after the address is a dummy.
    uint8_t buf[FIFO_READ_MAX + 1];
    if (len > FIFO_READ_MAX) {
        return false;
    }
    if (!_dev->read_registers(reg, buf, uint32_t(len) + 1u)) {
        return false;
    }
    memcpy(data, buf + 1, len);
    return true;
}

// The bus result of the write is ignored; only a read-back equal to value ends the loop with
// success.
bool HK_InertialSensor_BMI270::write_register(uint8_t reg, uint8_t value)
{
    for (uint8_t i = 0; i < WRITE_ATTEMPTS; i++) {
        (void)_dev->write_register(reg, value);
        uint8_t back = 0;
        // The read must succeed before back counts: it starts at 0 and would otherwise match a
        // write of 0x00 that never arrived.
        if (read_registers(reg, &back, 1) && back == value) {
            return true;
        }
    }
    return false;
}

bool HK_InertialSensor_BMI270::send_command(uint8_t command)
{
    // CMD is write-only and reads 0: a read-back would repeat the command.
    return _dev->write_register(REG_CMD, command);
}

// Makes up to INIT_ATTEMPTS rounds of reset, ID check, image upload and status check, each
// starting from a fresh soft reset. The bus semaphore is held throughout, and there is a single
// exit, so the high speed is set and the semaphore given back on failure too.
bool HK_InertialSensor_BMI270::hardware_init()
{
    hal.scheduler->delay(5);
    HK_HAL::Semaphore *sem = _dev->get_semaphore();
    sem->take_blocking();
    (void)_dev->set_speed(HK_HAL::Device::SPEED_LOW);
    // Tells a silent bus from a chip that gave its ID but did not initialise; only the latter
    // prints the failure message.
    bool answered = false;
    bool ok = false;
    for (uint8_t attempt = 1; attempt <= INIT_ATTEMPTS && !ok; attempt++) {
        uint8_t id = 0;
        // A dummy read: the chip select edge puts the chip into SPI mode.
        (void)read_registers(REG_CHIP_ID, &id, 1);
        hal.scheduler->delay(1);
        (void)send_command(CMD_SOFTRESET);
        // The reset also undoes the choice of SPI mode, so another dummy read follows before the
        // ID is compared.
        hal.scheduler->delay(5);
        (void)read_registers(REG_CHIP_ID, &id, 1);
        hal.scheduler->delay(1);
        if (!read_registers(REG_CHIP_ID, &id, 1) || id != CHIP_ID) {
            continue;
        }
        answered = true;
        (void)write_register(REG_PWR_CONF, 0x00); // advanced power save off
        // The image has to go in between the writes of 0x00 and 0x01 to INIT_CTRL, with power save
        // already off. It carries its own register address as first byte, hence the plain
        // transfer.
        hal.scheduler->delay(1);
        (void)write_register(REG_INIT_CTRL, 0x00);
        (void)_dev->transfer(maximum_fifo_config_file, sizeof(maximum_fifo_config_file), nullptr,
                             0);
        (void)write_register(REG_INIT_CTRL, 0x01);
        hal.scheduler->delay(20);
        uint8_t status = 0;
        if (read_registers(REG_INTERNAL_STATUS, &status, 1) && (status & 0x01) != 0) {
            if (hal.console != nullptr) {
                hal.console->printf("BMI270 initialized after %d retries\n", int(attempt));
            }
            ok = true;
        }
    }
    (void)_dev->set_speed(HK_HAL::Device::SPEED_HIGH);
    if (answered && !ok && hal.console != nullptr) {
        hal.console->printf("BMI270: failed to init\n");
    }
    sem->give();
    return ok;
}

// Flushed samples never reach the rate measurement, so both rate windows are restarted along with
// the flush; a window spanning it would measure too low a rate.
void HK_InertialSensor_BMI270::fifo_reset()
{
    (void)send_command(CMD_FIFO_FLUSH);
    notify_accel_fifo_reset(_accel_instance);
    notify_gyro_fifo_reset(_gyro_instance);
}

void HK_InertialSensor_BMI270::start()
{
    HK_HAL::Semaphore *sem = _dev->get_semaphore();
    sem->take_blocking();
    for (const auto &c : START_CONFIG) {
        (void)write_register(c[0], c[1]);
    }
    fifo_reset();
    sem->give();
    const uint32_t id = _dev->get_bus_id_devtype(DEVICE_TYPE);
    // If either registration fails, no periodic callback is set up and the FIFO is never read.
    if (!_imu.register_accel(_accel_instance, RATE_HZ, id) ||
        !_imu.register_gyro(_gyro_instance, RATE_HZ, id)) {
        return;
    }
    // Needs the registered instances, and comes before the callback so that the first sample is
    // already rotated.
    _set_accel_orientation(_accel_instance, _rotation);
    _set_gyro_orientation(_gyro_instance, _rotation);
    _periodic_handle = _dev->register_periodic_callback(
        PERIOD_US, FUNCTOR_BIND_MEMBER(&HK_InertialSensor_BMI270::read_fifo, void));
}

// Returns true even when no sample came in; whether there is new data is decided per instance in
// the two calls.
bool HK_InertialSensor_BMI270::update()
{
    update_accel(_accel_instance);
    update_gyro(_gyro_instance);
    return true;
}

// d points past the header at x, y, z. A raw 16384 becomes 78.45 m/s², which is 8 g. Correction
// must precede the notify call, which integrates what it is given.
void HK_InertialSensor_BMI270::parse_accel_frame(const uint8_t *d)
{
    Vector3f accel(float(le16(d)), float(le16(d + 2)), float(le16(d + 4)));
    accel *= ACCEL_SCALE;
    _rotate_and_correct_accel(_accel_instance, accel);
    _notify_new_accel_raw_sample(_accel_instance, accel);
}

// Same layout as the accel: a raw 16384 becomes 17.45 rad/s, which is 1000 °/s.
void HK_InertialSensor_BMI270::parse_gyro_frame(const uint8_t *d)
{
    Vector3f gyro(float(le16(d)), float(le16(d + 2)), float(le16(d + 4)));
    gyro *= GYRO_SCALE;
    _rotate_and_correct_gyro(_gyro_instance, gyro);
    _notify_new_gyro_raw_sample(_gyro_instance, gyro);
}

void HK_InertialSensor_BMI270::parse_fifo(const uint8_t *data, uint16_t length)
{
    uint16_t pos = 0;
    // pos never passes length, because a frame longer than the rest returns below.
    while (length - pos >= PARSE_MIN_BYTES) {
        // The low two bits do not take part in the type: 0x8D is handled as 0x8C.
        const uint8_t type = data[pos] & 0xFC;
        uint16_t frame = 2;
        switch (type) {
        case FRAME_GYRO_ACCEL:
            frame = 13;
            break;
        case FRAME_ACCEL:
        case FRAME_GYRO:
            frame = 7;
            break;
        case FRAME_SKIP:
            frame = 4;
            break;
        case FRAME_TIME:
            frame = 5;
            break;
        case FRAME_INVALID:
            // Samples from earlier frames of this buffer have already been handed on and stay
            // valid; the rest is discarded with the FIFO.
            fifo_reset();
            return;
        default:
            break;
        }
        if (frame > length - pos) {
            // Its bytes were not all read: dropped, the next read starts at
            // a frame boundary of the chip's FIFO.
            return;
        }
        // In a combined frame the gyro comes first, at offset 1, and the accel at 7. Skip and time
        // frames are stepped over without giving a sample.
        if (type == FRAME_GYRO_ACCEL) {
            parse_gyro_frame(data + pos + 1);
            parse_accel_frame(data + pos + 7);
        } else if (type == FRAME_ACCEL) {
            parse_accel_frame(data + pos + 1);
        } else if (type == FRAME_GYRO) {
            parse_gyro_frame(data + pos + 1);
        }
        pos = uint16_t(pos + frame);
    }
}

void HK_InertialSensor_BMI270::read_temperature()
{
    if (++_temperature_counter < TEMPERATURE_EVERY) {
        return;
    }
    // Cleared before the read, so a failed read waits for another 100 runs instead of retrying at
    // once.
    _temperature_counter = 0;
    uint8_t t[2];
    if (!read_registers(REG_TEMPERATURE_0, t, 2)) {
        _inc_accel_error_count(_accel_instance);
        _inc_gyro_error_count(_gyro_instance);
        return;
    }
    const int16_t raw = le16(t);
    // This raw value stands for no measurement; the last published temperature is kept.
    if (raw == INT16_MIN) {
        return;
    }
    // A raw 1000 gives 25.0 °C.
    _publish_temperature(_accel_instance, float(raw) * 0.002f + 23.0f);
}

void HK_InertialSensor_BMI270::read_fifo()
{
    uint8_t err = 0;
    // A failed read of the error register does not end the run; the length read below then decides
    // and counts the errors.
    if (read_registers(REG_ERR_REG, &err, 1) && (err & ERR_FIFO_ERR) != 0) {
        fifo_reset();
        return;
    }
    uint8_t len_bytes[2];
    if (!read_registers(REG_FIFO_LENGTH_0, len_bytes, 2)) {
        _inc_accel_error_count(_accel_instance);
        _inc_gyro_error_count(_gyro_instance);
        return;
    }
    uint16_t length = uint16_t(len_bytes[0] | (len_bytes[1] << 8));
    if ((length & 0x8000u) != 0) {
        return;
    }
    // 104 bytes are eight combined frames. At 1600 Hz about one arrives per 625 µs run, so a
    // backlog drains over the following runs. The limit also keeps the cast to uint8_t below
    // lossless.
    if (length > FIFO_READ_MAX) {
        length = FIFO_READ_MAX;
    }
    if (length == 0) {
        return;
    }
    uint8_t data[FIFO_READ_MAX];
    if (!read_registers(REG_FIFO_DATA, data, uint8_t(length))) {
        _inc_accel_error_count(_accel_instance);
        _inc_gyro_error_count(_gyro_instance);
        return;
    }
    (void)_dev->adjust_periodic_callback(_periodic_handle, PERIOD_US);
    parse_fifo(data, length);
    read_temperature();
}
