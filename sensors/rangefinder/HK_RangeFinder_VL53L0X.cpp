/*
 * Runs a VL53L0X time-of-flight sensor on I2C as a rangefinder backend. detect checks the chip's
 * identity and does the whole set-up while holding the bus semaphore, and registers timer as the
 * periodic callback only once that has worked. From then on timer fetches finished samples,
 * acknowledges them and passes them to add_reading, while update publishes their average scaled
 * from millimetres to metres. Set-up depends on its order: init reads a stop value that
 * start_continuous writes back at each start, and it measures the timing budget before choosing
 * the final sequence steps, so that the same budget can be shared out again.
 */
#include "sensors/rangefinder/HK_RangeFinder_VL53L0X.hpp"
#include "sensors/rangefinder/HK_RangeFinder_VL53L1X.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/Semaphore.hpp"
#include "hal/UARTDriver.hpp"

#include <new>
#include <utility>

namespace {
// Register map (the chip maker's API register names).
constexpr uint8_t SYSRANGE_START = 0x00;
constexpr uint8_t SYSTEM_SEQUENCE_CONFIG = 0x01;
constexpr uint8_t SYSTEM_INTERRUPT_CONFIG_GPIO = 0x0A;
constexpr uint8_t SYSTEM_INTERRUPT_CLEAR = 0x0B;
constexpr uint8_t RESULT_INTERRUPT_STATUS = 0x13;
constexpr uint8_t RESULT_RANGE_MM = 0x1E; // RESULT_RANGE_STATUS + 10
constexpr uint8_t MSRC_CONFIG_CONTROL = 0x60;
constexpr uint8_t FINAL_RANGE_MIN_COUNT_RATE_RTN_LIMIT = 0x44;
constexpr uint8_t MSRC_CONFIG_TIMEOUT_MACROP = 0x46;
constexpr uint8_t PRE_RANGE_CONFIG_VCSEL_PERIOD = 0x50;
constexpr uint8_t PRE_RANGE_CONFIG_TIMEOUT_MACROP_HI = 0x51;
constexpr uint8_t FINAL_RANGE_CONFIG_VCSEL_PERIOD = 0x70;
constexpr uint8_t FINAL_RANGE_CONFIG_TIMEOUT_MACROP_HI = 0x71;
constexpr uint8_t GPIO_HV_MUX_ACTIVE_HIGH = 0x84;
constexpr uint8_t VHV_CONFIG_PAD_SCL_SDA_EXTSUP_HV = 0x89;
constexpr uint8_t GLOBAL_CONFIG_SPAD_ENABLES_REF_0 = 0xB0;
constexpr uint8_t GLOBAL_CONFIG_REF_EN_START_SELECT = 0xB6;
constexpr uint8_t DYNAMIC_SPAD_NUM_REQUESTED_REF_SPAD = 0x4E;
constexpr uint8_t DYNAMIC_SPAD_REF_EN_START_OFFSET = 0x4F;
constexpr uint8_t IDENTIFICATION_MODEL_ID = 0xC0;
constexpr uint8_t IDENTIFICATION_REVISION_ID = 0xC1;
constexpr uint8_t MODEL_ID = 0xEE;
constexpr uint8_t REVISION_ID = 0xAA;

constexpr uint16_t SPAD_POLLS = 50;         // 1 ms apart
// Each calibration waits at most this many polls, so the wait alone can take 200 ms while detect
// holds the bus semaphore.
constexpr uint16_t CALIBRATION_POLLS = 200; // 1 ms apart
constexpr uint8_t SPAD_MAP_LEN = 6;
constexpr uint8_t APERTURE_FIRST_SPAD = 12;

// Timing budget overheads, µs.
constexpr uint32_t START_OVERHEAD_GET_US = 1910;
// The start overhead is larger when a budget is read back than when one is set. budget_us adds the
// larger figure, and set_budget swaps it for this one.
constexpr uint32_t START_OVERHEAD_SET_US = 1320;
constexpr uint32_t END_OVERHEAD_US = 960;
constexpr uint32_t MSRC_OVERHEAD_US = 660;
constexpr uint32_t TCC_OVERHEAD_US = 590;
constexpr uint32_t DSS_OVERHEAD_US = 690;
constexpr uint32_t PRE_RANGE_OVERHEAD_US = 660;
constexpr uint32_t FINAL_RANGE_OVERHEAD_US = 550;
// set_budget refuses anything shorter than this before it touches the bus.
constexpr uint32_t MIN_BUDGET_US = 20000;

// The chip maker's default tuning settings, written in this order.
constexpr uint8_t TUNING[][2] = {
    {0xFF, 0x01}, {0x00, 0x00}, {0xFF, 0x00}, {0x09, 0x00}, {0x10, 0x00}, {0x11, 0x00},
    {0x24, 0x01}, {0x25, 0xFF}, {0x75, 0x00}, {0xFF, 0x01}, {0x4E, 0x2C}, {0x48, 0x00},
    {0x30, 0x20}, {0xFF, 0x00}, {0x30, 0x09}, {0x54, 0x00}, {0x31, 0x04}, {0x32, 0x03},
    {0x40, 0x83}, {0x46, 0x25}, {0x60, 0x00}, {0x27, 0x00}, {0x50, 0x06}, {0x51, 0x00},
    {0x52, 0x96}, {0x56, 0x08}, {0x57, 0x30}, {0x61, 0x00}, {0x62, 0x00}, {0x64, 0x00},
    {0x65, 0x00}, {0x66, 0xA0}, {0xFF, 0x01}, {0x22, 0x32}, {0x47, 0x14}, {0x49, 0xFF},
    {0x4A, 0x00}, {0xFF, 0x00}, {0x7A, 0x0A}, {0x7B, 0x00}, {0x78, 0x21}, {0xFF, 0x01},
    {0x23, 0x34}, {0x42, 0x00}, {0x44, 0xFF}, {0x45, 0x26}, {0x46, 0x05}, {0x40, 0x40},
    {0x0E, 0x06}, {0x20, 0x1A}, {0x43, 0x40}, {0xFF, 0x00}, {0x34, 0x03}, {0x35, 0x44},
    {0xFF, 0x01}, {0x31, 0x04}, {0x4B, 0x09}, {0x4C, 0x05}, {0x4D, 0x04}, {0xFF, 0x00},
    {0x44, 0x00}, {0x45, 0x20}, {0x47, 0x08}, {0x48, 0x28}, {0x67, 0x00}, {0x70, 0x04},
    {0x71, 0x01}, {0x72, 0xFE}, {0x76, 0x00}, {0x77, 0x00}, {0xFF, 0x01}, {0x0D, 0x01},
    {0xFF, 0x00}, {0x80, 0x01}, {0x01, 0xF8}, {0xFF, 0x01}, {0x8E, 0x01}, {0x00, 0x01},
    {0xFF, 0x00}, {0x80, 0x00},
};
// Stops the build if a pair is lost or added while the table is edited; a changed value or order
// goes unnoticed.
static_assert(sizeof(TUNING) / sizeof(TUNING[0]) == 80, "the maker's 80 tuning pairs");

// Turns the register form of a VCSEL period into PCLKs: register 6 gives 14 and register 4 gives
// 10. The result is cut to eight bits, so a register value of 127 or 255 gives 0, a case
// us_to_mclks has to guard against.
uint8_t decode_vcsel_period(uint8_t reg_val)
{
    return uint8_t((reg_val + 1U) << 1);
}
} // namespace

