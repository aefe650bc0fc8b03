// Fuzz target: the CAN manager's ground-station side. The input is a
// script: each step picks CAN_FRAME, CANFD_FRAME, CAN_FILTER_MODIFY (fields
// from the input), CAN_FORWARD (param1's four bytes from the input, so NaN,
// infinities and huge values come up), a frame crossing the bus (the
// forwarding callback), a change of the interface's readiness, of the
// armed state or of the clock. After every step the filter must be sorted
// and without duplicates, and nothing sent while armed.
//
// Built 32-bit like the firmware from the manager, the HAL's and the
// parameter system's sources and the MAVLink runtime; the board has no
// locks (one thread) and no board configuration.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "can/HK_CANManager.hpp"
#include "core/mainloop/HK_BoardConfig.hpp"
#include "hal/CANIface.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "tests/support/NullHAL.hpp"

namespace {

uint64_t now_us = 1;

class FuzzIface : public HK_HAL::CANIface {
public:
    bool hold = false;
    size_t sent = 0;
    bool init(const uint32_t, const OperatingMode) override { return true; }
    bool select(bool &r, bool &w, const HK_HAL::CANFrame *const, uint64_t) override
    {
        r = false;
        w = !hold;
        return w;
    }
    bool set_event_handle(HK_HAL::BinarySemaphore *) override { return true; }
    int16_t send(const HK_HAL::CANFrame &f, uint64_t d, CanIOFlags flags) override
    {
        if (hold) {
            return 0;
        }
        sent++;
        return HK_HAL::CANIface::send(f, d, flags);
    }
    bool configureFilters(const CanFilterConfig *, uint16_t) override { return true; }
    uint16_t getNumFilters() const override { return 0; }
    uint32_t getErrorCount() const override { return 0; }
    void get_stats(ExpandingString &) override {}
    const bus_stats_t *get_statistics() const override { return nullptr; }
    bool is_busoff() const override { return false; }
    void clear_rx() override {}
    bool is_initialized() const override { return true; }
    int8_t get_iface_num() const override { return 0; }
    // Loop-back frames are dropped: the target has no receiver.
    bool add_to_rx_queue(const CanRxItem &) override { return true; }
};

class FuzzManager : public HK_CANManager {
public:
    bool is_armed = false;

protected:
    bool armed() const override { return is_armed; }
};

// Swallows what the link would send.
class NullIO : public HK_MAVLinkChannelIO {
public:
    uint16_t txspace(uint8_t) override { return space; }
    void send_lock(uint8_t, uint16_t) override {}
    void send_buffer(uint8_t, const uint8_t *, uint16_t) override {}
    void send_unlock(uint8_t) override {}
    uint16_t space = 8192;
};

struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n > 0 ? (n--, *p++) : 0; }
    void bytes(void *out, size_t len)
    {
        uint8_t *o = static_cast<uint8_t *>(out);
        for (size_t i = 0; i < len; i++) {
            o[i] = byte();
        }
    }
};

} // namespace

HK_BoardConfig *HK::boardConfig()
{
    return nullptr;
}
void HK_BoardConfig::config_error(const char *, ...)
{
    abort();
}
void HK_BoardConfig::allocation_error(const char *, ...)
{
    abort();
}
uint64_t HK_HAL::micros64()
{
    return now_us;
}
uint32_t HK_HAL::micros()
{
    return uint32_t(now_us);
}
uint32_t HK_HAL::millis()
{
    return uint32_t(now_us / 1000);
}
uint64_t HK_HAL::millis64()
{
    return now_us / 1000;
}
uint16_t HK_HAL::millis16()
{
    return uint16_t(now_us / 1000);
}
void HK_HAL::panic(const char *, ...)
{
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    FuzzIface iface;
    NullIO io;
    mavlink_set_channel_io(&io);
    HK_HAL::get_HAL_mutable().can[0] = nullptr;
    {
        FuzzManager mgr;
        mgr._p1_driver.set(1);
        mgr._d1_protocol.set(in.byte() & 1 ? HK_CAN::DroneCAN : HK_CAN::Benewake);
        mgr._loglevel.set(4);
        mgr.set_board_interface(&iface);
        mgr.init();
        mgr.set_own_node_id(in.byte() & 0x7F);
        while (in.n > 0) {
            const uint8_t op = in.byte() % 8;
            mavlink_message_t msg{};
            msg.sysid = 255;
            msg.compid = 190;
            switch (op) {
            case 0:
            case 1: {
                msg.msgid = op == 0 ? MAVLINK_MSG_ID_CAN_FRAME : MAVLINK_MSG_ID_CANFD_FRAME;
                msg.len = in.byte();
                in.bytes(msg.payload, std::min<size_t>(msg.len, sizeof(msg.payload)));
                mgr.handle_can_frame(msg);
                break;
            }
            case 2: {
                msg.msgid = MAVLINK_MSG_ID_CAN_FILTER_MODIFY;
                msg.len = in.byte();
                in.bytes(msg.payload, std::min<size_t>(msg.len, sizeof(msg.payload)));
                mgr.handle_can_filter_modify(msg);
                break;
            }
            case 3: {
                mavlink_command_int_t cmd{};
                cmd.command = 32000;
                in.bytes(&cmd.param1, sizeof(cmd.param1));
                (void)mgr.handle_can_forward(MAVLINK_COMM_0, cmd, msg);
                break;
            }
            case 4: {
                HK_HAL::CANFrame f;
                in.bytes(&f.id, sizeof(f.id));
                f.dlc = in.byte() % 16;
                in.bytes(f.data, sizeof(f.data));
                f.canfd = in.byte() & 1;
                io.space = uint16_t(in.byte()) * 4;
                (void)iface.HK_HAL::CANIface::send(f, 0, 0);
                break;
            }
            case 5:
                iface.hold = !iface.hold;
                mgr.process_frame_buffer();
                break;
            case 6:
                mgr.is_armed = !mgr.is_armed;
                break;
            case 7:
                now_us += uint64_t(in.byte()) * 100000;
                break;
            }
            const uint16_t *ids = mgr.filter_ids();
            const uint16_t n = mgr.filter_count();
            if ((ids == nullptr) != (n == 0)) {
                abort();
            }
            for (uint16_t i = 1; i < n; i++) {
                if (ids[i - 1] >= ids[i]) {
                    abort();
                }
            }
            const size_t before = iface.sent;
            if (mgr.is_armed) {
                mgr.process_frame_buffer();
                if (iface.sent != before) {
                    abort();
                }
            }
        }
    }
    HK_HAL::get_HAL_mutable().can[0] = nullptr;
    mavlink_set_channel_io(nullptr);
    return 0;
}
