/*
 * Replaces the hardware around HK_CANManager so a test can drive it step by step and read back
 * what it did. SetUp points the HAL at the recording scheduler and gives a new manager the fake
 * interface; a test then calls configure() and the manager's init(), usually inside on_board().
 * Frames the manager sends land in the interface's sent list, and frames put in rx come out
 * through receive(); both paths end in the base class, where the frame callback lives. Thread
 * functions and I/O callbacks are only stored, so background work happens when a test runs it.
 */
#pragma once
// The CAN manager's world in the tests: an interface that records what is
// sent and feeds what a test puts on the bus, a scheduler that records the
// threads and I/O callbacks asked for, a manager whose driver creation,
// stops and armed state a test sets, and the status texts sent.

#include "can/HK_CANManager.hpp"
#include "hal/ExpandingString.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace can_test {

class FakeCANIface : public HK_HAL::CANIface {
public:
    struct Sent {
        HK_HAL::CANFrame frame;
        uint64_t deadline_us;
        CanIOFlags flags;
    };
    bool init_ok = true;
    bool initialised = false;
    bool accept_event = true;
    // While set, send() refuses every frame (mailboxes busy).
    bool hold = false;
    uint32_t bitrate = 0;
    int init_calls = 0;
    OperatingMode mode = PassThroughMode;
    std::vector<Sent> sent;
    std::deque<CanRxItem> rx;
    HK_HAL::BinarySemaphore *event = nullptr;

    // The attempt and its arguments are recorded even when init_ok makes it fail; initialised then
    // stays false, and is_initialized() reports that.
    bool init(const uint32_t rate, const OperatingMode m) override
    {
        init_calls++;
        bitrate = rate;
        mode = m;
        initialised = init_ok;
        return init_ok;
    }
    // Only clears what the caller asked for: a direction that was not requested stays false even
    // if it is ready. The deadline is ignored, so the call returns at once instead of waiting.
    bool select(bool &read_select, bool &write_select, const HK_HAL::CANFrame *const,
                uint64_t) override
    {
        read_select = read_select && !rx.empty();
        write_select = write_select && !hold;
        return read_select || write_select;
    }
    // A refused handle leaves the previous event in place.
    bool set_event_handle(HK_HAL::BinarySemaphore *sem) override
    {
        if (accept_event) {
            event = sem;
        }
        return accept_event;
    }
    int16_t send(const HK_HAL::CANFrame &frame, uint64_t deadline_us, CanIOFlags flags) override
    {
        // A held frame returns 0 before it is recorded and before the base class sees it, so it is
        // neither in sent nor passed to the frame callback.
        if (hold) {
            return 0;
        }
        sent.push_back({frame, deadline_us, flags});
        return HK_HAL::CANIface::send(frame, deadline_us, flags);
    }
    int16_t receive(HK_HAL::CANFrame &out, uint64_t &ts, CanIOFlags &flags) override
    {
        if (rx.empty()) {
            return 0;
        }
        // The item is copied out before pop_front() destroys it. The base class call comes last,
        // when the frame is already filled in.
        out = rx.front().frame;
        ts = rx.front().timestamp_us;
        flags = rx.front().flags;
        rx.pop_front();
        return HK_HAL::CANIface::receive(out, ts, flags);
    }
    // A frame from another node on the bus.
    void bus_frame(const HK_HAL::CANFrame &f)
    {
        // Only the frame is set; timestamp and flags keep the defaults of CanRxItem. Nothing is
        // delivered until someone calls receive().
        CanRxItem item;
        item.frame = f;
        rx.push_back(item);
    }
    bool configureFilters(const CanFilterConfig *, uint16_t) override { return true; }
    uint16_t getNumFilters() const override { return 0; }
    uint32_t getErrorCount() const override { return 0; }
    void get_stats(ExpandingString &) override {}
    const bus_stats_t *get_statistics() const override { return nullptr; }
    bool is_busoff() const override { return false; }
    void clear_rx() override { rx.clear(); }
    bool is_initialized() const override { return initialised; }
    int8_t get_iface_num() const override { return 0; }
    bool add_to_rx_queue(const CanRxItem &item) override
    {
        rx.push_back(item);
        return true;
    }
    // Shows whether the base class currently holds a frame callback, which lets a test check that
    // forwarding was really hooked in or removed.
    bool has_callback() const { return bool(frame_callback); }
};

class RecordingScheduler : public hal_test::FakeScheduler {
public:
    struct Thread {
        std::string name;
        uint32_t stack;
        priority_base base;
        int8_t offset;
    };
    bool threads_ok = true;
    std::vector<Thread> threads;
    std::vector<Functor<void>> io_procs;

    // The thread function is dropped and does not run. The request is recorded even when
    // threads_ok makes it fail.
    bool thread_create(Functor<void>, const char *name, uint32_t stack, priority_base base,
                       int8_t offset) override
    {
        threads.push_back({name, stack, base, offset});
        return threads_ok;
    }
    // Kept in order of registration; a test plays the I/O thread by calling an entry itself.
    void register_io_process(Functor<void> proc) override { io_procs.push_back(proc); }
};

