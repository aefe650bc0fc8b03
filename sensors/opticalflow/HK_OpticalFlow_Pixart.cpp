/*
 * Talks to the flow chip one register at a time, holding chip select by hand so that the pauses
 * between command and data fall inside one transaction. detect() builds the driver and
 * setup_sensor() brings the chip up under the bus semaphore, registering timer() as its last step.
 * From then on timer() reads bursts and adds counts, time and body rotation to the sums. update()
 * reads and clears those sums under one hold of _sem, so no burst is counted twice or lost between
 * deliveries.
 */
#include "sensors/opticalflow/HK_OpticalFlow_Pixart.hpp"

#include "board_port/console_print.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/SPIDeviceManager.hpp"
#include "hal/Scheduler.hpp"
#include "hal/WithSemaphore.hpp"

#include <new>

namespace {

// The chips' identity pairs (product id, inverse product id).
constexpr uint8_t ID_3900 = 0x3F;
constexpr uint8_t INV_ID_3900 = 0xC0;
constexpr uint8_t ID_3901 = 0x49;
constexpr uint8_t INV_ID_3901 = 0xB6;
// What a PMW3900 reports once its image runs.
constexpr uint8_t SROM_ID_OK = 0xED;
constexpr uint16_t SROM_CRC_OK = 0xBEEF;

} // namespace

// The maker's sequences and image are not in this tree (see the header).
const HK_OpticalFlow_Pixart::Table HK_OpticalFlow_Pixart::INIT_3900 = {nullptr, 0};
const HK_OpticalFlow_Pixart::Table HK_OpticalFlow_Pixart::INIT_3901_1 = {nullptr, 0};
const HK_OpticalFlow_Pixart::Table HK_OpticalFlow_Pixart::INIT_3901_2 = {nullptr, 0};
const uint8_t HK_OpticalFlow_Pixart::FIRMWARE[FIRMWARE_LEN] = {};

HK_OpticalFlow_Pixart::HK_OpticalFlow_Pixart(const char *name, HK_OpticalFlow &frontend)
    : OpticalFlow_backend(frontend)
{
    if (hal.spi != nullptr) {
        _dev = hal.spi->get_device(name);
    }
}

HK_OpticalFlow_Pixart *HK_OpticalFlow_Pixart::detect(const char *name, HK_OpticalFlow &frontend)
{
    HK_OpticalFlow_Pixart *d = new (std::nothrow) HK_OpticalFlow_Pixart(name, frontend);
    if (d == nullptr) {
        return nullptr;
    }
    // The callback is registered only after every check has passed, so the bus thread holds no
    // pointer to a driver deleted here.
    if (!d->setup_sensor()) {
        delete d;
        return nullptr;
    }
    return d;
}

void HK_OpticalFlow_Pixart::delay_us(uint16_t us)
{
    if (hal.scheduler != nullptr) {
        hal.scheduler->delay_microseconds(us);
    }
}

void HK_OpticalFlow_Pixart::delay_ms(uint16_t ms)
{
    if (hal.scheduler != nullptr) {
        hal.scheduler->delay(ms);
    }
}

void HK_OpticalFlow_Pixart::send(uint8_t b)
{
    (void)_dev->transfer(&b, 1, nullptr, 0);
}

// Bit 7 of the address byte marks a write: register 0x3A goes out as 0xBA. Chip select stays on
// across the pause, so address and value form one transaction.
void HK_OpticalFlow_Pixart::reg_write(uint8_t reg, uint8_t value)
{
    (void)_dev->set_chip_select(true);
    send(uint8_t(reg | 0x80));
    delay_us(300);
    send(value);
    (void)_dev->set_chip_select(false);
    delay_us(120);
}

uint8_t HK_OpticalFlow_Pixart::reg_read(uint8_t reg)
{
    uint8_t v = 0;
    (void)_dev->set_chip_select(true);
    send(reg);
    delay_us(35);
    (void)_dev->transfer(nullptr, 0, &v, 1);
    (void)_dev->set_chip_select(false);
    delay_us(200);
    return v;
}

