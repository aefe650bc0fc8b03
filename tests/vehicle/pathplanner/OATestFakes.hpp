// The path planners' test doubles: a fence whose polygons and circles a
// test writes directly (in metres, stored in cm as the loader keeps them),
// services with a settable clock that record every text and log record,
// and locations made by the test's own flat-earth arithmetic.
#pragma once

#include "vehicle/pathplanner/HK_OAServices.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace oa_test {

// FakeServices uses this same point as both home and EKF origin, so metres in a test match offsets
// from either.
constexpr int32_t ORIGIN_LAT = -353632610;
constexpr int32_t ORIGIN_LNG = 1491652300;
// Flat earth of radius 6378100 m, as the system's locations use.
constexpr double M_PER_UNIT = 6378100.0 * M_PI / 180.0 * 1.0e-7;

inline Location location_m(double north_m, double east_m)
{
    const double lat_rad = double(ORIGIN_LAT) * 1.0e-7 * M_PI / 180.0;
    const int32_t lat = ORIGIN_LAT + int32_t(std::lround(north_m / M_PER_UNIT));
    const int32_t lng =
        ORIGIN_LNG + int32_t(std::lround(east_m / (M_PER_UNIT * std::cos(lat_rad))));
    return Location(lat, lng, 0, Location::AltFrame::ABOVE_HOME);
}

// North and east in m of loc from the origin.
inline void to_m(const Location &loc, double &north_m, double &east_m)
{
    // Uses the origin's latitude, as location_m() does, and not that of loc. With the same cosine
    // the two functions undo each other, apart from rounding to a whole unit, about 1 cm.
    const double lat_rad = double(ORIGIN_LAT) * 1.0e-7 * M_PI / 180.0;
    north_m = double(loc.lat - ORIGIN_LAT) * M_PER_UNIT;
    east_m = double(loc.lng - ORIGIN_LNG) * M_PER_UNIT * std::cos(lat_rad);
}

struct PointM {
    double n, e;
};

// The getters hand out pointers into these vectors, so adding a shape may invalidate a polygon
// fetched before. Adding one does not move load_ms either; a test that wants a newer load time has
// to set it.
class FakeFence : public HK_OAFenceView {
public:
    // Units are mixed: the centre is in cm from the origin, like the polygon points, but the
    // radius is in m.
    struct Circle {
        Vector2<float> centre_cm;
        float radius_m;
    };
    std::vector<std::vector<Vector2<float>>> inclusion, exclusion;
    std::vector<Circle> inclusion_circles, exclusion_circles;
    uint32_t load_ms = 1000;

    // North goes into x and east into y: the point {20, 5} becomes (2000, 500).
    static std::vector<Vector2<float>> cm(const std::vector<PointM> &pts)
    {
        std::vector<Vector2<float>> out;
        for (const PointM &p : pts) {
            out.emplace_back(float(p.n * 100.0), float(p.e * 100.0));
        }
        return out;
    }
    void add_inclusion(const std::vector<PointM> &pts) { inclusion.push_back(cm(pts)); }
    void add_exclusion(const std::vector<PointM> &pts) { exclusion.push_back(cm(pts)); }
    void add_exclusion_circle(double n, double e, float r)
    {
        exclusion_circles.push_back({Vector2<float>(float(n * 100.0), float(e * 100.0)), r});
    }
    void add_inclusion_circle(double n, double e, float r)
    {
        inclusion_circles.push_back({Vector2<float>(float(n * 100.0), float(e * 100.0)), r});
    }

