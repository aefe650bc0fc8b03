// The stored fences: scan, index, load, breach test, item access, the
// item writer and the older point-by-point protocol.
#include "vehicle/fence/QV_PolyFence_loader.hpp"

#include "core/internal_error/HK_InternalError.hpp"
#include "core/math/HK_Polygon.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"
#include "hal/Semaphore.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr uint8_t SEV_WARNING = 4;
constexpr uint8_t SEV_INFO = 6;
constexpr uint32_t MSG_FENCE_POINT = 160;
constexpr uint32_t MSG_FENCE_FETCH_POINT = 161;
// Below this fractional part a radius is stored as whole metres.
constexpr float WHOLE_RADIUS_TOLERANCE_M = 0.001f;
// The first float that does not fit a uint32 (2^32).
constexpr float UINT32_LIMIT_F = 4294967296.0f;

// Covers both radius encodings, since their records have the same length and differ only in how
// the last four bytes are read.
bool is_circle(QV_PolyFenceType t)
{
    return t == QV_PolyFenceType::CIRCLE_INCLUSION || t == QV_PolyFenceType::CIRCLE_EXCLUSION ||
           t == QV_PolyFenceType::CIRCLE_INCLUSION_INT ||
           t == QV_PolyFenceType::CIRCLE_EXCLUSION_INT;
}

bool is_polygon(QV_PolyFenceType t)
{
    return t == QV_PolyFenceType::POLYGON_INCLUSION || t == QV_PolyFenceType::POLYGON_EXCLUSION;
}

// Used on upload and again on load, so a bad radius in storage is caught even if it never came
// through write_fence. The finite test refuses NaN and infinity.
bool radius_ok(float r)
{
    return std::isfinite(r) && r >= QV_PolyFence_loader::MIN_RADIUS_M;
}

// Exact integer limits: a float comparison would let 90.0000001 degrees
// round into range.
bool latlng_valid(int32_t lat, int32_t lng)
{
    // The limits are 90 and 180 degrees in units of 1e-7 degree, both ends included.
    return lat >= -900000000 && lat <= 900000000 && lng >= -1800000000 && lng <= 1800000000;
}

// Degrees of the older protocol to and from 1e-7 degree. Whole degrees
// and the fraction go apart, so only the float degree value itself rounds
// (a float product near 1.5e9 would lose another 64 units).
int32_t degrees_to_1e7(float deg)
{
    // For -35.5 the parts are -35 and -0.5, giving -350000000 - 5000000 = -355000000. The caller
    // checks the range first, which keeps the product within int32.
    const float whole = truncf(deg);
    return int32_t(whole) * 10000000 + int32_t(lroundf((deg - whole) * 1.0e7f));
}

float degrees_from_1e7(int32_t v)
{
    // Integer division and remainder both truncate toward zero, so the two parts share a sign:
    // -355000000 splits into -35 and -5000000, which add up to -35.5.
    return float(v / 10000000) + float(v % 10000000) * 1.0e-7f;
}

// x carries the latitude and y the longitude, as in every coordinate pair of the loader.
Location ll_location(const Vector2<int32_t> &ll)
{
    return Location(ll.x, ll.y, 0, Location::AltFrame::ABOVE_HOME);
}

} // namespace

QV_PolyFence_loader::QV_PolyFence_loader(HK_Int8 &total, const HK_Int16 &options,
                                         QV_FenceServices &services)
    : _total(total), _options(options), _services(services)
{
}

// Longer texts are cut to 95 characters plus the terminator.
void QV_PolyFence_loader::text(uint8_t severity, const char *fmt, ...)
{
    char buf[96];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    _services.send_text(severity, buf);
}

uint16_t QV_PolyFence_loader::area_bytes() const
{
    const uint16_t size = _storage.size();
    return size < MAX_AREA_BYTES ? size : MAX_AREA_BYTES;
}

// A polygon vertex takes 8 bytes, the least any non-empty record spends per item, so this is an
// upper bound that ignores headers: 416 bytes give 52. The cap keeps the result within one byte.
uint16_t QV_PolyFence_loader::max_items() const
{
    const uint16_t n = area_bytes() / 8u;
    return n > 255u ? 255u : n;
}

// A fence of one circle saves 0. If _last_total still held 5, the next update() would see a change
// to 0 and format the fence that was just stored.
void QV_PolyFence_loader::save_total(int8_t value)
{
    // Remembered before the save, so update() never takes our own change
    // for a user's clear.
    _last_total = value;
    _total.set_and_save(value);
}

// ---------------------------------------------------------------------------
// Format, scan and index
// ---------------------------------------------------------------------------

bool QV_PolyFence_loader::formatted() const
{
    // Formatted means the magic byte followed by three zero bytes. A failed read counts as
    // unformatted.
    uint8_t header[HEADER_BYTES];
    if (!_storage.read_block(header, 0, HEADER_BYTES)) {
        return false;
    }
    return header[0] == HEADER_MAGIC && header[1] == 0 && header[2] == 0 && header[3] == 0;
}

// Leaves an empty fence: the header followed directly by an end record. The first write clears the
// old magic, and each later write happens only if the one before it succeeded.
bool QV_PolyFence_loader::format()
{
    void_index();
    // The magic goes last: a store cut off half way reads as unformatted.
    return _storage.write_uint32(0, 0) &&
           _storage.write_byte(HEADER_BYTES, uint8_t(QV_PolyFenceType::END_OF_STORAGE)) &&
           _storage.write_byte(0, HEADER_MAGIC);
}

// Must follow each change to the storage area. Clearing the attempted flags makes the next
// index_eeprom() rescan and the next load_from_eeprom() rebuild the tables. The loaded tables
// themselves stay, so breached() goes on testing the previous fence until that load.
void QV_PolyFence_loader::void_index()
{
    _index_attempted = false;
    _indexed = false;
    _num_records = 0;
    _num_items = 0;
    _load_attempted = false;
}

