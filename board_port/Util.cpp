/*
 * Backs the board's services: heap memory, the record kept across a watchdog reset, identity,
 * clock, bootloader writing and text reports. Setters change persistent_data in RAM;
 * save_persistent_data hands that record to the watchdog store. restore_persistent_data brings it
 * back and overwrites what the record held, so it has to run before this run's values go in. After
 * a watchdog reset the persistent armed flag stays frozen until start_tracking_armed_state.
 * heap_realloc and std_realloc share realloc_on, which tells them apart by the heap pointer.
 */
#include "board_port/Util.hpp"

#include "board_port/BootloaderFlasher.hpp"
#include "board_port/BoardServices.hpp"
#include "board_port/RCOutput.hpp"
#include "board_port/Scheduler.hpp"
#include "board_port/Semaphore.hpp"
#include "board_port/Shared_DMA.hpp"
#include "board_port/stack_usage.hpp"
#include "filesystem/HK_ROMFS.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"
#include "board_port/malloc.hpp"
#include "board_port/stm32_util.hpp"
#include "board_port/usbcfg.hpp"
#include "hal/ExpandingString.hpp"
#include "hal/HAL.hpp"
#include "hal/RCOutput.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/HK_HAL_System.hpp"
#include "platform/kernel/HK_Kernel.hpp"
#include "platform/stm32/BoardRegisters.hpp"

#include <cstring>
#include <new>

namespace ChibiOS {

namespace {

// Has to be a power of two, because the rounding below masks with HEAP_ALIGN - 1: a 20-byte record
// would give (20 + 7) & ~7 = 24.
constexpr unsigned HEAP_ALIGN = 8;

// Room in front of a separate heap's area for its record, 8-aligned.
constexpr size_t HEAP_RECORD_BYTES = (sizeof(memory_heap_t) + HEAP_ALIGN - 1) & ~(HEAP_ALIGN - 1);

// A new block on heap (null: normal memory), zero-filled.
void *alloc_on(memory_heap_t *heap, size_t size)
{
    if (heap == nullptr) {
        return hk_malloc(size);
    }
    void *p = chHeapAllocAligned(heap, size, HEAP_ALIGN);
    if (p != nullptr) {
        memset(p, 0, chHeapGetSize(p)); // padding too: realloc copies it
    }
    return p;
}

// Moves to a new block even when shrinking, so old and new exist side by side for a moment and the
// heap needs room for both. Pointers into the old block are invalid after success.
void *realloc_on(memory_heap_t *heap, void *ptr, size_t new_size)
{
    if (new_size == 0) {
        hk_free(ptr);
        return nullptr;
    }
    void *fresh = alloc_on(heap, new_size);
    // Returning before hk_free keeps ptr valid when the allocation failed; with a null ptr there
    // is nothing to copy.
    if (fresh == nullptr || ptr == nullptr) {
        return fresh;
    }
    // The size comes from the kernel's header in front of the block, so ptr has to be the exact
    // start of a heap block. Growing from a recorded 40 bytes to 100 copies 40; shrinking from 100
    // to 40 also copies 40.
    const size_t old_size = chHeapGetSize(ptr);
    memcpy(fresh, ptr, old_size < new_size ? old_size : new_size);
    hk_free(ptr);
    return fresh;
}

} // namespace

void Util::set_soft_armed(bool b)
{
    // Repeating the current state changes nothing, so the time stamp marks the last real change
    // and not the last call.
    if (b != _soft_armed) {
        _soft_armed = b;
        _last_armed_change_ms = HK_HAL::millis();
        // On a normal boot the persistent flag follows at once. After a watchdog reset it keeps
        // the restored value during start-up, so an early call cannot wipe out what the previous
        // run left.
        if (_tracking_armed || !was_watchdog_reset()) {
            persistent_data.armed = b;
        }
    }
}

void Util::start_tracking_armed_state()
{
    // Set before the copy: in the reverse order, a change arriving between the two lines after a
    // watchdog reset would miss the record. The copy then catches up on changes made while the
    // flag was frozen.
    _tracking_armed = true;
    persistent_data.armed = _soft_armed;
}

bool Util::was_watchdog_reset() const
{
    return stm32_was_watchdog_reset();
}

void Util::save_persistent_data()
{
    // The store takes 32-bit words. PERSISTENT_WORDS rounds down, so the size of PersistentData
    // has to be a multiple of 4: 74 bytes would give 18 words and drop the last 2 bytes.
    uint32_t words[PERSISTENT_WORDS];
    memcpy(words, &persistent_data, sizeof(words));
    stm32_watchdog_save(words, PERSISTENT_WORDS);
}

void Util::restore_persistent_data()
{
    uint32_t words[PERSISTENT_WORDS];
    stm32_watchdog_load(words, PERSISTENT_WORDS);
    memcpy(&persistent_data, words, sizeof(words));
    last_persistent_data = persistent_data;
}

bool Util::run_debug_shell(HK_HAL::BetterStream *stream)
{
    (void)stream;
    return false;
}

Util::FlashBootloader Util::flash_bootloader()
{
    static const char NAME[] = "bootloader.bin";
    constexpr uint32_t WHOLE_UPDATE_MS = 11000;
    uint32_t size = 0;
    // The image is owned here once found, so each later return has to free it.
    const uint8_t *image = HK_ROMFS::find_decompress(NAME, size);
    if (image == nullptr) {
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "failed to find %s\n",
                                     NAME);
        return FlashBootloader::NOT_AVAILABLE;
    }
    if (hal.flash == nullptr) {
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "no flash driver\n");
        HK_ROMFS::free(image);
        return FlashBootloader::FAIL;
    }
    if (hal.scheduler != nullptr) {
        // Announced before the blocking work and withdrawn with 0 afterwards. No return lies
        // between the two calls, so the allowance cannot stay in force by accident.
        hal.scheduler->expect_delay_ms(WHOLE_UPDATE_MS);
    }
    BootloaderFlasher flasher(
        *hal.flash, hal.scheduler,
        [](void *, const char *text) {
            HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "%s", text);
        },
        nullptr);
    const FlashBootloader result = flasher.flash(NAME, image, size);
    if (hal.scheduler != nullptr) {
        hal.scheduler->expect_delay_ms(0);
    }
    HK_ROMFS::free(image);
    return result;
}

