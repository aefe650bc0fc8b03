// The file-transfer server's place in the links: FILE_TRANSFER_PROTOCOL
// frames are queued by the main thread, served one at a time by the "FTP"
// thread (GCS_FTP over HK::FS()), and answered on the channel that asked
// through the channel glue. The banner goes out before the reply that
// opened the parameter file.

#include "core/mainloop/HK_BoardConfig.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "gcs/GCS.hpp"
#include "gcs/GCS_FTP.hpp"
#include "gcs/GCS_MAVLINK.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/ObjectBuffer.hpp"

#include <new>

// The handler's surroundings on the real links. Every call but mark_banner
// runs on the "FTP" thread.
class GCS_MAVLINK_FTPTransport : public GCS_FTP::Transport {
public:
    bool send_reply(const GCS_FTP::Request &reply) override;
    uint32_t millis() override { return HK_HAL::millis(); }
    void delay_ms(uint32_t ms) override
    {
        // The scheduler takes 16 bits, so a longer wait is cut to 65535 ms instead of wrapping to
        // a short one. Without a scheduler this returns at once.
        if (hal.scheduler != nullptr) {
            hal.scheduler->delay(uint16_t(ms > 0xFFFF ? 0xFFFF : ms));
        }
    }
    uint32_t burst_pause_ms(uint8_t chan, uint32_t chunk) override;
    void send_text_all(const char *text) override
    {
        if (GCS *front = gcs_ptr()) {
            front->send_text(MAV_SEVERITY_DEBUG, "%s", text);
        }
    }
    // One bit per channel, so channel 2 sets 0x04. The banner itself goes out later, from the next
    // send_reply on that channel.
    void mark_banner(uint8_t chan) override { _banner_mask |= uint8_t(1U << chan); }

private:
    static GCS_MAVLINK *link_of(uint8_t chan);
    // True while texts queued for chan wait to be sent.
    static bool texts_pending(uint8_t chan);

    // Channels that are owed a banner: set by mark_banner, cleared by send_reply as it sends the
    // banner.
    volatile uint8_t _banner_mask = 0;
    // Channels whose banner has been handed over but whose texts may still be queued; replies are
    // held back until they have gone. Used by send_reply alone.
    uint8_t _banner_wait_mask = 0;
};

// HK::FS() as the handler's file interface.
class GCS_MAVLINK_FTPFiles : public HK_Filesystem_Backend {
public:
    int open(const char *path, int flags, bool allow_absolute_paths) override
    {
        return HK::FS().open(path, flags, allow_absolute_paths);
    }
    int close(int fd) override { return HK::FS().close(fd); }
    int32_t read(int fd, void *buf, uint32_t count) override
    {
        return HK::FS().read(fd, buf, count);
    }
    int32_t write(int fd, const void *buf, uint32_t count) override
    {
        return HK::FS().write(fd, buf, count);
    }
    int32_t lseek(int fd, int32_t offset, int whence) override
    {
        return HK::FS().lseek(fd, offset, whence);
    }
    int stat(const char *path, struct stat *stbuf) override { return HK::FS().stat(path, stbuf); }
    int unlink(const char *path) override { return HK::FS().unlink(path); }
    int mkdir(const char *path) override { return HK::FS().mkdir(path); }
    int rename(const char *oldpath, const char *newpath) override
    {
        return HK::FS().rename(oldpath, newpath);
    }
    void *opendir(const char *path) override { return HK::FS().opendir(path); }
    dirent *readdir(void *dirp) override
    {
        // The base interface passes directories as void pointers, so the handle given here and to
        // closedir must be one that opendir returned.
        return HK::FS().readdir(static_cast<HK_Filesystem::DirHandle *>(dirp));
    }
    int closedir(void *dirp) override
    {
        return HK::FS().closedir(static_cast<HK_Filesystem::DirHandle *>(dirp));
    }
};

namespace {

GCS_MAVLINK_FTPFiles ftp_files;
// The request queue is filled by the link's message handler and emptied by ftp_worker. ftp_init
// creates it with the transport and the server, and all three stay allocated once the thread runs.
ObjectBuffer<GCS_FTP::Request> *ftp_requests = nullptr;
GCS_MAVLINK_FTPTransport *ftp_transport = nullptr;
GCS_FTP *ftp_server = nullptr;
bool ftp_thread_started = false;

} // namespace

