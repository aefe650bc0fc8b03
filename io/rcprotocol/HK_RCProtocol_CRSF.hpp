#pragma once
// HK_RCProtocol_CRSF: CRSF frames on the added port at 416666, 1000000 or
// 2000000 baud: 0xC8, length (2..62: type, payload, CRC), type, payload,
// CRC-8/DVB-S2 over type and payload. Decodes packed channels (0x16),
// subset channels (0x17) and link statistics (0x14, 0x1C, 0x1D). Never
// failsafe: a lost link stops the channel frames. Sends nothing back.
//
// One instance only (a second stops the system).

#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"

class HK_RCProtocol_CRSF : public HK_RCProtocol_Backend {
public:
    static constexpr uint8_t FRAME_MAX = 64;
    static constexpr uint8_t MAX_CHANNELS = 24;

    explicit HK_RCProtocol_CRSF(HK_RCProtocol &frontend);
    ~HK_RCProtocol_CRSF() override;

    void process_byte(uint8_t byte, uint32_t baud) override;
    void process_handshake(uint32_t baud) override;
    void update() override;
    bool is_rx_active() const override;

    // RSSI from a positive uplink dBm value, 0..255.
    static int16_t rssi_from_dbm(uint8_t dbm);

private:
    void check_buffer(uint32_t now_us);
    bool decode_frame(uint32_t now_us);
    void decode_link_statistics(const uint8_t *payload);
    void decode_subset(const uint8_t *payload, uint8_t length);

    uint8_t _buf[FRAME_MAX] = {};
    uint8_t _len = 0;
    uint32_t _start_frame_us = 0;
    uint32_t _last_frame_us = 0;
    uint32_t _last_rx_frame_ms = 0;
    uint32_t _frames_ever = 0;
    uint16_t _channels[MAX_CHANNELS] = {};
    int16_t _rssi = -1;
    int16_t _link_quality = -1;
    bool _lq_as_rssi = false;
};
