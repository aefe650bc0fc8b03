#pragma once
// HK_RCTelemetry: the packet scheduler shared by the RC-link telemetries
// (GHST, FrSky SPort passthrough). A receiver link offers one telemetry
// slot at a time, at its own rhythm; at each slot run_wfq_scheduler picks
// one packet kind with a weighted fair queue: every kind has a weight (ms)
// and a minimum period (ms), the kind whose time since its last send
// divided by its weight is largest goes next (ties to the later kind).
// The base also keeps a short queue of status texts for links that can
// show them, and queues its own warnings about unhealthy sensors (every
// 5 s at most) and estimator variances of 0.8 or more (every 10 s).
//
// Inputs: the derived class's packet builders, the vehicle state
// (HK_RCTelemetryState, borrowed, outlives the object). Outputs: the
// chosen packet through process_packet.
//
// Threads: the scheduler runs in the link's thread; queue_message may be
// called from any thread (the text queue has its own lock).

#include "gcs/rctelem/HK_RCTelemetryState.hpp"
#include "hal/Semaphore.hpp"

#include <cstdint>

class HK_RCTelemetry {
public:
    static constexpr uint8_t MAX_PACKET_KINDS = 20;
    static constexpr uint8_t NO_PACKET = 255;
    static constexpr uint8_t TEXT_LEN = 50;
    // The queue's room: 324 bytes of 54-byte records, of which a ring
    // keeps one byte free, so 5 texts.
    static constexpr uint8_t TEXT_QUEUE_LEN = 5;
    static constexpr uint32_t HEALTH_CHECK_PERIOD_MS = 5000;
    static constexpr uint32_t VARIANCE_CHECK_PERIOD_MS = 10000;
    static constexpr float VARIANCE_LIMIT = 0.8f;
    static constexpr uint8_t SEVERITY_CRITICAL = 2;
    static constexpr uint8_t SEVERITY_WARNING = 4;
    static constexpr uint8_t SEVERITY_INFO = 6;

    // One queued text: severity, up to 50 characters (not terminated when
    // full), an id and chunk sequence (both 0).
    struct __attribute__((packed)) Text {
        uint8_t severity;
        char text[TEXT_LEN];
        uint16_t id;
        uint8_t chunk_seq;
    };
    static_assert(sizeof(Text) == 54, "a queued text is 54 bytes");

    struct Entry {
        uint32_t last_sent_ms;
        uint32_t weight_ms;
        uint32_t min_period_ms;
    };

    // state: borrowed, must outlive the object.
    explicit HK_RCTelemetry(HK_RCTelemetryState &state);
    virtual ~HK_RCTelemetry();
    HK_RCTelemetry(const HK_RCTelemetry &) = delete;
    HK_RCTelemetry &operator=(const HK_RCTelemetry &) = delete;

    // Queues a text (cut at 50 characters); drops the oldest when 5 are
    // queued. Any thread.
    virtual void queue_message(uint8_t severity, const char *text);
    virtual void reset_scheduler_entry_min_periods() {}
    // Queues the firmware version text (with the frame description when
    // there is one; severity 6), then sets up the scheduler. True.
    virtual bool init();

    // Appends a packet kind; ignored beyond 20.
    void add_scheduler_entry(uint32_t weight_ms, uint32_t min_period_ms);
    // Chooses one packet kind, builds it (process_packet) and stamps its
    // send time. limit_rate: each kind waits its minimum period. Returns
    // the kind's index, or NO_PACKET when none is ready.
    uint8_t run_wfq_scheduler(bool limit_rate = true);
    // Builds kind packet when it is enabled and ready. True when built.
    bool process_scheduler_entry(uint8_t packet);

    // Scheduler access (tests and the rate tables of derived classes).
    uint8_t num_entries() const { return _num_entries; }
    const Entry &entry(uint8_t i) const { return _entries[i]; }
    void set_weight(uint8_t i, uint32_t weight_ms);
    void set_min_period(uint8_t i, uint32_t min_period_ms);
    void set_last_sent(uint8_t i, uint32_t ms);
    void set_disabled_mask(uint32_t mask) { _disabled_mask = mask; }
    uint32_t disabled_mask() const { return _disabled_mask; }
    uint16_t avg_packet_rate() const { return _avg_packet_rate; }
    uint16_t max_packet_rate() const { return _max_packet_rate; }

    // Queued texts (tests).
    uint8_t queued_texts();
    // Copies the oldest text into out and removes it; false when none.
    bool pop_text(Text &out);
    // True when a text is being sent in pieces (derived classes).
    bool text_in_progress() const { return _text_in_progress; }

protected:
    virtual void setup_wfq_scheduler() = 0;
    virtual bool get_next_msg_chunk() { return false; }
    virtual bool is_packet_ready(uint8_t packet, bool queue_empty)
    {
        (void)packet;
        (void)queue_empty;
        return true;
    }
    virtual void process_packet(uint8_t packet) = 0;
    virtual void adjust_packet_weight(bool queue_empty) { (void)queue_empty; }

    void set_text_in_progress(bool on) { _text_in_progress = on; }
    bool text_queue_empty();
    void update_avg_packet_rate();
    void check_sensor_status_flags();
    void check_ekf_status();

    HK_RCTelemetryState &_state;

private:
    Entry _entries[MAX_PACKET_KINDS] = {};
    uint8_t _num_entries = 0;
    uint32_t _disabled_mask = 0;

    uint16_t _avg_packet_rate = 0;
    uint16_t _max_packet_rate = 0;
    uint16_t _packet_count = 0;
    uint32_t _rate_second_start_ms = 0;

    HK_HAL::Semaphore *_text_sem = nullptr;
    Text _texts[TEXT_QUEUE_LEN] = {};
    uint8_t _text_head = 0;
    uint8_t _text_count = 0;
    bool _text_in_progress = false;

    uint32_t _last_health_warning_ms = 0;
    uint32_t _last_variance_warning_ms = 0;
};
