/*
 * Sets up the ESC outputs from the parameters, feeds the ESC passthrough and collects serial
 * telemetry from the ESCs. init() settles output mode, digital and reversible masks, motor map and
 * telemetry port, and must run before the other methods have anything to work on. Passthrough
 * bytes then enter through protocol_handler(), and update() runs its periodic part.
 * update_telemetry() asks one ESC at a time and credits the next packet to that ESC, so
 * _last_telem_esc links each request to its reply.
 */
#include "io/srv/HK_BLHeli.hpp"

#include <cstddef>
#include <new>

#include "core/mainloop/HK_SerialManager.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "io/esc_telem/HK_ESC_Telem.hpp"
#include "io/srv/SRV_Channels.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The two offsets add up to the field's place in the whole HK_BLHeli object, which is what the
// constructor passes along with the table.
#define BLH_PARAM(name, field, def, idx, type)                                                     \
    {                                                                                              \
        name, offsetof(HK_BLHeli, _params) + offsetof(HK_BLHeli::Params, field), {def}, 0, idx,    \
            type                                                                                   \
    }
// Element indices are part of each value's stored identity.
const HK_Param::GroupInfo HK_BLHeli::var_info[HK_BLHeli::NUM_PARAMS + 1] = {
    BLH_PARAM("MASK", channel_mask, 0.0f, 1, HK_PARAM_INT32),
    BLH_PARAM("AUTO", channel_auto, 0.0f, 2, HK_PARAM_INT8),
    BLH_PARAM("TEST", run_test, 0.0f, 3, HK_PARAM_INT8),
    BLH_PARAM("TMOUT", timeout_s, 0.0f, 4, HK_PARAM_INT16),
    BLH_PARAM("TRATE", telem_rate_hz, 10.0f, 5, HK_PARAM_INT16),
    BLH_PARAM("DEBUG", debug_level, 0.0f, 6, HK_PARAM_INT8),
    BLH_PARAM("OTYPE", output_type, 0.0f, 7, HK_PARAM_INT8),
    BLH_PARAM("PORT", control_port, 0.0f, 8, HK_PARAM_INT8),
    BLH_PARAM("POLES", motor_poles, 14.0f, 9, HK_PARAM_INT8),
    BLH_PARAM("3DMASK", channel_reversible_mask, 0.0f, 10, HK_PARAM_INT32),
    BLH_PARAM("RVMASK", channel_reversed_mask, 0.0f, 11, HK_PARAM_INT32),
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef BLH_PARAM
#pragma GCC diagnostic pop

namespace {

constexpr uint8_t SEVERITY_INFO = HK_HAL::StatusTextSink::SEVERITY_INFO;

// Relies on the enum listing the DShot modes in one unbroken run from 150 to 1200.
bool is_dshot(HK_HAL::RCOutput::output_mode mode)
{
    return mode >= HK_HAL::RCOutput::MODE_PWM_DSHOT150 &&
           mode <= HK_HAL::RCOutput::MODE_PWM_DSHOT1200;
}

} // namespace

HK_BLHeli::HK_BLHeli(SRV_Channels &srv) : _srv(srv), _pass_board(srv)
{
    HK_Param::setup_object_defaults(this, var_info);
}

HK_BLHeli::~HK_BLHeli()
{
    delete _sink;
}

void HK_BLHeli::Sink::report(uint8_t channel, const HK_ESCTelemPacket::Reading &r)
{
    update_rpm(channel, float(r.rpm), 0.0f);
    TelemetryData t;
    // Whole degrees become hundredths: 45 °C is stored as 4500.
    t.temperature_cdeg = int16_t(int16_t(r.temperature_degc) * 100);
    t.voltage = r.voltage_v;
    t.current = r.current_a;
    t.consumption_mah = r.consumption_mah;
    update_telem_data(channel, t, TELEM_MASK);
}

void HK_BLHeli::init(uint32_t motor_mask, HK_HAL::RCOutput::output_mode mode)
{
    // A test number loaded with the parameters is cleared, so that update() does not pass it on at
    // start-up.
    _params.run_test = 0;
    HK_HAL::RCOutput *rcout = _srv.rcout();

    // The passthrough: served on SERVO_BLH_PORT only.
    if (_params.channel_mask != 0 || _params.channel_auto != 0) {
        // A port set as override goes before the one the parameter names.
        HK_HAL::UARTDriver *port = _pass_port_override;
        if (port == nullptr && HK::serialmanager() != nullptr && _params.control_port >= 0) {
            port = HK::serialmanager()->get_serial_by_id(uint8_t(_params.control_port));
        }
        const ByteHandler handler =
            ByteHandler::bind<HK_BLHeli, &HK_BLHeli::protocol_handler>(this);
        const FrameSeen seen = FrameSeen::bind<HK_BLHeli, &HK_BLHeli::mavlink_frame_seen>(this);
        // The passthrough gets its port only when the installer, if there is one, accepts the
        // handlers; otherwise it stays without this port.
        if (port != nullptr &&
            (!_installer || _installer(uint8_t(_params.control_port), port, handler, seen))) {
            _pass.set_port(port);
            if (_params.debug_level > 0) {
                HK_HAL::StatusTextSink::send(7, "ESC: BLHeli installed on port %u",
                                             unsigned(_params.control_port));
            }
        }
    }

    // Output types: the caller's, else SERVO_BLH_OTYPE as a mode.
    if (mode == HK_HAL::RCOutput::MODE_PWM_NONE && _params.output_type >= 0 &&
        _params.output_type <= 7) {
        // Output type 0 becomes mode value 1 and type 7 becomes value 8. A mode given by the
        // caller is not replaced.
        mode = HK_HAL::RCOutput::output_mode(_params.output_type + 1);
    }
    // The output mode is set for these channels only. The throttle and motor outputs found by
    // function join the mask further down, after the mode has been set, so their mode is not
    // changed here.
    uint32_t mask = motor_mask | uint32_t(_params.channel_mask);
    if (mode >= HK_HAL::RCOutput::MODE_PWM_ONESHOT &&
        mode <= HK_HAL::RCOutput::MODE_PWM_DSHOT1200 && mask != 0 && rcout != nullptr) {
        rcout->set_output_mode(mask, mode);
    }
    // One-shot modes reach the driver above but do not count as digital, so their channels stay
    // out of this mask.
    uint32_t digital_mask = is_dshot(mode) ? mask : 0;

    // The vehicle's throttles and motors are ESCs too.
    static const int16_t THROTTLES[] = {
        SRV_Channel::k_throttle,   SRV_Channel::k_throttleLeft, SRV_Channel::k_throttleRight,
        SRV_Channel::k_motor1,     SRV_Channel::k_motor1 + 1,   SRV_Channel::k_motor1 + 2,
        SRV_Channel::k_motor1 + 3,
    };
    uint32_t throttle_mask = 0;
    for (int16_t f : THROTTLES) {
        throttle_mask |= _srv.get_output_channel_mask(f);
    }
    mask |= throttle_mask;
    if (_motors_digital) {
        digital_mask |= throttle_mask;
    }

    // Channels that are not digital drop out: a digital mask of 0x0F with a parameter of 0x3C
    // leaves 0x0C.
    const uint32_t reversible = digital_mask & uint32_t(_params.channel_reversible_mask);
    _srv.set_digital_outputs(digital_mask, reversible);
    if (rcout != nullptr) {
        rcout->set_dshot_esc_type(HK_HAL::RCOutput::DshotEscType(_srv.params().dshot_esc_type));
        rcout->set_reversible_mask(reversible);
        rcout->set_reversed_mask(digital_mask & uint32_t(_params.channel_reversed_mask));
    }

    // The motor map: the lowest channels of the mask, at most eight.
    _num_motors = 0;
    // A mask of 0x35 gives the map 0, 2, 4, 5 and four motors. Channels past the eighth get no map
    // entry but remain in _motor_mask.
    for (uint8_t ch = 0; ch < 32 && _num_motors < MAX_MOTORS; ch++) {
        if (mask & (1UL << ch)) {
            _motor_map[_num_motors++] = ch;
        }
    }
    _motor_mask = mask;
    if (_params.debug_level > 0) {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "ESC: ESC: %u motors mask=0x%08lx",
                                     unsigned(_num_motors), static_cast<unsigned long>(mask));
    }
    const uint32_t mask_3d = uint32_t(_params.channel_reversible_mask);
    // Mixed means that some, but not all, of the outputs are reversible: mask 0x0F with 3D mask
    // 0x03 is mixed, with 0x0F or 0 it is not.
    _mixed_type = mask_3d != 0 && (mask & ~mask_3d) != 0;

    // The telemetry port, when there is something to ask.
    _telem_port = nullptr;
    // The port stays null without motors, and update_telemetry() relies on that: it divides by
    // _num_motors once the port is set.
    if (_num_motors > 0 && _params.telem_rate_hz > 0) {
        _telem_port = _telem_port_override;
        if (_telem_port == nullptr && HK::serialmanager() != nullptr) {
            _telem_port =
                HK::serialmanager()->find_serial(HK_SerialManager::SerialProtocol_ESCTelemetry, 0);
        }
    }
    // Made once and kept if init() runs again. If the allocation fails the pointer stays null, and
    // packets are still decoded and counted but not reported.
    if (_telem_port != nullptr && _sink == nullptr && HK::esc_telem() != nullptr) {
        _sink = new (std::nothrow) Sink();
    }
}

