// The file-transfer server's request handling over files in memory and a
// transport that records replies on a fake clock: every opcode, the error
// map, paths kept inside the roots, sessions and their 3 s rule, repeats,
// listings continued by offset, burst reads and their pacing, and sends
// that give up.

#include "gcs/GCS_FTP.hpp"
#include "tests/support/RamFiles.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using Op = GCS_FTP::Op;
using Error = GCS_FTP::Error;
using Request = GCS_FTP::Request;

// The server's only view of link and clock. Time moves only when the server calls delay_ms() or a
// test changes now_ms, so timeouts of seconds take no real time and come out the same on every
// run.
class FakeTransport : public GCS_FTP::Transport {
public:
    std::vector<Request> replies;
    std::vector<std::string> texts;
    std::vector<uint8_t> banners;
    std::vector<uint32_t> pauses; // each delay_ms
    // Starts above 0, so a send time taken from this clock can't be mistaken for the 0 that
    // last_send_ms() gives once a session has ended.
    uint32_t now_ms = 10000;
    // Handed to the server as the burst pause, whatever the channel and size.
    uint32_t pause_ms = 0;
    int refuse_after = -1; // replies accepted before every send is refused

    bool send_reply(const Request &reply) override
    {
        // Compares with the replies now held, so clearing the vector starts the count again. With
        // refuse_after = 3 the fourth send is the first to fail, and a refused reply is not
        // recorded. A negative value means no limit.
        if (refuse_after >= 0 && int(replies.size()) >= refuse_after) {
            return false;
        }
        replies.push_back(reply);
        return true;
    }
    uint32_t millis() override { return now_ms; }
    void delay_ms(uint32_t ms) override
    {
        pauses.push_back(ms);
        // Waiting has to move the clock, or a server that retries until a time limit would never
        // reach it.
        now_ms += ms;
    }
    uint32_t burst_pause_ms(uint8_t, uint32_t) override { return pause_ms; }
    void send_text_all(const char *text) override { texts.push_back(text); }
    void mark_banner(uint8_t chan) override { banners.push_back(chan); }
};

// The identity that make() stamps on a request. The session tests below show that a different
// session byte or a different component is enough to count as another session.
struct Requester {
    uint8_t session;
    uint8_t sysid;
    uint8_t compid;
    uint8_t chan;
};
constexpr Requester GCS_A = {0, 255, 190, 1};
constexpr Requester GCS_B = {1, 255, 190, 1};         // another session byte
constexpr Requester GCS_A_COMP191 = {0, 255, 191, 1}; // same byte, another component

// Drives a real server over the two fakes. files and link must stay declared above ftp, because
// members are initialised in that order and ftp is built from both.
class FtpFixture : public ::testing::Test {
protected:
    ram_files::RamFiles files;
    FakeTransport link;
    GCS_FTP ftp{files, link};
    // Every make() takes the next number, so the server sees new requests. A test that wants a
    // repeat sends the same Request object twice.
    uint16_t seq = 100;

