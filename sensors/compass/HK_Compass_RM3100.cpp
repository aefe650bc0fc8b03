/*
 * Polls a continuously measuring magnetometer and keeps its settings under watch while it runs.
 * init() identifies and configures the chip under the bus semaphore, registers the compass and
 * then starts timer(), which turns ready results into scaled samples for read() to drain. The
 * scale holds only for the cycle counts that init() both expects and writes.
 */
#include "sensors/compass/HK_Compass_RM3100.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/UARTDriver.hpp"

#include <new>

namespace {
// One slot for each checked write in init(): TMRC, CMM and two cycle-count bytes for each of three
// axes. Another checked write needs a larger number here.
constexpr uint8_t NUM_CHECKED = 8;

int32_t be24(const uint8_t *p)
{
    // Sign-extend the 24-bit two's complement value.
    const uint32_t u = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
    // Bit 23 is the sign: FF FF 38 gives 0xFFFF38, extended to 0xFFFFFF38 = -200, which is about
    // -26.7 mG.
    return (u & 0x800000U) != 0 ? int32_t(u | 0xFF000000U) : int32_t(u);
}
} // namespace

HK_Compass_RM3100::HK_Compass_RM3100(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                     Rotation rotation)
    : _dev(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev)), _force_external(force_external),
      _rotation(rotation)
{
}

HK_Compass_Backend *HK_Compass_RM3100::probe(HK_HAL::OwnPtr<HK_HAL::Device> dev,
                                             bool force_external, Rotation rotation)
{
    return probe_bus_driver<HK_Compass_RM3100>(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev),
                                               force_external, rotation);
}

bool HK_Compass_RM3100::init()
{
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    if (_dev->bus_type() == HK_HAL::Device::BUS_TYPE_SPI) {
        // This must precede the first register read, which over SPI depends on the flag.
        _dev->set_read_flag(READ_FLAG_SPI);
    }
    _dev->set_retries(10);
    // The power-on cycle counts identify the chip.
    uint8_t cc[6] = {};
    bool ok = _dev->read_registers(REG_CCX_MSB, cc, sizeof(cc));
    // The loop ends at the first axis that differs, and a failed read skips it.
    for (uint8_t axis = 0; ok && axis < 3; axis++) {
        ok = cc[2 * axis] == CYCLE_COUNT_MSB && cc[2 * axis + 1] == CYCLE_COUNT_LSB;
    }
    if (ok) {
        (void)_dev->setup_checked_registers(NUM_CHECKED);
        (void)_dev->write_register(REG_TMRC, TMRC_VALUE, true);
        (void)_dev->write_register(REG_CMM, CMM_VALUE, true);
        // These are the same values the chip was identified by, so a later probe without a power
        // cycle still finds them. Being checked writes, they also join the watched registers.
        for (uint8_t axis = 0; axis < 3; axis++) {
            (void)_dev->write_register(uint8_t(REG_CCX_MSB + 2 * axis), CYCLE_COUNT_MSB, true);
            (void)_dev->write_register(uint8_t(REG_CCX_MSB + 2 * axis + 1), CYCLE_COUNT_LSB, true);
        }
        // Tied to 200 cycles: other cycle counts need another scale.
        _scaler = MG_PER_LSB;
        _dev->set_retries(3);
    }
    if (bus_sem != nullptr) {
        bus_sem->give();
    }
    if (!ok) {
        return false;
    }
    if (!register_bus_compass(*_dev, DEVICE_TYPE, _rotation, _force_external, _compass_instance)) {
        return false;
    }
    if (hal.console != nullptr) {
        hal.console->printf("RM3100: Found at address 0x%x as compass %u\n",
                            unsigned((_dev->get_bus_id() >> 8) & 0xFF),
                            unsigned(_compass_instance));
    }
    (void)_dev->register_periodic_callback(PERIOD_US,
                                           FUNCTOR_BIND_MEMBER(&HK_Compass_RM3100::timer, void));
    return true;
}

// The register check at the end runs on each call, also when no result was ready or a read failed,
// so a silent chip does not stop it.
void HK_Compass_RM3100::timer()
{
    uint8_t status = 0;
    if (_dev->read_registers(REG_STATUS, &status, 1) && (status & STATUS_DRDY) != 0) {
        uint8_t d[9];
        if (_dev->read_registers(REG_MX, d, sizeof(d))) {
            Vector3<float> field(float(be24(&d[0])) * _scaler, float(be24(&d[3])) * _scaler,
                                 float(be24(&d[6])) * _scaler);
            accumulate_sample(field, _compass_instance, MAX_SAMPLES);
        }
    }
    (void)_dev->check_next_register();
}

void HK_Compass_RM3100::read()
{
    drain_accumulated_samples(_compass_instance);
}