// Copies the motor map and the current parameters into the passthrough. Both entry points call it
// first, so a changed parameter takes effect with the next byte or update. The whole map is
// copied, of which only the first num_motors entries are valid.
void HK_BLHeli::refresh_passthrough_settings()
{
    HK_EscPassthrough::Settings &s = _pass.settings();
    s.num_motors = _num_motors;
    for (uint8_t i = 0; i < MAX_MOTORS; i++) {
        s.motor_map[i] = _motor_map[i];
    }
    s.motor_mask = _motor_mask;
    s.mixed_type = _mixed_type;
    s.mask_3d = uint32_t(_params.channel_reversible_mask);
    s.timeout_s = _params.timeout_s;
    s.debug_level = _params.debug_level;
    s.motor_poles = _params.motor_poles;
    s.build_info = BUILD_INFO;
}

bool HK_BLHeli::protocol_handler(uint8_t b, HK_HAL::UARTDriver *uart)
{
    refresh_passthrough_settings();
    return _pass.process_byte(b, uart);
}

void HK_BLHeli::update()
{
    refresh_passthrough_settings();
    _pass.update(_params.run_test);
}

void HK_BLHeli::read_telemetry_packet()
{
    uint8_t buf[HK_ESCTelemPacket::LENGTH];
    // The caller has seen exactly one packet waiting, so a short read means bytes were lost and
    // counts as a drop.
    if (_telem_port->read(buf, sizeof(buf)) != ssize_t(sizeof(buf))) {
        _dropped++;
        return;
    }
    // The sender is taken from the last request and not from the packet, so this must run before
    // _last_telem_esc moves on.
    const uint8_t channel = _motor_map[_last_telem_esc];
    HK_ESCTelemPacket::Reading r;
    // A negative pole count becomes 0, since the cast alone would turn -1 into 255.
    const uint8_t poles = _params.motor_poles < 0 ? 0 : uint8_t(_params.motor_poles);
    if (HK_ESCTelemPacket::decode(buf, sizeof(buf), poles, r) != HK_ESCTelemPacket::Result::OK) {
        _bad_crc++;
        if (_params.debug_level > 0) {
            HK_HAL::StatusTextSink::send(SEVERITY_INFO, "ESC: Bad CRC on %u",
                                         unsigned(_last_telem_esc));
        }
        return;
    }
    // Bits are only added here: an ESC that has answered once stays marked active even if it falls
    // silent.
    _active_escs |= 1UL << channel;
    HK_HAL::RCOutput *rcout = _srv.rcout();
    if (rcout != nullptr) {
        rcout->set_active_escs_mask(_active_escs);
    }
    if (_sink != nullptr) {
        _sink->report(channel, r);
    }
    if (_params.debug_level >= 2 && _srv.console() != nullptr) {
        _srv.console()->printf(
            "ESC[%u] T=%u V=%f C=%f con=%f RPM=%u e=%.1f t=%u\n", unsigned(_last_telem_esc),
            unsigned(r.temperature_degc) * 100U, double(r.voltage_v), double(r.current_a),
            double(r.consumption_mah), unsigned(r.rpm),
            double(rcout != nullptr ? rcout->get_erpm_error_rate(channel) : 0.0f),
            unsigned(HK_HAL::millis()));
    }
}

