/*
 * Converts altitudes between reference frames and does flat-earth geometry on integer coordinates.
 * An altitude conversion goes through the absolute height, adding the datum of the stored frame
 * and subtracting that of the wanted one; home, origin and terrain height come from one context
 * pointer shared by all instances. Horizontal work subtracts coordinates as integers and turns to
 * float afterwards, because a float near 1.8e9 has steps of 128 units, over a metre. set_context
 * has to run before a datum is needed: until then such conversions fail.
 */
#include "core/common/Location.hpp"

#include <cmath>
#include <cstring>
#include <cstdint>

static_assert(sizeof(Location) == 16, "Location is a 16-byte record");

const HK_LocationContext *Location::_context = nullptr;

namespace {

// The longitude constants are 64-bit because a full turn, 3.6e9, does not fit in an int32_t.
constexpr int64_t LNG_HALF_TURN = 1800000000LL;
constexpr int64_t LNG_TURN = 3600000000LL;
constexpr int32_t LAT_LIMIT = 900000000;
// Cap on one offset step: far beyond any distance on the earth, small
// enough that the step in 1e-7 degree fits in 64 bits.
constexpr float MAX_OFFSET_M = 1e9f;

int32_t clamp_to_int32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

} // namespace

void Location::set_context(const HK_LocationContext *context)
{
    _context = context;
}

Location::Location(int32_t latitude, int32_t longitude, int32_t alt_cm, AltFrame frame)
{
    // Has to come first: set_alt_cm writes only three of the flag bits, so the two loiter bits
    // would otherwise stay uninitialised.
    zero();
    lat = latitude;
    lng = longitude;
    set_alt_cm(alt_cm, frame);
}

Location::Location(const Vector3<float> &offset_neu_cm, AltFrame frame)
{
    zero();
    // Clamped so the truncation to whole centimetres stays defined; a NaN
    // raises an internal error and gives 0.
    set_alt_cm(static_cast<int32_t>(HK_CONSTRAIN_FLOAT(offset_neu_cm.z, -2.0e9f, 2.0e9f)), frame);
    Location origin;
    if (_context != nullptr && _context->get_origin(origin)) {
        lat = origin.lat;
        lng = origin.lng;
        // offset() moves from the current lat and lng, so the origin must already be copied in. It
        // takes metres: 250 cm north becomes 2.5.
        offset(offset_neu_cm.x * 0.01f, offset_neu_cm.y * 0.01f);
    }
}

void Location::zero()
{
    relative_alt = 0;
    loiter_ccw = 0;
    terrain_alt = 0;
    origin_alt = 0;
    loiter_xtrack = 0;
    alt = 0;
    lat = 0;
    lng = 0;
}

bool Location::is_zero() const
{
    return relative_alt == 0 && loiter_ccw == 0 && terrain_alt == 0 && origin_alt == 0 &&
           loiter_xtrack == 0 && alt == 0 && lat == 0 && lng == 0;
}

void Location::set_alt_cm(int32_t alt_cm, AltFrame frame)
{
    // Flag bits 0, 2, 3 for each frame: none, bit 0, bit 3, bits 0 and 2.
    struct FrameFlags {
        uint8_t relative, terrain, origin;
    };
    static const FrameFlags FLAGS[] = {
        {0, 0, 0}, // ABSOLUTE
        {1, 0, 0}, // ABOVE_HOME
        {0, 0, 1}, // ABOVE_ORIGIN
        {1, 1, 0}, // ABOVE_TERRAIN
    };
    alt = alt_cm;
    const uint8_t index = static_cast<uint8_t>(frame);
    // A frame value outside the enum uses the ABSOLUTE row instead of reading past the table.
    const FrameFlags &f = FLAGS[index < 4 ? index : 0];
    relative_alt = f.relative;
    terrain_alt = f.terrain;
    origin_alt = f.origin;
}

Location::AltFrame Location::get_alt_frame() const
{
    // Terrain is tested first because terrain altitudes carry relative_alt as well; testing that
    // flag earlier would report them as ABOVE_HOME.
    if (terrain_alt) {
        return AltFrame::ABOVE_TERRAIN;
    }
    if (origin_alt) {
        return AltFrame::ABOVE_ORIGIN;
    }
    return relative_alt ? AltFrame::ABOVE_HOME : AltFrame::ABSOLUTE;
}