    // Sets size to the length of data, which suits opcodes that carry a path or bytes. For reads
    // size means the number of bytes wanted, and for malformed requests it has to be wrong, so
    // those tests overwrite it afterwards.
    Request make(Op op, const std::string &data = "", uint32_t offset = 0,
                 const Requester &who = GCS_A)
    {
        Request r = {};
        r.opcode = uint8_t(op);
        r.seq_number = seq++;
        r.session = who.session;
        r.sysid = who.sysid;
        r.compid = who.compid;
        r.chan = who.chan;
        r.offset = offset;
        r.size = uint8_t(data.size());
        // The data area holds 239 bytes, so the copy is capped there. The size field above is not
        // capped.
        memcpy(r.data, data.data(), data.size() < 239 ? data.size() : 239);
        return r;
    }
    // Sends a request and returns the one reply it gave.
    Request ask(const Request &r)
    {
        const size_t before = link.replies.size();
        ftp.handle_request(r);
        // A plain EXPECT, since the fatal form can't be used in a function that returns a value.
        // Requests that give no reply or several must go to handle_request() directly.
        EXPECT_EQ(link.replies.size(), before + 1) << "opcode " << int(r.opcode);
        // With no reply at all an empty Request is returned instead of reading the end of an empty
        // vector, and the caller's own checks then fail too.
        return link.replies.empty() ? Request{} : link.replies.back();
    }
    Request ask(Op op, const std::string &data = "", uint32_t offset = 0,
                const Requester &who = GCS_A)
    {
        return ask(make(op, data, offset, who));
    }
    static void expect_ack(const Request &r, Op answered)
    {
        EXPECT_EQ(r.opcode, uint8_t(Op::Ack));
        EXPECT_EQ(r.req_opcode, uint8_t(answered));
    }
    // The error code is the first data byte. Only FailErrno adds a second byte with the errno, so
    // size is 2 for it and 1 for the rest.
    static void expect_nak(const Request &r, Error e, uint8_t err = 0)
    {
        EXPECT_EQ(r.opcode, uint8_t(Op::Nack));
        EXPECT_EQ(r.data[0], uint8_t(e));
        if (e == Error::FailErrno) {
            EXPECT_EQ(r.size, 2);
            EXPECT_EQ(r.data[1], err);
        } else {
            EXPECT_EQ(r.size, 1);
        }
    }
    // Puts a little-endian number together byte by byte, whatever the host's byte order: 0x2C,
    // 0x01, 0, 0 gives 300.
    static uint32_t u32(const uint8_t *p)
    {
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
               (uint32_t(p[3]) << 24);
    }
    // Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on, with byte 37 wrapping to 6. As 7 is odd,
    // the values repeat only after 256 bytes, so a chunk read from a slightly wrong offset doesn't
    // match.
    static std::string pattern(size_t n)
    {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++) {
            s[i] = char((i * 7 + 3) & 0xFF);
        }
        return s;
    }
};

TEST(FtpWire, DecodeAndEncodeFollowTheByteLayout)
{
    uint8_t wire[GCS_FTP::PAYLOAD_LEN] = {};
    // Numbers are little-endian: 0x34, 0x12 is 0x1234 and the last four bytes are 0x12345678.
    // Session, opcode, size, req_opcode and the burst flag lie between them, followed by one byte
    // left at 0.
    const uint8_t head[12] = {0x34, 0x12, 7, 5, 3, 4, 1, 0, 0x78, 0x56, 0x34, 0x12};
    memcpy(wire, head, sizeof(head));
    wire[12] = 'a';
    // The last data byte: the header takes 12 bytes and the data 239, so index 250 is data[238].
    wire[250] = 'z';
    Request r;
    // Channel, system and component come in as arguments, as they are not part of the payload
    // bytes.
    GCS_FTP::decode(wire, 2, 250, 191, r);
    EXPECT_EQ(r.seq_number, 0x1234);
    EXPECT_EQ(r.session, 7);
    EXPECT_EQ(r.opcode, 5);
    EXPECT_EQ(r.size, 3);
    EXPECT_EQ(r.req_opcode, 4);
    EXPECT_TRUE(r.burst_complete);
    EXPECT_EQ(r.offset, 0x12345678U);
    EXPECT_EQ(r.data[0], 'a');
    EXPECT_EQ(r.data[238], 'z');
    EXPECT_EQ(r.chan, 2);
    EXPECT_EQ(r.sysid, 250);
    EXPECT_EQ(r.compid, 191);
    uint8_t back[GCS_FTP::PAYLOAD_LEN];
    GCS_FTP::encode(r, back);
    // back starts uninitialised, so encode() must write every byte, the zero one in the header
    // included. The 'z' must survive although size is 3, so the whole data area is carried over
    // whatever size says.
    EXPECT_EQ(memcmp(back, wire, sizeof(wire)), 0);
}

TEST_F(FtpFixture, ReplyEchoesTheRequesterWithTheNextSequenceNumber)
{
    Request q = make(Op::None, "", 0, GCS_A_COMP191);
    q.seq_number = 0xFFFF;
    const Request r = ask(q);
    expect_ack(r, Op::None);
    EXPECT_EQ(r.seq_number, 0); // wraps
    // Session, system, component and channel come back unchanged, so that the reply reaches the
    // one who asked.
    EXPECT_EQ(r.session, GCS_A_COMP191.session);
    EXPECT_EQ(r.sysid, 255);
    EXPECT_EQ(r.compid, 191);
    EXPECT_EQ(r.chan, 1);
}

