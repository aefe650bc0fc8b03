#pragma once
// HK_HAL::Util: the board's odds and ends behind one interface: armed state
// and safety switch, system identity, hardware clock, buzzer, memory of a
// kind, new locks, reports for the diagnostic files, random numbers, and the
// persistent-data record that survives a watchdog reset. It also carries
// the system's own snprintf/vsnprintf, which every formatted text of the
// firmware goes through.
//
// Calling context: any thread unless an operation says otherwise.

#include "hal/HK_HAL_Namespace.hpp"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace HK_HAL {

class Util {
public:
    // Memory kinds for malloc_type/free_type.
    enum Memory_Type {
        MEM_DMA_SAFE = 0,    // DMA-capable
        MEM_FAST = 1,        // core-coupled RAM preferred
        MEM_DMA_SAFE_ALT = 2 // DMA-capable (the same as MEM_DMA_SAFE on this board)
    };

    // State of the hardware safety switch.
    enum safety_state {
        SAFETY_NONE = 0,     // no safety switch
        SAFETY_DISARMED = 1, // safety on: outputs held
        SAFETY_ARMED = 2,    // safety off: outputs live
    };

    // Result of flash_bootloader().
    enum class FlashBootloader {
        OK = 0,
        NO_CHANGE = 1,
        FAIL = 2,
        NOT_AVAILABLE = 3,
    };

    // The record kept in the RTC backup registers over a watchdog reset:
    // 76 bytes, the same little-endian layout in RAM and in the registers.
    struct PersistentData {
        float roll_rad; // attitude backup
        float pitch_rad;
        float yaw_rad;
        int32_t home_lat; // 1e-7 degrees
        int32_t home_lon; // 1e-7 degrees
        int32_t home_alt_cm;
        uint32_t fault_addr;
        uint32_t fault_icsr;
        uint32_t fault_lr;
        uint32_t internal_errors; // internal-error mask
        uint16_t internal_error_count;
        uint16_t internal_error_last_line;
        uint32_t spi_count;     // SPI transfers
        uint32_t i2c_count;     // I2C transfers
        uint32_t i2c_isr_count; // I2C interrupts
        uint16_t waypoint_num;  // current mission item
        uint16_t last_mavlink_msgid;
        uint16_t last_mavlink_cmd;
        uint16_t semaphore_line; // line of the WithSemaphore the main thread is taking, 0 none
        uint16_t fault_line;     // which fault handler
        uint8_t fault_type;      // exception number; 42 for a stack overflow
        uint8_t fault_thd_prio;
        char thread_name4[4];  // first 4 characters of the faulting thread, no terminator
        int8_t scheduler_task; // task currently running
        uint8_t armed;
        uint8_t safety_state; // 0 none, 1 safety on, 2 safety off
        uint8_t spare;
    };
    static_assert(sizeof(PersistentData) == 76, "persistent data must fit backup registers 1-19");

    virtual ~Util() = default;

    // Records the armed state (also in the persistent data). Default: that.
    virtual void set_soft_armed(bool b);
    // True when the last reset was caused by the watchdog.
    virtual bool was_watchdog_reset() const = 0;
    // Directories replacing the built-in paths; default null (built-in).
    virtual const char *get_custom_log_directory() const { return nullptr; }
    virtual const char *get_custom_terrain_directory() const { return nullptr; }
    virtual const char *get_custom_storage_directory() const { return nullptr; }
    // Name of a parameter-defaults file, or null.
    virtual const char *get_custom_defaults_file() const = 0;
    // Default: nothing.
    virtual void set_cmdline_parameters() {}
    // Runs a debug shell on the stream; false when there is none.
    virtual bool run_debug_shell(BetterStream *stream) = 0;
    virtual enum safety_state safety_switch_state() = 0;
    // Sets and reads the hardware clock, µs since 1970 UTC.
    virtual void set_hw_rtc(uint64_t time_utc_usec) = 0;
    virtual uint64_t get_hw_rtc() const = 0;
    virtual FlashBootloader flash_bootloader() = 0;
    // Writes the board's id as text into buf (50 bytes); false when none.
    virtual bool get_system_id(char buf[50]) = 0;
    // Copies the raw id into buf (at most len bytes) and sets len; false
    // when none.
    virtual bool get_system_id_unformatted(uint8_t buf[], uint8_t &len) = 0;
    // Default: no arguments (argc 0).
    virtual void commandline_arguments(uint8_t &argc, char *const *&argv);
    virtual bool toneAlarm_init(uint8_t types) = 0;
    virtual void toneAlarm_set_buzzer_tone(float frequency_hz, float volume,
                                           uint32_t duration_ms) = 0;
    // Default: null (no shell stream).
    virtual BetterStream *get_shell_stream() { return nullptr; }
    // Default: nothing.
    virtual void set_imu_temp(float current_degc) { (void)current_degc; }
    virtual void set_imu_target_temp(int8_t *target_degc) { (void)target_degc; }
    // A new lock of the board's own kind, owned by the caller (delete it);
    // null when none can be made. Default: null.
    virtual Semaphore *new_semaphore() { return nullptr; }
    // Zero-filled memory of a kind; null on failure.
    virtual void *malloc_type(size_t size, Memory_Type mem_type) = 0;
    virtual void free_type(void *ptr, size_t size, Memory_Type mem_type) = 0;
    // A separate heap of size bytes; null on failure.
    virtual void *allocate_heap_memory(size_t size) = 0;
    virtual void *heap_realloc(void *heap, void *ptr, size_t old_size, size_t new_size) = 0;
    virtual void *std_realloc(void *ptr, size_t new_size) = 0;
    // Free bytes of the main heap.
    virtual uint32_t available_memory() = 0;
    // Stops in the debugger when one is attached. Default: false.
    virtual bool trap() const { return false; }
    // Reports for the diagnostic files, appended to str.
    virtual void thread_info(ExpandingString &str) = 0;
    virtual void dma_info(ExpandingString &str) = 0;
    virtual void mem_info(ExpandingString &str) = 0;
    // Default: false (no persistent parameters).
    virtual bool load_persistent_params(ExpandingString &str) const
    {
        (void)str;
        return false;
    }
    virtual bool get_persistent_param_by_name(const char *name, char *value, size_t &len) const;
    virtual void uart_info(ExpandingString &str) = 0;
    virtual void timer_info(ExpandingString &str) = 0;
    // Fills buf with n pseudo-random bytes; true.
    virtual bool get_random_vals(uint8_t *data, size_t size) = 0;
    // Fills buf with n bytes from the hardware generator within timeout_us.
    virtual bool get_true_random_vals(uint8_t *data, size_t size, uint32_t timeout_us) = 0;
    virtual void log_stack_info() = 0;

    // Formats into buf (size bytes, NUL-terminated when size > 0) with the
    // system's printing engine; returns the length the whole text would
    // have had, which is >= size when it was cut.
    static int snprintf(char *str, size_t size, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
    static int vsnprintf(char *str, size_t size, const char *format, va_list ap);

    // The armed flag last set by set_soft_armed.
    bool get_soft_armed() const { return _soft_armed; }

    // The current run's record, and the previous run's after a watchdog
    // reset (a copy taken at start).
    PersistentData persistent_data{};
    PersistentData last_persistent_data{};

protected:
    bool _soft_armed = false;
};

} // namespace HK_HAL
