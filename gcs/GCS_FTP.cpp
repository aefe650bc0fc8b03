/*
 * Turns one file-transfer request into file-system calls and the replies that answer them.
 * handle_request() first sorts out repeats, client answers, oversized data and requests from
 * someone other than the file's owner, then handle_op() picks the operation, which fills in the
 * reply it was given. push_reply() is the one way out: it sends with retries and also refreshes
 * the owner's time and the stored last reply, so the repeat and ownership checks depend on it. The
 * read, write and burst operations need an earlier open, because they work on the shared _fd and
 * _mode_write, while the path-based operations leave that open file alone.
 */
#include "gcs/GCS_FTP.hpp"

#include "hal/HK_CRC.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The comparison covers the 16 characters of the name without its NUL, so it is a prefix match: a
// path that goes on after "@PARAM/param.pck" matches too.
constexpr char PARAM_FILE[] = "@PARAM/param.pck";
constexpr uint8_t PARAM_FILE_COMPARE_LEN = 16;

// Characters before the first NUL within max bytes (max when none).
size_t bounded_len(const char *s, size_t max)
{
    // The search stops at max, so text without a terminator is not read past its end; a result
    // equal to max tells the caller that no NUL was found.
    const void *nul = memchr(s, 0, max);
    return nul == nullptr ? max : size_t(static_cast<const char *>(nul) - s);
}

// Least significant byte first, whatever the processor's own order: 300 (0x12C) is stored as 2C 01
// 00 00.
void put_u32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace

GCS_FTP::GCS_FTP(HK_Filesystem_Backend &fs, Transport &transport) : _fs(fs), _transport(transport)
{
}

GCS_FTP::~GCS_FTP()
{
    close_file();
}

// ---- wire form

void GCS_FTP::decode(const uint8_t payload[PAYLOAD_LEN], uint8_t chan, uint8_t sysid,
                     uint8_t compid, Request &out)
{
    // Byte 7 of the payload is not read. The fixed part takes 12 bytes and the data the other 239,
    // which together make up PAYLOAD_LEN (251).
    out = {};
    out.seq_number = uint16_t(payload[0] | (payload[1] << 8));
    out.session = payload[2];
    out.opcode = payload[3];
    out.size = payload[4];
    out.req_opcode = payload[5];
    out.burst_complete = payload[6] != 0;
    out.offset = uint32_t(payload[8]) | (uint32_t(payload[9]) << 8) |
                 (uint32_t(payload[10]) << 16) | (uint32_t(payload[11]) << 24);
    memcpy(out.data, payload + 12, DATA_LEN);
    out.chan = chan;
    out.sysid = sysid;
    out.compid = compid;
}

void GCS_FTP::encode(const Request &reply, uint8_t payload[PAYLOAD_LEN])
{
    payload[0] = uint8_t(reply.seq_number);
    payload[1] = uint8_t(reply.seq_number >> 8);
    payload[2] = reply.session;
    payload[3] = reply.opcode;
    payload[4] = reply.size;
    payload[5] = reply.req_opcode;
    payload[6] = reply.burst_complete ? 1 : 0;
    payload[7] = 0;
    put_u32(payload + 8, reply.offset);
    // All 239 data bytes are copied whatever reply.size says. The bytes past size are zero when
    // the reply started out zeroed, as in handle_request().
    memcpy(payload + 12, reply.data, DATA_LEN);
}

// ---- sessions

bool GCS_FTP::same_requester(const Owner &o, const Request &r)
{
    // The valid flag is tested first, so with no file open nobody matches, not even a requester
    // whose numbers are all 0.
    return o.valid && o.session == r.session && o.sysid == r.sysid && o.compid == r.compid &&
           o.chan == r.chan;
}

bool GCS_FTP::is_repeat(const Request &r) const
{
    // The stored number is one above its request's, with 16-bit wrap: a request numbered 65535 was
    // answered with 0, and the cast makes its repeat match. Without the cast the sum would be
    // 65536.
    return _have_last_reply && _last_reply.session == r.session && _last_reply.sysid == r.sysid &&
           _last_reply.compid == r.compid && _last_reply.chan == r.chan &&
           _last_reply.req_opcode == r.opcode &&
           uint16_t(r.seq_number + 1) == _last_reply.seq_number;
}

