// GCS_MAVLINK's camera messages: CAMERA_FEEDBACK (queued on every link
// after each picture), CAMERA_INFORMATION, CAMERA_SETTINGS and
// CAMERA_CAPTURE_STATUS, one per camera of the trigger (HK::camera()),
// sent when a ground station asks for them (REQUEST_MESSAGE) or at the
// interval it set. The camera fills them; the link only checks its room.
#include "gcs/GCS_MAVLINK.hpp"
#include "io/camera/HK_Camera.hpp"

namespace {

void send_feedback(void *ctx, uint8_t chan, const mavlink_camera_feedback_t &m)
{
    (void)ctx;
    (void)mavlink_msg_camera_feedback_send_struct(mavlink_channel_t(chan), &m);
}

void send_information(void *ctx, uint8_t chan, const mavlink_camera_information_t &m)
{
    (void)ctx;
    (void)mavlink_msg_camera_information_send_struct(mavlink_channel_t(chan), &m);
}

void send_settings(void *ctx, uint8_t chan, const mavlink_camera_settings_t &m)
{
    (void)ctx;
    (void)mavlink_msg_camera_settings_send_struct(mavlink_channel_t(chan), &m);
}

void send_capture_status(void *ctx, uint8_t chan, const mavlink_camera_capture_status_t &m)
{
    (void)ctx;
    (void)mavlink_msg_camera_capture_status_send_struct(mavlink_channel_t(chan), &m);
}

} // namespace

bool GCS_MAVLINK::try_send_camera_message(hk_message id)
{
    HK_Camera *camera = HK::camera();
    if (camera == nullptr) {
        return true;
    }
    // Both cameras' messages go out together or not at all.
    const auto room_for = [this](unsigned payload_len) {
        if (txspace() < (unsigned(packet_overhead()) + payload_len) * HK_Camera::MAX_INSTANCES) {
            out_of_space_to_send();
            return false;
        }
        return true;
    };
    const uint8_t chan = uint8_t(_chan);
    switch (id) {
    case MSG_CAMERA_FEEDBACK:
        if (!room_for(MAVLINK_MSG_ID_CAMERA_FEEDBACK_LEN)) {
            return false;
        }
        (void)camera->send_feedback(chan, send_feedback, nullptr);
        break;
    case MSG_CAMERA_INFORMATION:
        if (!room_for(MAVLINK_MSG_ID_CAMERA_INFORMATION_LEN)) {
            return false;
        }
        (void)camera->send_camera_information(chan, send_information, nullptr);
        break;
    case MSG_CAMERA_SETTINGS:
        if (!room_for(MAVLINK_MSG_ID_CAMERA_SETTINGS_LEN)) {
            return false;
        }
        (void)camera->send_camera_settings(chan, send_settings, nullptr);
        break;
    case MSG_CAMERA_CAPTURE_STATUS:
        if (!room_for(MAVLINK_MSG_ID_CAMERA_CAPTURE_STATUS_LEN)) {
            return false;
        }
        (void)camera->send_camera_capture_status(chan, send_capture_status, nullptr);
        break;
    default:
        break;
    }
    return true;
}