// The product is in picoseconds, and adding 500 before the division rounds it to the nearest
// nanosecond: 14 PCLKs give 53383680 ps, returned as 53384. The largest argument, 255, still fits
// the 32-bit product.
uint32_t HK_RangeFinder_VL53L0X::macro_period_ns(uint8_t vcsel_period_pclks)
{
    return (uint32_t(vcsel_period_pclks) * 3813120U + 500U) / 1000U; // 2304 × 1655 ns
}

namespace {
// Converts macro periods to microseconds, adding half a macro period before the division. With 14
// PCLKs, 100 macro periods are 5338400 ns, plus 26692, which gives 5365 µs. The 64-bit product and
// the clamp keep a huge decoded timeout from wrapping into a short one.
uint32_t mclks_to_us(uint32_t mclks, uint8_t vcsel_pclks)
{
    const uint32_t macro_ns = HK_RangeFinder_VL53L0X::macro_period_ns(vcsel_pclks);
    const uint64_t us = (uint64_t(mclks) * macro_ns + macro_ns / 2U) / 1000U;
    return us > UINT32_MAX ? UINT32_MAX : uint32_t(us);
}

// Goes the other way and rounds to the nearest macro period: 5338 µs at 14 PCLKs gives 100. A
// macro period of zero yields 0 rather than a division by zero.
uint32_t us_to_mclks(uint32_t us, uint8_t vcsel_pclks)
{
    const uint32_t macro_ns = HK_RangeFinder_VL53L0X::macro_period_ns(vcsel_pclks);
    return macro_ns == 0 ? 0 : uint32_t((uint64_t(us) * 1000U + macro_ns / 2U) / macro_ns);
}
} // namespace

