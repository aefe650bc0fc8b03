// GCS_MAVLINK's message intervals: the ten interval buckets filled from the
// SRn_ stream rates, the MAVLink id map, and the requests that change them
// (REQUEST_DATA_STREAM, SET_ / GET_MESSAGE_INTERVAL, REQUEST_MESSAGE). The
// send cycle itself is in GCS_MAVLINK.cpp.
#include "core/mainloop/HK_Scheduler.hpp"
#include "gcs/GCS.hpp"
#include "gcs/GCS_MAVLINK.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"

namespace {

// The hk_id values here and in the stream lists are literal numbers that are later cast to
// hk_message, so renumbering that enum means changing these tables with it.
struct IdMap {
    uint32_t mavlink_id;
    uint8_t hk_id;
};

// MAVLink id -> hk_message, looked up in order.
const IdMap MAVLINK_ID_TO_HK_MESSAGE[] = {
    {0, 0},    {30, 1},   {31, 2},   {33, 3},   {1, 4},      {125, 5},  {152, 6},    {62, 7},
    {42, 8},   {74, 9},   {36, 10},  {65, 11},  {35, 12},    {27, 13},  {26, 14},    {116, 15},
    {129, 16}, {29, 17},  {137, 18}, {143, 19}, {24, 20},    {127, 21}, {124, 22},   {128, 23},
    {2, 24},   {34, 25},  {22, 29},  {162, 30}, {163, 31},   {178, 34}, {165, 35},   {168, 36},
    {173, 37}, {132, 38}, {133, 39}, {181, 40}, {180, 41},   {259, 42}, {260, 43},   {271, 44},
    {262, 45}, {100, 49}, {191, 50}, {192, 51}, {193, 52},   {32, 53},  {194, 54},   {241, 55},
    {226, 56}, {46, 58},  {87, 59},  {85, 60},  {246, 61},   {147, 62}, {11020, 63}, {11030, 65},
    {49, 66},  {242, 67}, {245, 69}, {148, 70}, {11038, 74}, {83, 79},
};

// Members of each stream, in GCS_MAVLINK_Parameters order.
const uint8_t STREAM_RAW_SENSORS[] = {13, 15, 16, 17, 18, 19};
// No id stands in two of these lists. If one did, the stream initialised last would set its
// interval, while get_default_interval_for_hk_message would report the stream that comes first in
// DEFAULT_STREAM_ENTRIES.
const uint8_t STREAM_EXTENDED_STATUS[] = {4, 5, 6, 8, 20, 21, 22, 23, 7, 30, 59};
const uint8_t STREAM_RC_CHANNELS[] = {10, 11, 12};
const uint8_t STREAM_RAW_CONTROLLER[] = {25};
const uint8_t STREAM_POSITION[] = {3, 53};
const uint8_t STREAM_EXTRA1[] = {1, 34, 54};
const uint8_t STREAM_EXTRA2[] = {9};
const uint8_t STREAM_EXTRA3[] = {31, 36, 37, 38, 24, 62, 49, 51, 50, 52, 55, 56, 57, 65};
const uint8_t STREAM_PARAMS[] = {29};
const uint8_t STREAM_ADSB[] = {61};

#define HK_STREAM(s, members)                                                                      \
    {                                                                                              \
        GCS_MAVLINK_Parameters::s, members, uint8_t(sizeof(members))                               \
    }
const GCS_MAVLINK::stream_entries DEFAULT_STREAM_ENTRIES[] = {
    HK_STREAM(STREAM_RAW_SENSORS, STREAM_RAW_SENSORS),
    HK_STREAM(STREAM_EXTENDED_STATUS, STREAM_EXTENDED_STATUS),
    HK_STREAM(STREAM_POSITION, STREAM_POSITION),
    HK_STREAM(STREAM_RAW_CONTROLLER, STREAM_RAW_CONTROLLER),
    HK_STREAM(STREAM_RC_CHANNELS, STREAM_RC_CHANNELS),
    HK_STREAM(STREAM_EXTRA1, STREAM_EXTRA1),
    HK_STREAM(STREAM_EXTRA2, STREAM_EXTRA2),
    HK_STREAM(STREAM_EXTRA3, STREAM_EXTRA3),
    HK_STREAM(STREAM_ADSB, STREAM_ADSB),
    HK_STREAM(STREAM_PARAMS, STREAM_PARAMS),
};
#undef HK_STREAM

// Stays below 65536 so that the 16-bit elapsed times in the bucket code can still exceed it.
constexpr uint16_t MAX_INTERVAL_MS = 60000;

} // namespace

