/*
 * Runs one bus's periodic callbacks on its own thread and lends its transfers DMA-capable buffers.
 * Registering puts an entry at the head of a list and starts the thread if needed; the thread then
 * alternates between a pass over the list and a sleep until the nearest due time. Entries are
 * never removed, which is what lets the thread walk the list without a lock. The two bounce
 * buffers are shared by the whole bus, so a transfer needs the bus to itself from setup to finish.
 */
#include "board_port/DeviceBus.hpp"

#include "board_port/malloc.hpp"
#include "hal/Util.hpp"

#include <cstring>
#include <new>

namespace ChibiOS {

namespace {

constexpr uint32_t BOUNCE_INITIAL_BYTES = 10;

} // namespace

DeviceBus::DeviceBus(tprio_t thread_priority, PortServices &services, uint8_t dma_stream1,
                     uint8_t dma_stream2, Shared_DMA::dma_deallocate_fn_t dealloc)
    : dma_handle(dma_stream1, dma_stream2, Shared_DMA::dma_allocate_fn_t(), dealloc),
      _services(services), _thread_priority(thread_priority)
{
}

bool DeviceBus::bouncebuffer_setup(const uint8_t *&send, uint32_t send_len, uint8_t *&recv,
                                   uint32_t recv_len)
{
    if (!_bounce_ready) {
        _bounce_ready = true;
        bouncebuffer_init(&_bounce_tx, BOUNCE_INITIAL_BYTES, false);
        bouncebuffer_init(&_bounce_rx, BOUNCE_INITIAL_BYTES, false);
    }
    if (recv && recv_len && !bouncebuffer_setup_read(_bounce_rx, &recv, recv_len)) {
        return false;
    }
    if (send && send_len && !bouncebuffer_setup_write(_bounce_tx, &send, send_len)) {
        if (recv && recv_len) {
            bouncebuffer_abort(_bounce_rx);
        }
        return false;
    }
    return true;
}

void DeviceBus::bouncebuffer_finish(const uint8_t *send, uint8_t *recv, uint32_t recv_len)
{
    if (recv && recv_len) {
        bouncebuffer_finish_read(_bounce_rx, recv, recv_len);
    }
    if (send) {
        bouncebuffer_finish_write(_bounce_tx, send);
    }
}

HK_HAL::Device::PeriodicHandle DeviceBus::register_periodic_callback(uint32_t period_us,
                                                                     HK_HAL::Device::PeriodicCb cb,
                                                                     HK_HAL::Device *dev)
{
    void *mem = chHeapAlloc(nullptr, sizeof(callback_info));
    if (mem == nullptr) {
        // The thread is started even though this callback is lost, so later registrations find it
        // running.
        start_thread(dev);
        return nullptr;
    }
    memset(mem, 0, sizeof(callback_info));
    // cb needs a constructed object before it can be assigned to; zeroed heap memory alone is not
    // one.
    callback_info *info = new (mem) callback_info();
    info->cb = cb;
    info->period_us = period_us;
    info->next_due_us = port_micros64() + period_us;
    // The bus thread walks the list without the lock: publish a complete
    // entry with one pointer store.
    info->next = _callbacks;
    _callbacks = info;
    start_thread(dev);
    return info;
}

void DeviceBus::start_thread(HK_HAL::Device *dev)
{
    if (_thread_started) {
        return;
    }
    _thread_started = true;
    _hal_device = dev;
    const bool i2c = dev->bus_type() == HK_HAL::Device::BUS_TYPE_I2C;
    // The kernel keeps only a pointer to the name, so it is stored in the object and not on the
    // stack.
    HK_HAL::Util::snprintf(_thread_name, sizeof(_thread_name), i2c ? "I2C%u" : "SPI%u",
                           unsigned(dev->bus_num()));
    _thread = thread_create_alloc(THREAD_STACK_BYTES, _thread_name, _thread_priority,
                                  &DeviceBus::bus_thread, this);
    if (_thread == nullptr) {
        char msg[40];
        HK_HAL::Util::snprintf(msg, sizeof(msg), "Failed to create bus thread %s", _thread_name);
        _services.panic(msg);
    }
}

bool DeviceBus::adjust_timer(HK_HAL::Device::PeriodicHandle h, uint32_t period_us)
{
    // Only the bus thread reads and changes a listed entry's times, so the 64-bit due time needs
    // no lock.
    if (chThdGetSelfX() != _thread || h == nullptr) {
        return false;
    }
    callback_info *info = static_cast<callback_info *>(h);
    info->period_us = period_us;
    info->next_due_us = port_micros64() + period_us;
    return true;
}

uint32_t DeviceBus::run_due_callbacks()
{
    uint64_t now = port_micros64();
    // now is read once per pass: an entry that falls due during a callback waits for the next
    // pass.
    for (callback_info *cb = _callbacks; cb; cb = cb->next) {
        if (cb->next_due_us > now) {
            continue;
        }
        // Skip whole periods that were missed instead of running them all.
        const uint64_t period = cb->period_us ? cb->period_us : 1;
        // Moves to the first multiple of the period after now, keeping the rhythm. Due at 1000
        // with period 400 and now 1900, it adds (900 / 400 + 1) * 400 = 1200 and is next due at
        // 2200. This comes before the callback, so an adjust_timer() call made inside it is not
        // overwritten.
        cb->next_due_us += ((now - cb->next_due_us) / period + 1) * period;
        semaphore.take_blocking();
        cb->cb();
        semaphore.give();
    }
    // The callbacks took time, so the sleep is measured from a fresh reading.
    now = port_micros64();
    if (_callbacks == nullptr) {
        return IDLE_SLEEP_US;
    }
    uint64_t next = UINT64_MAX;
    for (callback_info *cb = _callbacks; cb; cb = cb->next) {
        if (cb->next_due_us < next) {
            next = cb->next_due_us;
        }
    }
    // An entry may already be overdue; without this the unsigned subtraction would wrap and give
    // the longest sleep instead of the shortest.
    if (next < now) {
        next = now;
    }
    const uint64_t delta = next - now;
    if (delta >= IDLE_SLEEP_US) {
        return IDLE_SLEEP_US;
    }
    return delta < MIN_SLEEP_US ? MIN_SLEEP_US : uint32_t(delta);
}

void DeviceBus::bus_thread(void *arg)
{
    DeviceBus *bus = static_cast<DeviceBus *>(arg);
    chRegSetThreadName(bus->_thread_name);
    for (;;) {
        chThdSleepMicroseconds(bus->run_due_callbacks());
    }
}

} // namespace ChibiOS