// Adds the fixed start and end overheads to the timeout and overhead of each enabled step. With
// DSS, pre-range and final range on and timeouts of 100, 2000 and 10000 µs, the sum is 2870 + 1580
// + 2660 + 10550 = 17660 µs.
uint32_t HK_RangeFinder_VL53L0X::budget_us(const Steps &en, const StepTimeouts &t)
{
    uint32_t us = START_OVERHEAD_GET_US + END_OVERHEAD_US;
    if (en.tcc) {
        us += t.msrc_dss_tcc_us + TCC_OVERHEAD_US;
    }
    // DSS counts its timeout and overhead twice. While it is on, MSRC adds nothing, even if its
    // own flag is set.
    if (en.dss) {
        us += 2U * (t.msrc_dss_tcc_us + DSS_OVERHEAD_US);
    } else if (en.msrc) {
        us += t.msrc_dss_tcc_us + MSRC_OVERHEAD_US;
    }
    if (en.pre_range) {
        us += t.pre_range_us + PRE_RANGE_OVERHEAD_US;
    }
    if (en.final_range) {
        us += t.final_range_us + FINAL_RANGE_OVERHEAD_US;
    }
    return us;
}

// Only takes over the device handle. The bus work is left to check_id and init, which can report
// failure where a constructor could not.
HK_RangeFinder_VL53L0X::HK_RangeFinder_VL53L0X(RangeFinder::RangeFinder_State &state,
                                               HK_RangeFinder_Params &params,
                                               HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev)
    : HK_RangeFinder_Backend(state, params), _dev(std::move(dev))
{
}

// The device handle is consumed whatever the outcome. The caller gets nullptr for an empty handle,
// a failed allocation, a wrong chip or a failed set-up, and otherwise an object made with new.
HK_RangeFinder_Backend *HK_RangeFinder_VL53L0X::detect(RangeFinder::RangeFinder_State &state,
                                                       HK_RangeFinder_Params &params,
                                                       HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev)
{
    if (!dev) {
        return nullptr;
    }
    auto *b = new (std::nothrow) HK_RangeFinder_VL53L0X(state, params, std::move(dev));
    if (b == nullptr) {
        return nullptr;
    }
    // dev has been moved from by now, so the bus is reached through the object's own handle.
    HK_HAL::Semaphore *bus_sem = b->_dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    // The short circuit keeps init from writing set-up registers to a chip that did not identify
    // itself as this sensor.
    const bool ok = b->check_id() && b->init();
    if (bus_sem != nullptr) {
        (void)bus_sem->give();
    }
    if (!ok) {
        // The callback is registered further down, so nothing on the bus thread can still point at
        // the object deleted here.
        delete b;
        return nullptr;
    }
    (void)b->_dev->register_periodic_callback(
        PERIOD_MS * 1000U, FUNCTOR_BIND(b, &HK_RangeFinder_VL53L0X::timer, void));
    return b;
}

// Joins two bytes, high byte first: 0x01, 0x2C becomes 300. v keeps its old value when the read
// fails.
bool HK_RangeFinder_VL53L0X::rd16(uint8_t reg, uint16_t &v)
{
    uint8_t b[2] = {};
    if (!_dev->read_registers(reg, b, 2)) {
        return false;
    }
    v = uint16_t(uint16_t(b[0]) << 8 | b[1]);
    return true;
}