bool GCS_FTP::owner_recent() const
{
    // Unsigned subtraction gives the right age across a wrap of the millisecond counter. The
    // result has meaning only while a file is open, as both callers check beforehand.
    return _transport.millis() - _owner_reply_ms <= OWNER_TIMEOUT_MS;
}

// The descriptor and the owner are dropped together, so an owner does not outlive its file.
// Calling it with nothing open is harmless, which the destructor and the session-ending requests
// rely on.
void GCS_FTP::close_file()
{
    if (_fd >= 0) {
        (void)_fs.close(_fd);
        _fd = -1;
    }
    _owner.valid = false;
}

void GCS_FTP::handle_request(const Request &request)
{
    // This comes before the operation is looked at, so a write or remove whose answer got lost is
    // answered from the store and not carried out again.
    if (is_repeat(request)) {
        // push_reply() assigns _last_reply, so it is handed a copy and not a reference to the
        // member it overwrites.
        const Request again = _last_reply;
        (void)push_reply(again);
        return;
    }
    // The reply starts zeroed and copies the requester's address. same_requester() can therefore
    // be applied to a reply as well as to a request, which push_reply() uses.
    Request reply = {};
    reply.req_opcode = request.opcode;
    reply.chan = request.chan;
    reply.session = request.session;
    reply.sysid = request.sysid;
    reply.compid = request.compid;
    reply.seq_number = uint16_t(request.seq_number + 1);

    const Op op = Op(request.opcode);
    if (op == Op::Ack || op == Op::Nack) {
        return; // a client's answer: nothing to reply
    }
    // Sizes 240 to 255 fit the byte but not the data array. They are refused here because
    // write_file() and take_path() index or copy data by this size.
    if (request.size > DATA_LEN) {
        nak(reply, Error::InvalidDataSize);
    } else if ((op == Op::TerminateSession || op == Op::ResetSessions) &&
               !same_requester(_owner, request)) {
        // An acknowledgement lets the client finish its own clean-up, while another requester's
        // open file stays as it is. With no file open the request ends here as well.
        reply.opcode = uint8_t(Op::Ack); // not the owner: nothing to end
    } else if (_fd >= 0 && !same_requester(_owner, request) && owner_recent()) {
        nak(reply, Error::InvalidSession);
    } else {
        if (_fd >= 0 && !same_requester(_owner, request)) {
            close_file(); // the owner went quiet
        }
        // Restores the rule that there is no owner without an open file before the operation runs.
        if (_fd < 0) {
            _owner.valid = false;
        }
        handle_op(request, reply);
        // Opcode 0 is burst_read()'s mark, passed on by handle_op(), that the frames were pushed
        // already. Sending this reply too would add a stray frame.
        if (op == Op::BurstReadFile && reply.opcode == 0) {
            return; // every frame went out; no final NAK
        }
    }
    (void)push_reply(reply);
}

void GCS_FTP::handle_op(const Request &req, Request &reply)
{
    // Filled by take_path(), and read only after it returned true.
    char path[PATH_MAX_LEN + 1];
    switch (Op(req.opcode)) {
    case Op::None:
        reply.opcode = uint8_t(Op::Ack);
        break;
    case Op::TerminateSession:
    case Op::ResetSessions:
        close_file();
        reply.opcode = uint8_t(Op::Ack);
        break;
    case Op::ListDirectory:
        list_dir(req, reply);
        break;
    case Op::OpenFileRO:
        open_read(req, reply);
        break;
    case Op::ReadFile:
        read_file(req, reply);
        break;
    case Op::CreateFile:
        open_write(req, reply, true);
        break;
    case Op::OpenFileWO:
        open_write(req, reply, false);
        break;
    case Op::WriteFile:
        write_file(req, reply);
        break;
    case Op::RemoveFile:
    case Op::RemoveDirectory:
        if (take_path(req, reply, path)) {
            if (_fs.unlink(path) == 0) {
                reply.opcode = uint8_t(Op::Ack);
            } else {
                errno_nak(reply, errno);
            }
        }
        break;
    case Op::CreateDirectory:
        if (take_path(req, reply, path)) {
            if (_fs.mkdir(path) == 0) {
                reply.opcode = uint8_t(Op::Ack);
            } else {
                errno_nak(reply, errno);
            }
        }
        break;
    case Op::Rename:
        rename_file(req, reply);
        break;
    case Op::CalcFileCRC32:
        file_crc(req, reply);
        break;
    case Op::BurstReadFile:
        if (burst_read(req, reply)) {
            reply.opcode = 0; // sent in full
        }
        break;
    // TruncateFile has no case of its own and ends here with the unknown opcodes. The text has at
    // most 20 characters ("Unsupported FTP: 255"), so 32 bytes hold it.
    default: {
        char text[32];
        snprintf(text, sizeof(text), "Unsupported FTP: %u", unsigned(req.opcode));
        _transport.send_text_all(text);
        nak(reply, Error::Fail);
        break;
    }
    }
}

