// The host side of the kernel stand-in: what the simulator and the tests
// use to run firmware on the simulated single CPU.
//
// run() starts the kernel with a main thread and returns when the run is
// over (the main thread returned, the virtual duration was reached, stop
// was requested or the system halted). While it runs, the calling host
// thread is the idle loop: it advances virtual time to the next pending
// event when every kernel thread is blocked, paces virtual time to the wall
// clock when a speedup is set, and takes in events posted by host threads.
//
// Simulated peripherals raise interrupts with schedule_event(): the
// callback runs in interrupt context at the given virtual time. Host I/O
// threads (a TCP server, say) never touch firmware state: they hand bytes
// over with post_from_host(), the only call here that is safe from a host
// thread outside the kernel; the callback then runs in interrupt context
// at the virtual time the kernel takes it in.
//
// Everything else here must be called from kernel context (a kernel thread
// or an event callback) or, for the settings, before run().
#pragma once

#include "platform/kernel/HK_Kernel.hpp"

#include <cstdint>
#include <functional>
#include <string>

class HK_HostKernel {
public:
    // How a trace of switches and events is kept.
    enum class TraceMode : uint8_t {
        OFF,    // no trace (unless HK_KERNEL_TRACE is set, see below)
        MEMORY, // kept in memory, read with trace_text()
        STDERR, // printed to standard error as it happens
    };

    struct Options {
        // Virtual µs to run; 0 = no limit (until main returns or stop).
        uint64_t duration_us = 0;
        // 0 = as fast as possible; N = virtual time runs N times the wall
        // clock (it can fall behind when the host is too slow).
        float speedup = 0.0f;
        // Priority the main thread starts at.
        tprio_t main_prio = NORMALPRIO;
        // The run also ends when the main thread returns.
        bool stop_when_main_returns = true;
        // The environment variable HK_KERNEL_TRACE overrides OFF: "1" or
        // "stderr" prints to standard error, anything else is a file path.
        TraceMode trace = TraceMode::OFF;
        // Bytes of main RAM below the default heap that stand for the
        // firmware's static data (they hold the two fill-patterned stacks).
        // Raising it shrinks the heap; the default leaves about 51 KB.
        uint32_t main_ram_static_bytes = 77 * 1024;
        // An orderly end, as a power-down gives the firmware: when set, the
        // end of the duration or a stop request does not end the run at
        // once. The kernel starts a thread "stop" at HIGHPRIO that runs
        // on_stop (which may block: write out a log, say), and the run
        // ends when on_stop returns, stop_grace_us of virtual time after
        // the stop began, or at the next request_stop() (a second Ctrl-C),
        // whichever comes first, with the result of what began the stop.
        // A main that returns or a halt still ends the run at once.
        std::function<void()> on_stop;
        uint64_t stop_grace_us = 5 * 1000 * 1000;
    };

    enum class RunResult : uint8_t {
        MAIN_RETURNED,    // the main thread's function returned
        DURATION_REACHED, // virtual time reached Options::duration_us
        STOPPED,          // request_stop() was called
        HALTED,           // chSysHalt (or a fault hook) stopped the system
    };

    using EventFn = std::function<void()>;

    // Runs the kernel. main_fn runs in the main kernel thread ("main"); every
    // kernel thread runs on the calling host thread, on a stack of its own.
    // Returns when the run is over; every kernel thread is then taken down
    // (their functions do not continue) and the memory regions released,
    // so run() may be called again. Not reentrant.
    static RunResult run(const Options &opts, const std::function<void()> &main_fn);

    // Virtual µs since the start of the run. Free: unlike the firmware's
    // clock reads, it charges no time.
    static uint64_t now_us();

    // Schedules fn to run in interrupt context at virtual time at_us (now
    // when at_us has passed). Events due at the same time run in the order
    // they were scheduled. name appears in the trace (kept, not copied).
    // Kernel context only. Returns an id for cancel_event().
    static uint64_t schedule_event(uint64_t at_us, const char *name, EventFn fn);
    // Drops a pending event; false when it already ran or is unknown.
    static bool cancel_event(uint64_t id);

    // Thread-safe, from any host thread: fn runs in interrupt context at the
    // virtual time the kernel takes the post in (see DESIGN.md). A post
    // made while no run is in progress is dropped.
    static void post_from_host(const char *name, EventFn fn);
    // Thread-safe, also from a signal handler: ends the run at the next
    // scheduling point (RunResult::STOPPED).
    static void request_stop();

    // Sets the speedup during a run (0 = as fast as possible). Kernel context.
    static void set_speedup(float speedup);

    // Lets usec of virtual time pass on the calling thread as if it were
    // busy (a flash erase, a polled register). With the kernel lock held the
    // events that fall due wait for the unlock; otherwise they run at their
    // time and may switch to a higher-priority thread before the rest of
    // the busy time is spent. Kernel context.
    static void consume_us(uint64_t usec);

    // Raises a fault on tp: its hook (HK_KernelHooks) runs in tp the next
    // time tp gets the processor, or at once when tp is the caller, with
    // fault_address as the bus-fault (hard fault) or memory-management
    // fault address and lr as the stacked return address. Kernel context;
    // from a host thread, wrap it in post_from_host().
    static void inject_fault(thread_t *tp, HK_FaultKind kind, uint32_t fault_address = 0,
                             uint32_t lr = 0);

    // The trace of the last (or current) run with TraceMode::MEMORY.
    static const std::string &trace_text();

    // The host stack size given to a thread asked for with wa_size bytes.
    static uint32_t host_stack_bytes(uint32_t wa_size);
};