// Walks the records from the header on and hands the callback each record's type and the offset of
// its type byte. Succeeds only on reaching an end record, whose position it keeps in _end_offset
// for the older protocol's edits. A false from the callback stops the walk.
template <typename Fn> bool QV_PolyFence_loader::scan_eeprom(Fn &&on_record)
{
    if (!formatted()) {
        return false;
    }
    const uint16_t size = area_bytes();
    uint16_t offset = HEADER_BYTES;
    while (offset < size) {
        const uint8_t byte = _storage.read_byte(offset);
        // The record types fill 92 to 99 without gaps, so a range test is enough to make the cast
        // below valid.
        if (byte < uint8_t(QV_PolyFenceType::CIRCLE_INCLUSION) ||
            byte > uint8_t(QV_PolyFenceType::END_OF_STORAGE)) {
            text(SEV_WARNING, "Fence corrupt");
            return false;
        }
        const QV_PolyFenceType type = QV_PolyFenceType(byte);
        uint16_t length = 0;
        if (type == QV_PolyFenceType::END_OF_STORAGE) {
            _end_offset = offset;
            return true;
        } else if (is_circle(type)) {
            length = CIRCLE_BYTES;
        } else if (type == QV_PolyFenceType::RETURN_POINT) {
            length = RETURN_POINT_BYTES;
        } else {
            // The count byte itself must lie inside the area before it is read.
            if (offset + 1u >= size) {
                return false;
            }
            // Four vertices give 2 + 8 * 4 = 34 bytes; the largest count, 255, gives 2042, which
            // still fits.
            length = uint16_t(POLYGON_HEADER_BYTES + VERTEX_BYTES * _storage.read_byte(offset + 1));
        }
        // Done in 32 bits so that the sum cannot wrap and pass the test.
        if (uint32_t(offset) + length > size) {
            return false; // a record cut off by the end of the area
        }
        if (!on_record(type, offset)) {
            return false;
        }
        // Each length is at least 2, even for a polygon with no vertices yet, so the walk moves
        // forward and ends.
        offset = uint16_t(offset + length);
    }
    return false; // no end record
}

// Builds the record index once and then answers from the cached result, failures included, until
// void_index() is called. Methods that need the index call this first, so a change to storage only
// has to void it.
bool QV_PolyFence_loader::index_eeprom()
{
    if (_index_attempted) {
        return _indexed;
    }
    // An unformatted area is turned into an empty fence rather than reported as an error.
    if (!formatted() && !format()) {
        _index_attempted = true;
        return false;
    }
    // Set only now because format() calls void_index(), which clears the flag again.
    _index_attempted = true;
    _num_records = 0;
    _num_items = 0;
    const bool ok = scan_eeprom([this](QV_PolyFenceType type, uint16_t offset) {
        if (_num_records >= MAX_RECORDS) {
            // More records than the area can hold sound ones: a corrupt
            // area of small records.
            text(SEV_WARNING, "Fence corrupt");
            return false;
        }
        IndexEntry &e = _index[_num_records++];
        e.type = type;
        e.offset = offset;
        // The count is in transfer items: one per polygon vertex, and one for a circle or return
        // point.
        e.count = is_polygon(type) ? _storage.read_byte(offset + 1) : 1;
        _num_items = uint16_t(_num_items + e.count);
        return true;
    });
    // Drops whatever was indexed before the fault, so loops over _num_records see no part of a bad
    // store.
    if (!ok) {
        _num_records = 0;
        _num_items = 0;
    }
    _indexed = ok;
    // A fresh index means the tables may no longer match it, so the next load must run.
    _load_attempted = false;
    return ok;
}

void QV_PolyFence_loader::init()
{
    (void)index_eeprom();
    // Takes the saved value as the starting point. A total of 0 at boot beside stored circles is
    // therefore no change, and update() does not clear them.
    _last_total = _total.get();
}

// Counts items, not records: a five-vertex polygon and a circle give 6. An area that cannot be
// indexed counts as empty.
uint16_t QV_PolyFence_loader::num_stored_items()
{
    return index_eeprom() ? _num_items : 0;
}

