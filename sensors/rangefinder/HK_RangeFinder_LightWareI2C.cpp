/*
 * Detects and polls a lidar over I2C that speaks either a text or a legacy register protocol.
 * detect() builds the backend and runs init(), which tries the text set-up first and the legacy
 * one second, then registers timer() as a periodic callback. timer() reads one distance by the
 * protocol found and leaves the result in _pending under the lock. update() takes it from there
 * and publishes it to _state. In the text protocol each read collects the answer to the request
 * sent before it, so a request must be outstanding when polling begins.
 */
#include "sensors/rangefinder/HK_RangeFinder_LightWareI2C.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/Semaphore.hpp"
#include "hal/UARTDriver.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace {
// Legacy register protocol.
constexpr uint8_t REG_DISTANCE = 0x00;    // 2 bytes BE cm, bit 15: out of range
constexpr uint8_t REG_LOST_SIGNAL = 0x16; // lost-signal confirmations, read
constexpr uint8_t REG_LOST_SIGNAL_W = 0x17;
constexpr uint8_t LOST_SIGNAL_COUNT[2] = {0x00, 0x14};

// Text protocol.
constexpr char DISTANCE_REQUEST[] = "$1ldl,1\r\n";
constexpr char DISTANCE_PREFIX[] = "ldl,1:";
constexpr size_t DISTANCE_REPLY_LEN = 15;
constexpr size_t REPLY_MIN = 2;
constexpr size_t REPLY_MAX = 32;
constexpr uint8_t FIRST_BYTE_POLLS = 50; // 1 ms apart
constexpr uint8_t REPLY_READ_TRIES = 10; // 1 ms apart
constexpr size_t VERSION_READ_LEN = 16;

// Set-up exchanges that must be answered exactly, in order.
struct Exchange {
    const char *command;
    const char *reply;
};
constexpr Exchange REQUIRED[] = {
    {"#LC,20\r\n", "lc:20"},     {"#LO,0.00\r\n", "lo:0.00"}, {"#LM,7\r\n", "lm:7"},
    {"#LB,0.00\r\n", "lb:0.00"}, {"#SU,1\r\n", "su:1"},       {"#LF,1\r\n", "lf:1"},
};
} // namespace

HK_RangeFinder_LightWareI2C::HK_RangeFinder_LightWareI2C(RangeFinder::RangeFinder_State &state,
                                                         HK_RangeFinder_Params &params,
                                                         HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev)
    : HK_RangeFinder_Backend(state, params), _dev(std::move(dev))
{
}

HK_RangeFinder_Backend *HK_RangeFinder_LightWareI2C::detect(RangeFinder::RangeFinder_State &state,
                                                            HK_RangeFinder_Params &params,
                                                            HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev)
{
    if (!dev) {
        return nullptr;
    }
    // The backend takes over the device. init() registers the callback only once it has succeeded,
    // so deleting the backend after a failure leaves no callback pointing at it.
    auto *b = new (std::nothrow) HK_RangeFinder_LightWareI2C(state, params, std::move(dev));
    if (b != nullptr && !b->init()) {
        delete b;
        return nullptr;
    }
    return b;
}

uint16_t HK_RangeFinder_LightWareI2C::out_of_range_cm() const
{
    const int32_t cm = int32_t(max_distance_cm()) + 100;
    // Clamped to fit the 16-bit distance: a maximum of 65500 cm gives 65535 rather than a wrapped
    // 64.
    return uint16_t(cm < 0 ? 0 : cm > 65535 ? 65535 : cm);
}

bool HK_RangeFinder_LightWareI2C::write_text(const char *text)
{
    return _dev->transfer(reinterpret_cast<const uint8_t *>(text), uint32_t(strlen(text)), nullptr,
                          0);
}

bool HK_RangeFinder_LightWareI2C::wait_reply(uint8_t first2[2])
{
    for (uint8_t i = 0; i < FIRST_BYTE_POLLS; i++) {
        // A zero first byte counts as no answer yet, so polling goes on.
        if (_dev->read(first2, 2) && first2[0] != 0) {
            return true;
        }
        hal.scheduler->delay(1);
    }
    return false;
}