// A missing file and an existing one have codes of their own. The other errnos here travel as
// FailErrno with the errno as second byte. Every case is refused, so none leaves a file open that
// could disturb the next.
TEST_F(FtpFixture, FileErrorsMapToTheirCodes)
{
    files.add_dir("full");
    files.add_file("full/x", "1");
    files.add_dir("d");
    struct Case {
        Op op;
        const char *path;
        Error error;
        uint8_t err;
    };
    const Case cases[] = {
        {Op::OpenFileRO, "missing", Error::FileNotFound, 0}, // ENOENT
        {Op::CreateDirectory, "d", Error::FileExists, 0},    // EEXIST
        {Op::RemoveDirectory, "full", Error::FailErrno, ENOTEMPTY},
        {Op::CreateFile, "nodir/x", Error::FileNotFound, 0}, // parent missing
        {Op::CalcFileCRC32, "d", Error::FailErrno, EISDIR},
        {Op::ListDirectory, "full/x", Error::FailErrno, ENOTDIR},
        {Op::RemoveFile, "missing", Error::FileNotFound, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        expect_nak(ask(c.op, c.path), c.error, c.err);
    }
}

TEST_F(FtpFixture, PathsOutsideTheRootsAreRefusedBeforeTheFiles)
{
    files.add_dir("HKV");
    // Covers a ".." component at the start, middle and end, a colon, a backslash and control
    // characters (tab and 0x7f).
    const char *const bad[] = {
        "../x", "/HKV/../../x", "@SYS/../x", "0:/x", "a\\b", "..", "HKV/..", "a\tb", "a\x7f",
    };
    const Op ops[] = {Op::OpenFileRO,    Op::CreateFile,      Op::OpenFileWO,
                      Op::RemoveFile,    Op::RemoveDirectory, Op::CreateDirectory,
                      Op::ListDirectory, Op::CalcFileCRC32};
    for (const char *path : bad) {
        for (Op op : ops) {
            SCOPED_TRACE(std::string(path) + " op " + std::to_string(int(op)));
            // Cleared before each request, so a path that got through to the file layer is tied to
            // the opcode that let it pass.
            files.seen.clear();
            expect_nak(ask(op, path), Error::FailErrno, EINVAL);
            EXPECT_TRUE(files.seen.empty());
        }
        // Either half of a rename.
        std::string both = std::string(path) + '\0' + "HKV/y";
        files.seen.clear();
        expect_nak(ask(Op::Rename, both), Error::FailErrno, EINVAL);
        // The NUL is added as a char because a string literal would end at it. One check of seen
        // below covers both orders.
        both = std::string("HKV/y") + '\0' + path;
        expect_nak(ask(Op::Rename, both), Error::FailErrno, EINVAL);
        EXPECT_TRUE(files.seen.empty());
    }
    // CreateFile and CreateDirectory were among the opcodes tried, so an extra node would mean
    // that one of them had taken effect.
    EXPECT_EQ(files.nodes.size(), 2U); // the root and HKV, nothing else
    // Names that only look like it reach the files.
    for (const char *ok : {"..x", "a..b", "HKV/.y", "/HKV/x..", "@SYS/uarts.txt"}) {
        // Only a component that is exactly ".." is refused. Dots as part of a longer name are
        // fine.
        EXPECT_TRUE(GCS_FTP::path_allowed(ok)) << ok;
    }
}

TEST_F(FtpFixture, PathLengthMustMatchTheSize)
{
    files.add_file("abc", "x");
    Request r = make(Op::OpenFileRO, "abc");
    // The byte after the stated size is 'c' and not NUL, so the two lengths disagree and the
    // request is refused instead of opening "ab".
    r.size = 2; // the path runs on past size
    expect_nak(ask(r), Error::InvalidDataSize);
    r = make(Op::OpenFileRO, "");
    expect_nak(ask(r), Error::InvalidDataSize); // empty
    // The explicit length 4 keeps the NUL and the 'c' in the string. Here the size itself is
    // acceptable, so the refusal is EINVAL and not InvalidDataSize.
    r = make(Op::OpenFileRO, std::string("ab\0c", 4));
    expect_nak(ask(r), Error::FailErrno, EINVAL); // a NUL inside
    r = make(Op::OpenFileRO, "abc");
    // One more than the data area holds. Trusting it would mean reading past the end of data.
    r.size = 240;
    expect_nak(ask(r), Error::InvalidDataSize);
    r.size = 255;
    expect_nak(ask(r), Error::InvalidDataSize);
    // 239 characters are cut to 238.
    const std::string longname(238, 'n');
    files.add_file(longname, "y");
    // Only the name of 238 characters exists, so the open can succeed only if the trailing 'Z' was
    // dropped.
    r = make(Op::OpenFileRO, longname + "Z");
    EXPECT_EQ(r.size, 239);
    expect_ack(ask(r), Op::OpenFileRO);
}

TEST_F(FtpFixture, UnknownOpcodesFailAndClientAnswersGetNothing)
{
    // An opcode that has a name but no handler gets the same plain Fail as one with no name at
    // all.
    expect_nak(ask(Op::TruncateFile, "x"), Error::Fail);
    expect_nak(ask(Op(99)), Error::Fail);
    ASSERT_FALSE(link.texts.empty());
    EXPECT_EQ(link.texts.back(), "Unsupported FTP: 99");
    const size_t n = link.replies.size();
    // Ack and Nack are what a server sends. Answering them could keep two ends replying to each
    // other, so not even a NAK may come back.
    ftp.handle_request(make(Op::Ack));
    ftp.handle_request(make(Op::Nack));
    EXPECT_EQ(link.replies.size(), n);
}

// Follows one file through its life: created, written in chunks, closed, reopened and read back.
// The order matters, since the server holds one open file and each mode refuses the operations of
// the other.
TEST_F(FtpFixture, WriteThenReadRoundTrips)
{
    files.add_dir("HKV");
    const std::string body = pattern(300);
    expect_ack(ask(Op::CreateFile, "HKV/t.bin"), Op::CreateFile);
    // 300 bytes make two writes: 239 at offset 0 and the remaining 61 at offset 239.
    for (uint32_t ofs = 0; ofs < body.size(); ofs += 239) {
        Request w = make(Op::WriteFile, body.substr(ofs, 239), ofs);
        const Request r = ask(w);
        expect_ack(r, Op::WriteFile);
        EXPECT_EQ(r.offset, ofs);
    }
    // Reading a file open for writing fails; so do a second open.
    expect_nak(ask(Op::ReadFile, "", 0), Error::Fail);
    expect_nak(ask(Op::BurstReadFile, "", 0), Error::Fail);
    expect_nak(ask(Op::CreateFile, "HKV/u.bin"), Error::Fail);
    expect_ack(ask(Op::TerminateSession), Op::TerminateSession);
    // 0 marks that no session is active, so the next open doesn't have to wait for an old one to
    // go stale.
    EXPECT_EQ(ftp.last_send_ms(), 0U);
    EXPECT_EQ(files.bytes("HKV/t.bin"), body);

    const Request open = ask(Op::OpenFileRO, "HKV/t.bin");
    expect_ack(open, Op::OpenFileRO);
    // The reply to an open for reading carries the file's length as four little-endian bytes.
    EXPECT_EQ(open.size, 4);
    EXPECT_EQ(u32(open.data), 300U);
    expect_nak(ask(Op::WriteFile, "zz", 0), Error::Fail); // open for reading
    struct Case {
        uint32_t offset;
        uint8_t size;
        uint8_t expected;
    };
    // Reads that reach the end are shortened: from offset 239 only 61 of the 300 bytes are left,
    // and from 299 just one.
    const Case reads[] = {{0, 239, 239}, {239, 239, 61}, {299, 10, 1}, {100, 5, 5}};
    for (const Case &c : reads) {
        Request q = make(Op::ReadFile, "", c.offset);
        q.size = c.size;
        const Request r = ask(q);
        expect_ack(r, Op::ReadFile);
        EXPECT_EQ(r.size, c.expected);
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data), r.size),
                  body.substr(c.offset, c.expected));
    }
    // Offset 300 is the first one past the last byte. It gives EndOfFile, not an ACK with no data.
    Request past = make(Op::ReadFile, "", 300);
    past.size = 239;
    expect_nak(ask(past), Error::EndOfFile);
    expect_ack(ask(Op::ResetSessions), Op::ResetSessions);
    Request none = make(Op::ReadFile, "", 0);
    none.size = 10;
    // With no file open, reads and writes answer FileNotFound, unlike the plain Fail for a file
    // open in the wrong mode.
    expect_nak(ask(none), Error::FileNotFound);
    expect_nak(ask(Op::WriteFile, "a", 0), Error::FileNotFound);
    EXPECT_EQ(files.open_count(), 0);
}

