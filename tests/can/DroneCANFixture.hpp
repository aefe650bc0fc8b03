#pragma once
// The DroneCAN node's world in the tests: the node with the board and
// vehicle it reads set by the test, a RAM byte store for the node table,
// and the transfers it sent, reassembled from the fake interface's frames
// with the wire decoder written in the tests (RefWire).
#include "can/HK_DroneCAN.hpp"
#include "core/notify/HK_NotifyState.hpp"
#include "hal/RCOutput.hpp"
#include "hal/Storage.hpp"
#include "io/esc_telem/HK_ESC_Telem.hpp"
#include "storage/StorageManager.hpp"
#include "tests/can/CanFixture.hpp"
#include "tests/platform/dronecan/RefWire.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace can_test {

// The persistent store as plain bytes.
class RamStore : public HK_HAL::Storage {
public:
    uint8_t bytes[StorageManager::STORAGE_SIZE] = {};
    void init() override {}
    void read_block(void *dst, uint16_t src, size_t n) override { memcpy(dst, &bytes[src], n); }
    void write_block(uint16_t dst, const void *src, size_t n) override
    {
        memcpy(&bytes[dst], src, n);
    }
    void _timer_tick() override {}
    bool healthy() override { return true; }
    bool get_storage_ptr(void *&, size_t &) override { return false; }
};

// The node with the board and vehicle it reads set by the test.
class TestNode : public HK_DroneCAN {
public:
    TestNode() : HK_DroneCAN(0) {}
    uint8_t safety = 0;
    bool armed = false;
    bool has_board = true;
    uint32_t mask = 0;
    std::vector<uint8_t> uid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                0x16, 0x17, 0x18, 0x19, 0x1A, 0xF8};
    uint32_t active_channels = 0;
    uint16_t pulses[NUM_CHANNELS] = {};
    float yaw_deg = 0.0f;
    bool thread_ok = true;
    std::vector<std::string> threads;
    std::vector<uint8_t> presses;
    uint32_t transport_runs = 0;
    // Hardpoints in use (id, command), served round-robin from index.
    std::vector<std::pair<uint8_t, uint16_t>> hardpoints;

protected:
    uint8_t safety_state() const override { return safety; }
    bool system_armed() const override { return armed; }
    bool board_safety_mask(uint32_t &m) const override
    {
        m = mask;
        return has_board;
    }
    bool board_unique_id(uint8_t id[UNIQUE_ID_LEN], uint8_t &len) const override
    {
        if (uid.empty()) {
            return false;
        }
        std::copy(uid.begin(), uid.end(), id);
        len = uint8_t(uid.size());
        return true;
    }
    bool channel_pulse(uint8_t ch, uint16_t &p) const override
    {
        p = pulses[ch];
        return (active_channels & (1U << ch)) != 0;
    }
    float vehicle_yaw_deg() const override { return yaw_deg; }
    void safety_button_pressed(uint8_t t) override { presses.push_back(t); }
    bool next_hardpoint(uint8_t &index, uint8_t &id, uint16_t &command) const override
    {
        if (hardpoints.empty()) {
            return false;
        }
        index = uint8_t((index + 1) % hardpoints.size());
        id = hardpoints[index].first;
        command = hardpoints[index].second;
        return true;
    }

    bool start_thread(const char *name) override
    {
        threads.push_back(name);
        return thread_ok;
    }
    // One transport cycle of timeout_ms on the virtual clock.
    void run_transport(uint32_t timeout_ms) override
    {
        transport_runs++;
        get_canard_iface().processRx();
        get_canard_iface().processTx(false);
        now_us += uint64_t(timeout_ms) * 1000U;
        hal_test::set_time_us(now_us);
    }

public:
    uint64_t now_us = 1000;
};

// One transfer the node sent, reassembled.
struct Sent {
    uint32_t id;
    std::vector<uint8_t> payload;
};