bool HK_RangeFinder_LightWareI2C::exchange(const char *command, const char *reply)
{
    const size_t len = strlen(reply);
    // The lower limit allows the two-byte comparison below, and the upper one keeps the full read
    // within buf.
    if (len < REPLY_MIN || len > REPLY_MAX || !write_text(command)) {
        return false;
    }
    uint8_t first2[2] = {};
    if (!wait_reply(first2) || first2[0] != uint8_t(reply[0]) || first2[1] != uint8_t(reply[1])) {
        return false;
    }
    uint8_t buf[REPLY_MAX] = {};
    for (uint8_t i = 0; i < REPLY_READ_TRIES; i++) {
        // Reads the reply again from its first character, as the two polled bytes are part of the
        // comparison too.
        if (_dev->read(buf, uint32_t(len)) && buf[0] != 0) {
            return memcmp(buf, reply, len) == 0;
        }
        hal.scheduler->delay(1);
    }
    return false;
}

// Only reports the version on the console; a failure here does not affect detection.
void HK_RangeFinder_LightWareI2C::read_version()
{
    if (!write_text("?P\r\n")) {
        return;
    }
    uint8_t first2[2] = {};
    if (!wait_reply(first2) || first2[0] != 'p' || first2[1] != ':') {
        return;
    }
    // The extra byte stays zero, so the scan below ends even when the reply fills the whole read.
    char buf[VERSION_READ_LEN + 1] = {};
    if (!_dev->read(reinterpret_cast<uint8_t *>(buf), VERSION_READ_LEN)) {
        return;
    }
    // The version runs from after "p:" to the end of the line.
    char *version = buf + 2;
    for (char *c = version; *c != '\0'; c++) {
        if (*c == '\r' || *c == '\n' || uint8_t(*c) < 0x20 || uint8_t(*c) > 0x7E) {
            *c = '\0';
            break;
        }
    }
    if (version[0] != '\0' && hal.console != nullptr) {
        hal.console->printf("SF20 Lidar version %s\n", version);
    }
}

bool HK_RangeFinder_LightWareI2C::init_text()
{
    read_version();
    // Streaming off and the serial port's output off; older firmware may
    // not know them, so their answers are not required.
    (void)exchange("#CT,0\r\n", "ct:0");
    (void)exchange("#SC,0\r\n", "sc:0");
    // The first wrong or missing answer gives up the text protocol. A device that accepts writes
    // but stays silent costs about 200 ms of delays by then: 50 each for the version, the two
    // optional commands and the first required one.
    for (const Exchange &e : REQUIRED) {
        if (!exchange(e.command, e.reply)) {
            return false;
        }
    }
    // Primes the polling: the first read_text() collects the answer to this request.
    if (!write_text(DISTANCE_REQUEST)) {
        return false;
    }
    if (hal.console != nullptr) {
        hal.console->printf("Found SF20 native Lidar\n");
    }
    return true;
}

bool HK_RangeFinder_LightWareI2C::init_legacy()
{
    uint8_t v[2] = {};
    if (!_dev->read_registers(REG_LOST_SIGNAL, v, 2)) {
        return false;
    }
    // The register is written only when it does not hold the wanted count already.
    if (v[0] != LOST_SIGNAL_COUNT[0] || v[1] != LOST_SIGNAL_COUNT[1]) {
        const uint8_t w[3] = {REG_LOST_SIGNAL_W, LOST_SIGNAL_COUNT[0], LOST_SIGNAL_COUNT[1]};
        if (!_dev->transfer(w, 3, nullptr, 0)) {
            return false;
        }
    }
    if (hal.console != nullptr) {
        hal.console->printf("Found SF20 legacy Lidar\n");
    }
    return true;
}

bool HK_RangeFinder_LightWareI2C::init()
{
    if (hal.scheduler == nullptr) {
        return false;
    }
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    // Held over both set-up attempts, so other users of the bus cannot come between a command and
    // its reply.
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    bool ok = init_text();
    if (!ok) {
        ok = init_legacy();
        // Settled before the callback is registered, since timer() picks the protocol by it.
        _legacy = ok;
    }
    if (bus_sem != nullptr) {
        (void)bus_sem->give();
    }
    if (!ok) {
        if (hal.console != nullptr) {
            hal.console->printf("SF20 not found\n");
        }
        return false;
    }
    (void)_dev->register_periodic_callback(
        PERIOD_US, FUNCTOR_BIND_MEMBER(&HK_RangeFinder_LightWareI2C::timer, void));
    return true;
}