// A protocol driver that records what the manager does with it.
class FakeDriver : public HK_CANDriver {
public:
    bool accept_11bit = false;
    std::vector<CANSensor *> riders;
    std::vector<HK_HAL::CANFrame> aux_frames;
    HK_HAL::CANIface *iface = nullptr;
    int init_calls = 0;

    void init(uint8_t, bool) override { init_calls++; }
    bool add_interface(HK_HAL::CANIface *i) override
    {
        iface = i;
        return true;
    }
    bool add_11bit_driver(CANSensor *s) override
    {
        if (accept_11bit) {
            riders.push_back(s);
        }
        return accept_11bit;
    }
    bool write_aux_frame(HK_HAL::CANFrame &f, uint64_t) override
    {
        aux_frames.push_back(f);
        return true;
    }
};

class TestManager : public HK_CANManager {
public:
    // What create_driver() hands out (kept by the manager).
    std::unique_ptr<FakeDriver> next_driver;
    // Owns the driver once create_driver() has released it from next_driver; the destructor
    // deletes it.
    FakeDriver *created = nullptr;
    bool fail_allocation = false;
    bool is_armed = false;
    std::vector<std::string> stops;

protected:
    // Gives two kinds of null: with fail_allocation set the flag is true and next_driver is left
    // untouched, while an empty next_driver returns null with the flag false, as for a protocol
    // without a driver.
    HK_CANDriver *create_driver(HK_CAN::Protocol, bool &allocation_failed) override
    {
        allocation_failed = fail_allocation;
        if (fail_allocation) {
            return nullptr;
        }
        created = next_driver.release();
        return created;
    }
    void config_error(const char *text) override { stops.push_back(text); }
    void allocation_error(const char *fmt, uint8_t n) override
    {
        // The format is stored unexpanded with the number behind it: "x %u" and 1 give "x %u/1".
        stops.push_back(std::string(fmt) + "/" + std::to_string(n));
    }
    bool armed() const override { return is_armed; }

public:
    ~TestManager() override { delete created; }
};

struct StatusText {
    uint8_t severity;
    std::string text;
};

class CanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::reset();
        texts().clear();
        scheduler.threads.clear();
        scheduler.io_procs.clear();
        scheduler.threads_ok = true;
        // Rebuilt in place because some tests run SetUp several times on one fixture. This resets
        // the base class state too, callback included, while the address stays the same.
        iface.~FakeCANIface();
        new (&iface) FakeCANIface();
        HK_HAL::StatusTextSink::set([](uint8_t severity, const char *t) {
            texts().push_back({severity, t});
        });
        // Must be paired with TearDown: a second SetUp without it would save the recording
        // scheduler as the one to restore.
        saved_scheduler = hal.scheduler;
        HK_HAL::get_HAL_mutable().scheduler = &scheduler;
        HK_HAL::get_HAL_mutable().can[0] = nullptr;
        mgr.reset(new TestManager());
        mgr->set_board_interface(&iface);
    }
    void TearDown() override
    {
        // The manager goes first, while the interface and scheduler it was given are still in
        // place.
        mgr.reset();
        HK_HAL::get_HAL_mutable().can[0] = nullptr;
        HK_HAL::get_HAL_mutable().scheduler = saved_scheduler;
        HK_HAL::StatusTextSink::set(nullptr);
    }
    // Runs body in the main kernel thread (the locks need a running
    // kernel) until it returns.
    static void on_board(const std::function<void()> &body)
    {
        // A failed ASSERT inside body only leaves body; the test carries on after on_board()
        // returns.
        HK_HostKernel::Options opts;
        HK_HostKernel::run(opts, body);
    }
    static std::vector<StatusText> &texts()
    {
        // Static, so the sink's captureless lambda can reach it; it therefore outlives each test
        // and SetUp has to clear it.
        static std::vector<StatusText> t;
        return t;
    }
    // CAN on slot 1 with protocol, the log at level 4.
    void configure(int8_t driver, int8_t protocol, int8_t protocol2 = 0, int8_t loglevel = 4)
    {
        mgr->_p1_driver.set(driver);
        mgr->_d1_protocol.set(protocol);
        mgr->_d1_protocol2.set(protocol2);
        mgr->_loglevel.set(loglevel);
    }
    std::string log()
    {
        ExpandingString s;
        if (!mgr->log_retrieve(s)) {
            return "<none>";
        }
        return s.get_length() == 0 ? std::string() : std::string(s.get_string(), s.get_length());
    }

    FakeCANIface iface;
    RecordingScheduler scheduler;
    HK_HAL::Scheduler *saved_scheduler = nullptr;
    std::unique_ptr<TestManager> mgr;
};

} // namespace can_test
