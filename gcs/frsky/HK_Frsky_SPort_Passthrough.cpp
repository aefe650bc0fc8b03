/*
 * Turns the vehicle state into 32-bit SPort words and sends one when the receiver polls a downlink
 * id. send reads the port, queues uplink packets and, on a fresh poll, runs the scheduler;
 * process_packet then builds the chosen kind's word and passes it to send_sport_frame. On external
 * data the same path ends in _prepared, which get_telem_data collects. process_rx_queue decodes
 * uplink packets and puts replies into _tx_queue, which the MAV kind drains. setup has to run
 * first, since it prepares the scheduler and the sensor ids.
 */
#include "gcs/frsky/HK_Frsky_SPort_Passthrough.hpp"

#include <cmath>

namespace {
// Application ids.
constexpr uint16_t TEXT_ID = 0x5000;
constexpr uint16_t VEHICLE_STATUS_ID = 0x5001;
constexpr uint16_t GPS_STATUS_ID = 0x5002;
constexpr uint16_t BATT_1_ID = 0x5003;
constexpr uint16_t HOME_ID = 0x5004;
constexpr uint16_t VEL_YAW_ID = 0x5005;
constexpr uint16_t ATTITUDE_ID = 0x5006;
constexpr uint16_t PARAM_ID = 0x5007;
constexpr uint16_t BATT_2_ID = 0x5008;
constexpr uint16_t RPM_ID = 0x500A;
constexpr uint16_t WIND_ID = 0x500C;
constexpr uint16_t WAYPOINT_ID = 0x500D;
constexpr uint16_t GPS_LONG_LATI_ID = 0x0800;

constexpr uint16_t RX_PER_STEP = 1024;
// Transmit space the port needs for one stuffed frame and its margin.
constexpr uint32_t MIN_TXSPACE = 19;

// Weight and minimum period (ms) of each kind as set up.
struct Kind {
    uint32_t weight_ms;
    uint32_t min_period_ms;
};
// The row number is the PacketKind value, because setup_wfq_scheduler adds the rows in this order;
// moving a row would give its weight and period to another kind.
const Kind KINDS[HK_Frsky_SPort_Passthrough::NUM_KINDS] = {
    {35, 28},     // text
    {50, 38},     // attitude
    {550, 280},   // GPS coordinate
    {550, 280},   // the other coordinate
    {400, 250},   // velocity and yaw
    {700, 500},   // autopilot status
    {700, 500},   // GPS status
    {400, 500},   // home
    {1300, 500},  // battery 2
    {1300, 500},  // battery 1
    {1700, 1000}, // parameters
    {300, 330},   // RPM
    {5000, 200},  // reserved
    {35, 25},     // MAVlite
    {700, 500},   // terrain
    {700, 500},   // wind
    {750, 500},   // waypoint
};

// Parameter packet ids after the first (id 0).
constexpr uint8_t PARAM_FRAME_TYPE_FIRST = 0;
constexpr uint8_t PARAM_FRAME_TYPE = 1;
constexpr uint8_t PARAM_BATT1_CAPACITY = 4;
constexpr uint8_t PARAM_BATT2_CAPACITY = 5;
constexpr uint8_t PARAM_TELEMETRY_FEATURES = 6;
const uint8_t PARAM_ROTATION[] = {PARAM_BATT1_CAPACITY, PARAM_BATT2_CAPACITY,
                                  PARAM_TELEMETRY_FEATURES, PARAM_FRAME_TYPE};

// NaN gives 0 and values beyond 2.0e9 either way are held there, inside the int32_t limit of
// 2147483647, because converting an out-of-range float to an integer is undefined.
int32_t round_i32(float v)
{
    if (std::isnan(v)) {
        return 0;
    }
    if (v > 2.0e9f) {
        return 2000000000;
    }
    if (v < -2.0e9f) {
        return -2000000000;
    }
    return int32_t(lroundf(v));
}

uint32_t prep(float v, uint8_t digits, uint8_t power)
{
    return HK_Frsky_SPort::prep_number(round_i32(v), digits, power);
}

float clampf(float v, float lo, float hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}
} // namespace