TEST_F(FtpFixture, OpenWriteOnlyKeepsTheFileAndWritesAtTheOffset)
{
    files.add_file("f", "abcdef");
    expect_ack(ask(Op::OpenFileWO, "f"), Op::OpenFileWO);
    expect_ack(ask(Op::WriteFile, "XY", 2), Op::WriteFile);
    expect_ack(ask(Op::TerminateSession), Op::TerminateSession);
    // Only bytes 2 and 3 changed. A truncating open would have lost "abcdef" before the write.
    EXPECT_EQ(files.bytes("f"), "abXYef");
    expect_nak(ask(Op::OpenFileWO, "nothere"), Error::FileNotFound); // no create
}

TEST_F(FtpFixture, RemoveMkdirRenameAndCrc)
{
    files.add_dir("d");
    files.add_file("d/a", "hello");
    expect_ack(ask(Op::CreateDirectory, "d/sub"), Op::CreateDirectory);
    EXPECT_TRUE(files.exists("d/sub"));
    expect_nak(ask(Op::CreateDirectory, "d/sub"), Error::FileExists);
    expect_ack(ask(Op::RemoveDirectory, "d/sub"), Op::RemoveDirectory);
    EXPECT_FALSE(files.exists("d/sub"));

    expect_ack(ask(Op::Rename, std::string("d/a") + '\0' + "d/b"), Op::Rename);
    EXPECT_TRUE(files.exists("d/b"));
    EXPECT_FALSE(files.exists("d/a"));
    struct Case {
        std::string data;
        uint8_t size;
    };
    // The good form is first path, NUL, second path, here 3 + 1 + 3 = 7 bytes. A size of 6 or 8
    // disagrees with where the second path ends.
    const Case bad[] = {
        {std::string("d/b") + '\0' + "d/c", 6},    // one short
        {std::string("d/b") + '\0' + "d/c", 8},    // one long
        {std::string("d/b") + '\0', 4},            // no second path
        {std::string("") + '\0' + "d/c", 4},       // no first path
        {std::string(237, 'x') + '\0' + "y", 239}, // first path too long
    };
    for (const Case &c : bad) {
        Request r = make(Op::Rename, c.data);
        // make() has already set the true length, so the size under test must be put in
        // afterwards.
        r.size = c.size;
        expect_nak(ask(r), Error::InvalidDataSize);
    }
    // A refused rename must leave the file under its old name.
    EXPECT_TRUE(files.exists("d/b"));

    // CRC-32 as computed here bit by bit: reflected, 0xEDB88320, from 0,
    // no final inversion.
    const std::string body = pattern(1000);
    files.add_file("d/c", body);
    uint32_t crc = 0;
    for (unsigned char ch : body) {
        crc ^= ch;
        for (int k = 0; k < 8; k++) {
            crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
        }
    }
    const Request r = ask(Op::CalcFileCRC32, "d/c");
    expect_ack(r, Op::CalcFileCRC32);
    EXPECT_EQ(r.size, 4);
    EXPECT_EQ(u32(r.data), crc);
    files.add_file("d/empty", "");
    // With no bytes to feed in, the starting value 0 comes back unchanged.
    EXPECT_EQ(u32(ask(Op::CalcFileCRC32, "d/empty").data), 0U);

    expect_ack(ask(Op::RemoveFile, "d/b"), Op::RemoveFile);
    EXPECT_FALSE(files.exists("d/b"));
}