// ---- replies

void GCS_FTP::nak(Request &reply, Error error) const
{
    reply.opcode = uint8_t(Op::Nack);
    reply.size = 1;
    reply.data[0] = uint8_t(error);
}

// Two errno values have protocol errors of their own; the others travel as a second data byte,
// which is why size becomes 2. Callers must pass errno before another call can change it.
void GCS_FTP::errno_nak(Request &reply, int err) const
{
    if (err == ENOENT) {
        nak(reply, Error::FileNotFound);
    } else if (err == EEXIST) {
        nak(reply, Error::FileExists);
    } else {
        nak(reply, Error::FailErrno);
        reply.size = 2;
        reply.data[1] = uint8_t(err);
    }
}

bool GCS_FTP::push_reply(const Request &reply)
{
    const uint32_t start_ms = _transport.millis();
    // The first attempt is made without a delay, and the timeout is checked only after a failed
    // attempt, so a reply that can go at once goes however late it is.
    for (;;) {
        if (_transport.send_reply(reply)) {
            break;
        }
        if (_transport.millis() - start_ms >= SEND_TIMEOUT_MS) {
            // Returning here leaves _last_reply and the owner's time untouched: a dropped reply
            // neither counts as an answer nor keeps the file reserved.
            return false; // a full or locked port, or a client gone
        }
        _transport.delay_ms(SEND_RETRY_MS);
    }
    const uint32_t now_ms = _transport.millis();
    _last_send_ms = Op(reply.req_opcode) == Op::TerminateSession ? 0 : now_ms;
    // After close_file() the owner no longer matches, so the answer to a terminated session does
    // not renew anything.
    if (same_requester(_owner, reply)) {
        _owner_reply_ms = now_ms;
    }
    _last_reply = reply;
    _have_last_reply = true;
    return true;
}

// ---- paths

bool GCS_FTP::path_allowed(const char *path)
{
    const char *component = path;
    for (const char *p = path;; p++) {
        // The unsigned value matters for the control-character test: a UTF-8 byte such as 0xC3
        // would be negative as a signed char and be refused as below 0x20.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c == 0) {
            // Only a component of exactly two dots is refused: "../x" and "logs/.." fail, while
            // "a..b" and "..." pass. The terminating NUL ends a component just as a slash does, so
            // a trailing ".." is caught too.
            if (p - component == 2 && component[0] == '.' && component[1] == '.') {
                return false;
            }
            if (c == 0) {
                return true;
            }
            component = p + 1;
        } else if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') {
            return false;
        }
    }
}

bool GCS_FTP::take_path(const Request &req, Request &reply, char *path) const
{
    const uint8_t len = req.size;
    // The byte after the path must be NUL. With size 239 there is no such byte, so the test is
    // skipped to avoid reading past data.
    if (len == 0 || (len < DATA_LEN && req.data[len] != 0)) {
        nak(reply, Error::InvalidDataSize); // not exactly size characters
        return false;
    }
    if (memchr(req.data, 0, len) != nullptr) {
        errno_nak(reply, EINVAL); // a NUL inside the stated length
        return false;
    }
    // The caller's buffer holds 238 characters and the terminator, so a path filling all 239 data
    // bytes loses its last character.
    const uint8_t kept = len > PATH_MAX_LEN ? PATH_MAX_LEN : len;
    memcpy(path, req.data, kept);
    path[kept] = 0;
    // Checked on the terminated copy, the same text the file system will get.
    if (!path_allowed(path)) {
        errno_nak(reply, EINVAL);
        return false;
    }
    return true;
}

