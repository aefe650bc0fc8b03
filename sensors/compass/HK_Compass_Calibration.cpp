// Compass: the calibration half of the front end. It owns one
// CompassCalibrator per priority position and the "compasscal" thread
// that steps them, starts, cancels and accepts calibrations (from the
// ground station's commands and the RC switch), supervises them at 100 Hz
// and sends their progress and reports to the links.

#include "sensors/compass/HK_Compass.hpp"

#include "core/notify/HK_NotifyState.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"
#include "platform/mavlink/HK_MAVLink.hpp"
#include "sensors/compass/CompassCalibrator.hpp"
#include "sensors/compass/HK_CompassCalLink.hpp"

#include <cmath>
#include <new>

namespace {
constexpr uint8_t SEVERITY_CRITICAL = 2;
constexpr uint8_t SEVERITY_ERROR = 3;
constexpr uint8_t SEVERITY_NOTICE = 5;
// The thread's pause between passes (ms).
constexpr uint16_t CAL_THREAD_SLEEP_MS = 1;
// The pause before an automatic reboot (ms).
constexpr uint16_t AUTOREBOOT_DELAY_MS = 1000;
// The orientation parameter's last fixed rotation.
constexpr int8_t ORIENTATION_LAST_FIXED = 43;

// A calibrator waiting out its start delay counts as busy, so is_calibrating() holds back the
// automatic reboot and progress messages are sent during the delay.
bool cal_status_waiting_or_running(CompassCalibrator::Status s)
{
    return s == CompassCalibrator::Status::WAITING_TO_START ||
           s == CompassCalibrator::Status::RUNNING_STEP_ONE ||
           s == CompassCalibrator::Status::RUNNING_STEP_TWO;
}
} // namespace

// Calibrators are indexed by priority position, while samples arrive with a state instance, so
// this searches for the position that maps to the instance. Null means that no calibrator has been
// created for it.
CompassCalibrator *Compass::calibrator_for_state(uint8_t instance) const
{
    for (uint8_t p = 0; p < COMPASS_MAX_INSTANCES; p++) {
        if (_calibrator[p] != nullptr && _get_state_id(Priority(p)).get_int() == instance) {
            return _calibrator[p];
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- starting

bool Compass::start_calibration_all(bool retry, bool autosave, float delay_s, bool autoreboot)
{
    // Both flags are shared by all positions and read later by cal_update(); the latest start
    // request decides them.
    _cal_autosave = autosave;
    _cal_autoreboot = autoreboot;
    bool started = false;
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        // The call stands left of the || so that it runs for each position, even after an earlier
        // one has started. One success is enough for a true result.
        started = _start_calibration(i, retry, delay_s) || started;
    }
    return started;
}

bool Compass::_start_calibration_mask(uint8_t mask, bool retry, bool autosave, float delay_s,
                                      bool autoreboot)
{
    _cal_autosave = autosave;
    _cal_autoreboot = autoreboot;
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        // All or nothing: with mask 0x05, a failure at position 2 also cancels position 0, which
        // was started just before.
        if ((mask & (1U << i)) != 0 && !_start_calibration(i, retry, delay_s)) {
            _cancel_calibration_mask(mask);
            return false;
        }
    }
    return true;
}

// Starts one priority position. The checks go from cheap refusals to those that send a text, and
// the calibrator is configured completely before start() is called.
bool Compass::_start_calibration(uint8_t i, bool retry, float delay_s)
{
    if (i >= COMPASS_MAX_INSTANCES || !healthy(i) || !use_for_yaw(i)) {
        return false;
    }
    // The list in use and the stored one differ between a priority change and the next reboot.
    // Positions are ambiguous during that time, so the start is refused.
    if (_priority_did_list[i] != _priority_did_stored_list[i].get()) {
        HK_HAL::StatusTextSink::send(SEVERITY_ERROR,
                                     "Compass cal requires reboot after priority change");
        return false;
    }
    // Created at the first start of this position and kept for later runs; stopping a calibration
    // does not free it.
    if (_calibrator[i] == nullptr) {
        _calibrator[i] = new (std::nothrow) CompassCalibrator();
        if (_calibrator[i] == nullptr) {
            HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "Compass cal object not initialised");
            return false;
        }
        _calibrator[i]->set_neighbours(_neighbours);
    }
    if ((_options.get() & OPTION_CAL_REQUIRE_GPS) != 0 && _neighbours->gps_fix_type() < 2) {
        HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "Compass cal requires GPS lock");
        return false;
    }
    // Tested before this position is started, so the event is raised only when no other calibrator
    // is waiting or running.
    if (!is_calibrating()) {
        HK_NotifyState::events |= HK_NotifyEvent::COMPASS_CAL_START;
    }
    if (_rotate_auto.get() != 0) {
        const bool external = is_external(i);
        const int8_t orient = state_at(i).orientation.get();
        // An external compass whose orientation lies outside 0 to 43 gets no orientation set here,
        // since the value is not a fixed rotation. An internal one is entered with ROTATION_NONE.
        if (!external || (orient >= 0 && orient <= ORIENTATION_LAST_FIXED)) {
            const Rotation r = external ? Rotation(uint8_t(orient)) : ROTATION_NONE;
            _calibrator[i]->set_orientation(r, external, _rotate_auto.get() >= 2,
                                            _rotate_auto.get() >= 3);
        }
    }
    // Clears the mark of an earlier run; otherwise _accept_calibration() would report success
    // without storing the new result.
    _cal_saved[i] = false;
    const float fit = _calibration_threshold.get();
    // Only an external compass in first position has to meet the threshold itself. With a
    // threshold of 16 it gets 16 and the others get 32.
    const float tolerance = (i == 0 && is_external(i)) ? fit : 2.0f * fit;
    _calibrator[i]->start(retry, delay_s, uint16_t(_offset_max.get()), i, tolerance);
    // One thread steps all calibrators. It is created with the first calibration, and the flag is
    // set only on success, so a failed creation is tried again at the next start.
    if (!_cal_thread_started) {
        _cal_requires_reboot = true;
        if (hal.scheduler == nullptr ||
            !hal.scheduler->thread_create(
                Functor<void>::bind<Compass, &Compass::_update_calibration_trampoline>(this),
                "compasscal", CAL_THREAD_STACK_BYTES, HK_HAL::Scheduler::PRIORITY_IO, 0)) {
            HK_HAL::StatusTextSink::send(SEVERITY_CRITICAL,
                                         "CompassCalibrator: Cannot start compass thread.");
            return false;
        }
        _cal_thread_started = true;
    }
    // The zero is saved, so learning stays off after the calibration and across a reboot.
    _learn.set_and_save(0);
    return true;
}

