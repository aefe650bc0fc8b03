#pragma once
// HK_Frsky_Backend: what the FrSky telemetry protocols share: the serial
// port and its thread ("FrSky", 1 ms steps), and the navigation values
// both protocols send, computed from the vehicle state (altitude above
// home, vertical speed, GPS position as degrees-and-minutes, speed,
// heading). HK_Frsky_D and HK_Frsky_SPort derive it.
//
// The port is borrowed from the serial manager (lives as long as the
// program); the state too. The thread is the only caller of send().

#include "gcs/rctelem/HK_RCTelemetryState.hpp"
#include "hal/UARTDriver.hpp"

#include <cstdint>

class HK_Frsky_Backend {
public:
    // An SPort packet as the FPort decoders exchange them.
    struct sport_packet_t {
        uint8_t sensor;
        uint8_t frame;
        uint16_t appid;
        uint32_t data;
    };

    HK_Frsky_Backend(HK_HAL::UARTDriver *port, HK_RCTelemetryState &state);
    virtual ~HK_Frsky_Backend() = default;
    HK_Frsky_Backend(const HK_Frsky_Backend &) = delete;
    HK_Frsky_Backend &operator=(const HK_Frsky_Backend &) = delete;

    // Starts the port's thread. False when it cannot be started (the
    // front end then drops the backend).
    virtual bool init() { return init_serial_port(); }
    // One step of the protocol (the thread, every 1 ms).
    virtual void send() = 0;
    virtual uint32_t initial_baud() const { return 57600; }
    virtual bool get_telem_data(sport_packet_t *packets, uint8_t &count, uint8_t max)
    {
        (void)packets;
        (void)max;
        count = 0;
        return false;
    }
    virtual bool set_telem_data(uint8_t frame, uint16_t appid, uint32_t data)
    {
        (void)frame;
        (void)appid;
        (void)data;
        return false;
    }
    // Uplink work of the I/O thread (nothing unless the protocol has an
    // uplink).
    virtual void process_rx_queue() {}
    virtual void queue_text_message(uint8_t severity, const char *text)
    {
        (void)severity;
        (void)text;
    }

    // Navigation values (tests read them after the calc calls).
    void calc_nav_alt();
    void calc_gps_position();
    int32_t vario_cm_s() const { return _vario_cm_s; }
    uint16_t alt_nav_meters() const { return _alt_nav_meters; }
    uint16_t alt_nav_cm() const { return _alt_nav_cm; }
    uint16_t latdddmm() const { return _latdddmm; }
    uint16_t latmmmm() const { return _latmmmm; }
    char lat_ns() const { return _lat_ns; }
    uint16_t londddmm() const { return _londddmm; }
    uint16_t lonmmmm() const { return _lonmmmm; }
    char lon_ew() const { return _lon_ew; }
    uint16_t alt_gps_meters() const { return _alt_gps_meters; }
    uint16_t alt_gps_cm() const { return _alt_gps_cm; }
    int16_t speed_in_meter() const { return _speed_in_meter; }
    uint16_t speed_in_centimeter() const { return _speed_in_centimeter; }
    uint16_t yaw_deg() const { return _yaw_deg; }

protected:
    bool init_serial_port();

    HK_HAL::UARTDriver *_port;
    HK_RCTelemetryState &_state;

private:
    void loop();
    static void to_ddmm(int32_t value_e7, uint16_t &dddmm, uint16_t &mmmm);

    int32_t _vario_cm_s = 0;
    uint16_t _alt_nav_meters = 0;
    uint16_t _alt_nav_cm = 0;
    uint16_t _latdddmm = 0;
    uint16_t _latmmmm = 0;
    char _lat_ns = 'N';
    uint16_t _londddmm = 0;
    uint16_t _lonmmmm = 0;
    char _lon_ew = 'E';
    uint16_t _alt_gps_meters = 0;
    uint16_t _alt_gps_cm = 0;
    int16_t _speed_in_meter = 0;
    uint16_t _speed_in_centimeter = 0;
    uint16_t _yaw_deg = 0;
};