// ---- files

void GCS_FTP::open_read(const Request &req, Request &reply)
{
    // handle_request() has already turned away or closed another requester's file, so an open file
    // here is the requester's own. It may be reopened only after the owner's timeout has passed.
    if (_fd >= 0) {
        if (owner_recent()) {
            nak(reply, Error::Fail);
            return;
        }
        close_file();
    }
    char path[PATH_MAX_LEN + 1];
    if (!take_path(req, reply, path)) {
        return;
    }
    struct stat st;
    // The size goes into the reply, so a path that cannot be examined is refused before a
    // descriptor exists that would have to be closed again.
    if (_fs.stat(path, &st) != 0) {
        errno_nak(reply, errno);
        return;
    }
    const int fd = _fs.open(path, O_RDONLY);
    if (fd < 0) {
        errno_nak(reply, errno);
        return;
    }
    if (strncmp(path, PARAM_FILE, PARAM_FILE_COMPARE_LEN) == 0) {
        _transport.mark_banner(req.chan);
    }
    // The state changes only after every step that can fail, so a refused open leaves no half-set
    // owner behind.
    _fd = fd;
    _mode_write = false;
    _owner = {true, req.session, req.sysid, req.compid, req.chan};
    // Set here as well as in push_reply(), so the owner has its full 3000 ms even when the answer
    // to the open is dropped.
    _owner_reply_ms = _transport.millis();
    reply.opcode = uint8_t(Op::Ack);
    reply.size = 4;
    put_u32(reply.data, uint32_t(st.st_size));
}

void GCS_FTP::open_write(const Request &req, Request &reply, bool create)
{
    // Unlike open_read(), this refuses while a file is open even if its owner has gone quiet; that
    // owner has to end the session first.
    if (_fd >= 0) {
        nak(reply, Error::Fail);
        return;
    }
    char path[PATH_MAX_LEN + 1];
    if (!take_path(req, reply, path)) {
        return;
    }
    // CreateFile makes the file or empties an existing one. OpenFileWO does neither, so the file
    // must exist and bytes that are not overwritten stay.
    const int flags = create ? (O_WRONLY | O_CREAT | O_TRUNC) : O_WRONLY;
    const int fd = _fs.open(path, flags);
    if (fd < 0) {
        errno_nak(reply, errno);
        return;
    }
    _fd = fd;
    _mode_write = true;
    _owner = {true, req.session, req.sysid, req.compid, req.chan};
    _owner_reply_ms = _transport.millis();
    reply.opcode = uint8_t(Op::Ack);
}

void GCS_FTP::read_file(const Request &req, Request &reply)
{
    if (_fd < 0) {
        nak(reply, Error::FileNotFound);
        return;
    }
    if (_mode_write) {
        nak(reply, Error::Fail);
        return;
    }
    // Every read seeks to its own offset, so requests may come in any order or again without
    // depending on where the last one stopped.
    if (_fs.lseek(_fd, int32_t(req.offset), SEEK_SET) < 0) {
        errno_nak(reply, errno);
        return;
    }
    const uint32_t want = req.size < DATA_LEN ? req.size : DATA_LEN;
    const int32_t got = _fs.read(_fd, reply.data, want);
    if (got < 0) {
        errno_nak(reply, errno);
        return;
    }
    // Zero bytes read means the offset is at or past the end; the client learns this from the NAK
    // and not from an empty acknowledgement.
    if (got == 0) {
        nak(reply, Error::EndOfFile);
        return;
    }
    reply.opcode = uint8_t(Op::Ack);
    reply.offset = req.offset;
    reply.size = uint8_t(got);
}

void GCS_FTP::write_file(const Request &req, Request &reply)
{
    if (_fd < 0) {
        nak(reply, Error::FileNotFound);
        return;
    }
    if (!_mode_write) {
        nak(reply, Error::Fail);
        return;
    }
    if (_fs.lseek(_fd, int32_t(req.offset), SEEK_SET) < 0) {
        errno_nak(reply, errno);
        return;
    }
    const int32_t put = _fs.write(_fd, req.data, req.size);
    // A short write sets no errno, so it is reported as ENOSPC. The bytes that did go in stay in
    // the file.
    if (put < 0 || uint32_t(put) != req.size) {
        errno_nak(reply, put < 0 ? errno : ENOSPC);
        return;
    }
    reply.opcode = uint8_t(Op::Ack);
    reply.offset = req.offset;
}