HK_Frsky_SPort_Passthrough::HK_Frsky_SPort_Passthrough(HK_HAL::UARTDriver *port,
                                                       HK_RCTelemetryState &state,
                                                       const HK_Frsky_Parameters &params,
                                                       bool use_external_data)
    : HK_Frsky_SPort(port, state), HK_RCTelemetry(state), _st(state), _params(params),
      _use_external_data(use_external_data), _rx_queue(state.new_semaphore()),
      _tx_queue(state.new_semaphore()), _handler(state)
{
}

// send and is_packet_ready test for 0xFF before they match a downlink id, so one that is off does
// not answer a 0xFF byte on the bus.
uint8_t HK_Frsky_SPort_Passthrough::sensor_id_of(int8_t physical)
{
    return physical < 0 ? 0xFF : calc_sensor_id(uint8_t(physical));
}

bool HK_Frsky_SPort_Passthrough::init()
{
    setup();
    if (_use_external_data) {
        return true;
    }
    return init_serial_port();
}

void HK_Frsky_SPort_Passthrough::setup()
{
    (void)HK_RCTelemetry::init();
    _uplink_id = sensor_id_of(_params.uplink_id.get());
    _dnlink_id = sensor_id_of(_params.dnlink_id.get());
    _dnlink1_id = sensor_id_of(_params.dnlink1_id.get());
    _dnlink2_id = sensor_id_of(_params.dnlink2_id.get());
}

void HK_Frsky_SPort_Passthrough::setup_wfq_scheduler()
{
    for (const Kind &k : KINDS) {
        add_scheduler_entry(k.weight_ms, k.min_period_ms);
    }
}

// Shifts link time to the kinds that have something to send. An empty queue's kind gets 5000,
// which puts it far back; waiting replies get 30, ahead of text at 45 and attitude at 80. With
// both queues empty attitude gets 45 and takes up the free time.
void HK_Frsky_SPort_Passthrough::adjust_packet_weight(bool queue_empty)
{
    if (_tx_queue.empty()) {
        set_weight(MAV, 5000);
        if (queue_empty) {
            set_weight(TEXT, 5000);
            set_weight(ATTITUDE, 45);
        } else {
            set_weight(TEXT, 45);
            set_weight(ATTITUDE, 80);
        }
    } else {
        set_weight(MAV, 30);
        set_weight(TEXT, queue_empty ? 5000 : 45);
        set_weight(ATTITUDE, 80);
    }
}

bool HK_Frsky_SPort_Passthrough::is_packet_ready(uint8_t packet, bool queue_empty)
{
    switch (packet) {
    case TEXT:
        return !queue_empty;
    case GPS_LAT:
        // Coordinates go out on the first downlink id alone, so a port with that id off sends
        // none; external data has no polled id to compare.
        return _use_external_data || (_dnlink_id != 0xFF && _last_polled_id == _dnlink_id);
    case GPS_LON:
        // Only the coordinate its pair stored: before that it would send 0
        // (a position on the equator).
        return _coordinate_pending &&
               (_use_external_data || (_dnlink_id != 0xFF && _last_polled_id == _dnlink_id));
    case VEHICLE_STATUS:
        return _st.status().initialised;
    case BATT_2:
        return _st.battery_count() > 1;
    case RPM:
        return _st.rpm_instances() > 0;
    case RESERVED:
    case TERRAIN:
        return false;
    case MAV:
        return !_tx_queue.empty();
    case WIND: {
        HK_RCTelemetryState::Wind w;
        return _st.wind(w);
    }
    case WAYPOINT: {
        uint16_t index = 0;
        float distance_m = 0.0f, bearing_deg = 0.0f;
        return _st.waypoint(index, distance_m, bearing_deg) && index >= 1 && index <= 65534;
    }
    default:
        return true;
    }
}

