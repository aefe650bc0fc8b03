/*
 * Steps the magnetometer through its SET/RESET cycle from a periodic bus callback, with no sleep
 * inside the callback. init() does its register traffic under the bus semaphore, registers the
 * compass and then starts timer(), which runs one case of the switch a call. A failed write or
 * data read leads back to state 0, while a failed status read leaves the state for the next call.
 * Samples leave through publish(), which also feeds the restart timeout, and read() collects them.
 */
#include "sensors/compass/HK_Compass_MMC3416.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"

namespace {
constexpr uint16_t RESET_WAIT_MS = 10;
constexpr uint16_t SETTLE_WAIT_MS = 250;
// Mid-scale of the unsigned result stands for zero: a reading of 34816 is 2048 counts above it,
// which is 1000 mG.
constexpr float ZERO_COUNTS = 32768.0f;
// The two weights add up to 1, so a steady offset is kept as it is. An old 100 mG and a new 120 mG
// give 101 mG.
constexpr float OFFSET_KEEP = 0.95f;
constexpr float OFFSET_NEW = 0.05f;

} // namespace

HK_Compass_MMC3416::HK_Compass_MMC3416(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                       Rotation rotation)
    : _dev(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev)), _force_external(force_external),
      _rotation(rotation)
{
}

HK_Compass_Backend *HK_Compass_MMC3416::probe(HK_HAL::OwnPtr<HK_HAL::Device> dev,
                                              bool force_external, Rotation rotation)
{
    return probe_bus_driver<HK_Compass_MMC3416>(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev),
                                                force_external, rotation);
}

bool HK_Compass_MMC3416::init()
{
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    _dev->set_retries(10);
    uint8_t id = 0;
    bool ok = _dev->read_registers(REG_PRODUCT_ID, &id, 1) && id == PRODUCT_ID;
    if (ok) {
        ok = _dev->write_register(REG_CONTROL1, CONTROL1_SW_RESET);
        // The wait runs with the bus semaphore still held, and the two writes after it are skipped
        // if the reset itself failed.
        delay_ms(RESET_WAIT_MS);
        ok = ok && _dev->write_register(REG_CONTROL0, 0x00) &&
             _dev->write_register(REG_CONTROL1, 0x00);
    }
    if (bus_sem != nullptr) {
        bus_sem->give();
    }
    if (!ok) {
        return false;
    }
    // Registration has to come before the callback starts, because timer() files its samples under
    // _compass_instance.
    if (!register_bus_compass(*_dev, DEVICE_TYPE, _rotation, _force_external, _compass_instance)) {
        return false;
    }
    if (hal.console != nullptr) {
        hal.console->printf("Found a MMC3416 on 0x%x as compass %u\n", unsigned(_dev->get_bus_id()),
                            unsigned(_compass_instance));
    }
    _dev->set_retries(1);
    (void)_dev->register_periodic_callback(PERIOD_US,
                                           FUNCTOR_BIND_MEMBER(&HK_Compass_MMC3416::timer, void));
    // The first SET/RESET cycle needs the pulse capacitor charged.
    delay_ms(SETTLE_WAIT_MS);
    return true;
}

bool HK_Compass_MMC3416::read_data(uint16_t data[3])
{
    uint8_t d[6];
    if (!_dev->read_registers(REG_XOUT_L, d, sizeof(d))) {
        return false;
    }
    for (int i = 0; i < 3; i++) {
        // The low byte comes first: 0x00, 0x84 gives 0x8400 = 33792. The value stays unsigned; the
        // zero point is taken off in timer().
        data[i] = uint16_t(d[2 * i] | (d[2 * i + 1] << 8));
    }
    return true;
}

// The start time is stamped only after the write succeeded, so states 1 and 3 count their wait
// from a refill that was really commanded.
bool HK_Compass_MMC3416::refill()
{
    if (!_dev->write_register(REG_CONTROL0, CONTROL0_REFILL)) {
        return false;
    }
    _refill_start_ms = HK_HAL::millis();
    return true;
}

void HK_Compass_MMC3416::publish(Vector3<float> field_mg)
{
    field_mg.y = -field_mg.y;
    _last_sample_ms = HK_HAL::millis();
    accumulate_sample(field_mg, _compass_instance, MAX_SAMPLES);
}

