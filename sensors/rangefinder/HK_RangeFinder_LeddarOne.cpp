/*
 * Polls a lidar over Modbus with a small state machine that advances on each get_reading() call
 * and does not block for the reply. INIT flushes, SEND_REQUEST asks, WAIT_RESPONSE looks for the
 * first bytes and RESPONSE collects them until parse_reply() can judge the whole reply. _len is 0
 * whenever a request is sent, so a reply is stored from the start of _buf.
 */
#include "sensors/rangefinder/HK_RangeFinder_LeddarOne.hpp"

#include "hal/HK_CRC.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/UARTDriver.hpp"

namespace {
// Address 1, read input registers (4) from 20 (0x14), ten of them, CRC.
constexpr uint8_t REQUEST[] = {0x01, 0x04, 0x00, 0x14, 0x00, 0x0A, 0x30, 0x09};
constexpr uint8_t FUNCTION_READ_INPUT = 0x04;
constexpr uint8_t DETECTIONS_BYTE = 10;
constexpr uint8_t DETECTIONS_MAX = 3;
// Without an answer (or the rest of one) for this long, ask again.
constexpr uint32_t RESPONSE_TIMEOUT_MS = 200;
} // namespace

void HK_RangeFinder_LeddarOne::restart()
{
    // With nothing collected the request can be repeated directly; a partial or bad reply needs
    // INIT to flush the port and clear _len.
    _state_machine = _len == 0 ? State::SEND_REQUEST : State::INIT;
}

bool HK_RangeFinder_LeddarOne::parse_reply(float &distance_m) const
{
    if (_buf[1] != FUNCTION_READ_INPUT) {
        return false;
    }
    const uint16_t crc = calc_crc_modbus(_buf, REPLY_LEN - 2);
    if (uint8_t(crc & 0xFF) != _buf[REPLY_LEN - 2] || uint8_t(crc >> 8) != _buf[REPLY_LEN - 1]) {
        return false;
    }
    const uint8_t detections = _buf[DETECTIONS_BYTE];
    // The upper limit also bounds the loop below: for the third detection it reads bytes 19 and
    // 20, still ahead of the CRC.
    if (detections < 1 || detections > DETECTIONS_MAX) {
        return false;
    }
    uint32_t sum_mm = 0;
    for (uint8_t k = 0; k < detections; k++) {
        sum_mm += uint32_t(_buf[11 + 4 * k]) << 8 | _buf[12 + 4 * k];
    }
    // Detections at 1000 and 2000 mm give 1.5 m.
    distance_m = float(sum_mm) / float(detections) * 0.001f;
    return true;
}

bool HK_RangeFinder_LeddarOne::get_reading(float &distance_m)
{
    if (_uart == nullptr) {
        return false;
    }
    const uint32_t now_ms = HK_HAL::millis();
    // INIT, SEND_REQUEST and WAIT_RESPONSE run on into each other, so one call can flush, ask and
    // look for an answer.
    if (_state_machine == State::INIT) {
        (void)_uart->discard_input();
        _len = 0;
        _state_machine = State::SEND_REQUEST;
    }
    if (_state_machine == State::SEND_REQUEST) {
        _uart->write(REQUEST, sizeof(REQUEST));
        _last_sending_ms = now_ms;
        _state_machine = State::WAIT_RESPONSE;
    }
    if (_state_machine == State::WAIT_RESPONSE) {
        if (_uart->available() > 0) {
            _last_available_ms = now_ms;
            _state_machine = State::RESPONSE;
        } else if (now_ms - _last_sending_ms > RESPONSE_TIMEOUT_MS) {
            restart();
        }
        return false;
    }
    // Collecting the reply.
    const uint32_t avail = _uart->available();
    if (avail == 0) {
        restart(); // no bytes while the reply is short
        return false;
    }
    // This check keeps the read below within the free part of _buf.
    if (avail > uint32_t(REPLY_LEN - _len)) {
        _state_machine = State::INIT; // more than a reply: flush and start over
        return false;
    }
    const ssize_t n = _uart->read(_buf + _len, uint16_t(avail));
    if (n > 0) {
        _len = uint8_t(_len + n);
    }
    if (_len < REPLY_LEN) {
        // Measured from when the first bytes were seen, not from the latest ones, so a slow
        // trickle does not extend the wait.
        if (now_ms - _last_available_ms > RESPONSE_TIMEOUT_MS) {
            restart();
        }
        return false;
    }
    const bool ok = parse_reply(distance_m);
    if (ok) {
        _len = 0;
        _state_machine = State::INIT;
        return true;
    }
    restart();
    return false;
}