// Sends the register address and both value bytes, high byte first, in one transfer.
bool HK_RangeFinder_VL53L0X::wr16(uint8_t reg, uint16_t v)
{
    const uint8_t b[3] = {reg, uint8_t(v >> 8), uint8_t(v)};
    return _dev->transfer(b, 3, nullptr, 0);
}

// With want_set, one set bit of the mask is enough; without it, the masked bits must all be clear.
// A failed read counts as an unsuccessful try, so a brief bus error does not end the wait. Needs
// hal.scheduler, which init checks first.
bool HK_RangeFinder_VL53L0X::poll(uint8_t reg, uint8_t mask, bool want_set, uint16_t tries)
{
    for (uint16_t i = 0; i < tries; i++) {
        uint8_t v = 0;
        if (rd(reg, v) && ((v & mask) != 0) == want_set) {
            return true;
        }
        hal.scheduler->delay(1);
    }
    return false;
}

bool HK_RangeFinder_VL53L0X::check_id()
{
    uint8_t model = 0, revision = 0;
    // A failed read is treated like a wrong identity, so an empty address is rejected quietly; the
    // console message comes only after both values match.
    if (!rd(IDENTIFICATION_MODEL_ID, model) || !rd(IDENTIFICATION_REVISION_ID, revision) ||
        model != MODEL_ID || revision != REVISION_ID) {
        return false;
    }
    if (hal.console != nullptr) {
        hal.console->printf("Detected VL53L0X on bus 0x%x\n", unsigned(_dev->bus_num()));
    }
    return true;
}

// Both outputs are assigned even on failure, so the caller must check the result before using
// them. The writes before the read of 0x92 put the chip in the state that this read needs.
bool HK_RangeFinder_VL53L0X::get_spad_info(uint8_t &count, bool &aperture)
{
    uint8_t v = 0, info = 0;
    bool ok = wr(0x80, 0x01) && wr(0xFF, 0x01) && wr(0x00, 0x00) && wr(0xFF, 0x06) && rd(0x83, v) &&
              wr(0x83, uint8_t(v | 0x04U)) && wr(0xFF, 0x07) && wr(0x81, 0x01) && wr(0x80, 0x01) &&
              wr(0x94, 0x6B) && wr(0x83, 0x00) && poll(0x83, 0xFF, true, SPAD_POLLS) &&
              wr(0x83, 0x01) && rd(0x92, info);
    // Undoes that state, clearing the 0x04 bit of 0x83 that was set above. It is skipped once a
    // step has failed, since detection is given up then.
    ok = ok && wr(0x81, 0x00) && wr(0xFF, 0x06) && rd(0x83, v) && wr(0x83, uint8_t(v & ~0x04U)) &&
         wr(0xFF, 0x01) && wr(0x00, 0x01) && wr(0xFF, 0x00) && wr(0x80, 0x00);
    // The low seven bits are the count and the top bit the type: 0x85 means 5 SPADs of the
    // aperture type.
    count = uint8_t(info & 0x7FU);
    aperture = ((info >> 7) & 0x01U) != 0;
    return ok;
}

