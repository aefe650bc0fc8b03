/*
 * Streams log records to a peer over a telemetry link in numbered blocks that are kept until
 * acknowledged. Writes fill the current block; full blocks move to the pending queue, then to the
 * sent queue once transmitted, and return to the free list on an ACK or move to the retry queue on
 * a NACK. A stream begins when a start status message arrives, which resets the blocks and makes
 * its sender the peer. It ends on a stop message or when the peer stays silent while blocks go
 * out. One lock guards the lists, and it is only ever tried, so a busy lock means the work is
 * skipped or the record dropped rather than waited for.
 */
#include "core/logger/HK_Logger_MAVLink.hpp"

#include "core/internal_error/HK_InternalError.hpp"
#include "core/logger/HK_LogFormat.hpp"
#include "core/logger/HK_Logger.hpp"
#include "core/logger/HK_LoggerLink.hpp"
#include "core/logger/LoggerMessageWriter.hpp"

#include <cstring>
#include <new>

namespace {

// Tries the lock once; gives it back on leaving the scope when taken.
class TryLock {
public:
    // A null semaphore counts as not held, so before Init has created the lock, users of this
    // class back out as if it were busy.
    explicit TryLock(HK_HAL::Semaphore *sem)
        : _sem(sem), _held(sem != nullptr && sem->take_nonblocking())
    {
    }
    ~TryLock()
    {
        if (_held) {
            _sem->give();
        }
    }
    // A copy would give the same semaphore back twice.
    TryLock(const TryLock &) = delete;
    TryLock &operator=(const TryLock &) = delete;
    bool held() const { return _held; }

private:
    HK_HAL::Semaphore *_sem;
    bool _held;
};

} // namespace

// Turns the configured size into a block count. Zero or a negative size gives 0, which makes probe
// create no back end; a large size is clamped before the narrowing to 8 bits.
uint8_t HK_Logger_MAVLink::blocks_for_bufsize(int16_t bufsize_kb)
{
    if (bufsize_kb <= 0) {
        return 0;
    }
    if (bufsize_kb > MAX_BUFSIZE_KB) {
        bufsize_kb = MAX_BUFSIZE_KB;
    }
    return uint8_t(uint32_t(bufsize_kb) * 1024U / BLOCK_COST_BYTES);
}

// Takes ownership of the writer in every case: the new back end receives it, or it is deleted here
// when streaming is configured off or the allocation fails.
HK_Logger_Backend *HK_Logger_MAVLink::probe(HK_Logger &front,
                                            LoggerMessageWriter_DFLogStart *writer)
{
    HK_Logger_MAVLink *b = nullptr;
    if (blocks_for_bufsize(front.params().mav_bufsize_kb) != 0) {
        b = new (std::nothrow) HK_Logger_MAVLink(front, writer);
    }
    if (b == nullptr) {
        delete writer;
    }
    return b;
}

HK_Logger_MAVLink::HK_Logger_MAVLink(HK_Logger &front, LoggerMessageWriter_DFLogStart *writer)
    : HK_Logger_Backend(front, writer),
      _numblocks_total(blocks_for_bufsize(front.params().mav_bufsize_kb))
{
}

HK_Logger_MAVLink::~HK_Logger_MAVLink()
{
    delete[] _blocks;
    delete _sem;
}

void HK_Logger_MAVLink::Init()
{
    if (_sem == nullptr) {
        _sem = _front.services().create_semaphore();
    }
    // Each failed allocation halves the count, so a request for 64 blocks goes on to try 32, then
    // 16, and gives up once the count is below MIN_BLOCKS.
    while (_blocks == nullptr && _numblocks_total >= MIN_BLOCKS) {
        _blocks = new (std::nothrow) Block[_numblocks_total]();
        if (_blocks == nullptr) {
            _numblocks_total = uint8_t(_numblocks_total / 2U);
        }
    }
    if (_blocks == nullptr || _sem == nullptr) {
        return; // too little memory: no stream can start
    }
    free_all_blocks();
    stats_init();
    _initialised = true;
}