// A client that missed a reply sends its request again. The server has to return the stored reply,
// since running a remove or a write twice could give a different result.
TEST_F(FtpFixture, RepeatsGetTheStoredReplyWithoutRedoingTheWork)
{
    files.add_file("r", "1");
    Request rm = make(Op::RemoveFile, "r");
    const Request first = ask(rm);
    const Request second = ask(rm);
    expect_ack(first, Op::RemoveFile);
    EXPECT_EQ(memcmp(&first, &second, sizeof(Request)), 0); // a redo would NAK 10

    expect_ack(ask(Op::CreateFile, "w"), Op::CreateFile);
    Request w = make(Op::WriteFile, "abc", 0);
    (void)ask(w);
    const unsigned writes = files.writes;
    (void)ask(w);
    EXPECT_EQ(files.writes, writes);
    // The same sequence number from another component is a new request.
    w.compid = 191;
    // The component differs, so the stored reply isn't used. The request is then judged afresh and
    // refused, as the open file belongs to component 190.
    expect_nak(ask(w), Error::InvalidSession);
    expect_ack(ask(Op::TerminateSession), Op::TerminateSession);

    // After a burst the reply numbers ran ahead: a new request of another
    // kind whose number meets the last frame's is served, not replayed.
    files.add_file("b", pattern(100));
    expect_ack(ask(Op::OpenFileRO, "b"), Op::OpenFileRO);
    Request burst = make(Op::BurstReadFile);
    burst.size = 50;
    ftp.handle_request(burst); // frames +1, +2, NAK +3
    Request crc = make(Op::CalcFileCRC32, "b");
    // The file has 100 bytes and the chunk is 50, so the data frames carry the numbers +1 and +2.
    // If only the number were compared, this request would be answered with a burst frame instead
    // of a checksum.
    crc.seq_number = uint16_t(burst.seq_number + 2);
    expect_ack(ask(crc), Op::CalcFileCRC32);
}