// ---- bit sets

void GCS_MAVLINK::hk_bitmask::set(uint8_t id)
{
    // Id 37 is bit 5 of words[1]. The three words hold ids 0 to 95, so MSG_LAST must not go above
    // 96; ids from MSG_LAST up are ignored.
    if (id < MSG_LAST) {
        words[id / 32] |= 1UL << (id % 32);
    }
}
void GCS_MAVLINK::hk_bitmask::clear(uint8_t id)
{
    if (id < MSG_LAST) {
        words[id / 32] &= ~(1UL << (id % 32));
    }
}
bool GCS_MAVLINK::hk_bitmask::get(uint8_t id) const
{
    return id < MSG_LAST && (words[id / 32] & (1UL << (id % 32))) != 0;
}
bool GCS_MAVLINK::hk_bitmask::empty() const
{
    return words[0] == 0 && words[1] == 0 && words[2] == 0;
}
int16_t GCS_MAVLINK::hk_bitmask::first_set() const
{
    // The lowest id wins, so a bucket's messages go out in id order. The zero test comes first
    // because __builtin_ctzl is undefined for 0.
    for (uint8_t w = 0; w < 3; w++) {
        if (words[w] != 0) {
            return int16_t(w * 32 + __builtin_ctzl(words[w]));
        }
    }
    return -1;
}

// ---- tables

void GCS_MAVLINK::get_stream_entries(const stream_entries *&entries, uint8_t &count) const
{
    entries = DEFAULT_STREAM_ENTRIES;
    count = uint8_t(sizeof(DEFAULT_STREAM_ENTRIES) / sizeof(DEFAULT_STREAM_ENTRIES[0]));
}

uint8_t GCS_MAVLINK::mavlink_id_to_hk_message_id(uint32_t mavlink_id)
{
    for (const IdMap &m : MAVLINK_ID_TO_HK_MESSAGE) {
        if (m.mavlink_id == mavlink_id) {
            return m.hk_id;
        }
    }
    return MSG_LAST;
}

// Turns a rate into an interval: 4 Hz gives 250 ms, 3 Hz gives 333. Rate 0 gives 0, which switches
// a message off, and a negative rate gives the longest interval. The stream number indexes the
// array unchecked, so it must be a valid one.
uint16_t GCS_MAVLINK::get_interval_for_stream(uint8_t stream) const
{
    const int16_t rate_hz = _streamrates.streamRates[stream].get();
    if (rate_hz == 0) {
        return 0;
    }
    if (rate_hz < 0) {
        return MAX_INTERVAL_MS;
    }
    const uint16_t interval_ms = uint16_t(1000 / rate_hz);
    return interval_ms > MAX_INTERVAL_MS ? MAX_INTERVAL_MS : interval_ms;
}

// Gives each member the interval of the stream's current rate, replacing whatever
// SET_MESSAGE_INTERVAL had given it. A stream that is not in the table changes nothing.
void GCS_MAVLINK::initialise_message_intervals_for_stream(uint8_t stream)
{
    const stream_entries *entries;
    uint8_t count;
    get_stream_entries(entries, count);
    for (uint8_t i = 0; i < count; i++) {
        if (entries[i].stream_id != stream) {
            continue;
        }
        const uint16_t interval_ms = get_interval_for_stream(stream);
        for (uint8_t j = 0; j < entries[i].num_ap_message_ids; j++) {
            (void)set_hk_message_interval(entries[i].ap_message_ids[j], interval_ms);
        }
    }
}

