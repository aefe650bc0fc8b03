#pragma once
// HK_FilesystemServices: what the file systems and the SD card need of the
// board, in one narrow interface: the armed state and the calling thread
// (the main thread never touches the card while armed), sleeps and
// expected delays, the io thread, messages to people, DMA-capable memory,
// the SD card (its start and stop, SPI device and slowdown), and the two
// recursive semaphores (file system, SD card start).
//
// The board installs its implementation at start-up
// (HK_Filesystem::set_services); tests and the simulator install their own.
// Every call may come from any thread that uses the file system.

#include "hal/Functor.hpp"
#include "hal/OwnPtr.hpp"
#include "hal/SPIDevice.hpp"

#include <cstddef>
#include <cstdint>

class HK_FilesystemServices {
public:
    // The soft-armed flag of the board utilities.
    virtual bool soft_armed() = 0;
    // True on the thread that runs setup() and loop().
    virtual bool in_main_thread() = 0;
    virtual void delay_ms(uint16_t ms) = 0;
    // Milliseconds since start.
    virtual uint32_t millis() = 0;
    // Declares (ms > 0) or ends (0) an expected delay of the caller.
    virtual void expect_delay_ms(uint32_t ms) = 0;
    // Adds a 1 kHz callback on the io thread.
    virtual void register_io_process(Functor<void> proc) = 0;
    // A status text to the ground stations (MAVLink severity 0-7).
    virtual void send_text(uint8_t severity, const char *text) = 0;
    // A line on the console.
    virtual void console(const char *text) = 0;
    // Zero-filled DMA-capable memory; null on failure.
    virtual void *malloc_dma(size_t size) = 0;
    virtual void free_dma(void *ptr, size_t size) = 0;
    // True when DMA can reach len bytes at ptr.
    virtual bool is_dma_safe(const void *ptr, size_t len) = 0;
    // BRD_SD_SLOWDOWN (0 when there is no board configuration).
    virtual uint8_t sd_slowdown() = 0;
    // A new device object for the named SPI device; empty when unknown.
    virtual HK_HAL::OwnPtr<HK_HAL::SPIDevice> get_spi_device(const char *name) = 0;
    // The SD card the FAT back end mounts under "/": starts it and mounts
    // its volume when it is not running (true when it runs); unmounts the
    // volume and stops the card.
    virtual bool sdcard_retry() = 0;
    virtual void sdcard_stop() = 0;
    // The file-system semaphore and the SD-card semaphore, both recursive.
    virtual void fs_take() = 0;
    virtual void fs_give() = 0;
    virtual void sd_take() = 0;
    virtual void sd_give() = 0;

protected:
    ~HK_FilesystemServices() = default;
};
