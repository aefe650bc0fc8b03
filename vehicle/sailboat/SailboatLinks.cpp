/*
 * Answers the sailboat code's questions by forwarding each one to the vehicle's own objects, with
 * no state here beyond the vehicle reference. A call goes straight through to the wind vane,
 * controllers, navigator, motors or output channels. The few bodies that do more convert units,
 * unpack flag bits or combine several tests into one answer.
 */
#include "vehicle/sailboat/SailboatLinks.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/StatusTextSink.hpp"
#include "io/srv/SRV_Channel.hpp"
#include "io/srv/SRV_Channels.hpp"
#include "vehicle/Trakon.hpp"

uint32_t SailboatLinks::millis()
{
    return HK_HAL::millis();
}

float SailboatLinks::apparent_wind_rad()
{
    return _v.windvane.get_apparent_wind_direction_rad();
}

float SailboatLinks::true_wind_rad()
{
    return _v.windvane.get_true_wind_direction_rad();
}

float SailboatLinks::true_wind_speed_m_s()
{
    return _v.windvane.get_true_wind_speed();
}

bool SailboatLinks::current_tack()
{
    return _v.windvane.get_current_tack();
}

bool SailboatLinks::wind_speed_sensor()
{
    return _v.windvane.wind_speed_enabled();
}

float SailboatLinks::yaw_rad()
{
    return _v.ahrs_yaw_rad();
}

float SailboatLinks::crosstrack_m()
{
    return _v.wp_nav.crosstrack_error();
}

float SailboatLinks::throttle_out_speed(float desired_speed_m_s)
{
    const uint8_t limits = _v.motors.limit_flags();
    // The cruise throttle is scaled by 0.01, so a setting of 50 is passed as 0.5.
    return _v.control.get_throttle_out_speed(
        desired_speed_m_s, (limits & HK_MotorsUGV::LIMIT_THROTTLE_LOWER) != 0,
        (limits & HK_MotorsUGV::LIMIT_THROTTLE_UPPER) != 0, _v.g.speed_cruise.get(),
        float(_v.g.throttle_cruise.get()) * 0.01f, _v.loop_period_s());
}

float SailboatLinks::sail_out_from_heel(float heel_max_rad)
{
    return _v.control.get_sail_out_from_heel(heel_max_rad, _v.loop_period_s());
}

bool SailboatLinks::has_motor()
{
    return _v.motors.have_skid_steering() ||
           _v.outputs.srv.function_assigned(SRV_Channel::k_throttle) || _v.frame_type() != 0;
}

float SailboatLinks::mast_output()
{
    return SRV_Channels::get_output_scaled(SRV_Channel::k_mast_rotation);
}

void SailboatLinks::send_text(uint8_t severity, const char *text)
{
    // Passing the text through "%s" keeps a percent sign in it from being read as a format
    // conversion.
    HK_HAL::StatusTextSink::send(severity, "%s", text);
}

bool SailboatLinks::forward_speed(float &speed_m_s)
{
    return _v.control.get_forward_speed(speed_m_s);
}

bool SailboatLinks::autopilot_mode()
{
    return _v.current_mode().is_autopilot_mode();
}

float SailboatLinks::wp_bearing_rad()
{
    // Hundredths of a degree become degrees, then radians: 9000 gives 90 degrees, about 1.571.
    return _v.wp_nav.wp_bearing_cd() * 0.01f * 0.017453292f;
}