// ---------------------------------------------------------------- the thread

void Compass::_update_calibration_trampoline()
{
    // Never returns. The scheduler pointer needs no test, because the thread is created only
    // through a non-null one, and the delay lets other threads run between passes.
    for (;;) {
        update_calibrators();
        hal.scheduler->delay(CAL_THREAD_SLEEP_MS);
    }
}

void Compass::update_calibrators()
{
    for (CompassCalibrator *c : _calibrator) {
        // A slot is null until its position is first started.
        if (c != nullptr) {
            c->update();
        }
    }
}

// ---------------------------------------------------------------- cancel, accept

void Compass::_cancel_calibration(uint8_t i)
{
    // Withdrawn before the null check, so cancelling a position without a calibrator also clears
    // the start event.
    HK_NotifyState::events &= ~HK_NotifyEvent::COMPASS_CAL_START;
    CompassCalibrator *c = calibrator(i);
    if (c == nullptr) {
        return;
    }
    // Has to be asked before stop() ends the run. Cancelling a finished or idle calibrator raises
    // no event.
    if (c->running() || c->get_state().status == CompassCalibrator::Status::WAITING_TO_START) {
        HK_NotifyState::events |= HK_NotifyEvent::COMPASS_CAL_CANCELLED;
    }
    _cal_saved[i] = false;
    c->stop();
}

void Compass::_cancel_calibration_mask(uint8_t mask)
{
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        if ((mask & (1U << i)) != 0) {
            _cancel_calibration(i);
        }
    }
}

// Stores a successful result once. True also covers a result already saved and a calibrator that
// was not started, as neither leaves anything to store; a running or failed one gives false.
bool Compass::_accept_calibration(uint8_t i)
{
    CompassCalibrator *c = calibrator(i);
    if (c == nullptr) {
        return false;
    }
    if (_cal_saved[i]) {
        return true;
    }
    const CompassCalibrator::State state = c->get_state();
    if (state.status == CompassCalibrator::Status::NOT_STARTED) {
        return true;
    }
    if (state.status != CompassCalibrator::Status::SUCCESS) {
        return false;
    }
    // Makes repeated calls harmless: autosave and the ground station's accept command may both ask
    // for the same result, and the parameters are written once.
    _cal_saved[i] = true;
    const CompassCalibrator::Report report = c->get_report();
    set_and_save_offsets(i, report.ofs);
    set_and_save_diagonals(i, report.diag);
    set_and_save_offdiagonals(i, report.offdiag);
    set_and_save_scale_factor(i, report.scale_factor);
    // The orientation is replaced only for an external compass and only from level 2 of the
    // automatic rotation setting, the same level at which _start_calibration() passes its first
    // flag to set_orientation().
    if (report.check_orientation && is_external(i) && _rotate_auto.get() > 1) {
        set_and_save_orientation(i, report.orientation);
    }
    // With several compasses the event waits until none is still waiting or running.
    if (!is_calibrating()) {
        HK_NotifyState::events |= HK_NotifyEvent::COMPASS_CAL_SAVED;
    }
    return true;
}

