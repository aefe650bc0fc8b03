/*
 * Reads integrated flow frames from a PX4Flow sensor over I2C and delivers them as rates. detect()
 * searches the external buses, keeps the device that answers and registers timer() on it. From
 * then on timer() reads, decodes and converts a frame into _pending under the semaphore, and
 * update() hands the newest one to the front end.
 */
#include "sensors/opticalflow/HK_OpticalFlow_PX4Flow.hpp"

#include "board_port/console_print.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "hal/Scheduler.hpp"
#include "hal/WithSemaphore.hpp"

#include <new>

namespace {

// One bus for each bit of the 32-bit bus mask.
constexpr uint8_t MAX_BUSES = 32;
constexpr uint16_t PASS_DELAY_MS = 10;

uint16_t u16(const uint8_t *p)
{
    return uint16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}
uint32_t u32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

// Fields are assembled byte by byte, low byte first, so neither the host's byte order nor struct
// padding matters. Motion, gyro, distance and temperature values pass through int16_t to recover
// their sign.
HK_OpticalFlow_PX4Flow::IntegralFrame HK_OpticalFlow_PX4Flow::decode(const uint8_t b[FRAME_LEN])
{
    IntegralFrame f;
    f.frame_count = u16(&b[0]);
    f.pixel_flow_x = int16_t(u16(&b[2]));
    f.pixel_flow_y = int16_t(u16(&b[4]));
    f.gyro_x = int16_t(u16(&b[6]));
    f.gyro_y = int16_t(u16(&b[8]));
    f.gyro_z = int16_t(u16(&b[10]));
    f.integration_us = u32(&b[12]);
    f.sonar_timestamp = u32(&b[16]);
    f.ground_distance = int16_t(u16(&b[20]));
    f.gyro_temperature = int16_t(u16(&b[22]));
    f.quality = b[24];
    return f;
}

HK_OpticalFlow_PX4Flow *HK_OpticalFlow_PX4Flow::detect(HK_OpticalFlow &frontend)
{
    HK_OpticalFlow_PX4Flow *d = new (std::nothrow) HK_OpticalFlow_PX4Flow(frontend);
    if (d == nullptr) {
        return nullptr;
    }
    // The scan has to succeed before the callback is registered, because it is what sets _dev.
    if (!d->scan_buses()) {
        delete d;
        return nullptr;
    }
    (void)d->_dev->register_periodic_callback(
        PERIOD_US, FUNCTOR_BIND(d, &HK_OpticalFlow_PX4Flow::timer, void));
    return d;
}

bool HK_OpticalFlow_PX4Flow::scan_buses()
{
    if (hal.i2c_mgr == nullptr) {
        return false;
    }
    const uint8_t address = uint8_t((BASE_ADDRESS + get_address()) & 0xFF);
    // The bus mask is read again on each pass, and the delay between passes gives a sensor that is
    // slow to start another chance to answer.
    for (uint8_t pass = 0; pass < DETECT_PASSES; pass++) {
        const uint32_t mask = hal.i2c_mgr->get_bus_mask_external();
        for (uint8_t bus = 0; bus < MAX_BUSES; bus++) {
            if ((mask & (1UL << bus)) == 0) {
                continue;
            }
            HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev =
                hal.i2c_mgr->get_device(bus, address, 400000, false, 4);
            if (!dev) {
                continue;
            }
            uint8_t frame[FRAME_LEN];
            bool ok;
            {
                // The inner scope releases the bus semaphore before the device is moved or
                // dropped; the lock belongs to dev and must not outlive it.
                WITH_SEMAPHORE(dev->get_semaphore());
                ok = dev->read_registers(REG_INTEGRAL_FRAME, frame, FRAME_LEN);
            }
            if (ok) {
                hk_console_printf("Found PX4Flow on bus %u\n", unsigned(bus));
                // The cast to an rvalue moves ownership into _dev. Devices that did not answer are
                // released when dev leaves its scope.
                _dev = static_cast<HK_HAL::OwnPtr<HK_HAL::I2CDevice> &&>(dev);
                return true;
            }
        }
        if (hal.scheduler != nullptr) {
            hal.scheduler->delay(PASS_DELAY_MS);
        }
    }
    return false;
}

void HK_OpticalFlow_PX4Flow::timer()
{
    uint8_t b[FRAME_LEN];
    // After a failed read _pending keeps its contents, so a frame not yet delivered is not lost.
    if (!_dev || !_dev->read_registers(REG_INTEGRAL_FRAME, b, FRAME_LEN)) {
        return;
    }
    const IntegralFrame f = decode(b);
    HK_OpticalFlow::OpticalFlow_state state = {};
    // With no integration time there is no rate to compute, so the zeroed state goes out with
    // quality 0.
    if (f.integration_us != 0) {
        state.surface_quality = f.quality;
        // An integration time of 50000 us gives a factor of 20 per second, so 100 counts become
        // 2000 * RAD_PER_COUNT rad/s.
        const float per_s = RAD_PER_COUNT * (1.0e6f / float(f.integration_us));
        state.flowRate = Vector2<float>(float(f.pixel_flow_x) * _flowScaleFactorX(),
                                        float(f.pixel_flow_y) * _flowScaleFactorY()) *
                         per_s;
        state.bodyRate = Vector2<float>(float(f.gyro_x), float(f.gyro_y)) * per_s;
        _applyYaw(state.flowRate);
        _applyYaw(state.bodyRate);
    }
    WITH_SEMAPHORE(_sem);
    _pending = state;
    _have_pending = true;
}

void HK_OpticalFlow_PX4Flow::update()
{
    HK_OpticalFlow::OpticalFlow_state state;
    {
        WITH_SEMAPHORE(_sem);
        if (!_have_pending) {
            return;
        }
        // Copied out under the lock and delivered after its release, so timer() does not wait
        // while the front end works.
        state = _pending;
        _have_pending = false;
    }
    _update_frontend(state);
}