void HK_Frsky_SPort_Passthrough::process_packet(uint8_t packet)
{
    switch (packet) {
    case TEXT:
        if (get_next_msg_chunk()) {
            send_sport_frame(FRAME_DATA, TEXT_ID, _chunk);
        }
        break;
    case ATTITUDE:
        send_sport_frame(FRAME_DATA, ATTITUDE_ID, calc_attitude());
        break;
    case GPS_LAT: {
        // next_gps_coordinate runs twice in this case, so _lat_next ends where it began and the
        // first half is the latitude each time. The longitude is stored now, so the halves belong
        // to nearly the same moment however late GPS_LON goes out.
        send_sport_frame(FRAME_DATA, GPS_LONG_LATI_ID, next_gps_coordinate());
        // The other coordinate goes next: its entry is made older than
        // this one's by far more than any weight.
        _saved_coordinate = next_gps_coordinate();
        _coordinate_pending = true;
        set_last_sent(GPS_LON, entry(GPS_LAT).last_sent_ms - 10000U);
        break;
    }
    case GPS_LON:
        send_sport_frame(FRAME_DATA, GPS_LONG_LATI_ID, _saved_coordinate);
        _coordinate_pending = false;
        break;
    case VEL_YAW:
        send_sport_frame(FRAME_DATA, VEL_YAW_ID, calc_velandyaw());
        break;
    case VEHICLE_STATUS:
        send_sport_frame(FRAME_DATA, VEHICLE_STATUS_ID, calc_vehicle_status());
        break;
    case GPS_STATUS:
        send_sport_frame(FRAME_DATA, GPS_STATUS_ID, calc_gps_status());
        break;
    case HOME:
        send_sport_frame(FRAME_DATA, HOME_ID, calc_home());
        break;
    case BATT_2:
        send_sport_frame(FRAME_DATA, BATT_2_ID, calc_batt(1));
        break;
    case BATT_1:
        send_sport_frame(FRAME_DATA, BATT_1_ID, calc_batt(0));
        break;
    case PARAM:
        send_sport_frame(FRAME_DATA, PARAM_ID, calc_param());
        break;
    case RPM:
        send_sport_frame(FRAME_DATA, RPM_ID, calc_rpm());
        break;
    case MAV: {
        sport_packet_t p{};
        // peek leaves the packet queued so that a repeat finds it again. On external data the
        // first pass counts to 1 and leaves, the second counts to 2 and pops; on a port the packet
        // is popped after one send.
        if (!_tx_queue.peek(p)) {
            break;
        }
        send_sport_frame(p.frame, p.appid, p.data);
        // Through an FPort receiver each packet goes twice: the link
        // drops more than an SPort bus.
        if (_use_external_data && ++_mav_repeats < 2) {
            break;
        }
        _mav_repeats = 0;
        _tx_queue.pop();
        break;
    }
    case WIND:
        send_sport_frame(FRAME_DATA, WIND_ID, calc_wind());
        break;
    case WAYPOINT:
        send_sport_frame(FRAME_DATA, WAYPOINT_ID, calc_waypoint());
        break;
    default:
        break;
    }
}

uint32_t HK_Frsky_SPort_Passthrough::next_gps_coordinate()
{
    const HK_RCTelemetryState::Gps g = _st.gps();
    const bool lon = !_lat_next;
    _lat_next = !_lat_next;
    return calc_gps_latlng(lon ? g.lon_e7 : g.lat_e7, lon);
}

// Lets process_packet work the same way in both modes. On external data the packet is only kept,
// and a second call before get_telem_data collects it would overwrite it.
void HK_Frsky_SPort_Passthrough::send_sport_frame(uint8_t frame, uint16_t appid, uint32_t data)
{
    if (_use_external_data) {
        _prepared = sport_packet_t{0, frame, appid, data};
        _prepared_valid = true;
        return;
    }
    HK_Frsky_SPort::send_sport_frame(frame, appid, data);
}