bool Compass::_accept_calibration_mask(uint8_t mask)
{
    bool ok = true;
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        // A selected position without a calibrator is skipped and does not count as a failure,
        // which lets callers pass 0xFF.
        if ((mask & (1U << i)) == 0 || _calibrator[i] == nullptr) {
            continue;
        }
        // The call stands before ok so that an earlier failure does not keep later positions from
        // being saved. Unlike a start by mask, results already stored remain when another position
        // fails.
        ok = _accept_calibration(i) && ok;
        // Stops the calibrator even when its result was refused, so accepting ends the calibration
        // of each selected position.
        _calibrator[i]->stop();
    }
    return ok;
}

bool Compass::is_calibrating() const
{
    for (CompassCalibrator *c : _calibrator) {
        if (c != nullptr && cal_status_waiting_or_running(c->get_state().status)) {
            return true;
        }
    }
    return false;
}

uint8_t Compass::_get_cal_mask() const
{
    uint8_t mask = 0;
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        // Finished and failed positions stay in the mask until their status returns to
        // NOT_STARTED. Positions 0 and 2 give 0x05.
        if (_calibrator[i] != nullptr &&
            _calibrator[i]->get_state().status != CompassCalibrator::Status::NOT_STARTED) {
            mask |= uint8_t(1U << i);
        }
    }
    return mask;
}

// ---------------------------------------------------------------- supervision

void Compass::cal_update()
{
    // While armed, nothing below happens: no result is saved automatically and no reboot is
    // triggered.
    if (_neighbours->armed()) {
        return;
    }
    bool running = false;
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        CompassCalibrator *c = _calibrator[i];
        if (c == nullptr) {
            continue;
        }
        if (c->failed()) {
            HK_NotifyState::events |= HK_NotifyEvent::COMPASS_CAL_FAILED;
        }
        if (c->running()) {
            // The saved mark keeps this from writing the parameters again on each pass while the
            // status remains SUCCESS.
            running = true;
        } else if (_cal_autosave && !_cal_saved[i] &&
                   c->get_state().status == CompassCalibrator::Status::SUCCESS) {
            (void)_accept_calibration(i);
        }
    }
    HK_NotifyState::flags.compass_cal_running = running ? 1 : 0;
    // Remembers that a calibration was seen in progress; without this mark the reboot request
    // alone would restart an idle system.
    if (is_calibrating()) {
        _cal_has_run = true;
        return;
    }
    // Reached only when nothing is waiting or running, and after the loop above has accepted
    // autosaved results. The delay blocks the calling thread for one second.
    if (_cal_has_run && _cal_autoreboot && hal.scheduler != nullptr) {
        hal.scheduler->delay(AUTOREBOOT_DELAY_MS);
        hal.scheduler->reboot(false);
    }
}

// ---------------------------------------------------------------- MAVLink

