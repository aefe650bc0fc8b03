/*
 * Runs a VL53L1X time-of-flight sensor on I2C as a rangefinder backend. detect verifies the chip
 * and runs init under the bus semaphore, then registers timer, which polls for a sample, keeps the
 * valid ones in range and hands them to add_reading for update to publish. The timing code
 * converts between microseconds and the chip's macro periods using two oscillator values that init
 * reads from the chip, so that read has to come before the distance mode, the timing budget and
 * the start of ranging. The first valid sample also triggers a one-time switch to manual
 * calibration.
 */
#include "sensors/rangefinder/HK_RangeFinder_VL53L1X.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/Semaphore.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"

#include <new>
#include <utility>

namespace {
// Register map (the chip maker's API register names).
constexpr uint16_t SOFT_RESET = 0x0000;
constexpr uint16_t OSC_MEASURED__FAST_OSC__FREQUENCY = 0x0006;
constexpr uint16_t VHV_CONFIG__TIMEOUT_MACROP_LOOP_BOUND = 0x0008;
constexpr uint16_t VHV_CONFIG__INIT = 0x000B;
constexpr uint16_t ALGO__PART_TO_PART_RANGE_OFFSET_MM = 0x001E;
constexpr uint16_t MM_CONFIG__OUTER_OFFSET_MM = 0x0022;
constexpr uint16_t PAD_I2C_HV__EXTSUP_CONFIG = 0x002E;
constexpr uint16_t GPIO__TIO_HV_STATUS = 0x0031;
constexpr uint16_t PHASECAL_CONFIG__OVERRIDE = 0x004D;
constexpr uint16_t CAL_CONFIG__VCSEL_START = 0x0047;
constexpr uint16_t MM_CONFIG__TIMEOUT_MACROP_A = 0x005A;
constexpr uint16_t MM_CONFIG__TIMEOUT_MACROP_B = 0x005C;
constexpr uint16_t RANGE_CONFIG__TIMEOUT_MACROP_A = 0x005E;
constexpr uint16_t RANGE_CONFIG__VCSEL_PERIOD_A = 0x0060;
constexpr uint16_t RANGE_CONFIG__TIMEOUT_MACROP_B = 0x0061;
constexpr uint16_t RANGE_CONFIG__VCSEL_PERIOD_B = 0x0063;
constexpr uint16_t RANGE_CONFIG__VALID_PHASE_HIGH = 0x0069;
constexpr uint16_t SYSTEM__INTERMEASUREMENT_PERIOD = 0x006C;
constexpr uint16_t SD_CONFIG__WOI_SD0 = 0x0078;
constexpr uint16_t SD_CONFIG__WOI_SD1 = 0x0079;
constexpr uint16_t SD_CONFIG__INITIAL_PHASE_SD0 = 0x007A;
constexpr uint16_t SD_CONFIG__INITIAL_PHASE_SD1 = 0x007B;
constexpr uint16_t SYSTEM__INTERRUPT_CLEAR = 0x0086;
constexpr uint16_t SYSTEM__MODE_START = 0x0087;
constexpr uint16_t RESULT__RANGE_STATUS = 0x0089;
constexpr uint16_t RESULT__FINAL_RANGE_MM_SD0 = 0x0096;
constexpr uint16_t PHASECAL_RESULT__VCSEL_START = 0x00D8;
constexpr uint16_t RESULT__OSC_CALIBRATE_VAL = 0x00DE;
constexpr uint16_t IDENTIFICATION__MODEL_ID = 0x010F;
constexpr uint16_t IDENTIFICATION__MODULE_TYPE = 0x0110;

constexpr uint8_t MODEL_ID = 0xEA;
constexpr uint8_t MODULE_TYPE = 0xCC;
// Taken off a budget before it is split between the two range phases, and added again when the
// budget is read back.
constexpr uint32_t TIMING_GUARD_US = 4528;
// Compared after the guard time is taken off, so the largest budget accepted is 1104528 µs.
constexpr uint32_t BUDGET_MAX_US = 1100000;
constexpr uint8_t DATA_READY_POLLS = 10; // 1 ms apart

// Static configuration: register, value, width in bytes.
struct RegWrite {
    uint16_t reg;
    uint16_t value;
    // A width of 2 selects write16; any other value selects write8, which sends only the low byte
    // of value.
    uint8_t width;
};
constexpr RegWrite STATIC_CONFIG[] = {
    {0x0024, 0x0A00, 2}, {0x0031, 2, 1},   {0x0036, 8, 1},   {0x0037, 16, 1},   {0x0039, 1, 1},
    {0x003E, 0xFF, 1},   {0x003F, 0, 1},   {0x0040, 2, 1},   {0x0050, 0, 2},    {0x0052, 0, 2},
    {0x0057, 0x38, 1},   {0x0064, 360, 2}, {0x0066, 192, 2}, {0x0071, 1, 1},    {0x007C, 1, 1},
    {0x007E, 2, 1},      {0x0082, 0, 1},   {0x0077, 1, 1},   {0x0081, 0x8B, 1}, {0x0054, 51200, 2},
    {0x004F, 2, 1},
};

// Per distance mode: VCSEL periods A/B, valid phase high, the two
// windows of interest and the two initial phases.
struct ModeSettings {
    uint8_t vcsel_a, vcsel_b, valid_phase_high, woi_sd0, woi_sd1, phase_sd0, phase_sd1;
};
// Indexed by the numeric value of DistanceMode, so the rows must stay in the order of that enum.
// The VCSEL periods are in register form: 7 and 5 stand for 16 and 12 PCLKs.
constexpr ModeSettings MODES[] = {
    {7, 5, 0x38, 7, 5, 6, 6},       // short
    {11, 9, 0x78, 11, 9, 10, 10},   // medium
    {15, 13, 0xB8, 15, 13, 14, 14}, // long
};
} // namespace

