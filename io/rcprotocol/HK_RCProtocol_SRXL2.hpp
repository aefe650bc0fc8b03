#pragma once
// HK_RCProtocol_SRXL2: SRXL2 on the added port at 115200 8N1, through our
// SRXL2 bus library (platform/srxl2): this decoder frames packets (0xA6,
// type, length up to 80), hands them to the library, and gives the
// library the port and the clock. The library answers the bus master
// (handshake, telemetry slots) and reports channel data back here.
//
// One instance only (a second stops the system).

#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"

struct SrxlChannelData;
struct SrxlVtxData;

class HK_RCProtocol_SRXL2 : public HK_RCProtocol_Backend {
public:
    static constexpr uint8_t MAX_FRAME_BYTES = 80;

    explicit HK_RCProtocol_SRXL2(HK_RCProtocol &frontend);
    ~HK_RCProtocol_SRXL2() override;

    void process_byte(uint8_t byte, uint32_t baud) override;
    void process_handshake(uint32_t baud) override;
    void update() override;
    void start_bind() override;

    static HK_RCProtocol_SRXL2 *get_singleton();

    // Library callbacks, forwarded by the free functions.
    void change_baud_rate(uint32_t baud);
    void send_on_uart(const uint8_t *bytes, uint8_t length);
    void capture_scaled_input(const SrxlChannelData &data, bool in_failsafe);
    void on_vtx(const SrxlVtxData &vtx);

private:
    void frame_complete();
    void init_library(uint8_t device_id);

    uint8_t _buf[MAX_FRAME_BYTES] = {};
    uint8_t _ofs = 0;
    uint8_t _frame_len = 0;
    uint32_t _frame_start_us = 0;
    bool _library_ready = false;
    uint32_t _last_run_ms = 0;
    uint32_t _handshake_start_ms = 0;
    uint32_t _last_handshake_ms = 0;
    bool _handshake_started = false;
    bool _handshake_run = false;
    bool _forcing = false;
    bool _channels_new = false;
    bool _in_failsafe = false;
    int16_t _rssi = -1;
    uint16_t _values[MAX_RCIN_CHANNELS] = {};
};
