// The camera and the notification devices the link hands messages to,
// absent in the link's fuzz targets: neither exists, so the link drops
// what would go to them and nothing here runs.
#include "io/camera/HK_Camera.hpp"
#include "io/notify/HK_Notify.hpp"

HK_Notify *HK_Notify::_singleton = nullptr;

void HK_Notify::handle_led_control(const HK_LedControl &) {}
void HK_Notify::handle_play_tune(const char[30], const char[200]) {}

namespace HK {
HK_Camera *camera()
{
    return nullptr;
}
} // namespace HK

uint8_t HK_Camera::send_camera_information(uint8_t, InformationSender, void *)
{
    return 0;
}
uint8_t HK_Camera::send_camera_settings(uint8_t, SettingsSender, void *)
{
    return 0;
}
uint8_t HK_Camera::send_camera_capture_status(uint8_t, CaptureStatusSender, void *)
{
    return 0;
}
uint8_t HK_Camera::send_feedback(uint8_t, FeedbackSender, void *)
{
    return 0;
}
void HK_Camera::handle_message(const mavlink_message_t &) {}
