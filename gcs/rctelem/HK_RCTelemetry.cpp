/*
 * Chooses which telemetry packet a link sends next, and keeps the status texts waiting to go out.
 * Each scheduler run updates the slot rate, lets the sensor and estimator checks queue warnings,
 * and then compares the entries that the derived class registered through setup_wfq_scheduler. The
 * winner is stamped and handed to the derived class's process_packet. The text ring is shared
 * between threads and is touched only under _text_sem, while the scheduler entries have no lock
 * and belong to the link's thread.
 */
#include "gcs/rctelem/HK_RCTelemetry.hpp"
#include "hal/WithSemaphore.hpp"

#include <cstdio>
#include <cstring>

namespace {

// SYS_STATUS sensor bits, in the order their warnings are given.
struct SensorWarning {
    uint32_t bit;
    const char *text;
};
const SensorWarning SENSOR_WARNINGS[] = {
    {32u, "Bad GPS Health"},     // GPS
    {1u, "Bad Gyro Health"},     // 3-D gyro
    {2u, "Bad Accel Health"},    // 3-D accelerometer
    {4u, "Bad Compass Health"},  // 3-D magnetometer
    {8u, "Bad Baro Health"},     // absolute pressure
    {256u, "Bad LiDAR Health"},  // laser position
    {64u, "Bad OptFlow Health"}, // optical flow
    {4194304u, "Bad or No Terrain Data"},
    {1048576u, "Geofence Breach"},
    {2097152u, "Bad AHRS"},
    {65536u, "No RC Receiver"},
    {16777216u, "Bad Logging"},
};

} // namespace

HK_RCTelemetry::HK_RCTelemetry(HK_RCTelemetryState &state) : _state(state)
{
    _text_sem = state.new_semaphore();
}

HK_RCTelemetry::~HK_RCTelemetry()
{
    delete _text_sem;
}

bool HK_RCTelemetry::init()
{
    const char *fw = _state.firmware_string();
    const char *frame = _state.frame_string();
    // Room for 50 characters and the terminator; snprintf cuts a longer version text.
    char text[TEXT_LEN + 1];
    if (frame != nullptr) {
        snprintf(text, sizeof(text), "%s %s", fw, frame);
    } else {
        snprintf(text, sizeof(text), "%s", fw);
    }
    queue_message(SEVERITY_INFO, text);
    // A virtual call into the derived class, so init must run on the finished object and not from
    // this class's constructor.
    setup_wfq_scheduler();
    return true;
}

void HK_RCTelemetry::add_scheduler_entry(uint32_t weight_ms, uint32_t min_period_ms)
{
    if (_num_entries >= MAX_PACKET_KINDS) {
        return;
    }
    // A last-sent time of 0 makes a new kind look as if it has waited for the whole clock reading.
    _entries[_num_entries] = Entry{0, weight_ms, min_period_ms};
    _num_entries++;
}

void HK_RCTelemetry::set_weight(uint8_t i, uint32_t weight_ms)
{
    if (i < _num_entries) {
        _entries[i].weight_ms = weight_ms;
    }
}

void HK_RCTelemetry::set_min_period(uint8_t i, uint32_t min_period_ms)
{
    if (i < _num_entries) {
        _entries[i].min_period_ms = min_period_ms;
    }
}

void HK_RCTelemetry::set_last_sent(uint8_t i, uint32_t ms)
{
    if (i < _num_entries) {
        _entries[i].last_sent_ms = ms;
    }
}

void HK_RCTelemetry::update_avg_packet_rate()
{
    const uint32_t now_ms = _state.millis();
    // Counts scheduler runs, including those that send nothing.
    _packet_count++;
    if (now_ms - _rate_second_start_ms > 1000) {
        if (_avg_packet_rate == 0) {
            _avg_packet_rate = _packet_count;
        }
        // Each window of just over a second moves the average a quarter of the way: 40 with a new
        // count of 20 gives 30 + 5 = 35. The first count is taken whole, and fractions are cut
        // off.
        _avg_packet_rate = uint16_t(float(_avg_packet_rate) * 0.75f + float(_packet_count) * 0.25f);
        _rate_second_start_ms = now_ms;
        _packet_count = 0;
    }
}

