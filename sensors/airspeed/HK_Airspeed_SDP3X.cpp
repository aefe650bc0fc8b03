/*
 * Keeps a differential-pressure sensor in continuous measurement and polls it from timer(),
 * restarting it after a silence. probe() starts the measurement and learns the scale factor that
 * timer() needs to turn raw words into Pa. Samples are summed uncorrected under _sem;
 * get_differential_pressure() applies correction() when the value is read, using static pressure,
 * temperature, tube order and ratio.
 */
#include "sensors/airspeed/HK_Airspeed_SDP3X.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_CRC.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/WithSemaphore.hpp"

#include <cfloat>
#include <cmath>

namespace {

constexpr uint8_t SEVERITY_INFO = 6;
constexpr uint8_t PROBE_RETRIES = 10;
constexpr uint8_t RUN_RETRIES = 2;
constexpr uint16_t COMMAND_WAIT_US = 20000;
// The measurement restarts after a silence this long, ms.
constexpr uint32_t RESTART_AFTER_MS = 200;
// Temperature words: 200 counts per °C.
constexpr float TEMP_SCALE = 200.0f;
// Without a barometer or a fresh temperature.
constexpr float STANDARD_PRESSURE_PA = 101325.0f;
constexpr float DEFAULT_TEMPERATURE_C = 25.0f;
constexpr float ZERO_C_IN_K = 273.15f;
constexpr float AIR_GAS_CONSTANT = 287.26f;

} // namespace

HK_Airspeed_SDP3X::HK_Airspeed_SDP3X(HK_Airspeed &frontend, uint8_t instance)
    : HK_Airspeed_Backend(frontend, instance)
{
}

// Checksum of one two-byte word: it starts at 0xFF and runs both bytes through polynomial 0x31.
// The sensor sends this value after each word.
uint8_t HK_Airspeed_SDP3X::crc(const uint8_t b[2])
{
    uint8_t c = 0xFF;
    c = crc8_dvb(c, b[0], 0x31);
    c = crc8_dvb(c, b[1], 0x31);
    return c;
}

char HK_Airspeed_SDP3X::model_letter(uint16_t scale)
{
    switch (scale) {
    case 60:
        return '1';
    case 240:
        return '2';
    case 20:
        return '3';
    default:
        return 'X';
    }
}

bool HK_Airspeed_SDP3X::send_command(uint16_t cmd)
{
    const uint8_t b[2] = {uint8_t(cmd >> 8), uint8_t(cmd & 0xFF)};
    return _dev->transfer(b, 2, nullptr, 0);
}

// Stops any measurement still running, since the sensor may have kept its state over a restart of
// the board, then starts a new one and checks its first full reply. The bus is released during
// both 20 ms waits so that other devices can use it, and retaken before each transfer.
bool HK_Airspeed_SDP3X::probe(uint8_t address)
{
    _dev = hal.i2c_mgr->get_device(get_bus(), address, 400000, false, 4);
    if (!_dev) {
        return false;
    }
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    struct BusHold {
        HK_HAL::Semaphore *s;
        void take()
        {
            if (s != nullptr) {
                s->take_blocking();
            }
        }
        void give()
        {
            if (s != nullptr) {
                s->give();
            }
        }
    } bus{bus_sem};
    bus.take();
    _dev->set_retries(PROBE_RETRIES);
    bool ok = send_command(CMD_STOP_CONT);
    if (ok) {
        bus.give();
        hal.scheduler->delay_microseconds(COMMAND_WAIT_US);
        bus.take();
        ok = send_command(CMD_START_CONT_DIFF_AVG);
    }
    uint8_t val[9];
    if (ok) {
        bus.give();
        hal.scheduler->delay_microseconds(COMMAND_WAIT_US);
        bus.take();
        ok = _dev->read(val, sizeof(val));
    }
    bus.give();
    // The reply is three words of two data bytes and a checksum: pressure, temperature, scale.
    // Testing ok first keeps val from being read when the transfer failed and left it unset.
    for (uint8_t w = 0; ok && w < 3; w++) {
        ok = crc(&val[3 * w]) == val[3 * w + 2];
    }
    if (!ok) {
        _dev.reset();
        return false;
    }
    _scale = uint16_t((val[6] << 8) | val[7]);
    return true;
}

bool HK_Airspeed_SDP3X::init()
{
    static const uint8_t ADDRESSES[3] = {0x21, 0x22, 0x23};
    if (hal.i2c_mgr == nullptr) {
        return false;
    }
    bool found = false;
    uint8_t address = 0;
    for (uint8_t a = 0; a < 3 && !found; a++) {
        address = ADDRESSES[a];
        found = probe(address);
    }
    if (!found) {
        return false;
    }
    HK_HAL::StatusTextSink::send(SEVERITY_INFO, "SDP3%c[%u]: Found bus %u addr 0x%02x scale=%u",
                                 model_letter(_scale), unsigned(_instance), unsigned(get_bus()),
                                 unsigned(address), unsigned(_scale));
    // The front end is told to use no zero offset, and start-up zeroing is skipped.
    _frontend.set_use_zero_offset(_instance);
    set_skip_cal();
    _dev->set_device_type(DEVICE_TYPE);
    set_bus_id(_dev->get_bus_id());
    _dev->set_retries(RUN_RETRIES);
    (void)_dev->register_periodic_callback(PERIOD_US,
                                           FUNCTOR_BIND_MEMBER(&HK_Airspeed_SDP3X::timer, void));
    return true;
}