TEST_F(FtpFixture, AnotherSessionWaitsThreeSecondsAfterTheOwnersLastReply)
{
    files.add_file("one", "1");
    files.add_file("two", "22");
    // The first newcomer differs in its session byte, the second only in its component. Both must
    // be kept out in the same way.
    for (const Requester &other : {GCS_B, GCS_A_COMP191}) {
        SCOPED_TRACE(int(other.compid));
        expect_ack(ask(Op::OpenFileRO, "one"), Op::OpenFileRO);
        expect_nak(ask(Op::OpenFileRO, "two", 0, other), Error::InvalidSession);
        // The newcomer retries; its NAKs do not keep the owner's file.
        for (int i = 0; i < 3; i++) {
            // Three steps bring the clock to exactly 3000 ms after the owner's last reply, which
            // is still refused. The extra 1 ms below makes it 3001 and lets the newcomer in, so
            // the limit itself belongs to the owner.
            link.now_ms += 1000;
            expect_nak(ask(Op::OpenFileRO, "two", 0, other), Error::InvalidSession);
        }
        link.now_ms += 1;
        const Request r = ask(Op::OpenFileRO, "two", 0, other);
        expect_ack(r, Op::OpenFileRO);
        EXPECT_EQ(u32(r.data), 2U);
        EXPECT_EQ(files.open_count(), 1); // the stale file was closed
        // The old owner is now the other session; ending its session does
        // not close the newcomer's file.
        expect_ack(ask(Op::TerminateSession), Op::TerminateSession);
        EXPECT_EQ(files.open_count(), 1);
        expect_ack(ask(Op::TerminateSession, "", 0, other), Op::TerminateSession);
        // Leaves no session behind, so the next round starts as this one did.
        EXPECT_EQ(files.open_count(), 0);
    }
    // The owner itself may not open a second file while it is active.
    expect_ack(ask(Op::OpenFileRO, "one"), Op::OpenFileRO);
    // Being the owner doesn't help: the first file must be closed before another open.
    expect_nak(ask(Op::OpenFileRO, "two"), Error::Fail);
}