bool Location::datum_alt_cm(AltFrame frame, int32_t &datum_cm)
{
    Location datum;
    switch (frame) {
    case AltFrame::ABSOLUTE:
        datum_cm = 0;
        return true;
    case AltFrame::ABOVE_HOME:
        if (_context == nullptr || !_context->get_home(datum)) {
            return false;
        }
        break;
    case AltFrame::ABOVE_ORIGIN:
        if (_context == nullptr || !_context->get_origin(datum)) {
            return false;
        }
        break;
    // ABOVE_TERRAIN ends here and fails; get_alt_cm works out terrain heights itself and does not
    // ask for that datum.
    default:
        return false;
    }
    // The altitude is used as it stands, whatever frame its flags name, so the context has to
    // supply home and origin with absolute altitudes.
    datum_cm = datum.alt;
    return true;
}

bool Location::get_alt_cm(AltFrame desired, int32_t &out_cm) const
{
    const AltFrame frame = get_alt_frame();
    // The same frame needs no datum, so this succeeds even without a context.
    if (desired == frame) {
        out_cm = alt;
        return true;
    }
    // The terrain height stays a float; home and origin altitudes are whole
    // centimetres.
    float terrain_cm = 0.0f;
    // One lookup serves either direction, since terrain to terrain has already returned. The
    // height is the one at this location's own lat and lng.
    if (frame == AltFrame::ABOVE_TERRAIN || desired == AltFrame::ABOVE_TERRAIN) {
        float height_m;
        if (_context == nullptr || !_context->get_terrain_height_amsl(*this, height_m)) {
            return false;
        }
        terrain_cm = height_m * 100.0f;
    }
    int32_t datum_cm;
    int32_t alt_abs;
    if (frame == AltFrame::ABOVE_TERRAIN) {
        alt_abs = static_cast<int32_t>(static_cast<float>(alt) + terrain_cm);
    } else if (datum_alt_cm(frame, datum_cm)) {
        // With home at 58400 cm, 1000 cm above home is 59400 absolute; for an origin at 58000 the
        // subtraction at the end then gives 1400.
        alt_abs = alt + datum_cm;
    } else {
        return false;
    }
    if (desired == AltFrame::ABOVE_TERRAIN) {
        out_cm = static_cast<int32_t>(static_cast<float>(alt_abs) - terrain_cm);
        return true;
    }
    if (!datum_alt_cm(desired, datum_cm)) {
        return false;
    }
    out_cm = alt_abs - datum_cm;
    return true;
}

bool Location::change_alt_frame(AltFrame frame)
{
    int32_t new_alt_cm;
    if (!get_alt_cm(frame, new_alt_cm)) {
        return false;
    }
    set_alt_cm(new_alt_cm, frame);
    return true;
}

bool Location::check_latlng() const
{
    return ::check_latlng(lat, lng);
}

bool Location::sanitize(const Location &default_loc)
{
    bool changed = false;
    if (lat == 0 && lng == 0) {
        lat = default_loc.lat;
        lng = default_loc.lng;
        changed = true;
    }
    // relative_alt is set for terrain altitudes too, so a zero above home or above terrain is
    // filled, while a zero absolute or above-origin altitude is kept as a real value.
    if (alt == 0 && relative_alt) {
        int32_t default_alt_cm;
        // The default is converted into this location's frame, so the flags stay right. If that
        // fails, the zero remains and does not count as a change.
        if (default_loc.get_alt_cm(get_alt_frame(), default_alt_cm)) {
            alt = default_alt_cm;
            changed = true;
        }
    }
    if (!check_latlng()) {
        lat = default_loc.lat;
        lng = default_loc.lng;
        changed = true;
    }
    return changed;
}

int32_t Location::mean_latitude(int32_t lat1, int32_t lat2)
{
    return static_cast<int32_t>((int64_t(lat1) + lat2) / 2);
}

