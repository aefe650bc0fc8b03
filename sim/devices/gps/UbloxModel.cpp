/*
 * Simulates a GPS receiver on a serial line, in both directions. Bytes the board sends enter at
 * on_tx(), and rx_byte() sorts them into UBX messages, RTCM3 frames and text sentences; the
 * handlers answer and store settings such as message rates and key values. Independently, kernel
 * events begun by start() produce one navigation epoch after another: output_epoch() adds slowly
 * varying errors to the truth and sends the messages whose stored rate is due. Both directions
 * turn to random bytes while the USART's rate differs from _line_baud, and the fault list is
 * consulted along both paths.
 */
#include "sim/devices/gps/UbloxModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/SimConstants.hpp"
#include "sim/world/Wgs84.hpp"
#include "sim/world/World.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// UBX classes and ids (u-blox receiver description, "UBX messages").
constexpr uint8_t NAV = 0x01, ACK = 0x05, CFG = 0x06, MON = 0x0A;
// An id is unique within its class alone: 0x04 is NAV_DOP here and MON_VER below. Tables and fault
// codes therefore use key(), which joins both.
constexpr uint8_t NAV_POSLLH = 0x02, NAV_STATUS = 0x03, NAV_DOP = 0x04, NAV_SOL = 0x06,
                  NAV_PVT = 0x07, NAV_VELNED = 0x12, NAV_TIMEGPS = 0x20, NAV_SVINFO = 0x30,
                  NAV_RELPOSNED = 0x3C;
constexpr uint8_t ACK_NAK = 0x00, ACK_ACK = 0x01;
constexpr uint8_t CFG_PRT = 0x00, CFG_MSG = 0x01, CFG_RATE = 0x08, CFG_CFG = 0x09, CFG_SBAS = 0x16,
                  CFG_NAV5 = 0x24, CFG_GNSS = 0x3E, CFG_VALSET = 0x8A, CFG_VALGET = 0x8B;
constexpr uint8_t MON_VER = 0x04, MON_HW = 0x09, MON_HW2 = 0x0B;
// 7 days of 86400 s in milliseconds; the time of week wraps here.
constexpr uint32_t MS_PER_WEEK = 604800000U;
// Reported quality figures.
constexpr uint16_t HDOP_X100 = 80;
constexpr uint16_t VDOP_X100 = 120;
// Hundredths, as the two above. It agrees with them: the root of 0.80² + 1.20² is 1.44.
constexpr uint16_t PDOP_X100 = 144;
constexpr uint8_t NUM_SV = 14;
constexpr uint8_t GNSS_CHANNELS = 32;
// The longest UBX message the receiver takes in, bytes of payload.
constexpr uint16_t MAX_INPUT_PAYLOAD = 1024;

// Example: class 0x01 and id 0x07 give 0x0107. Faults aimed at a message carry their code in this
// form.
uint16_t key(uint8_t cls, uint8_t id)
{
    return uint16_t(cls << 8 | id);
}

// Writes the low n bytes of v, lowest first, and lengthens p with zeros when the field reaches
// past its end. Negative values are passed as their two's complement: int32 -2 becomes FE FF FF
// FF. n may be at most 8, the width of v.
void put(std::vector<uint8_t> &p, size_t ofs, uint64_t v, unsigned n)
{
    if (p.size() < ofs + n) {
        p.resize(ofs + n);
    }
    for (unsigned i = 0; i < n; i++) {
        p[ofs + i] = uint8_t(v >> (8 * i));
    }
}

// The reverse of put() for up to 4 bytes. Bytes past the end of p count as zero, so a caller that
// must tell a short message from a zero value has to test the size first.
uint32_t get(const std::vector<uint8_t> &p, size_t ofs, unsigned n)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < n && ofs + i < p.size(); i++) {
        v |= uint32_t(p[ofs + i]) << (8 * i);
    }
    return v;
}

void put_text(std::vector<uint8_t> &p, size_t ofs, const char *text, size_t field)
{
    if (p.size() < ofs + field) {
        p.resize(ofs + field);
    }
    // strncpy fills the rest of the field with zeros. A text as long as the field would be stored
    // without a terminator, and a longer one cut.
    strncpy(reinterpret_cast<char *>(&p[ofs]), text, field);
}

// The value size of a key-value key, from its bits 28..30.
unsigned kv_size(uint32_t k)
{
    // Example: 0x20910382 has 2 in these bits, hence 1 byte; 0x40530001 has 4, hence 4 bytes. Size
    // 0 marks codes without a known size, which handle_valset() refuses.
    static const unsigned SIZES[8] = {0, 1, 1, 2, 4, 8, 0, 0};
    return SIZES[(k >> 28) & 7];
}

// The keys the F9 and M10 receivers know, with their factory values.
struct KvDefault {
    uint32_t key;
    uint64_t value;
};
// This is also the list of keys that exist: both handle_valget() and handle_valset() refuse a key
// that is absent from _kv, and _kv is filled from here. A key newly read by
// output_moving_baseline() must be added here before the board can set it.
const KvDefault KV_DEFAULTS[] = {
    {0x20030001, 0},     {0x10740004, 0}, {0x10760004, 0}, {0x2091008E, 0}, {0x2091008F, 0},
    {0x209102FF, 0},     {0x20910300, 0}, {0x20910382, 0}, {0x20910383, 0}, {0x209102CD, 0},
    {0x209102CE, 0},     {0x209102D2, 0}, {0x209102D3, 0}, {0x20910319, 0}, {0x2091031A, 0},
    {0x209102D7, 0},     {0x209102D8, 0}, {0x20910304, 0}, {0x20910305, 0}, {0x10530005, 1},
    {0x40530001, 38400}, {0x10730004, 1}, {0x10750004, 1}, {0x10310022, 0}, {0x1031000D, 1},
    {0x1031000F, 0},     {0x10310025, 1}, {0x10310024, 0}, {0x10310012, 0}, {0x10310014, 0},
    {0x20110021, 0},     {0x10320001, 0}, {0x10310004, 0},
};

} // namespace

// Works bit by bit from a start value of 0, with no final inversion, so empty data gives 0. Both
// directions of RTCM3 use it: rx_rtcm() to check and send_rtcm() to seal. The single byte 0x01 is
// shifted up to bit 24 by the eighth step and yields 0x864CFB.
uint32_t UbloxModel::crc24q(const uint8_t *data, size_t len)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < len; i++) {
        crc ^= uint32_t(data[i]) << 16;
        for (int b = 0; b < 8; b++) {
            crc <<= 1;
            // Bit 24 is the bit shifted out. The polynomial includes that bit, so the XOR also
            // clears it and the register stays within 24 bits.
            if ((crc & 0x1000000U) != 0) {
                crc ^= 0x1864CFBU;
            }
        }
    }
    return crc & 0xFFFFFFU;
}