// Searches in storage order. It does not build the index, so the caller must have done so, and the
// pointer refers into _index, whose entries the next scan overwrites.
const QV_PolyFence_loader::IndexEntry *
QV_PolyFence_loader::find_first_of(QV_PolyFenceType type) const
{
    for (uint16_t i = 0; i < _num_records; i++) {
        if (_index[i].type == type) {
            return &_index[i];
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

void QV_PolyFence_loader::update()
{
    // The periodic step. A change of the total to 0 made from outside clears the stored fence; any
    // other change is only noted. The load that follows returns at once when its last outcome
    // still holds.
    const int8_t total = _total.get();
    if (total != _last_total) {
        _last_total = total;
        // index_eeprom() comes before _num_records, which is 0 until the area has been scanned. An
        // already empty store is not rewritten.
        if (total == 0 && index_eeprom() && _num_records > 0) {
            (void)format();
        }
    }
    (void)load_from_eeprom();
}

// Empties the tables by their counts alone; the arrays keep old data that no count reaches. A load
// time of 0 marks nothing as loaded. The caller holds the semaphore, if there is one, because
// readers may be using the tables.
void QV_PolyFence_loader::unload()
{
    _num_inclusion_polygons = 0;
    _num_exclusion_polygons = 0;
    _num_inclusion_circles = 0;
    _num_exclusion_circles = 0;
    _have_return_point = false;
    _load_time_ms = 0;
}

// Reads latitude then longitude, low byte first, matching what write_latlon() stores. The offset
// moves on by 8 only on success, which lets callers read vertices or a following radius in
// sequence.
bool QV_PolyFence_loader::read_latlon(uint16_t &offset, Vector2<int32_t> &ll) const
{
    uint8_t b[8];
    if (!_storage.read_block(b, offset, sizeof(b))) {
        return false;
    }
    // The bytes are joined as unsigned, since shifting the top byte into a signed int's sign bit
    // would not be portable.
    ll.x =
        int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    ll.y =
        int32_t(uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24);
    offset = uint16_t(offset + 8);
    return true;
}

// The offset moves on by 8 even when a write fails, so the caller must go by the result and not by
// the position.
bool QV_PolyFence_loader::write_latlon(uint16_t &offset, int32_t lat, int32_t lng) const
{
    const bool ok = _storage.write_uint32(offset, uint32_t(lat)) &&
                    _storage.write_uint32(offset + 4, uint32_t(lng));
    offset = uint16_t(offset + 8);
    return ok;
}

// Gives the north and east offset from the origin, scaled from metres to centimetres.
Vector2<float> QV_PolyFence_loader::ll_to_cm(const Location &origin,
                                             const Vector2<int32_t> &ll) const
{
    return origin.get_distance_NE(ll_location(ll)) * 100.0f;
}

// Rebuilds the tables that breached() and the getters read, as a whole or not at all. It never
// waits: with no origin yet or the semaphore taken it returns false without marking an attempt, so
// the next update() tries again and the earlier tables stay in use meanwhile.
bool QV_PolyFence_loader::load_from_eeprom()
{
    if (!index_eeprom()) {
        // The store has become unreadable, so old tables are dropped. If the semaphore is busy the
        // load time stays non-zero, and a later call tries this again.
        if (_load_time_ms != 0 && (_sem == nullptr || _sem->take_nonblocking())) {
            unload();
            if (_sem != nullptr) {
                _sem->give();
            }
        }
        return false;
    }
    // A failed load is remembered too, which keeps a bad fence from repeating its warning on every
    // update.
    if (_load_attempted) {
        return _load_ok;
    }
    Location origin;
    if (!_services.get_origin(origin)) {
        return false;
    }
    if (_sem != nullptr && !_sem->take_nonblocking()) {
        return false;
    }
    // Marked only once the origin and the semaphore are in hand, because from here the outcome
    // depends on the stored records.
    _load_attempted = true;
    unload();

    bool ok = true;
    // Next free slot in _points_ll and _points_cm, which the polygons of both kinds share.
    uint16_t num_points = 0;
    // A break in a case below leaves only the switch; ok is what ends this loop.
    for (uint16_t i = 0; i < _num_records && ok; i++) {
        const IndexEntry &e = _index[i];
        uint16_t offset = uint16_t(e.offset + 1);
        switch (e.type) {
        case QV_PolyFenceType::CIRCLE_INCLUSION:
        case QV_PolyFenceType::CIRCLE_EXCLUSION:
        case QV_PolyFenceType::CIRCLE_INCLUSION_INT:
        case QV_PolyFenceType::CIRCLE_EXCLUSION_INT: {
            const bool inclusion = e.type == QV_PolyFenceType::CIRCLE_INCLUSION ||
                                   e.type == QV_PolyFenceType::CIRCLE_INCLUSION_INT;
            // Filled in the first unused slot and counted only once the radius has passed, so a
            // rejected circle never becomes part of the table.
            Circle &c = inclusion ? _inclusion_circles[_num_inclusion_circles]
                                  : _exclusion_circles[_num_exclusion_circles];
            if (!read_latlon(offset, c.centre_ll)) {
                text(SEV_WARNING, "QV_Fence: latlon read failed");
                ok = false;
                break;
            }
            c.centre_cm = ll_to_cm(origin, c.centre_ll);
            const bool whole = e.type == QV_PolyFenceType::CIRCLE_INCLUSION_INT ||
                               e.type == QV_PolyFenceType::CIRCLE_EXCLUSION_INT;
            // read_latlon() has moved the offset past the coordinates to the four radius bytes,
            // which the record type says to read as an integer or a float.
            c.radius_m = whole ? float(_storage.read_uint32(offset)) : _storage.read_float(offset);
            if (!radius_ok(c.radius_m)) {
                text(SEV_WARNING, "QV_Fence: non-positive circle radius");
                ok = false;
                break;
            }
            if (inclusion) {
                _num_inclusion_circles++;
            } else {
                _num_exclusion_circles++;
            }
            break;
        }
        case QV_PolyFenceType::RETURN_POINT:
            if (_have_return_point) {
                text(SEV_WARNING, "PolyFence: Multiple return points found");
                ok = false;
                break;
            }
            if (!read_latlon(offset, _return_point_ll)) {
                text(SEV_WARNING, "PolyFence: latlon read failed");
                ok = false;
                break;
            }
            _return_point_cm = ll_to_cm(origin, _return_point_ll);
            _have_return_point = true;
            break;
        case QV_PolyFenceType::POLYGON_INCLUSION:
        case QV_PolyFenceType::POLYGON_EXCLUSION: {
            const uint8_t count = _storage.read_byte(offset);
            offset++;
            if (count <= 2) {
                text(SEV_WARNING, "QV_Fence: invalid polygon vertex count %u", unsigned(count));
                ok = false;
                break;
            }
            const bool inclusion = e.type == QV_PolyFenceType::POLYGON_INCLUSION;
            uint8_t &n = inclusion ? _num_inclusion_polygons : _num_exclusion_polygons;
            // Both limits are tested before any point is stored, since the loop below writes to
            // the shared arrays without further checks.
            if (n >= MAX_POLYGONS || num_points + count > MAX_VERTICES) {
                HK_INTERNAL_ERROR(flow_of_ctrl);
                ok = false;
                break;
            }
            Polygon &p = inclusion ? _inclusion_polygons[n] : _exclusion_polygons[n];
            // The polygon owns no points; it refers to its stretch of the shared arrays. With a
            // triangle loaded before it, a second polygon starts at slot 3.
            p.points_cm = &_points_cm[num_points];
            p.points_ll = &_points_ll[num_points];
            p.count = count;
            for (uint8_t k = 0; k < count; k++) {
                if (!read_latlon(offset, _points_ll[num_points])) {
                    text(SEV_WARNING, "QV_Fence: polygon read failed");
                    ok = false;
                    break;
                }
                _points_cm[num_points] = ll_to_cm(origin, _points_ll[num_points]);
                num_points++;
            }
            // Counted only when all its vertices were read.
            if (ok) {
                n++;
            }
            break;
        }
        // The scan stops at the end record without indexing it, so an entry of this type means the
        // index is damaged.
        case QV_PolyFenceType::END_OF_STORAGE:
            HK_INTERNAL_ERROR(flow_of_ctrl);
            ok = false;
            break;
        }
    }
    if (ok) {
        const uint32_t now = _services.now_ms();
        // 0 stands for nothing loaded, so a load at clock value 0 is recorded as 1.
        _load_time_ms = now != 0 ? now : 1;
    } else {
        // Removes the records read before the fault, so that a fence is never enforced in part.
        unload();
    }
    _load_ok = ok;
    if (_sem != nullptr) {
        _sem->give();
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Breach test and the loaded tables
// ---------------------------------------------------------------------------

bool QV_PolyFence_loader::breached() const
{
    Location loc;
    // Without a position there is nothing to test, and that is not reported as a breach.
    if (!_services.get_location(loc)) {
        return false;
    }
    return breached(loc);
}

// Tests a position against the loaded tables: inside any exclusion is a breach at once, and only
// then are the inclusions weighed together. Polygons are tested on the integer coordinates, not on
// the centimetre copies. With nothing loaded the answer is false.
bool QV_PolyFence_loader::breached(const Location &loc) const
{
    if (!loaded()) {
        return false;
    }
    const Vector2<int32_t> pos(loc.lat, loc.lng);
    for (uint8_t i = 0; i < _num_exclusion_polygons; i++) {
        const Polygon &p = _exclusion_polygons[i];
        if (!Polygon_outside(pos, p.points_ll, p.count)) {
            return true;
        }
    }
    for (uint8_t i = 0; i < _num_exclusion_circles; i++) {
        const Circle &c = _exclusion_circles[i];
        // Strict here and in the inclusion test below, so a distance equal to the radius breaches
        // neither kind of circle.
        if (ll_location(c.centre_ll).get_distance(loc) < c.radius_m) {
            return true;
        }
    }
    uint16_t outside = 0;
    for (uint8_t i = 0; i < _num_inclusion_polygons; i++) {
        const Polygon &p = _inclusion_polygons[i];
        if (Polygon_outside(pos, p.points_ll, p.count)) {
            outside++;
        }
    }
    for (uint8_t i = 0; i < _num_inclusion_circles; i++) {
        const Circle &c = _inclusion_circles[i];
        if (ll_location(c.centre_ll).get_distance(loc) > c.radius_m) {
            outside++;
        }
    }
    const uint16_t inclusions = uint16_t(_num_inclusion_polygons + _num_inclusion_circles);
    if (inclusions == 0 || outside == 0) {
        return false;
    }
    // The option bit of value 2 joins the inclusions into one allowed area. Inside one of two
    // inclusions, outside is 1: with the bit set 1 differs from 2 and there is no breach, without
    // it being outside either one is enough.
    const bool union_of_inclusions = (_options.get() & 2) != 0;
    return union_of_inclusions ? outside == inclusions : true;
}

// Returns points in centimetres from the origin. The pointer refers into the shared array, which
// the next load overwrites, so a caller must not keep it. An index past the end gives null and a
// count of 0.
const Vector2<float> *QV_PolyFence_loader::get_inclusion_polygon(uint8_t i, uint8_t &count) const
{
    if (i >= _num_inclusion_polygons) {
        count = 0;
        return nullptr;
    }
    count = _inclusion_polygons[i].count;
    return _inclusion_polygons[i].points_cm;
}

// The same terms hold as for get_inclusion_polygon().
const Vector2<float> *QV_PolyFence_loader::get_exclusion_polygon(uint8_t i, uint8_t &count) const
{
    if (i >= _num_exclusion_polygons) {
        count = 0;
        return nullptr;
    }
    count = _exclusion_polygons[i].count;
    return _exclusion_polygons[i].points_cm;
}

// The outputs are left untouched when the index is past the end.
bool QV_PolyFence_loader::get_inclusion_circle(uint8_t i, Vector2<float> &centre_cm,
                                               float &radius_m) const
{
    if (i >= _num_inclusion_circles) {
        return false;
    }
    centre_cm = _inclusion_circles[i].centre_cm;
    radius_m = _inclusion_circles[i].radius_m;
    return true;
}

bool QV_PolyFence_loader::get_exclusion_circle(uint8_t i, Vector2<float> &centre_cm,
                                               float &radius_m) const
{
    if (i >= _num_exclusion_circles) {
        return false;
    }
    centre_cm = _exclusion_circles[i].centre_cm;
    radius_m = _exclusion_circles[i].radius_m;
    return true;
}

// False as soon as one inclusion circle is smaller than the margin. A radius equal to the margin
// passes, and so does having no inclusion circles.
bool QV_PolyFence_loader::check_inclusion_circle_margin(float margin_m) const
{
    for (uint8_t i = 0; i < _num_inclusion_circles; i++) {
        if (_inclusion_circles[i].radius_m < margin_m) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Items
// ---------------------------------------------------------------------------

bool QV_PolyFence_loader::find_index_for_seq(uint16_t seq, const IndexEntry *&entry,
                                             uint16_t &in_entry)
{
    if (!index_eeprom()) {
        return false;
    }
    for (uint16_t i = 0; i < _num_records; i++) {
        // With a four-vertex polygon followed by a circle, seq 4 is not below 4, becomes 0, and
        // then falls in the circle as its item 0. Seq 5 runs off the end and gives false.
        if (seq < _index[i].count) {
            entry = &_index[i];
            in_entry = seq;
            return true;
        }
        seq = uint16_t(seq - _index[i].count);
    }
    return false;
}

// Rebuilds one transfer item straight from storage, so it works without an origin or loaded
// tables.
bool QV_PolyFence_loader::get_item(uint16_t seq, QV_PolyFenceItem &item)
{
    const IndexEntry *e = nullptr;
    uint16_t k = 0;
    if (!find_index_for_seq(seq, e, k)) {
        return false;
    }
    Vector2<int32_t> ll;
    uint16_t offset = uint16_t(e->offset + 1);
    // Resets the fields that this kind of item does not use, so that a reused item carries no old
    // radius or vertex count.
    item = QV_PolyFenceItem();
    if (is_polygon(e->type)) {
        item.type = e->type;
        item.vertex_count = _storage.read_byte(offset);
        // The offset stood on the count byte. For k = 2 it moves on by 1 + 16, to the third
        // vertex.
        offset = uint16_t(offset + 1 + VERTEX_BYTES * k);
        if (!read_latlon(offset, ll)) {
            return false;
        }
    } else {
        // Such a record counts as one item, so any other position means the index is inconsistent.
        if (k != 0) {
            HK_INTERNAL_ERROR(flow_of_ctrl);
            return false;
        }
        if (!read_latlon(offset, ll)) {
            return false;
        }
        switch (e->type) {
        case QV_PolyFenceType::CIRCLE_INCLUSION_INT:
        case QV_PolyFenceType::CIRCLE_EXCLUSION_INT:
            item.type = e->type == QV_PolyFenceType::CIRCLE_INCLUSION_INT
                            ? QV_PolyFenceType::CIRCLE_INCLUSION
                            : QV_PolyFenceType::CIRCLE_EXCLUSION;
            item.radius_m = float(_storage.read_uint32(offset));
            break;
        case QV_PolyFenceType::CIRCLE_INCLUSION:
        case QV_PolyFenceType::CIRCLE_EXCLUSION:
            item.type = e->type;
            item.radius_m = _storage.read_float(offset);
            break;
        // A return point has no radius, and nothing follows its coordinates.
        default:
            item.type = e->type;
            break;
        }
    }
    item.lat = ll.x;
    item.lng = ll.y;
    return true;
}

// Checks a whole upload before any byte is written, reporting the first fault as a text. An empty
// list passes, which is how an upload clears the fence.
bool QV_PolyFence_loader::validate_fence(const QV_PolyFenceItem *items, uint16_t count)
{
    bool seen_return_point = false;
    uint8_t remaining = 0; // vertices still expected of the open polygon
    QV_PolyFenceType polygon_type = QV_PolyFenceType::END_OF_STORAGE;
    uint8_t polygon_count = 0;
    for (uint16_t i = 0; i < count; i++) {
        const QV_PolyFenceItem &it = items[i];
        switch (it.type) {
        case QV_PolyFenceType::CIRCLE_INCLUSION:
        case QV_PolyFenceType::CIRCLE_EXCLUSION:
        case QV_PolyFenceType::RETURN_POINT:
            // The vertices of a polygon must follow each other without a gap, because they are
            // stored as one record.
            if (remaining != 0) {
                text(SEV_WARNING, "Received incorrect type (want=%u got=%u)",
                     unsigned(polygon_type), unsigned(it.type));
                return false;
            }
            if (it.type == QV_PolyFenceType::RETURN_POINT) {
                if (seen_return_point) {
                    text(SEV_WARNING, "Multiple return points");
                    return false;
                }
                seen_return_point = true;
            } else if (!radius_ok(it.radius_m)) {
                text(SEV_WARNING, "Non-positive circle radius");
                return false;
            }
            break;
        case QV_PolyFenceType::POLYGON_INCLUSION:
        case QV_PolyFenceType::POLYGON_EXCLUSION:
            // The first vertex opens the polygon and fixes the type and count that the rest must
            // repeat. A count of 4 expects four items in all, this one included.
            if (remaining == 0) {
                if (it.vertex_count <= 2) {
                    text(SEV_WARNING, "Invalid vertex count (%u)", unsigned(it.vertex_count));
                    return false;
                }
                polygon_type = it.type;
                polygon_count = it.vertex_count;
                remaining = it.vertex_count;
            } else {
                if (it.type != polygon_type) {
                    text(SEV_WARNING, "Received incorrect vertex type (want=%u got=%u)",
                         unsigned(polygon_type), unsigned(it.type));
                    return false;
                }
                if (it.vertex_count != polygon_count) {
                    text(SEV_WARNING, "Unexpected vertex count want=%u got=%u\n",
                         unsigned(polygon_count), unsigned(it.vertex_count));
                    return false;
                }
            }
            // Applies to the opening vertex too; at 0 the polygon is complete and the next vertex
            // opens a new one.
            remaining--;
            break;
        default:
            // Storage-only and end records never come as items.
            return false;
        }
        if (!latlng_valid(it.lat, it.lng)) {
            text(SEV_WARNING, "Bad lat or lon");
            return false;
        }
    }
    // The list ended in the middle of a polygon.
    if (remaining != 0) {
        text(SEV_INFO, "Incorrect item count");
        return false;
    }
    return true;
}

// Adds up what write_fence() will write, starting with the header and the end record. A triangle
// and a circle add 2 + 24 + 13 = 39 bytes. Both radius encodings take the same space, so the
// choice between them does not matter here.
uint32_t QV_PolyFence_loader::storage_bytes_needed(const QV_PolyFenceItem *items, uint16_t count)
{
    uint32_t bytes = HEADER_BYTES + 1;
    uint8_t remaining = 0;
    for (uint16_t i = 0; i < count; i++) {
        const QV_PolyFenceType t = items[i].type;
        if (is_polygon(t)) {
            if (remaining == 0) {
                bytes += POLYGON_HEADER_BYTES;
                remaining = items[i].vertex_count;
            }
            bytes += VERTEX_BYTES;
            // Keeps a vertex count of 0 from wrapping the counter; checked lists do not contain
            // one.
            if (remaining > 0) {
                remaining--;
            }
        } else if (t == QV_PolyFenceType::RETURN_POINT) {
            bytes += RETURN_POINT_BYTES;
        } else {
            bytes += CIRCLE_BYTES;
        }
    }
    return bytes;
}

// Derives the older protocol's point total: the items other than return points, plus one for the
// return point and one for the closing point. Four vertices give 6. Fewer than three such items
// give 0, and the result is capped at 127 to fit the parameter.
int8_t QV_PolyFence_loader::total_for_items(const QV_PolyFenceItem *items, uint16_t count)
{
    uint32_t s = 0;
    for (uint16_t i = 0; i < count; i++) {
        if (items[i].type != QV_PolyFenceType::RETURN_POINT) {
            s++;
        }
    }
    if (s < 3) {
        return 0;
    }
    return int8_t(s + 2 > 127 ? 127 : s + 2);
}

// Replaces the stored fence with this list. The checks all come before format(), so a refused
// upload leaves the old fence in place; after that point a failure leaves an empty store. The
// tables follow at a later update(), since only the storage is changed here.
bool QV_PolyFence_loader::write_fence(const QV_PolyFenceItem *items, uint16_t count)
{
    if (count > 0 && items == nullptr) {
        return false;
    }
    if (!validate_fence(items, count)) {
        text(SEV_WARNING, "Fence validation failed");
        return false;
    }
    if (storage_bytes_needed(items, count) > area_bytes()) {
        text(SEV_WARNING, "Fence exceeds storage size");
        return false;
    }
    bool ok = format();
    uint16_t offset = HEADER_BYTES;
    uint8_t remaining = 0;
    for (uint16_t i = 0; i < count && ok; i++) {
        const QV_PolyFenceItem &it = items[i];
        switch (it.type) {
        case QV_PolyFenceType::CIRCLE_INCLUSION:
        case QV_PolyFenceType::CIRCLE_EXCLUSION: {
            const float r = it.radius_m;
            // A radius of 100.0005 is stored as 100, while 99.9995 has a fraction of 0.9995 and
            // stays a float. The upper limit is tested because converting a larger float to uint32
            // is undefined.
            const bool whole = r < UINT32_LIMIT_F && r - floorf(r) < WHOLE_RADIUS_TOLERANCE_M;
            const bool inclusion = it.type == QV_PolyFenceType::CIRCLE_INCLUSION;
            QV_PolyFenceType stored = it.type;
            if (whole) {
                stored = inclusion ? QV_PolyFenceType::CIRCLE_INCLUSION_INT
                                   : QV_PolyFenceType::CIRCLE_EXCLUSION_INT;
            }
            ok = _storage.write_byte(offset, uint8_t(stored));
            offset++;
            ok = ok && write_latlon(offset, it.lat, it.lng);
            // Either form fills the same four bytes, so the offset moves on by 4 in both cases.
            ok = ok && (whole ? _storage.write_uint32(offset, uint32_t(r))
                              : _storage.write_float(offset, r));
            offset = uint16_t(offset + 4);
            break;
        }
        case QV_PolyFenceType::RETURN_POINT:
            ok = _storage.write_byte(offset, uint8_t(it.type));
            offset++;
            ok = ok && write_latlon(offset, it.lat, it.lng);
            break;
        case QV_PolyFenceType::POLYGON_INCLUSION:
        case QV_PolyFenceType::POLYGON_EXCLUSION:
            // Only the first vertex of a polygon writes the type and count; the others add just
            // their coordinates.
            if (remaining == 0) {
                ok = _storage.write_byte(offset, uint8_t(it.type)) &&
                     _storage.write_byte(offset + 1, it.vertex_count);
                offset = uint16_t(offset + 2);
                remaining = it.vertex_count;
            }
            ok = ok && write_latlon(offset, it.lat, it.lng);
            remaining--;
            break;
        // Not reachable with a list that validate_fence() accepted.
        default:
            HK_INTERNAL_ERROR(flow_of_ctrl);
            ok = false;
            break;
        }
    }
    // The first record overwrote the end record that format() had put there, so a new one must
    // close the list. For an empty list it is simply written again in the same place.
    ok = ok && _storage.write_byte(offset, uint8_t(QV_PolyFenceType::END_OF_STORAGE));
    // The index must not outlive the records it described; the next use scans the new ones.
    void_index();
    if (!ok) {
        // Never leave a half-written store behind.
        (void)format();
        text(SEV_WARNING, "PolyFence: storage write failed");
        // The total follows the store, which is now empty.
        save_total(0);
        return false;
    }
    save_total(total_for_items(items, count));
    _services.log_fence();
    return true;
}

// Gives the stored return point or, without one, the middle of the box around the first inclusion
// polygon. It reads storage, so no loaded fence is needed. False when neither is available, with
// loc untouched.
bool QV_PolyFence_loader::get_return_point(Location &loc)
{
    if (!index_eeprom()) {
        return false;
    }
    Vector2<int32_t> ll;
    const IndexEntry *rp = find_first_of(QV_PolyFenceType::RETURN_POINT);
    if (rp != nullptr) {
        uint16_t offset = uint16_t(rp->offset + 1);
        if (!read_latlon(offset, ll)) {
            return false;
        }
        loc = ll_location(ll);
        return true;
    }
    const IndexEntry *poly = find_first_of(QV_PolyFenceType::POLYGON_INCLUSION);
    // The type byte is read again, so an index entry that no longer matches the storage is not
    // followed.
    if (poly == nullptr ||
        _storage.read_byte(poly->offset) != uint8_t(QV_PolyFenceType::POLYGON_INCLUSION)) {
        return false;
    }
    const uint8_t count = _storage.read_byte(poly->offset + 1);
    if (count <= 2) {
        return false;
    }
    Vector2<int32_t> lo, hi;
    uint16_t offset = uint16_t(poly->offset + 2);
    for (uint8_t k = 0; k < count; k++) {
        // A vertex at exactly 0, 0 makes the whole polygon unusable for this purpose.
        if (!read_latlon(offset, ll) || (ll.x == 0 && ll.y == 0)) {
            return false;
        }
        if (k == 0) {
            // The box starts from a real vertex; starting from zero would stretch it to 0, 0.
            lo = hi = ll;
            continue;
        }
        // Widens the box on each axis on its own. Halving the corners separately afterwards can
        // lose one unit: 5 and 3 give 2 + 1 = 3 where the exact middle is 4, an error of 1e-7
        // degree.
        lo.x = ll.x < lo.x ? ll.x : lo.x;
        lo.y = ll.y < lo.y ? ll.y : lo.y;
        hi.x = ll.x > hi.x ? ll.x : hi.x;
        hi.y = ll.y > hi.y ? ll.y : hi.y;
    }
    // Halves first: the sum of two coordinates can overflow int32.
    loc = ll_location(Vector2<int32_t>(hi.x / 2 + lo.x / 2, hi.y / 2 + lo.y / 2));
    return true;
}

bool QV_PolyFence_loader::contains_compatible_fence()
{
    if (!index_eeprom()) {
        return true;
    }
    // The older protocol can describe one return point and one inclusion polygon. Any circle or
    // exclusion polygon, or a second record of either kind, makes the fence incompatible; an empty
    // store is compatible.
    uint16_t return_points = 0;
    uint16_t inclusion_polygons = 0;
    for (uint16_t i = 0; i < _num_records; i++) {
        switch (_index[i].type) {
        case QV_PolyFenceType::RETURN_POINT:
            return_points++;
            break;
        case QV_PolyFenceType::POLYGON_INCLUSION:
            inclusion_polygons++;
            break;
        default:
            return false;
        }
    }
    return return_points <= 1 && inclusion_polygons <= 1;
}

// ---------------------------------------------------------------------------
// The older point-by-point protocol
// ---------------------------------------------------------------------------

void QV_PolyFence_loader::handle_msg(QV_FenceLink &link, const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MSG_FENCE_POINT:
        handle_fence_point(link, msg);
        break;
    case MSG_FENCE_FETCH_POINT:
        handle_fetch_point(link, msg);
        break;
    default:
        break;
    }
}

namespace {

void link_text(QV_FenceLink &link, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Answers only the link that asked, unlike text(), which goes out through the vehicle's services.
void link_text(QV_FenceLink &link, const char *fmt, ...)
{
    char buf[96];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    link.send_text(SEV_WARNING, buf);
}

// FENCE_TOTAL values the older protocol cannot hold: a fence needs the
// return point, three vertices and the closing point.
bool legacy_total_invalid(int8_t total)
{
    // The least usable total is 5, for a triangle. 0 passes as well, but leaves no valid index
    // below it, so both handlers then answer that the index is past the total.
    return total < 0 || (total >= 1 && total <= 4);
}

} // namespace

// Sends one point back. Index 0 is the return point, the last index is the closing point and those
// between are the vertices. With a total of 6, indexes 1 to 4 are vertices 0 to 3 and index 5 is
// vertex 0 again.
void QV_PolyFence_loader::handle_fetch_point(QV_FenceLink &link, const mavlink_message_t &msg)
{
    mavlink_fence_fetch_point_t packet;
    mavlink_msg_fence_fetch_point_decode(&msg, &packet);
    if (!contains_compatible_fence()) {
        link_text(link, "Vehicle contains advanced fences");
        return;
    }
    const int8_t total = _total.get();
    if (legacy_total_invalid(total)) {
        link_text(link, "Invalid FENCE_TOTAL");
        return;
    }
    // Also ensures that total is at least 1 below, so total - 1 does not go negative.
    if (packet.idx >= uint8_t(total)) {
        link_text(link, "Invalid fence point, index past total(%u >= %u)", unsigned(packet.idx),
                  unsigned(total));
        return;
    }
    Vector2<int32_t> ll;
    if (packet.idx == 0) {
        Location rp;
        if (!get_return_point(rp)) {
            link_text(link, "Failed to get return point");
            return;
        }
        ll = Vector2<int32_t>(rp.lat, rp.lng);
    } else {
        // The last point closes the polygon: it repeats vertex 0.
        const uint8_t vertex = packet.idx == uint8_t(total - 1) ? 0 : uint8_t(packet.idx - 1);
        const IndexEntry *poly = find_first_of(QV_PolyFenceType::POLYGON_INCLUSION);
        // The 0 is never read from: the null test below comes before read_latlon().
        uint16_t offset = poly != nullptr ? uint16_t(poly->offset + 2 + VERTEX_BYTES * vertex) : 0;
        if (poly == nullptr || vertex >= poly->count || !read_latlon(offset, ll)) {
            link_text(link, "Fence read failed");
            return;
        }
    }
    (void)link.send_fence_point(msg.sysid, msg.compid, packet.idx, uint8_t(total),
                                degrees_from_1e7(ll.x), degrees_from_1e7(ll.y));
}

// Stores one point of an upload that arrives over many messages, editing the records in place. The
// total must already be set, because it tells which index closes the polygon. A reply is sent only
// on an error.
void QV_PolyFence_loader::handle_fence_point(QV_FenceLink &link, const mavlink_message_t &msg)
{
    mavlink_fence_point_t packet;
    mavlink_msg_fence_point_decode(&msg, &packet);
    const int8_t total = _total.get();
    if (legacy_total_invalid(total)) {
        link_text(link, "Invalid FENCE_TOTAL");
        return;
    }
    if (packet.count != uint8_t(total)) {
        link_text(link, "Invalid fence point, bad count (%u vs %u)", unsigned(packet.count),
                  unsigned(total));
        return;
    }
    if (packet.idx >= uint8_t(total)) {
        link_text(link, "Invalid fence point, index past total (%u >= %u)", unsigned(packet.idx),
                  unsigned(total));
        return;
    }
    if (!check_latlng(packet.lat, packet.lng)) {
        link_text(link, "Invalid fence point, bad lat or lng");
        return;
    }
    const int32_t lat = degrees_to_1e7(packet.lat);
    const int32_t lng = degrees_to_1e7(packet.lng);
    bool ok = true;
    // A fence this protocol cannot describe is erased as soon as one valid point arrives,
    // whichever index it has.
    if (!contains_compatible_fence()) {
        ok = format();
    }
    if (ok) {
        if (packet.idx == 0) {
            ok = legacy_write_return_point(lat, lng);
        } else if (packet.idx == uint8_t(total - 1)) {
            // The closing point's coordinates are not stored; it only fixes the vertex count. With
            // a total of 6 it has index 5 and leaves 4 vertices.
            ok = legacy_close_polygon(uint8_t(packet.idx - 1));
        } else {
            // Index 0 is the return point, so index 1 is vertex 0.
            ok = legacy_write_vertex(uint8_t(packet.idx - 1), uint8_t(total), lat, lng);
        }
    }
    // Overwriting coordinates in place does not void the index by itself; without this the loaded
    // tables would keep the old point.
    void_index();
    if (!ok) {
        link_text(link, "PolyFence: storage write failed");
    }
}

// Moves bytes within the area, overlap allowed. Both ranges are checked before the first write, so
// a move that does not fit changes nothing, but a write that fails midway leaves the move
// incomplete.
bool QV_PolyFence_loader::move_bytes(uint16_t dst, uint16_t src, uint16_t n) const
{
    const uint16_t size = area_bytes();
    if (uint32_t(dst) + n > size || uint32_t(src) + n > size) {
        return false;
    }
    bool ok = true;
    // Upward moves copy from the last byte down. Moving 34 bytes up by 9 from the front would
    // overwrite byte 9 before it had been read.
    if (dst > src) {
        for (uint16_t i = n; i > 0 && ok; i--) {
            ok = _storage.write_byte(uint16_t(dst + i - 1),
                                     _storage.read_byte(uint16_t(src + i - 1)));
        }
    } else {
        for (uint16_t i = 0; i < n && ok; i++) {
            ok = _storage.write_byte(uint16_t(dst + i), _storage.read_byte(uint16_t(src + i)));
        }
    }
    return ok;
}

// Overwrites the existing return point or makes room for a new record.
bool QV_PolyFence_loader::legacy_write_return_point(int32_t lat, int32_t lng)
{
    if (!index_eeprom()) {
        return false;
    }
    const IndexEntry *rp = find_first_of(QV_PolyFenceType::RETURN_POINT);
    uint16_t offset = 0;
    if (rp != nullptr) {
        offset = rp->offset;
    } else {
        // Room for the new record in front of the polygon, or at the end.
        const IndexEntry *poly = find_first_of(QV_PolyFenceType::POLYGON_INCLUSION);
        offset = poly != nullptr ? poly->offset : _end_offset;
        // The extra 1 takes the end record along. Without a polygon the offset is the end record's
        // own, so the tail is that single byte.
        const uint16_t tail = uint16_t(_end_offset + 1 - offset);
        if (!move_bytes(uint16_t(offset + RETURN_POINT_BYTES), offset, tail)) {
            return false;
        }
        // The records behind the gap have moved, so their indexed offsets are wrong. The local
        // offset still holds.
        void_index();
    }
    // write_latlon() advances the variable it is given, so it gets its own.
    uint16_t pos = uint16_t(offset + 1);
    return _storage.write_byte(offset, uint8_t(QV_PolyFenceType::RETURN_POINT)) &&
           write_latlon(pos, lat, lng);
}

// Changes the polygon's vertex count by shifting what follows it, end record included. Going from
// 3 to 4 moves the tail up 8 bytes, and from 6 to 4 down 16. Added vertices hold leftover bytes
// until the caller writes them.
bool QV_PolyFence_loader::resize_polygon(const IndexEntry &entry, uint8_t new_count)
{
    const uint8_t old_count = _storage.read_byte(entry.offset + 1);
    if (new_count != old_count) {
        const uint16_t tail_start =
            uint16_t(entry.offset + POLYGON_HEADER_BYTES + VERTEX_BYTES * old_count);
        const uint16_t tail = uint16_t(_end_offset + 1 - tail_start);
        const uint16_t dst =
            uint16_t(entry.offset + POLYGON_HEADER_BYTES + VERTEX_BYTES * new_count);
        if (!move_bytes(dst, tail_start, tail)) {
            return false;
        }
    }
    // Written after the move: if the move does not fit, the old type and count still describe the
    // record.
    const bool ok =
        _storage.write_byte(entry.offset, uint8_t(QV_PolyFenceType::POLYGON_INCLUSION)) &&
        _storage.write_byte(entry.offset + 1, new_count);
    void_index();
    return ok;
}

// Stores one vertex, creating the polygon when there is none and growing it when the vertex lies
// past its end. Sending a vertex again simply overwrites it.
bool QV_PolyFence_loader::legacy_write_vertex(uint8_t vertex, uint8_t total, int32_t lat,
                                              int32_t lng)
{
    if (!index_eeprom()) {
        return false;
    }
    const IndexEntry *poly = find_first_of(QV_PolyFenceType::POLYGON_INCLUSION);
    if (poly == nullptr) {
        if (total <= 4) {
            return false;
        }
        const uint16_t offset = _end_offset;
        // Room is needed for the type, the count and the end record that moves behind them.
        if (uint32_t(offset) + POLYGON_HEADER_BYTES + 1 > area_bytes()) {
            return false;
        }
        // The new polygon takes the place of the old end record and starts with no vertices;
        // resize_polygon() adds them below.
        if (!_storage.write_byte(offset, uint8_t(QV_PolyFenceType::POLYGON_INCLUSION)) ||
            !_storage.write_byte(offset + 1, 0) ||
            !_storage.write_byte(offset + 2, uint8_t(QV_PolyFenceType::END_OF_STORAGE))) {
            return false;
        }
        // A new scan is needed to get an entry for the polygon and the new end offset, both of
        // which resize_polygon() relies on.
        void_index();
        if (!index_eeprom() ||
            (poly = find_first_of(QV_PolyFenceType::POLYGON_INCLUSION)) == nullptr) {
            return false;
        }
    }
    const uint16_t poly_offset = poly->offset;
    // Vertex 3 sent to a polygon of one vertex grows it to 4, leaving vertices 1 and 2 to be
    // filled by their own messages.
    if (poly->count < uint16_t(vertex) + 1) {
        // A copy, because the entry lives in _index and resize_polygon() voids the index.
        IndexEntry entry = *poly;
        if (!resize_polygon(entry, uint8_t(vertex + 1))) {
            return false;
        }
    }
    uint16_t offset = uint16_t(poly_offset + POLYGON_HEADER_BYTES + VERTEX_BYTES * vertex);
    return write_latlon(offset, lat, lng);
}

// Trims the polygon to the vertices the total allows, dropping extra ones from a longer earlier
// fence: a stored 6 closed at 4 loses the last two. The check is on the count alone, not on
// whether each vertex was sent.
bool QV_PolyFence_loader::legacy_close_polygon(uint8_t vertex_count)
{
    if (!index_eeprom()) {
        return false;
    }
    const IndexEntry *poly = find_first_of(QV_PolyFenceType::POLYGON_INCLUSION);
    if (poly == nullptr || poly->count < vertex_count) {
        return false; // vertices missing: nothing sound to close
    }
    IndexEntry entry = *poly;
    return resize_polygon(entry, vertex_count);
}