float Location::longitude_scale(int32_t lat)
{
    // At 60 degrees (600000000) the scale is 0.5. The floor matters to offset_latlng and
    // get_bearing, which divide by the scale and would otherwise divide by almost nothing at a
    // pole.
    const float scale = cosf(static_cast<float>(lat) * LATLON_TO_RAD);
    return scale < MIN_LONGITUDE_SCALE ? MIN_LONGITUDE_SCALE : scale;
}

int32_t Location::diff_longitude(int32_t lon1, int32_t lon2)
{
    if ((lon1 < 0) == (lon2 < 0)) {
        // Same sign: the difference cannot overflow and needs no wrap.
        return lon1 - lon2;
    }
    // From -179 to 179 degrees the raw difference is 3580000000, too big for 32 bits; wrapping
    // turns it into -20000000, the short way of 2 degrees west.
    return wrap_longitude(int64_t(lon1) - lon2);
}

int32_t Location::wrap_longitude(int64_t lon)
{
    // A single wrap covers every sum of two valid longitudes; the remainder
    // keeps a far-out value (a long offset near a pole) inside the range.
    if (lon > LNG_HALF_TURN || lon < -LNG_HALF_TURN) {
        // The remainder keeps the sign of lon and is smaller than a full turn, so a single
        // correction below is enough.
        lon %= LNG_TURN;
        if (lon > LNG_HALF_TURN) {
            lon -= LNG_TURN;
        } else if (lon < -LNG_HALF_TURN) {
            lon += LNG_TURN;
        }
    }
    return static_cast<int32_t>(lon);
}

int32_t Location::limit_lattitude(int32_t lat)
{
    // 91 degrees (910000000) becomes 1800000000 - 910000000 = 890000000, which is 89 degrees.
    if (lat > LAT_LIMIT) {
        return 2 * LAT_LIMIT - lat;
    }
    if (lat < -LAT_LIMIT) {
        return -2 * LAT_LIMIT - lat;
    }
    return lat;
}

void Location::offset_latlng(int32_t &lat, int32_t &lng, float north_m, float east_m)
{
    // Tested before the clamps, which would turn an infinite distance into a real move of
    // MAX_OFFSET_M and raise an internal error on a NaN.
    if (!std::isfinite(north_m) || !std::isfinite(east_m)) {
        return;
    }
    // Steps are formed in 64 bits so that a long offset cannot overflow; a
    // latitude more than a turn away is first folded into +-180 degrees, so
    // the pole reflection always lands in range. Offsets are capped far
    // beyond any distance on the earth so the conversions stay defined.
    north_m = HK_CONSTRAIN_FLOAT(north_m, -MAX_OFFSET_M, MAX_OFFSET_M);
    east_m = HK_CONSTRAIN_FLOAT(east_m, -MAX_OFFSET_M, MAX_OFFSET_M);
    const int64_t dlat = static_cast<int64_t>(north_m * M_TO_LATLON);
    // The scale is taken halfway along the north step and has to be read before lat is
    // overwritten. At the offset cap dlat is about 9e10, hence the clamp to 32 bits.
    const float scale = longitude_scale(clamp_to_int32(int64_t(lat) + dlat / 2));
    lat = limit_lattitude(wrap_longitude(int64_t(lat) + dlat));
    const int64_t dlng = static_cast<int64_t>((east_m * M_TO_LATLON) / scale);
    lng = wrap_longitude(int64_t(lng) + dlng);
}

void Location::offset(float north_m, float east_m)
{
    offset_latlng(lat, lng, north_m, east_m);
}

void Location::offset_bearing(float bearing_deg, float distance_m)
{
    const float b = bearing_deg * HK_DEG_TO_RAD;
    offset(cosf(b) * distance_m, sinf(b) * distance_m);
}

Vector2<float> Location::get_distance_NE(const Location &other) const
{
    return Vector2<float>(static_cast<float>(int64_t(other.lat) - lat) * LATLON_TO_M,
                          static_cast<float>(diff_longitude(other.lng, lng)) * LATLON_TO_M *
                              longitude_scale(mean_latitude(lat, other.lat)));
}

Vector3<float> Location::get_distance_NED(const Location &other) const
{
    const Vector2<float> ne = get_distance_NE(other);
    // Down is positive when other is lower: from 5000 cm to 3000 cm gives 20 m.
    return Vector3<float>(ne.x, ne.y, static_cast<float>(int64_t(alt) - other.alt) * 0.01f);
}

