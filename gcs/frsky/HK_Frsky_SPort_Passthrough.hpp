#pragma once
// HK_Frsky_SPort_Passthrough: the rich SPort telemetry. On a few polled
// sensor ids it answers with one of 17 packet kinds (status text chunks,
// attitude, GPS, battery, home, parameters, MAVlite replies and more),
// chosen by the RC-link telemetry's weighted fair queue; on the uplink id
// it takes the transmitter's MAVlite packets, which the I/O thread turns
// into messages for HK_Frsky_MAVliteHandler and whose replies wait in a
// transmit queue.
//
// Two ways to run: on its own serial port and "FrSky" thread (serial
// protocol 10), or without a port on external data, where the FPort
// decoders fetch packets (get_telem_data) and hand uplink packets in
// (set_telem_data).
//
// Threads: the FrSky thread or the FPort decoder's thread builds downlink
// packets; the I/O thread runs process_rx_queue. Both packet queues and
// the text queue have their own locks. The state and the parameters are
// borrowed and outlive the object.

#include "gcs/frsky/HK_Frsky_MAVliteCodec.hpp"
#include "gcs/frsky/HK_Frsky_MAVliteHandler.hpp"
#include "gcs/frsky/HK_Frsky_PacketQueue.hpp"
#include "gcs/frsky/HK_Frsky_Parameters.hpp"
#include "gcs/frsky/HK_Frsky_SPort.hpp"
#include "gcs/frsky/HK_Frsky_SPortParser.hpp"
#include "gcs/rctelem/HK_RCTelemetry.hpp"

class HK_Frsky_SPort_Passthrough : public HK_Frsky_SPort, public HK_RCTelemetry {
public:
    // Packet kinds, in scheduler order.
    enum PacketKind : uint8_t {
        TEXT = 0,
        ATTITUDE = 1,
        GPS_LAT = 2,
        GPS_LON = 3,
        VEL_YAW = 4,
        VEHICLE_STATUS = 5,
        GPS_STATUS = 6,
        HOME = 7,
        BATT_2 = 8,
        BATT_1 = 9,
        PARAM = 10,
        RPM = 11,
        RESERVED = 12,
        MAV = 13,
        TERRAIN = 14,
        WIND = 15,
        WAYPOINT = 16,
        NUM_KINDS = 17,
    };
    static constexpr uint8_t UPLINK_FRAME = 0x30;
    static constexpr uint8_t UPLINK_FRAME_READ = 0x31;
    // External data: up to this many packets a call are chosen by the
    // scheduler; more asks every kind once.
    static constexpr uint8_t EXTERNAL_SCHEDULED_MAX = 16;
    // Uplink packets handled per I/O-thread call.
    static constexpr uint8_t RX_PACKETS_PER_CALL = 7;

    // port: the SPort port (null in external-data mode).
    HK_Frsky_SPort_Passthrough(HK_HAL::UARTDriver *port, HK_RCTelemetryState &state,
                               const HK_Frsky_Parameters &params, bool use_external_data);

    // The telemetry's init (firmware text, scheduler, sensor ids), then
    // the port's thread unless on external data. False when the thread
    // cannot be started. The front end registers process_rx_queue with
    // the I/O thread.
    bool init() override;
    // init without the port's thread: the telemetry's init (firmware
    // text, scheduler) and the sensor ids.
    void setup();
    void send() override;
    bool get_telem_data(sport_packet_t *packets, uint8_t &count, uint8_t max) override;
    bool set_telem_data(uint8_t frame, uint16_t appid, uint32_t data) override;
    void queue_text_message(uint8_t severity, const char *text) override
    {
        queue_message(severity, text);
    }
    // Encodes a MAVlite reply into the transmit queue; false when the
    // queue has no room for all its packets.
    bool send_message(const HK_Frsky_MAVlite_Message &msg);
    // The I/O thread's step: up to 7 uplink packets into the decoder; a
    // completed message goes to the handler, whose reply is queued.
    void process_rx_queue() override;

    // The 32-bit data of a packet kind from the current state (no side
    // effects except the rotations of kinds PARAM and VEL_YAW).
    uint32_t calc_attitude();
    uint32_t calc_velandyaw();
    uint32_t calc_vehicle_status();
    uint32_t calc_gps_status();
    uint32_t calc_home();
    uint32_t calc_batt(uint8_t instance);
    uint32_t calc_param();
    uint32_t calc_rpm();
    uint32_t calc_wind();
    uint32_t calc_waypoint();

    // Sensor ids from the parameters (0xFF when off).
    uint8_t uplink_sensor_id() const { return _uplink_id; }
    uint8_t downlink_sensor_id() const { return _dnlink_id; }
    uint8_t downlink1_sensor_id() const { return _dnlink1_id; }
    uint8_t downlink2_sensor_id() const { return _dnlink2_id; }
    // The sensor id of a FRSKY_ id parameter: 0xFF for a negative value.
    static uint8_t sensor_id_of(int8_t physical);

    HK_Frsky_PacketQueue &rx_queue() { return _rx_queue; }
    HK_Frsky_PacketQueue &tx_queue() { return _tx_queue; }

protected:
    void send_sport_frame(uint8_t frame, uint16_t appid, uint32_t data) override;
    void setup_wfq_scheduler() override;
    bool get_next_msg_chunk() override;
    bool is_packet_ready(uint8_t packet, bool queue_empty) override;
    void process_packet(uint8_t packet) override;
    void adjust_packet_weight(bool queue_empty) override;

private:
    void build_text_chunk();
    uint8_t chunk_repeats() const;
    uint32_t next_gps_coordinate();

    HK_RCTelemetryState &_st;
    const HK_Frsky_Parameters &_params;
    const bool _use_external_data;

    uint8_t _uplink_id = 0xFF;
    uint8_t _dnlink_id = 0xFF;
    uint8_t _dnlink1_id = 0xFF;
    uint8_t _dnlink2_id = 0xFF;
    uint8_t _last_polled_id = 0xFF;

    // External data: the packet send_sport_frame prepared.
    sport_packet_t _prepared{};
    bool _prepared_valid = false;
    uint8_t _mav_repeats = 0;

    uint8_t _last_byte = 0;
    uint8_t _byte_before_last = 0;
    HK_Frsky_SPortParser _parser;

    HK_Frsky_PacketQueue _rx_queue;
    HK_Frsky_PacketQueue _tx_queue;

    // The text being sent in chunks.
    Text _text{};
    uint8_t _char_index = 0;
    uint32_t _chunk = 0;
    uint8_t _chunk_sent = 0;
    bool _chunk_is_last = false;

    uint8_t _param_step = 0;
    bool _lat_next = true;
    uint32_t _saved_coordinate = 0;
    bool _coordinate_pending = false;
    bool _speed_toggle = false;

    HK_Frsky_MAVliteCodec _decoder;
    HK_Frsky_MAVlite_Message _rx_msg;
    HK_Frsky_MAVliteHandler _handler;
};
