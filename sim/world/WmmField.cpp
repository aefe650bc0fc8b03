/*
 * Reads a table of spherical-harmonic coefficients once, at construction, and afterwards evaluates
 * the magnetic field at given places without changing any state. parse() scales the coefficients
 * to the chosen year and leaves its verdict in _error, whose emptiness is what valid() reports.
 * field_ned_nt() checks that before it sums the series, and field() turns its vector into strength
 * and angles.
 */
#include "sim/world/WmmField.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double RAD = PI / 180.0;
constexpr double WGS84_A_M = 6378137.0;
constexpr double WGS84_F = 1.0 / 298.257223563;
constexpr double REFERENCE_RADIUS_M = 6371200.0;
// Keeps sin(theta) above zero, since the southward and eastward sums divide by it.
constexpr double POLE_OFFSET_DEG = 1e-6;
constexpr double VALID_YEARS = 5.0;

// Works in double because n + m reaches 24 at the highest degree, and 24! (about 6.2e23) does not
// fit a 64-bit integer.
double factorial(int n)
{
    double f = 1.0;
    for (int i = 2; i <= n; i++) {
        f *= i;
    }
    return f;
}

// One line of text from *p, advancing past it; false at the end.
bool next_line(const char *&p, std::string &line)
{
    if (*p == '\0') {
        return false;
    }
    const char *end = std::strchr(p, '\n');
    if (end == nullptr) {
        end = p + std::strlen(p);
    }
    line.assign(p, size_t(end - p));
    // A last line without a newline leaves p on the terminator, so the next call returns false.
    p = *end == '\n' ? end + 1 : end;
    return true;
}

} // namespace

// The parse result can be dropped here because a failure stays recorded in _error.
WmmField::WmmField(const char *coefficients, double decimal_year)
{
    (void)parse(coefficients, decimal_year);
}

WmmField::WmmField() : WmmField(WMM_COEFFICIENT_TEXT, WMM_BUILD_EPOCH) {}

bool WmmField::parse(const char *text, double decimal_year)
{
    const char *p = text;
    std::string line;
    if (!next_line(p, line) || std::sscanf(line.c_str(), "%lf", &_epoch) != 1) {
        _error = "no epoch in the header line";
        return false;
    }
    // Both ends of the range are accepted; the negated test also turns away a NaN year.
    if (!(decimal_year >= _epoch && decimal_year <= _epoch + VALID_YEARS)) {
        _error = "year outside the model's validity";
        return false;
    }
    const double dt_years = decimal_year - _epoch;
    // Marks the (n, m) pairs already read, to catch both duplicates and gaps.
    bool seen[MAX_DEGREE + 1][MAX_DEGREE + 1] = {};
    int line_number = 1;
    while (next_line(p, line)) {
        line_number++;
        // The end marker must be tested before the field scan, which would reject it as a bad
        // coefficient. Only here is the table known to be whole: each degree n from 1 to _degree
        // needs its n + 1 orders. Text after the marker is not read.
        if (line.compare(0, 4, "9999") == 0) {
            for (int n = 1; n <= _degree; n++) {
                for (int m = 0; m <= n; m++) {
                    if (!seen[n][m]) {
                        _error = "coefficient missing below the highest degree";
                        return false;
                    }
                }
            }
            if (_degree == 0) {
                _error = "no coefficients";
                return false;
            }
            return true;
        }
        int n, m;
        double g, h, g_dot, h_dot;
        char extra;
        // The trailing %c skips blanks and matches whatever else follows, so a line with surplus
        // text gives 7 fields instead of 6.
        const int fields = std::sscanf(line.c_str(), "%d %d %lf %lf %lf %lf %c", &n, &m, &g, &h,
                                       &g_dot, &h_dot, &extra);
        if (fields == EOF) {
            continue; // blank line
        }
        // The order of the tests matters: n and m are set only when the fields were read, and they
        // must be in range before they index seen.
        if (fields != 6 || n < 1 || n > MAX_DEGREE || m < 0 || m > n || seen[n][m]) {
            _error = "bad coefficient at line " + std::to_string(line_number);
            return false;
        }
        seen[n][m] = true;
        // Linear change over time: g = -29000 with g_dot = 10 becomes -28975 after 2.5 years.
        _g[n][m] = g + dt_years * g_dot;
        _h[n][m] = h + dt_years * h_dot;
        if (n > _degree) {
            _degree = n;
        }
    }
    _error = "no end marker";
    return false;
}