// Stores the handle and does no bus traffic, so the object is not usable until init has succeeded.
HK_RangeFinder_VL53L1X::HK_RangeFinder_VL53L1X(RangeFinder::RangeFinder_State &state,
                                               HK_RangeFinder_Params &params,
                                               HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev)
    : HK_RangeFinder_Backend(state, params), _dev(std::move(dev))
{
}

// Takes over dev in every case and returns nullptr if any stage fails. The mode is applied once,
// during init.
HK_RangeFinder_Backend *HK_RangeFinder_VL53L1X::detect(RangeFinder::RangeFinder_State &state,
                                                       HK_RangeFinder_Params &params,
                                                       HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev,
                                                       DistanceMode mode)
{
    if (!dev) {
        return nullptr;
    }
    auto *b = new (std::nothrow) HK_RangeFinder_VL53L1X(state, params, std::move(dev));
    if (b == nullptr) {
        return nullptr;
    }
    HK_HAL::Semaphore *bus_sem = b->_dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    // init may reset the chip, so it runs only after the identity has matched.
    const bool ok = b->check_id() && b->init(mode);
    if (bus_sem != nullptr) {
        (void)bus_sem->give();
    }
    if (!ok) {
        // Comes before the callback is registered, so no later bus pass can use the deleted
        // object.
        delete b;
        return nullptr;
    }
    (void)b->_dev->register_periodic_callback(
        PERIOD_MS * 1000U, FUNCTOR_BIND(b, &HK_RangeFinder_VL53L1X::timer, void));
    return b;
}

// ---- register access (16-bit addresses, big-endian values) ----

bool HK_RangeFinder_VL53L1X::read8(uint16_t reg, uint8_t &v)
{
    // The address goes out high byte first: 0x010F is sent as 0x01, 0x0F.
    const uint8_t a[2] = {uint8_t(reg >> 8), uint8_t(reg)};
    return _dev->transfer(a, 2, &v, 1);
}

bool HK_RangeFinder_VL53L1X::read16(uint16_t reg, uint16_t &v)
{
    const uint8_t a[2] = {uint8_t(reg >> 8), uint8_t(reg)};
    uint8_t b[2] = {};
    // v is assigned only after a successful transfer, so a failed read leaves the caller's value
    // alone.
    if (!_dev->transfer(a, 2, b, 2)) {
        return false;
    }
    v = uint16_t(uint16_t(b[0]) << 8 | b[1]);
    return true;
}