// Rebuilds the free list from the whole array, whichever queue a block was in, so unsent and
// unacknowledged data is discarded. Clearing the queues also zeroes their sent counts. Once
// streams can run, the caller must hold the lock.
void HK_Logger_MAVLink::free_all_blocks()
{
    _free = nullptr;
    for (uint8_t i = 0; i < _numblocks_total; i++) {
        _blocks[i].next = _free;
        _free = &_blocks[i];
    }
    _blockcount_free = _numblocks_total;
    _pending_queue = {};
    _sent_queue = {};
    _retry_queue = {};
    _current_block = nullptr;
    _latest_block_len = 0;
}

// Takes a block off the free list and numbers it now, so sequence numbers follow the order of
// filling, not of sending. When the list is empty, _latest_block_len is left alone: after a full
// block it stays at BLOCK_DATA_BYTES, and bufferspace_available then counts no room in the missing
// block.
HK_Logger_MAVLink::Block *HK_Logger_MAVLink::next_block()
{
    Block *b = _free;
    if (b == nullptr) {
        return nullptr;
    }
    _free = b->next;
    _blockcount_free--;
    b->seqno = _next_seq_num++;
    b->last_sent_ms = 0;
    b->next = nullptr;
    _latest_block_len = 0;
    return b;
}

// Appends at the young end. The block must already be out of any other list, because its single
// next pointer is overwritten.
void HK_Logger_MAVLink::enqueue_block(Queue &queue, Block *block)
{
    block->next = nullptr;
    if (queue.youngest != nullptr) {
        queue.youngest->next = block;
    } else {
        queue.oldest = block;
    }
    queue.youngest = block;
}

// Unlinks the block with this number and returns it, or null when the queue lacks it. The caller
// must put the block in another list, or it is lost to the pool.
HK_Logger_MAVLink::Block *HK_Logger_MAVLink::dequeue_seqno(Queue &queue, uint32_t seqno)
{
    Block *prev = nullptr;
    for (Block *b = queue.oldest; b != nullptr; prev = b, b = b->next) {
        if (b->seqno != seqno) {
            continue;
        }
        if (prev == nullptr) {
            queue.oldest = b->next;
        } else {
            prev->next = b->next;
        }
        // Removing the tail makes its predecessor the new tail; for a lone block that is null,
        // which enqueue_block reads as an empty queue.
        if (queue.youngest == b) {
            queue.youngest = prev;
        }
        b->next = nullptr;
        return b;
    }
    return nullptr;
}

bool HK_Logger_MAVLink::free_seqno_from_queue(uint32_t seqno, Queue &queue)
{
    Block *b = dequeue_seqno(queue, seqno);
    if (b == nullptr) {
        return false;
    }
    b->next = _free;
    _free = b;
    _blockcount_free++;
    return true;
}

// Room left in the current block plus all free blocks. If blocks held 200 bytes, 150 used and 3
// free would give 50 + 600 = 650.
uint32_t HK_Logger_MAVLink::bufferspace_available()
{
    return uint32_t(BLOCK_DATA_BYTES - _latest_block_len) +
           uint32_t(BLOCK_DATA_BYTES) * _blockcount_free;
}

// Stores a record whole or not at all: the space check comes before any copying. The critical flag
// has no effect here.
bool HK_Logger_MAVLink::_WritePrioritisedBlock(const void *record, uint16_t size, bool critical)
{
    (void)critical;
    TryLock lock(_sem);
    if (!lock.held()) {
        _dropped++;
        return false;
    }
    if (!WriteBlockCheckStartupMessages()) {
        return false;
    }
    if (bufferspace_available() < size) {
        // A record refused for lack of space counts as dropped only once the start-up messages are
        // finished or there is no start-up writer.
        if (_startup_writer == nullptr || _startup_writer->finished()) {
            _dropped++;
        }
        return false;
    }
    const uint8_t *src = static_cast<const uint8_t *>(record);
    uint16_t left = size;
    while (left > 0) {
        // No current block exists at the first write of a stream, or after the free list ran out
        // when the last block filled.
        if (_current_block == nullptr) {
            _current_block = next_block();
            if (_current_block == nullptr) {
                HK_INTERNAL_ERROR(bad_curr_blk);
                return false;
            }
        }
        // A record may straddle blocks. With 200-byte blocks and 180 bytes used, a 50-byte record
        // puts 20 bytes here and 30 at the start of the next block.
        const uint16_t room = uint16_t(BLOCK_DATA_BYTES - _latest_block_len);
        const uint16_t n = left < room ? left : room;
        memcpy(&_current_block->buf[_latest_block_len], src, n);
        _latest_block_len = uint16_t(_latest_block_len + n);
        src += n;
        left = uint16_t(left - n);
        // Only full blocks are queued for sending; a partly filled one waits for more records.
        if (_latest_block_len == BLOCK_DATA_BYTES) {
            enqueue_block(_pending_queue, _current_block);
            _current_block = next_block();
        }
    }
    return true;
}

