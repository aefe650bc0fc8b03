#pragma once
// Location: a position on the earth as missions, fences, rally points, the
// estimator and the GPS exchange it.
//
// 16 bytes: a flag byte (bit 0 relative altitude, bit 1 loiter
// counter-clockwise, bit 2 terrain altitude, bit 3 origin altitude, bit 4
// loiter cross-track), the altitude in cm in the frame the flags name, and
// latitude and longitude in 1e-7 degree. The all-zero value means "not
// set". Distances, bearings and offsets use a flat earth of radius 6378100 m
// in single precision, scaling longitude by the cosine of the mean latitude
// (never below 0.01), and wrap longitude across the date line.
//
// Altitude frame conversions need the home, the estimator's origin or the
// terrain height; they come from the installed HK_LocationContext and fail
// (false, output untouched) without one. Reentrant; nothing allocates.

#include <cstdint>

#include "core/common/HK_LocationContext.hpp"
#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"

class Location {
public:
    enum class AltFrame : uint8_t {
        ABSOLUTE = 0, // above mean sea level
        ABOVE_HOME = 1,
        ABOVE_ORIGIN = 2, // above the estimator's origin
        ABOVE_TERRAIN = 3,
    };

    // Flat-earth constants, single precision.
    static constexpr float LATLON_TO_M = 0.0111318845f;   // m per 1e-7 degree
    static constexpr float LATLON_TO_CM = 1.1131885f;     // cm per 1e-7 degree
    static constexpr float M_TO_LATLON = 89.83205f;       // 1e-7 degree per m
    static constexpr float LATLON_TO_RAD = 1.7453292e-9f; // rad per 1e-7 degree
    static constexpr float MIN_LONGITUDE_SCALE = 0.01f;

    uint8_t relative_alt : 1;  // bit 0
    uint8_t loiter_ccw : 1;    // bit 1
    uint8_t terrain_alt : 1;   // bit 2
    uint8_t origin_alt : 1;    // bit 3
    uint8_t loiter_xtrack : 1; // bit 4
    int32_t alt;               // cm, in the frame of the flags
    int32_t lat;               // 1e-7 degree, positive north
    int32_t lng;               // 1e-7 degree, positive east

    // The all-zero location ("not set").
    Location() { zero(); }
    // Latitude and longitude in 1e-7 degree, altitude in cm in `frame`.
    Location(int32_t latitude, int32_t longitude, int32_t alt_cm, AltFrame frame);
    // offset_neu_cm (north, east, up, cm) from the estimator's origin: the
    // up component (truncated) becomes the altitude in `frame`; latitude and
    // longitude stay 0 unless the context has an origin.
    Location(const Vector3<float> &offset_neu_cm, AltFrame frame);

    // Installs where home, origin and terrain come from (borrowed; must
    // outlive its use); nullptr removes it. Init only.
    static void set_context(const HK_LocationContext *context);

    void zero();
    // Every field zero, flags included.
    bool is_zero() const;
    // Any of alt, lat, lng non-zero (flags ignored).
    bool initialised() const { return alt != 0 || lat != 0 || lng != 0; }

    // Stores the altitude and rewrites flag bits 0, 2 and 3 for the frame;
    // bits 1 and 4 are kept.
    void set_alt_cm(int32_t alt_cm, AltFrame frame);
    AltFrame get_alt_frame() const;
    // The altitude converted to `desired`; false (out untouched) when a
    // needed home, origin or terrain height is unavailable.
    bool get_alt_cm(AltFrame desired, int32_t &out_cm) const;
    // Converts the stored altitude to `frame`; false leaves it unchanged.
    bool change_alt_frame(AltFrame frame);

    bool same_latlon_as(const Location &other) const
    {
        return lat == other.lat && lng == other.lng;
    }
    bool check_latlng() const;

    // Fills what a partial location lacks from default_loc: a zero lat/lng
    // pair, a zero relative altitude, an invalid lat/lng. True if changed.
    bool sanitize(const Location &default_loc);

    // Flat-earth distance in m to other.
    float get_distance(const Location &other) const;
    // North and east in m from this location to other.
    Vector2<float> get_distance_NE(const Location &other) const;
    Vector2<float> get_distance_NE_ftype(const Location &other) const
    {
        return get_distance_NE(other);
    }
    // North, east, down in m to other; down from the stored altitudes
    // without reconciling their frames.
    Vector3<float> get_distance_NED(const Location &other) const;
    // Bearing to other in radians, [0, 2 pi), clockwise from north.
    float get_bearing(const Location &other) const;
    // North and east in cm from the estimator's origin; false without one.
    bool get_vector_xy_from_origin_NE(Vector2<float> &out_cm) const;
    // North, east, up in cm from the origin; false when the origin or the
    // altitude above it is unavailable (north and east may be written).
    bool get_vector_from_origin_NEU(Vector3<float> &out_cm) const;

    // How far along the path point1 -> point2 this location lies (0 at
    // point1, 1 at point2); 1 when the points are less than ~3 cm apart.
    float line_path_proportion(const Location &point1, const Location &point2) const;
    // line_path_proportion() >= 1.
    bool past_interval_finish_line(const Location &point1, const Location &point2) const;

    // Moves by north_m, east_m.
    void offset(float north_m, float east_m);
    // Moves distance_m along bearing_deg (clockwise from north).
    void offset_bearing(float bearing_deg, float distance_m);

    // cos(latitude), never below 0.01.
    static float longitude_scale(int32_t lat);
    // lon1 - lon2, wrapped across the date line into +-180 degrees.
    static int32_t diff_longitude(int32_t lon1, int32_t lon2);
    // A longitude wrapped into +-180 degrees.
    static int32_t wrap_longitude(int64_t lon);
    // A latitude past a pole reflected back over it.
    static int32_t limit_lattitude(int32_t lat);
    // Moves lat/lng by north_m, east_m. Non-finite distances move nothing.
    static void offset_latlng(int32_t &lat, int32_t &lng, float north_m, float east_m);

private:
    // Altitude in cm above mean sea level of the datum of an absolute, home
    // or origin frame (0 for absolute); false when it is unavailable.
    static bool datum_alt_cm(AltFrame frame, int32_t &datum_cm);
    // (lat1 + lat2) / 2, truncating toward zero.
    static int32_t mean_latitude(int32_t lat1, int32_t lat2);
    static const HK_LocationContext *_context;
};

// Latitude and longitude checks in degrees: |lat| <= 90, |lng| <= 180.
bool check_lat(float lat_deg);
bool check_lng(float lng_deg);
bool check_latlng(float lat_deg, float lng_deg);
// The same in 1e-7 degree, compared in single precision.
bool check_lat(int32_t lat);
bool check_lng(int32_t lng);
bool check_latlng(int32_t lat, int32_t lng);