// Low byte first: 0xEF at reg and 0xBE at reg + 1 give 0xBEEF.
uint16_t HK_OpticalFlow_Pixart::reg_read16(uint8_t reg)
{
    const uint8_t lo = reg_read(reg);
    return uint16_t(uint16_t(reg_read(uint8_t(reg + 1))) << 8 | lo);
}

bool HK_OpticalFlow_Pixart::setup_sensor()
{
    if (!_dev) {
        return false;
    }
    WITH_SEMAPHORE(_dev->get_semaphore());
    reg_write(REG_POWER_UP_RESET, 0x5A);
    delay_ms(50);
    const uint8_t id1 = reg_read(REG_PRODUCT_ID);
    // The inverse identity sits at a different register in each model, so the first byte picks the
    // address. An unknown first byte reads the 3901's register and then fails both pair tests.
    const uint8_t id2 =
        id1 == ID_3900 ? reg_read(REG_INVERSE_ID_3900) : reg_read(REG_INVERSE_ID_3901);
    hk_console_printf("id1=0x%02x id2=0x%02x ~id1=0x%02x\n", unsigned(id1), unsigned(id2),
                      unsigned(uint8_t(~id1)));
    if (id1 == ID_3900 && id2 == INV_ID_3900) {
        _model = Model::PMW3900;
        if (!setup_3900()) {
            return false;
        }
    } else if (id1 == ID_3901 && id2 == INV_ID_3901) {
        _model = Model::PMW3901;
        load_configuration(INIT_3901_1);
        delay_ms(100);
        load_configuration(INIT_3901_2);
    } else {
        hk_console_printf("Not a recognised device\n");
        return false;
    }
    delay_ms(50);
    hk_console_printf("Pixart %s ready\n", _model == Model::PMW3900 ? "3900" : "3901");
    // Set before the callback is registered, because timer() measures its first interval from
    // here.
    _last_burst_us = HK_HAL::micros();
    (void)_dev->register_periodic_callback(TIMER_PERIOD_US,
                                           FUNCTOR_BIND(this, &HK_OpticalFlow_Pixart::timer, void));
    return true;
}

// Each check gates the next step: the image must report its id before it is enabled, and its
// checksum must match before the configuration is written.
bool HK_OpticalFlow_Pixart::setup_3900()
{
    srom_download();
    const uint8_t srom_id = reg_read(REG_SROM_ID);
    if (srom_id != SROM_ID_OK) {
        hk_console_printf("Pixart: bad SROM ID: 0x%02x\n", unsigned(srom_id));
        return false;
    }
    reg_write(REG_SROM_ENABLE, 0x15);
    delay_ms(10);
    const uint16_t crc = reg_read16(REG_SROM_CRC_LO);
    if (crc != SROM_CRC_OK) {
        hk_console_printf("Pixart: bad SROM CRC: 0x%04x\n", unsigned(crc));
        return false;
    }
    load_configuration(INIT_3900);
    return true;
}

void HK_OpticalFlow_Pixart::srom_download()
{
    reg_write(REG_CONFIG2, 0x02);
    delay_ms(1);
    reg_write(REG_SROM_ENABLE, 0x1D);
    delay_ms(10);
    reg_write(REG_SROM_ENABLE, 0x18);
    // reg_write() would release chip select after each byte, so the command and the whole image go
    // out by hand under a single hold. The pauses between bytes alone ask for 3070 x 15 us, about
    // 46 ms. A chip-select failure is only printed; setup_3900() judges the upload by id and
    // checksum.
    if (!_dev->set_chip_select(true)) {
        hk_console_printf("Failed to force CS\n");
    }
    delay_us(1);
    send(uint8_t(REG_SROM_LOAD_BURST | 0x80));
    for (uint16_t i = 0; i < FIRMWARE_LEN; i++) {
        delay_us(15);
        send(FIRMWARE[i]);
    }
    delay_us(125);
    if (!_dev->set_chip_select(false)) {
        hk_console_printf("Failed to force CS off\n");
    }
    delay_us(160);
}