uint8_t Compass::handle_mag_cal_command(const mavlink_command_int_t &packet)
{
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    // The range also keeps the conversion to uint8_t defined; a fraction is cut off, so 5.9
    // selects mask 5.
    if (!(packet.param1 >= 0.0f && packet.param1 <= 255.0f)) {
        return MAV_RESULT_FAILED;
    }
    const uint8_t mask = uint8_t(packet.param1);
    switch (packet.command) {
    case MAV_CMD_DO_START_MAG_CAL: {
        // Only starting requires a disarmed vehicle; accept and cancel are not tested for it.
        if (_neighbours->armed()) {
            HK_HAL::StatusTextSink::send(SEVERITY_NOTICE, "Disarm to allow compass calibration");
            return MAV_RESULT_FAILED;
        }
        const bool retry = !is_equal(packet.param2, 0.0f);
        const bool autosave = !is_equal(packet.param3, 0.0f);
        const float delay_s = packet.param4;
        const bool autoreboot = packet.x != 0;
        bool started;
        // Mask 0 means all compasses and succeeds when at least one starts, whereas an explicit
        // mask needs each selected one to start. The compass ids are reset in the first case only.
        if (mask == 0) {
            _reset_compass_id();
            started = start_calibration_all(retry, autosave, delay_s, autoreboot);
        } else {
            started = _start_calibration_mask(mask, retry, autosave, delay_s, autoreboot);
        }
        return started ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    case MAV_CMD_DO_ACCEPT_MAG_CAL:
        // Mask 0 again stands for all; bits above the last position are ignored by the loop.
        return _accept_calibration_mask(mask == 0 ? 0xFF : mask) ? MAV_RESULT_ACCEPTED
                                                                 : MAV_RESULT_FAILED;
    case MAV_CMD_DO_CANCEL_MAG_CAL:
        _cancel_calibration_mask(mask == 0 ? 0xFF : mask);
        return MAV_RESULT_ACCEPTED;
    default:
        return MAV_RESULT_FAILED;
    }
}

// True means that this link needs no further call for now, false that it ran out of space. A
// channel beyond the table returns true so that it is not retried.
bool Compass::send_mag_cal_progress(HK_CompassCalLink &link)
{
    const uint8_t chan = uint8_t(link.get_chan());
    if (chan >= MAX_CAL_LINKS) {
        return true;
    }
    const uint8_t cal_mask = _get_cal_mask();
    for (uint8_t n = 0; n < COMPASS_MAX_INSTANCES; n++) {
        const uint8_t i = _next_cal_progress_idx[chan];
        // Each link keeps its own place in the round. It moves on before the space check, so a
        // call after a full link begins with the next position.
        _next_cal_progress_idx[chan] = uint8_t((i + 1) % COMPASS_MAX_INSTANCES);
        CompassCalibrator *c = _calibrator[i];
        if (c == nullptr) {
            continue;
        }
        const CompassCalibrator::State state = c->get_state();
        if (!cal_status_waiting_or_running(state.status)) {
            continue;
        }
        if (link.txspace() <
            uint16_t(link.packet_overhead() + MAVLINK_MSG_ID_MAG_CAL_PROGRESS_LEN)) {
            link.out_of_space_to_send();
            return false;
        }
        (void)mavlink_msg_mag_cal_progress_send(link.get_chan(), i, cal_mask, uint8_t(state.status),
                                                state.attempt, uint8_t(state.completion_pct),
                                                state.completion_mask, 0.0f, 0.0f, 0.0f);
    }
    return true;
}

// Sends the results of finished calibrations, with the same return values as
// send_mag_cal_progress(). A report is repeated on later calls for as long as its status lasts.
bool Compass::send_mag_cal_report(HK_CompassCalLink &link)
{
    const uint8_t chan = uint8_t(link.get_chan());
    if (chan >= MAX_CAL_LINKS) {
        return true;
    }
    const uint8_t cal_mask = _get_cal_mask();
    for (uint8_t n = 0; n < COMPASS_MAX_INSTANCES; n++) {
        const uint8_t i = _next_cal_report_idx[chan];
        CompassCalibrator *c = _calibrator[i];
        if (c == nullptr) {
            _next_cal_report_idx[chan] = uint8_t((i + 1) % COMPASS_MAX_INSTANCES);
            continue;
        }
        const CompassCalibrator::Report report = c->get_report();
        const uint8_t status = uint8_t(report.status);
        // Relies on the numeric order of Status: values up to RUNNING_STEP_TWO have no result yet,
        // so the position is passed over.
        if (status <= uint8_t(CompassCalibrator::Status::RUNNING_STEP_TWO)) {
            _next_cal_report_idx[chan] = uint8_t((i + 1) % COMPASS_MAX_INSTANCES);
            continue;
        }
        if (status > uint8_t(CompassCalibrator::Status::BAD_RADIUS)) {
            continue;
        }
        // The index has not moved yet, so after a full link the next call tries this same report
        // again.
        if (link.txspace() < uint16_t(link.packet_overhead() + MAVLINK_MSG_ID_MAG_CAL_REPORT_LEN)) {
            link.out_of_space_to_send();
            return false;
        }
        _next_cal_report_idx[chan] = uint8_t((i + 1) % COMPASS_MAX_INSTANCES);
        (void)mavlink_msg_mag_cal_report_send(
            link.get_chan(), i, cal_mask, status, _cal_saved[i] ? 1 : 0, report.fitness,
            report.ofs.x, report.ofs.y, report.ofs.z, report.diag.x, report.diag.y, report.diag.z,
            report.offdiag.x, report.offdiag.y, report.offdiag.z, report.orientation_confidence,
            uint8_t(report.original_orientation), uint8_t(report.orientation), report.scale_factor);
    }
    return true;
}