void Util::set_hw_rtc(uint64_t time_utc_usec)
{
    const uint64_t boot_us = HK_HAL::micros64();
    // Keeps the unsigned subtraction from wrapping. With 5,000,000 µs since boot and a UTC of
    // 1,700,000,000,000,000, the offset becomes 1,699,999,995,000,000, and get_hw_rtc adds the
    // running boot time back.
    if (time_utc_usec >= boot_us) {
        _hw_rtc_offset_us = time_utc_usec - boot_us;
    }
}

uint64_t Util::get_hw_rtc() const
{
    return HK_HAL::micros64() + _hw_rtc_offset_us;
}

bool Util::get_system_id(char buf[50])
{
    uint8_t id[stm32::UNIQUE_ID_BYTES];
    stm32::unique_id(id);
    // Cuts the name to 23 characters. The id part takes 26, so a name of up to 22 fits whole: 22 +
    // 1 + 26 = 49 plus the terminator. A 23-character name costs the last hex digit.
    char board_name[24];
    (void)snprintf(board_name, sizeof(board_name), "%s", BOARD_NAME);
    (void)snprintf(buf, 50, "%s %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X", board_name,
                   id[3], id[2], id[1], id[0], id[7], id[6], id[5], id[4], id[11], id[10], id[9],
                   id[8]);
    buf[49] = '\0';
    return true;
}

// On entry len is the room in buf, on return the bytes written: 8 stays 8 and yields the first 8
// id bytes, 20 becomes 12.
bool Util::get_system_id_unformatted(uint8_t buf[], uint8_t &len)
{
    uint8_t id[stm32::UNIQUE_ID_BYTES];
    stm32::unique_id(id);
    const uint8_t n = len < stm32::UNIQUE_ID_BYTES ? len : stm32::UNIQUE_ID_BYTES;
    memcpy(buf, id, n);
    len = n;
    return true;
}

HK_HAL::Semaphore *Util::new_semaphore()
{
    // The nothrow form gives null instead of throwing when memory runs out, so callers have to
    // check; the new lock belongs to them.
    return new (std::nothrow) Semaphore();
}

void *Util::malloc_type(size_t size, Memory_Type mem_type)
{
    switch (mem_type) {
    case MEM_DMA_SAFE:
    case MEM_DMA_SAFE_ALT:
        return malloc_dma(size);
    case MEM_FAST:
        return malloc_fastmem(size);
    }
    return hk_calloc(1, size);
}