bool HK_RangeFinder_VL53L1X::write8(uint16_t reg, uint8_t v)
{
    const uint8_t b[3] = {uint8_t(reg >> 8), uint8_t(reg), v};
    return _dev->transfer(b, 3, nullptr, 0);
}

bool HK_RangeFinder_VL53L1X::write16(uint16_t reg, uint16_t v)
{
    // Address and value travel in one transfer, so the 16-bit register is not written in two
    // halves.
    const uint8_t b[4] = {uint8_t(reg >> 8), uint8_t(reg), uint8_t(v >> 8), uint8_t(v)};
    return _dev->transfer(b, 4, nullptr, 0);
}

bool HK_RangeFinder_VL53L1X::write32(uint16_t reg, uint32_t v)
{
    const uint8_t b[6] = {uint8_t(reg >> 8), uint8_t(reg),    uint8_t(v >> 24),
                          uint8_t(v >> 16),  uint8_t(v >> 8), uint8_t(v)};
    return _dev->transfer(b, 6, nullptr, 0);
}

// ---- timeout arithmetic ----

uint16_t HK_RangeFinder_VL53L1X::encode_timeout(uint32_t timeout_mclks)
{
    // Zero is handled apart because the subtraction below would wrap. A timeout of 1 also encodes
    // to 0, and decode_timeout turns 0 back into 1.
    if (timeout_mclks == 0) {
        return 0;
    }
    // The register format is a low-byte mantissa shifted left by the high-byte exponent, plus one.
    // 1001 becomes 1000, halved twice to 250, so 0x02FA, which decodes to exactly 1001. Bits
    // shifted out are lost: 1000 encodes to 0x02F9 and decodes to 997, so a nonzero timeout never
    // comes back longer than asked.
    uint32_t ls = timeout_mclks - 1;
    uint16_t ms = 0;
    while ((ls & 0xFFFFFF00U) != 0) {
        ls >>= 1;
        ms++;
    }
    return uint16_t(ms << 8 | (ls & 0xFFU));
}

uint32_t HK_RangeFinder_VL53L1X::decode_timeout(uint16_t reg_val)
{
    // A register read back from a misbehaving chip may carry an exponent past
    // 32 bits; such a timeout saturates rather than wrapping.
    const uint32_t exponent = reg_val >> 8;
    const uint64_t mantissa = reg_val & 0xFFU;
    // A zero mantissa means 1 whatever the exponent, so it is tested first. An exponent of up to
    // 32 keeps the shifted byte within 64 bits, and the clamp below then cuts the result to 32.
    const uint64_t mclks = mantissa == 0    ? 1U
                           : exponent > 32U ? UINT64_MAX
                                            : (mantissa << exponent) + 1U;
    return mclks > UINT32_MAX ? UINT32_MAX : uint32_t(mclks);
}

// macro_period_us carries 12 fraction bits, so the timeout is shifted by 12 to match and half a
// period is added for rounding. With 8192 (2 µs), 101 µs gives 51 macro periods. The shift needs
// 64 bits, as 32 would overflow from 1048576 µs on.
uint32_t HK_RangeFinder_VL53L1X::timeout_us_to_mclks(uint32_t timeout_us, uint32_t macro_period_us)
{
    if (macro_period_us == 0) {
        return 0;
    }
    return uint32_t(((uint64_t(timeout_us) << 12) + (macro_period_us >> 1)) / macro_period_us);
}

// The inverse conversion: 0x800 is half of the 12-bit fraction and rounds to the nearest
// microsecond. 51 macro periods of 8192 give 102 µs.
uint32_t HK_RangeFinder_VL53L1X::timeout_mclks_to_us(uint32_t timeout_mclks,
                                                     uint32_t macro_period_us)
{
    return uint32_t((uint64_t(timeout_mclks) * macro_period_us + 0x800U) >> 12);
}

