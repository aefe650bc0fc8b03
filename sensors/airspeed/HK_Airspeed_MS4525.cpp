/*
 * Runs a two-phase I2C cycle: measure() starts a conversion, and collect() fetches it on a later
 * tick and turns the counts into pressure and temperature samples. init() drives the same two
 * steps by hand on candidate addresses until one gives a good pair, then registers timer(), which
 * repeats them on the bus thread. _measurement_started_ms carries the state between ticks, 0
 * meaning that nothing is pending. Samples gather in _sums, which collect() fills and the getters
 * read, all under _sem. The decoding and conversion functions are static and touch no object
 * state.
 */
#include "sensors/airspeed/HK_Airspeed_MS4525.hpp"

#include "hal/AnalogIn.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/WithSemaphore.hpp"

#include <cmath>

namespace {

constexpr uint8_t SEVERITY_ERROR = 3;
constexpr uint8_t SEVERITY_INFO = 6;
constexpr uint8_t PROBE_RETRIES = 10;
constexpr uint8_t RUN_RETRIES = 2;
// A conversion takes a little under 10 ms; the callback collects after it.
constexpr uint32_t CONVERSION_MS = 10;
// One per bit of the 32-bit bus masks; a higher limit would shift past the mask's width.
constexpr uint8_t MAX_BUSES = 32;

// Transfer function (datasheet "Pressure output transfer function", type
// A: 10 % to 90 % of 2^14 counts over -P..+P); PSI_TO_PA exact.
constexpr float COUNTS_10PCT = 1638.3f;
constexpr float COUNTS_SPAN = 13106.4f;
constexpr float PSI_TO_PA = 6894.757f;
// Temperature: 11 bits over -50..150 °C.
constexpr float TEMP_SPAN_C = 200.0f;
constexpr float TEMP_COUNTS = 2047.0f;
constexpr float TEMP_MIN_C = -50.0f;
// Supply sensitivity at 5 V: Pa and °C per volt, and the voltage span
// over which it is applied.
constexpr float SUPPLY_NOMINAL_V = 5.0f;
constexpr float SUPPLY_PA_PER_V = 65.0f;
constexpr float SUPPLY_C_PER_V = 0.887f;
constexpr float SUPPLY_MIN_DV = -0.7f;
constexpr float SUPPLY_MAX_DV = 0.5f;
// Largest difference between the two samples of a pair.
constexpr int MAX_PAIR_DIFF = 256;

} // namespace

// Indexing the array at run time odr-uses it, so before C++17 it needs this one definition outside
// the class.
constexpr uint8_t HK_Airspeed_MS4525::ADDRESSES[3];

HK_Airspeed_MS4525::HK_Airspeed_MS4525(HK_Airspeed &frontend, uint8_t instance)
    : HK_Airspeed_Backend(frontend, instance)
{
}

// Judges an address by a complete measurement, not by a mere acknowledge: the reply must also pass
// pair_ok(). The bus semaphore is held from the command through the wait to the reads. On failure
// _dev is released, so the next address starts from nothing.
bool HK_Airspeed_MS4525::probe(uint8_t bus, uint8_t address)
{
    if (hal.i2c_mgr == nullptr) {
        return false;
    }
    _dev = hal.i2c_mgr->get_device(bus, address, 400000, false, 4);
    if (!_dev) {
        return false;
    }
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    _dev->set_retries(PROBE_RETRIES);
    measure();
    hal.scheduler->delay(uint16_t(CONVERSION_MS));
    collect();
    if (bus_sem != nullptr) {
        bus_sem->give();
    }
    WITH_SEMAPHORE(_sem);
    // collect() returns no result, so the time stamp in the sums tells whether a pair was
    // accepted.
    const bool found = _sums.last_sample_ms != 0;
    if (!found) {
        _dev.reset();
    }
    return found;
}

bool HK_Airspeed_MS4525::init()
{
    bool found = false;
    if (bus_is_configured()) {
        for (uint8_t a = 0; a < 3 && !found; a++) {
            found = probe(get_bus(), ADDRESSES[a]);
        }
    } else if (hal.i2c_mgr != nullptr) {
        const uint32_t masks[2] = {hal.i2c_mgr->get_bus_mask_external(),
                                   hal.i2c_mgr->get_bus_mask_internal()};
        // The first hit wins. The outer loop still visits the second mask after a hit, but !found
        // ends its inner loop at once. A mask of 0x06 tries buses 1 and 2.
        for (uint32_t mask : masks) {
            for (uint8_t bus = 0; bus < MAX_BUSES && !found; bus++) {
                if ((mask & (1UL << bus)) == 0) {
                    continue;
                }
                for (uint8_t a = 0; a < 3 && !found; a++) {
                    found = probe(bus, ADDRESSES[a]);
                }
            }
        }
    }
    if (!found) {
        HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "MS4525[%u]: no sensor found",
                                     unsigned(_instance));
        return false;
    }
    _dev->set_device_type(DEVICE_TYPE);
    set_bus_id(_dev->get_bus_id());
    HK_HAL::StatusTextSink::send(SEVERITY_INFO, "MS4525[%u]: Found bus %u addr 0x%02x",
                                 unsigned(_instance), unsigned(_dev->bus_num()),
                                 unsigned(_dev->get_bus_address()));
    _dev->set_retries(RUN_RETRIES);
    (void)_dev->register_periodic_callback(PERIOD_US,
                                           FUNCTOR_BIND_MEMBER(&HK_Airspeed_MS4525::timer, void));
    return true;
}