// Sends one block, new or repeated, without moving it between queues; that is left to the caller.
// False means nothing went out and the block is unchanged, so it can be tried again later.
bool HK_Logger_MAVLink::send_log_block(Block &block)
{
    if (!_initialised) {
        return false;
    }
    if (_link == nullptr) {
        HK_INTERNAL_ERROR(flow_of_ctrl);
        return false;
    }
    if (_link->locked() || _link->txspace() < MIN_TXSPACE) {
        return false;
    }
    const uint8_t chan = _link->log_chan();
    mavlink_status_t *status = mavlink_get_channel_status(chan);
    if (status == nullptr) {
        return false;
    }
    mavlink_message_t msg = {};
    const mavlink_remote_log_data_block_t pkt = mavlink_msg_remote_log_data_block_make(
        _target_system_id, _target_component_id, block.seqno, block.buf);
    // The stream numbers its frames itself; the channel's own sequence is
    // left as it was.
    const uint8_t chan_seq = status->current_tx_seq;
    status->current_tx_seq = _mav_seq;
    const uint16_t len = mavlink_msg_remote_log_data_block_encode_chan(
        mavlink_system.sysid, COMPONENT_ID, chan, &msg, &pkt);
    // Restored before the length check, so a failed encode leaves the channel's sequence intact
    // too.
    status->current_tx_seq = chan_seq;
    if (len == 0) {
        return false;
    }
    _mav_seq++;
    const uint32_t now_ms = _front.services().millis();
    // The block's own time drives do_resends; the stream's time feeds the silence check in
    // periodic_1Hz. Resends update both, so a silent peer is noticed even when no new records
    // arrive.
    block.last_sent_ms = now_ms;
    _last_send_time_ms = now_ms;
    (void)_mavlink_resend_uart(mavlink_channel_t(chan), &msg);
    return true;
}

// Moves blocks to the sent queue as they go out, oldest first. True means the queue was emptied;
// false means the link refused, or the limit of MAX_BLOCK_INDEX + 1 blocks per call was reached
// with some left.
bool HK_Logger_MAVLink::send_log_blocks_from_queue(Queue &queue)
{
    for (uint8_t index = 0; queue.oldest != nullptr; index++) {
        if (index > MAX_BLOCK_INDEX) {
            return false;
        }
        Block *b = queue.oldest;
        if (!send_log_block(*b)) {
            return false;
        }
        queue.sent_count++;
        if (dequeue_seqno(queue, b->seqno) == nullptr) {
            HK_INTERNAL_ERROR(dq_failure);
            return false;
        }
        enqueue_block(_sent_queue, b);
    }
    return true;
}

void HK_Logger_MAVLink::push_log_blocks()
{
    if (!_initialised || !_sending) {
        return;
    }
    // Runs before the lock is taken, because _WritePrioritisedBlock takes that lock itself.
    WriteMoreStartupMessages();
    TryLock lock(_sem);
    if (!lock.held()) {
        return;
    }
    // Blocks the peer asked for again go first; new ones follow only when the retry queue has been
    // emptied.
    if (send_log_blocks_from_queue(_retry_queue)) {
        (void)send_log_blocks_from_queue(_pending_queue);
    }
}

