/*
 * Keeps a counted list of fixed-size records in the rally storage area and picks a return
 * destination from it. Indexed reads and writes are bounded by both the stored total and the
 * area's capacity, so append has to raise the total before it writes. The nearest-point search
 * uses the same checked read, converts each record to a Location, lets the virtual is_valid reject
 * it, and then compares distances.
 */
#include "vehicle/rally/HK_Rally.hpp"

#include "core/logger/HK_Logger.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "hal/HK_HAL_System.hpp"

#include <cstddef>

HK_Rally *HK_Rally::_singleton = nullptr;

namespace {
// An area this large or larger is counted as 255 points (the index is
// one byte).
constexpr uint16_t LARGE_AREA_BYTES = 3840;
constexpr uint8_t FLAG_FRAME_VALID = 1U << 2;
} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The entry with type HK_PARAM_NONE ends the table. The defaults given here are repeated in the
// constructor, so change both together.
const HK_Param::GroupInfo HK_Rally::var_info[] = {
    {"TOTAL", offsetof(HK_Rally, _rally_point_total_count), {0.0f}, 0, 0, HK_PARAM_INT8},
    {"LIMIT_KM", offsetof(HK_Rally, _rally_limit_km), {0.5f}, 0, 1, HK_PARAM_FLOAT},
    {"INCL_HOME", offsetof(HK_Rally, _rally_incl_home), {1.0f}, 0, 2, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_Rally::HK_Rally(HK_Logger *logger) : _logger(logger)
{
    _rally_point_total_count.set(0);
    _rally_limit_km.set(0.5f);
    _rally_incl_home.set(1);
    _singleton = this;
}

uint8_t HK_Rally::get_rally_max() const
{
    const uint16_t size = _storage.size();
    // Below 3840 bytes the quotient fits a byte: 450 / 15 = 30 and 3839 / 15 = 255, whereas 3840 /
    // 15 = 256 would wrap to 0.
    return size < LARGE_AREA_BYTES ? uint8_t(size / RECORD_SIZE) : 255;
}

uint8_t HK_Rally::get_rally_total() const
{
    const int8_t total = _rally_point_total_count.get();
    return total > 0 ? uint8_t(total) : 0;
}

bool HK_Rally::get_rally_point_with_index(uint8_t i, RallyLocation &ret) const
{
    // A total above the store's capacity (a ground station's stray value)
    // must not read past the area.
    if (i >= get_rally_total() || i >= get_rally_max()) {
        return false;
    }
    if (!_storage.read_block(&ret, uint16_t(i * RECORD_SIZE), RECORD_SIZE)) {
        return false;
    }
    // ret has already been overwritten when a 0,0 record is refused, so callers must go by the
    // result. One zero coordinate alone is still a real point.
    return ret.lat != 0 || ret.lng != 0;
}

bool HK_Rally::set_rally_point_with_index(uint8_t i, const RallyLocation &point)
{
    if (i >= get_rally_total() || i >= get_rally_max()) {
        return false;
    }
    if (!_storage.write_block(uint16_t(i * RECORD_SIZE), &point, RECORD_SIZE)) {
        return false;
    }
    _last_change_time_ms = HK_HAL::millis();
    if (_logger != nullptr) {
        _logger->Write_RallyPoint(get_rally_total(), i, point.lat, point.lng, point.alt,
                                  point.flags);
    }
    return true;
}

// The total is a signed byte, so 127 is the most it can count.
bool HK_Rally::append(const RallyLocation &point)
{
    const uint8_t old_total = get_rally_total();
    if (old_total >= 127) {
        return false;
    }
    // Raised first because set_rally_point_with_index refuses an index at or above the total. With
    // 30 of 30 slots used the total becomes 31, index 30 fails the capacity check, and the total
    // goes back to 30.
    _rally_point_total_count.set_and_save_ifchanged(int8_t(old_total + 1));
    if (!set_rally_point_with_index(old_total, point)) {
        _rally_point_total_count.set_and_save_ifchanged(int8_t(old_total));
        return false;
    }
    return true;
}

void HK_Rally::truncate(uint8_t n)
{
    if (n > get_rally_total()) {
        return;
    }
    // The records stay in storage; lowering the total is what hides them. n is at most the old
    // total, so it fits the signed byte.
    _rally_point_total_count.set_and_save_ifchanged(int8_t(n));
}

Location HK_Rally::rally_location_to_location(const RallyLocation &point)
{
    Location::AltFrame frame = Location::AltFrame::ABOVE_HOME;
    if ((point.flags & FLAG_FRAME_VALID) != 0) {
        frame = Location::AltFrame((point.flags >> 3) & 0x03);
    }
    // Widened before the multiplication: 32767 m is 3276700 cm, far beyond 16 bits.
    return Location(point.lat, point.lng, int32_t(point.alt) * 100, frame);
}

bool HK_Rally::find_nearest_rally_point(const Location &current, RallyLocation &ret) const
{
    // Negative means that no usable point has been found yet.
    float min_dist = -1.0f;
    for (uint8_t i = 0; i < get_rally_total(); i++) {
        RallyLocation point;
        if (!get_rally_point_with_index(i, point)) {
            continue;
        }
        const Location loc = rally_location_to_location(point);
        if (!is_valid(loc)) {
            continue;
        }
        const float dist = current.get_distance(loc);
        // The strict comparison keeps the lower index when two points are equally far.
        if (min_dist < 0.0f || dist < min_dist) {
            min_dist = dist;
            ret = point;
        }
    }
    const float limit_km = _rally_limit_km.get();
    // ret may hold a point even when this is false because of the limit. With 0.5 km, a nearest
    // point at 600 m is refused.
    return min_dist >= 0.0f && (limit_km <= 0.0f || min_dist <= limit_km * 1000.0f);
}

Location HK_Rally::calc_best_rally_or_home_location(const Location &current,
                                                    int32_t home_alt_cm) const
{
    Location home;
    (void)get_home(home);
    Location ret(home.lat, home.lng, home_alt_cm, Location::AltFrame::ABSOLUTE);
    RallyLocation point;
    if (find_nearest_rally_point(current, point)) {
        const Location rally_loc = rally_location_to_location(point);
        if (_rally_incl_home.get() == 0 ||
            current.get_distance(rally_loc) < current.get_distance(ret)) {
            ret = rally_loc;
        }
    }
    return ret;
}

bool HK_Rally::get_home(Location &home) const
{
    const HK_AHRS *ahrs = HK_AHRS::get_singleton();
    if (ahrs == nullptr || !ahrs->home_is_set()) {
        return false;
    }
    home = ahrs->get_home();
    return true;
}

uint16_t HK_Rally::pack_record(uint8_t i, uint8_t *buf, uint16_t buf_len) const
{
    RallyLocation point;
    if (!get_rally_point_with_index(i, point)) {
        return 0;
    }
    return HK_Logger::pack_rally_point(buf, buf_len, get_rally_total(), i, point.lat, point.lng,
                                       point.alt, point.flags);
}
