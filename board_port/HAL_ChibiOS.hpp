// HAL_ChibiOS: the board's HAL object and its start-up. It owns the
// scheduler and utility drivers of this board and runs the vehicle:
// run() brings the board up (DMA sharing, console, analog input, the six
// service threads), restores the persistent data after a watchdog reset,
// calls the vehicle's setup() at priority 10, starts the watchdog when
// BRD_OPTIONS asks for it, and then calls loop() for ever at priority 180,
// patting the watchdog after every pass.
//
// It also owns the flash driver and the persistent store over it; the
// store is handed to StorageManager just before the service threads start
// their work, so the storage thread's tick and the vehicle's setup() see it.
// The SPI and I2C device managers, GPIO, analog input and the CAN
// interface are its members too, over BoardPortServices; CAN interface 0 is
// left for the system to install in hal.can. Before setup() run() also
// gives the file system the board's services and the "@SYS" producers.
//
// hal.rcin is the board's RC input driver; the protocol decoder behind it
// is installed from above (set_rc_decoder), as the board knows none.
// Drivers this board does not have yet stay null; the HAL's users check.
// The one object is reached through hal / HK_HAL::get_HAL().
#pragma once

#include "board_port/AnalogIn.hpp"
#include "board_port/BoardPortServices.hpp"
#include "board_port/BoardServices.hpp"
#include "board_port/CANIface.hpp"
#include "board_port/FilesystemServices.hpp"
#include "board_port/Flash.hpp"
#include "board_port/GPIO.hpp"
#include "board_port/I2CDeviceManager.hpp"
#include "board_port/RCInput.hpp"
#include "board_port/RCOutput.hpp"
#include "board_port/RCOutputBoardServices.hpp"
#include "board_port/SPIDeviceManager.hpp"
#include "board_port/Scheduler.hpp"
#include "board_port/Semaphore.hpp"
#include "board_port/Storage.hpp"
#include "board_port/StorageServices.hpp"
#include "board_port/SysFileProducers.hpp"
#include "board_port/SerialPortSet.hpp"
#include "board_port/Util.hpp"
#include "filesystem/HK_StorageBackupFiles.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"

#include <cstdint>

namespace HK_HAL {
// The 16-bit 1 MHz counter itself.
uint16_t micros16();
} // namespace HK_HAL

// The serial ports come first (SerialPortSet) so they exist when the HAL
// object takes their addresses; port 0, the USB device, is the console.
class HAL_ChibiOS : private ChibiOS::SerialPortSet, public HK_HAL::HAL {
public:
    static constexpr uint32_t CONSOLE_BAUD = 115200;
    static constexpr uint16_t LOOP_SLEEP_US = 50;

    HAL_ChibiOS();

    // Never returns. callbacks (borrowed) is the vehicle.
    [[noreturn]] void run(int argc, char *const argv[], Callbacks *callbacks) const override;

    // The components above the board (borrowed); before run().
    void set_services(ChibiOS::BoardServices *services) { _scheduler.set_services(services); }

    ChibiOS::Scheduler &board_scheduler() const { return _scheduler; }
    ChibiOS::Util &board_util() const { return _util; }
    ChibiOS::RCOutput &board_rcout() const { return _rcout; }
    ChibiOS::Flash &board_flash() const { return _flash; }
    ChibiOS::Storage &board_storage() const { return _storage; }
    ChibiOS::CANIface &board_can() const { return _can; }
    ChibiOS::AnalogIn &board_analogin() const { return _analogin; }
    ChibiOS::RCInput &board_rcin() const { return _rcin; }
    // The RC protocol decoder behind hal.rcin (borrowed; from above the
    // board, before the board configuration starts the driver). Until one
    // is installed the driver sees no input.
    void set_rc_decoder(ChibiOS::RCInput::Decoder *decoder) { _rc_decoder_slot.decoder = decoder; }
    // Serial port n (0-3) as the board's own driver.
    ChibiOS::UARTDriver &board_serial(uint8_t n) { return port(n); }

    // The board object behind hal.
    static HAL_ChibiOS &instance();
    // Builds the board object afresh, as the static constructors do after
    // a reset (the simulator and tests restart the firmware in-process).
    // No kernel thread of the old object may still run.
    static void rebuild();

private:
    mutable ChibiOS::Scheduler _scheduler;
    mutable ChibiOS::Util _util;
    mutable ChibiOS::RCOutput _rcout;
    // The output driver's services from the board (installed at
    // construction; a vehicle or a test may install its own).
    mutable ChibiOS::RCOutputBoardServices _rcout_services;
    mutable ChibiOS::Flash _flash;
    mutable ChibiOS::Semaphore _storage_sem;
    mutable ChibiOS::StorageServices _storage_services{_flash, _storage_sem};
    mutable ChibiOS::FilesystemServices _fs_services;
    // Each opening of the store copies it to the SD card first.
    mutable HK_StorageBackupFiles _backup_files{_fs_services};
    mutable HK_StorageBackup _storage_backup{_backup_files};
    mutable ChibiOS::Storage _storage{_storage_services, &_storage_backup};
    mutable ChibiOS::BoardPortServices _port_services{_scheduler, _util};
    mutable ChibiOS::SPIDeviceManager _spi{_port_services};
    mutable ChibiOS::I2CDeviceManager _i2c{_port_services};
    mutable ChibiOS::GPIO _gpio{_port_services};
    mutable ChibiOS::AnalogIn _analogin{_port_services};
    mutable ChibiOS::CANIface _can{0, _port_services};
    mutable ChibiOS::SysFileProducers _sys_producers{_scheduler, _util, _can, _storage};
    // hal.rcin's decoder: forwards to the installed one, or reports nothing.
    struct DecoderSlot : ChibiOS::RCInput::Decoder {
        ChibiOS::RCInput::Decoder *decoder = nullptr;
        void init() override
        {
            if (decoder)
                decoder->init();
        }
        void process_pulse(uint32_t s0, uint32_t s1) override
        {
            if (decoder)
                decoder->process_pulse(s0, s1);
        }
        bool new_input() override { return decoder != nullptr && decoder->new_input(); }
        uint8_t num_channels() override { return decoder ? decoder->num_channels() : 0; }
        void read(uint16_t *v, uint8_t n) override
        {
            if (decoder)
                decoder->read(v, n);
        }
        int16_t get_RSSI() override { return decoder ? decoder->get_RSSI() : -1; }
        int16_t get_rx_link_quality() override
        {
            return decoder ? decoder->get_rx_link_quality() : -1;
        }
        const char *protocol_name() override
        {
            return decoder ? decoder->protocol_name() : nullptr;
        }
        bool locked_from_serial() override
        {
            return decoder != nullptr && decoder->locked_from_serial();
        }
        void start_bind() override
        {
            if (decoder)
                decoder->start_bind();
        }
    };
    mutable DecoderSlot _rc_decoder_slot;
    mutable ChibiOS::RCInput _rcin{_rc_decoder_slot, _port_services};
};

// What the chip's start-up code does before the static constructors:
// records the reset cause and clears the reset flags, sets up the heaps and
// hands the fault handlers to the kernel. Once per boot, on the main thread.
void hal_chibios_late_init();

// Resets the 32-bit µs count (system_time.cpp); part of a restart.
void hk_time_restart();