bool HK_Logger_MAVLink::from_peer(const HK_LoggerLink &link, const mavlink_message_t &msg) const
{
    return &link == _link && msg.sysid == _target_system_id && msg.compid == _target_component_id;
}

void HK_Logger_MAVLink::remote_log_block_status_msg(HK_LoggerLink &link,
                                                    const mavlink_message_t &msg)
{
    mavlink_remote_log_block_status_t packet;
    mavlink_msg_remote_log_block_status_decode(&msg, &packet);
    // A status message that meets a busy lock is dropped. A lost ACK or NACK is made good by
    // do_resends, which repeats the block until the peer's answer gets through.
    TryLock lock(_sem);
    if (!lock.held()) {
        return;
    }
    // While a stream runs only its peer may acknowledge, report gaps or
    // stop it: another station's messages would free blocks the peer never
    // got or end its stream.
    if (_sending && !from_peer(link, msg)) {
        return;
    }
    if (packet.status == STATUS_NACK) {
        handle_retry(packet.seqno);
    } else if (packet.status == STATUS_ACK) {
        handle_ack(link, msg, packet.seqno);
    }
}

// Runs with the lock held by remote_log_block_status_msg. Two reserved sequence numbers mean stop
// and start, so they are tested before the number is looked up as a block.
void HK_Logger_MAVLink::handle_ack(HK_LoggerLink &link, const mavlink_message_t &msg,
                                   uint32_t seqno)
{
    if (!_initialised) {
        return;
    }
    if (seqno == SEQNO_STOP) {
        stop_logging();
        return;
    }
    if (seqno == SEQNO_START) {
        // A repeated start must not wipe the blocks of the running stream.
        if (_sending) {
            return;
        }
        free_all_blocks();
        stats_init();
        _sending = true;
        _link = &link;
        _target_system_id = msg.sysid;
        _target_component_id = msg.compid;
        _next_seq_num = 0;
        start_new_log_reset_variables();
        // Without a fresh time here, the first block sent could look like a long silence and
        // periodic_1Hz would end the new stream.
        _last_response_time_ms = _front.services().millis();
        return;
    }
    // The retry queue is searched too, since a block may be acknowledged after a NACK has moved it
    // there. A duplicate ACK finds nothing and does not count as a response.
    if (free_seqno_from_queue(seqno, _sent_queue) || free_seqno_from_queue(seqno, _retry_queue)) {
        _last_response_time_ms = _front.services().millis();
    }
}

void HK_Logger_MAVLink::handle_retry(uint32_t seqno)
{
    if (!_initialised || !_sending) {
        return;
    }
    // Only the sent queue is searched, so a second NACK for a block already waiting in the retry
    // queue has no effect.
    Block *b = dequeue_seqno(_sent_queue, seqno);
    if (b != nullptr) {
        _last_response_time_ms = _front.services().millis();
        enqueue_block(_retry_queue, b);
    }
}

// Only ends the sending; the blocks stay where they are until the next start frees them. It takes
// no lock, as handle_ack calls it with the lock held.
void HK_Logger_MAVLink::stop_logging()
{
    if (_sending) {
        _sending = false;
        _last_response_time_ms = _front.services().millis();
    }
}

void HK_Logger_MAVLink::do_resends(uint32_t now_ms)
{
    if (!_initialised || !_sending) {
        return;
    }
    const uint8_t passes =
        _numblocks_total < MAX_RESEND_PASSES ? _numblocks_total : MAX_RESEND_PASSES;
    // Blocks last sent before this moment are due. With RESEND_MS at 100 and now_ms at 40, it
    // wraps to 4294967236; a block sent at 4294967200 differs by -36 and is resent.
    const uint32_t oldest_ok_ms = now_ms - RESEND_MS;
    for (uint8_t pass = 0; pass < passes; pass++) {
        TryLock lock(_sem);
        if (!lock.held()) {
            return;
        }
        for (Block *b = _sent_queue.oldest; b != nullptr; b = b->next) {
            // Unsigned difference: the clock's wrap does not stop resends.
            if (int32_t(b->last_sent_ms - oldest_ok_ms) < 0) {
                // The block stays in the sent queue, so the walk over the list is not disturbed.
                // One refusal by the link ends the whole round.
                if (!send_log_block(*b)) {
                    return;
                }
                _stats.resends++;
            }
        }
    }
}

