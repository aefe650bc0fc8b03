/*
 * Keeps a bounded array of round obstacles, fed from a queue and emptied by age, and reports its
 * contents to ground-station links. A queued item either refreshes a stored one close to it or
 * takes a new slot at the end; removal moves the last item into the gap, so slots 0 to
 * _database_count - 1 stay in use without holes. Each item carries one bit per channel that still
 * has to hear of it: adding, refreshing or moving an item sets the bits, sending clears one.
 * init() has to succeed first, since the other entry points do nothing while healthy() is false.
 */
#include "vehicle/pathplanner/HK_OADatabase.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Semaphore.hpp"
#include "hal/WithSemaphore.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

HK_OADatabase *HK_OADatabase::_singleton = nullptr;

namespace {
constexpr const char CALLSIGN[] = "OA_DB";
// Lower limit applied in init(): a zero or negative BEAM_WIDTH is treated as 1 degree, so the
// stored tangent is at least about 0.0175.
constexpr float BEAM_WIDTH_MIN_DEG = 1.0f;
} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// SIZE, QUEUE_SIZE and BEAM_WIDTH are read in init() alone, so a later change has no effect on the
// running database. EXPIRE and OUTPUT are read at each use and act at once.
const HK_Param::GroupInfo HK_OADatabase::var_info[] = {
    {"SIZE", offsetof(HK_OADatabase, _database_size_param), {100.0f}, 0, 1, HK_PARAM_INT16},
    {"EXPIRE", offsetof(HK_OADatabase, _database_expiry_seconds), {10.0f}, 0, 2, HK_PARAM_INT8},
    {"QUEUE_SIZE", offsetof(HK_OADatabase, _queue_size_param), {80.0f}, 0, 3, HK_PARAM_INT16},
    {"OUTPUT", offsetof(HK_OADatabase, _output_level), {1.0f}, 0, 4, HK_PARAM_INT8},
    {"BEAM_WIDTH", offsetof(HK_OADatabase, _beam_width), {5.0f}, 0, 5, HK_PARAM_FLOAT},
    {"RADIUS_MIN", offsetof(HK_OADatabase, _radius_min), {0.01f}, 0, 6, HK_PARAM_FLOAT},
    {"DIST_MAX", offsetof(HK_OADatabase, _dist_max), {0.0f}, 0, 7, HK_PARAM_FLOAT},
    {"ALT_MIN",
     offsetof(HK_OADatabase, _min_alt),
     {0.0f},
     HK_Param::FLAG_HIDDEN,
     8,
     HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_OADatabase::HK_OADatabase(HK_OAServices &services) : _services(services)
{
    if (_singleton != nullptr) {
        HK_HAL::panic("HK_OADatabase must be singleton");
    }
    _singleton = this;
    HK_Param::setup_object_defaults(this, var_info);
}

HK_OADatabase::~HK_OADatabase()
{
    delete _queue;
    free(_database);
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void HK_OADatabase::init()
{
    // The null checks let init() run again without allocating anything twice or losing what is
    // already held.
    if (_queue_sem == nullptr) {
        _queue_sem = _services.new_semaphore();
        _database_sem = _services.new_semaphore();
    }
    const int16_t db_size = _database_size_param.get();
    const int16_t queue_size = _queue_size_param.get();
    if (_database == nullptr && db_size > 0) {
        _database = static_cast<OA_DbItem *>(calloc(size_t(db_size), sizeof(OA_DbItem)));
        _database_size = _database != nullptr ? uint16_t(db_size) : 0;
    }
    if (_queue == nullptr && queue_size > 0) {
        _queue = new (std::nothrow) ObjectBuffer<OA_DbItem>(uint32_t(queue_size));
        // A queue object can exist without any slots; it is dropped here so that healthy() sees it
        // as missing.
        if (_queue != nullptr && _queue->get_size() == 0) {
            delete _queue;
            _queue = nullptr;
        }
    }
    _beam_width_tan = tanf(fmaxf(_beam_width.get(), BEAM_WIDTH_MIN_DEG) * HK_DEG_TO_RAD);
    // Both or neither: a database without a queue could never fill, so whatever was obtained is
    // released and the counts in the text show negative settings as 0.
    if (!healthy()) {
        char text[60];
        snprintf(text, sizeof(text), "DB init failed . Sizes queue:%u, db:%u",
                 unsigned(queue_size > 0 ? queue_size : 0), unsigned(db_size > 0 ? db_size : 0));
        _services.send_text(SEVERITY_INFO, text);
        delete _queue;
        _queue = nullptr;
        free(_database);
        _database = nullptr;
        _database_size = 0;
    }
}

bool HK_OADatabase::queue_push(const Vector3<float> &pos_m, uint32_t timestamp_ms, float radius_m,
                               OA_DbItemImportance importance)
{
    if (!healthy()) {
        return false;
    }
    const OA_DbItem item{pos_m, timestamp_ms, radius_m, 0, importance};
    WITH_SEMAPHORE(_queue_sem);
    return _queue->push(item);
}

uint8_t HK_OADatabase::get_send_to_gcs_flags(OA_DbItemImportance importance) const
{
    // Which importance reaches the links at each OA_DB_OUTPUT level.
    static const int8_t LEVEL_NEEDED[] = {2, 1, 0}; // Low, Normal, High: OUTPUT > this
    // With OUTPUT 1 only High passes (1 > 0, but not 1 > 1); 2 adds Normal, 3 adds Low, and 0
    // sends nothing. All eight bits are set because each channel clears its own bit later.
    if (_output_level.get() > LEVEL_NEEDED[uint8_t(importance) % 3]) {
        return 0xFF;
    }
    return 0;
}

bool HK_OADatabase::process_queue()
{
    if (!healthy()) {
        return false;
    }
    uint32_t waiting = 0;
    {
        WITH_SEMAPHORE(_queue_sem);
        waiting = _queue->available();
    }
    if (waiting == 0) {
        return false;
    }
    // The count is taken once, so producers that keep pushing cannot hold the thread in this loop;
    // what arrives meanwhile waits for the next call.
    const uint32_t n = waiting < PROCESS_MAX_ITEMS ? waiting : PROCESS_MAX_ITEMS;
    for (uint32_t i = 0; i < n; i++) {
        OA_DbItem item;
        {
            // The queue lock is released before the array lock is taken. Producers are thus not
            // held up by the merge, and the two locks are not nested.
            WITH_SEMAPHORE(_queue_sem);
            if (!_queue->pop(item)) {
                break;
            }
        }
        item.send_to_gcs = get_send_to_gcs_flags(item.importance);
        WITH_SEMAPHORE(_database_sem);
        uint16_t index = 0;
        if (is_close_to_item_in_database(item, index)) {
            database_item_refresh(index, item.timestamp_ms, item.radius);
        } else {
            database_item_add(item);
        }
    }
    WITH_SEMAPHORE(_queue_sem);
    return _queue->available() > 0;
}

void HK_OADatabase::update()
{
    if (!healthy()) {
        return;
    }
    (void)process_queue();
    if (_database_expiry_seconds.get() > 0) {
        WITH_SEMAPHORE(_database_sem);
        database_items_remove_all_expired();
    }
}

// Two items match when either centre lies inside the other's radius; the radii are not added. With
// radii 1 m and 2 m, centres 1.5 m apart match and centres 2.5 m apart do not. The lowest matching
// index wins.
bool HK_OADatabase::is_close_to_item_in_database(const OA_DbItem &item, uint16_t &index) const
{
    for (uint16_t i = 0; i < _database_count; i++) {
        const float d = (item.pos - _database[i].pos).length();
        if (d < item.radius || d < _database[i].radius) {
            index = i;
            return true;
        }
    }
    return false;
}

// A full array drops the new item without a message; stored items are not evicted to make room.
void HK_OADatabase::database_item_add(const OA_DbItem &item)
{
    if (_database_count >= _database_size) {
        return;
    }
    _database[_database_count++] = item;
}

// Keeps the stored position and importance and takes over only time and radius. An unchanged
// radius within REFRESH_MIN_MS is ignored, so a sensor repeating itself every 100 ms causes a
// resend about twice a second instead of ten times.
void HK_OADatabase::database_item_refresh(uint16_t index, uint32_t timestamp_ms, float radius)
{
    OA_DbItem &stored = _database[index];
    const bool same_radius = stored.radius == radius;
    if (same_radius && timestamp_ms - stored.timestamp_ms < REFRESH_MIN_MS) {
        return;
    }
    stored.timestamp_ms = timestamp_ms;
    stored.radius = radius;
    stored.send_to_gcs = get_send_to_gcs_flags(stored.importance);
}

// Index order is not kept: with 5 items, removing 1 moves item 4 into slot 1. The moved item is
// flagged again because its slot number is its identity on the link. The vacated last slot keeps
// its importance, which send_adsb_vehicle() reads when it reports removals.
void HK_OADatabase::database_item_remove(uint16_t index)
{
    if (index >= _database_count) {
        return;
    }
    _database[index].radius = 0.0f;
    _database[index].send_to_gcs = get_send_to_gcs_flags(_database[index].importance);
    _database_count--;
    if (index != _database_count) {
        _database[index] = _database[_database_count];
        _database[index].send_to_gcs = get_send_to_gcs_flags(_database[index].importance);
    }
}

void HK_OADatabase::database_items_remove_all_expired()
{
    const uint32_t expiry_ms = uint32_t(_database_expiry_seconds.get()) * 1000U;
    const uint32_t now = _services.now_ms();
    uint16_t i = 0;
    while (i < _database_count) {
        // Unsigned subtraction gives the right age even after the millisecond clock wraps. With
        // EXPIRE 10 an item goes once it is older than 10000 ms. update() calls this only for a
        // positive EXPIRE, as a negative one would convert to a huge limit.
        if (now - _database[i].timestamp_ms > expiry_ms) {
            // The last item moves into slot i: look at it again.
            database_item_remove(i);
        } else {
            i++;
        }
    }
}

void HK_OADatabase::send_adsb_vehicle(AdsbLink &link, uint8_t chan, uint32_t interval_ms,
                                      const HK_OAContext &ctx)
{
    if (_output_level.get() <= 0 || !healthy() || chan >= MAX_CHANNELS) {
        return;
    }
    // The planner thread is changing the array: try again next time.
    if (_database_sem != nullptr && !_database_sem->take_nonblocking()) {
        return;
    }
    const uint32_t now = _services.now_ms();
    // The allowance grows with the time since the previous call: 350 ms at an interval of 100 ms
    // allows 3 messages. The first call on a channel and early calls get 1.
    uint32_t allowed = 1;
    if (interval_ms > 0 && _last_send_ms[chan] != 0) {
        allowed = (now - _last_send_ms[chan]) / interval_ms;
        if (allowed < 1) {
            allowed = 1;
        }
    }
    _last_send_ms[chan] = now;
    const uint8_t bit = uint8_t(1U << chan);
    uint32_t sent = 0;
    uint16_t idx = _send_next_index[chan];
    bool room = true;
    for (uint16_t k = 0; k < _database_count && sent < allowed; k++) {
        if (idx >= _database_count) {
            idx = 0;
        }
        OA_DbItem &item = _database[idx];
        if ((item.send_to_gcs & bit) != 0) {
            // Leaving before idx advances and before the bit is cleared makes the next call start
            // with this same item.
            if (!link.has_room_for_adsb()) {
                room = false;
                break;
            }
            (void)send_item(link, idx, ctx);
            item.send_to_gcs = uint8_t(item.send_to_gcs & ~bit);
            sent++;
            if (uint16_t(idx + 1) > _highest_index_sent[chan]) {
                _highest_index_sent[chan] = uint16_t(idx + 1);
            }
        }
        idx++;
    }
    // The scan resumes here next time, so a small allowance still gets round to the items at the
    // end of the array.
    _send_next_index[chan] = idx;
    // Slots past the end held items that are gone: tell the link about the
    // ones it was shown as important.
    while (room && sent < allowed && _highest_index_sent[chan] > _database_count) {
        const uint16_t slot = uint16_t(_highest_index_sent[chan] - 1);
        // Slots of lower importance just lower the mark, without a message and without using up
        // the allowance.
        if (_database[slot].importance == OA_DbItemImportance::High) {
            if (!link.has_room_for_adsb()) {
                break;
            }
            (void)send_removal(link, slot);
            sent++;
        }
        _highest_index_sent[chan] = slot;
    }
    if (_database_sem != nullptr) {
        _database_sem->give();
    }
}

bool HK_OADatabase::send_item(AdsbLink &link, uint16_t index, const HK_OAContext &ctx)
{
    const OA_DbItem &item = _database[index];
    mavlink_adsb_vehicle_t msg{};
    // The slot index serves as the aircraft address, so a later item in the same slot replaces the
    // earlier one under that address. Without an origin, position and altitude stay 0.
    msg.ICAO_address = index;
    if (ctx.have_origin) {
        Location loc = ctx.ekf_origin;
        loc.offset(item.pos.x, item.pos.y);
        msg.lat = loc.lat;
        msg.lon = loc.lng;
        // The field is in mm: the origin's altitude plus the item's height.
        msg.altitude = int32_t((float(ctx.ekf_origin.alt) + item.pos.z * 100.0f) * 10.0f);
    }
    // The radius travels in centimetres: 2.5 m becomes 250.
    msg.squawk = uint16_t(item.radius * 100.0f);
    msg.altitude_type = 0;
    memcpy(msg.callsign, CALLSIGN, sizeof(CALLSIGN));
    msg.emitter_type = EMITTER_TYPE;
    link.send_adsb(msg);
    return true;
}

// Sends the slot's address with position and radius left at 0, which sets the notice apart from a
// normal item.
bool HK_OADatabase::send_removal(AdsbLink &link, uint16_t index)
{
    mavlink_adsb_vehicle_t msg{};
    msg.ICAO_address = index;
    memcpy(msg.callsign, CALLSIGN, sizeof(CALLSIGN));
    msg.emitter_type = EMITTER_TYPE;
    link.send_adsb(msg);
    return true;
}
