#pragma once
// HK_RCProtocol: the RC protocol front end. It owns one decoder per
// supported protocol, feeds every enabled decoder with what the receiver
// delivers until one produces valid frames, locks onto that one and hands
// its channels, RSSI and link quality to the board's RC input driver.
//
// Input comes as pulse widths from the RC input pin (process_pulse), as
// bytes from an added serial port whose protocol is RC input (read here,
// in new_input), or as DroneCAN messages (HK_RCProtocol_DroneCAN).
//
// Everything runs on the rcin thread; the DroneCAN decoder is fed from the
// CAN thread and guards its own copy.

#include "io/rcprotocol/HK_RCProtocolServices.hpp"

#include <cstdint>

namespace HK_HAL {
class UARTDriver;
}

class HK_RCProtocol_Backend;
class HK_RCProtocol_DroneCAN;

class HK_RCProtocol {
public:
    enum rcprotocol_t : uint8_t {
        PPM = 0,
        IBUS = 1,
        SBUS = 2,
        SBUS_NI = 3,
        DSM = 4,
        SUMD = 5,
        SRXL = 6,
        SRXL2 = 7,
        CRSF = 8,
        ST24 = 9,
        FPORT = 10,
        FPORT2 = 11,
        FASTSBUS = 12,
        DRONECAN = 13,
        GHST = 14,
        NONE = 15,
    };

    // One serial configuration of the added port's scan.
    struct SerialConfig {
        uint32_t baud;
        uint8_t parity; // 0 none, 2 even
        uint8_t stop_bits;
        bool invert_rx;
    };
    static constexpr uint8_t NUM_SERIAL_CONFIGS = 6;
    static const SerialConfig SERIAL_CONFIGS[NUM_SERIAL_CONFIGS];

    // services borrowed for the front end's life.
    explicit HK_RCProtocol(HK_RCProtocolServices &services) : _services(services) {}
    ~HK_RCProtocol();
    HK_RCProtocol(const HK_RCProtocol &) = delete;
    HK_RCProtocol &operator=(const HK_RCProtocol &) = delete;

    // Creates the fifteen decoders (start-up; later calls do nothing).
    // Stops the system through services().panic() when a singleton decoder
    // exists twice.
    void init();

    void process_pulse(uint32_t width_high_us, uint32_t width_low_us);
    void process_byte(uint8_t byte, uint32_t baud);
    void process_handshake(uint32_t baud);
    // True once per new locked frame; polls the added port first.
    bool new_input();

    uint8_t num_channels() const;
    // Copies at most 18 values.
    void read(uint16_t *values, uint8_t n) const;
    int16_t get_RSSI() const;
    int16_t get_rx_link_quality() const;
    void start_bind();

    // Name text of the locked protocol, or null.
    const char *protocol_name() const { return protocol_name_from_protocol(_detected_protocol); }
    static const char *protocol_name_from_protocol(uint8_t protocol);
    rcprotocol_t protocol_detected() const { return rcprotocol_t(_detected_protocol); }
    bool locked_from_serial() const { return _detected_with_bytes; }

    // The first port whose protocol is RC input (kept, not owned); its flow
    // control is switched off.
    void add_uart(HK_HAL::UARTDriver *uart);
    HK_HAL::UARTDriver *get_added_uart() const { return _added.uart; }
    // Current index of the port's scan.
    uint8_t added_config_index() const { return _added.config_index; }
    // µs since the added port's last received byte (large without one).
    uint32_t added_uart_rx_age_us();
    // True when p is the locked protocol and it came from the added port,
    // which decoders need before they answer.
    bool is_locked_on_port(rcprotocol_t p) const
    {
        return _detected_protocol == p && _detected_with_bytes && _added.uart != nullptr;
    }

    bool protocol_enabled(rcprotocol_t p) const;
    HK_RCProtocolServices &services() { return _services; }
    HK_RCProtocol_Backend *backend(rcprotocol_t p) const
    {
        return p < NONE ? _backends[p] : nullptr;
    }
    HK_RCProtocol_DroneCAN *dronecan() const;

private:
    static bool requires_3_frames(uint8_t p);
    bool should_search(uint32_t now_ms) const;
    void refresh_mask();
    void lock(uint8_t p, bool from_bytes, bool new_frame, uint32_t now_ms);
    void check_added_uart();
    void open_added_uart();

    HK_RCProtocolServices &_services;
    HK_RCProtocol_Backend *_backends[NONE] = {};
    uint8_t _detected_protocol = NONE;
    bool _new_frame_flag = false;
    uint32_t _last_frame_ms = 0;
    bool _detected_with_bytes = false;
    uint32_t _mask = 1;
    struct {
        HK_HAL::UARTDriver *uart = nullptr;
        bool opened = false;
        uint32_t last_config_change_ms = 0;
        uint8_t config_index = 0;
    } _added;
};
