// The board as the fence tests see it: the hal test doubles with a RAM
// store under the storage areas and a settable clock, and fence services
// whose origin, home and position a test sets and which record every text,
// event and request. FenceWorld::reset() puts everything back.
#pragma once

#include "tests/hal/HalFakes.hpp"

#include "core/common/Location.hpp"
#include "vehicle/fence/QV_FenceServices.hpp"
#include "vehicle/fence/QV_PolyFence_loader.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace fence_test {

// Saves of parameters queue up; the scheduler drains them on every sleep.
class FenceScheduler : public hal_test::FakeScheduler {
public:
    void delay(uint16_t) override;
    void delay_microseconds(uint16_t) override;
};

struct FenceWorld {
    FenceScheduler scheduler;
    hal_test::FakeUtil util;
    hal_test::RamStorage storage;
    hal_test::RecordingUART console;
    uint32_t now_ms = 0;

    void reset();
};

FenceWorld &world();

// The fence area's physical rows: logical 0..159 at 3936, 160..415 at 5676.
uint8_t area_byte(uint16_t logical);
void set_area_byte(uint16_t logical, uint8_t value);

// A flat-earth offset of the test's own (earth radius 6378137 m, 1e-7
// degree units), independent of the firmware's Location code.
struct LatLng {
    int32_t lat;
    int32_t lng;
};
constexpr int32_t ORIGIN_LAT = -353632610;
constexpr int32_t ORIGIN_LNG = 1491652300;
inline LatLng offset_m(double north_m, double east_m)
{
    const double metres_per_unit = 6378137.0 * M_PI / 180.0 * 1.0e-7;
    const double lat_rad = double(ORIGIN_LAT) * 1.0e-7 * M_PI / 180.0;
    return {ORIGIN_LAT + int32_t(std::lround(north_m / metres_per_unit)),
            ORIGIN_LNG + int32_t(std::lround(east_m / (metres_per_unit * std::cos(lat_rad))))};
}
inline Location location_m(double north_m, double east_m)
{
    const LatLng ll = offset_m(north_m, east_m);
    return Location(ll.lat, ll.lng, 0, Location::AltFrame::ABOVE_HOME);
}

class FakeFenceServices : public QV_FenceServices {
public:
    bool have_origin = true;
    Location origin{ORIGIN_LAT, ORIGIN_LNG, 58400, Location::AltFrame::ABSOLUTE};
    bool have_position = true;
    Vector3<float> position_ned_m; // relative to home (= origin)
    struct Text {
        uint8_t severity;
        std::string text;
    };
    std::vector<Text> texts;
    std::vector<uint8_t> events;
    unsigned fence_logs = 0;
    unsigned status_requests = 0;

    uint32_t now_ms() const override { return world().now_ms; }
    void send_text(uint8_t severity, const char *text) override
    {
        texts.push_back({severity, text});
    }
    bool get_origin(Location &loc) const override
    {
        if (have_origin) {
            loc = origin;
        }
        return have_origin;
    }
    bool get_home(Location &loc) const override { return get_origin(loc); }
    bool get_location(Location &loc) const override
    {
        if (!have_position) {
            return false;
        }
        loc = location_m(position_ned_m.x, position_ned_m.y);
        return true;
    }
    bool get_relative_position_NED_home(Vector3<float> &ned_m) const override
    {
        if (have_position) {
            ned_m = position_ned_m;
        }
        return have_position;
    }
    void log_event(uint8_t id) override { events.push_back(id); }
    void log_fence() override { fence_logs++; }
    void request_fence_status() override { status_requests++; }

    bool said(const std::string &t) const
    {
        for (const Text &x : texts) {
            if (x.text == t) {
                return true;
            }
        }
        return false;
    }
};

// Items of the test's own, in metres from the origin.
inline QV_PolyFenceItem circle(QV_PolyFenceType t, double n, double e, float radius_m)
{
    QV_PolyFenceItem it;
    const LatLng ll = offset_m(n, e);
    it.type = t;
    it.lat = ll.lat;
    it.lng = ll.lng;
    it.radius_m = radius_m;
    return it;
}
inline QV_PolyFenceItem return_point(double n, double e)
{
    QV_PolyFenceItem it;
    const LatLng ll = offset_m(n, e);
    it.type = QV_PolyFenceType::RETURN_POINT;
    it.lat = ll.lat;
    it.lng = ll.lng;
    return it;
}
// Appends a polygon of vertices {north, east} m.
inline void polygon(std::vector<QV_PolyFenceItem> &items, QV_PolyFenceType t,
                    const std::vector<std::pair<double, double>> &v)
{
    for (const auto &p : v) {
        QV_PolyFenceItem it;
        const LatLng ll = offset_m(p.first, p.second);
        it.type = t;
        it.lat = ll.lat;
        it.lng = ll.lng;
        it.vertex_count = uint8_t(v.size());
        items.push_back(it);
    }
}
// A square of half-width h m centred on {n, e}.
inline std::vector<std::pair<double, double>> square(double n, double e, double h)
{
    return {{n - h, e - h}, {n - h, e + h}, {n + h, e + h}, {n + h, e - h}};
}

} // namespace fence_test
