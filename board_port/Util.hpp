// ChibiOS::Util: the board's HK_HAL::Util for memory, the watchdog, the
// reset cause and the persistent data: memory of a kind from the board's
// three heaps (board_port/malloc.hpp), separate heaps with realloc, new
// locks, the armed flag kept in the persistent data, and the previous
// run's record restored after a watchdog reset. It is also the sink
// through which internal errors reach the persistent data (installed in
// HK_HAL::InternalErrorReport at start-up), and it answers the board's
// identity, clock, buzzer, bootloader flashing and "@SYS" reports.
//
// The armed flag and safety state in the persistent data track the
// vehicle's real state during the run, also after a watchdog reset: the
// previous run's values stay readable in last_persistent_data for the
// start-up decisions, and once setup() is over the current record follows
// every change. (Freezing them for the whole run would let a second
// watchdog reset find the stale "armed, safety off" of the first and force
// the outputs live again.)
//
// There is no debug shell and no hardware random source: those answer
// "none".
#pragma once

#include "board_port/ToneAlarm.hpp"
#include "hal/HK_InternalErrorSink.hpp"
#include "hal/Util.hpp"

namespace ChibiOS {

class Util : public HK_HAL::Util, public HK_InternalErrorSink {
public:
    static constexpr uint8_t PERSISTENT_WORDS = sizeof(PersistentData) / 4;

    // Armed flag and time of its last change; the persistent flag follows
    // (see above). Any thread.
    void set_soft_armed(bool b) override;
    uint32_t last_armed_change_ms() const { return _last_armed_change_ms; }
    // End of start-up: the persistent armed flag takes the run's real
    // value from now on.
    void start_tracking_armed_state();
    // The servo output driver's safety state (0 none, 1 on, 2 off) into
    // the persistent data.
    void set_persistent_safety_state(uint8_t state) { persistent_data.safety_state = state; }

    bool was_watchdog_reset() const override;
    // Saves the current record to backup registers 1-19.
    void save_persistent_data();
    // Loads registers 1-19 into the current record and copies it to the
    // previous run's record. Start-up, after a watchdog reset.
    void restore_persistent_data();

    // The image's built-in defaults file (present when the build, or the
    // simulator, put one there).
    const char *get_custom_defaults_file() const override { return "@ROMFS/defaults.parm"; }
    bool run_debug_shell(HK_HAL::BetterStream *stream) override;
    // The servo output driver's safety state (none without the driver).
    enum safety_state safety_switch_state() override;
    // The UTC clock is an offset on the boot time: a value earlier than the
    // time since boot is ignored (the clock stays as it was).
    void set_hw_rtc(uint64_t time_utc_usec) override;
    // Time since boot plus the offset, µs; without a set clock that is just
    // the time since boot (before 1980, so the FAT time stamps read 1980).
    uint64_t get_hw_rtc() const override;
    // Writes the built-in bootloader.bin into flash page 0
    // (ChibiOS::BootloaderFlasher); NOT_AVAILABLE without a built-in copy.
    // Main thread; blocks for seconds inside an expected delay.
    FlashBootloader flash_bootloader() override;
    // "Quessa-TolvenF405" and the 12 id bytes as three groups of 8 hex
    // digits, each group 4 bytes printed last byte first; true.
    bool get_system_id(char buf[50]) override;
    // The 12 bytes of the chip's unique id.
    bool get_system_id_unformatted(uint8_t buf[], uint8_t &len) override;
    // The buzzer (ChibiOS::ToneAlarm) on TIM5 channel 1.
    bool toneAlarm_init(uint8_t types) override { return _tone.init(types); }
    ToneAlarm &tone_alarm() { return _tone; }
    void toneAlarm_set_buzzer_tone(float frequency_hz, float volume, uint32_t duration_ms) override
    {
        _tone.set_buzzer_tone(frequency_hz, volume, duration_ms);
    }

    // Types 0 and 2: DMA-capable; 1: fast; any other: normal memory.
    // A ChibiOS::Semaphore from the heap.
    HK_HAL::Semaphore *new_semaphore() override;
    void *malloc_type(size_t size, Memory_Type mem_type) override;
    void free_type(void *ptr, size_t size, Memory_Type mem_type) override;
    // A separate heap of size bytes carved from normal memory; null when
    // the block cannot be had.
    void *allocate_heap_memory(size_t size) override;
    // On a separate heap: null heap -> null; new_size 0 frees ptr (null);
    // ptr null -> a new block; else a new block with the old contents up to
    // the smaller size and the old one freed; null (old block kept) when no
    // new block can be had.
    void *heap_realloc(void *heap, void *ptr, size_t old_size, size_t new_size) override;
    // The same on normal memory.
    void *std_realloc(void *ptr, size_t new_size) override;
    uint32_t available_memory() override;

    void thread_info(ExpandingString &str) override;
    // The DMA stream report (ChibiOS::Shared_DMA::dma_info).
    void dma_info(ExpandingString &str) override;
    void mem_info(ExpandingString &str) override;
    // "UARTV1" and, for serial ports 0 to 3, "SERIALn " and the port's
    // statistics line (which restarts its counts).
    void uart_info(ExpandingString &str) override;
    void timer_info(ExpandingString &str) override;
    bool get_random_vals(uint8_t *data, size_t size) override;
    bool get_true_random_vals(uint8_t *data, size_t size, uint32_t timeout_us) override;
    // One STAK record per call, cycling through the kernel's threads and
    // then the interrupt stack; written through the board services.
    void log_stack_info() override;

    // HK_InternalErrorSink
    void save_internal_errors(uint32_t mask, uint16_t count, uint16_t line) override;
    void save_fault_thread_name(const char name[4]) override;
    void save_fault_type(uint8_t fault_type) override;
    bool is_armed() const override { return get_soft_armed(); }
    void panic(const char *message) override;

private:
    uint32_t _last_armed_change_ms = 0;
    bool _tracking_armed = false;
    uint64_t _hw_rtc_offset_us = 0;
    ToneAlarm _tone;
    uint32_t _random_state = 0x2545F491u;
    // Registry position of the thread the next STAK record describes.
    uint8_t _stack_log_index = 0;
};

} // namespace ChibiOS
