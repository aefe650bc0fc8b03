#pragma once
// GCS_FTP: the file-transfer server's request handling. Ground stations
// read, write, list and check files of the file interface (on the vehicle
// HK::FS(): the SD card, "@ROMFS/", "@PARAM/", "@SYS/", "@SYS",
// "@MISSION/"; seen through the back-end interface so tests and the fuzz
// target can supply files in memory) with FILE_TRANSFER_PROTOCOL frames;
// the link decodes each frame into a Request, the "FTP" thread hands it to
// handle_request(), and every reply goes back through the Transport to the
// channel that asked.
//
// One file is open at a time, for reading or for writing, owned by one
// requester: session byte, system, component and channel together. A
// request from another requester waits (NAK session) while the owner was
// answered within the last OWNER_TIMEOUT_MS; after that the stale file is
// closed. A request repeating the last answered one (same requester and
// opcode, sequence number + 1 equal to the last reply's) gets the stored
// reply again, so a retry never writes or removes twice. The opcode is
// compared too: a burst moves the reply numbers ahead of the client's, and
// a new request could otherwise meet a burst frame's number.
//
// Paths stay inside the file interface's roots: "..", "\", ":",
// control characters and a NUL inside the stated length are refused with
// EINVAL before the file interface sees them.
//
// Calling context: one thread (the "FTP" worker; tests and the fuzz
// target call it directly). It blocks on file operations and on the
// Transport's sends, each bounded by SEND_TIMEOUT_MS.

#include "filesystem/HK_Filesystem_Backend.hpp"

#include <cstdint>

class GCS_FTP {
public:
    // Bytes read per step of a CRC.
    static constexpr uint32_t CRC_CHUNK_BYTES = 64;
    // Bytes of data in one frame.
    static constexpr uint8_t DATA_LEN = 239;
    // Bytes of the wire payload after the three target bytes.
    static constexpr uint8_t PAYLOAD_LEN = 251;
    // An owner answered within this long keeps the file, ms.
    static constexpr uint32_t OWNER_TIMEOUT_MS = 3000;
    // A reply not sent within this long is dropped (and ends a burst), ms.
    static constexpr uint32_t SEND_TIMEOUT_MS = 1000;
    // Pause between send attempts, ms.
    static constexpr uint32_t SEND_RETRY_MS = 2;
    // Frames of one burst read at most.
    static constexpr uint16_t BURST_MAX_FRAMES = 500;
    // Longest path kept, characters.
    static constexpr uint8_t PATH_MAX_LEN = 238;
    // Longest first path of a rename, characters.
    static constexpr uint8_t RENAME_FIRST_MAX_LEN = 236;

    enum class Op : uint8_t {
        None = 0,
        TerminateSession = 1,
        ResetSessions = 2,
        ListDirectory = 3,
        OpenFileRO = 4,
        ReadFile = 5,
        CreateFile = 6,
        WriteFile = 7,
        RemoveFile = 8,
        CreateDirectory = 9,
        RemoveDirectory = 10,
        OpenFileWO = 11,
        TruncateFile = 12,
        Rename = 13,
        CalcFileCRC32 = 14,
        BurstReadFile = 15,
        Ack = 128,
        Nack = 129,
    };

    // data[0] of a NAK.
    enum class Error : uint8_t {
        None = 0,
        Fail = 1,
        FailErrno = 2, // errno in data[1]
        InvalidDataSize = 3,
        InvalidSession = 4,
        NoSessionsAvailable = 5,
        EndOfFile = 6,
        UnknownCommand = 7,
        FileExists = 8,
        FileProtected = 9,
        FileNotFound = 10,
    };

    // One request or reply (256 bytes, the queue's record).
    struct Request {
        uint32_t offset;
        uint8_t chan;
        uint16_t seq_number;
        uint8_t opcode;
        uint8_t req_opcode;
        bool burst_complete;
        uint8_t size;
        uint8_t session;
        uint8_t sysid;
        uint8_t compid;
        uint8_t data[DATA_LEN];
    };

