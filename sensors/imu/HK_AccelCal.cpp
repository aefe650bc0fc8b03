/*
 * Leads all clients' calibrators through the poses together. update() derives one common status
 * from the calibrators, prompts for a pose while they wait, watches for timeouts while they
 * collect, and on success has the clients save before it reports the end. The station's
 * confirmations do not start collection themselves: they set _start_collect_sample, which the next
 * update() acts on. success(), fail() and cancel() each tell the clients first and then call
 * clear(), which drops the calibrators' samples.
 */
#include "sensors/imu/HK_AccelCal.hpp"

#include "hal/HK_HAL_System.hpp"
#include "hal/Util.hpp"

#include <cstdarg>
#include <cstdio>

HK_AccelCal_Client *HK_AccelCal::_clients[HK_AccelCal::MAX_CLIENTS];
uint8_t HK_AccelCal::_num_clients;
bool HK_AccelCal::_start_collect_sample;

namespace {

// Prompt texts by pose (1 to 6).
const char *const POSE_TEXT[HK_AccelCal::NUM_POSES] = {
    "level", "on its LEFT side", "on its RIGHT side", "nose DOWN", "nose UP", "on its BACK",
};

} // namespace

void HK_AccelCal::register_client(HK_AccelCal_Client *client)
{
    if (client == nullptr || _num_clients >= MAX_CLIENTS) {
        return;
    }
    for (uint8_t i = 0; i < _num_clients; i++) {
        if (_clients[i] == client) {
            return;
        }
    }
    _clients[_num_clients++] = client;
}

void HK_AccelCal::clear_clients()
{
    _num_clients = 0;
    _start_collect_sample = false;
}

AccelCalibrator *HK_AccelCal::get_calibrator(uint8_t index)
{
    for (uint8_t i = 0; i < _num_clients; i++) {
        // index counts down over the calibrators passed. With two in the first client and one in
        // the second, index 2 falls to 0 after the first client and returns the second client's
        // calibrator 0. A client's list ends at its first null.
        for (uint8_t j = 0;; j++) {
            AccelCalibrator *cal = _clients[i]->_acal_get_calibrator(j);
            if (cal == nullptr) {
                break;
            }
            if (index == 0) {
                return cal;
            }
            index--;
        }
    }
    return nullptr;
}

uint8_t HK_AccelCal::num_calibrators()
{
    uint8_t n = 0;
    while (get_calibrator(n) != nullptr) {
        n++;
    }
    return n;
}

bool HK_AccelCal::client_active(uint8_t i)
{
    return _clients[i]->_acal_get_calibrator(0) != nullptr;
}

void HK_AccelCal::send_text(const char *fmt, ...)
{
    if (_link == nullptr) {
        return;
    }
    char text[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    _link->send_text_critical(text);
}

void HK_AccelCal::start(HK_AccelCalLink *link)
{
    if (link == nullptr || _started) {
        return;
    }
    _start_collect_sample = false;
    _num_active_calibrators = 0;
    for (uint8_t i = 0; AccelCalibrator *cal = get_calibrator(i); i++) {
        // AccelCalibrator::start() returns without effect while a calibration is running, so each
        // calibrator is put back to not started first.
        cal->clear();
        cal->start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, NUM_POSES, SAMPLE_TIME_S);
        _num_active_calibrators++;
    }
    _started = true;
    _saving = false;
    _link = link;
    _use_gcs_snoop = true;
    _last_position_request_ms = 0;
    // Step 0 differs from the first pose's step of 1, which makes the first waiting update() send
    // its prompt.
    _step = 0;
    _last_result = ACCEL_CAL_NOT_STARTED;
    update_status();
}

