/*
 * Asks a serial sonar for distance messages, checks the framing of what comes back and averages
 * the distances. update() repeats the request while no data arrives, then runs the serial base
 * class's cycle. get_reading() passes the received bytes to parse_byte(), whose state lasts
 * between calls, so a message may be split over several reads.
 */
#include "sensors/rangefinder/HK_RangeFinder_BLPing.hpp"

#include "hal/HK_HAL_System.hpp"
#include "hal/UARTDriver.hpp"

namespace {
constexpr uint8_t SYNC1 = 'B';
constexpr uint8_t SYNC2 = 'R';
constexpr uint8_t HEADER_LEN = 8;
constexpr uint8_t OUR_ID = 0;    // source id of what we send
constexpr uint8_t SENSOR_ID = 1; // destination id of what we send
} // namespace

void HK_RangeFinder_BLPing::send_message(uint16_t id, uint16_t value)
{
    // A two-byte payload: header, payload, then the sum of all before it.
    uint8_t msg[HEADER_LEN + 2 + 2] = {SYNC1,
                                       SYNC2,
                                       2,
                                       0,
                                       uint8_t(id),
                                       uint8_t(id >> 8),
                                       OUR_ID,
                                       SENSOR_ID,
                                       uint8_t(value),
                                       uint8_t(value >> 8)};
    if (_uart == nullptr || _uart->txspace() < sizeof(msg)) {
        return; // the whole message or nothing
    }
    // Covers the first ten of the twelve bytes and goes out low byte first, the same sum
    // parse_byte() checks on receipt.
    uint16_t sum = 0;
    for (size_t i = 0; i < sizeof(msg) - 2; i++) {
        sum = uint16_t(sum + msg[i]);
    }
    msg[sizeof(msg) - 2] = uint8_t(sum);
    msg[sizeof(msg) - 1] = uint8_t(sum >> 8);
    (void)_uart->write(msg, sizeof(msg));
}

void HK_RangeFinder_BLPing::init_sensor()
{
    send_message(MSG_SET_PING_INTERVAL, PING_INTERVAL_MS);
    send_message(MSG_GENERAL_REQUEST, MSG_DISTANCE_SIMPLE);
}

void HK_RangeFinder_BLPing::update()
{
    const uint32_t now_ms = HK_HAL::millis();
    // Repeating the request lets a sensor that starts late or restarts be set up again. _init_sent
    // makes the first request go out without waiting for the timeout.
    if (!has_data() && (!_init_sent || now_ms - _last_init_ms > TIMEOUT_MS)) {
        init_sensor();
        _init_sent = true;
        _last_init_ms = now_ms;
    }
    HK_RangeFinder_Backend_Serial::update();
    if (_state.status != RangeFinder::Status::Good) {
        _state.signal_quality_pct = -1;
    }
}

uint16_t HK_RangeFinder_BLPing::parse_byte(uint8_t b)
{
    // The two checksum bytes are not part of the sum they carry.
    if (_step != Step::Sum1 && _step != Step::Sum2) {
        _sum = uint16_t(_sum + b);
    }
    switch (_step) {
    case Step::Sync1:
        // Replaces the running sum, so stray bytes before a frame do not count.
        _sum = b;
        _step = b == SYNC1 ? Step::Sync2 : Step::Sync1;
        break;
    case Step::Sync2:
        // In the sequence B, B, R the second B is taken as the start, so a stray B does not cost
        // the frame behind it.
        _step = b == SYNC2 ? Step::Len1 : b == SYNC1 ? Step::Sync2 : Step::Sync1;
        if (b == SYNC1) {
            _sum = b; // a new frame may start here
        }
        break;
    case Step::Len1:
        _len = b;
        _step = Step::Len2;
        break;
    case Step::Len2:
        _len = uint16_t(_len | uint16_t(b) << 8);
        _step = Step::Id1;
        break;
    case Step::Id1:
        _id = b;
        _step = Step::Id2;
        break;
    case Step::Id2:
        _id = uint16_t(_id | uint16_t(b) << 8);
        _step = Step::Src;
        break;
    case Step::Src:
        _step = Step::Dst;
        break;
    case Step::Dst:
        _received = 0;
        // The payload step consumes a byte before it tests the length, so an empty payload has to
        // skip it.
        _step = _len == 0 ? Step::Sum1 : Step::Payload;
        break;
    case Step::Payload:
        // Bytes beyond the buffer are still counted and summed, so a long message keeps the
        // framing in step and can pass its check.
        if (_received < PAYLOAD_KEPT) {
            _payload[_received] = b;
        }
        if (++_received >= _len) {
            _step = Step::Sum1;
        }
        break;
    case Step::Sum1:
        _expected_sum = b;
        _step = Step::Sum2;
        break;
    case Step::Sum2:
        _expected_sum = uint16_t(_expected_sum | uint16_t(b) << 8);
        _step = Step::Sync1;
        if (_expected_sum == _sum) {
            // The id is returned once, on the last byte; 0 means no message completed. _payload
            // and _len hold this message only until later bytes overwrite them, so the caller must
            // use them before feeding more.
            return _id;
        }
        break;
    }
    return 0;
}

bool HK_RangeFinder_BLPing::get_reading(float &distance_m)
{
    if (_uart == nullptr) {
        return false;
    }
    float sum_cm = 0.0f;
    uint16_t count = 0;
    uint8_t buf[READ_CHUNK];
    uint16_t budget = MAX_BYTES_PER_UPDATE;
    uint16_t n;
    while ((n = read_chunk(buf, budget)) > 0) {
        for (uint16_t i = 0; i < n; i++) {
            // A distance message needs its distance and confidence bytes.
            if (parse_byte(buf[i]) == MSG_DISTANCE_SIMPLE && _len >= 5) {
                const uint32_t mm = uint32_t(_payload[0]) | uint32_t(_payload[1]) << 8 |
                                    uint32_t(_payload[2]) << 16 | uint32_t(_payload[3]) << 24;
                // Whole centimetres: 1234 mm counts as 123 cm.
                sum_cm += float(mm / 10U);
                // Capped at 100; with several messages in one call the last one's confidence
                // stands, while the distances are averaged.
                _confidence_pct = int8_t(_payload[4] > 100 ? 100 : _payload[4]);
                count++;
            }
        }
    }
    if (count == 0) {
        return false;
    }
    // Messages of 123 cm and 125 cm give 248 / 2 x 0.01 = 1.24 m.
    distance_m = sum_cm / float(count) * 0.01f;
    return true;
}