void Util::free_type(void *ptr, size_t size, Memory_Type mem_type)
{
    (void)size;
    (void)mem_type;
    // Memory of each type goes back through the same hk_free, so neither size nor type is needed
    // to release it.
    if (ptr != nullptr) {
        hk_free(ptr);
    }
}

void *Util::allocate_heap_memory(size_t size)
{
    // Without the upper limit, a size near SIZE_MAX would wrap in the sum below and yield a tiny
    // block for a heap that believes it is huge.
    if (size == 0 || size > SIZE_MAX - HEAP_RECORD_BYTES) {
        return nullptr;
    }
    uint8_t *block = static_cast<uint8_t *>(hk_malloc(size + HEAP_RECORD_BYTES));
    if (block == nullptr) {
        return nullptr;
    }
    memory_heap_t *heap = reinterpret_cast<memory_heap_t *>(block);
    // The heap record sits at the start of the block and its area follows. The kernel's block
    // headers also live in that area, so less than size bytes can be handed out.
    chHeapObjectInit(heap, block + HEAP_RECORD_BYTES, size);
    return heap;
}

void *Util::heap_realloc(void *heap, void *ptr, size_t old_size, size_t new_size)
{
    (void)old_size; // the block's own recorded size is used
    // Has to be caught here, because realloc_on takes a null heap to mean normal memory. ptr is
    // left alone, even for new_size 0.
    if (heap == nullptr) {
        return nullptr;
    }
    return realloc_on(static_cast<memory_heap_t *>(heap), ptr, new_size);
}

void *Util::std_realloc(void *ptr, size_t new_size)
{
    return realloc_on(nullptr, ptr, new_size);
}

uint32_t Util::available_memory()
{
    return uint32_t(mem_available());
}

namespace {
uint32_t free_of(const uint8_t *base, uint32_t size)
{
    return base != nullptr && size > 0 ? hk_stack_free(base, size) : 0;
}
} // namespace

Util::safety_state Util::safety_switch_state()
{
    if (hal.rcout == nullptr) {
        return SAFETY_NONE;
    }
    const uint8_t state = static_cast<RCOutput *>(hal.rcout)->_safety_switch_state();
    // Raw states other than armed and disarmed are reported as SAFETY_NONE.
    return state == SAFETY_ARMED ? SAFETY_ARMED
                                 : (state == SAFETY_DISARMED ? SAFETY_DISARMED : SAFETY_NONE);
}

void Util::thread_info(ExpandingString &str)
{
    // The interrupt stack belongs to no thread and is not in the registry, so it gets its own
    // first row with a fixed priority of 255.
    const HK_MemoryRegion isr = hk_memory_region(HK_MemoryRegionId::ISR_STACK);
    str.printf("ThreadsV2\nISR           PRI=255 sp=%p STACK=%u/%u\n",
               static_cast<void *>(isr.base), unsigned(free_of(isr.base, isr.size)),
               unsigned(isr.size));
    for (thread_t *tp = chRegFirstThread(); tp != nullptr; tp = chRegNextThread(tp)) {
        uint8_t *base;
        uint32_t size;
        hk_thread_stack(tp, base, size);
        // Names are padded and cut to 13 characters to keep the columns aligned. realprio is the
        // thread's own priority, without a boost inherited through a mutex.
        str.printf("%-13.13s PRI=%3u sp=%p STACK=%u/%u\n", tp->name != nullptr ? tp->name : "",
                   unsigned(tp->realprio), static_cast<void *>(base), unsigned(free_of(base, size)),
                   unsigned(size));
    }
}

