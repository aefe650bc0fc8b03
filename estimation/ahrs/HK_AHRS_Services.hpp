#pragma once
// HK_AHRS_Services: what the AHRS hands to the notification flags and the
// ground-station link, which are built elsewhere. Every default does
// nothing; the vehicle installs an implementation with
// HK_AHRS::set_services(). Status texts go to HK_HAL::StatusTextSink.
//
// Context: main thread, inside the AHRS update or set_home.

class HK_AHRS_Services {
public:
    // The notification flags copied from the EKF's status word.
    virtual void notify_gps_fusion(bool on) { (void)on; }
    virtual void notify_gps_glitching(bool on) { (void)on; }
    virtual void notify_have_pos_abs(bool on) { (void)on; }
    // Queue HOME_POSITION and GPS_GLOBAL_ORIGIN on every link.
    virtual void send_home_and_origin() {}

protected:
    ~HK_AHRS_Services() = default;
};