void GCS_MAVLINK::initialise_message_intervals_from_streamrates()
{
    const stream_entries *entries;
    uint8_t count;
    get_stream_entries(entries, count);
    for (uint8_t i = 0; i < count; i++) {
        initialise_message_intervals_for_stream(entries[i].stream_id);
    }
    (void)set_hk_message_interval(MSG_HEARTBEAT, 1000);
}

// The default is worked out from the stream rate as it is now, so a rate changed by
// REQUEST_DATA_STREAM changes the default too. Returns false and leaves interval_ms alone for an
// id in no stream.
bool GCS_MAVLINK::get_default_interval_for_hk_message(uint8_t id, uint16_t &interval_ms) const
{
    if (id == MSG_HEARTBEAT) {
        interval_ms = 1000;
        return true;
    }
    const stream_entries *entries;
    uint8_t count;
    get_stream_entries(entries, count);
    for (uint8_t i = 0; i < count; i++) {
        for (uint8_t j = 0; j < entries[i].num_ap_message_ids; j++) {
            if (entries[i].ap_message_ids[j] == id) {
                interval_ms = get_interval_for_stream(entries[i].stream_id);
                return true;
            }
        }
    }
    return false;
}

// ---- buckets

uint16_t GCS_MAVLINK::get_reschedule_interval_ms(const deferred_message_bucket_t &bucket) const
{
    // Widened to 32 bits because the factors multiply: 100 ms with a slowdown of 20 becomes 480
    // during a parameter download and 1920 if mission items are being requested as well. The
    // bucket keeps its own interval, so the stretch ends when its cause does.
    uint32_t interval_ms = uint32_t(bucket.interval_ms) + _stream_slowdown_ms;
    if (param_download_running()) {
        interval_ms *= 4;
    }
    if (requesting_mission_items()) {
        interval_ms *= 4;
    }
    if (ftp_replied_recently(HK_HAL::millis())) {
        interval_ms *= 4;
    }
    return uint16_t(interval_ms > MAX_INTERVAL_MS ? MAX_INTERVAL_MS : interval_ms);
}

// Chooses the non-empty bucket with the least time left and copies its ids; the round then uses up
// the copy while the bucket keeps its full set. Overdue buckets count as 0 left, and on a tie the
// lower index wins.
void GCS_MAVLINK::find_next_bucket_to_send(uint16_t now16_ms)
{
    int16_t best = -1;
    uint16_t best_due = 0;
    for (uint8_t i = 0; i < NUM_BUCKETS; i++) {
        const deferred_message_bucket_t &b = _buckets[i];
        if (b.ids.empty()) {
            continue;
        }
        const uint16_t interval = get_reschedule_interval_ms(b);
        // Unsigned 16-bit subtraction survives the clock wrapping: from 65500 to 100 is 136 ms.
        const uint16_t since = uint16_t(now16_ms - b.last_sent_ms);
        const uint16_t due = since > interval ? 0 : uint16_t(interval - since);
        if (best == -1 || due < best_due) {
            best = i;
            best_due = due;
        }
    }
    if (best == -1) {
        _sending_bucket_id = NO_BUCKET;
        _bucket_message_ids_to_send = hk_bitmask();
        return;
    }
    _sending_bucket_id = uint8_t(best);
    _bucket_message_ids_to_send = _buckets[best].ids;
}

int16_t GCS_MAVLINK::next_deferred_bucket_message_to_send(uint16_t now16_ms)
{
    if (_sending_bucket_id == NO_BUCKET) {
        return -1;
    }
    // Only the chosen bucket is tested, since it was picked as the one due first. The interval is
    // worked out afresh because its stretch can change during a round.
    const deferred_message_bucket_t &b = _buckets[_sending_bucket_id];
    if (uint16_t(now16_ms - b.last_sent_ms) < get_reschedule_interval_ms(b)) {
        return -1;
    }
    const int16_t id = _bucket_message_ids_to_send.first_set();
    // This call still returns -1; the next one can take a message from the bucket chosen here.
    if (id == -1) {
        find_next_bucket_to_send(now16_ms);
    }
    return id;
}

