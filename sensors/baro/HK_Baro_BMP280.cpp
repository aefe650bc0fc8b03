/*
 * Brings up one pressure chip on SPI or I2C and feeds its averaged readings to the front end.
 * init() holds the bus semaphore while it checks the identity, loads the trimming values and
 * writes the settings, then starts the periodic callback. From then on timer() adds compensated
 * samples to a sum and count, and update() drains them from the main loop. Both touch these under
 * _sem, which is the only state the two threads share after start-up.
 */
#include "sensors/baro/HK_Baro_BMP280.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/WithSemaphore.hpp"

#include <new>

namespace {

uint16_t u16_le(const uint8_t *b)
{
    return uint16_t(b[0] | (b[1] << 8));
}
int16_t s16_le(const uint8_t *b)
{
    // Reinterprets the same 16 bits as two's complement: bytes 0x18, 0xFC give 0xFC18, which is
    // -1000.
    return int16_t(u16_le(b));
}
// A 20-bit result: msb << 12 | lsb << 4 | xlsb >> 4.
int32_t raw20(const uint8_t *b)
{
    // For example, bytes 0x65, 0x5A, 0xC0 give 0x655AC, or 415148.
    return (int32_t(b[0]) << 12) | (int32_t(b[1]) << 4) | (b[2] >> 4);
}

} // namespace

HK_Baro_BMP280::HK_Baro_BMP280(HK_Baro &baro, HK_HAL::OwnPtr<HK_HAL::Device> dev)
    : HK_Baro_Backend(baro), _dev(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev))
{
}

HK_Baro_Backend *HK_Baro_BMP280::probe(HK_Baro &baro, HK_HAL::OwnPtr<HK_HAL::Device> dev)
{
    return probe_bus_driver<HK_Baro_BMP280>(baro,
                                            static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev));
}

bool HK_Baro_BMP280::init()
{
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    const bool spi = _dev->bus_type() == HK_HAL::Device::BUS_TYPE_SPI;
    (void)_dev->set_speed(HK_HAL::Device::SPEED_HIGH);
    // Must come before the identity read below, which on SPI already needs the flag.
    if (spi) {
        _dev->set_read_flag(SPI_READ_FLAG);
    }
    uint8_t id = 0;
    uint8_t calib[24];
    // The chain stops at the first failure, so trimming bytes are not requested from a chip with
    // another identity.
    bool ok = _dev->read_registers(REG_ID, &id, 1) && (id == ID_BMP280 || id == ID_BME280) &&
              _dev->read_registers(REG_CALIB, calib, sizeof(calib));
    if (ok) {
        _cal.t1 = u16_le(&calib[0]);
        _cal.t2 = s16_le(&calib[2]);
        _cal.t3 = s16_le(&calib[4]);
        _cal.p1 = u16_le(&calib[6]);
        _cal.p2 = s16_le(&calib[8]);
        _cal.p3 = s16_le(&calib[10]);
        _cal.p4 = s16_le(&calib[12]);
        _cal.p5 = s16_le(&calib[14]);
        _cal.p6 = s16_le(&calib[16]);
        _cal.p7 = s16_le(&calib[18]);
        _cal.p8 = s16_le(&calib[20]);
        _cal.p9 = s16_le(&calib[22]);
        const uint8_t mask = spi ? SPI_WRITE_MASK : 0xFF;
        // Room for the two checked registers is set up before the writes that record them.
        ok = _dev->setup_checked_registers(2, 20) &&
             _dev->write_register(REG_CTRL_MEAS & mask, CTRL_MEAS_VALUE, true) &&
             _dev->write_register(REG_CONFIG & mask, CONFIG_VALUE, true);
    }
    // Registering comes after every bus step, so a failed init() leaves no instance behind in the
    // front end.
    if (ok) {
        _instance = register_bus_sensor(*_dev, DEVICE_TYPE);
    }
    if (bus_sem != nullptr) {
        bus_sem->give();
    }
    // Comes last because timer() relies on _cal being filled.
    if (ok) {
        (void)_dev->register_periodic_callback(PERIOD_US,
                                               FUNCTOR_BIND_MEMBER(&HK_Baro_BMP280::timer, void));
    }
    return ok;
}

void HK_Baro_BMP280::timer()
{
    uint8_t buf[6];
    if (_dev->read_registers(REG_DATA, buf, sizeof(buf))) {
        int32_t temp_cdeg = 0;
        // Temperature sits in bytes 3 to 5 but is worked out first, since the pressure formula
        // needs t_fine.
        const int32_t t_fine = compensate_t_fine(_cal, raw20(&buf[3]), temp_cdeg);
        uint32_t pressure_q8 = 0;
        const bool have_pressure =
            compensate_pressure_q8(_cal, t_fine, raw20(&buf[0]), pressure_q8);
        // Q24.8 to pascals: 25600000 becomes 100000 Pa.
        const float pressure_pa = float(pressure_q8) * (1.0f / 256.0f);
        WITH_SEMAPHORE(_sem);
        _temperature_c = float(temp_cdeg) * 0.01f;
        // The order matters: a failed compensation leaves pressure at 0, which must not reach the
        // filter and move its mean. The temperature is kept even when the pressure is dropped.
        if (have_pressure && pressure_ok(pressure_pa)) {
            _pressure_sum += pressure_pa;
            _pressure_count++;
        }
    }
    // A chip that was reset or disturbed gets its settings back.
    (void)_dev->check_next_register();
}

void HK_Baro_BMP280::update()
{
    WITH_SEMAPHORE(_sem);
    // Without new samples the front end keeps its old values and time stamp, so health lapses once
    // that stamp is too old.
    if (_pressure_count == 0) {
        return;
    }
    // Pressure is the mean since the last call, temperature just the latest reading.
    _copy_to_frontend(_instance, _pressure_sum / float(_pressure_count), _temperature_c);
    _pressure_sum = 0.0f;
    _pressure_count = 0;
}