void Util::log_stack_info()
{
    if (hal.scheduler == nullptr) {
        return;
    }
    BoardServices::StakRecord rec{};
    rec.time_us = HK_HAL::micros64();
    thread_t *tp = chRegFirstThread();
    // Walks from the first thread on each call, as no thread pointer is kept between calls. With
    // three threads, successive calls log 0, 1, 2, then the interrupt stack, then 0 again. A
    // thread ending in between shifts the later positions.
    for (uint8_t i = 0; tp != nullptr && i < _stack_log_index; i++) {
        tp = chRegNextThread(tp);
    }
    if (tp != nullptr) {
        uint8_t *base;
        uint32_t size;
        hk_thread_stack(tp, base, size);
        rec.index = _stack_log_index++;
        rec.priority = uint8_t(tp->realprio);
        rec.total = uint16_t(size);
        rec.free = uint16_t(free_of(base, size));
        hk_copy_thread_name(rec.name, sizeof(rec.name), tp->name);
    } else {
        // Past the last thread: the interrupt stack, then start over.
        const HK_MemoryRegion isr = hk_memory_region(HK_MemoryRegionId::ISR_STACK);
        rec.index = uint8_t(-1);
        rec.priority = uint8_t(-1);
        rec.total = uint16_t(isr.size);
        rec.free = uint16_t(free_of(isr.base, isr.size));
        // Copies three characters without a terminator; the rest of the name stays as rec{} set
        // it.
        memcpy(rec.name, "ISR", 3);
        _stack_log_index = 0;
    }
    static_cast<Scheduler *>(hal.scheduler)->services().write_stak(rec);
}

void Util::dma_info(ExpandingString &str)
{
    Shared_DMA::dma_info(str);
}

void Util::mem_info(ExpandingString &str)
{
    struct Region {
        HK_MemoryRegionId region;
        HK_HeapId heap;
        uint8_t flags; // 1 reachable by DMA, 2 fast
    };
    static const Region REGIONS[] = {
        {HK_MemoryRegionId::MAIN_RAM, HK_HeapId::MAIN, 1},
        {HK_MemoryRegionId::CCM_RAM, HK_HeapId::CCM, 2},
    };
    str.printf("MemInfoV1\n");
    for (const Region &r : REGIONS) {
        const HK_MemoryRegion m = hk_memory_region(r.region);
        // The status result is ignored, so these zeros are what gets printed if the call fills
        // nothing in.
        size_t free_bytes = 0;
        size_t largest = 0;
        (void)hk_heap_status(r.heap, free_bytes, largest);
        str.printf("START=0x%08x LEN=%3uk FREE=%6u LRG=%6u TYPE=%1u\n",
                   unsigned(reinterpret_cast<uintptr_t>(m.base)), unsigned(m.size / 1024),
                   unsigned(free_bytes), unsigned(largest), unsigned(r.flags));
    }
}

void Util::uart_info(ExpandingString &str)
{
    str.printf("UARTV1\n");
    for (uint8_t i = 0; i < 4; i++) {
        HK_HAL::UARTDriver *port = hal.serial(i);
        if (port != nullptr) {
            str.printf("SERIAL%u ", unsigned(i));
            port->uart_info(str);
        }
    }
}

void Util::timer_info(ExpandingString &str)
{
    if (hal.rcout != nullptr) {
        hal.rcout->timer_info(str);
    }
}

bool Util::get_random_vals(uint8_t *data, size_t size)
{
    // xorshift32: not for secrets, only for jitter and ids.
    for (size_t i = 0; i < size; i++) {
        // One step per output byte, of which the low 8 bits are used. The state must never be
        // zero, since zero would shift and xor to zero forever; from the non-zero constant seed it
        // cannot get there. The sequence repeats in every run.
        _random_state ^= _random_state << 13;
        _random_state ^= _random_state >> 17;
        _random_state ^= _random_state << 5;
        data[i] = uint8_t(_random_state);
    }
    return true;
}

bool Util::get_true_random_vals(uint8_t *data, size_t size, uint32_t timeout_us)
{
    (void)data;
    (void)size;
    (void)timeout_us;
    // Answers at once, without waiting for timeout_us or writing to data, so callers must not use
    // the buffer.
    return false;
}

void Util::save_internal_errors(uint32_t mask, uint16_t count, uint16_t line)
{
    // Changes the RAM record only; the values reach the backup store with the next
    // save_persistent_data.
    persistent_data.internal_errors = mask;
    persistent_data.internal_error_count = count;
    persistent_data.internal_error_last_line = line;
}

void Util::save_fault_thread_name(const char name[4])
{
    // Copies a fixed number of bytes, not a string: a shorter name has to be padded by the caller,
    // and no terminator is added.
    memcpy(persistent_data.thread_name4, name, sizeof(persistent_data.thread_name4));
}

void Util::save_fault_type(uint8_t fault_type)
{
    persistent_data.fault_type = fault_type;
}

void Util::panic(const char *message)
{
    // Passed as an argument, so a percent sign in message is printed and not read as a format.
    HK_HAL::panic("%s", message);
}

} // namespace ChibiOS