// Reads the chip's map of usable reference SPADs, cuts it down to the number and type that
// get_spad_info reports, and writes it back.
bool HK_RangeFinder_VL53L0X::set_reference_spads()
{
    uint8_t count = 0;
    bool aperture = false;
    if (!get_spad_info(count, aperture)) {
        if (hal.console != nullptr) {
            hal.console->printf("VL53L0X: Failed to get SPAD info\n");
        }
        return false;
    }
    uint8_t map[SPAD_MAP_LEN] = {};
    if (!_dev->read_registers(GLOBAL_CONFIG_SPAD_ENABLES_REF_0, map, SPAD_MAP_LEN)) {
        if (hal.console != nullptr) {
            hal.console->printf("VL53L0X: Failed to read SPAD map\n");
        }
        return false;
    }
    if (!(wr(0xFF, 0x01) && wr(DYNAMIC_SPAD_REF_EN_START_OFFSET, 0x00) &&
          wr(DYNAMIC_SPAD_NUM_REQUESTED_REF_SPAD, 0x2C) && wr(0xFF, 0x00) &&
          wr(GLOBAL_CONFIG_REF_EN_START_SELECT, 0xB4))) {
        return false;
    }
    // Keep the first count SPADs of the map, from SPAD 12 for the
    // aperture type (the first 12 are the other type).
    const uint8_t first = aperture ? APERTURE_FIRST_SPAD : 0;
    uint8_t enabled = 0;
    for (uint8_t i = 0; i < SPAD_MAP_LEN * 8; i++) {
        const uint8_t bit = uint8_t(1U << (i % 8));
        // Clears the bits before the starting SPAD and those after enough have been kept. With
        // count 3 and the non-aperture type, a first byte of 0xF6 becomes 0x16 (bits 1, 2 and 4)
        // and the other five bytes become 0. A count of 0 clears the whole map.
        if (i < first || enabled == count) {
            map[i / 8] = uint8_t(map[i / 8] & ~bit);
        } else if ((map[i / 8] & bit) != 0) {
            enabled++;
        }
    }
    uint8_t out[1 + SPAD_MAP_LEN] = {GLOBAL_CONFIG_SPAD_ENABLES_REF_0};
    for (uint8_t i = 0; i < SPAD_MAP_LEN; i++) {
        out[1 + i] = map[i];
    }
    return _dev->transfer(out, sizeof(out), nullptr, 0);
}

// Stops at the first failed write and leaves the earlier pairs in the chip; init then fails as a
// whole.
bool HK_RangeFinder_VL53L0X::write_tuning()
{
    for (const auto &t : TUNING) {
        if (!wr(t[0], t[1])) {
            return false;
        }
    }
    return true;
}

// Reads all the registers before filling t, so a failure leaves t unchanged. The early steps and
// the pre-range are converted with the pre-range VCSEL period, the final range with its own.
bool HK_RangeFinder_VL53L0X::get_step_timeouts(const Steps &en, StepTimeouts &t)
{
    uint8_t pre_vcsel = 0, final_vcsel = 0, msrc = 0;
    uint16_t pre_reg = 0, final_reg = 0;
    if (!rd(PRE_RANGE_CONFIG_VCSEL_PERIOD, pre_vcsel) || !rd(MSRC_CONFIG_TIMEOUT_MACROP, msrc) ||
        !rd16(PRE_RANGE_CONFIG_TIMEOUT_MACROP_HI, pre_reg) ||
        !rd(FINAL_RANGE_CONFIG_VCSEL_PERIOD, final_vcsel) ||
        !rd16(FINAL_RANGE_CONFIG_TIMEOUT_MACROP_HI, final_reg)) {
        return false;
    }
    const uint8_t pre_pclks = decode_vcsel_period(pre_vcsel);
    const uint8_t final_pclks = decode_vcsel_period(final_vcsel);
    const uint32_t pre_mclks = HK_RangeFinder_VL53L1X::decode_timeout(pre_reg);
    uint32_t final_mclks = HK_RangeFinder_VL53L1X::decode_timeout(final_reg);
    if (en.pre_range) {
        // The final range register also counts the pre-range's macro periods when that step is on.
        // They are taken out here and put back in set_budget: 650 with a pre-range of 150 leaves
        // 500. A pre-range as long or longer leaves 0 instead of wrapping.
        final_mclks -= pre_mclks < final_mclks ? pre_mclks : final_mclks;
    }
    // This register holds the number of macro periods minus one, hence the added 1.
    t.msrc_dss_tcc_us = mclks_to_us(uint32_t(msrc) + 1U, pre_pclks);
    t.pre_range_us = mclks_to_us(pre_mclks, pre_pclks);
    t.final_range_us = mclks_to_us(final_mclks, final_pclks);
    return true;
}

namespace {
// The values follow the declaration order of Steps, so reordering that struct would silently swap
// steps. 0xE8 gives DSS, pre-range and final range, with TCC and MSRC off.
HK_RangeFinder_VL53L0X::Steps steps_of(uint8_t seq)
{
    return {((seq >> 4) & 1U) != 0, ((seq >> 3) & 1U) != 0, ((seq >> 2) & 1U) != 0,
            ((seq >> 6) & 1U) != 0, ((seq >> 7) & 1U) != 0};
}
} // namespace