uint32_t HK_RangeFinder_VL53L1X::macro_period_us(uint16_t fast_osc_frequency, uint8_t vcsel_period)
{
    // A zero oscillator reading would divide by zero. The 0 returned makes get_timing_budget
    // report just the guard time, which set_timing_budget refuses, so set_distance_mode fails and
    // init with it.
    if (fast_osc_frequency == 0) {
        return 0;
    }
    // PLL period, µs in 6.18 fixed point.
    const uint32_t pll_period_us = (uint32_t(1) << 30) / fast_osc_frequency;
    const uint8_t vcsel_period_pclks = uint8_t((vcsel_period + 1U) << 1);
    // The two shifts drop 12 bits in all, one before the multiplication to keep the product small.
    // The result has the 12 fraction bits that the timeout conversions expect: a frequency of
    // 48000 with register value 7 (16 PCLKs) gives 201321, about 49.15 µs.
    uint32_t macro = 2304U * pll_period_us;
    macro >>= 6;
    macro *= vcsel_period_pclks;
    macro >>= 6;
    return macro;
}

// ---- set-up ----

bool HK_RangeFinder_VL53L1X::check_id()
{
    uint8_t model = 0, module = 0;
    // A read error and a wrong value end the same way, without a message, so probing an address
    // with another device on it stays quiet.
    if (!read8(IDENTIFICATION__MODEL_ID, model) || !read8(IDENTIFICATION__MODULE_TYPE, module) ||
        model != MODEL_ID || module != MODULE_TYPE) {
        return false;
    }
    if (hal.console != nullptr) {
        hal.console->printf("Detected VL53L1X on bus 0x%x\n", unsigned(_dev->bus_num()));
    }
    return true;
}