void GCS_FTP::rename_file(const Request &req, Request &reply)
{
    // The data holds both paths with a NUL after each, and size counts all but the last NUL.
    // "a.txt" and "b.txt" give len1 5, second at index 6, len2 5 and size 11.
    const char *data = reinterpret_cast<const char *>(req.data);
    const size_t len1 = bounded_len(data, DATA_LEN);
    // A first path of at most 236 characters leaves 2 bytes or more for the second, one character
    // and its NUL, so the subtraction below cannot wrap.
    if (len1 > RENAME_FIRST_MAX_LEN || len1 == 0) {
        nak(reply, Error::InvalidDataSize);
        return;
    }
    const char *second = data + len1 + 1;
    const size_t len2 = bounded_len(second, DATA_LEN - (len1 + 1));
    // A len2 equal to the space left means no NUL was found; the copy of len2 + 1 bytes would then
    // run past the data.
    if (len2 == DATA_LEN - (len1 + 1) || len2 == 0 || len1 + 1 + len2 != req.size) {
        nak(reply, Error::InvalidDataSize);
        return;
    }
    char from[PATH_MAX_LEN + 1];
    char to[PATH_MAX_LEN + 1];
    memcpy(from, data, len1 + 1);
    memcpy(to, second, len2 + 1);
    if (!path_allowed(from) || !path_allowed(to)) {
        errno_nak(reply, EINVAL);
        return;
    }
    if (_fs.rename(from, to) != 0) {
        errno_nak(reply, errno);
        return;
    }
    reply.opcode = uint8_t(Op::Ack);
}

void GCS_FTP::file_crc(const Request &req, Request &reply)
{
    char path[PATH_MAX_LEN + 1];
    if (!take_path(req, reply, path)) {
        return;
    }
    // Uses a descriptor of its own, so a checksum can be taken while the session's file stays open
    // at its position.
    const int fd = _fs.open(path, O_RDONLY);
    if (fd < 0) {
        errno_nak(reply, errno);
        return;
    }
    // Reflected, polynomial 0xEDB88320, from 0, no final inversion.
    uint32_t crc = 0;
    uint8_t buf[CRC_CHUNK_BYTES];
    for (;;) {
        const int32_t n = _fs.read(fd, buf, sizeof(buf));
        if (n < 0) {
            // Saved first because close() may overwrite errno.
            const int err = errno;
            (void)_fs.close(fd);
            errno_nak(reply, err);
            return;
        }
        if (n == 0) {
            break;
        }
        // The running value is fed back in, so chunks of 64 bytes give the same result as one pass
        // over the whole file.
        crc = crc_crc32(crc, buf, uint32_t(n));
    }
    (void)_fs.close(fd);
    reply.opcode = uint8_t(Op::Ack);
    reply.size = 4;
    put_u32(reply.data, crc);
}

// ---- listing

int GCS_FTP::gen_dir_entry(char *text, uint32_t space, const char *path, const char *name,
                           uint8_t type) const
{
    if (space <= 2) {
        return -1;
    }
    if (type == HK_Filesystem_Backend::DT_DIR) {
        // The %c writes the NUL that separates entries, so n counts it: "logs" gives "Dlogs" and a
        // NUL, n = 6. snprintf's own terminator needs one more byte, hence n >= space is treated
        // as cut off.
        const int n = snprintf(text, space, "D%s%c", name, 0);
        return n < 0 || uint32_t(n) >= space ? -1 : n;
    }
    if (type != HK_Filesystem_Backend::DT_REG) {
        return -1;
    }
    char full[PATH_MAX_LEN + 1 + 256];
    const size_t plen = strlen(path);
    const bool slash = plen > 0 && path[plen - 1] != '/';
    snprintf(full, sizeof(full), "%s%s%s", path, slash ? "/" : "", name);
    struct stat st;
    if (_fs.stat(full, &st) != 0) {
        return -1;
    }
    // "a.txt" of 12 bytes becomes "Fa.txt", a tab, "12" and a NUL, n = 10. A file whose size
    // cannot be read yields no entry.
    const int n = snprintf(text, space, "F%s\t%u%c", name, unsigned(st.st_size), 0);
    return n < 0 || uint32_t(n) >= space ? -1 : n;
}