TEST_F(FtpFixture, ListingContinuesByOffsetWithoutLossOrRepeat)
{
    files.add_dir("logs");
    std::set<std::string> expected;
    for (int i = 0; i < 40; i++) {
        const std::string name = "file_with_a_longish_name_" + std::to_string(i) + ".bin";
        files.add_file("logs/" + name, std::string(size_t(i * 13), 'x'));
        // A file entry is 'F', the name, a tab and the size, so number 3 is
        // "Ffile_with_a_longish_name_3.bin" followed by a tab and 39. A directory is 'D' and the
        // name, with no size.
        expected.insert("F" + name + "\t" + std::to_string(i * 13));
    }
    files.add_dir("logs/sub");
    expected.insert("Dsub");

    std::vector<std::string> got;
    int replies = 0;
    for (;;) {
        // For listings the offset counts entries, not bytes, so the number collected so far asks
        // for the next one.
        const Request r = ask(Op::ListDirectory, "logs", uint32_t(got.size()));
        if (r.opcode == uint8_t(Op::Nack)) {
            expect_nak(r, Error::EndOfFile);
            break;
        }
        replies++;
        ASSERT_LE(r.size, 239);
        EXPECT_EQ(r.offset, got.size());
        // Entries are zero-terminated, back to back.
        ASSERT_EQ(r.data[r.size - 1], 0);
        size_t p = 0;
        while (p < r.size) {
            // Reads up to the next NUL. The check above that the last byte is 0 keeps this inside
            // the reply.
            const std::string e(reinterpret_cast<const char *>(r.data) + p);
            ASSERT_FALSE(e.empty());
            got.push_back(e);
            p += e.size() + 1;
        }
        EXPECT_EQ(p, r.size);
        // Ends the test if the server keeps sending the same page, which would otherwise loop for
        // ever.
        ASSERT_LT(replies, 50);
    }
    // An entry such as number 10 takes 37 bytes with its NUL, so only about six fit into 239 and
    // the 41 entries need several replies.
    EXPECT_GT(replies, 1);
    // The set comparison below hides duplicates, so the count is what catches an entry sent twice.
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);

    files.add_dir("empty");
    expect_nak(ask(Op::ListDirectory, "empty"), Error::EndOfFile);
    // An offset beyond the last entry ends the listing in the same way as an empty directory.
    expect_nak(ask(Op::ListDirectory, "logs", 1000), Error::EndOfFile);
    expect_nak(ask(Op::ListDirectory, "nothere"), Error::FileNotFound);
}

TEST_F(FtpFixture, BurstReadSendsChunksThenEndOfFile)
{
    files.add_file("b", pattern(300));
    struct Case {
        uint8_t size;
        uint32_t offset;
        // The data frames expected before the closing NAK. A requested size of 0 stands for the
        // full 239, and a start at 250 leaves only 50 of the 300 bytes.
        std::vector<std::pair<uint32_t, uint8_t>> acks; // offset, bytes
    };
    const Case cases[] = {
        {0, 0, {{0, 239}, {239, 61}}},
        {100, 0, {{0, 100}, {100, 100}, {200, 100}}},
        {239, 250, {{250, 50}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.size));
        expect_ack(ask(Op::OpenFileRO, "b"), Op::OpenFileRO);
        // Drops the reply to the open, so that index 0 is the first burst frame.
        link.replies.clear();
        Request q = make(Op::BurstReadFile, "", c.offset);
        q.size = c.size;
        ftp.handle_request(q);
        ASSERT_EQ(link.replies.size(), c.acks.size() + 1);
        for (size_t i = 0; i < c.acks.size(); i++) {
            const Request &r = link.replies[i];
            expect_ack(r, Op::BurstReadFile);
            EXPECT_EQ(r.offset, c.acks[i].first);
            EXPECT_EQ(r.size, c.acks[i].second);
            // Each frame takes the next number after the request. The sum is worked out in a wider
            // type, so it is cut to 16 bits to wrap as the field does.
            EXPECT_EQ(r.seq_number, uint16_t(q.seq_number + 1 + i));
            // When the file ends within the burst, no data frame carries the flag, and the
            // EndOfFile NAK closes it.
            EXPECT_FALSE(r.burst_complete);
            EXPECT_EQ(memcmp(r.data, pattern(300).data() + r.offset, r.size), 0);
        }
        const Request &end = link.replies.back();
        expect_nak(end, Error::EndOfFile);
        // The NAK gives the offset where reading stopped, which is the file's length in every
        // case.
        EXPECT_EQ(end.offset, 300U);
        EXPECT_EQ(end.seq_number, uint16_t(q.seq_number + 1 + c.acks.size()));
        expect_ack(ask(Op::TerminateSession), Op::TerminateSession);
    }
}

