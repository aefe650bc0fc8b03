// ChibiOS::BoardServices: what the board's execution model needs from the
// components built above it: the logger (stall, deadlock and watchdog
// records), the ground-station text channel, the board options parameter,
// the servo output, RC input and analog drivers' thread work, the file
// systems and the main-loop scheduler's task report. The board calls these through one narrow
// interface so the scheduler, the monitor and the reboot path run (and are tested) before those
// components exist.
//
// The base class is the board with none of them: no logger, no parameters,
// no file systems; the outputs and analog inputs are the board's own
// drivers.
// HAL_ChibiOS::set_services() installs the vehicle's implementation before
// run(). Calls come from the thread named at each
// method; none may block for long.
#pragma once

#include <cstdint>

class ExpandingString;

namespace ChibiOS {

class BoardServices {
public:
    // The stall record written when the main loop has not patted the
    // watchdog for more than 199 ms (log message 88, "MON"). Packed: it is
    // the log record's payload as it stands.
    struct __attribute__((packed)) MonRecord {
        uint64_t time_us;
        uint32_t loop_delay_ms;
        int8_t scheduler_task;
        uint32_t internal_errors;
        uint16_t internal_error_count;
        uint16_t internal_error_line;
        uint16_t mavlink_msg;
        uint16_t mavlink_cmd;
        uint16_t semaphore_line;
        uint32_t spi_count;
        uint32_t i2c_count;
    };

    // The previous run's persistent data, written after a watchdog reset
    // (log message 89, "WDOG"); packed as MonRecord.
    struct __attribute__((packed)) WdogRecord {
        uint64_t time_us;
        int8_t scheduler_task;
        uint32_t internal_errors;
        uint16_t internal_error_count;
        uint16_t internal_error_line;
        uint16_t mavlink_msg;
        uint16_t mavlink_cmd;
        uint16_t semaphore_line;
        uint16_t fault_line;
        uint16_t fault_type;
        uint32_t fault_addr;
        uint8_t fault_thd_prio;
        uint32_t fault_icsr;
        uint32_t fault_lr;
        char thread_name4[4];
    };

    // One thread's stack use (log message 196, "STAK"), one thread per
    // call of the logger's I/O thread; packed as MonRecord.
    struct __attribute__((packed)) StakRecord {
        uint64_t time_us;
        uint8_t index;    // registry position; 255 (-1) for the interrupt stack
        uint8_t priority; // base priority; 255 (-1) for the interrupt stack
        uint16_t total;   // stack size, bytes
        uint16_t free;    // bytes never used
        char name[16];    // not terminated when 16 long
    };

    // A mutex taken from its owner to free the stalled main thread ("DLCK").
    struct DlckRecord {
        uint64_t time_us;
        uint16_t semaphore_line;
        char owner_name[17]; // up to 16 characters, terminated
        uint32_t mutex_address;
    };

    virtual ~BoardServices() = default;

    // BRD_OPTIONS bit 0: the hardware watchdog is on.
    static constexpr uint32_t BRD_OPTIONS_WATCHDOG = 1u << 0;

    // Board parameters: whether they exist yet and BRD_OPTIONS. Any thread.
    virtual bool board_config_exists() { return false; }
    virtual uint32_t board_options() { return 0; }
    // The parameters exist and ask for the hardware watchdog.
    bool watchdog_option()
    {
        return board_config_exists() && (board_options() & BRD_OPTIONS_WATCHDOG) != 0;
    }

    // Logger (monitor thread). logger_exists() gates every write; each
    // record goes out as a critical block.
    virtual bool logger_exists() { return false; }
    virtual void write_mon(const MonRecord &rec) { (void)rec; }
    virtual void write_wdog(const WdogRecord &rec) { (void)rec; }
    virtual void write_dlck(const DlckRecord &rec) { (void)rec; }
    // Any thread (the logger's I/O thread).
    virtual void write_stak(const StakRecord &rec) { (void)rec; }
    // Stops logging before a reboot (main thread).
    virtual void stop_logging() {}

    // Sends text to the ground stations at severity (2 = critical). Monitor
    // thread.
    virtual void send_text(uint8_t severity, const char *text)
    {
        (void)severity;
        (void)text;
    }

    // The servo output driver's thread loop, run on the "rcout" thread;
    // returns only when there is no output driver. By default the board's
    // own output driver (ChibiOS::RCOutput::rcout_thread), which never
    // returns.
    virtual void rcout_thread();
    // Puts the outputs into safety before a reboot. By default the board's
    // own output driver (hal.rcout) forces safety on.
    virtual void force_safety_on();
    // RC input tick, "rcin" thread, every millisecond.
    virtual void rcin_timer_tick() {}
    // Analog input tick, "timer" thread, every round. By default the
    // board's own analog driver (ChibiOS::AnalogIn::_timer_tick), which
    // hands its sources new averages every 10 ms.
    virtual void analogin_timer_tick();

    // The main-loop scheduler's per-task report ("@SYS/tasks.txt"),
    // appended to str; nothing without a scheduler. Any thread (the file
    // system's reader).
    virtual void task_info(ExpandingString &str) { (void)str; }

    // The output functions of servo output chan (0-based): whether it is a
    // GPIO pin (SERVOn_FUNCTION -1), and its function number. Read when the
    // output and pin drivers start, so the vehicle loads its parameters
    // first. Defaults: no output has a function.
    virtual bool output_is_gpio(uint8_t chan)
    {
        (void)chan;
        return false;
    }
    virtual uint16_t output_function(uint8_t chan)
    {
        (void)chan;
        return 0;
    }

    // File systems: remount the SD card ("io" thread, every 3 s while
    // disarmed) and unmount everything before a reboot.
    virtual void retry_mount() {}
    virtual void unmount_all() {}
};

} // namespace ChibiOS
