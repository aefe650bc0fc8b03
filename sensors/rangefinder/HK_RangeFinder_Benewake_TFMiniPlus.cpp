/*
 * Brings up the lidar on I2C, then samples it from a periodic bus callback. detect() creates the
 * driver and runs init(), which checks the firmware, writes the settings and registers timer()
 * last. From then on timer() fetches a frame, process_raw() applies the no-target rule and
 * add_reading() stores the result. update() on the main thread only publishes the mean, so it does
 * no bus traffic.
 */
#include "sensors/rangefinder/HK_RangeFinder_Benewake_TFMiniPlus.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/Semaphore.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/UARTDriver.hpp"

#include <new>
#include <utility>

namespace {
// The last byte of each command is the sum8 of those before it and must be recomputed when a
// command is edited; here 0x5A + 0x04 + 0x01 = 0x5F.
constexpr uint8_t CMD_VERSION[] = {0x5A, 0x04, 0x01, 0x5F};
// The output the driver reads: 0x05 format (cm), 0x03 frame rate 250 Hz,
// 0x07 output on, 0x11 save; then 0x04 trigger.
constexpr uint8_t CMD_FORMAT_CM[] = {0x5A, 0x05, 0x05, 0x01, 0x65};
// The rate is low byte first, 0xFA 0x00 for 250. The bytes add up to 0x15D, of which the sum keeps
// 0x5D.
constexpr uint8_t CMD_FRAME_RATE[] = {0x5A, 0x06, 0x03, 0xFA, 0x00, 0x5D};
constexpr uint8_t CMD_OUTPUT_ON[] = {0x5A, 0x05, 0x07, 0x01, 0x67};
constexpr uint8_t CMD_SAVE[] = {0x5A, 0x04, 0x11, 0x6F};
constexpr uint8_t CMD_TRIGGER[] = {0x5A, 0x04, 0x04, 0x62};
constexpr uint8_t CMD_GET_DATA[] = {0x5A, 0x05, 0x00, 0x07, 0x66};
constexpr uint16_t WAIT_MS = 100;
constexpr uint32_t OLDEST_REFUSED_VERSION = 20002; // 2.0.2
constexpr uint16_t STRENGTH_MIN = 100;
constexpr uint16_t STRENGTH_SATURATED = 0xFFFF;
constexpr uint16_t DIST_MAX_CM = 1200;
constexpr uint16_t DIST_MIN_CM = 10;
constexpr uint8_t SEVERITY_ERROR = 3;

uint8_t sum8(const uint8_t *b, uint8_t n)
{
    uint8_t s = 0;
    for (uint8_t i = 0; i < n; i++) {
        s = uint8_t(s + b[i]);
    }
    return s;
}
} // namespace

HK_RangeFinder_Benewake_TFMiniPlus::HK_RangeFinder_Benewake_TFMiniPlus(
    RangeFinder::RangeFinder_State &state, HK_RangeFinder_Params &params,
    HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev)
    : HK_RangeFinder_Backend(state, params), _dev(std::move(dev))
{
}

HK_RangeFinder_Backend *
HK_RangeFinder_Benewake_TFMiniPlus::detect(RangeFinder::RangeFinder_State &state,
                                           HK_RangeFinder_Params &params,
                                           HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev)
{
    if (!dev) {
        return nullptr;
    }
    // The driver takes over the device here, so deleting it after a failed init() also lets go of
    // the device.
    auto *b = new (std::nothrow) HK_RangeFinder_Benewake_TFMiniPlus(state, params, std::move(dev));
    if (b != nullptr && !b->init()) {
        delete b;
        return nullptr;
    }
    return b;
}

bool HK_RangeFinder_Benewake_TFMiniPlus::check_version()
{
    uint8_t r[7] = {};
    if (!_dev->transfer(CMD_VERSION, sizeof(CMD_VERSION), nullptr, 0)) {
        return false;
    }
    // The reply is read in a separate transfer, after the sensor has had time to prepare it.
    hal.scheduler->delay(WAIT_MS);
    if (!_dev->transfer(nullptr, 0, r, sizeof(r)) || r[0] != 0x5A || r[1] != 7 || r[2] != 1 ||
        sum8(r, 6) != r[6]) {
        return false;
    }
    // The version bytes arrive lowest part first. Version 2.0.3 gives 2 * 10000 + 0 * 100 + 3 =
    // 20003 and passes, while 2.0.2 gives 20002 and is refused.
    const uint32_t version = uint32_t(r[5]) * 10000U + uint32_t(r[4]) * 100U + r[3];
    if (version <= OLDEST_REFUSED_VERSION) {
        HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "TFMini: FW ver %u.%u.%u (need>=2.0.3)",
                                     unsigned(r[5]), unsigned(r[4]), unsigned(r[3]));
        return false;
    }
    if (hal.console != nullptr) {
        hal.console->printf("TFMiniPlus: found fw version %u.%u.%u\n", unsigned(r[5]),
                            unsigned(r[4]), unsigned(r[3]));
    }
    return true;
}