TEST_F(FtpFixture, BurstStopsAfterFiveHundredFramesAndIsPaced)
{
    // 600 chunks of 10 bytes, so the limit of 500 frames is met before the end of the file.
    files.add_file("big", pattern(600 * 10));
    link.pause_ms = 7;
    expect_ack(ask(Op::OpenFileRO, "big"), Op::OpenFileRO);
    link.replies.clear();
    link.pauses.clear();
    Request q = make(Op::BurstReadFile);
    q.size = 10;
    ftp.handle_request(q);
    ASSERT_EQ(link.replies.size(), 500U);
    // No NAK follows here, so the flag on the last frame is what tells the client that the burst
    // is over and that it must ask again to go on.
    EXPECT_TRUE(link.replies.back().burst_complete);
    EXPECT_FALSE(link.replies[498].burst_complete);
    // Frame 500 starts at 499 * 10 = 4990.
    EXPECT_EQ(link.replies.back().offset, 4990U);
    // One pause for each frame, the last included. The round brackets build 500 elements of value
    // 7.
    EXPECT_EQ(link.pauses, std::vector<uint32_t>(500, 7));
}

TEST_F(FtpFixture, RepliesThatCannotBeSentAreDroppedAfterOneSecond)
{
    // At 239 bytes a frame this needs 210 frames, so neither the end of the file nor the frame
    // limit can end the burst before the link stops accepting.
    files.add_file("big", pattern(50000));
    expect_ack(ask(Op::OpenFileRO, "big"), Op::OpenFileRO);
    link.replies.clear();
    link.refuse_after = 3; // the client stops reading mid-burst
    const uint32_t start_ms = link.now_ms;
    ftp.handle_request(make(Op::BurstReadFile));
    EXPECT_EQ(link.replies.size(), 3U);
    // No burst pause is set here, so the time that passed is the wait of the failed send.
    const uint32_t stalled_ms = link.now_ms - start_ms;
    EXPECT_GE(stalled_ms, GCS_FTP::SEND_TIMEOUT_MS);
    // The upper bound shows that one timeout ends the whole burst. Waiting again for each
    // remaining frame would take minutes. The 10 ms leave room for the last retry step.
    EXPECT_LE(stalled_ms, GCS_FTP::SEND_TIMEOUT_MS + 10);
    // A single reply is dropped the same way, and the server goes on.
    ftp.handle_request(make(Op::None));
    EXPECT_EQ(link.replies.size(), 3U);
    // The link takes replies again, and the server must answer as usual without being reset.
    link.refuse_after = -1;
    expect_ack(ask(Op::None), Op::None);
}

TEST_F(FtpFixture, TheParameterFileMarksTheBanner)
{
    files.add_dir("@PARAM");
    files.add_file("@PARAM/param.pck", "pk");
    files.add_file("other", "o");
    expect_ack(ask(Op::OpenFileRO, "other"), Op::OpenFileRO);
    EXPECT_TRUE(link.banners.empty());
    // The owner has to end its session first, or the next open would be refused with Fail.
    expect_ack(ask(Op::TerminateSession), Op::TerminateSession);
    expect_ack(ask(Op::OpenFileRO, "@PARAM/param.pck"), Op::OpenFileRO);
    // The 1 is the channel of GCS_A. The braces make a vector with one element of value 1, where
    // round brackets would make one element of value 0.
    EXPECT_EQ(link.banners, std::vector<uint8_t>{1});
}

} // namespace
