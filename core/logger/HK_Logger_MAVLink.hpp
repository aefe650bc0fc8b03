#pragma once
// HK_Logger_MAVLink: streams the live log to a ground station that asks
// for it. Records are packed into numbered 200-byte blocks; each full
// block goes out as REMOTE_LOG_DATA_BLOCK (from component 155, with the
// stream's own packet sequence) and is kept until the peer acknowledges
// it with REMOTE_LOG_BLOCK_STATUS. Blocks the peer reports missing go out
// again before any new one; blocks left unacknowledged for 100 ms are
// sent again. An ACK with seqno 2147483646 starts a stream (the peer is
// the link, system and component that sent it), 2147483645 stops it, and
// a peer silent for 10 s while blocks go out ends it. While a stream runs
// only its peer's status messages count.
//
// Records arrive from any thread; status messages, the periodic tasks and
// the sends run on the main thread. One lock covers blocks, queues and
// the block being filled, and it is only ever tried: a writer that finds
// it busy drops its record (counted), a periodic step skips its turn and
// a status message is ignored.

#include "core/logger/HK_Logger_Backend.hpp"
#include "hal/Semaphore.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cstdint>

class HK_LoggerLink;

class HK_Logger_MAVLink : public HK_Logger_Backend {
public:
    static constexpr uint16_t BLOCK_DATA_BYTES = 200;
    // Buffer bytes each block accounts for.
    static constexpr uint16_t BLOCK_COST_BYTES = 212;
    // Fewer blocks than this and no stream can run.
    static constexpr uint8_t MIN_BLOCKS = 8;
    // LOG_MAV_BUFSIZE above this acts as this: 251 blocks, the most the
    // 8-bit block count holds.
    static constexpr int16_t MAX_BUFSIZE_KB = 52;
    static constexpr uint8_t COMPONENT_ID = 155;
    static constexpr uint16_t MIN_TXSPACE = 500;
    // Blocks sent per queue and pass (highest block index).
    static constexpr uint8_t MAX_BLOCK_INDEX = 8;
    static constexpr uint32_t RESEND_MS = 100;
    static constexpr uint8_t MAX_RESEND_PASSES = 5;
    static constexpr uint32_t PEER_TIMEOUT_MS = 10000;
    static constexpr uint32_t SEQNO_STOP = 2147483645U;
    static constexpr uint32_t SEQNO_START = 2147483646U;
    static constexpr uint8_t STATUS_NACK = 0;
    static constexpr uint8_t STATUS_ACK = 1;

    // Blocks for a buffer of bufsize_kb KB (clamped to MAX_BUFSIZE_KB);
    // 0 for 0 or below.
    static uint8_t blocks_for_bufsize(int16_t bufsize_kb);

    // Creates the back end with its start-up writer (owned); null when
    // LOG_MAV_BUFSIZE is 0 or below, or the allocation fails (the writer
    // is freed then).
    static HK_Logger_Backend *probe(HK_Logger &front, LoggerMessageWriter_DFLogStart *writer);

    HK_Logger_MAVLink(HK_Logger &front, LoggerMessageWriter_DFLogStart *writer);
    ~HK_Logger_MAVLink() override;

    bool CardInserted() const override { return true; }
    void EraseAll() override {}
    void find_last_log() override {}
    void get_log_boundaries(uint16_t, uint32_t &, uint32_t &) override {}
    void get_log_info(uint16_t, uint32_t &, uint32_t &) override {}
    int16_t get_log_data(uint16_t, uint16_t, uint32_t, uint16_t, uint8_t *) override { return 0; }
    uint16_t get_num_logs() override { return 0; }
    bool logging_started() const override { return _initialised; }
    // Allocates the blocks, halving their number while that fails; with
    // fewer than MIN_BLOCKS the back end stays uninitialised.
    void Init() override;
    uint32_t bufferspace_available() override;
    void PrepForArming() override {}
    void stop_logging() override;
    bool logging_enabled() const override { return true; }
    bool logging_failed() const override { return !_sending; }
    void vehicle_was_disarmed() override {}
    // A REMOTE_LOG_BLOCK_STATUS received on link. Main thread.
    void remote_log_block_status_msg(HK_LoggerLink &link, const mavlink_message_t &msg) override;

    // State, for the vehicle's reports and tests.
    bool sending() const { return _sending; }
    uint8_t num_blocks() const { return _numblocks_total; }
    uint8_t num_free() const { return _blockcount_free; }
    uint32_t num_resends() const { return _stats.resends; }
    uint32_t num_retry_sends() const { return _retry_queue.sent_count; }
    uint32_t next_seqno() const { return _next_seq_num; }

protected:
    void periodic_10Hz(uint32_t now_ms) override;
    void periodic_1Hz() override;
    bool WritesOK() const override { return _sending; }
    void start_new_log() override {}
    void push_log_blocks() override;
    bool _WritePrioritisedBlock(const void *record, uint16_t size, bool critical) override;
    const float &rate_limit_param() const override;

private:
    struct Block {
        uint32_t seqno;
        uint8_t buf[BLOCK_DATA_BYTES];
        uint32_t last_sent_ms; // 0: never sent
        Block *next;
    };
    struct Queue {
        Block *oldest;
        Block *youngest;
        uint32_t sent_count;
    };
    struct CountStats {
        uint16_t sum;
        uint8_t min;
        uint8_t max;
    };

    Block *next_block();
    void enqueue_block(Queue &queue, Block *block);
    Block *dequeue_seqno(Queue &queue, uint32_t seqno);
    bool free_seqno_from_queue(uint32_t seqno, Queue &queue);
    void free_all_blocks();
    bool send_log_block(Block &block);
    bool send_log_blocks_from_queue(Queue &queue);
    void handle_ack(HK_LoggerLink &link, const mavlink_message_t &msg, uint32_t seqno);
    void handle_retry(uint32_t seqno);
    void do_resends(uint32_t now_ms);
    bool from_peer(const HK_LoggerLink &link, const mavlink_message_t &msg) const;
    void stats_init();
    void stats_reset();
    void stats_collect();
    void stats_log();
    static void stats_add(CountStats &s, uint8_t count);

    HK_HAL::Semaphore *_sem = nullptr;
    Block *_blocks = nullptr;
    uint8_t _numblocks_total = 0;
    Block *_free = nullptr;
    uint8_t _blockcount_free = 0;
    Block *_current_block = nullptr;
    uint16_t _latest_block_len = 0;
    Queue _pending_queue = {};
    Queue _sent_queue = {};
    Queue _retry_queue = {};
    uint32_t _next_seq_num = 0;

    HK_LoggerLink *_link = nullptr;
    uint8_t _target_system_id = 0;
    uint8_t _target_component_id = 0;
    bool _sending = false;
    uint32_t _last_response_time_ms = 0;
    uint32_t _last_send_time_ms = 0;
    uint8_t _mav_seq = 0;

    struct {
        uint32_t resends;
        uint8_t collection_count;
        CountStats state_free;
        CountStats state_pending;
        CountStats state_sent;
    } _stats = {};
};