void HK_Airspeed_SDP3X::timer()
{
    uint8_t val[6];
    const uint32_t now = HK_HAL::millis();
    if (!_dev->read(val, sizeof(val))) {
        // While the silence lasts, the start command is repeated on each failed read. A reply with
        // a bad checksum is dropped without a restart.
        if (now - _sums.last_sample_ms > RESTART_AFTER_MS) {
            (void)send_command(CMD_START_CONT_DIFF_AVG);
        }
        return;
    }
    // A zero scale is refused here because it divides the pressure below.
    if (crc(&val[0]) != val[2] || crc(&val[3]) != val[5] || _scale == 0) {
        return;
    }
    // Both words are signed. At scale 60, 0x0960 is 2400 and gives 40 Pa, while 0xFFC4 is -60 and
    // gives -1 Pa. A temperature word of 5000 gives 25 °C.
    const int16_t p_raw = int16_t(uint16_t((val[0] << 8) | val[1]));
    const int16_t t_raw = int16_t(uint16_t((val[3] << 8) | val[4]));
    WITH_SEMAPHORE(_sem);
    _sums.add(float(p_raw) / float(_scale), float(t_raw) / TEMP_SCALE, now);
}

// Works on a positive pressure and restores the sign at the end. For 40 Pa at 101325 Pa, 25 °C and
// ratio 2, rho is about 1.183, flow 13.6, dv 0.45 and v 8.94, giving about 40 Pa again.
float HK_Airspeed_SDP3X::correction(float p, float static_pa, float temperature_c,
                                    int8_t tube_order, float ratio)
{
    float sign = 1.0f;
    // Order 1 always flips, order 0 never does, and other values flip only a negative reading. A
    // pressure still not positive after this returns 0: -40 Pa under order 0, or +40 Pa under
    // order 1.
    if (tube_order == 1 || (tube_order != 0 && p < 0.0f)) {
        p = -p;
        sign = -1.0f;
    }
    if (p <= 0.0f) {
        return 0.0f;
    }
    const float rho = static_pa / ((temperature_c + ZERO_C_IN_K) * AIR_GAS_CONSTANT);
    if (rho < FLT_EPSILON) {
        return p;
    }
    // Flow through the sensor (sccm) for this pressure, from the maker's
    // fit for the sensor on its tube, scaled to the air density.
    const float flow =
        fmaxf((300.805f - 300.878f / (0.00344205f * powf(p, 0.68698f) + 1.0f)) * 1.29f / rho, 0.0f);
    // Pressure lost along the pitot tube at that flow: 28557670 (1 - 1 /
    // (1 + x)), written as x / (1 + x). x is about 1e-7 at working flows,
    // where 1 + x rounds to 1 in single precision and the first form
    // loses the whole drop (0.6 Pa, 1.6 %, at 40 Pa).
    const float x = powf(flow / 5027611.0f, 1.227924f);
    const float dp = 28557670.0f * (x / (1.0f + x));
    const float pu = (p + dp) / 1.225f;
    const float dv = 0.0331582f * flow;
    // A ratio near zero or negative falls back to 2, which keeps the square root and the division
    // by r valid.
    const float r = ratio < FLT_EPSILON ? 2.0f : ratio;
    const float v = sqrtf(r * pu) + dv;
    // The bracket cancels pu, so the result is v * v / r: the pressure from which speed^2 = ratio
    // x pressure gives back v.
    return (pu + (v * v / r - pu)) * sign;
}

bool HK_Airspeed_SDP3X::get_differential_pressure(float &pressure_pa)
{
    WITH_SEMAPHORE(_sem);
    float p = 0.0f;
    if (!_sums.take_pressure(HK_HAL::millis(), p)) {
        return false;
    }
    float static_pa = STANDARD_PRESSURE_PA;
    if (!_frontend.neighbours().static_pressure_pa(static_pa)) {
        // Set again because a failed call may have written to its argument; the temperature below
        // is treated the same way.
        static_pa = STANDARD_PRESSURE_PA;
    }
    float temperature_c = DEFAULT_TEMPERATURE_C;
    if (!get_temperature(temperature_c)) {
        temperature_c = DEFAULT_TEMPERATURE_C;
    }
    pressure_pa = correction(p, static_pa, temperature_c, get_tube_order(), get_airspeed_ratio());
    return true;
}

bool HK_Airspeed_SDP3X::get_temperature(float &temperature_c)
{
    WITH_SEMAPHORE(_sem);
    return _sums.take_temperature(HK_HAL::millis(), temperature_c);
}