bool HK_RangeFinder_VL53L0X::get_budget(uint32_t &us)
{
    uint8_t seq = 0;
    StepTimeouts t{};
    if (!rd(SYSTEM_SEQUENCE_CONFIG, seq)) {
        return false;
    }
    const Steps en = steps_of(seq);
    if (!get_step_timeouts(en, t)) {
        return false;
    }
    us = budget_us(en, t);
    return true;
}

// Fits the sequence into us by changing the final range timeout alone; the other steps keep their
// settings. With the final range off there is nothing to adjust, and it returns true without
// writing.
bool HK_RangeFinder_VL53L0X::set_budget(uint32_t us)
{
    if (us < MIN_BUDGET_US) {
        return false;
    }
    uint8_t seq = 0;
    StepTimeouts t{};
    if (!rd(SYSTEM_SEQUENCE_CONFIG, seq)) {
        return false;
    }
    const Steps en = steps_of(seq);
    if (!get_step_timeouts(en, t)) {
        return false;
    }
    // The fixed part: everything but the final range's own time.
    Steps fixed = en;
    fixed.final_range = false;
    uint32_t used = budget_us(fixed, t) - START_OVERHEAD_GET_US + START_OVERHEAD_SET_US;
    if (!en.final_range) {
        return true;
    }
    used += FINAL_RANGE_OVERHEAD_US;
    // Also keeps us - used below from wrapping to a huge timeout.
    if (used > us) {
        return false;
    }
    uint8_t final_vcsel = 0, pre_vcsel = 0;
    uint16_t pre_reg = 0;
    if (!rd(FINAL_RANGE_CONFIG_VCSEL_PERIOD, final_vcsel) ||
        !rd(PRE_RANGE_CONFIG_VCSEL_PERIOD, pre_vcsel) ||
        !rd16(PRE_RANGE_CONFIG_TIMEOUT_MACROP_HI, pre_reg)) {
        return false;
    }
    // With 21000 µs left and a period of 10 PCLKs (38131 ns per macro period) this gives 551 macro
    // periods.
    uint32_t final_mclks = us_to_mclks(us - used, decode_vcsel_period(final_vcsel));
    if (en.pre_range) {
        const uint32_t pre_mclks = HK_RangeFinder_VL53L1X::decode_timeout(pre_reg);
        // Puts the pre-range's share back, as the register expects, and stops at the maximum
        // instead of overflowing.
        final_mclks = pre_mclks > UINT32_MAX - final_mclks ? UINT32_MAX : final_mclks + pre_mclks;
    }
    return wr16(FINAL_RANGE_CONFIG_TIMEOUT_MACROP_HI,
                HK_RangeFinder_VL53L1X::encode_timeout(final_mclks));
}

// Starts one measurement, waits for the interrupt status, then clears it and stops. The sequence
// register must already select the calibration to run. If the wait times out, the clear and the
// stop are skipped.
bool HK_RangeFinder_VL53L0X::single_ref_calibration(uint8_t vhv_init_byte)
{
    return wr(SYSRANGE_START, uint8_t(0x01U | vhv_init_byte)) &&
           poll(RESULT_INTERRUPT_STATUS, 0x07, true, CALIBRATION_POLLS) &&
           wr(SYSTEM_INTERRUPT_CLEAR, 0x01) && wr(SYSRANGE_START, 0x00);
}

// Writes back the stop value that init read, then starts ranging, so it must not run before that
// read. timer also uses it to restart a stalled sensor.
bool HK_RangeFinder_VL53L0X::start_continuous()
{
    const bool ok = wr(0x80, 0x01) && wr(0xFF, 0x01) && wr(0x00, 0x00) &&
                    wr(0x91, _stop_variable) && wr(0x00, 0x01) && wr(0xFF, 0x00) &&
                    wr(0x80, 0x00) && wr(SYSRANGE_START, 0x02); // back-to-back
    // Stamped even when a write failed, so timer lets another RESTART_MS pass before it tries
    // again instead of retrying on each pass.
    _last_sample_ms = HK_HAL::millis();
    return ok;
}