// Compares each link's own channel number instead of using chan as an index; null when there is no
// front end or no link has that channel.
GCS_MAVLINK *GCS_MAVLINK_FTPTransport::link_of(uint8_t chan)
{
    GCS *front = gcs_ptr();
    if (front == nullptr) {
        return nullptr;
    }
    for (uint8_t i = 0; i < front->num_gcs(); i++) {
        GCS_MAVLINK *c = front->chan(i);
        if (c != nullptr && c->get_chan() == chan) {
            return c;
        }
    }
    return nullptr;
}

bool GCS_MAVLINK_FTPTransport::texts_pending(uint8_t chan)
{
    GCS *front = gcs_ptr();
    if (front == nullptr) {
        return false;
    }
    for (uint8_t i = 0; i < front->statustext_count(); i++) {
        // An entry's bitmask holds the channels it still has to reach; for channel 1 the test is
        // against 0x02.
        if ((front->statustext_entry(i).bitmask & (1U << chan)) != 0) {
            return true;
        }
    }
    return false;
}

// False means the reply did not go out: no link, the channel in alternative use, banner texts
// still queued, or no room. Calling again with the same reply picks up where the banner handling
// stopped, because that progress is kept in the two masks.
bool GCS_MAVLINK_FTPTransport::send_reply(const GCS_FTP::Request &reply)
{
    GCS *front = gcs_ptr();
    GCS_MAVLINK *link = link_of(reply.chan);
    if (front == nullptr || link == nullptr || front->alternative_active(reply.chan)) {
        return false;
    }
    const uint8_t bit = uint8_t(1U << reply.chan);
    // The bit moves from one mask to the other, so a reply that is tried several times sends the
    // banner once.
    if ((_banner_mask & bit) != 0) {
        _banner_mask = uint8_t(_banner_mask & ~bit);
        link->send_banner();
        _banner_wait_mask |= bit;
    }
    if ((_banner_wait_mask & bit) != 0) {
        // The wait bit stays set on this return, so the next attempt looks at the queue again.
        if (texts_pending(reply.chan)) {
            return false; // the banner first
        }
        _banner_wait_mask = uint8_t(_banner_wait_mask & ~bit);
    }
    uint8_t payload[GCS_FTP::PAYLOAD_LEN];
    GCS_FTP::encode(reply, payload);
    const mavlink_channel_t chan = mavlink_channel_t(reply.chan);
    HK_HAL::Semaphore *lock = front->chan_lock(reply.chan);
    if (lock != nullptr) {
        // Held over both the room check and the send, so that another sender using this lock can't
        // take the room in between.
        lock->take_blocking();
    }
    const uint16_t need = uint16_t(GCS_MAVLINK::packet_overhead_chan(chan) +
                                   MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL_LEN);
    bool sent = false;
    if (link->txspace() < need) {
        link->out_of_space_to_send();
    } else {
        sent = mavlink_msg_file_transfer_protocol_send(chan, 0, reply.sysid, reply.compid, payload);
    }
    if (lock != nullptr) {
        (void)lock->give();
    }
    return sent;
}

// Pause between the frames of a burst, long enough that they use about a third of the line's rate;
// 0 means no pause.
uint32_t GCS_MAVLINK_FTPTransport::burst_pause_ms(uint8_t chan, uint32_t chunk)
{
    GCS_MAVLINK *link = link_of(chan);
    // The third-of-the-line pacing leaves room on radios that buffer and
    // drop; a flow-controlled line, the USB console included (the host
    // takes a packet only when it has room), loses nothing, so frames go
    // as fast as the transmit ring empties.
    if (link == nullptr || link->have_flow_control()) {
        return 0;
    }
    const uint32_t bytes_per_s = link->_port.bw_in_bytes_per_second();
    // An unknown rate gives no pause, and the division below never sees a zero.
    if (bytes_per_s == 0) {
        return 0;
    }
    const uint32_t frame_bytes =
        chunk + GCS_MAVLINK::packet_overhead_chan(mavlink_channel_t(chan)) + 15U;
    // Three times the frame's time on the line, in ms: 250 bytes at 5760 bytes per second give
    // 750000 / 5760 = 130 ms, where sending them takes about 43.
    return frame_bytes * 3000U / bytes_per_s;
}