void HK_Logger_MAVLink::periodic_10Hz(uint32_t now_ms)
{
    do_resends(now_ms);
    stats_collect();
}

void HK_Logger_MAVLink::periodic_1Hz()
{
    create_rate_limiter_if_needed();
    // Compares the last send, not the current time, with the last response, so a stream with
    // nothing to send never times out. With a 3000 ms timeout and a response at 1000, a send at
    // 4500 ends the stream, while one at 3900 does not.
    if (_sending && int32_t(_last_send_time_ms - (_last_response_time_ms + PEER_TIMEOUT_MS)) > 0) {
        _sending = false; // the peer went silent while blocks went out
        return;
    }
    stats_log();
}

const float &HK_Logger_MAVLink::rate_limit_param() const
{
    return _front.params().mav_ratemax_hz;
}

// Clears the totals that run for a whole stream as well as the figures that stats_reset clears
// after each report.
void HK_Logger_MAVLink::stats_init()
{
    _dropped = 0;
    _stats.resends = 0;
    stats_reset();
}

void HK_Logger_MAVLink::stats_reset()
{
    _stats.collection_count = 0;
    // The minimum starts at 255, the largest 8-bit count, so the first sample replaces it.
    _stats.state_free = {0, 255, 0};
    _stats.state_pending = {0, 255, 0};
    _stats.state_sent = {0, 255, 0};
}

void HK_Logger_MAVLink::stats_add(CountStats &s, uint8_t count)
{
    // The 16-bit sum has room for 257 samples of 255 (65535).
    s.sum = uint16_t(s.sum + count);
    if (count < s.min) {
        s.min = count;
    }
    if (count > s.max) {
        s.max = count;
    }
}

// Samples list lengths by walking them, which also checks the free counter against the real list.
// The retry queue and the current block are not counted, so the three figures need not add up to
// the total. A busy lock just skips the sample.
void HK_Logger_MAVLink::stats_collect()
{
    if (!_initialised) {
        return;
    }
    TryLock lock(_sem);
    if (!lock.held()) {
        return;
    }
    uint8_t pending = 0;
    uint8_t sent = 0;
    uint8_t free_count = 0;
    for (const Block *b = _pending_queue.oldest; b != nullptr; b = b->next) {
        pending++;
    }
    for (const Block *b = _sent_queue.oldest; b != nullptr; b = b->next) {
        sent++;
    }
    for (const Block *b = _free; b != nullptr; b = b->next) {
        free_count++;
    }
    if (free_count != _blockcount_free) {
        HK_INTERNAL_ERROR(blkcnt_bad);
    }
    stats_add(_stats.state_free, free_count);
    stats_add(_stats.state_pending, pending);
    stats_add(_stats.state_sent, sent);
    _stats.collection_count++;
}

void HK_Logger_MAVLink::stats_log()
{
    // Without a sample there is nothing to report, and the averages below would divide by zero.
    if (!_initialised || _stats.collection_count == 0) {
        return;
    }
    // Averages use the samples actually taken and round down: a sum of 7 over 2 samples gives 3.
    const uint8_t n = _stats.collection_count;
    uint8_t buf[LOG_DMS_LEN];
    const uint16_t len = HK_LogFormat::pack(
        buf, sizeof(buf), LOG_DF_MAV_STATS, "QIIIIBBBBBBBBB", _front.services().micros64(),
        _next_seq_num - 1U, _dropped, _retry_queue.sent_count, _stats.resends,
        unsigned(_stats.state_free.sum / n), unsigned(_stats.state_free.min),
        unsigned(_stats.state_free.max), unsigned(_stats.state_pending.sum / n),
        unsigned(_stats.state_pending.min), unsigned(_stats.state_pending.max),
        unsigned(_stats.state_sent.sum / n), unsigned(_stats.state_sent.min),
        unsigned(_stats.state_sent.max));
    (void)WriteBlock(buf, len);
    // Starts a new reporting period even if the record could not be written.
    stats_reset();
}
