/*
 * Brings up a BMM150 and turns its raw axes into temperature-compensated field samples with
 * fixed-point arithmetic. init() loads _trim and obtains the instance number before it registers
 * _update(), which relies on both. _update() reads, compensates, scales and accumulates, and
 * read() later drains the same instance. _last_read_ms holds the time of the last good data and
 * decides when the chip is powered up again.
 */
#include "sensors/compass/HK_Compass_BMM150.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/UARTDriver.hpp"

#include <cstring>
#include <new>

namespace {
constexpr uint8_t IDENTIFY_TRIES = 4;
constexpr uint8_t TRIM_TRIES = 4;
constexpr uint16_t RESET_WAIT_MS = 2;
// Regular preset: 47 XY repetitions (2n + 1), 83 Z repetitions (n + 1),
// 10 Hz in normal mode.
constexpr uint8_t REP_XY_VALUE = 0x17;
// The register values follow from the formulas above: 0x17 is 23 and 2 × 23 + 1 = 47; 0x52 is 82
// and 82 + 1 = 83.
constexpr uint8_t REP_Z_VALUE = 0x52;
constexpr uint8_t OP_MODE_VALUE = 0x38;
constexpr uint8_t RHALL_DATA_READY = 0x01;

} // namespace

HK_Compass_BMM150::HK_Compass_BMM150(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                     Rotation rotation)
    : _dev(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev)), _force_external(force_external),
      _rotation(rotation)
{
}

HK_Compass_Backend *HK_Compass_BMM150::probe(HK_HAL::OwnPtr<HK_HAL::Device> dev,
                                             bool force_external, Rotation rotation)
{
    return probe_bus_driver<HK_Compass_BMM150>(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev),
                                               force_external, rotation);
}

// Every attempt starts again from the soft reset, and a wrong id is retried like a failed
// transfer. The power-on write is a checked one, so init() sets up the checked registers before
// calling this.
bool HK_Compass_BMM150::power_up_and_identify()
{
    uint8_t id = 0;
    bool id_read = false;
    for (uint8_t attempt = 0; attempt < IDENTIFY_TRIES; attempt++) {
        if (!_dev->write_register(REG_POWER_CONTROL, POWER_SOFT_RESET)) {
            continue;
        }
        delay_ms(RESET_WAIT_MS);
        if (!_dev->write_register(REG_POWER_CONTROL, POWER_ON, true)) {
            continue;
        }
        delay_ms(RESET_WAIT_MS);
        if (!_dev->read_registers(REG_CHIP_ID, &id, 1)) {
            continue;
        }
        id_read = true;
        if (id == CHIP_ID_VALUE) {
            return true;
        }
    }
    // A chip that never answered is no BMM150 and gets no message.
    if (id_read && hal.console != nullptr) {
        hal.console->printf("BMM150: Wrong chip ID 0x%02x should be 0x%02x\n", unsigned(id),
                            unsigned(CHIP_ID_VALUE));
    }
    return false;
}

// Trim values scale every later sample, so a corrupted byte would do lasting harm. Each attempt
// reads the block twice afresh and accepts it only when both copies match.
bool HK_Compass_BMM150::_load_trim_values()
{
    uint8_t a[TRIM_BYTES];
    uint8_t b[TRIM_BYTES];
    bool ok = false;
    for (uint8_t attempt = 0; attempt < TRIM_TRIES && !ok; attempt++) {
        ok = _dev->read_registers(REG_DIG_X1, a, sizeof(a)) &&
             _dev->read_registers(REG_DIG_X1, b, sizeof(b)) && memcmp(a, b, sizeof(a)) == 0;
    }
    if (!ok) {
        if (hal.console != nullptr) {
            hal.console->printf("BMM150: Failed to load trim registers\n");
        }
        return false;
    }
    // Index n is register 0x5D + n, and words have the low byte first. Bytes 2 to 4, 9 and 10 are
    // not used. The signedness of each cast matters to the formulas.
    _trim.dig_x1 = int8_t(a[0]);
    _trim.dig_y1 = int8_t(a[1]);
    _trim.dig_z4 = int16_t(uint16_t(a[5] | (a[6] << 8)));
    _trim.dig_x2 = int8_t(a[7]);
    _trim.dig_y2 = int8_t(a[8]);
    _trim.dig_z2 = int16_t(uint16_t(a[11] | (a[12] << 8)));
    _trim.dig_z1 = uint16_t(a[13] | (a[14] << 8));
    _trim.dig_xyz1 = uint16_t(a[15] | (a[16] << 8));
    _trim.dig_z3 = int16_t(uint16_t(a[17] | (a[18] << 8)));
    _trim.dig_xy2 = int8_t(a[19]);
    _trim.dig_xy1 = a[20];
    return true;
}