UbloxModel::UbloxModel(const char *name, Variant variant, const VirtualClockPort &clock,
                       const TruthHistory &truth, World *world, uint64_t run_seed)
    : SensorModel(name, SimSensor::GPS, clock, truth, run_seed), _variant(variant), _world(world)
{
    // Factory rates: the old navigation messages on, the rest off.
    for (uint8_t id : {NAV_SOL, NAV_POSLLH, NAV_STATUS, NAV_VELNED}) {
        _rates[key(NAV, id)] = 1;
    }
    for (uint16_t k : {key(NAV, NAV_PVT), key(NAV, NAV_DOP), key(NAV, NAV_TIMEGPS),
                       key(MON, MON_HW), key(MON, MON_HW2)}) {
        // A stored 0 means off, the same as no entry at all in message_rate().
        _rates[k] = 0;
    }
    // Kept as the message body itself, so a poll returns it unchanged. handle_cfg() alters just
    // bytes 2 and 12.
    _nav5.assign(36, 0);
    _nav5[2] = 0;  // dynamic model: portable
    _nav5[3] = 3;  // fix mode: auto 2-D/3-D
    _nav5[12] = 5; // minimum elevation, degrees
    _sbas = {1, 3, 3, 0, 0, 0, 0, 0};
    // CFG-GNSS: GPS, SBAS, Galileo, BeiDou, IMES, QZSS, GLONASS.
    struct Block {
        uint8_t id, res, max, enabled;
    };
    const Block blocks[] = {{0, 8, 16, 1}, {1, 1, 3, 1}, {2, 4, 8, 1}, {3, 8, 16, 0},
                            {4, 0, 8, 0},  {5, 0, 3, 1}, {6, 8, 14, 1}};
    // Header of the CFG-GNSS body: byte 3 holds the number of 8-byte blocks that follow. Seven
    // blocks make 4 + 7 * 8 = 60 bytes, the relation handle_cfg() demands of a new body.
    _gnss = {0, GNSS_CHANNELS, GNSS_CHANNELS, uint8_t(sizeof(blocks) / sizeof(blocks[0]))};
    for (const Block &b : blocks) {
        // Written lowest byte first, so the enable bit lands in byte 4 of the block, where
        // summary() looks for it. The first block becomes 0, 8, 16, 0, 1, 0, 1, 0.
        const uint32_t flags = (1U << 16) | b.enabled;
        _gnss.insert(_gnss.end(), {b.id, b.res, b.max, 0, uint8_t(flags), uint8_t(flags >> 8),
                                   uint8_t(flags >> 16), uint8_t(flags >> 24)});
    }
    // An M8 keeps no key values, and both key-value handlers refuse it by variant.
    if (_variant != Variant::M8) {
        for (const KvDefault &d : KV_DEFAULTS) {
            _kv[d.key] = d.value;
        }
    }
}

void UbloxModel::attach(UsartModel *usart)
{
    _usart = usart;
    if (_usart != nullptr) {
        // The sink captures this, so the model must stay at its address for as long as the USART
        // can call it.
        _usart->set_tx_sink([this](const uint8_t *d, size_t n) { on_tx(d, n); });
    }
}

bool UbloxModel::add_gps_fault(const DeviceFault &f)
{
    if (!add_fault(f)) {
        return false;
    }
    // _gps_faults and _fired run in parallel, one flag for each fault by index, so they must grow
    // together. A fault the base class refuses enters neither.
    _gps_faults.push_back(f);
    _fired.push_back(false);
    return true;
}

// True when an active fault has exactly this kind and code. What the code means depends on the
// kind: key() of a message, a 32-bit key-value key, or 0 for NOFIX.
bool UbloxModel::faulted(DeviceFault::Kind kind, uint32_t code, uint64_t now) const
{
    for (const DeviceFault &f : _gps_faults) {
        if (f.kind == kind && f.code == code && f.active_at(now)) {
            return true;
        }
    }
    return false;
}

// Must run before the stop state or the line rate is relied on, which is why on_tx() and
// output_epoch() both begin with it.
void UbloxModel::apply_faults(uint64_t now)
{
    update_faults(now);
    Vec3 jump;
    bool has_jump = false;
    for (size_t i = 0; i < _gps_faults.size(); i++) {
        const DeviceFault &f = _gps_faults[i];
        // A BAUD fault acts once, at the first call after its start, however long it stays active.
        // Without the _fired flag it would overwrite a rate the board sets afterwards through
        // $PUBX,41.
        if (f.kind == DeviceFault::Kind::BAUD && !_fired[i] && now >= f.start_us) {
            _fired[i] = true;
            _line_baud = f.code;
        }
        if (f.kind == DeviceFault::Kind::JUMP) {
            // Set even when the fault is not active now, so that the World is given a zero jump
            // once it ends. Overlapping jumps add up: 5 and 3 give 8 along x.
            has_jump = true;
            jump.x += f.active_at(now) ? f.factor : 0.0;
        }
    }
    // Only a receiver given a jump drives the World's hook, so a second
    // receiver does not undo it.
    if (_world != nullptr && has_jump) {
        (void)_world->set_gps_jump(jump);
    }
}

// The caller fills in the ordinary figures first and active ACC faults replace them. A negative
// entry leaves its figure alone; where several faults set the same one, the last added wins.
void UbloxModel::reported_accuracies(uint64_t now, double &h_m, double &v_m, double &s_m_s) const
{
    double *const reported[3] = {&h_m, &v_m, &s_m_s};
    for (const DeviceFault &f : _gps_faults) {
        if (f.kind != DeviceFault::Kind::ACC || !f.active_at(now)) {
            continue;
        }
        for (int i = 0; i < 3; i++) {
            if (f.accuracy[i] >= 0.0) {
                *reported[i] = f.accuracy[i];
            }
        }
    }
}

uint8_t UbloxModel::message_rate(uint8_t cls, uint8_t id) const
{
    const auto it = _rates.find(key(cls, id));
    // find() rather than [], so asking about an unknown message does not add it to the table.
    return it == _rates.end() ? 0 : it->second;
}

bool UbloxModel::line_matches() const
{
    if (_usart == nullptr || _usart->byte_time_us() == 0) {
        return false;
    }
    // Ten bits a byte in whole microseconds, rounded up: 9600 baud gives 1042 and 115200 gives 87.
    // Rates that round to the same byte time count as equal, which matters at high rates, where
    // 921600 and 950000 both give 11.
    return _usart->byte_time_us() == (10U * 1000000U + _line_baud - 1) / _line_baud;
}

