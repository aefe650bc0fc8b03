/*
 * Writes sampled ground truth as CSV rows between open() and close(). The first file error is kept
 * in _error, which stops further rows, is reported by close() and is cleared by the next open().
 * Header and rows both test _boot_clock, so changing it while a file is open would leave their
 * column counts different.
 */
#include "sim/world/TruthCsvWriter.hpp"

#include "sim/SimConstants.hpp"

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

const char HEADER[] =
    "time_s,lat_deg,lon_deg,alt_m,pn_m,pe_m,pd_m,vn_m_s,ve_m_s,vd_m_s,"
    "roll_deg,pitch_deg,yaw_deg,gx_rad_s,gy_rad_s,gz_rad_s,ax_m_s2,ay_m_s2,az_m_s2,"
    "mx_gauss,my_gauss,mz_gauss,pressure_pa,temperature_c,wind_n_m_s,wind_e_m_s,"
    "wheel_l_m_s,wheel_r_m_s,collided";

} // namespace

TruthCsvWriter::~TruthCsvWriter()
{
    // A destructor cannot return the error, so a caller who needs it must call close() first.
    std::string ignored;
    (void)close(ignored);
}

void TruthCsvWriter::fail(const char *what)
{
    // Later failures leave the first message in place.
    if (_error.empty()) {
        _error = std::string(what) + " '" + _path + "': " + strerror(errno);
    }
}

bool TruthCsvWriter::open(const std::string &path, unsigned every_n, std::string &error)
{
    // Finishes any earlier file before its path and error are replaced; its own error is dropped
    // here.
    std::string ignored;
    (void)close(ignored);
    _error.clear();
    _count = 0;
    _path = path;
    if (every_n == 0) {
        error = "truth CSV: keep-every count must be at least 1";
        return false;
    }
    _every_n = every_n;
    _file = fopen(path.c_str(), "w");
    // The null test must come first, as it keeps fputs from getting a null stream. The header's
    // line end is written with the optional last column.
    if (_file == nullptr || fputs(HEADER, _file) == EOF ||
        fputs(_boot_clock != nullptr ? ",boot_us\n" : "\n", _file) == EOF) {
        fail("cannot write truth CSV");
        error = _error;
        if (_file != nullptr) {
            fclose(_file);
            _file = nullptr;
        }
        return false;
    }
    return true;
}

bool TruthCsvWriter::close(std::string &error)
{
    if (_file != nullptr) {
        // Closing flushes buffered rows, so a full disk may show up only here.
        if (fclose(_file) != 0) {
            fail("cannot finish truth CSV");
        }
        // The stream is gone even when fclose fails; clearing the pointer lets close() be called
        // again, as the destructor does.
        _file = nullptr;
    }
    if (!_error.empty()) {
        error = _error;
        return false;
    }
    return true;
}

void TruthCsvWriter::record(const GroundTruth &t)
{
    // The count advances only while rows can be written, and is tested before it increments, so
    // the first step is kept: with _every_n at 10, steps 0, 10, 20.
    if (_file == nullptr || !_error.empty() || _count++ % _every_n != 0) {
        return;
    }
    const int n = fprintf(
        _file,
        "%.6f,%.9f,%.9f,%.3f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.3f,%.3f,%.3f,%.5f,%.5f,%.5f,"
        "%.4f,%.4f,%.4f,%.5f,%.5f,%.5f,%.1f,%.2f,%.3f,%.3f,%.4f,%.4f,%d",
        double(t.time_us) * 1e-6, t.lat_deg, t.lon_deg, t.alt_m, t.position_ned_m.x,
        t.position_ned_m.y, t.position_ned_m.z, t.velocity_ned_m_s.x, t.velocity_ned_m_s.y,
        t.velocity_ned_m_s.z, t.roll_rad * RAD_TO_DEG, t.pitch_rad * RAD_TO_DEG,
        t.yaw_rad * RAD_TO_DEG, t.gyro_rad_s.x, t.gyro_rad_s.y, t.gyro_rad_s.z, t.accel_body_m_s2.x,
        t.accel_body_m_s2.y, t.accel_body_m_s2.z, t.mag_body_gauss.x, t.mag_body_gauss.y,
        t.mag_body_gauss.z, t.pressure_pa, t.temperature_c, t.wind_ned_m_s.x, t.wind_ned_m_s.y,
        t.wheel_speed_m_s[0], t.wheel_speed_m_s[1], t.collided ? 1 : 0);
    const int m = _boot_clock != nullptr
                      ? fprintf(_file, ",%llu\n", static_cast<unsigned long long>(_boot_clock()))
                      : fputs("\n", _file);
    // Both fprintf and fputs report failure as a negative value.
    if (n < 0 || m < 0) {
        fail("cannot write truth CSV");
    }
}

} // namespace sim