bool WmmField::field_ned_nt(double lat_deg, double lon_deg, double alt_m, double &north_nt,
                            double &east_nt, double &down_nt) const
{
    // The outputs stay untouched on this path; field() sets its own to zero.
    if (!valid()) {
        return false;
    }
    if (lat_deg > 90.0 - POLE_OFFSET_DEG) {
        lat_deg = 90.0 - POLE_OFFSET_DEG;
    } else if (lat_deg < -90.0 + POLE_OFFSET_DEG) {
        lat_deg = -90.0 + POLE_OFFSET_DEG;
    }
    // Geodetic to geocentric: distance from the centre and colatitude.
    const double phi = lat_deg * RAD;
    const double e2 = WGS84_F * (2.0 - WGS84_F);
    const double n_radius = WGS84_A_M / std::sqrt(1.0 - e2 * std::sin(phi) * std::sin(phi));
    const double rho = (n_radius + alt_m) * std::cos(phi);
    const double z = (n_radius * (1.0 - e2) + alt_m) * std::sin(phi);
    const double r = std::sqrt(rho * rho + z * z);
    // rho is not negative, so theta runs from 0 at the north pole through pi/2 at the equator to
    // pi.
    const double theta = std::atan2(rho, z);
    const double ct = std::cos(theta), st = std::sin(theta);

    // Unnormalised associated Legendre functions P[n][m](cos theta), no
    // Condon-Shortley phase: P[m][m] = (2m-1)!! sin^m, then upwards in n.
    double pl[MAX_DEGREE + 2][MAX_DEGREE + 2] = {};
    for (int m = 0; m <= _degree; m++) {
        double pmm = 1.0;
        for (int k = 1; k <= m; k++) {
            pmm *= (2 * k - 1) * st;
        }
        pl[m][m] = pmm;
        if (m + 1 <= _degree) {
            pl[m + 1][m] = (2 * m + 1) * ct * pmm;
        }
        // Starts at m + 2 because each value needs the two degrees below it, which the lines above
        // have filled. For n = 2, m = 0 it gives (3 ct^2 - 1) / 2.
        for (int n = m + 2; n <= _degree; n++) {
            pl[n][m] = ((2 * n - 1) * ct * pl[n - 1][m] - (n + m - 1) * pl[n - 2][m]) / (n - m);
        }
    }

    const double lambda = lon_deg * RAD;
    double b_r = 0.0, b_theta = 0.0, b_phi = 0.0; // outward, southward, eastward
    for (int n = 1; n <= _degree; n++) {
        const double ratio = std::pow(REFERENCE_RADIUS_M / r, n + 2);
        for (int m = 0; m <= n; m++) {
            // For n = 2, m = 1 this is sqrt(2 * 1! / 3!), about 0.577.
            const double schmidt =
                std::sqrt((m == 0 ? 1.0 : 2.0) * factorial(n - m) / factorial(n + m));
            const double p = schmidt * pl[n][m];
            // dP/dtheta from P[n] and P[n-1]: sin * dP = n cos P[n] - (n+m) P[n-1].
            const double p_below = n - 1 >= m ? schmidt * pl[n - 1][m] : 0.0;
            // p_below carries the factor of degree n, not n - 1, because the relation holds
            // between unnormalised functions. It is zero for m = n, where no lower degree exists.
            const double dp = (n * ct * p - (n + m) * p_below) / st;
            const double cm = std::cos(m * lambda), sm = std::sin(m * lambda);
            const double gh = _g[n][m] * cm + _h[n][m] * sm;
            b_r += (n + 1) * ratio * gh * p;
            b_theta -= ratio * gh * dp;
            // The factor m removes the m = 0 terms, which do not vary with longitude and so give
            // no eastward field.
            b_phi += ratio * m * (_g[n][m] * sm - _h[n][m] * cm) * p / st;
        }
    }
    // Geocentric north is -b_theta, down is -b_r; turn by the difference
    // between geocentric and geodetic latitude.
    const double psi = (PI / 2.0 - theta) - phi;
    // psi is geocentric minus geodetic latitude: zero at the equator, about -0.0034 rad at 45
    // degrees north at ground level.
    const double x = -b_theta, zc = -b_r;
    north_nt = x * std::cos(psi) - zc * std::sin(psi);
    east_nt = b_phi;
    down_nt = x * std::sin(psi) + zc * std::cos(psi);
    return true;
}

bool WmmField::field(double lat_deg, double lon_deg, double alt_m, double &intensity_gauss,
                     double &declination_deg, double &inclination_deg) const
{
    double north, east, down;
    if (!field_ned_nt(lat_deg, lon_deg, alt_m, north, east, down)) {
        intensity_gauss = declination_deg = inclination_deg = 0.0;
        return false;
    }
    const double horizontal = std::hypot(north, east);
    // From nT to gauss: 50000 nT is 0.5 gauss.
    intensity_gauss = std::hypot(horizontal, down) * 1e-5;
    // Declination is positive east of north, inclination positive below the horizon.
    declination_deg = std::atan2(east, north) / RAD;
    inclination_deg = std::atan2(down, horizontal) / RAD;
    return true;
}

} // namespace sim