bool HK_RangeFinder_Benewake_TFMiniPlus::configure()
{
    struct Command {
        const uint8_t *bytes;
        uint8_t len;
    };
    // The order matters: the save command has to follow the settings it is meant to keep.
    const Command commands[] = {
        {CMD_FORMAT_CM, sizeof(CMD_FORMAT_CM)},
        {CMD_FRAME_RATE, sizeof(CMD_FRAME_RATE)},
        {CMD_OUTPUT_ON, sizeof(CMD_OUTPUT_ON)},
        {CMD_SAVE, sizeof(CMD_SAVE)},
    };
    for (const Command &c : commands) {
        if (!_dev->transfer(c.bytes, c.len, nullptr, 0)) {
            if (hal.console != nullptr) {
                // Byte 2 of a command is its id, so the message names the step that failed.
                hal.console->printf("TFMiniPlus: Unable to set configuration register %u\n",
                                    unsigned(c.bytes[2]));
            }
            return false;
        }
        hal.scheduler->delay(WAIT_MS);
    }
    return _dev->transfer(CMD_TRIGGER, sizeof(CMD_TRIGGER), nullptr, 0);
}

bool HK_RangeFinder_Benewake_TFMiniPlus::init()
{
    // check_version() and configure() call the scheduler's delay without testing it, so this check
    // must come first.
    if (hal.scheduler == nullptr) {
        return false;
    }
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    _dev->set_retries(0);
    // configure() runs only on accepted firmware. The result is kept rather than returned at once,
    // so that the semaphore is given back on failure too.
    const bool ok = check_version() && configure();
    if (bus_sem != nullptr) {
        (void)bus_sem->give();
    }
    if (!ok) {
        return false;
    }
    // This wait comes after the bus is released. The callback is registered only once nothing can
    // fail any more, because detect() deletes a driver whose init() failed and timer() must not
    // run on it.
    hal.scheduler->delay(WAIT_MS);
    (void)_dev->register_periodic_callback(
        PERIOD_US, FUNCTOR_BIND_MEMBER(&HK_RangeFinder_Benewake_TFMiniPlus::timer, void));
    return true;
}

uint16_t HK_RangeFinder_Benewake_TFMiniPlus::process_raw(uint16_t distance_cm,
                                                         uint16_t strength) const
{
    if (strength < STRENGTH_MIN || strength == STRENGTH_SATURATED || distance_cm > DIST_MAX_CM) {
        // For example, MAX_CM 1000 gives 1200 cm and MAX_CM 1500 gives 1600 cm, both beyond the
        // limit, so update_status() reports out of range high.
        const int32_t beyond = int32_t(max_distance_cm()) + 100;
        return uint16_t(beyond > DIST_MAX_CM ? (beyond > 65535 ? 65535 : beyond) : DIST_MAX_CM);
    }
    return distance_cm < DIST_MIN_CM ? DIST_MIN_CM : distance_cm;
}

void HK_RangeFinder_Benewake_TFMiniPlus::timer()
{
    uint8_t f[11] = {};
    // A failed transfer, a wrong header or a bad sum adds no reading; if this goes on, update()
    // reports no data after the timeout.
    if (!_dev->transfer(CMD_GET_DATA, sizeof(CMD_GET_DATA), nullptr, 0) ||
        !_dev->transfer(nullptr, 0, f, sizeof(f)) || f[0] != 0x59 || f[1] != 0x59 ||
        sum8(f, 10) != f[10]) {
        return;
    }
    const uint16_t cm = uint16_t(f[2] | uint16_t(f[3]) << 8);
    const uint16_t strength = uint16_t(f[4] | uint16_t(f[5]) << 8);
    const uint16_t reading_cm = process_raw(cm, strength);
    // Readings are stored in centimetres, which the 0.01 factor in update() relies on.
    add_reading(reading_cm);
}

void HK_RangeFinder_Benewake_TFMiniPlus::update()
{
    publish_average(0.01f, TIMEOUT_MS);
}
