/*
 * Requests segment distances from a lidar over Modbus and reduces each reply to its nearest
 * target. get_reading() feeds the received bytes to parse_byte(), decodes every completed reply,
 * and then decides whether to send the next request. Partial replies stay in _reply and _count
 * between calls. Valid distances are averaged over the replies of one call.
 */
#include "sensors/rangefinder/HK_RangeFinder_LeddarVu8.hpp"

#include "hal/HK_CRC.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/UARTDriver.hpp"

namespace {
constexpr uint8_t FUNCTION_READ_INPUT = 0x04;
constexpr uint8_t FIRST_REGISTER = 0x10;
constexpr uint8_t BYTE_COUNT = 0x10;
// Both the last reply and the last request older than this: ask again.
constexpr uint32_t REQUEST_INTERVAL_MS = 200;
constexpr int32_t NO_TARGET_CM = 18500;
} // namespace

uint8_t HK_RangeFinder_LeddarVu8::modbus_address() const
{
    const int8_t a = _params.address.get();
    // Address 0 is Modbus broadcast, which devices do not answer, so the default ADDR has to
    // become a real address.
    return a == 0 ? 1 : uint8_t(a);
}

void HK_RangeFinder_LeddarVu8::request_distances()
{
    uint8_t req[8] = {
        modbus_address(), FUNCTION_READ_INPUT, 0x00, FIRST_REGISTER, 0x00, SEGMENTS, 0, 0};
    const uint16_t crc = calc_crc_modbus(req, 6);
    req[6] = uint8_t(crc & 0xFF);
    req[7] = uint8_t(crc >> 8);
    _uart->write(req, sizeof(req));
    _last_request_ms = HK_HAL::millis();
    _requested = true;
}

bool HK_RangeFinder_LeddarVu8::parse_byte(uint8_t c)
{
    // The three fixed leading bytes serve as the frame header, as Modbus RTU has no start marker.
    const uint8_t expect[3] = {modbus_address(), FUNCTION_READ_INPUT, BYTE_COUNT};
    if (_count < 3 && c != expect[_count]) {
        // Out of step: this byte may begin the next reply.
        _count = 0;
        if (c != expect[0]) {
            return false;
        }
    }
    _reply[_count++] = c;
    if (_count < REPLY_LEN) {
        return false;
    }
    // Only the count is cleared: _reply stays intact for the caller, who must decode it before
    // passing in the next byte.
    _count = 0;
    const uint16_t crc = calc_crc_modbus(_reply, REPLY_LEN - 2);
    return uint8_t(crc & 0xFF) == _reply[REPLY_LEN - 2] &&
           uint8_t(crc >> 8) == _reply[REPLY_LEN - 1];
}

bool HK_RangeFinder_LeddarVu8::get_reading(float &distance_m)
{
    if (_uart == nullptr) {
        return false;
    }
    uint32_t sum_cm = 0;
    uint16_t valid = 0;
    uint16_t no_target = 0;
    uint8_t buf[READ_CHUNK];
    uint16_t budget = MAX_BYTES_PER_UPDATE;
    for (uint16_t n = read_chunk(buf, budget); n > 0; n = read_chunk(buf, budget)) {
        for (uint16_t k = 0; k < n; k++) {
            if (!parse_byte(buf[k])) {
                continue;
            }
            uint16_t shortest = 0;
            for (uint8_t s = 0; s < SEGMENTS; s++) {
                const uint16_t cm = uint16_t(uint16_t(_reply[3 + 2 * s]) << 8 | _reply[4 + 2 * s]);
                // Zero means no target in that segment, so it must not win as the minimum: 0, 420
                // and 310 give 310.
                if (cm != 0 && (shortest == 0 || cm < shortest)) {
                    shortest = cm;
                }
            }
            if (shortest == 0) {
                no_target++;
            } else {
                sum_cm += shortest;
                valid++;
            }
        }
    }
    const uint32_t now_ms = HK_HAL::millis();
    const bool replied = valid > 0 || no_target > 0;
    if (replied) {
        _last_reply_ms = now_ms;
    }
    // The first call asks at once. Testing the age of the last request as well stops a silent
    // sensor from being asked again on every update.
    if (replied || !_requested ||
        (now_ms - _last_reply_ms > REQUEST_INTERVAL_MS &&
         now_ms - _last_request_ms > REQUEST_INTERVAL_MS)) {
        request_distances();
    }
    if (valid > 0) {
        distance_m = float(sum_cm) / float(valid) * 0.01f;
        return true;
    }
    // Reached only when no reply in this call had a target; a single valid one takes precedence.
    if (no_target > 0) {
        // A maximum of 20000 cm gives 201 m, while 10000 cm gives the floor of 185 m.
        const int32_t cm = int32_t(max_distance_cm()) + 100;
        distance_m = float(cm > NO_TARGET_CM ? cm : NO_TARGET_CM) * 0.01f;
        return true;
    }
    return false;
}