void HK_OpticalFlow_Pixart::load_configuration(const Table &table)
{
    for (uint16_t i = 0; i < table.count; i++) {
        const RegData &p = table.pairs[i];
        // A pair that never reads back is passed over.
        for (uint8_t attempt = 0; attempt < LOAD_ATTEMPTS; attempt++) {
            reg_write(p.reg, p.value);
            if (reg_read(p.reg) == p.value) {
                break;
            }
        }
    }
}

void HK_OpticalFlow_Pixart::motion_burst()
{
    // Cleared first, so a burst without motion adds no counts to the sums; squal keeps the value
    // of the last burst that had motion.
    _burst.delta_x = 0;
    _burst.delta_y = 0;
    uint8_t b[BURST_LEN] = {};
    (void)_dev->set_chip_select(true);
    send(_model == Model::PMW3900 ? REG_MOTION_BURST_3900 : REG_MOTION_BURST_3901);
    delay_us(150);
    (void)_dev->transfer(nullptr, 0, &b[0], 1);
    _burst.motion = b[0];
    if ((b[0] & 0x80) != 0) {
        for (uint8_t i = 1; i < BURST_LEN; i++) {
            (void)_dev->transfer(nullptr, 0, &b[i], 1);
        }
        _burst.observation = b[1];
        // Joined low byte first, then taken as signed: 0xFE, 0xFF is 0xFFFE, or -2 counts.
        _burst.delta_x = int16_t(uint16_t(b[2]) | uint16_t(b[3]) << 8);
        _burst.delta_y = int16_t(uint16_t(b[4]) | uint16_t(b[5]) << 8);
        _burst.squal = b[6];
    }
    (void)_dev->set_chip_select(false);
}

void HK_OpticalFlow_Pixart::timer()
{
    const uint32_t now_us = HK_HAL::micros();
    // Unsigned subtraction stays right when the microsecond counter wraps. A call that comes too
    // early leaves _last_burst_us alone, so its time goes into the next burst's interval.
    if (now_us - _last_burst_us < BURST_MIN_US) {
        return;
    }
    motion_burst();
    const uint32_t dt_us = now_us - _last_burst_us;
    const Vector2<float> body = body_rates_xy();
    {
        WITH_SEMAPHORE(_sem);
        _sum_x += _burst.delta_x;
        _sum_y += _burst.delta_y;
        _sum_us += dt_us;
        _gyro_integral_rad += body * (float(dt_us) * 1.0e-6f);
        _quality = _burst.squal;
    }
    _last_burst_us = now_us;
}

void HK_OpticalFlow_Pixart::update()
{
    const uint32_t now_ms = HK_HAL::millis();
    if (now_ms - _last_update_ms < DELIVERY_MS) {
        return;
    }
    _last_update_ms = now_ms;
    HK_OpticalFlow::OpticalFlow_state state = {};
    {
        WITH_SEMAPHORE(_sem);
        state.surface_quality = _quality;
        // Keeps the division below from a zero time. With scale factors of 1, 100 counts over 100
        // 000 us give 100 x 0.00126 / 0.1 = 1.26 rad/s.
        if (_sum_us > 0) {
            const float t_s = float(_sum_us) * 1.0e-6f;
            state.flowRate = Vector2<float>(float(_sum_x) * _flowScaleFactorX(),
                                            float(_sum_y) * _flowScaleFactorY()) *
                             (RAD_PER_COUNT / t_s);
            _applyYaw(state.flowRate);
            state.bodyRate = _gyro_integral_rad * (1.0f / t_s);
            _sum_x = 0;
            _sum_y = 0;
            _sum_us = 0;
            _gyro_integral_rad = Vector2<float>();
        }
    }
    // Called after _sem is released, so the bus thread does not wait for the front end's work.
    _update_frontend(state);
}