class DroneCANTest : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        store.reset(new RamStore());
        StorageManager::set_store(store.get(), nullptr);
        esc_telem_store.reset();
        esc_telem_store.reset(new HK_ESC_Telem());
        HK_HAL::RCOutput::set_esc_scaling(1000, 2000);
        hal_test::set_time_us(1000);
    }

    // A started node on the fake interface (CAN log at level 4).
    void start(TestNode &n)
    {
        configure(1, HK_CAN::None);
        mgr->init();
        ASSERT_TRUE(n.add_interface(&iface));
        n.init(0, false);
        iface.sent.clear();
    }

    // Reassembles the message transfers of type on the interface, in order
    // (single frames and multi-frame runs by start and end bits).
    std::vector<Sent> messages(uint16_t type, uint64_t signature)
    {
        std::vector<Sent> out;
        std::vector<RefWire::Frame> run;
        for (const auto &s : iface.sent) {
            const uint32_t id = s.frame.id & 0x1FFFFFFFU;
            if ((id & 0x80U) != 0 || ((id >> 8) & 0xFFFFU) != type) {
                continue;
            }
            RefWire::Frame f{id, std::vector<uint8_t>(s.frame.data, s.frame.data + s.frame.dlc)};
            const uint8_t tail = f.data.back();
            if ((tail & 0x80) != 0) {
                run.clear();
            }
            run.push_back(f);
            if ((tail & 0x40) != 0) {
                Sent t{id, {}};
                EXPECT_TRUE(RefWire::payload_of(run, signature, t.payload));
                out.push_back(t);
                run.clear();
            }
        }
        return out;
    }

    // RawCommand entries (14-bit signed, tail array).
    static std::vector<int> raw_command(const std::vector<uint8_t> &payload)
    {
        RefWire::Reader r(payload);
        std::vector<int> v;
        while (r.left() >= 14) {
            v.push_back(int(r.get_signed(14)));
        }
        return v;
    }

    struct Actuator {
        unsigned id;
        unsigned type;
        double value;
    };
    // ArrayCommand: tail array of {u8 id, u8 type, float16 value}.
    static std::vector<Actuator> array_command(const std::vector<uint8_t> &payload)
    {
        RefWire::Reader r(payload);
        std::vector<Actuator> v;
        while (r.left() >= 32) {
            Actuator a;
            a.id = unsigned(r.get(8));
            a.type = unsigned(r.get(8));
            a.value = RefWire::f16_to_double(uint16_t(r.get(16)));
            v.push_back(a);
        }
        return v;
    }

    // One pass of the node thread at t_us, its frames pushed to the bus.
    static void pass(TestNode &n, uint64_t t_us)
    {
        hal_test::set_time_us(t_us);
        n.loop_once();
        n.get_canard_iface().processTx(false);
    }

    // Each case starts from a fresh manager, store and clock.
    void next_case()
    {
        TearDown();
        SetUp();
    }
    void TearDown() override
    {
        CanTest::TearDown();
        StorageManager::set_store(nullptr, nullptr);
        discard_queued_saves();
    }
    // A case's node queues its parameters' saves (an option cleared and
    // saved), and nothing here writes them out: the entries would point at
    // parameters gone with the case and, case after case, fill the queue
    // until a save waits on it for good. A fresh registry starts with the
    // queue empty, as the board does at boot.
    static void discard_queued_saves()
    {
        static const HK_Param::Info none[] = {{"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE}};
        HK_Param registry(none);
    }

    std::unique_ptr<HK_ESC_Telem> esc_telem_store;
    std::unique_ptr<RamStore> store;
};

constexpr uint64_t RAW_COMMAND_SIG = 0x217F5C87D7EC951DULL;
constexpr uint64_t ARRAY_COMMAND_SIG = 0xD8A7486238EC3AF3ULL;
constexpr uint64_t NODE_STATUS_SIG = 0x0F0868D0C1A7C6F1ULL;
constexpr uint64_t SAFETY_STATE_SIG = 0xE965701A95A1A6A1ULL;
constexpr uint64_t ARMING_STATUS_SIG = 0x8700F375556A8003ULL;
constexpr uint64_t NOTIFY_STATE_SIG = 0x631F2A9C1651FDECULL;
constexpr uint64_t GET_NODE_INFO_SIG = 0xEE468A8121C46A9EULL;
constexpr uint64_t ESC_STATUS_SIG = 0xA9AF28AEA2FBB254ULL;
constexpr uint64_t GET_SET_SIG = 0xA7B622F939D1A4D5ULL;
constexpr uint64_t HARDPOINT_SIG = 0xA1A036268B0C3455ULL;

} // namespace can_test