float Location::get_distance(const Location &other) const
{
    // Both differences stay in 1e-7 degree until the final factor: 10000 units north come out as
    // about 111.3 m.
    const float dlat = static_cast<float>(int64_t(other.lat) - lat);
    const float dlng = static_cast<float>(diff_longitude(other.lng, lng)) *
                       longitude_scale(mean_latitude(lat, other.lat));
    return sqrtf(dlat * dlat + dlng * dlng) * LATLON_TO_M;
}

float Location::get_bearing(const Location &other) const
{
    const float x = static_cast<float>(diff_longitude(other.lng, lng));
    // Truncated toward zero like an integer step, without a cast that could
    // overflow for latitudes out of range.
    const float y = truncf(static_cast<float>(int64_t(other.lat) - lat) /
                           longitude_scale(mean_latitude(lat, other.lat)));
    // Due north gives -pi/2 + pi/2 = 0 and due west -pi + pi/2, which the wrap turns into 3 pi/2.
    // Two identical points give pi/2.
    float bearing = HK_PI_2 + atan2f(-y, x);
    if (bearing < 0.0f) {
        bearing += HK_2PI;
    }
    return bearing;
}

bool Location::get_vector_xy_from_origin_NE(Vector2<float> &out_cm) const
{
    Location origin;
    if (_context == nullptr || !_context->get_origin(origin)) {
        return false;
    }
    // The differences run from the origin to this location, so a point north of the origin has a
    // positive x.
    out_cm.x = static_cast<float>(int64_t(lat) - origin.lat) * LATLON_TO_CM;
    out_cm.y = static_cast<float>(diff_longitude(lng, origin.lng)) * LATLON_TO_CM *
               longitude_scale(mean_latitude(lat, origin.lat));
    return true;
}

bool Location::get_vector_from_origin_NEU(Vector3<float> &out_cm) const
{
    Vector2<float> ne;
    if (!get_vector_xy_from_origin_NE(ne)) {
        return false;
    }
    out_cm.x = ne.x;
    out_cm.y = ne.y;
    int32_t alt_above_origin_cm;
    if (!get_alt_cm(AltFrame::ABOVE_ORIGIN, alt_above_origin_cm)) {
        return false;
    }
    out_cm.z = static_cast<float>(alt_above_origin_cm);
    return true;
}

float Location::line_path_proportion(const Location &point1, const Location &point2) const
{
    const Vector2<float> u = point1.get_distance_NE(point2);
    const Vector2<float> w = point1.get_distance_NE(*this);
    const float u_sq = u.length_squared();
    if (u_sq < 0.001f) {
        // This makes past_interval_finish_line true, so a leg of almost no length counts as
        // completed.
        return 1.0f;
    }
    // The dot product projects this location onto the path, so sideways distance has no effect: on
    // a path 100 m north, a point 150 m north and 20 m east gives 15000 / 10000 = 1.5.
    return (u * w) / u_sq;
}

bool Location::past_interval_finish_line(const Location &point1, const Location &point2) const
{
    return line_path_proportion(point1, point2) >= 1.0f;
}

bool check_lat(float lat_deg)
{
    // A NaN fails the comparison and is therefore rejected; the longitude check works the same
    // way.
    return std::fabs(lat_deg) <= 90.0f;
}
bool check_lng(float lng_deg)
{
    return std::fabs(lng_deg) <= 180.0f;
}
bool check_latlng(float lat_deg, float lng_deg)
{
    return check_lat(lat_deg) && check_lng(lng_deg);
}

bool check_lat(int32_t lat)
{
    // Floats near 9e8 are 64 apart, so a latitude up to 32 units (about 0.36 m) past the limit
    // rounds onto it and passes. Converting before taking the absolute value also avoids overflow
    // for INT32_MIN.
    return std::fabs(static_cast<float>(lat)) <= static_cast<float>(LAT_LIMIT);
}

bool check_lng(int32_t lng)
{
    return std::fabs(static_cast<float>(lng)) <= static_cast<float>(LNG_HALF_TURN);
}

bool check_latlng(int32_t lat, int32_t lng)
{
    return check_lat(lat) && check_lng(lng);
}