std::string UbloxModel::summary() const
{
    // The systems enabled in CFG-GNSS (bit = gnssId) and their reserved
    // channels.
    unsigned enabled = 0;
    std::string reserved;
    // Starts behind the 4-byte header and takes whole blocks. With the factory blocks, systems 0,
    // 1, 2, 5 and 6 are enabled, which prints 0x67, and the reserved list reads 8/1/4/8/0/0/8,
    // disabled systems included.
    for (size_t ofs = 4; ofs + 8 <= _gnss.size(); ofs += 8) {
        // The test against 32 keeps the shift below within the width of unsigned, since the id may
        // come from the board.
        if ((_gnss[ofs + 4] & 1) != 0 && _gnss[ofs] < 32) {
            enabled |= 1U << _gnss[ofs];
        }
        reserved += (reserved.empty() ? "" : "/") + std::to_string(unsigned(_gnss[ofs + 1]));
    }
    char line[240];
    // The text is cut at 239 characters if it grows longer; the moving-baseline part is appended
    // outside this buffer.
    snprintf(line, sizeof(line),
             "%s: line %u baud, CFG-CFG %u (save mask 0x%X), RTCM3 %u frames, %u bytes, "
             "%u CRC errors, GNSS 0x%02X reserved %s",
             device_name(), unsigned(_line_baud), unsigned(_cfg_cfg_count),
             unsigned(_last_save_mask), unsigned(_rtcm_frames), unsigned(_rtcm_bytes),
             unsigned(_rtcm_crc_errors), enabled, reserved.c_str());
    std::string out = line;
    if (_mb_role == Baseline::BASE) {
        out += ", moving-baseline base: " + std::to_string(_rtcm_sent) + " RTCM3 frames sent";
    } else if (_mb_role == Baseline::ROVER) {
        out +=
            ", moving-baseline rover: " + std::to_string(_relposned_sent) + " NAV-RELPOSNED sent";
    }
    return out;
}

// ---------------------------------------------------------------------------
// Sending

void UbloxModel::send_raw(const std::vector<uint8_t> &bytes)
{
    // The one way out to the USART, for UBX and RTCM3 alike, so the line-rate check here covers
    // both. Without a USART the bytes are dropped.
    if (_usart == nullptr || bytes.empty()) {
        return;
    }
    if (line_matches()) {
        _usart->receive(bytes.data(), bytes.size());
        return;
    }
    // A UART at another rate sees framing errors: as many characters as
    // fit its own byte time, of no use.
    const uint32_t port_us = _usart->byte_time_us();
    if (port_us == 0) {
        return;
    }
    const double own_us = 10.0e6 / double(_line_baud);
    // The frame's duration at the receiver's rate divided by the port's byte time. Example: 100
    // bytes sent at 9600 baud to a port at 38400 last 104167 µs, which at 261 µs a byte gives 399
    // characters; the other way round 24 arrive. A short frame can round down to none.
    size_t n = size_t(double(bytes.size()) * own_us / double(port_us));
    std::vector<uint8_t> garbage(n);
    for (uint8_t &g : garbage) {
        g = uint8_t(rng().uniform() * 256.0);
    }
    _usart->receive(garbage.data(), garbage.size());
}

