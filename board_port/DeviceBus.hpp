// ChibiOS::DeviceBus: what one SPI or I2C bus shares among its devices: the
// bus semaphore, and the bus thread that runs the devices' periodic
// callbacks with the semaphore held.
//
// The thread starts with the first periodic callback registered on the
// bus, named "SPI<n>" or "I2C<n>" after the bus number in the registering
// device's id, with a 1520-byte stack at the bus's priority (181 for SPI,
// 176 for I2C), and never ends. Callbacks form a list, newest first; each
// runs when due, missed runs are skipped (never repeated), and the thread
// sleeps until the next one is due (at least 100 µs, at most 50 ms).
//
// The thread's working area comes from the board's heaps (main RAM, else
// core-coupled RAM).
#pragma once

#include "board_port/Semaphore.hpp"
#include "board_port/PortServices.hpp"
#include "board_port/Shared_DMA.hpp"
#include "board_port/bouncebuffer.hpp"
#include "hal/Device.hpp"

#include <cstdint>

namespace ChibiOS {

class DeviceBus {
public:
    static constexpr uint32_t THREAD_STACK_BYTES = 1520;
    static constexpr tprio_t SPI_PRIORITY = 181;
    static constexpr tprio_t I2C_PRIORITY = 176;
    static constexpr uint32_t IDLE_SLEEP_US = 50000;
    static constexpr uint32_t MIN_SLEEP_US = 100;

    // dma_stream1/2: the bus's DMA streams (0-7 DMA1, 8-15 DMA2); dealloc
    // runs when another user takes one of them.
    DeviceBus(tprio_t thread_priority, PortServices &services, uint8_t dma_stream1,
              uint8_t dma_stream2, Shared_DMA::dma_deallocate_fn_t dealloc);
    DeviceBus(const DeviceBus &) = delete;
    DeviceBus &operator=(const DeviceBus &) = delete;

    // Adds cb to run every period_us on the bus thread, the first time
    // period_us from now, starting the thread on the first call (a thread
    // that cannot be created stops the system with "Failed to create bus
    // thread %s"). Returns the entry as the handle; null when the entry
    // cannot be allocated. Thread context.
    HK_HAL::Device::PeriodicHandle register_periodic_callback(uint32_t period_us,
                                                              HK_HAL::Device::PeriodicCb cb,
                                                              HK_HAL::Device *dev);
    // From the bus thread only (false elsewhere, nothing changes): sets the
    // period and makes the next run due period_us from now.
    bool adjust_timer(HK_HAL::Device::PeriodicHandle h, uint32_t period_us);

    // Substitutes DMA-capable buffers for send and recv when the DMA cannot
    // reach them (receive side first); false when one cannot be had, and
    // nothing is left set up. The two bounce buffers start at 10 bytes, on
    // first use.
    bool bouncebuffer_setup(const uint8_t *&send, uint32_t send_len, uint8_t *&recv,
                            uint32_t recv_len);
    // Copies received bytes back to the caller's buffer and ends both sides.
    void bouncebuffer_finish(const uint8_t *send, uint8_t *recv, uint32_t recv_len);

    Semaphore semaphore;
    Shared_DMA dma_handle;

    bool thread_started() const { return _thread_started; }
    thread_t *thread() const { return _thread; }
    const char *thread_name() const { return _thread_name; }

protected:
    PortServices &_services;

private:
    struct callback_info {
        callback_info *next;
        HK_HAL::Device::PeriodicCb cb;
        uint32_t period_us;
        uint64_t next_due_us;
    };

    // Starts the bus thread the first time (after the first entry is in
    // the list, so the thread's first pass already sees it).
    void start_thread(HK_HAL::Device *dev);
    static void bus_thread(void *arg);
    // One pass over the list; returns how long to sleep, µs.
    uint32_t run_due_callbacks();

    tprio_t _thread_priority;
    bool _thread_started = false;
    thread_t *_thread = nullptr;
    HK_HAL::Device *_hal_device = nullptr;
    callback_info *_callbacks = nullptr;
    char _thread_name[8] = {};
    bouncebuffer_t *_bounce_tx = nullptr;
    bouncebuffer_t *_bounce_rx = nullptr;
    bool _bounce_ready = false;
};

} // namespace ChibiOS