    // There is no lock here, so the code under test has to cope with a null semaphore.
    HK_HAL::Semaphore *semaphore() override { return nullptr; }
    uint32_t load_time_ms() const override { return load_ms; }
    // The counts are narrowed to a byte, so a test must keep to 255 shapes of a kind; 256 would
    // read as 0.
    uint8_t num_inclusion_polygons() const override { return uint8_t(inclusion.size()); }
    uint8_t num_exclusion_polygons() const override { return uint8_t(exclusion.size()); }
    uint8_t num_inclusion_circles() const override { return uint8_t(inclusion_circles.size()); }
    uint8_t num_exclusion_circles() const override { return uint8_t(exclusion_circles.size()); }
    const Vector2<float> *get_inclusion_polygon(uint8_t i, uint8_t &count) const override
    {
        return poly(inclusion, i, count);
    }
    const Vector2<float> *get_exclusion_polygon(uint8_t i, uint8_t &count) const override
    {
        return poly(exclusion, i, count);
    }
    bool get_inclusion_circle(uint8_t i, Vector2<float> &c, float &r) const override
    {
        return circle(inclusion_circles, i, c, r);
    }
    bool get_exclusion_circle(uint8_t i, Vector2<float> &c, float &r) const override
    {
        return circle(exclusion_circles, i, c, r);
    }

private:
    static const Vector2<float> *poly(const std::vector<std::vector<Vector2<float>>> &v, uint8_t i,
                                      uint8_t &count)
    {
        if (i >= v.size()) {
            // The count is cleared along with the null return, so a caller looping over it does
            // not use a value left from an earlier polygon.
            count = 0;
            return nullptr;
        }
        count = uint8_t(v[i].size());
        return v[i].data();
    }
    static bool circle(const std::vector<Circle> &v, uint8_t i, Vector2<float> &c, float &r)
    {
        // On a bad index the caller's centre and radius stay untouched, so only the return value
        // tells.
        if (i >= v.size()) {
            return false;
        }
        c = v[i].centre_cm;
        r = v[i].radius_m;
        return true;
    }
};

// Time stands still unless delay_ms() or the test moves it, which makes timeouts and expiry exact.
// Texts and log records pile up for the whole life of the object.
class FakeServices : public HK_OAServices {
public:
    struct Text {
        uint8_t severity;
        std::string text;
        uint32_t at_ms;
    };
    FakeFence fence_view;
    uint32_t now = 10000;
    std::vector<Text> texts;
    std::vector<std::vector<uint8_t>> records;
    bool thread_ok = true;
    int threads_started = 0;
    HK_OAContext context; // what get_context hands out
    Vector2<float> ground_velocity;

    // The defaults give a valid origin and home at one point, and only the polygon fence is on.
    // The 300 m radius has no effect until a test enables the circle type.
    FakeServices()
    {
        context.have_origin = true;
        context.ekf_origin = Location(ORIGIN_LAT, ORIGIN_LNG, 0, Location::AltFrame::ABSOLUTE);
        context.have_home = true;
        context.home = context.ekf_origin;
        context.fence_types = HK_OAContext::FENCE_POLYGON;
        context.fence_radius_m = 300.0f;
        context.fence_margin_m = 2.0f;
    }

    uint32_t now_ms() const override { return now; }
    uint64_t now_us() const override { return uint64_t(now) * 1000U; }
    // Returns at once and moves the clock instead, so code that waits sees time pass without
    // slowing the test.
    void delay_ms(uint16_t ms) override { now += ms; }
    void send_text(uint8_t severity, const char *text) override
    {
        texts.push_back({severity, text, now});
    }
    void write_log(const void *record, uint16_t size) override
    {
        // The bytes are copied, as the caller's record may be a local that is gone when the test
        // looks.
        const uint8_t *p = static_cast<const uint8_t *>(record);
        records.emplace_back(p, p + size);
    }
    HK_HAL::Semaphore *new_semaphore() override { return nullptr; }
    // The functor is never called: the start is counted and thread_ok reported, so a test drives
    // the work itself and can also play a failed start.
    bool start_thread(Functor<void>) override
    {
        threads_started++;
        return thread_ok;
    }
    void get_context(HK_OAContext &ctx, Vector2<float> &gv) override
    {
        ctx = context;
        gv = ground_velocity;
    }
    HK_OAFenceView &fence() override { return fence_view; }

    // Records of one id, in order.
    template <typename T> std::vector<T> records_of(uint8_t msgid) const
    {
        std::vector<T> out;
        for (const std::vector<uint8_t> &r : records) {
            // The id is the third byte of a record. The size is compared as well, so that the copy
            // below fills the whole of T and reads nothing beyond the record.
            if (r.size() == sizeof(T) && r[2] == msgid) {
                T t;
                memcpy(&t, r.data(), sizeof(T));
                out.push_back(t);
            }
        }
        return out;
    }
    // Counts exact matches of the whole text, so a test can also check that a message was not
    // repeated.
    int count_text(const std::string &text) const
    {
        int n = 0;
        for (const Text &t : texts) {
            n += t.text == text ? 1 : 0;
        }
        return n;
    }
};

} // namespace oa_test