// Answers only when the two newest bytes read are 0x7E and a downlink id. Older polls in a backlog
// go to the parser but get no answer, since their reply slot has passed and another sensor may be
// sending.
void HK_Frsky_SPort_Passthrough::send()
{
    if (_port == nullptr || _port->txspace() < MIN_TXSPACE) {
        return;
    }
    uint32_t n = _port->available();
    if (n == 0) {
        return;
    }
    if (n > RX_PER_STEP) {
        n = RX_PER_STEP;
    }
    bool got = false;
    for (uint32_t i = 0; i < n; i++) {
        const int16_t c = _port->read();
        if (c < 0) {
            break;
        }
        got = true;
        // Both bytes are kept between calls, so a poll split over two reads, with 0x7E ending one
        // and the id starting the next, is still recognised.
        _byte_before_last = _last_byte;
        _last_byte = uint8_t(c);
        HK_Frsky_SPortParser::Packet p{};
        if (_parser.process_byte(p, uint8_t(c)) && p.sensor == _uplink_id &&
            p.frame == UPLINK_FRAME) {
            _rx_queue.push_force(sport_packet_t{p.sensor, p.frame, p.appid, p.data});
        }
    }
    if (!got || _byte_before_last != START_STOP) {
        return;
    }
    const uint8_t polled = _last_byte;
    if (polled == 0xFF ||
        (polled != _dnlink_id && polled != _dnlink1_id && polled != _dnlink2_id)) {
        return;
    }
    // Set before the scheduler runs, because is_packet_ready compares it for the coordinates.
    _last_polled_id = polled;
    (void)run_wfq_scheduler(true);
}

// Runs the scheduler with send_sport_frame filling _prepared. Clearing _prepared_valid before each
// try keeps an old packet from being counted again when a kind sends nothing. count is 0 whenever
// the result is false.
bool HK_Frsky_SPort_Passthrough::get_telem_data(sport_packet_t *packets, uint8_t &count,
                                                uint8_t max)
{
    count = 0;
    if (!_use_external_data || packets == nullptr) {
        return false;
    }
    if (max > EXTERNAL_SCHEDULED_MAX) {
        for (uint8_t i = 0; i < NUM_KINDS && count < max; i++) {
            _prepared_valid = false;
            if (process_scheduler_entry(i) && _prepared_valid) {
                packets[count++] = _prepared;
            }
            _prepared_valid = false;
        }
        return count > 0;
    }
    // Each kind at most once a call: a chosen kind is masked off until
    // the call ends.
    const uint32_t mask = disabled_mask();
    uint32_t taken = 0;
    for (uint8_t k = 0; k < max; k++) {
        _prepared_valid = false;
        const uint8_t kind = run_wfq_scheduler(false);
        if (kind == NO_PACKET) {
            break;
        }
        // A kind is masked even if it prepared nothing, so it cannot take a second turn in this
        // call. Choosing kinds 1 and 4 makes taken 0x12.
        taken |= 1u << kind;
        set_disabled_mask(mask | taken);
        if (_prepared_valid) {
            packets[count++] = _prepared;
        }
        _prepared_valid = false;
    }
    // Without this the kinds taken would stay disabled on later calls.
    set_disabled_mask(mask);
    return count > 0;
}

// The sensor is stored as 0, since no id arrives this way. Unlike send, which queues frame 0x30
// alone, this also takes 0x31.
bool HK_Frsky_SPort_Passthrough::set_telem_data(uint8_t frame, uint16_t appid, uint32_t data)
{
    if (!_use_external_data || (frame != UPLINK_FRAME && frame != UPLINK_FRAME_READ)) {
        return false;
    }
    _rx_queue.push_force(sport_packet_t{0, frame, appid, data});
    return true;
}

// The limit given to encode is the smaller of the array's size and the queue's free space, so it
// is not told to write past packets. A result of 0 queues nothing.
bool HK_Frsky_SPort_Passthrough::send_message(const HK_Frsky_MAVlite_Message &msg)
{
    sport_packet_t packets[HK_Frsky_MAVliteCodec::MAX_PACKETS];
    const uint16_t space = _tx_queue.space();
    const uint8_t room = uint8_t(
        space < HK_Frsky_MAVliteCodec::MAX_PACKETS ? space : HK_Frsky_MAVliteCodec::MAX_PACKETS);
    const uint8_t n = HK_Frsky_MAVliteCodec::encode(msg, packets, room);
    return n > 0 && _tx_queue.push_all(packets, n);
}

// Stops at the first completed message and leaves the rest queued, so one call answers at most one
// message.
void HK_Frsky_SPort_Passthrough::process_rx_queue()
{
    for (uint8_t i = 0; i < RX_PACKETS_PER_CALL; i++) {
        sport_packet_t p{};
        if (!_rx_queue.pop(p)) {
            return;
        }
        if (_decoder.decode(p, _rx_msg)) {
            HK_Frsky_MAVlite_Message reply;
            if (_handler.process_message(_rx_msg, reply)) {
                (void)send_message(reply);
            }
            return;
        }
    }
}

