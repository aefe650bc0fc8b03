#include "board_port/HAL_ChibiOS.hpp"

#include "board_port/HK_SDCard.hpp"
#include "board_port/Shared_DMA.hpp"
#include "board_port/faults.hpp"
#include "board_port/malloc.hpp"
#include "board_port/stm32_util.hpp"
#include "board_port/usbcfg.hpp"
#include "platform/stm32/BoardRegisters.hpp"
#include "platform/stm32/Adc.hpp"
#include "platform/stm32/I2cMaster.hpp"
#include "platform/stm32/Pal.hpp"
#include "hal/InternalErrorReport.hpp"
#include "platform/stm32/SpiMaster.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "filesystem/HK_Filesystem_Sys.hpp"
#include "hal/AnalogIn.hpp"
#include "hal/UARTDriver.hpp"
#include "storage/StorageManager.hpp"

namespace {

// The serial ports' pins as the pad registers hold them: pulls for the
// options and idle levels, and the flow-control lines read or driven.
void serial_set_pull(uint16_t line, uint8_t pull)
{
    const stm32::iomode_t pupd = pull == 1   ? stm32::PAL_MODE_INPUT_PULLUP
                                 : pull == 2 ? stm32::PAL_MODE_INPUT_PULLDOWN
                                             : 0;
    const stm32::iomode_t mode = stm32::palReadLineMode(line);
    stm32::palSetLineMode(line, stm32::iomode_t((mode & ~stm32::PAL_MODE_PUPDR_MASK) | pupd));
}

void serial_set_output(uint16_t line, bool high)
{
    stm32::palSetLineMode(line, stm32::PAL_MODE_OUTPUT_PUSHPULL);
    stm32::palWriteLine(line, high ? 1 : 0);
}

uint8_t serial_read(uint16_t line)
{
    return stm32::palReadLine(line);
}

void serial_set_input(uint16_t line)
{
    stm32::palSetLineMode(line, stm32::PAL_MODE_INPUT);
}

const ChibiOS::UARTDriver::PadOps SERIAL_PADS = {serial_set_pull, serial_set_output, serial_read,
                                                 serial_set_input};

} // namespace

HAL_ChibiOS::HAL_ChibiOS()
    : HK_HAL::HAL(&_i2c, &_spi, &_analogin, &_storage, slots()[0], &_gpio, &_rcin, &_rcout,
                  &_scheduler, &_util, nullptr, &_flash, slots())
{
    _rcout.set_services(&_rcout_services);
}

void hal_chibios_late_init()
{
    hk_time_restart();
    stm32_util_restart();
    stm32_watchdog_save_reason();
    stm32_watchdog_clear_reason();
    malloc_init();
    install_fault_handlers();
    uint8_t id[stm32::UNIQUE_ID_BYTES];
    stm32::unique_id(id);
    ChibiOS::setup_usb_strings(id);
}

#if defined(HK_TARGET_ARM)
// Called by the chip's start-up code after RAM is initialised and the
// kernel started, before the static constructors: the peripheral drivers'
// records, then the board's time base, reset cause, heaps and fault hooks.
extern "C" {
void __late_init(void);
void __late_init(void)
{
    stm32::spiInit();
    stm32::i2cInit();
    stm32::adcInit();
    hal_chibios_late_init();
}
}
#endif

void HAL_ChibiOS::run(int argc, char *const argv[], Callbacks *callbacks) const
{
    (void)argc;
    (void)argv;
    thread_t *main = chThdGetSelfX();
    _scheduler.set_main_thread(main);
    ChibiOS::Scheduler::set_priority(main, ChibiOS::Scheduler::MAIN_PRIORITY);

    ChibiOS::Shared_DMA::init();
    ChibiOS::UARTDriver::set_pad_ops(SERIAL_PADS);
    if (console != nullptr) {
        console->begin(CONSOLE_BAUD);
    }
    if (analogin != nullptr) {
        analogin->init();
    }
    _scheduler.init();
    ChibiOS::Scheduler::set_priority(main, ChibiOS::Scheduler::STARTUP_PRIORITY);

    if (_util.was_watchdog_reset()) {
        _util.restore_persistent_data();
    }
    HK_HAL::InternalErrorReport::set_sink(&_util);
    // The storage thread ticks the store from the moment the HAL is
    // initialised; StorageManager must map onto it by then.
    storage->init();
    StorageManager::set_store(storage, console);
    // The file system's board side, before anything mounts the card.
    HK_SDCard::get().set_services(&_fs_services);
    HK::FS().set_services(&_fs_services);
    HK_Filesystem::sys_backend().set_producers(&_sys_producers);
    _scheduler.hal_initialized();

    callbacks->setup();

    if (_scheduler.services().watchdog_option()) {
        stm32_watchdog_init();
    }
    if (_util.was_watchdog_reset()) {
        HK_HAL_INTERNAL_ERROR(watchdog_rst);
    }
    _util.start_tracking_armed_state();
    _scheduler.watchdog_pat();
    _scheduler.set_system_initialized();
    chRegSetThreadName("Trakon");
    ChibiOS::Scheduler::set_priority(main, ChibiOS::Scheduler::MAIN_PRIORITY);

    for (;;) {
        callbacks->loop();
        if (!_scheduler.check_called_boost()) {
            _scheduler.delay_microseconds(LOOP_SLEEP_US);
        }
        _scheduler.watchdog_pat();
    }
}