// The start time is cleared first, so a failed write leaves 0 and timer() goes straight to another
// attempt instead of collecting a conversion that never began.
void HK_Airspeed_MS4525::measure()
{
    _measurement_started_ms = 0;
    const uint8_t cmd = 0;
    if (_dev->transfer(&cmd, 1, nullptr, 0)) {
        _measurement_started_ms = HK_HAL::millis();
    }
}

// The top two bits of byte 0 are status and are masked off. Temperature takes all of byte 2 and
// the top three bits of byte 3: 0x60, 0x00 gives 0x60 << 3 = 768.
HK_Airspeed_MS4525::Counts HK_Airspeed_MS4525::decode(const uint8_t b[4])
{
    Counts c;
    c.dp = uint16_t((uint16_t(b[0] & 0x3F) << 8) | b[1]);
    c.dt = uint16_t((uint16_t(b[2]) << 3) | (b[3] >> 5));
    return c;
}

bool HK_Airspeed_MS4525::pair_ok(const uint8_t first[4], const uint8_t second[4])
{
    if ((first[0] & 0x80) != 0) {
        return false;
    }
    const Counts a = decode(first);
    const Counts b = decode(second);
    for (const Counts &c : {a, b}) {
        if (c.dp == 0 || c.dp == 0x3FFF || c.dt == 0 || c.dt == 2047) {
            return false;
        }
    }
    // The limit is exclusive: counts 255 apart pass, 256 apart fail.
    return std::abs(int(a.dp) - int(b.dp)) < MAX_PAIR_DIFF &&
           std::abs(int(a.dt) - int(b.dt)) < MAX_PAIR_DIFF;
}

float HK_Airspeed_MS4525::pressure_pa(uint16_t dp, float psi_range)
{
    const float p_psi =
        -((float(dp) - COUNTS_10PCT) * (2.0f * psi_range) / COUNTS_SPAN - psi_range);
    return p_psi * PSI_TO_PA;
}

// Count 0 is -50 °C and 2047 is 150 °C; 768 gives 768 * 200 / 2047 - 50, about 25.0 °C.
float HK_Airspeed_MS4525::temperature_c(uint16_t dt)
{
    return float(dt) * TEMP_SPAN_C / TEMP_COUNTS + TEMP_MIN_C;
}

void HK_Airspeed_MS4525::supply_correction(float board_voltage_v, float &pressure_pa,
                                           float &temperature_c)
{
    // A board without a supply monitor reads 0 V; correcting for that
    // would add the largest bias (45.5 Pa) to every sample.
    if (!(board_voltage_v > 0.0f)) {
        return;
    }
    float dv = board_voltage_v - SUPPLY_NOMINAL_V;
    // Beyond the span the correction stays at its end value. At 5.2 V dv is 0.2, taking off 13 Pa
    // and 0.18 °C; at 4.0 V dv is held at -0.7, adding 45.5 Pa.
    dv = fminf(fmaxf(dv, SUPPLY_MIN_DV), SUPPLY_MAX_DV);
    pressure_pa -= SUPPLY_PA_PER_V * dv;
    temperature_c -= SUPPLY_C_PER_V * dv;
}

// Adds both samples of a good pair, with one shared time stamp, or nothing at all. The start time
// is cleared before the reads, so a failed read or a rejected pair is dropped and not collected
// again.
void HK_Airspeed_MS4525::collect()
{
    _measurement_started_ms = 0;
    uint8_t first[4];
    uint8_t second[4];
    if (!_dev->read(first, sizeof(first)) || !_dev->read(second, sizeof(second))) {
        return;
    }
    if (!pair_ok(first, second)) {
        return;
    }
    const bool correct =
        (_frontend.options() & HK_Airspeed::OPTION_DISABLE_VOLTAGE_CORRECTION) == 0;
    // Without an analog driver the voltage stays 0, which supply_correction() leaves uncorrected.
    // It is fetched before _sem is taken, so the getters wait only for the arithmetic.
    const float board_v =
        (correct && hal.analogin != nullptr) ? hal.analogin->board_voltage() : 0.0f;
    const uint32_t now = HK_HAL::millis();
    WITH_SEMAPHORE(_sem);
    for (const uint8_t *b : {first, second}) {
        const Counts c = decode(b);
        float p = pressure_pa(c.dp, get_psi_range());
        float t = temperature_c(c.dt);
        if (correct) {
            supply_correction(board_v, p, t);
        }
        _sums.add(p, t, now);
    }
}

void HK_Airspeed_MS4525::timer()
{
    if (_measurement_started_ms != 0) {
        // Needs more than 10 ms on the millisecond clock, so 10 still waits and 11 collects. The
        // 20 ms period normally satisfies this on the next tick, and the unsigned difference
        // survives a wrap of millis().
        if (HK_HAL::millis() - _measurement_started_ms <= CONVERSION_MS) {
            return;
        }
        collect();
    }
    measure();
}

bool HK_Airspeed_MS4525::get_differential_pressure(float &pressure_pa)
{
    WITH_SEMAPHORE(_sem);
    return _sums.take_pressure(HK_HAL::millis(), pressure_pa);
}

bool HK_Airspeed_MS4525::get_temperature(float &temperature_c)
{
    WITH_SEMAPHORE(_sem);
    return _sums.take_temperature(HK_HAL::millis(), temperature_c);
}