void HK_Compass_MMC3416::timer()
{
    const uint32_t now_ms = HK_HAL::millis();
    // The unsigned difference stays right when millis() wraps. Renewing _last_sample_ms gives the
    // restarted cycle a full 500 ms of its own; without it each later call would restart again.
    if (now_ms - _last_sample_ms > RESTART_MS) {
        _state = 0;
        _last_sample_ms = now_ms;
    }
    uint8_t status = 0;
    uint16_t data[3];
    switch (_state) {
    case 0:
        if (refill()) {
            _state = 1;
        }
        break;
    case 1:
    case 3:
        if (now_ms - _refill_start_ms > REFILL_MS && _dev->read_registers(REG_STATUS, &status, 1) &&
            (status & STATUS_CHARGING) == 0) {
            const uint8_t pulse = _state == 1 ? CONTROL0_SET : CONTROL0_RESET;
            // The pulse must come before the measurement, since it sets the magnetisation that the
            // result is read under.
            const bool ok = _dev->write_register(REG_CONTROL0, pulse) &&
                            _dev->write_register(REG_CONTROL0, CONTROL0_MEASURE);
            // State 1 goes on to 2 and state 3 to 4.
            _state = ok ? uint8_t(_state + 1) : 0;
        }
        break;
    case 2:
        if (_dev->read_registers(REG_STATUS, &status, 1) && (status & STATUS_DONE) != 0) {
            // The SET result has to outlive this call, as it is paired with the RESET result in
            // state 4. The refill starts at once to charge for that RESET pulse.
            _state = (read_data(_set_data) && refill()) ? 3 : 0;
        }
        break;
    case 4:
        if (_dev->read_registers(REG_STATUS, &status, 1) && (status & STATUS_DONE) != 0) {
            if (!read_data(data)) {
                _state = 0;
                break;
            }
            float field[3];
            float estimate[3];
            for (int i = 0; i < 3; i++) {
                // Readings of 33792 after SET and 32256 after RESET give f1 = 1024 and f2 = -512,
                // so the field is 1536 * 0.24414063 = 375 mG and the offset 512 * 0.24414063 = 125
                // mG.
                const float f1 = float(_set_data[i]) - ZERO_COUNTS;
                const float f2 = float(data[i]) - ZERO_COUNTS;
                field[i] = (f1 - f2) * HALF_MG_PER_LSB;
                estimate[i] = (f1 + f2) * HALF_MG_PER_LSB;
            }
            const Vector3<float> new_offset(estimate[0], estimate[1], estimate[2]);
            _offset = _have_offset ? _offset * OFFSET_KEEP + new_offset * OFFSET_NEW : new_offset;
            _have_offset = true;
            publish(Vector3<float>(field[0], field[1], field[2]));
            // No new pulse is sent, so state 5 still measures under the RESET magnetisation and
            // has to use the reversed sign.
            _state = _dev->write_register(REG_CONTROL0, CONTROL0_MEASURE) ? 5 : 0;
        }
        break;
    case 5:
        if (_dev->read_registers(REG_STATUS, &status, 1) && (status & STATUS_DONE) != 0) {
            if (!read_data(data)) {
                _state = 0;
                break;
            }
            const float offset[3] = {_offset.x, _offset.y, _offset.z};
            float field[3];
            for (int i = 0; i < 3; i++) {
                // With an offset of 125 mG, a reading of 32256 gives 250 + 125 = 375 mG, the same
                // field as the SET/RESET pair.
                field[i] = (float(data[i]) - ZERO_COUNTS) * -MG_PER_LSB + offset[i];
            }
            publish(Vector3<float>(field[0], field[1], field[2]));
            if (_plain_count >= PLAIN_MEASUREMENTS) {
                _plain_count = 0;
                _state = 0;
            } else {
                _plain_count++;
                if (!_dev->write_register(REG_CONTROL0, CONTROL0_MEASURE)) {
                    _state = 0;
                }
            }
        }
        break;
    default:
        _state = 0;
        break;
    }
}

void HK_Compass_MMC3416::read()
{
    drain_accumulated_samples(_compass_instance);
}