uint8_t HK_RCTelemetry::run_wfq_scheduler(bool limit_rate)
{
    update_avg_packet_rate();
    if (_avg_packet_rate > _max_packet_rate) {
        _max_packet_rate = _avg_packet_rate;
    }
    // Both checks come before the queue is examined, so a warning queued now already counts for
    // this slot.
    check_sensor_status_flags();
    check_ekf_status();

    const bool queue_empty = text_queue_empty();
    adjust_packet_weight(queue_empty);

    const uint32_t now_ms = _state.millis();
    uint8_t best = NO_PACKET;
    // Below any real delay, so even a kind with delay 0 can be chosen.
    float best_delay = -1.0f;
    for (uint8_t i = 0; i < _num_entries; i++) {
        const Entry &e = _entries[i];
        const uint32_t since_ms = now_ms - e.last_sent_ms;
        // After 200 ms a weight of 50 gives 4.0 and a weight of 550 about 0.36, so a smaller
        // weight means more frequent turns. Weight 0 gives delay 0 and avoids the division.
        const float delay = e.weight_ms > 0 ? float(since_ms) / float(e.weight_ms) : 0.0f;
        if (delay < best_delay) {
            continue;
        }
        if (limit_rate && since_ms < e.min_period_ms) {
            continue;
        }
        if ((_disabled_mask & (1u << i)) != 0 || !is_packet_ready(i, queue_empty)) {
            continue;
        }
        best = i;
        best_delay = delay;
    }
    if (best == NO_PACKET) {
        return NO_PACKET;
    }
    // Stamped whether or not process_packet builds anything, so a kind with nothing to say still
    // waits for its next turn.
    _entries[best].last_sent_ms = now_ms;
    process_packet(best);
    return best;
}

bool HK_RCTelemetry::process_scheduler_entry(uint8_t packet)
{
    // Bypasses the queueing: no minimum period is checked and no send time is stamped. The index
    // test also keeps the shift below 32.
    if (packet >= _num_entries || (_disabled_mask & (1u << packet)) != 0) {
        return false;
    }
    if (!is_packet_ready(packet, text_queue_empty())) {
        return false;
    }
    process_packet(packet);
    return true;
}

bool HK_RCTelemetry::text_queue_empty()
{
    WITH_SEMAPHORE(_text_sem);
    // A text being sent in pieces counts as waiting even after it has left the ring.
    return !_text_in_progress && _text_count == 0;
}

void HK_RCTelemetry::queue_message(uint8_t severity, const char *text)
{
    // Zero-filled, so a text shorter than 50 characters ends in a null byte.
    Text rec{};
    rec.severity = severity;
    // Not terminated when it fills the record.
    for (uint8_t i = 0; i < TEXT_LEN && text[i] != '\0'; i++) {
        rec.text[i] = text[i];
    }
    WITH_SEMAPHORE(_text_sem);
    if (_text_count == TEXT_QUEUE_LEN) {
        // Dropping the oldest frees the slot written next: with head 3 and five texts, head
        // becomes 4 and count 4, and the new text goes to (4 + 4) % 5 = 3.
        _text_head = uint8_t((_text_head + 1) % TEXT_QUEUE_LEN);
        _text_count--;
    }
    _texts[(_text_head + _text_count) % TEXT_QUEUE_LEN] = rec;
    _text_count++;
}

uint8_t HK_RCTelemetry::queued_texts()
{
    WITH_SEMAPHORE(_text_sem);
    return _text_count;
}

bool HK_RCTelemetry::pop_text(Text &out)
{
    WITH_SEMAPHORE(_text_sem);
    if (_text_count == 0) {
        // On an empty queue out is left unchanged.
        return false;
    }
    out = _texts[_text_head];
    _text_head = uint8_t((_text_head + 1) % TEXT_QUEUE_LEN);
    _text_count--;
    return true;
}

void HK_RCTelemetry::check_sensor_status_flags()
{
    const uint32_t now_ms = _state.millis();
    // The timer restarts only when a warning is queued, so while all is well each run looks again
    // and a new fault is reported at once.
    if (now_ms - _last_health_warning_ms < HEALTH_CHECK_PERIOD_MS) {
        return;
    }
    uint32_t present = 0, enabled = 0, healthy = 0;
    if (!_state.sensor_flags(present, enabled, healthy)) {
        return;
    }
    // Only sensors both present and enabled can fail: present 33, enabled 33 and healthy 1 leave
    // 32, the GPS bit.
    const uint32_t failing = present & enabled & ~healthy;
    for (const SensorWarning &w : SENSOR_WARNINGS) {
        if ((failing & w.bit) != 0) {
            queue_message(SEVERITY_CRITICAL, w.text);
            _last_health_warning_ms = now_ms;
            // One warning per period: while an earlier table entry keeps failing, later ones are
            // not reported.
            return;
        }
    }
}

void HK_RCTelemetry::check_ekf_status()
{
    const uint32_t now_ms = _state.millis();
    if (now_ms - _last_variance_warning_ms < VARIANCE_CHECK_PERIOD_MS) {
        return;
    }
    const HK_RCTelemetryState::Variances v = _state.variances();
    if (!v.valid) {
        return;
    }
    const struct {
        float value;
        const char *text;
    } checks[] = {
        {v.velocity, "Error velocity variance"},       {v.pos_horiz, "Error pos horiz variance"},
        {v.pos_vert, "Error pos vert variance"},       {v.compass, "Error compass variance"},
        {v.terrain_alt, "Error terrain alt variance"},
    };
    for (const auto &c : checks) {
        // Unlike the sensor check this reports each variance over the limit in the same round. A
        // NaN compares false and gives no text.
        if (c.value >= VARIANCE_LIMIT) {
            queue_message(SEVERITY_CRITICAL, c.text);
            _last_variance_warning_ms = now_ms;
        }
    }
}