// Parses the number by hand into whole centimetres, without floating point. "ldl,1:12.3" gives 12
// * 100 + 30 = 1230. At least one digit before the point is required and at most two after it;
// other text is refused. distance_cm is written only on success.
bool HK_RangeFinder_LightWareI2C::parse_text_reply(const char *reply, size_t len,
                                                   uint16_t &distance_cm) const
{
    const size_t prefix = sizeof(DISTANCE_PREFIX) - 1;
    if (len < prefix || memcmp(reply, DISTANCE_PREFIX, prefix) != 0) {
        return false;
    }
    size_t i = prefix;
    // The end of the buffer, a line end or a zero byte all close the number.
    auto at_end = [&](size_t k) {
        return k >= len || reply[k] == '\r' || reply[k] == '\n' || reply[k] == '\0';
    };
    // The sensor's "-1.00" is a valid answer meaning out of range, so it yields a distance beyond
    // the maximum instead of a failure.
    if (len - i >= 5 && memcmp(reply + i, "-1.00", 5) == 0 && at_end(i + 5)) {
        distance_cm = out_of_range_cm();
        return true;
    }
    uint32_t whole_m = 0;
    uint8_t digits = 0;
    while (!at_end(i) && reply[i] >= '0' && reply[i] <= '9') {
        whole_m = whole_m * 10U + uint32_t(reply[i] - '0');
        // Stopping here also keeps a long run of digits from overflowing whole_m.
        if (whole_m > 655U) {
            return false; // more than the centimetre range holds
        }
        digits++;
        i++;
    }
    uint32_t frac_cm = 0;
    uint8_t decimals = 0;
    if (!at_end(i) && reply[i] == '.') {
        i++;
        while (!at_end(i) && reply[i] >= '0' && reply[i] <= '9') {
            if (++decimals > 2) {
                return false;
            }
            frac_cm = frac_cm * 10U + uint32_t(reply[i] - '0');
            i++;
        }
        // A single decimal is tenths of a metre: ".3" is 30 cm.
        if (decimals == 1) {
            frac_cm *= 10U;
        }
    }
    if (digits == 0 || !at_end(i)) {
        return false;
    }
    const uint32_t cm = whole_m * 100U + frac_cm;
    // Still needed after the check on whole metres: 655.35 fits, 655.36 does not.
    if (cm > 65535U) {
        return false;
    }
    distance_cm = uint16_t(cm);
    return true;
}

bool HK_RangeFinder_LightWareI2C::read_text(uint16_t &distance_cm)
{
    char buf[DISTANCE_REPLY_LEN] = {};
    // This is the answer to the previous request. The next request goes out even if the read or
    // the parsing failed, so one bad reply does not stop the polling.
    const bool ok = _dev->read(reinterpret_cast<uint8_t *>(buf), DISTANCE_REPLY_LEN) &&
                    parse_text_reply(buf, DISTANCE_REPLY_LEN, distance_cm);
    (void)write_text(DISTANCE_REQUEST);
    return ok;
}

bool HK_RangeFinder_LightWareI2C::read_legacy(uint16_t &distance_cm)
{
    uint8_t b[2] = {};
    if (!_dev->read_registers(REG_DISTANCE, b, 2)) {
        return false;
    }
    // With bit 15 as the flag, distances reach 32767 cm; bytes 0x01 0xF4 are 500 cm.
    distance_cm = (b[0] & 0x80U) != 0 ? out_of_range_cm() : uint16_t(uint16_t(b[0]) << 8 | b[1]);
    return true;
}

void HK_RangeFinder_LightWareI2C::timer()
{
    uint16_t cm = 0;
    const bool ok = _legacy ? read_legacy(cm) : read_text(cm);
    const uint32_t now_ms = HK_HAL::millis();
    lock();
    // Each run replaces the previous result, so update() sees only the latest one, and a failure
    // displaces a reading not yet taken.
    _pending.have_reading = ok;
    _pending.failed = !ok;
    _pending.distance_cm = cm;
    _pending.time_ms = now_ms;
    unlock();
}

void HK_RangeFinder_LightWareI2C::update()
{
    lock();
    const Pending p = _pending;
    // Emptied once taken, so a result is published once. With neither flag set, the update leaves
    // _state untouched.
    _pending = Pending{};
    unlock();
    if (p.have_reading) {
        _state.distance_m = float(p.distance_cm) * 0.01f;
        // The time of the bus read, not of this update, so the reading's age stays true.
        _state.last_reading_ms = p.time_ms;
        update_status();
    } else if (p.failed) {
        set_status(RangeFinder::Status::NoData);
    }
}