bool HK_Compass_BMM150::init()
{
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    // Ten retries for the start-up dialogue, cut to two before polling begins. The four checked
    // slots are for power control, both repetition counts and the operating mode.
    _dev->set_retries(10);
    (void)_dev->setup_checked_registers(4);
    bool ok = power_up_and_identify() && _load_trim_values();
    ok = ok && _dev->write_register(REG_REP_XY, REP_XY_VALUE, true) &&
         _dev->write_register(REG_REP_Z, REP_Z_VALUE, true) &&
         _dev->write_register(REG_OP_MODE, OP_MODE_VALUE, true);
    if (bus_sem != nullptr) {
        bus_sem->give();
    }
    if (!ok) {
        return false;
    }
    if (!register_bus_compass(*_dev, DEVICE_TYPE, _rotation, _force_external, _compass_instance)) {
        return false;
    }
    _dev->set_retries(2);
    (void)_dev->register_periodic_callback(PERIOD_US,
                                           FUNCTOR_BIND_MEMBER(&HK_Compass_BMM150::_update, void));
    _last_read_ms = HK_HAL::millis();
    return true;
}

// q measures how far the Hall resistance is from dig_xyz1 and is 0 when they are equal. Then a is
// 1048576, and with t1 = t2 = 0 a raw v of 100 gives b = 40960 and c = 500, or 31.25 µT.
int16_t HK_Compass_BMM150::_compensate_xy(int16_t v, uint32_t r, int32_t t1, int32_t t2) const
{
    int32_t q = 0;
    // A zero reading would divide by zero; the quotient stays 0 instead.
    if (r != 0) {
        q = int32_t((int32_t(_trim.dig_xyz1) * 16384) / int32_t(r));
    }
    q -= 16384;
    const int32_t a =
        ((int32_t(_trim.dig_xy2) * ((q * q) >> 7) + q * (int32_t(_trim.dig_xy1) * 128)) >> 9) +
        1048576;
    const int32_t b = (a * (t2 + 160)) >> 12;
    const int32_t c = (b * int32_t(v)) >> 13;
    return int16_t(t1 * 8 + c);
}

// Adding 32768 before the shift by 16 rounds to nearest. With r = dig_xyz1 = 8000, dig_z1 = 16384,
// dig_z2 = 96 and dig_z4 = 0, the divisor is 96 + 4000 = 4096, so v = 100 gives 3276800 / 4096 =
// 800.
int16_t HK_Compass_BMM150::_compensate_z(int16_t v, uint32_t r) const
{
    const int32_t dividend =
        (int32_t(v) - int32_t(_trim.dig_z4)) * 32768 -
        (((int32_t(r) - int32_t(_trim.dig_xyz1)) * int32_t(_trim.dig_z3)) >> 2);
    const int32_t divisor =
        int32_t(_trim.dig_z2) + ((int32_t(_trim.dig_z1) * (int32_t(r) * 2) + 32768) >> 16);
    if (divisor == 0) {
        return 0;
    }
    // The quotient can exceed 16 bits: 64000 becomes 32767 here, where a bare cast would wrap to
    // -1536.
    int32_t z = dividend / divisor;
    z = z > 32767 ? 32767 : (z < -32768 ? -32768 : z);
    return int16_t(z);
}

void HK_Compass_BMM150::_update()
{
    uint8_t d[8];
    const uint32_t now_ms = HK_HAL::millis();
    if (_dev->read_registers(REG_DATA_X_LSB, d, sizeof(d)) && (d[6] & RHALL_DATA_READY) != 0) {
        // X and Y are 13-bit, Z 15-bit, RHALL 14-bit, each left-aligned.
        const int16_t x = int16_t(int16_t(uint16_t(d[0] | (d[1] << 8))) >> 3);
        // The signed cast comes before the shift so that the sign is kept: 0xE0, 0xFC is -800, and
        // -800 >> 3 is -100.
        const int16_t y = int16_t(int16_t(uint16_t(d[2] | (d[3] << 8))) >> 3);
        const int16_t z = int16_t(int16_t(uint16_t(d[4] | (d[5] << 8))) >> 1);
        // Stays unsigned; the shift also drops the data-ready bit tested above.
        const uint32_t r = uint32_t(uint16_t(d[6] | (d[7] << 8)) >> 2);
        Vector3<float> field(float(_compensate_xy(x, r, _trim.dig_x1, _trim.dig_x2)),
                             float(_compensate_xy(y, r, _trim.dig_y1, _trim.dig_y2)),
                             float(_compensate_z(z, r)));
        // 1/16 µT per LSB; 1 µT = 10 mG.
        field *= 10.0f / 16.0f;
        _last_read_ms = now_ms;
        accumulate_sample(field, _compass_instance, MAX_SAMPLES);
    }
    (void)_dev->check_next_register();
    // Failed reads and reads without data ready both count as silence. Samples are due every 100
    // ms, so 250 ms allows for a late one. The unsigned difference stays right when the
    // millisecond counter wraps.
    if (now_ms - _last_read_ms > SILENCE_RESET_MS) {
        // A chip that lost power (or its mode) is brought back.
        _last_read_ms = now_ms;
        (void)_dev->write_register(REG_POWER_CONTROL, POWER_SOFT_RESET);
        (void)_dev->write_register(REG_POWER_CONTROL, POWER_ON, true);
    }
}

// Call only after init() has succeeded; before that _compass_instance is still 0.
void HK_Compass_BMM150::read()
{
    drain_accumulated_samples(_compass_instance);
}