// Needs a bucket to be selected, as its number is used as an index. The bucket's time moves on
// only when the last id of the round is cleared, so the messages of a round share one due time.
void GCS_MAVLINK::bucket_message_sent(uint8_t id, uint16_t now16_ms)
{
    _bucket_message_ids_to_send.clear(id);
    if (!_bucket_message_ids_to_send.empty()) {
        return;
    }
    deferred_message_bucket_t &b = _buckets[_sending_bucket_id];
    const uint16_t interval = get_reschedule_interval_ms(b);
    // Stepping by the interval keeps the beat: at 100 ms with the last time 1000, a round finished
    // at 1130 is booked as 1100 and the next is due at 1200. One finished at 1250 is more than two
    // intervals on, so the time restarts there instead of sending the missed rounds in a burst.
    if (uint16_t(now16_ms - b.last_sent_ms) > 2U * interval) {
        b.last_sent_ms = now16_ms;
    } else {
        b.last_sent_ms = uint16_t(b.last_sent_ms + interval);
    }
    find_next_bucket_to_send(now16_ms);
}

// An interval of 0 marks a bucket as free for set_hk_message_interval, so it is reset with the
// last id. The id also leaves the copy of a round in progress, or it would still be sent once
// after its removal.
void GCS_MAVLINK::remove_message_from_bucket(int8_t bucket, uint8_t id)
{
    _buckets[bucket].ids.clear(id);
    if (_buckets[bucket].ids.empty()) {
        _buckets[bucket].interval_ms = 0;
    }
    if (bucket == int8_t(_sending_bucket_id)) {
        _bucket_message_ids_to_send.clear(id);
        if (_bucket_message_ids_to_send.empty()) {
            find_next_bucket_to_send(HK_HAL::millis16());
        }
    }
}

// Moves a message to a new interval. Returns true also when the message had to share a bucket of a
// different interval, so get_hk_message_interval can report another figure than the one asked for.
bool GCS_MAVLINK::set_hk_message_interval(uint8_t id, uint16_t interval_ms)
{
    if (id >= MSG_LAST) {
        return false;
    }
    // MSG_NEXT_PARAM cannot be switched off: 0 becomes 100 ms.
    if (id == MSG_NEXT_PARAM) {
        if (interval_ms == 0) {
            interval_ms = 100;
        } else if (interval_ms > 1000) {
            interval_ms = 1000;
        }
    }
    if (id == MSG_NEXT_PARAM || interval_ms != 0) {
        // No interval shorter than 1.25 main-loop periods.
        HK_Scheduler *sched = HK::scheduler();
        const uint16_t loop_hz = sched != nullptr ? sched->loop_rate_hz() : 0;
        if (loop_hz > 0) {
            // 50 Hz gives 20000 / 800 = 25 ms, 400 Hz gives 2500 / 800 = 3.
            const uint16_t min_ms = uint16_t(1000000UL / loop_hz / 800UL);
            if (interval_ms < min_ms) {
                interval_ms = min_ms;
            }
        }
    }
    // Messages in _deferred carry their own interval and are settled here, without a bucket. The
    // new interval counts from this call.
    for (uint8_t i = 0; i < NUM_DEFERRED; i++) {
        if (_deferred[i].id == id) {
            _deferred[i].interval_ms = interval_ms;
            _deferred[i].last_sent_ms = HK_HAL::millis16();
            _next_deferred_index = -1;
            return true;
        }
    }
    // One pass finds the bucket that holds the message, the first free one and the one with the
    // nearest interval. A free bucket has interval 0 and must not compete as nearest.
    int8_t old_bucket = -1;
    int8_t closest_bucket = -1;
    uint16_t closest_diff = UINT16_MAX;
    int8_t free_bucket = -1;
    for (uint8_t i = 0; i < NUM_BUCKETS; i++) {
        deferred_message_bucket_t &b = _buckets[i];
        if (b.ids.get(id)) {
            old_bucket = int8_t(i);
        }
        if (b.interval_ms == 0) {
            if (free_bucket == -1) {
                free_bucket = int8_t(i);
            }
            continue;
        }
        const uint16_t diff = b.interval_ms > interval_ms ? uint16_t(b.interval_ms - interval_ms)
                                                          : uint16_t(interval_ms - b.interval_ms);
        if (closest_bucket == -1 || diff < closest_diff) {
            closest_bucket = int8_t(i);
            closest_diff = diff;
        }
    }
    if (interval_ms == 0) {
        if (old_bucket != -1) {
            remove_message_from_bucket(old_bucket, id);
        }
        return true;
    }
    // Leaving early keeps the bucket's beat and any round in progress undisturbed.
    if (old_bucket != -1 && _buckets[old_bucket].interval_ms == interval_ms) {
        return true;
    }
    if (old_bucket != -1) {
        remove_message_from_bucket(old_bucket, id);
        // Taking out its last message frees the old bucket, so it can be reused at once. It must
        // also stop being the nearest, or the id could be added to a bucket still marked free.
        if (_buckets[old_bucket].interval_ms == 0 && free_bucket == -1) {
            free_bucket = old_bucket;
        }
        if (closest_bucket == old_bucket && _buckets[old_bucket].interval_ms == 0) {
            closest_bucket = -1;
        }
    }
    int8_t target;
    // An exact match shares a bucket, otherwise a free one is opened, and only when both fail does
    // the message join the nearest: with no bucket free and 300 asked for, one at 250 beats one at
    // 400.
    if (closest_bucket != -1 && closest_diff == 0) {
        target = closest_bucket;
    } else if (free_bucket != -1) {
        target = free_bucket;
        _buckets[target].interval_ms = interval_ms;
        _buckets[target].last_sent_ms = HK_HAL::millis16();
    } else if (closest_bucket != -1) {
        target = closest_bucket;
    } else {
        return false;
    }
    _buckets[target].ids.set(id);
    // A round in progress keeps its copy, so a message added to the bucket being sent joins from
    // its next round. Only an idle sender is started here.
    if (_sending_bucket_id == NO_BUCKET) {
        _sending_bucket_id = uint8_t(target);
        _bucket_message_ids_to_send = _buckets[target].ids;
    }
    return true;
}

