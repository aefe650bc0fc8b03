// The SPort passthrough's outside input, both ways it arrives: SPort bus
// bytes (polls and uplink packets, through the receive parser into the
// uplink queue) and FPort uplink packets (set_telem_data), each followed
// by the I/O thread's step (MAVlite decoder, handler over fake parameters
// and vehicle, replies into the transmit queue) and downlink fetches.
// The first byte picks the mode and the fetch sizes. Traps on a queue
// past its capacity, a fetch that fills more packets than asked, a reply
// frame that is not 0x32 or a written SPort frame longer than 16 bytes.

#include "gcs/frsky/HK_Frsky_SPort_Passthrough.hpp"
#include "hal/Empty/Empty_UARTDriver.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

class FuzzState final : public HK_RCTelemetryState {
public:
    uint32_t now_ms = 0;
    bool is_armed = false;
    float cruise = 2.0f;
    float bootcnt = 7.0f;

    uint32_t millis() override { return now_ms; }
    bool armed() override { return is_armed; }
    uint32_t rc_options() override { return 0; }
    bool rc_input_port_assigned() override { return true; }
    const char *firmware_string() override { return "Halvtrak V4.5.7 (fuzz)"; }
    const char *frame_string() override { return nullptr; }
    bool sensor_flags(uint32_t &p, uint32_t &e, uint32_t &h) override
    {
        p = e = 0xFFFFFFFFu;
        h = 0;
        return true;
    }
    Variances variances() override
    {
        Variances v;
        v.valid = true;
        v.velocity = 1.0f;
        return v;
    }
    float heading_deg() override { return 0.0f; }
    float baro_altitude_m() override { return 0.0f; }
    Battery battery() override { return Battery{12.0f, true, 3.0f, true, 100.0f, 3300}; }
    float board_voltage_v() override { return 5.0f; }
    Gps gps() override { return Gps{}; }
    Home home() override { return Home{}; }
    GhostLink ghost_link() override { return GhostLink{}; }
    void send_text(uint8_t, const char *text) override
    {
        if (strlen(text) > 50) {
            __builtin_trap();
        }
    }
    Status status() override
    {
        Status s;
        s.initialised = true;
        return s;
    }
    uint8_t battery_count() override { return 2; }
    bool param_get(const char *name, float &value) override
    {
        if (strlen(name) > HK_Frsky_MAVlite_Message::MAX_STRING) {
            __builtin_trap();
        }
        if (strcmp(name, "CRUISE_SPEED") == 0) {
            value = cruise;
            return true;
        }
        if (strcmp(name, "STAT_BOOTCNT") == 0) {
            value = bootcnt;
            return true;
        }
        return false;
    }
    ParamResult param_set(const char *name, float value) override
    {
        if (strcmp(name, "CRUISE_SPEED") == 0) {
            cruise = value;
            return ParamResult::OK;
        }
        return strcmp(name, "STAT_BOOTCNT") == 0 ? ParamResult::DENIED : ParamResult::NOT_FOUND;
    }
    bool set_mode(uint8_t mode) override { return mode < 16; }
    bool fence_present() override { return true; }
};

class FuzzPort final : public Empty::UARTDriver {
public:
    const uint8_t *in = nullptr;
    size_t left = 0;
    uint32_t txspace() override { return 1024; }

protected:
    size_t _write(const uint8_t *, size_t size) override
    {
        if (size > HK_Frsky_SPort::MAX_FRAME_BYTES) {
            __builtin_trap();
        }
        return size;
    }
    ssize_t _read(uint8_t *buffer, uint16_t count) override
    {
        const size_t n = left < count ? left : count;
        memcpy(buffer, in, n);
        in += n;
        left -= n;
        return ssize_t(n);
    }
    uint32_t _available() override { return uint32_t(left > 64 ? 64 : left); }
};

void check_queues(HK_Frsky_SPort_Passthrough &pass)
{
    if (pass.rx_queue().size() > HK_Frsky_PacketQueue::CAPACITY ||
        pass.tx_queue().size() > HK_Frsky_PacketQueue::CAPACITY) {
        __builtin_trap();
    }
}

// A board without drivers: the passthrough is driven by hand, never
// through a thread or a port of the board.
class NoBoard final : public HK_HAL::HAL {
public:
    NoBoard()
        : HK_HAL::HAL(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, NO_PORTS)
    {
    }
    void run(int, char *const[], Callbacks *) const override {}

private:
    static HK_HAL::UARTDriver *const NO_PORTS[HK_HAL::HAL::NUM_SERIAL_PORTS];
};
HK_HAL::UARTDriver *const NoBoard::NO_PORTS[HK_HAL::HAL::NUM_SERIAL_PORTS] = {};

NoBoard &no_board()
{
    static NoBoard board;
    return board;
}

} // namespace

const HK_HAL::HAL &HK_HAL::get_HAL()
{
    return no_board();
}
HK_HAL::HAL &HK_HAL::get_HAL_mutable()
{
    return no_board();
}
uint64_t HK_HAL::micros64()
{
    return 0;
}
void HK_HAL::panic(const char *, ...)
{
    __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t mode = data[0];
    data++;
    size--;
    FuzzState state;
    state.is_armed = (mode & 0x80) != 0;
    HK_Frsky_Parameters params;
    if (mode & 0x01) {
        // An SPort bus on a port.
        FuzzPort port;
        port.in = data;
        port.left = size;
        HK_Frsky_SPort_Passthrough pass(&port, state, params, false);
        pass.setup();
        while (port.left > 0) {
            state.now_ms += 3;
            pass.send();
            pass.process_rx_queue();
            check_queues(pass);
        }
        return 0;
    }
    // An FPort receiver: 7-byte records (frame, appid, data), then a fetch.
    HK_Frsky_SPort_Passthrough pass(nullptr, state, params, true);
    pass.setup();
    const uint8_t max = uint8_t(((mode >> 1) & 0x1F) + 1); // 1..32
    for (size_t i = 0; i + 7 <= size; i += 7) {
        const uint8_t *r = &data[i];
        (void)pass.set_telem_data(r[0], uint16_t(r[1] | r[2] << 8),
                                  uint32_t(r[3]) | uint32_t(r[4]) << 8 | uint32_t(r[5]) << 16 |
                                      uint32_t(r[6]) << 24);
        pass.process_rx_queue();
        check_queues(pass);
        state.now_ms += 7;
        HK_Frsky_Backend::sport_packet_t out[33];
        memset(out, 0xA5, sizeof(out));
        uint8_t count = 0;
        (void)pass.get_telem_data(out, count, max);
        if (count > max || out[max].sensor != 0xA5) {
            __builtin_trap();
        }
        for (uint8_t k = 0; k < count; k++) {
            if (out[k].frame != 0x10 && out[k].frame != 0x32) {
                __builtin_trap();
            }
        }
        check_queues(pass);
    }
    return 0;
}
