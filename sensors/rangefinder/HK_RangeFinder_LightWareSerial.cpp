/*
 * Turns the bytes of a serial port into one averaged distance per call and asks the sensor for the
 * next one. get_reading feeds each byte to the text parser, the two-byte parser or, while the
 * protocol is undecided, both, then settles the protocol and sends the request. Partly received
 * readings stay in members, so one split over two calls is still completed.
 */
#include "sensors/rangefinder/HK_RangeFinder_LightWareSerial.hpp"

#include "hal/HK_HAL_System.hpp"
#include "hal/UARTDriver.hpp"

#include <cstdint>
#include <cstdlib>

namespace {
// Distances the sensors send when the return is lost, cm.
constexpr int32_t LOST_SIGNAL_CM[] = {13000, 16000, 23000, 25000};
// Both "www" and readings older than this: send "www" again.
constexpr uint32_t REINIT_MS = 1000;
// Floats below this are negative (single-precision epsilon).
constexpr float NEGATIVE_M = -1.1920929e-7f;
} // namespace

bool HK_RangeFinder_LightWareSerial::is_lost_signal_distance(int32_t distance_cm) const
{
    // A configured range that reaches a marker value makes it a real distance: with a maximum of
    // 10000 cm, 13000 is a lost signal, but with 13000 it is below 13099 and is kept.
    if (distance_cm <= int32_t(max_distance_cm()) + 99) {
        return false;
    }
    for (int32_t v : LOST_SIGNAL_CM) {
        if (distance_cm == v) {
            return true;
        }
    }
    return false;
}

bool HK_RangeFinder_LightWareSerial::get_reading(float &distance_m)
{
    if (_uart == nullptr) {
        return false;
    }
    float sum_m = 0.0f;
    uint16_t valid = 0;
    uint16_t invalid = 0;
    uint8_t buf[READ_CHUNK];
    uint16_t budget = MAX_BYTES_PER_UPDATE;
    for (uint16_t n = read_chunk(buf, budget); n > 0; n = read_chunk(buf, budget)) {
        for (uint16_t k = 0; k < n; k++) {
            const uint8_t c = buf[k];
            if (_protocol != Protocol::BINARY) {
                if (c == '\r') {
                    // The length is at most 9 here, so the terminator stays inside the buffer.
                    _linebuf[_linebuf_len] = 0;
                    const float m = strtof(_linebuf, nullptr);
                    _linebuf_len = 0;
                    // Whole cm of a non-negative reading (nine characters stay
                    // finite); beyond 10^7 m no lost-signal value can match.
                    const bool negative = !(m >= NEGATIVE_M);
                    // "130.00" becomes 13000 and can match a marker; the 10^7 limit keeps the
                    // product within int32_t.
                    const int32_t cm = !negative && m < 1.0e7f ? int32_t(m * 100.0f) : INT32_MAX;
                    if (negative || is_lost_signal_distance(cm)) {
                        invalid++;
                    } else {
                        sum_m += m;
                        valid++;
                        // Counting stops at 11, which is enough for the choice and keeps the
                        // uint8_t from wrapping.
                        if (_valid_count_ascii <= PROTOCOL_CHOICE_COUNT) {
                            _valid_count_ascii++;
                        }
                    }
                } else if ((c >= '0' && c <= '9') || c == '.' || c == '-') {
                    _linebuf[_linebuf_len++] = char(c);
                    if (_linebuf_len == LINE_MAX) {
                        _linebuf_len = 0;
                    }
                }
            }
            // Not an else branch: an undecided driver runs this parser on the same byte too. Plain
            // text has bit 7 clear, so it never forms a pair here.
            if (_protocol != Protocol::ASCII) {
                if ((c & 0x80) != 0) {
                    _high_byte = c;
                    _high_byte_received = true;
                } else {
                    if (_high_byte_received) {
                        // Bytes 0x84 0x52 give 4 * 128 + 82 = 594 cm.
                        const int32_t cm = int32_t((_high_byte & 0x7F) << 7 | c);
                        if (is_lost_signal_distance(cm)) {
                            invalid++;
                        } else {
                            sum_m += float(cm) * 0.01f;
                            valid++;
                            if (_valid_count_binary <= PROTOCOL_CHOICE_COUNT) {
                                _valid_count_binary++;
                            }
                        }
                    }
                    // A low byte uses up the high byte, so a stray second low byte is dropped and
                    // the parser falls back into step.
                    _high_byte_received = false;
                }
            }
        }
    }
    if (_protocol == Protocol::UNKNOWN) {
        if (_valid_count_binary > PROTOCOL_CHOICE_COUNT) {
            _protocol = Protocol::BINARY;
        } else if (_valid_count_ascii > PROTOCOL_CHOICE_COUNT) {
            _protocol = Protocol::ASCII;
        }
    }
    send_request();
    // One valid reading is enough: lost-signal readings in the same call are ignored, not averaged
    // in.
    if (valid > 0) {
        distance_m = sum_m / float(valid);
        _no_signal = false;
        return true;
    }
    if (invalid > 0) {
        // A maximum of 5000 cm gives 5100, raised to 10000 (100 m); 12000 gives 12100 (121 m).
        int32_t cm = int32_t(max_distance_cm()) + 100;
        cm = cm < 10000 ? 10000 : cm;
        cm = cm > 65535 ? 65535 : cm;
        distance_m = float(cm) * 0.01f;
        _no_signal = true;
        return true;
    }
    return false;
}

void HK_RangeFinder_LightWareSerial::send_request()
{
    const uint32_t now_ms = HK_HAL::millis();
    // Both ages must pass the limit, so a sensor that keeps delivering gets only 'd', and a silent
    // one gets "www" about once a second with 'd' in between. The unsigned differences stay right
    // when the millisecond counter wraps.
    if (!_init_sent ||
        (now_ms - _last_init_ms > REINIT_MS && now_ms - _state.last_reading_ms > REINIT_MS)) {
        _uart->write("www\r\n");
        _last_init_ms = now_ms;
        _init_sent = true;
    } else {
        _uart->write(uint8_t('d'));
    }
}