// Reports the stored interval, without the stretch of get_reschedule_interval_ms. A bucketed
// message that was switched off gives false; a _deferred one gives true with 0.
bool GCS_MAVLINK::get_hk_message_interval(uint8_t id, uint16_t &interval_ms) const
{
    for (uint8_t i = 0; i < NUM_DEFERRED; i++) {
        if (_deferred[i].id == id) {
            interval_ms = _deferred[i].interval_ms;
            return true;
        }
    }
    for (uint8_t i = 0; i < NUM_BUCKETS; i++) {
        if (_buckets[i].ids.get(id)) {
            interval_ms = _buckets[i].interval_ms;
            return true;
        }
    }
    return false;
}

// ---- requests

MAV_RESULT GCS_MAVLINK::set_message_interval(uint32_t mavlink_id, int32_t interval_us)
{
    const uint8_t id = mavlink_id_to_hk_message_id(mavlink_id);
    if (id == MSG_LAST) {
        if (GCS *front = gcs_ptr()) {
            front->send_text(MAV_SEVERITY_INFO, "No hk_message for mavlink id (%u)",
                             unsigned(mavlink_id));
        }
        return MAV_RESULT_DENIED;
    }
    uint16_t interval_ms;
    // 0 asks for the default and -1 for off; a message without a default is switched off. Other
    // values below 1000 us, negative ones too, become 1 ms, as a plain division would give 0 or
    // less. 33333 us becomes 33 ms.
    if (interval_us == 0) {
        if (!get_default_interval_for_hk_message(id, interval_ms)) {
            interval_ms = 0;
        }
    } else if (interval_us == -1) {
        interval_ms = 0;
    } else if (interval_us < 1000) {
        interval_ms = 1;
    } else if (interval_us <= 60000000) {
        interval_ms = uint16_t(interval_us / 1000);
    } else {
        interval_ms = MAX_INTERVAL_MS;
    }
    return set_hk_message_interval(id, interval_ms) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

MAV_RESULT GCS_MAVLINK::handle_command_get_message_interval(const mavlink_command_int_t &packet)
{
    if (txspace() < 2U * packet_overhead() + MAVLINK_MSG_ID_MESSAGE_INTERVAL_LEN) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    // Compared as a float: a huge or NaN id from the wire is never an id.
    const float p1 = packet.param1;
    const bool in_range = p1 >= 0.0f && p1 < 65536.0f;
    const uint32_t mavlink_id = in_range ? uint32_t(p1) : 65536;
    const uint8_t id = in_range ? mavlink_id_to_hk_message_id(mavlink_id) : uint8_t(MSG_LAST);
    if (id == MSG_LAST) {
        (void)mavlink_msg_message_interval_send(_chan, uint16_t(in_range ? mavlink_id : 0), 0);
        return MAV_RESULT_FAILED;
    }
    uint16_t interval_ms = 0;
    // -1 reports a message that is off; 250 ms is reported as 250000 us.
    int32_t interval_us = -1;
    if (get_hk_message_interval(id, interval_ms) && interval_ms != 0) {
        interval_us = int32_t(interval_ms) * 1000;
    }
    (void)mavlink_msg_message_interval_send(_chan, uint16_t(mavlink_id), interval_us);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_request_message(const mavlink_command_int_t &packet)
{
    const float p1 = packet.param1;
    // Written as a negated range so that NaN, which fails both comparisons, is refused. The limit
    // is 2^24, up to which a float holds each whole number exactly.
    if (!(p1 >= 0.0f && p1 < 16777216.0f)) {
        return MAV_RESULT_FAILED;
    }
    const uint8_t id = mavlink_id_to_hk_message_id(uint32_t(p1));
    if (id == MSG_LAST) {
        return MAV_RESULT_FAILED;
    }
    send_message(hk_message(id));
    return MAV_RESULT_ACCEPTED;
}

void GCS_MAVLINK::handle_request_data_stream(const mavlink_message_t &msg)
{
    if ((_port_options & OPTION_NOSTREAMOVERRIDE) != 0) {
        return;
    }
    mavlink_request_data_stream_t packet;
    mavlink_msg_request_data_stream_decode(&msg, &packet);
    int16_t freq;
    // A stop is rate 0, whatever rate the packet holds. The cap on a start keeps a large unsigned
    // rate from turning negative.
    if (packet.start_stop == 0) {
        freq = 0;
    } else if (packet.start_stop == 1) {
        freq = int16_t(packet.req_message_rate > 32767 ? 32767 : packet.req_message_rate);
    } else {
        return;
    }
    // MAVLink stream ids -> our stream groups.
    static const struct {
        uint8_t mav_stream;
        uint8_t stream;
    } STREAM_MAP[] = {
        {1, GCS_MAVLINK_Parameters::STREAM_RAW_SENSORS},
        {2, GCS_MAVLINK_Parameters::STREAM_EXTENDED_STATUS},
        {3, GCS_MAVLINK_Parameters::STREAM_RC_CHANNELS},
        {4, GCS_MAVLINK_Parameters::STREAM_RAW_CONTROLLER},
        {6, GCS_MAVLINK_Parameters::STREAM_POSITION},
        {10, GCS_MAVLINK_Parameters::STREAM_EXTRA1},
        {11, GCS_MAVLINK_Parameters::STREAM_EXTRA2},
        {12, GCS_MAVLINK_Parameters::STREAM_EXTRA3},
    };
    // Stream 0 applies to the eight groups in the map. STREAM_ADSB and STREAM_PARAMS are not among
    // them, so this request cannot change them. An unknown stream id matches nothing.
    for (const auto &m : STREAM_MAP) {
        if (packet.req_stream_id == 0 || packet.req_stream_id == m.mav_stream) {
            set_stream_rate(m.stream, freq);
        }
    }
}

void GCS_MAVLINK::set_stream_rate(uint8_t stream, int16_t rate_hz)
{
    HK_Int16 &rate = _streamrates.streamRates[stream];
    if (persist_streamrates()) {
        rate.set_and_save_ifchanged(rate_hz);
    } else {
        rate.set(rate_hz);
    }
    // Comes after the rate is stored, since the intervals are worked out from it.
    initialise_message_intervals_for_stream(stream);
}