// ---- status text chunks

uint8_t HK_Frsky_SPort_Passthrough::chunk_repeats() const
{
    // A repeated chunk can still arrive when one copy is lost. A rate of 15 gives 2 sends, 25
    // gives 3 and 40 gives 4.
    const uint16_t rate = avg_packet_rate();
    const uint8_t extra = rate < 20 ? 0 : (rate < 30 ? 1 : 2);
    return uint8_t(extra + 2);
}

// Packs up to four characters, the first in the highest byte, masked to 7 bits so that the top
// bits stay free. ABCDE gives ABCD, then E and a zero, which ends the text. After exactly four
// characters a second chunk follows that holds only the severity.
void HK_Frsky_SPort_Passthrough::build_text_chunk()
{
    _chunk = 0;
    _chunk_is_last = false;
    for (uint8_t j = 0; j < 4; j++) {
        const uint8_t c = _char_index < TEXT_LEN ? uint8_t(_text.text[_char_index]) : 0;
        _char_index++;
        _chunk |= uint32_t(c & 0x7F) << (24 - 8 * j);
        if (c == 0 || _char_index >= TEXT_LEN) {
            _chunk_is_last = true;
            break;
        }
    }
    if (_chunk_is_last) {
        // The last chunk carries the severity in each byte's top bit.
        const uint8_t sev = _text.severity;
        // Severity 6, binary 110, sets bits 23 and 15 and leaves bit 7 clear.
        _chunk |= uint32_t((sev >> 2) & 1u) << 23;
        _chunk |= uint32_t((sev >> 1) & 1u) << 15;
        _chunk |= uint32_t(sev & 1u) << 7;
    }
}

// Offers the same _chunk chunk_repeats times before building the next; _chunk_sent at 0 marks that
// a new one is due. False means there was no text to start.
bool HK_Frsky_SPort_Passthrough::get_next_msg_chunk()
{
    if (!text_in_progress()) {
        if (!pop_text(_text)) {
            return false;
        }
        set_text_in_progress(true);
        _char_index = 0;
        _chunk_sent = 0;
    }
    if (_chunk_sent == 0) {
        build_text_chunk();
    }
    _chunk_sent++;
    // chunk_repeats may fall while a chunk is being repeated; the comparison still ends it then,
    // where a test for equality could be jumped over.
    if (_chunk_sent >= chunk_repeats()) {
        _chunk_sent = 0;
        if (_chunk_is_last) {
            set_text_in_progress(false);
        }
    }
    return true;
}

// ---- packet data

uint32_t HK_Frsky_SPort_Passthrough::calc_attitude()
{
    float roll_deg = 0.0f, pitch_deg = 0.0f;
    _st.display_roll_pitch_deg(roll_deg, pitch_deg);
    // Steps of 0.2 degree, shifted to be non-negative: a roll of 10 degrees gives (1000 + 18000) x
    // 0.05 = 950. The clamps keep roll within 0 to 1800 for its 11 bits and pitch within 0 to 900
    // for its 10.
    const uint32_t roll =
        uint32_t(round_i32((clampf(roll_deg, -180.0f, 180.0f) * 100.0f + 18000.0f) * 0.05f));
    const uint32_t pitch =
        uint32_t(round_i32((clampf(pitch_deg, -90.0f, 90.0f) * 100.0f + 9000.0f) * 0.05f));
    uint32_t range_cm = 0;
    const uint32_t range = _st.rangefinder_down_cm(range_cm) ? prep(float(range_cm), 3, 1) : 0u;
    return (roll & 0x7FFu) | (pitch & 0x3FFu) << 11 | range << 21;
}