// Starts the server on first use and returns true at once after that. A failed start leaves
// nothing behind, so the next request tries again and, if it fails, warns again.
bool GCS_MAVLINK::ftp_init()
{
    if (ftp_thread_started) {
        return true;
    }
    const HK_BoardConfig *board = HK::boardConfig();
    // The board option that disables FTP takes the same path as a failed allocation, warning
    // included.
    bool ok = board != nullptr &&
              (uint32_t(board->_options.get()) & BOARD_OPTION_DISABLE_FTP) == 0 &&
              hal.scheduler != nullptr;
    if (ok) {
        ftp_requests = new (std::nothrow) ObjectBuffer<GCS_FTP::Request>(FTP_QUEUE_LEN);
        ftp_transport = new (std::nothrow) GCS_MAVLINK_FTPTransport();
        // The queue object can exist without the capacity asked for, so its size is checked as
        // well as the pointer.
        ok = ftp_requests != nullptr && ftp_requests->get_size() == FTP_QUEUE_LEN &&
             ftp_transport != nullptr;
    }
    if (ok) {
        ftp_server = new (std::nothrow) GCS_FTP(ftp_files, *ftp_transport);
        // The thread comes last: ftp_worker uses the queue and the server without null checks, so
        // both must exist before it can run.
        ok = ftp_server != nullptr &&
             hal.scheduler->thread_create(Functor<void>::bind_function<&GCS_MAVLINK::ftp_worker>(),
                                          "FTP", FTP_THREAD_STACK_BYTES,
                                          HK_HAL::Scheduler::PRIORITY_IO, 0);
    }
    if (!ok) {
        // The server goes first because it was built on a reference to the transport. Pointers not
        // yet allocated are null, which delete accepts.
        delete ftp_server;
        delete ftp_transport;
        delete ftp_requests;
        ftp_server = nullptr;
        ftp_transport = nullptr;
        ftp_requests = nullptr;
        if (GCS *front = gcs_ptr()) {
            front->send_text(MAV_SEVERITY_WARNING, "failed to initialize MAVFTP");
        }
        return false;
    }
    ftp_thread_started = true;
    return true;
}

// Runs in the link's receive path and does no file work: it decodes the request, stamps it with
// this channel and the sender's ids for the reply, and queues it.
void GCS_MAVLINK::handle_file_transfer_protocol(const mavlink_message_t &msg)
{
    if (!ftp_init()) {
        return;
    }
    mavlink_file_transfer_protocol_t packet;
    mavlink_msg_file_transfer_protocol_decode(&msg, &packet);
    GCS_FTP::Request request;
    GCS_FTP::decode(packet.payload, uint8_t(_chan), msg.sysid, msg.compid, request);
    // With the queue full the request is dropped without an answer.
    if (ftp_requests->space() > 0) {
        (void)ftp_requests->push(request);
    }
}

bool GCS_MAVLINK::ftp_replied_recently(uint32_t now_ms)
{
    if (ftp_server == nullptr) {
        return false;
    }
    const uint32_t last_ms = ftp_server->last_send_ms();
    // A stamp of 0 means no reply has been sent yet. The unsigned difference survives the clock's
    // wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
    return last_ms != 0 && now_ms - last_ms < FTP_STRETCH_MS;
}

// Never returns. Each request is finished before the next is popped, and the thread sleeps only
// when the queue is empty, so a backlog is served without gaps.
void GCS_MAVLINK::ftp_worker()
{
    for (;;) {
        GCS_FTP::Request request;
        if (ftp_requests->pop(request)) {
            ftp_server->handle_request(request);
        } else {
            hal.scheduler->delay(uint16_t(FTP_IDLE_SLEEP_MS));
        }
    }
}