// Handles received bytes first and sends the next request after that. In the other order a waiting
// packet would be credited to the ESC just asked.
void HK_BLHeli::update_telemetry()
{
    // A rate of 0 has to stop here, because the request period below divides by it.
    if (_telem_port == nullptr || _srv.get_digital_mask() == 0 || _params.telem_rate_hz <= 0) {
        return;
    }
    if (!_telem_opened) {
        _telem_port->begin(TELEM_BAUD);
        _telem_opened = true;
    }
    const uint32_t now_us = HK_HAL::micros();
    const uint32_t n = _telem_port->available();
    if (n > HK_ESCTelemPacket::LENGTH) {
        // More than one packet's worth: no way to tell whose bytes these are.
        (void)_telem_port->discard_input();
        _dropped++;
    } else if (n == HK_ESCTelemPacket::LENGTH) {
        read_telemetry_packet();
        _partial_start_us = 0;
    } else if (n > 0) {
        // 0 means that no partial packet is being timed, so a clock reading of exactly 0 is stored
        // as 1. An incomplete packet gets a limited time to finish; after that it is discarded so
        // its bytes cannot mix with the next reply.
        if (_partial_start_us == 0) {
            _partial_start_us = now_us == 0 ? 1 : now_us;
        } else if (now_us - _partial_start_us > PARTIAL_PACKET_MAX_AGE_US) {
            (void)_telem_port->discard_input();
            _partial_start_us = 0;
            _dropped++;
        }
    } else {
        _partial_start_us = 0;
    }

    // The rate applies to each motor, so requests are spread over all of them: 10 Hz with four
    // motors gives 1000000 / 40 = 25000 µs between requests.
    uint32_t period_us = 1000000UL / (uint32_t(_params.telem_rate_hz) * _num_motors);
    if (period_us < MIN_REQUEST_PERIOD_US) {
        period_us = MIN_REQUEST_PERIOD_US;
    }
    // Until something has been asked there is no earlier request to wait for, so the first goes
    // out at once.
    if (_asked && now_us - _last_request_us < period_us) {
        return;
    }
    const uint32_t digital = _srv.get_digital_mask();
    for (uint8_t step = 1; step <= _num_motors; step++) {
        // The search starts after the ESC asked last and wraps: after ESC 2 of four it tries 3, 0,
        // 1 and finally 2 again. Before the first request the offset is one less, so it starts at
        // ESC 0. If no mapped channel is digital, nothing is asked.
        const uint8_t esc = uint8_t((_last_telem_esc + (_asked ? step : step - 1)) % _num_motors);
        const uint8_t channel = _motor_map[esc];
        if (digital & (1UL << channel)) {
            HK_HAL::RCOutput *rcout = _srv.rcout();
            if (rcout != nullptr) {
                // A single bit, so that one ESC answers and the packet can be matched to it.
                rcout->set_telem_request_mask(1UL << channel);
            }
            _last_telem_esc = esc;
            _last_request_us = now_us;
            _asked = true;
            return;
        }
    }
}