bool HK_RangeFinder_VL53L0X::init()
{
    // The waits in poll go through the scheduler, so nothing may start without it.
    if (hal.scheduler == nullptr) {
        return false;
    }
    uint8_t v = 0;
    uint32_t budget = 0;
    // 2.8 V I/O, standard I2C mode, the stop value (through the page).
    bool ok = rd(VHV_CONFIG_PAD_SCL_SDA_EXTSUP_HV, v) &&
              wr(VHV_CONFIG_PAD_SCL_SDA_EXTSUP_HV, uint8_t(v | 0x01U)) && wr(0x88, 0x00) &&
              wr(0x80, 0x01) && wr(0xFF, 0x01) && wr(0x00, 0x00) && rd(0x91, _stop_variable) &&
              wr(0x00, 0x01) && wr(0xFF, 0x00) && wr(0x80, 0x00);
    // No signal-rate or sigma limit checks; signal rate limit 0.25 MCPS
    // (9.7 fixed point); every sequence step.
    ok = ok && rd(MSRC_CONFIG_CONTROL, v) && wr(MSRC_CONFIG_CONTROL, uint8_t(v | 0x12U)) &&
         wr16(FINAL_RANGE_MIN_COUNT_RATE_RTN_LIMIT, 0x0020) && wr(SYSTEM_SEQUENCE_CONFIG, 0xFF);
    if (!ok || !set_reference_spads()) {
        return false;
    }
    // New sample interrupt, active low.
    ok = write_tuning() && wr(SYSTEM_INTERRUPT_CONFIG_GPIO, 0x04) &&
         rd(GPIO_HV_MUX_ACTIVE_HIGH, v) && wr(GPIO_HV_MUX_ACTIVE_HIGH, uint8_t(v & ~0x10U)) &&
         wr(SYSTEM_INTERRUPT_CLEAR, 0x01) && get_budget(budget) &&
         wr(SYSTEM_SEQUENCE_CONFIG, 0xE8) && set_budget(budget);
    // The budget was read before 0xE8 went into the sequence register and set again afterwards, so
    // time freed by a step switched off there goes to the final range.
    if (!ok) {
        return false;
    }
    // Each calibration needs its own sequence value and start bits, and both must succeed before
    // ranging starts.
    if (!wr(SYSTEM_SEQUENCE_CONFIG, 0x01) || !single_ref_calibration(0x40)) {
        if (hal.console != nullptr) {
            hal.console->printf("VL53L0X: Failed SingleRefCalibration1\n");
        }
        return false;
    }
    if (!wr(SYSTEM_SEQUENCE_CONFIG, 0x02) || !single_ref_calibration(0x00)) {
        if (hal.console != nullptr) {
            hal.console->printf("VL53L0X: Failed SingleRefCalibration2\n");
        }
        return false;
    }
    // The calibrations left their own value in the sequence register, so the ranging steps are
    // selected again before the start.
    return wr(SYSTEM_SEQUENCE_CONFIG, 0xE8) && start_continuous();
}

void HK_RangeFinder_VL53L0X::timer()
{
    uint8_t status = 0;
    const uint32_t now_ms = HK_HAL::millis();
    // A failed status read is handled like a missing sample, so a sensor that stops answering also
    // reaches the restart.
    if (!rd(RESULT_INTERRUPT_STATUS, status) || (status & 0x07U) == 0) {
        // The unsigned difference stays right when the millisecond counter wraps. With a pass
        // every 33 ms, the limit is first exceeded on about the seventh pass without a sample.
        if (now_ms - _last_sample_ms > RESTART_MS) {
            (void)start_continuous(); // a stalled sensor
        }
        return;
    }
    uint16_t range_mm = 0;
    const bool ok = rd16(RESULT_RANGE_MM, range_mm);
    (void)wr(SYSTEM_INTERRUPT_CLEAR, 0x01);
    // The interrupt is cleared and the time stamped even if the range read failed or the range is
    // rejected below: the sensor did deliver a sample, so it is not stalled.
    _last_sample_ms = now_ms;
    // 7999 mm is passed on and 8000 mm is dropped. Dropped samples never reach add_reading.
    if (!ok || range_mm >= MAX_RANGE_MM) {
        return;
    }
    add_reading(range_mm);
}

void HK_RangeFinder_VL53L0X::update()
{
    publish_average(0.001f, HOLD_MS);
}