// Ground speed goes out when there is no airspeed. With option bit 0 set the two take turns from
// call to call and bit 28 marks an airspeed; with it clear an airspeed goes out unmarked.
uint32_t HK_Frsky_SPort_Passthrough::calc_velandyaw()
{
    const HK_RCTelemetryState::Nav n = _st.nav();
    uint32_t v = prep(n.climb_m_s * 10.0f, 2, 1) & 0x1FFu;
    float airspeed = 0.0f;
    const bool have_airspeed = _st.airspeed_m_s(airspeed);
    const bool alternate = (_params.options.get() & 1) != 0;
    const bool use_airspeed = have_airspeed && (!alternate || _speed_toggle);
    const float speed = use_airspeed ? airspeed : n.ground_speed_m_s;
    v |= (prep(speed * 10.0f, 2, 1) & 0x1FFu) << 9;
    // The remainder of a negative yaw is negative, so a full turn is added: -9000 becomes 27000,
    // sent as 1350 in steps of 0.2 degree.
    int32_t yaw_cd = n.yaw_cd % 36000;
    if (yaw_cd < 0) {
        yaw_cd += 36000;
    }
    v |= (uint32_t(round_i32(float(yaw_cd) * 0.05f)) & 0x7FFu) << 17;
    if (use_airspeed && alternate) {
        v |= 1u << 28;
    }
    _speed_toggle = !_speed_toggle;
    return v;
}

uint32_t HK_Frsky_SPort_Passthrough::calc_vehicle_status()
{
    const HK_RCTelemetryState::Status s = _st.status();
    uint32_t v = uint32_t(_st.mode_number() + 1) & 0x1Fu;
    v |= uint32_t(s.simple) << 5;
    v |= uint32_t(s.super_simple) << 6;
    v |= uint32_t(s.flying) << 7;
    v |= uint32_t(s.armed) << 8;
    v |= uint32_t(s.battery_failsafe) << 9;
    v |= uint32_t(s.ekf_bad) << 10;
    v |= uint32_t(s.any_failsafe) << 12;
    v |= uint32_t(s.fence_enabled) << 13;
    v |= uint32_t(s.fence_breached) << 14;
    v |= (prep(float(s.throttle_pct) * 0.63f, 2, 0) & 0x7Fu) << 19;
    // 19 to 82 degrees map to 0 to 63, just what six bits hold; 25 degrees is sent as 6.
    v |= (uint32_t(round_i32(clampf(s.imu_temp_c, 19.0f, 82.0f) - 19.0f)) & 0x3Fu) << 26;
    return v;
}

uint32_t HK_Frsky_SPort_Passthrough::calc_gps_status()
{
    const HK_RCTelemetryState::Gps g = _st.gps();
    uint32_t v = g.num_sats > 15 ? 15u : g.num_sats;
    // A status above 3 is split: 5 puts 3 into bits 4-5 and the remaining 2 into bits 14-15.
    v |= uint32_t(g.status > 3 ? 3 : g.status) << 4;
    v |= (prep(float(g.hdop_cm) * 0.1f, 2, 1) & 0x1FFu) << 6;
    if (g.status > 3) {
        v |= (uint32_t(g.status - 3) & 0x3u) << 14;
    }
    v |= (prep(float(g.alt_cm) * 0.1f, 2, 2) & 0x3FFu) << 22;
    return v;
}

uint32_t HK_Frsky_SPort_Passthrough::calc_home()
{
    const HK_RCTelemetryState::Home h = _st.home();
    const HK_RCTelemetryState::Nav n = _st.nav();
    uint32_t v = 0;
    // Without a valid home, distance and bearing stay 0, while the altitude below has its own
    // condition.
    if (h.valid) {
        v |= prep(h.distance_m, 3, 2) & 0x1FFFu;
        v |= (uint32_t(round_i32(float(h.bearing_cd) * 0.00333f)) & 0x7Fu) << 25;
    }
    if (n.has_location && n.has_rel_alt) {
        v |= (prep(n.rel_alt_m * 10.0f, 3, 2) & 0x1FFFu) << 12;
    }
    return v;
}