// Ends at the first failed write; the registers already written keep their new values, and init
// gives up.
bool HK_RangeFinder_VL53L1X::write_static_config()
{
    for (const RegWrite &w : STATIC_CONFIG) {
        const bool ok = w.width == 2 ? write16(w.reg, w.value) : write8(w.reg, uint8_t(w.value));
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Reads phase A alone, which is enough because set_timing_budget gives both phases the same time.
// budget_us is unchanged on failure.
bool HK_RangeFinder_VL53L1X::get_timing_budget(uint32_t &budget_us)
{
    uint16_t timeout_a = 0;
    uint8_t vcsel_a = 0;
    if (!read16(RANGE_CONFIG__TIMEOUT_MACROP_A, timeout_a) ||
        !read8(RANGE_CONFIG__VCSEL_PERIOD_A, vcsel_a)) {
        return false;
    }
    const uint32_t macro = macro_period_us(_fast_osc_frequency, vcsel_a);
    // The two range phases share the budget; the guard time comes on top.
    budget_us = 2U * timeout_mclks_to_us(decode_timeout(timeout_a), macro) + TIMING_GUARD_US;
    return true;
}

// Gives each range phase half of what is left after the guard time: 50000 µs leaves 45472, so
// 22736 µs per phase. The VCSEL periods are read from the chip, so they must already hold their
// final values.
bool HK_RangeFinder_VL53L1X::set_timing_budget(uint32_t budget_us)
{
    // Rejecting the guard time itself as well keeps the subtraction below from wrapping and leaves
    // some time for ranging.
    if (budget_us <= TIMING_GUARD_US) {
        return false;
    }
    const uint32_t range_config_timeout_us = (budget_us - TIMING_GUARD_US) / 2U;
    if (budget_us - TIMING_GUARD_US > BUDGET_MAX_US) {
        return false;
    }
    uint8_t vcsel_a = 0, vcsel_b = 0;
    if (!read8(RANGE_CONFIG__VCSEL_PERIOD_A, vcsel_a) ||
        !read8(RANGE_CONFIG__VCSEL_PERIOD_B, vcsel_b)) {
        return false;
    }
    // The phases have different VCSEL periods, so the same time needs a different count of macro
    // periods in each.
    const uint32_t macro_a = macro_period_us(_fast_osc_frequency, vcsel_a);
    const uint32_t macro_b = macro_period_us(_fast_osc_frequency, vcsel_b);
    // The MM timeouts are asked for as 1 µs, the shortest nonzero request. With a macro period
    // longer than 2 µs that rounds to 0 macro periods.
    return write16(MM_CONFIG__TIMEOUT_MACROP_A, encode_timeout(timeout_us_to_mclks(1, macro_a))) &&
           write16(RANGE_CONFIG__TIMEOUT_MACROP_A,
                   encode_timeout(timeout_us_to_mclks(range_config_timeout_us, macro_a))) &&
           write16(MM_CONFIG__TIMEOUT_MACROP_B, encode_timeout(timeout_us_to_mclks(1, macro_b))) &&
           write16(RANGE_CONFIG__TIMEOUT_MACROP_B,
                   encode_timeout(timeout_us_to_mclks(range_config_timeout_us, macro_b)));
}

bool HK_RangeFinder_VL53L1X::set_distance_mode(DistanceMode mode)
{
    uint32_t budget_us = 0;
    // The budget has to be read before the VCSEL periods change: the timeout registers count macro
    // periods, whose length follows the VCSEL period. set_timing_budget at the end of the chain
    // recomputes the counts for the new periods.
    if (!get_timing_budget(budget_us)) {
        return false;
    }
    // There is no range check here, so mode must be one that has a row in MODES.
    const ModeSettings &m = MODES[uint8_t(mode)];
    return write8(RANGE_CONFIG__VCSEL_PERIOD_A, m.vcsel_a) &&
           write8(RANGE_CONFIG__VCSEL_PERIOD_B, m.vcsel_b) &&
           write8(RANGE_CONFIG__VALID_PHASE_HIGH, m.valid_phase_high) &&
           write8(SD_CONFIG__WOI_SD0, m.woi_sd0) && write8(SD_CONFIG__WOI_SD1, m.woi_sd1) &&
           write8(SD_CONFIG__INITIAL_PHASE_SD0, m.phase_sd0) &&
           write8(SD_CONFIG__INITIAL_PHASE_SD1, m.phase_sd1) && set_timing_budget(budget_us);
}

// Lengthens the period by 6.4 percent in whole milliseconds, then scales it by the oscillator
// calibration value: 50 ms becomes 53 times that value. The integer division adds nothing below 16
// ms.
bool HK_RangeFinder_VL53L1X::start_continuous(uint32_t period_ms)
{
    const uint32_t period = (period_ms + period_ms * 64U / 1000U) * _osc_calibrate_val;
    // A pending interrupt is cleared before the start, so that the first one seen belongs to the
    // new run.
    return write32(SYSTEM__INTERMEASUREMENT_PERIOD, period) && write8(SYSTEM__INTERRUPT_CLEAR, 1) &&
           write8(SYSTEM__MODE_START, 0x40);
}

bool HK_RangeFinder_VL53L1X::init(DistanceMode mode)
{
    // The reset delays below and the polling in data_ready both need the scheduler.
    if (hal.scheduler == nullptr) {
        return false;
    }
    // A sensor that was ranging when the board reset while armed is not
    // reset and set up again in the middle of a run.
    if (hal.util != nullptr && hal.util->was_watchdog_reset() &&
        hal.util->last_persistent_data.armed != 0) {
        return false;
    }
    // Only a sensor at the default address is reset; one that answers elsewhere goes straight to
    // the register set-up.
    if (_dev->get_bus_address() == DEFAULT_ADDRESS) {
        if (!write8(SOFT_RESET, 0)) {
            return false;
        }
        hal.scheduler->delay_microseconds(100);
        if (!write8(SOFT_RESET, 1)) {
            return false;
        }
        // detect holds the bus semaphore during this wait, so others that need it are held up for
        // the full second.
        hal.scheduler->delay(1000);
    }
    uint8_t extsup = 0;
    uint16_t outer_offset_mm = 0;
    // Each step runs only if those before it succeeded. The oscillator values must be read before
    // anything that computes a timeout. set_distance_mode carries over the budget found in the
    // chip, and the set_timing_budget after it puts the wanted one in place. Ranging starts last,
    // once the configuration is complete.
    return read8(PAD_I2C_HV__EXTSUP_CONFIG, extsup) &&
           write8(PAD_I2C_HV__EXTSUP_CONFIG, uint8_t(extsup | 0x01U)) && // 2.8 V I/O
           read16(OSC_MEASURED__FAST_OSC__FREQUENCY, _fast_osc_frequency) &&
           read16(RESULT__OSC_CALIBRATE_VAL, _osc_calibrate_val) && write_static_config() &&
           read16(MM_CONFIG__OUTER_OFFSET_MM, outer_offset_mm) && set_distance_mode(mode) &&
           set_timing_budget(TIMING_BUDGET_US) &&
           write16(ALGO__PART_TO_PART_RANGE_OFFSET_MM, uint16_t(outer_offset_mm * 4U)) &&
           start_continuous(PERIOD_MS);
}

// ---- sampling ----

bool HK_RangeFinder_VL53L1X::data_ready()
{
    // Waits up to about 10 ms on the bus thread. A failed read ends the wait at once, unlike a
    // sample that is merely late, and timer tries again on its next pass.
    for (uint8_t i = 0; i < DATA_READY_POLLS; i++) {
        uint8_t v = 0;
        if (!read8(GPIO__TIO_HV_STATUS, v)) {
            return false;
        }
        if ((v & 0x01U) == 0) {
            return true; // interrupt line active low: a sample is ready
        }
        hal.scheduler->delay(1);
    }
    return false;
}

bool HK_RangeFinder_VL53L1X::read_sample(uint16_t &range_mm, uint8_t &status)
{
    uint16_t raw = 0;
    // The interrupt is cleared last, so the sample stays flagged until its status and range have
    // been read; if one of those reads fails, it is still pending on the next pass. The correction
    // below rounds to the nearest millimetre: a raw 1000 becomes 982.
    if (!data_ready() || !read8(RESULT__RANGE_STATUS, status) ||
        !read16(RESULT__FINAL_RANGE_MM_SD0, raw) || !write8(SYSTEM__INTERRUPT_CLEAR, 1)) {
        return false;
    }
    // The maker's gain correction of the final range (2011/2048).
    range_mm = uint16_t((uint32_t(raw) * 2011U + 0x400U) >> 11);
    return true;
}

// Needs a finished measurement, because it copies the VCSEL start that the chip's phase
// calibration found into the configuration, where the override makes the chip use it. The loop
// bound keeps its low two bits and gets 0x0C above them, so 0x46 becomes 0x0E.
bool HK_RangeFinder_VL53L1X::setup_manual_calibration()
{
    uint8_t vhv_init = 0, loop_bound = 0, vcsel_start = 0;
    return read8(VHV_CONFIG__INIT, vhv_init) &&
           write8(VHV_CONFIG__INIT, uint8_t(vhv_init & 0x7FU)) &&
           read8(VHV_CONFIG__TIMEOUT_MACROP_LOOP_BOUND, loop_bound) &&
           write8(VHV_CONFIG__TIMEOUT_MACROP_LOOP_BOUND, uint8_t((loop_bound & 0x03U) | 0x0CU)) &&
           write8(PHASECAL_CONFIG__OVERRIDE, 0x01) &&
           read8(PHASECAL_RESULT__VCSEL_START, vcsel_start) &&
           write8(CAL_CONFIG__VCSEL_START, vcsel_start);
}

void HK_RangeFinder_VL53L1X::timer()
{
    uint16_t range_mm = 0;
    uint8_t status = 0;
    // Samples with another status are dropped before the calibration step, so that step follows a
    // valid measurement.
    if (!read_sample(range_mm, status) || status != RANGE_STATUS_VALID) {
        return;
    }
    // A failure leaves the flag false, and the whole switch is tried again on the next valid
    // sample.
    if (!_calibrated) {
        _calibrated = setup_manual_calibration();
    }
    // Tested after the calibration, so a valid but too distant sample can still trigger it. A
    // range of exactly MAX_RANGE_MM is kept.
    if (range_mm > MAX_RANGE_MM) {
        return;
    }
    add_reading(range_mm);
}

// Readings are gathered in millimetres, and the factor 0.001 publishes them in metres.
void HK_RangeFinder_VL53L1X::update()
{
    publish_average(0.001f, TIMEOUT_MS);
}