    // Where replies go and what the handler needs of its surroundings.
    class Transport {
    public:
        virtual ~Transport() = default;
        // Sends reply once on reply.chan (addressed to reply.sysid and
        // reply.compid); false when it cannot go now (no room, locked port).
        virtual bool send_reply(const Request &reply) = 0;
        virtual uint32_t millis() = 0;
        virtual void delay_ms(uint32_t ms) = 0;
        // Pause between burst frames of chunk bytes on chan, ms: a third
        // of the port's bandwidth without flow control, else 0.
        virtual uint32_t burst_pause_ms(uint8_t chan, uint32_t chunk) = 0;
        // A debug text to every link.
        virtual void send_text_all(const char *text) = 0;
        // Marks chan for the banner before its next reply.
        virtual void mark_banner(uint8_t chan) = 0;
    };

    // fs and transport are borrowed and must outlive the handler.
    GCS_FTP(HK_Filesystem_Backend &fs, Transport &transport);
    ~GCS_FTP();
    GCS_FTP(const GCS_FTP &) = delete;
    GCS_FTP &operator=(const GCS_FTP &) = delete;

    // Decodes the wire payload (251 bytes after the targets) of a frame
    // received on chan from sysid/compid.
    static void decode(const uint8_t payload[PAYLOAD_LEN], uint8_t chan, uint8_t sysid,
                       uint8_t compid, Request &out);
    // Encodes a reply's wire payload.
    static void encode(const Request &reply, uint8_t payload[PAYLOAD_LEN]);

    // Serves one request: every reply is sent (or dropped after
    // SEND_TIMEOUT_MS) before this returns. Blocks for the file work and,
    // for a burst, for up to BURST_MAX_FRAMES paced frames.
    void handle_request(const Request &request);

    // Time of the last reply sent, ms; 0 after a session ended.
    uint32_t last_send_ms() const { return _last_send_ms; }
    // True while a file is open.
    bool file_open() const { return _fd >= 0; }

    // True when path (zero-terminated) may reach the file interface: no
    // ".." component, no "\", no ":" and no control character.
    static bool path_allowed(const char *path);

private:
    struct Owner {
        bool valid;
        uint8_t session;
        uint8_t sysid;
        uint8_t compid;
        uint8_t chan;
    };
    static bool same_requester(const Owner &o, const Request &r);
    bool is_repeat(const Request &r) const;
    bool owner_recent() const;
    void close_file();

    void handle_op(const Request &req, Request &reply);
    void nak(Request &reply, Error error) const;
    void errno_nak(Request &reply, int err) const;
    // Copies the request's path (exactly size characters) into path;
    // false with the NAK already in reply when it is refused.
    bool take_path(const Request &req, Request &reply, char *path) const;
    void open_read(const Request &req, Request &reply);
    void open_write(const Request &req, Request &reply, bool create);
    void read_file(const Request &req, Request &reply);
    void write_file(const Request &req, Request &reply);
    void rename_file(const Request &req, Request &reply);
    void file_crc(const Request &req, Request &reply);
    void list_dir(const Request &req, Request &reply);
    // Entry text at text (space bytes) for name in path; its length with
    // the terminator, or -1 for none.
    int gen_dir_entry(char *text, uint32_t space, const char *path, const char *name,
                      uint8_t type) const;
    // Sends a burst; the final NAK (if any) is left in reply.
    bool burst_read(const Request &req, Request &reply);
    // Sends reply, retrying every SEND_RETRY_MS for SEND_TIMEOUT_MS; keeps
    // it as the last reply. False when dropped.
    bool push_reply(const Request &reply);

    HK_Filesystem_Backend &_fs;
    Transport &_transport;
    int _fd = -1;
    bool _mode_write = false;
    Owner _owner = {};
    uint32_t _owner_reply_ms = 0; // last reply to the owner
    uint32_t _last_send_ms = 0;
    Request _last_reply = {};
    bool _have_last_reply = false;
};