uint32_t HK_Frsky_SPort_Passthrough::calc_batt(uint8_t instance)
{
    const HK_RCTelemetryState::Battery b = instance == 0 ? _st.battery() : _st.battery2();
    // The voltage is capped at its field (51.1 V) and the current at 0, so
    // neither spills into the next field.
    const int32_t dv = round_i32(b.voltage_v * 10.0f);
    uint32_t v = uint32_t(dv < 0 ? 0 : (dv > 511 ? 511 : dv));
    const float amps = b.has_current && b.current_a > 0.0f ? b.current_a : 0.0f;
    v |= (prep(amps * 10.0f, 2, 1) & 0x1FFu) << 9;
    const int32_t mah = b.has_consumed ? round_i32(b.consumed_mah) : 0;
    v |= uint32_t(mah < 0 ? 0 : (mah >= 0x7FFF ? 0x7FFF : mah)) << 17;
    return v;
}

// The first call sends id 0, which the rotation does not contain; later calls send 4, 5, 6, 1 and
// start over at 4. With fewer than two batteries the step moves from 2 to 3 before the id is read
// again, so 6 goes out in place of 5 and no turn is lost.
uint32_t HK_Frsky_SPort_Passthrough::calc_param()
{
    uint8_t id = PARAM_FRAME_TYPE_FIRST;
    if (_param_step > 0) {
        const uint8_t n = sizeof(PARAM_ROTATION);
        id = PARAM_ROTATION[(_param_step - 1) % n];
        if (id == PARAM_BATT2_CAPACITY && _st.battery_count() < 2) {
            _param_step = uint8_t(_param_step % n + 1);
            id = PARAM_ROTATION[(_param_step - 1) % n];
        }
    }
    _param_step = uint8_t(_param_step % sizeof(PARAM_ROTATION) + 1);
    int32_t value = 0;
    switch (id) {
    case PARAM_FRAME_TYPE_FIRST:
    case PARAM_FRAME_TYPE:
        value = _st.mav_type();
        break;
    case PARAM_BATT1_CAPACITY:
        value = _st.battery().capacity_mah;
        break;
    case PARAM_BATT2_CAPACITY:
        value = _st.battery2().capacity_mah;
        break;
    case PARAM_TELEMETRY_FEATURES:
        value = 1;
        break;
    default:
        break;
    }
    // Held to 24 bits so that a large or negative value cannot change the id in the top byte.
    const uint32_t field = uint32_t(value < 0 ? 0 : (value > 0xFFFFFF ? 0xFFFFFF : value));
    return uint32_t(id) << 24 | field;
}

uint32_t HK_Frsky_SPort_Passthrough::calc_rpm()
{
    uint32_t v = 0;
    for (uint8_t i = 0; i < 2; i++) {
        float rpm = 0.0f;
        if (!_st.rpm(i, rpm)) {
            continue;
        }
        // 5400 rpm is sent as 540; the mask keeps a negative value's sign bits out of the other
        // instance's half.
        const int32_t r = round_i32(rpm * 0.1f);
        v |= (uint32_t(r) & 0xFFFFu) << (16 * i);
    }
    return v;
}

uint32_t HK_Frsky_SPort_Passthrough::calc_wind()
{
    HK_RCTelemetryState::Wind w;
    (void)_st.wind(w);
    // Directions go in steps of 3 degrees, so 90 becomes 30, and speeds in tenths of a metre per
    // second.
    uint32_t v = prep(w.true_dir_deg / 3.0f, 2, 0) & 0x7Fu;
    v |= (prep(w.true_speed_m_s * 10.0f, 2, 1) & 0x1FFu) << 7;
    v |= (prep(w.apparent_dir_deg / 3.0f, 2, 0) & 0x7Fu) << 16;
    v |= (prep(w.apparent_speed_m_s * 10.0f, 2, 1) & 0x1FFu) << 23;
    return v;
}

uint32_t HK_Frsky_SPort_Passthrough::calc_waypoint()
{
    uint16_t index = 0;
    float distance_m = 0.0f, bearing_deg = 0.0f;
    (void)_st.waypoint(index, distance_m, bearing_deg);
    uint32_t v = index == 0xFFFF ? 0u : (index > 2047 ? 2047u : index);
    v |= (prep(distance_m, 3, 2) & 0x1FFFu) << 11;
    // 90 degrees gives 29.97, rounded to 30; the clamp holds the result to 120, inside the eight
    // bits.
    v |= uint32_t(uint8_t(round_i32(clampf(bearing_deg, 0.0f, 360.0f) * 0.333f))) << 23;
    return v;
}
