#pragma once
// HK_AccelCal: the coordinator of the six-position accelerometer
// calibration. It starts one AccelCalibrator per accelerometer of its
// clients (the inertial front end), asks the ground station for each
// pose in turn (level, left side, right side, nose down, nose up, back),
// starts collecting when the station confirms the pose, and when every
// calibrator succeeded has the clients save their results; at the end it
// repeats the outcome (16777215 success, 16777216 failure) about once a
// second so a station that missed it learns it.
//
// The station is reached through HK_AccelCalLink: critical texts and the
// vehicle-position request. Main thread only: update() at 10 Hz from the
// vehicle's accel-calibration task, the link's handlers from its receive
// task.

#include "sensors/imu/AccelCalibrator.hpp"

#include <cstdint>

// What the coordinator needs of the ground-station link that started it.
class HK_AccelCalLink {
public:
    // A text to this station only, severity critical.
    virtual void send_text_critical(const char *text) = 0;
    // The vehicle-position request: 1..6 a pose, 16777215 success,
    // 16777216 failure.
    virtual void send_accelcal_vehicle_position(uint32_t position) = 0;

protected:
    ~HK_AccelCalLink() = default;
};

// An owner of sensors that the coordinator calibrates.
class HK_AccelCal_Client {
public:
    virtual bool _acal_get_saving() { return false; }
    virtual bool _acal_get_ready_to_sample() { return true; }
    virtual bool _acal_get_fail() { return false; }
    // The client's i-th calibrator, or null.
    virtual AccelCalibrator *_acal_get_calibrator(uint8_t i) = 0;
    virtual void _acal_save_calibrations() = 0;
    virtual void _acal_event_success() {}
    virtual void _acal_event_cancellation() {}
    virtual void _acal_event_failure() {}

protected:
    ~HK_AccelCal_Client() = default;
};

class HK_AccelCal {
public:
    static constexpr uint8_t MAX_CLIENTS = 4;
    static constexpr uint32_t POSITION_SUCCESS = 16777215;
    static constexpr uint32_t POSITION_FAILED = 16777216;
    static constexpr uint8_t NUM_POSES = 6;
    static constexpr float SAMPLE_TIME_S = 0.5f;

    // MAVLink COMMAND_ACK, the fields the calibration reads.
    struct CommandAck {
        uint16_t command;
        uint8_t result;
    };

    // Ignores null, a fifth client and one already registered.
    static void register_client(HK_AccelCal_Client *client);
    // Forgets every client (a test's end).
    static void clear_clients();

    // Starts a calibration reporting to link (borrowed, must outlive it);
    // nothing without a link or while one runs.
    void start(HK_AccelCalLink *link);
    void update();
    void cancel();
    // COMMAND_ACK: a command field of at most 6 with result 1 confirms
    // the pose while a confirmation is awaited.
    void handle_command_ack(const CommandAck &ack);
    // The station's vehicle-position command: true when position is the
    // pose being asked for (collection starts); prompts stop.
    bool gcs_vehicle_position(float position);
    bool running() const
    {
        return _status == ACCEL_CAL_WAITING_FOR_ORIENTATION ||
               _status == ACCEL_CAL_COLLECTING_SAMPLE;
    }
    accel_cal_status_t get_status() const { return _status; }
    // The i-th calibrator over every client, in registration order.
    AccelCalibrator *get_calibrator(uint8_t i);

private:
    void update_status();
    void collect_sample();
    void success();
    void fail();
    void clear();
    void send_text(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    bool client_active(uint8_t i);
    uint8_t num_calibrators();

    static HK_AccelCal_Client *_clients[MAX_CLIENTS];
    static uint8_t _num_clients;
    static bool _start_collect_sample;

    HK_AccelCalLink *_link = nullptr;
    bool _use_gcs_snoop = true;
    bool _waiting_for_mavlink_ack = false;
    uint32_t _last_position_request_ms = 0;
    uint8_t _step = 0;
    accel_cal_status_t _status = ACCEL_CAL_NOT_STARTED;
    accel_cal_status_t _last_result = ACCEL_CAL_NOT_STARTED;
    bool _started = false;
    bool _saving = false;
    uint8_t _num_active_calibrators = 0;
};