void GCS_FTP::list_dir(const Request &req, Request &reply)
{
    // Set before anything can fail, so the NAKs carry the requested position too.
    reply.offset = req.offset;
    char path[PATH_MAX_LEN + 1];
    if (!take_path(req, reply, path)) {
        return;
    }
    void *dir = _fs.opendir(path);
    if (dir == nullptr) {
        errno_nak(reply, errno);
        return;
    }
    // Skip the entries of earlier replies: only those that make a text.
    char text[DATA_LEN + 1];
    uint32_t skipped = 0;
    HK_Filesystem_Backend::dirent *entry = nullptr;
    bool ended = false;
    // The offset counts entries, not bytes. Skipping goes through the same gen_dir_entry() as
    // listing, so entries without a text are left out of both counts and the pages join without
    // gaps.
    while (skipped < req.offset) {
        entry = _fs.readdir(dir);
        if (entry == nullptr) {
            ended = true;
            break;
        }
        if (gen_dir_entry(text, sizeof(text), path, entry->d_name, entry->d_type) > 0) {
            skipped++;
        }
    }
    uint32_t pos = 0;
    while (!ended) {
        entry = _fs.readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const int n = gen_dir_entry(text, sizeof(text), path, entry->d_name, entry->d_type);
        if (n <= 0) {
            continue;
        }
        // The directory is opened anew for each request, so the entry read here but not sent is
        // found again once the client asks with a higher offset. It also keeps pos at 239 or less,
        // which fits the size byte.
        if (pos + uint32_t(n) > DATA_LEN) {
            break; // comes first in the next listing
        }
        memcpy(reply.data + pos, text, uint32_t(n));
        pos += uint32_t(n);
    }
    (void)_fs.closedir(dir);
    // Nothing left to list, including an empty directory, ends the listing with EndOfFile.
    if (pos == 0) {
        nak(reply, Error::EndOfFile);
        return;
    }
    reply.opcode = uint8_t(Op::Ack);
    reply.size = uint8_t(pos);
}

// ---- burst

bool GCS_FTP::burst_read(const Request &req, Request &reply)
{
    if (_fd < 0) {
        nak(reply, Error::FileNotFound);
        return false;
    }
    if (_mode_write) {
        nak(reply, Error::Fail);
        return false;
    }
    // One seek serves the whole burst; the reads then run on in sequence, with pos tracking the
    // offset each frame reports.
    if (_fs.lseek(_fd, int32_t(req.offset), SEEK_SET) < 0) {
        errno_nak(reply, errno);
        return false;
    }
    const uint32_t chunk = req.size == 0 ? DATA_LEN : req.size;
    const uint32_t per_frame = chunk < DATA_LEN ? chunk : DATA_LEN;
    const uint32_t pause_ms = _transport.burst_pause_ms(req.chan, chunk);
    uint32_t pos = req.offset;
    for (uint16_t frame = 0; frame < BURST_MAX_FRAMES; frame++) {
        // Each frame starts as a copy of reply, which carries the address and the next sequence
        // number. A request numbered 10 gets frames 11, 12 and so on, and a closing NAK takes the
        // number after the last frame.
        Request out = reply;
        const int32_t got = _fs.read(_fd, out.data, per_frame);
        if (got < 0) {
            errno_nak(reply, errno);
            return false;
        }
        if (got == 0) {
            nak(reply, Error::EndOfFile);
            reply.offset = pos;
            return false;
        }
        out.opcode = uint8_t(Op::Ack);
        out.size = uint8_t(got);
        out.offset = pos;
        // Set only on frame 499, when the limit and not the end of the file stops the burst. At
        // 239 bytes a frame that is 119500 bytes; the client asks again from there.
        out.burst_complete = frame == BURST_MAX_FRAMES - 1;
        pos += uint32_t(got);
        if (!push_reply(out)) {
            return true; // the client stopped reading: the burst ends
        }
        reply.seq_number = uint16_t(reply.seq_number + 1);
        if (pause_ms > 0) {
            _transport.delay_ms(pause_ms);
        }
    }
    return true;
}