void UbloxModel::send(uint8_t cls, uint8_t id, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> f = {
        0xB5, 0x62, cls, id, uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t a = 0;
    uint8_t b = 0;
    // The checksum begins at the class, behind the two sync bytes, and covers the length and
    // payload. b sums the running values of a, so it also reacts to swapped bytes. Both wrap at 8
    // bits.
    for (size_t i = 2; i < f.size(); i++) {
        a = uint8_t(a + f[i]);
        b = uint8_t(b + a);
    }
    f.push_back(a);
    f.push_back(b);
    send_raw(f);
}

// The payload names the message being answered. Accepting CFG-MSG sends B5 62 05 01 02 00 06 01
// and the checksum 0F 38.
void UbloxModel::ack(bool ok, uint8_t cls, uint8_t id)
{
    send(ACK, ok ? ACK_ACK : ACK_NAK, {cls, id});
}

// ---------------------------------------------------------------------------
// Receiving

void UbloxModel::on_tx(const uint8_t *data, size_t n)
{
    const uint64_t now = now_us();
    apply_faults(now);
    // Decided once for the whole batch. A $PUBX,41 sentence inside it changes how the next batch
    // is read, while a reply sent during this one already goes out at the new rate.
    const bool match = line_matches();
    for (size_t i = 0; i < n; i++) {
        rx_byte(match ? data[i] : uint8_t(rng().uniform() * 256.0));
    }
}

void UbloxModel::rx_rtcm(uint8_t b)
{
    // Outside a frame, anything but the preamble is skipped. From here on a non-empty _rtcm means
    // a frame is being collected, and rx_byte() relies on that.
    if (_rtcm.empty() && b != 0xD3) {
        return;
    }
    _rtcm.push_back(b);
    if (_rtcm.size() < 3) {
        return;
    }
    // Ten bits of length, at most 1023, so a frame has up to 1029 bytes: 3 of header, the message
    // and 3 of CRC. D3 00 3C announces 60 and is complete at 66.
    const size_t len = size_t((_rtcm[1] & 0x03) << 8 | _rtcm[2]);
    if (_rtcm.size() < len + 6) {
        return;
    }
    const uint32_t crc = crc24q(_rtcm.data(), len + 3);
    const uint32_t got =
        uint32_t(_rtcm[len + 3]) << 16 | uint32_t(_rtcm[len + 4]) << 8 | _rtcm[len + 5];
    if (crc == got) {
        _rtcm_frames++;
        _rtcm_bytes += uint32_t(len + 6);
        // output_moving_baseline() judges by this time whether the base is still heard, so frames
        // with a wrong CRC do not refresh it.
        _last_rtcm_us = now_us();
        _have_rtcm = true;
    } else {
        _rtcm_crc_errors++;
    }
    _rtcm.clear();
}

// Advances the receive state by one byte. IDLE looks for a start; a UBX message then passes SYNC2,
// HEADER and PAYLOAD, and a text sentence stays in NMEA until its end. RTCM3 has no state of its
// own and is collected while IDLE.
void UbloxModel::rx_byte(uint8_t b)
{
    _injected_bytes++;
    switch (_rx) {
    case Rx::IDLE:
        // A frame under way takes the byte whatever its value, because its body may well contain
        // 0xB5 or '$'.
        if (!_rtcm.empty()) {
            rx_rtcm(b);
            return;
        }
        if (b == 0xB5) {
            _rx = Rx::SYNC2;
        } else if (b == '$') {
            _rx = Rx::NMEA;
            _nmea = "$";
        } else {
            rx_rtcm(b);
        }
        return;
    case Rx::SYNC2:
        // Cleared here because HEADER and PAYLOAD append to the same buffer and measure their
        // progress by its size.
        _rx = b == 0x62 ? Rx::HEADER : Rx::IDLE;
        _frame.clear();
        return;
    case Rx::HEADER:
        _frame.push_back(b);
        if (_frame.size() == 4) {
            // The four header bytes are class, id and the length, low byte first. A length of 0
            // still goes through PAYLOAD, which then waits for the two checksum bytes.
            _frame_len = uint16_t(_frame[2] | _frame[3] << 8);
            // Longer than any input message: a false start in line noise.
            _rx = _frame_len > MAX_INPUT_PAYLOAD ? Rx::IDLE : Rx::PAYLOAD;
        }
        return;
    case Rx::PAYLOAD: {
        _frame.push_back(b);
        // Header, payload and checksum: a 6-byte payload is complete at 12 bytes.
        if (_frame.size() < size_t(4 + _frame_len + 2)) {
            return;
        }
        _rx = Rx::IDLE;
        uint8_t ck_a = 0;
        uint8_t ck_b = 0;
        for (size_t i = 0; i < size_t(4 + _frame_len); i++) {
            ck_a = uint8_t(ck_a + _frame[i]);
            ck_b = uint8_t(ck_b + ck_a);
        }
        if (ck_a == _frame[4 + _frame_len] && ck_b == _frame[5 + _frame_len]) {
            const std::vector<uint8_t> payload(_frame.begin() + 4, _frame.begin() + 4 + _frame_len);
            // A stopped receiver goes on parsing without acting, so it is not left in the middle
            // of a message when it starts again.
            if (!stopped()) {
                handle_ubx(_frame[0], _frame[1], payload);
            }
        }
        return;
    }
    case Rx::NMEA:
        if (b == '$') {
            _nmea = "$"; // a sentence starts afresh after line noise
            return;
        }
        // The length limit ends a sentence whose newline was lost. It is passed on like any other,
        // and handle_nmea() drops it unless its form and checksum fit.
        if (b == '\n' || _nmea.size() > 100) {
            _rx = Rx::IDLE;
            if (!stopped()) {
                handle_nmea(_nmea);
            }
            return;
        }
        if (b != '\r') {
            _nmea.push_back(char(b));
        }
        return;
    }
}

void UbloxModel::handle_nmea(const std::string &line)
{
    // $PUBX,41,portId,inProto,outProto,baudrate,autobauding*cs
    const size_t star = line.find('*');
    // The prefix must stand at the very start, and two characters must follow the star for the
    // checksum. A star at index 30 needs at least 33 characters.
    if (line.rfind("$PUBX,41,", 0) != 0 || star == std::string::npos || star + 3 > line.size()) {
        return;
    }
    // The sentence checksum is the XOR of the characters between '$' and '*', both excluded.
    uint8_t cs = 0;
    for (size_t i = 1; i < star; i++) {
        cs = uint8_t(cs ^ uint8_t(line[i]));
    }
    if (strtoul(line.substr(star + 1, 2).c_str(), nullptr, 16) != cs) {
        return;
    }
    unsigned port = 0;
    unsigned in_proto = 0;
    unsigned out_proto = 0;
    unsigned baud = 0;
    // The protocol masks are read as hexadecimal just to reach the rate behind them. Port 1 is the
    // UART simulated here. A rate of 0 is refused because _line_baud is a divisor in
    // line_matches() and send_raw(). No answer is sent; the board has to change its own USART rate
    // to match.
    if (sscanf(line.c_str(), "$PUBX,41,%u,%x,%x,%u", &port, &in_proto, &out_proto, &baud) == 4 &&
        port == 1 && baud > 0) {
        _line_baud = baud;
    }
}

std::vector<uint8_t> UbloxModel::cfg_msg_answer(uint8_t cls, uint8_t id) const
{
    const uint8_t rate = message_rate(cls, id);
    // The long form has one rate for each port, and this UART's is at index 3. handle_cfg() reads
    // the same index when it is sent the 8-byte form.
    if (_msg8) {
        return {cls, id, 0, rate, 0, 0, 0, 0};
    }
    return {cls, id, rate};
}

std::vector<uint8_t> UbloxModel::mon_ver() const
{
    // Fixed fields: 30 bytes of software version, 10 of hardware version, then extensions of 30
    // bytes each. That makes 70 bytes, or 100 for the F9 with its second extension.
    std::vector<uint8_t> p;
    switch (_variant) {
    case Variant::M8:
        put_text(p, 0, "HALVARK-SIM UBX M8 1.00", 30);
        put_text(p, 30, "00080000", 10);
        put_text(p, 40, "PROTVER=18.00", 30);
        break;
    case Variant::F9:
        put_text(p, 0, "EXT CORE 1.00 (halvark-sim)", 30);
        put_text(p, 30, "00190000", 10);
        put_text(p, 40, "PROTVER=27.12", 30);
        put_text(p, 70, "MOD=ZED-F9P", 30);
        break;
    case Variant::M10:
        put_text(p, 0, "ROM SPG 5.10 (halvark-sim)", 30);
        put_text(p, 30, "000A0000", 10);
        put_text(p, 40, "PROTVER=34.10", 30);
        break;
    }
    return p;
}

void UbloxModel::handle_ubx(uint8_t cls, uint8_t id, const std::vector<uint8_t> &p)
{
    const uint64_t now = now_us();
    // A poll is normally an empty message, but CFG-MSG names the message asked about in 2 bytes
    // and CFG-PRT the port in 1. An IGNORE fault silences polls and lets settings through. For
    // CFG-MSG its code is that of CFG-MSG itself, 0x0601, not of the message asked about.
    const bool poll = p.empty() || (cls == CFG && id == CFG_MSG && p.size() == 2) ||
                      (cls == CFG && id == CFG_PRT && p.size() == 1);
    if (poll && faulted(DeviceFault::Kind::IGNORE, key(cls, id), now)) {
        return;
    }
    if (cls == CFG) {
        handle_cfg(id, p);
        return;
    }
    if (cls == MON && id == MON_VER && p.empty()) {
        send(MON, MON_VER, mon_ver());
        return;
    }
    if (cls == NAV && id == NAV_SVINFO && p.empty() && _variant == Variant::M8) {
        // iTOW, channel count 0, global flags: generation 4 (u-blox 8).
        send(NAV, NAV_SVINFO, {0, 0, 0, 0, 0, 4, 0, 0});
        return;
    }
}

void UbloxModel::handle_cfg(uint8_t id, const std::vector<uint8_t> &p)
{
    const uint64_t now = now_us();
    // An empty payload is a poll, which gets its data and no acknowledge, so a NAK fault does not
    // concern it. Where a setting is refused, the stored values stay as they were.
    const bool refused = !p.empty() && faulted(DeviceFault::Kind::NAK, key(CFG, id), now);
    switch (id) {
    case CFG_PRT:
        if (p.size() <= 1) {
            std::vector<uint8_t> a(20, 0);
            a[0] = 1;             // UART1
            put(a, 4, 0x08D0, 4); // 8N1
            put(a, 8, _line_baud, 4);
            put(a, 12, 0x0023, 2);
            put(a, 14, 0x0001, 2);
            send(CFG, CFG_PRT, a);
        } else {
            // The setting is acknowledged without a change of _line_baud, which handle_nmea() and
            // BAUD faults do.
            ack(!refused, CFG, id);
        }
        return;
    case CFG_MSG:
        if (p.size() == 2) {
            send(CFG, CFG_MSG, cfg_msg_answer(p[0], p[1]));
            return;
        }
        if (p.size() == 3 || p.size() == 8) {
            // The fault can name the message whose rate is being set or CFG-MSG as a whole.
            // Example: code 0x0107 refuses NAV-PVT alone, 0x0601 refuses the rates of all
            // messages.
            const bool nak = faulted(DeviceFault::Kind::NAK, key(p[0], p[1]), now) || refused;
            if (!nak) {
                _rates[key(p[0], p[1])] = p.size() == 3 ? p[2] : p[3];
            }
            ack(!nak, CFG, id);
        }
        return;
    case CFG_RATE:
        if (p.empty()) {
            std::vector<uint8_t> a;
            put(a, 0, _meas_rate_ms, 2);
            put(a, 2, _nav_rate, 2);
            put(a, 4, _time_ref, 2);
            send(CFG, CFG_RATE, a);
        } else if (p.size() >= 6) {
            // The lower limit of 25 ms also protects schedule_epoch(), which divides by the
            // interval. A shorter one is answered with a NAK and changes nothing, the other two
            // fields included.
            if (!refused && get(p, 0, 2) >= 25) {
                _meas_rate_ms = uint16_t(get(p, 0, 2));
                _nav_rate = uint16_t(get(p, 2, 2));
                _time_ref = uint16_t(get(p, 4, 2));
            }
            ack(!refused && get(p, 0, 2) >= 25, CFG, id);
        }
        return;
    case CFG_NAV5:
        if (p.empty()) {
            send(CFG, CFG_NAV5, _nav5);
        } else if (p.size() == 36) {
            if (!refused) {
                // The mask says which fields the sender means: bit 0 the dynamic model, bit 1 the
                // minimum elevation. A body with mask 1 and 7 in byte 2 changes the model to 7 and
                // leaves the elevation at its old value.
                const uint32_t mask = get(p, 0, 2);
                if ((mask & 1) != 0) {
                    _nav5[2] = p[2];
                }
                if ((mask & 2) != 0) {
                    _nav5[12] = p[12];
                }
            }
            ack(!refused, CFG, id);
        }
        return;
    case CFG_SBAS:
        if (p.empty()) {
            send(CFG, CFG_SBAS, _sbas);
        } else if (p.size() == 8) {
            if (!refused) {
                _sbas = p;
            }
            ack(!refused, CFG, id);
        }
        return;
    case CFG_GNSS:
        if (p.empty()) {
            send(CFG, CFG_GNSS, _gnss);
        } else if (p.size() >= 4 && p.size() == 4 + 8 * size_t(p[3])) {
            if (!refused) {
                _gnss = p;
            }
            ack(!refused, CFG, id);
        }
        return;
    case CFG_CFG:
        if (p.size() >= 12) {
            _cfg_cfg_count++;
            // The second of three 4-byte masks: clear, save, load. It is recorded for summary(),
            // and the request is counted even when a fault refuses it.
            _last_save_mask = get(p, 4, 4);
            ack(!refused, CFG, id);
        }
        return;
    case CFG_VALGET:
        handle_valget(p);
        return;
    case CFG_VALSET:
        handle_valset(p);
        return;
    default:
        return;
    }
}

void UbloxModel::handle_valget(const std::vector<uint8_t> &p)
{
    const uint64_t now = now_us();
    if (_variant == Variant::M8 || p.size() < 8) {
        ack(false, CFG, CFG_VALGET);
        return;
    }
    // Answer header: version 1 and the layer copied from the request. The pairs of key and value
    // are appended behind it.
    std::vector<uint8_t> a = {1, p[1], 0, 0};
    for (size_t ofs = 4; ofs + 4 <= p.size(); ofs += 4) {
        const uint32_t k = get(p, ofs, 4);
        const auto it = _kv.find(k);
        // One unknown or faulted key refuses the whole request; the pairs gathered so far are
        // discarded.
        if (it == _kv.end() || faulted(DeviceFault::Kind::NAK, k, now)) {
            ack(false, CFG, CFG_VALGET);
            return;
        }
        const size_t at = a.size();
        put(a, at, k, 4);
        // The key's own size decides the width. Key 0x40530001 with 38400 takes 8 bytes: 01 00 53
        // 40 00 96 00 00.
        put(a, at + 4, it->second, kv_size(k));
    }
    send(CFG, CFG_VALGET, a);
}

void UbloxModel::handle_valset(const std::vector<uint8_t> &p)
{
    const uint64_t now = now_us();
    // The shortest valid request is 9 bytes: 4 of header, 4 of key and a 1-byte value.
    if (_variant == Variant::M8 || p.size() < 9) {
        ack(false, CFG, CFG_VALSET);
        return;
    }
    // Changes are gathered first and stored after the last key has passed, so a refused request
    // leaves _kv untouched. For a key given twice the later value wins.
    std::map<uint32_t, uint64_t> changes;
    size_t ofs = 4;
    while (ofs + 4 <= p.size()) {
        const uint32_t k = get(p, ofs, 4);
        const unsigned n = kv_size(k);
        // Values over 4 bytes are refused because get() returns 32 bits. The size test comes
        // before the value is read, so one that is cut short is refused instead of being filled up
        // with zeros.
        if (n == 0 || n > 4 || ofs + 4 + n > p.size() || _kv.count(k) == 0 ||
            faulted(DeviceFault::Kind::NAK, k, now)) {
            ack(false, CFG, CFG_VALSET);
            return;
        }
        changes[k] = get(p, ofs + 4, n);
        // Entries vary in length: a 1-byte key followed by a 4-byte one moves ofs from 4 to 9 to
        // 17.
        ofs += 4 + n;
    }
    for (const auto &c : changes) {
        _kv[c.first] = c.second;
    }
    ack(true, CFG, CFG_VALSET);
}

// ---------------------------------------------------------------------------
// Navigation output

void UbloxModel::start(uint64_t at_us)
{
    // A second call would start a second chain of epoch events and double the output.
    if (_started) {
        return;
    }
    _started = true;
    // The first output_epoch() subtracts this from its epoch in unsigned arithmetic, so at_us must
    // not lie after that epoch.
    _last_error_us = at_us;
    // Draw the first errors from the stationary distribution.
    for (int i = 0; i < 3; i++) {
        _pos_err[i] = rng().normal() * (i < 2 ? _errors.sigma_h_m : _errors.sigma_v_m);
        _vel_err[i] = rng().normal() * _errors.sigma_vel_m_s;
    }
    schedule_epoch();
}

// Books one epoch, whose event then books the next, so a new measurement interval takes effect
// from the following booking. As the search starts at the event's time, OUTPUT_DELAY_US must stay
// below the interval or epochs would be skipped.
void UbloxModel::schedule_epoch()
{
    // The next epoch: GPS time a multiple of the measurement interval.
    const uint64_t now = HK_HostKernel::now_us();
    const uint64_t start_ms_of_week = (GPS_START_S * 1000ULL) % MS_PER_WEEK;
    const uint64_t tow_ms = start_ms_of_week + now / 1000U;
    const uint64_t rate = _meas_rate_ms;
    // Strictly later than now, even when now is itself an epoch. Example: at 1.0 s with a 200 ms
    // interval the next epoch is at 1.2 s. The value may run past the end of the week;
    // output_epoch() wraps it.
    const uint64_t next_tow_ms = (tow_ms / rate + 1) * rate;
    const uint64_t epoch_us = (next_tow_ms - start_ms_of_week) * 1000U;
    // The event comes late by the output delay but carries epoch_us, so the message describes the
    // moment of measurement.
    HK_HostKernel::schedule_event(epoch_us + OUTPUT_DELAY_US, "gps epoch", [this, epoch_us] {
        output_epoch(epoch_us);
        schedule_epoch();
    });
}

void UbloxModel::step_errors(double dt_s)
{
    // First-order Gauss-Markov: x' = -x/tau + w, stationary sd sigma.
    const double a = std::exp(-dt_s / _errors.tau_s);
    // Chosen so that a² + b² = 1, which holds the spread at sigma for any step. After one tau, a
    // is 0.37 and b is 0.93; with dt 0 the errors stay as they are.
    const double b = std::sqrt(1.0 - a * a);
    for (int i = 0; i < 3; i++) {
        const double sp = i < 2 ? _errors.sigma_h_m : _errors.sigma_v_m;
        _pos_err[i] = a * _pos_err[i] + b * sp * rng().normal();
        _vel_err[i] = a * _vel_err[i] + b * _errors.sigma_vel_m_s * rng().normal();
    }
}

void UbloxModel::output_epoch(uint64_t epoch_us)
{
    apply_faults(now_us());
    // Errors and the epoch count advance before the stop check, so a silent spell neither freezes
    // the drift nor shifts which epochs a message with a rate above 1 falls on.
    step_errors(double(epoch_us - _last_error_us) * 1e-6);
    _last_error_us = epoch_us;
    _epoch_count++;
    if (stopped()) {
        return;
    }
    const GroundTruth &t = truth_at(epoch_us);
    const double f = noise_factor();
    // The noise factor scales the reported copy. The stored errors keep their own size, so a noise
    // fault leaves no trace once it ends.
    const double en = _pos_err[0] * f;
    const double ee = _pos_err[1] * f;
    const double ed = _pos_err[2] * f;
    const double lat_rad = t.lat_deg * DEG_TO_RAD;
    // Metres become an angle through the local radius of curvature: 1 m north is about 9e-6
    // degrees. East uses the radius of the parallel, which shrinks with the cosine, so at 60
    // degrees 1 m is about twice that angle.
    const double lat_deg = t.lat_deg + en / Wgs84::meridian_radius_m(lat_rad) * RAD_TO_DEG;
    const double lon_deg =
        t.lon_deg + ee / (Wgs84::prime_vertical_radius_m(lat_rad) * std::cos(lat_rad)) * RAD_TO_DEG;
    // The third error points down, hence the minus sign.
    const double hmsl_m = t.alt_m - ed;
    const double vn = t.velocity_ned_m_s.x + _vel_err[0] * f;
    const double ve = t.velocity_ned_m_s.y + _vel_err[1] * f;
    const double vd = t.velocity_ned_m_s.z + _vel_err[2] * f;
    const bool fix = !faulted(DeviceFault::Kind::NOFIX, 0, now_us());
    const uint64_t gps_ms = GPS_START_S * 1000ULL + epoch_us / 1000U;
    const uint32_t itow = uint32_t(gps_ms % MS_PER_WEEK);
    const uint16_t week = uint16_t(gps_ms / MS_PER_WEEK);
    // In 1e-7 degrees 180 becomes 1.8e9, which still fits int32.
    const int32_t lat_e7 = int32_t(std::llround(lat_deg * 1e7));
    const int32_t lon_e7 = int32_t(std::llround(lon_deg * 1e7));
    const int32_t hmsl_mm = int32_t(std::llround(hmsl_m * 1000.0));
    const int32_t height_mm = int32_t(std::llround((hmsl_m + GEOID_HEIGHT_M) * 1000.0));
    double sh = _errors.sigma_h_m * f;
    double sv = _errors.sigma_v_m * f;
    double ss = _errors.sigma_vel_m_s * f;
    // Alters the claimed accuracy while the position errors stay the same, so a receiver can be
    // made to overstate or understate its quality.
    reported_accuracies(now_us(), sh, sv, ss);
    const double gspeed = std::sqrt(vn * vn + ve * ve);
    double heading_deg = std::atan2(ve, vn) * RAD_TO_DEG;
    // atan2 gives -180 to 180 and the messages carry 0 to 360: due west comes out as -90 and is
    // sent as 270.
    if (heading_deg < 0.0) {
        heading_deg += 360.0;
    }
    auto due = [this](uint8_t cls, uint8_t id) {
        const uint8_t r = message_rate(cls, id);
        // A rate is a divider of epochs: 5 sends at epochs 5, 10 and so on. The test for 0 comes
        // first, as it also guards the modulo.
        return r != 0 && (_epoch_count % r) == 0;
    };
    // Sent ahead of the navigation messages of the same epoch, and left out altogether without a
    // fix.
    if (fix) {
        output_moving_baseline(t, itow);
    }
    if (due(NAV, NAV_PVT)) {
        std::vector<uint8_t> p(92, 0);
        put(p, 0, itow, 4);
        // The calendar fields are UTC and have their own start constant, since GPS time runs ahead
        // of UTC by the leap seconds.
        const uint64_t unix_s = UTC_START_UNIX_S + epoch_us / 1000000U;
        const time_t tt = time_t(unix_s);
        struct tm utc {};
        gmtime_r(&tt, &utc);
        put(p, 4, uint32_t(utc.tm_year + 1900), 2);
        p[6] = uint8_t(utc.tm_mon + 1);
        p[7] = uint8_t(utc.tm_mday);
        p[8] = uint8_t(utc.tm_hour);
        p[9] = uint8_t(utc.tm_min);
        p[10] = uint8_t(utc.tm_sec);
        p[11] = 0x07;           // date, time, fully resolved
        put(p, 12, 30, 4);      // tAcc ns
        // Without a fix the type, flag and satellite count drop to 0 while the position fields
        // below are still filled in; a reader has to go by the flags.
        p[20] = fix ? 3 : 0;    // fixType
        p[21] = fix ? 0x01 : 0; // gnssFixOK
        p[23] = fix ? NUM_SV : 0;
        put(p, 24, uint32_t(lon_e7), 4);
        put(p, 28, uint32_t(lat_e7), 4);
        put(p, 32, uint32_t(height_mm), 4);
        put(p, 36, uint32_t(hmsl_mm), 4);
        put(p, 40, uint32_t(std::llround(sh * 1000.0)), 4);
        put(p, 44, uint32_t(std::llround(sv * 1000.0)), 4);
        put(p, 48, uint32_t(int32_t(std::llround(vn * 1000.0))), 4);
        put(p, 52, uint32_t(int32_t(std::llround(ve * 1000.0))), 4);
        put(p, 56, uint32_t(int32_t(std::llround(vd * 1000.0))), 4);
        put(p, 60, uint32_t(int32_t(std::llround(gspeed * 1000.0))), 4);
        put(p, 64, uint32_t(int32_t(std::llround(heading_deg * 1e5))), 4);
        put(p, 68, uint32_t(std::llround(ss * 1000.0)), 4);
        put(p, 72, 500000, 4); // headAcc 5 degrees
        put(p, 76, PDOP_X100, 2);
        send(NAV, NAV_PVT, p);
    }
    if (due(NAV, NAV_DOP)) {
        std::vector<uint8_t> p(18, 0);
        put(p, 0, itow, 4);
        put(p, 4, 180, 2);
        put(p, 6, PDOP_X100, 2);
        put(p, 8, 100, 2);
        put(p, 10, VDOP_X100, 2);
        put(p, 12, HDOP_X100, 2);
        put(p, 14, 60, 2);
        put(p, 16, 60, 2);
        send(NAV, NAV_DOP, p);
    }
    if (due(NAV, NAV_TIMEGPS)) {
        std::vector<uint8_t> p(16, 0);
        put(p, 0, itow, 4);
        put(p, 8, week, 2);
        p[10] = uint8_t(LEAP_SECONDS);
        p[11] = 0x07; // tow, week and leap seconds valid
        put(p, 12, 30, 4);
        send(NAV, NAV_TIMEGPS, p);
    }
    if (due(NAV, NAV_SOL)) {
        std::vector<uint8_t> p(52, 0);
        put(p, 0, itow, 4);
        put(p, 8, week, 2);
        p[10] = fix ? 3 : 0;
        // The two differ in bit 0, the fix flag. Week and time of week stay valid without a fix.
        p[11] = fix ? 0x0D : 0x0C; // gpsFixOK, week and time of week valid
        Geodetic g;
        g.lat_rad = lat_deg * DEG_TO_RAD;
        g.lon_rad = lon_deg * DEG_TO_RAD;
        g.alt_m = hmsl_m + GEOID_HEIGHT_M;
        // Built from the same disturbed position as the other messages, with the height above the
        // ellipsoid, so they all describe one point. Centimetres keep the Earth's radius, about
        // 6.4e8, within int32.
        const Vec3 ecef = Wgs84::to_ecef(g);
        put(p, 12, uint32_t(int32_t(std::llround(ecef.x * 100.0))), 4);
        put(p, 16, uint32_t(int32_t(std::llround(ecef.y * 100.0))), 4);
        put(p, 20, uint32_t(int32_t(std::llround(ecef.z * 100.0))), 4);
        put(p, 24, uint32_t(std::llround(sh * 100.0)), 4);
        put(p, 40, uint32_t(std::llround(ss * 100.0)), 4);
        put(p, 44, PDOP_X100, 2);
        p[47] = fix ? NUM_SV : 0;
        send(NAV, NAV_SOL, p);
    }
    if (due(NAV, NAV_POSLLH)) {
        std::vector<uint8_t> p(28, 0);
        put(p, 0, itow, 4);
        // Longitude comes before latitude, as in NAV-PVT.
        put(p, 4, uint32_t(lon_e7), 4);
        put(p, 8, uint32_t(lat_e7), 4);
        put(p, 12, uint32_t(height_mm), 4);
        put(p, 16, uint32_t(hmsl_mm), 4);
        put(p, 20, uint32_t(std::llround(sh * 1000.0)), 4);
        put(p, 24, uint32_t(std::llround(sv * 1000.0)), 4);
        send(NAV, NAV_POSLLH, p);
    }
    if (due(NAV, NAV_STATUS)) {
        std::vector<uint8_t> p(16, 0);
        put(p, 0, itow, 4);
        p[4] = fix ? 3 : 0;
        p[5] = fix ? 0x0D : 0x0C;
        send(NAV, NAV_STATUS, p);
    }
    if (due(NAV, NAV_VELNED)) {
        std::vector<uint8_t> p(36, 0);
        put(p, 0, itow, 4);
        // Centimetres a second here, millimetres a second in NAV-PVT: 1.234 m/s is 123 in this
        // message and 1234 in that one.
        put(p, 4, uint32_t(int32_t(std::llround(vn * 100.0))), 4);
        put(p, 8, uint32_t(int32_t(std::llround(ve * 100.0))), 4);
        put(p, 12, uint32_t(int32_t(std::llround(vd * 100.0))), 4);
        // Speed in three dimensions; the next field is the speed over the ground.
        put(p, 16, uint32_t(std::llround(std::sqrt(gspeed * gspeed + vd * vd) * 100.0)), 4);
        put(p, 20, uint32_t(std::llround(gspeed * 100.0)), 4);
        put(p, 24, uint32_t(int32_t(std::llround(heading_deg * 1e5))), 4);
        put(p, 28, uint32_t(std::llround(ss * 100.0)), 4);
        put(p, 32, 500000, 4);
        send(NAV, NAV_VELNED, p);
    }
    if (due(MON, MON_HW)) {
        std::vector<uint8_t> p(60, 0);
        put(p, 16, 85, 2);   // noisePerMS
        put(p, 18, 5200, 2); // agcCnt
        p[20] = 2;           // antenna OK
        p[21] = 1;           // antenna powered
        p[45] = 12;          // jamInd
        send(MON, MON_HW, p);
    }
    if (due(MON, MON_HW2)) {
        std::vector<uint8_t> p(28, 0);
        // A signed byte, stored as 0xFD.
        p[0] = uint8_t(int8_t(-3));
        p[1] = 120;
        p[2] = 2;
        p[3] = 118;
        send(MON, MON_HW2, p);
    }
}

// ---------------------------------------------------------------------------
// Moving baseline

void UbloxModel::send_rtcm(uint16_t message_number, size_t payload_len)
{
    // RTCM 3: preamble 0xD3, 6 reserved bits and a 10-bit length, the
    // message (its number in the first 12 bits, then a reference station
    // id of 0), CRC-24Q over everything before it. The rest of the body
    // is a fixed pattern: the rover only needs valid frames.
    std::vector<uint8_t> f(payload_len + 6, 0);
    f[0] = 0xD3;
    f[1] = uint8_t((payload_len >> 8) & 0x03);
    f[2] = uint8_t(payload_len & 0xFF);
    // The 12-bit number is split 8 and 4: 1077 is 0x435, giving 0x43 and 0x50. The low half of the
    // second byte and the byte after it form the station id of 0.
    f[3] = uint8_t(message_number >> 4);
    f[4] = uint8_t((message_number & 0x0F) << 4);
    // Begins at 6 to leave the station id alone. Adding the epoch count makes bodies differ from
    // one epoch to the next.
    for (size_t i = 6; i < payload_len + 3; i++) {
        f[i] = uint8_t(i * 37U + _epoch_count);
    }
    const uint32_t crc = crc24q(f.data(), payload_len + 3);
    // Highest byte first, as rx_rtcm() reads it and unlike the UBX fields.
    f[payload_len + 3] = uint8_t(crc >> 16);
    f[payload_len + 4] = uint8_t(crc >> 8);
    f[payload_len + 5] = uint8_t(crc);
    send_raw(f);
    _rtcm_sent++;
}

void UbloxModel::output_moving_baseline(const GroundTruth &t, uint32_t itow)
{
    if (_variant != Variant::F9) {
        return;
    }
    auto kv = [this](uint32_t k) {
        const auto it = _kv.find(k);
        // A key that is not stored reads as 0, which the callers below take as switched off.
        return it == _kv.end() ? uint64_t(0) : it->second;
    };
    if (_mb_role == Baseline::BASE && kv(0x10740004) != 0) { // CFG-UART1OUTPROT-RTCM3X
        // CFG-MSGOUT-RTCM_3X_TYPEnnnn_UART1 keys and a body length each:
        // the station (4072.0, 4072.1), MSM7 of four systems, GLONASS
        // biases.
        struct RtcmOut {
            uint32_t key;
            uint16_t number;
            uint16_t length;
        };
        static const RtcmOut RTCM_OUT[] = {
            {0x209102FF, 4072, 60},  {0x20910382, 4072, 40},  {0x209102CD, 1077, 220},
            {0x209102D2, 1087, 180}, {0x20910319, 1097, 200}, {0x209102D7, 1127, 160},
            {0x20910304, 1230, 8},
        };
        // Each entry has its own rate key, so 4072 can go out twice in an epoch. With all seven at
        // rate 1 an epoch carries 868 bytes of messages and 42 of framing.
        for (const RtcmOut &m : RTCM_OUT) {
            const uint64_t rate = kv(m.key);
            if (rate != 0 && _epoch_count % rate == 0) {
                send_rtcm(m.number, m.length);
            }
        }
    }
    // A base counts as heard for 1 s after its last valid frame. _have_rtcm is needed besides,
    // because a time of 0 would look recent at the start of a run.
    const bool base_heard = _have_rtcm && now_us() - _last_rtcm_us < 1000000U;
    if (_mb_role == Baseline::ROVER && kv(0x2091008E) != 0) {
        // NAV-RELPOSNED, version 1 (64 bytes): N/E/D and length in cm with
        // 0.1 mm parts, heading of the N/E vector in 1e-5 degrees. Without
        // base frames: no relative position, the reference position and
        // observations missing.
        const Vec3 ned = base_heard ? t.attitude.rotate(_baseline_body_m) : Vec3{};
        const double length_m = std::sqrt(ned.x * ned.x + ned.y * ned.y + ned.z * ned.z);
        double heading_deg = std::atan2(ned.y, ned.x) * RAD_TO_DEG;
        if (heading_deg < 0.0) {
            heading_deg += 360.0;
        }
        std::vector<uint8_t> p(64, 0);
        p[0] = 1;
        put(p, 4, itow, 4);
        const double parts_m[4] = {ned.x, ned.y, ned.z, length_m};
        for (int i = 0; i < 4; i++) {
            // Rounding to the nearest centimetre keeps the rest within ±50 and so within int8.
            // Example: 0.777 m becomes 78 cm and -30 tenths of a millimetre.
            const int32_t cm = int32_t(std::llround(parts_m[i] * 100.0));
            const int32_t hp = int32_t(std::llround((parts_m[i] * 100.0 - cm) * 100.0));
            put(p, size_t(8 + 4 * i), uint32_t(cm), 4);
            p[size_t(32 + i)] = uint8_t(int8_t(hp));
            put(p, size_t(36 + 4 * i), 100, 4); // accuracy 1 cm, in 0.1 mm
        }
        put(p, 24, uint32_t(int32_t(std::llround(heading_deg * 1e5))), 4);
        put(p, 52, 50000, 4); // accHeading 0.5 degrees
        // gnssFixOK, diffSoln, relPosValid, carrSoln fixed (2 << 3),
        // isMoving, relPosHeadingValid.
        put(p, 60, base_heard ? 0x01 | 0x02 | 0x04 | (2U << 3) | 0x20 | 0x100 : 0x01 | 0x40 | 0x80,
            4);
        send(NAV, NAV_RELPOSNED, p);
        _relposned_sent++;
    }
}

} // namespace sim