void HK_AccelCal::update()
{
    if (get_calibrator(0) == nullptr) {
        return;
    }
    const uint32_t now_ms = HK_HAL::millis();
    if (!_started) {
        if (_last_result != ACCEL_CAL_NOT_STARTED && _link != nullptr &&
            now_ms - _last_position_request_ms > 1000) {
            _last_position_request_ms = now_ms;
            _link->send_accelcal_vehicle_position(
                _last_result == ACCEL_CAL_SUCCESS ? POSITION_SUCCESS : POSITION_FAILED);
        }
        return;
    }
    update_status();
    // A calibrator that appeared or went away since start() would shift the indices or lack
    // earlier poses, so the run is given up.
    if (num_calibrators() != _num_active_calibrators) {
        fail();
        return;
    }
    if (_start_collect_sample) {
        collect_sample();
    }
    switch (_status) {
    case ACCEL_CAL_NOT_STARTED:
        fail();
        return;
    case ACCEL_CAL_WAITING_FOR_ORIENTATION: {
        const uint8_t collected = get_calibrator(0)->get_num_samples_collected();
        for (uint8_t i = 1; AccelCalibrator *cal = get_calibrator(i); i++) {
            if (cal->get_num_samples_collected() != collected) {
                fail();
                return;
            }
        }
        const uint8_t step = uint8_t(collected + 1);
        if (step != _step) {
            _step = step;
            if (_use_gcs_snoop) {
                if (step > NUM_POSES) {
                    fail();
                    return;
                }
                send_text("Place vehicle %s and press any key.", POSE_TEXT[step - 1]);
                _waiting_for_mavlink_ack = true;
            }
        }
        if (_link != nullptr && now_ms - _last_position_request_ms > 1000) {
            _last_position_request_ms = now_ms;
            _link->send_accelcal_vehicle_position(_step);
        }
        return;
    }
    case ACCEL_CAL_COLLECTING_SAMPLE:
        for (uint8_t i = 0; AccelCalibrator *cal = get_calibrator(i); i++) {
            cal->check_for_timeout();
        }
        update_status();
        if (_status == ACCEL_CAL_FAILED) {
            fail();
        }
        return;
    case ACCEL_CAL_SUCCESS:
        if (!_saving) {
            // Every active client is asked for failure before the first one saves, so a failure
            // reported here leaves no client with new results beside another with old ones.
            for (uint8_t i = 0; i < _num_clients; i++) {
                if (client_active(i) && _clients[i]->_acal_get_fail()) {
                    fail();
                    return;
                }
            }
            for (uint8_t i = 0; i < _num_clients; i++) {
                if (client_active(i)) {
                    _clients[i]->_acal_save_calibrations();
                }
            }
            // The save is requested once; later updates skip that block and poll until no active
            // client is still saving.
            _saving = true;
        }
        for (uint8_t i = 0; i < _num_clients; i++) {
            if (client_active(i) && _clients[i]->_acal_get_saving()) {
                return;
            }
        }
        success();
        return;
    case ACCEL_CAL_FAILED:
        fail();
        return;
    }
}

void HK_AccelCal::collect_sample()
{
    if (_status != ACCEL_CAL_WAITING_FOR_ORIENTATION) {
        return;
    }
    for (uint8_t i = 0; i < _num_clients; i++) {
        if (client_active(i) && !_clients[i]->_acal_get_ready_to_sample()) {
            send_text("Not ready to sample");
            // _start_collect_sample stays set on this path, so the next update() tries the same
            // pose again without a new confirmation.
            return;
        }
    }
    for (uint8_t i = 0; AccelCalibrator *cal = get_calibrator(i); i++) {
        cal->collect_sample();
    }
    _start_collect_sample = false;
    update_status();
}

void HK_AccelCal::update_status()
{
    if (get_calibrator(0) == nullptr) {
        _status = ACCEL_CAL_NOT_STARTED;
        return;
    }
    // The first status in this order that a calibrator holds becomes the common one. If one
    // calibrator has finished the pose and waits while another still collects, the result is
    // collecting, so the next prompt is held back until both are done. Success is left for when
    // none of the four is found.
    const accel_cal_status_t order[] = {ACCEL_CAL_FAILED, ACCEL_CAL_COLLECTING_SAMPLE,
                                        ACCEL_CAL_WAITING_FOR_ORIENTATION, ACCEL_CAL_NOT_STARTED};
    for (accel_cal_status_t s : order) {
        for (uint8_t i = 0; AccelCalibrator *cal = get_calibrator(i); i++) {
            if (cal->get_status() == s) {
                _status = s;
                return;
            }
        }
    }
    _status = ACCEL_CAL_SUCCESS;
}

void HK_AccelCal::success()
{
    send_text("Calibration successful");
    for (uint8_t i = 0; i < _num_clients; i++) {
        _clients[i]->_acal_event_success();
    }
    _last_result = ACCEL_CAL_SUCCESS;
    clear();
}

void HK_AccelCal::cancel()
{
    send_text("Calibration cancelled");
    for (uint8_t i = 0; i < _num_clients; i++) {
        _clients[i]->_acal_event_cancellation();
    }
    // With this result the idle branch of update() sends nothing, unlike after a success or a
    // failure.
    _last_result = ACCEL_CAL_NOT_STARTED;
    clear();
}

void HK_AccelCal::fail()
{
    send_text("Calibration FAILED");
    for (uint8_t i = 0; i < _num_clients; i++) {
        _clients[i]->_acal_event_failure();
    }
    _last_result = ACCEL_CAL_FAILED;
    clear();
}

void HK_AccelCal::clear()
{
    if (!_started) {
        return;
    }
    for (uint8_t i = 0; AccelCalibrator *cal = get_calibrator(i); i++) {
        cal->clear();
    }
    _step = 0;
    _started = false;
    _saving = false;
    update_status();
}

void HK_AccelCal::handle_command_ack(const CommandAck &ack)
{
    if (!_waiting_for_mavlink_ack) {
        return;
    }
    if (ack.command <= NUM_POSES && ack.result == 1) {
        _start_collect_sample = true;
        // One acknowledgement confirms one pose: a repeated one is ignored until the next prompt
        // sets the flag again.
        _waiting_for_mavlink_ack = false;
    }
}

bool HK_AccelCal::gcs_vehicle_position(float position)
{
    _use_gcs_snoop = false;
    // A command for another pose, such as 3 while pose 2 is asked for, is refused, but it has
    // already turned the text prompts off.
    if (_status == ACCEL_CAL_WAITING_FOR_ORIENTATION && uint32_t(position) == _step) {
        _start_collect_sample = true;
        return true;
    }
    return false;
}
