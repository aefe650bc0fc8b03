// "@PARAM/param.pck": the packed listing read in blocks, its queries and
// padding, and uploads with their checks.
#include "tests/core/param/ParamTables.hpp"

#include "core/param/HK_Filesystem_Param.hpp"
#include "hal/StatusTextSink.hpp"
#include "tests/support/FailingAllocations.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace param_test {
namespace {

using P = HK_Param;
using FS = HK_Filesystem_Param;

// One decoded record. The file stores only the part of the name that differs from the record
// before it; name is the full text rebuilt from the shared prefix and part. The value and default
// are kept as raw bytes, so tests can compare them with i16() or f32() output.
struct Record {
    std::string name;
    uint8_t type;
    int shared;
    std::string part;
    std::vector<uint8_t> value;
    bool has_default;
    std::vector<uint8_t> def;
    size_t end; // file offset just past the record
};

// ok turns true only once count records have been decoded, so tests assert it before they index
// into records.
struct Listing {
    uint16_t magic = 0, count = 0, total = 0;
    std::vector<Record> records;
    bool ok = false;
};

// Low byte first: 0x1B, 0x67 gives 0x671B. The caller makes sure that i + 1 is inside the file.
uint16_t u16(const std::vector<uint8_t> &f, size_t i)
{
    return uint16_t(f[i] | f[i + 1] << 8);
}

// Decodes a downloaded file; zero bytes between records are padding.
Listing decode(const std::vector<uint8_t> &f)
{
    Listing l;
    if (f.size() < 6) {
        return l;
    }
    l.magic = u16(f, 0);
    l.count = u16(f, 2);
    l.total = u16(f, 4);
    size_t pos = 6;
    std::string last;
    while (l.records.size() < l.count) {
        // A zero byte where a record would start is padding, so this decoder can't see a record
        // whose type byte is 0.
        while (pos < f.size() && f[pos] == 0) {
            pos++;
        }
        if (pos + 2 > f.size()) {
            return l;
        }
        Record r;
        // The first byte holds the type in its low four bits and the default flag in bit 4. The
        // second holds the shared length in its low four bits and the part's length minus one in
        // the high four: 6 shared characters and "DEBUG" give 0x46.
        r.type = f[pos] & 0x0F;
        r.has_default = (f[pos] >> 4) & 1;
        r.shared = f[pos + 1] & 0x0F;
        const size_t part = (f[pos + 1] >> 4) + 1;
        pos += 2;
        r.part.assign(reinterpret_cast<const char *>(&f[pos]), part);
        pos += part;
        // Each name builds on the one before it, so the records must be decoded in file order,
        // starting from an empty last name.
        r.name = last.substr(0, size_t(r.shared)) + r.part;
        last = r.name;
        // The file gives no value length; it follows from the type, and a default takes the same
        // number of bytes right after the value.
        const size_t s = P::type_size(hk_var_type(r.type));
        r.value.assign(f.begin() + long(pos), f.begin() + long(pos + s));
        pos += s;
        if (r.has_default) {
            r.def.assign(f.begin() + long(pos), f.begin() + long(pos + s));
            pos += s;
        }
        r.end = pos;
        l.records.push_back(r);
    }
    l.ok = true;
    return l;
}

// Opens, reads and writes go straight to the back end fs, without the file-system front end.
// download() and decode() turn a listing into records, while upload_file() and upload() make the
// opposite trip.
class ParamFile : public ParamFixture {
protected:
    void SetUp() override
    {
        ParamFixture::SetUp();
        // A fatal failure here keeps gtest from running the test body on parameters that were not
        // loaded.
        ASSERT_TRUE(P::load_all());
    }

    // The whole file read in blocks of `block` bytes.
    std::vector<uint8_t> download(const char *name, uint32_t block)
    {
        const int fd = fs.open(name, O_RDONLY);
        EXPECT_GE(fd, 0);
        std::vector<uint8_t> out;
        std::vector<uint8_t> buf(block);
        // The limit keeps a listing that never reports its end from hanging the test. Even 7-byte
        // blocks still allow 70000 bytes.
        for (int guard = 0; guard < 10000; guard++) {
            const int32_t n = fs.read(fd, buf.data(), block);
            EXPECT_GE(n, 0);
            if (n <= 0) {
                break;
            }
            // Only the n bytes that were read are kept, because the last block may be short.
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
        EXPECT_EQ(fs.close(fd), 0);
        return out;
    }

    // The enumeration's scalar names, in order.
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        P::ParamToken token;
        hk_var_type type;
        // The token carries the position from one call to the next, so the same one goes to
        // first(), next_scalar() and copy_name_token().
        for (P *ap = P::first(&token, &type); ap != nullptr; ap = P::next_scalar(&token, &type)) {
            // Room for a 16-character name and its terminator.
            char name[17];
            ap->copy_name_token(token, name, sizeof(name), true);
            out.push_back(name);
        }
        return out;
    }

    // An upload file (no padding) of (name, type, value bytes) records.
    struct Up {
        std::string name;
        uint8_t type;
        std::vector<uint8_t> value;
    };
    // Builds the header with an empty length, appends each record with its name shortened against
    // the previous one, then fills the length in. A length_fix other than 0 makes that field wrong
    // on purpose. Names must not be empty, since the part's length is stored minus one.
    static std::vector<uint8_t> upload_file(const std::vector<Up> &records, int length_fix = 0)
    {
        std::vector<uint8_t> f = {0x1B, 0x67, uint8_t(records.size()), uint8_t(records.size() >> 8),
                                  0,    0};
        std::string last;
        for (const Up &u : records) {
            size_t shared = 0;
            // The shared length has four bits in the record, hence the limit of 15.
            while (shared < 15 && shared < u.name.size() && shared < last.size() &&
                   u.name[shared] == last[shared]) {
                shared++;
            }
            // The stored part can't be empty, so a name wholly contained in the last one gives a
            // character back. CRUISE after CRUISE shares 5 characters and stores "E", which makes
            // the length byte 0x05.
            if (shared == u.name.size()) {
                shared--;
            }
            const std::string part = u.name.substr(shared);
            f.push_back(u.type);
            f.push_back(uint8_t(shared | ((part.size() - 1) << 4)));
            f.insert(f.end(), part.begin(), part.end());
            f.insert(f.end(), u.value.begin(), u.value.end());
            last = u.name;
        }
        // The length counts the header too. One CRUISE float record gives 6 + 2 + 6 + 4 = 18.
        const uint16_t len = uint16_t(int(f.size()) + length_fix);
        f[4] = uint8_t(len);
        f[5] = uint8_t(len >> 8);
        return f;
    }
    // Low byte first: 400 becomes 0x90, 0x01.
    static std::vector<uint8_t> i16(int16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
    static std::vector<uint8_t> i32(int32_t v)
    {
        std::vector<uint8_t> b(4);
        // Copies the host's byte order, which agrees with i16() on a little-endian machine.
        memcpy(b.data(), &v, 4);
        return b;
    }
    static std::vector<uint8_t> f32(float v)
    {
        std::vector<uint8_t> b(4);
        memcpy(b.data(), &v, 4);
        return b;
    }

    // Uploads f in chunks; close()'s result and errno.
    std::pair<int, int> upload(const std::vector<uint8_t> &f, size_t chunk = 50)
    {
        const int fd = fs.open("param.pck", O_WRONLY | O_CREAT);
        EXPECT_GE(fd, 0);
        for (size_t pos = 0; pos < f.size(); pos += chunk) {
            // The last chunk may be shorter. Small chunks cut through the header and records, so
            // the back end has to join them up.
            const uint32_t n = uint32_t(std::min(chunk, f.size() - pos));
            EXPECT_EQ(fs.write(fd, &f[pos], n), int32_t(n));
        }
        // Cleared after the writes, so the errno returned with the result comes from close(),
        // where the upload's contents are judged.
        errno = 0;
        const int rc = fs.close(fd);
        return {rc, errno};
    }

    FS fs;
};

TEST_F(ParamFile, ListingHoldsEveryParameterWithSharedPrefixes)
{
    // An unusual value, so the record at index 7 can be recognised by its bytes as well as its
    // name.
    vehicle->sched.loop_rate.set(123);
    const Listing l = decode(download("param.pck", 64));
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.magic, FS::MAGIC);
    EXPECT_EQ(l.count, COUNT_FLOW_OFF);
    EXPECT_EQ(l.total, COUNT_FLOW_OFF);
    const std::vector<std::string> expected = names();
    ASSERT_EQ(l.records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(l.records[i].name, expected[i]);
    }
    // SCHED_LOOP_RATE then SCHED_DEBUG: six shared characters.
    const Record &debug = l.records[8];
    EXPECT_EQ(debug.name, "SCHED_DEBUG");
    EXPECT_EQ(debug.shared, 6);
    EXPECT_EQ(debug.part, "DEBUG");
    EXPECT_EQ(l.records[7].value, i16(123));
    EXPECT_EQ(l.records[7].type, HK_PARAM_INT16);
}

TEST_F(ParamFile, RepeatedNameRepeatsItsLastCharacter)
{
    // Two top-level entries named ABC / ABD, and one repeated.
    Vehicle &v = *vehicle;
    // The table is a local that the registry is pointed at, and its last entry, of type
    // HK_PARAM_NONE, marks the end.
    const P::Info table[] = {
        {"ABC", &v.sysid, {0.0f}, 0, 1, HK_PARAM_INT8},
        {"ABD", &v.cruise, {0.0f}, 0, 2, HK_PARAM_FLOAT},
        {"ABD", &v.bits, {0.0f}, 0, 3, HK_PARAM_INT32},
        {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    // Emptied first because reset(new P(table)) alone would construct the new registry before
    // destroying the old one.
    registry.reset();
    registry.reset(new P(table));
    const Listing l = decode(download("param.pck", 100));
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(l.records.size(), 3u);
    EXPECT_EQ(l.records[0].part, "ABC");
    EXPECT_EQ(l.records[0].shared, 0);
    EXPECT_EQ(l.records[1].part, "D");
    EXPECT_EQ(l.records[1].shared, 2);
    // The second ABD could share all three characters, but the stored part needs at least one, so
    // it shares 2 and stores "D" again.
    EXPECT_EQ(l.records[2].part, "D");
    EXPECT_EQ(l.records[2].shared, 2);
}

TEST_F(ParamFile, DefaultsOnlyWhereTheValueDiffers)
{
    // The defaults are 2.5 and 19999. Only these two values move away from their defaults, so the
    // other records must carry no default.
    vehicle->cruise.set(3.5f);
    vehicle->big16.set(-5);
    const Listing l = decode(download("param.pck?withdefaults=1", 100));
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.magic, FS::MAGIC_WITH_DEFAULTS);
    for (const Record &r : l.records) {
        if (r.name == "CRUISE") {
            ASSERT_TRUE(r.has_default);
            EXPECT_EQ(r.def, f32(2.5f));
        } else if (r.name == "BIG16") {
            ASSERT_TRUE(r.has_default);
            EXPECT_EQ(r.def, i16(19999));
        } else {
            EXPECT_FALSE(r.has_default) << r.name;
        }
    }
}

TEST_F(ParamFile, StartAndCountSelectAWindow)
{
    const Listing l = decode(download("param.pck?start=5&count=10", 80));
    ASSERT_TRUE(l.ok);
    // count is the number of records in this window, while total still covers the whole
    // enumeration.
    EXPECT_EQ(l.count, 10);
    EXPECT_EQ(l.total, COUNT_FLOW_OFF);
    ASSERT_EQ(l.records.size(), 10u);
    const std::vector<std::string> all = names();
    // start counts from 0, so start=5 with count=10 covers names 5 to 14.
    EXPECT_EQ(l.records[0].name, all[5]);
    EXPECT_EQ(l.records[9].name, all[14]);
    // The first record of a window shares nothing.
    EXPECT_EQ(l.records[0].shared, 0);
}

TEST_F(ParamFile, OpenChecksNameQueryAndSlots)
{
    struct Case {
        const char *name;
        int err; // 0: opens
    };
    // The number limits are tried from both sides: a count of 65534 opens, while 70000, and a
    // start of 65535 or -1, are refused at open.
    const Case cases[] = {
        {"param.pck", 0},
        {"param.pck?count=65534", 0},
        {"param.pck?count=70000", EINVAL},
        {"param.pck?start=65535", EINVAL},
        {"param.pck?withdefaults=2", EINVAL},
        {"param.pck?start=-1", EINVAL},
        {"param.pck?xstart=3&withdefaults=1", 0},
        {"param.pckx", ENOENT},
        {"other.pck", ENOENT},
    };
    for (const Case &c : cases) {
        // A successful call need not reset errno, so an error from an earlier case could otherwise
        // pass for this one.
        errno = 0;
        const int fd = fs.open(c.name, O_RDONLY);
        if (c.err == 0) {
            EXPECT_GE(fd, 0) << c.name;
            EXPECT_EQ(fs.close(fd), 0);
        } else {
            EXPECT_EQ(fd, -1) << c.name;
            EXPECT_EQ(errno, c.err) << c.name;
        }
    }
    // Takes every slot, so the next open must fail with ENFILE. Once they are closed, a stale
    // descriptor must give EBADF.
    int fds[FS::NUM_FILES];
    for (int &fd : fds) {
        fd = fs.open("param.pck", O_RDONLY);
        EXPECT_GE(fd, 0);
    }
    errno = 0;
    EXPECT_EQ(fs.open("param.pck", O_RDONLY), -1);
    EXPECT_EQ(errno, ENFILE);
    for (int fd : fds) {
        EXPECT_EQ(fs.close(fd), 0);
    }
    errno = 0;
    EXPECT_EQ(fs.close(fds[0]), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(ParamFile, StartBeyondTheParametersFailsTheRead)
{
    // The query is well formed, so open() accepts it; the position is found to be out of range
    // only at the first read.
    const int fd = fs.open("param.pck?start=17", O_RDONLY);
    uint8_t buf[10];
    errno = 0;
    EXPECT_EQ(fs.read(fd, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fs.close(fd), 0);
}

TEST_F(ParamFile, BlocksNeverSplitAValue)
{
    // Turning the flow group on adds its parameters to the listing, hence COUNT_FLOW_ON below.
    vehicle->flow.enable.set_enable(1);
    // A block of 7 bytes is shorter than many whole records. Records may therefore cross a block
    // boundary, but a value may not.
    const uint32_t blocks[] = {239, 7, 16, 33};
    for (uint32_t block : blocks) {
        const std::vector<uint8_t> f = download("param.pck?withdefaults=1", block);
        const Listing l = decode(f);
        ASSERT_TRUE(l.ok) << block;
        ASSERT_EQ(l.records.size(), COUNT_FLOW_ON);
        for (const Record &r : l.records) {
            const size_t s = r.value.size();
            if (s > 1) {
                // The last value field ends the record.
                EXPECT_EQ((r.end - s) / block, (r.end - 1) / block) << r.name << " block " << block;
            }
        }
    }
}

TEST_F(ParamFile, ReadsMustKeepTheirLengthAndCanRepeatABlock)
{
    const int fd = fs.open("param.pck", O_RDONLY);
    uint8_t a[40], b[40], c[40];
    // The first read fixes the block length for this descriptor, so the 20-byte read below is
    // refused.
    ASSERT_EQ(fs.read(fd, a, sizeof(a)), 40);
    errno = 0;
    EXPECT_EQ(fs.read(fd, b, 20), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fs.read(fd, b, 0), 0);
    // Neither the refused read nor the empty one may move the position. This must be the second
    // block, which the comparison after the seek to 40 confirms.
    ASSERT_EQ(fs.read(fd, b, sizeof(b)), 40);
    ASSERT_EQ(fs.read(fd, c, sizeof(c)), 40);
    // Back to the second block (a repeat), then the first.
    EXPECT_EQ(fs.lseek(fd, 40, SEEK_SET), 40);
    uint8_t again[40];
    ASSERT_EQ(fs.read(fd, again, sizeof(again)), 40);
    EXPECT_EQ(0, memcmp(again, b, 40));
    EXPECT_EQ(fs.lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(fs.read(fd, again, sizeof(again)), 40);
    EXPECT_EQ(0, memcmp(again, a, 40));
    errno = 0;
    // Seeking from the end is refused, and so is writing to a descriptor opened for reading.
    EXPECT_EQ(fs.lseek(fd, 0, SEEK_END), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fs.write(fd, a, 1), -1);
    EXPECT_EQ(fs.close(fd), 0);
}

TEST_F(ParamFile, ReadsPastTheEndGiveNothing)
{
    const int fd = fs.open("param.pck", O_RDONLY);
    std::vector<uint8_t> buf(1000);
    // The buffer is larger than the listing, so one read returns it whole and n is the file's
    // size.
    const int32_t n = fs.read(fd, buf.data(), 1000);
    ASSERT_GT(n, 6);
    EXPECT_LT(n, 1000);
    EXPECT_EQ(fs.read(fd, buf.data(), 1000), 0);
    // This offset is no multiple of the block length, yet the read must return exactly the last
    // three bytes.
    EXPECT_EQ(fs.lseek(fd, n - 3, SEEK_SET), n - 3);
    EXPECT_EQ(fs.read(fd, buf.data(), 1000), 3);
    EXPECT_EQ(fs.close(fd), 0);
}

TEST_F(ParamFile, StatEstimatesTwelveBytesAParameter)
{
    struct stat st;
    ASSERT_EQ(fs.stat("param.pck", &st), 0);
    // The size is an estimate from the parameter count, not the length a download would have.
    EXPECT_EQ(st.st_size, off_t(COUNT_FLOW_OFF * 12));
    errno = 0;
    EXPECT_EQ(fs.stat("nope", &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ParamFile, UploadSetsAndSavesWhatItNames)
{
    const std::vector<uint8_t> f = upload_file({
        {"SCHED_LOOP_RATE", HK_PARAM_INT16, i16(400)},
        {"SCHED_DEBUG", HK_PARAM_INT8, {2}},
        {"CRUISE", HK_PARAM_FLOAT, f32(4.25f)},
        {"BITS", HK_PARAM_INT32, i32(16777217)}, // beyond float precision
        {"SYSID", HK_PARAM_FLOAT, f32(2.995f)},  // rounded into an int8
        {"COMPASS_OFS_Y", HK_PARAM_FLOAT, f32(-2.0f)},
    });
    // Chunks of 7 bytes put the header and the first byte of a record in the first write, and cut
    // later records at arbitrary places.
    const auto res = upload(f, 7);
    EXPECT_EQ(res.first, 0);
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 400);
    EXPECT_EQ(vehicle->sched.debug.get(), 2);
    EXPECT_FLOAT_EQ(vehicle->cruise.get(), 4.25f);
    // 16777217 is 2^24 + 1, which a float would round to 16777216, so the value must not pass
    // through one.
    EXPECT_EQ(vehicle->bits.get(), 16777217);
    EXPECT_EQ(vehicle->sysid.get(), 3);
    EXPECT_FLOAT_EQ(vehicle->compass.ofs.get().y, -2.0f);
    // The values must still be there after restart(), so the upload saved them as well as setting
    // them.
    restart();
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 400);
    EXPECT_EQ(vehicle->bits.get(), 16777217);
    EXPECT_FLOAT_EQ(vehicle->compass.ofs.get().y, -2.0f);
}

TEST_F(ParamFile, UploadRefusesWhatTheParameterProtocolRefuses)
{
    // Gives SYSID the value 4 and makes it read-only, which is why every case below expects 4.
    const char defaults[] = "SYSID 4 @READONLY\n";
    P::load_param_defaults(defaults, int32_t(strlen(defaults)), true);
    struct Case {
        const char *what;
        std::vector<Up> records;
        int err;
    };
    // A refused record comes before a valid CRUISE one: close() reports the refusal, but parsing
    // goes on. The type 5 record has no value bytes, so the next record must be found right after
    // its name.
    const Case cases[] = {
        {"internal use only",
         {{"SECRET", HK_PARAM_INT8, {9}}, {"CRUISE", HK_PARAM_FLOAT, f32(7)}},
         EACCES},
        {"read-only override",
         {{"SYSID", HK_PARAM_INT8, {9}}, {"CRUISE", HK_PARAM_FLOAT, f32(7)}},
         EACCES},
        {"type 5 record", {{"COMPASS_OFS", 5, {}}, {"CRUISE", HK_PARAM_FLOAT, f32(7)}}, EACCES},
        {"all allowed", {{"CRUISE", HK_PARAM_FLOAT, f32(7)}}, 0},
    };
    for (const Case &c : cases) {
        // Reset for each case, so a 7 can come only from the upload under test.
        vehicle->cruise.set(0);
        const auto res = upload(upload_file(c.records));
        EXPECT_EQ(res.first, c.err == 0 ? 0 : -1) << c.what;
        if (c.err != 0) {
            EXPECT_EQ(res.second, c.err) << c.what;
        }
        EXPECT_EQ(vehicle->secret.get(), 0) << c.what;
        EXPECT_EQ(vehicle->sysid.get(), 4) << c.what;
        EXPECT_FLOAT_EQ(vehicle->cruise.get(), 7.0f) << c.what; // the rest still applies
    }
}

std::vector<std::string> status_texts;

// Files made for other versions name parameters this firmware lacks: each
// such record is skipped with a value sized by its type code (4 bytes for
// a code that is no scalar type), the rest applies, the upload succeeds
// and a status text gives the count.
TEST_F(ParamFile, UnknownNamesAreSkippedCountedAndReported)
{
    // The lambda captures nothing and so needs a vector at namespace scope, which each case clears
    // before its upload.
    HK_HAL::StatusTextSink::set([](uint8_t, const char *t) { status_texts.push_back(t); });
    struct Case {
        const char *what;
        std::vector<Up> records;
        const char *text; // null: none
    };
    const Case cases[] = {
        {"an unknown int8",
         {{"NO_SUCH", HK_PARAM_INT8, {9}}, {"CRUISE", HK_PARAM_FLOAT, f32(7)}},
         "Param upload: 1 unknown skipped"},
        {"an unknown int16 and float",
         {{"GONE_A", HK_PARAM_INT16, i16(300)},
          {"GONE_B", HK_PARAM_FLOAT, f32(1)},
          {"CRUISE", HK_PARAM_FLOAT, f32(7)}},
         "Param upload: 2 unknown skipped"},
        {"an unknown name of type code 7",
         {{"NEWER", 7, {1, 2, 3, 4}}, {"CRUISE", HK_PARAM_FLOAT, f32(7)}},
         "Param upload: 1 unknown skipped"},
        {"an unknown name of type code 0",
         {{"NEWER", 0, {0x44, 0x11, 0x22, 0x33}}, {"CRUISE", HK_PARAM_FLOAT, f32(7)}},
         "Param upload: 1 unknown skipped"},
        {"all known", {{"CRUISE", HK_PARAM_FLOAT, f32(7)}}, nullptr},
    };
    for (const Case &c : cases) {
        vehicle->cruise.set(0);
        status_texts.clear();
        const auto res = upload(upload_file(c.records));
        EXPECT_EQ(res.first, 0) << c.what << " errno " << res.second;
        // CRUISE follows the unknown records, so it arrives intact only if each of them was
        // skipped by the right number of bytes.
        EXPECT_FLOAT_EQ(vehicle->cruise.get(), 7.0f) << c.what;
        if (c.text == nullptr) {
            EXPECT_TRUE(status_texts.empty()) << c.what;
        } else {
            // A fatal check, because the next line indexes the first text.
            ASSERT_EQ(status_texts.size(), 1U) << c.what;
            EXPECT_EQ(status_texts[0], c.text) << c.what;
        }
    }
    HK_HAL::StatusTextSink::set(nullptr);
}

// A write of no bytes, before anything else was written, copies nothing
// and leaves the upload as it was.
TEST_F(ParamFile, ZeroByteWriteToAFreshUploadChangesNothing)
{
    const int fd = fs.open("param.pck", O_WRONLY | O_CREAT);
    ASSERT_GE(fd, 0);
    // Both a null and a valid pointer are tried with length 0. The header that follows must still
    // be taken as the start of the file.
    EXPECT_EQ(fs.write(fd, nullptr, 0), 0);
    uint8_t none = 0;
    EXPECT_EQ(fs.write(fd, &none, 0), 0);
    const std::vector<uint8_t> f = upload_file({{"CRUISE", HK_PARAM_FLOAT, f32(5.5f)}});
    EXPECT_EQ(fs.write(fd, f.data(), uint32_t(f.size())), int32_t(f.size()));
    EXPECT_EQ(fs.close(fd), 0);
    EXPECT_FLOAT_EQ(vehicle->cruise.get(), 5.5f);
}

// Every allocation of a slot may fail: the call returns -1 with ENOMEM and
// the slot stays usable for the next open.
TEST_F(ParamFile, AllocationFailuresGiveEnomem)
{
    // Built before allocations are made to fail, since the vectors need memory themselves.
    const std::vector<uint8_t> f = upload_file({{"CRUISE", HK_PARAM_FLOAT, f32(6.5f)}});
    // An upload's buffer: the header's length is allocated at the first write.
    {
        const int fd = fs.open("param.pck", O_WRONLY | O_CREAT);
        ASSERT_GE(fd, 0);
        errno = 0;
        {
            // The inner scope limits the failure to this one call; allocation works again before
            // errno is checked.
            FailingAllocations none;
            EXPECT_EQ(fs.write(fd, f.data(), uint32_t(f.size())), -1);
        }
        EXPECT_EQ(errno, ENOMEM);
        (void)fs.close(fd);
    }
    struct Case {
        const char *what;
        int flags;
    };
    // The two open modes allocate different things, so each has to fail on its own without keeping
    // its slot.
    const Case cases[] = {
        {"the listing's cursors", O_RDONLY},
        {"the upload record", O_WRONLY | O_CREAT},
    };
    for (const Case &c : cases) {
        errno = 0;
        {
            FailingAllocations none;
            EXPECT_EQ(fs.open("param.pck", c.flags), -1) << c.what;
        }
        EXPECT_EQ(errno, ENOMEM) << c.what;
    }
    // Nothing was left taken: all four slots open again, and an upload works.
    int fds[FS::NUM_FILES];
    for (int &fd : fds) {
        fd = fs.open("param.pck", O_RDONLY);
        EXPECT_GE(fd, 0);
    }
    for (int fd : fds) {
        EXPECT_EQ(fs.close(fd), 0);
    }
    EXPECT_EQ(upload(f).first, 0);
    EXPECT_FLOAT_EQ(vehicle->cruise.get(), 6.5f);
}

TEST_F(ParamFile, MalformedUploadsFailAtClose)
{
    // The bytes changed below: 2 is the low byte of the record count, 6 the record's type byte and
    // 7 its name lengths. The name follows at 8 to 13 and the value at 14 to 17.
    const std::vector<uint8_t> good = upload_file({{"CRUISE", HK_PARAM_FLOAT, f32(7)}});
    std::vector<uint8_t> flags_set = good;
    // Bit 4 marks a default value in a listing; an upload that sets it is refused.
    flags_set[6] |= 0x10;
    std::vector<uint8_t> short_name = good;
    short_name[7] = 0xF0 | 3; // shares 3 characters with nothing
    std::vector<uint8_t> too_many = good;
    too_many[2] = 2;
    struct Case {
        const char *what;
        std::vector<uint8_t> file;
    };
    const Case cases[] = {
        {"length field off by one", upload_file({{"CRUISE", HK_PARAM_FLOAT, f32(7)}}, 1)},
        {"flags in the type byte", flags_set},
        {"shared prefix beyond the last name", short_name},
        {"record count beyond the data", too_many},
        {"shorter than a header", {0x1B, 0x67, 0}},
        {"wrong magic", {0x1C, 0x67, 0, 0, 6, 0}},
    };
    for (const Case &c : cases) {
        // upload() also expects each write to succeed, even for the 3-byte file, so the error must
        // come from close().
        const auto res = upload(c.file);
        EXPECT_EQ(res.first, -1) << c.what;
        EXPECT_EQ(res.second, EINVAL) << c.what;
    }
}

TEST_F(ParamFile, UploadEnablingAGroupIsParsedAgain)
{
    const std::vector<uint8_t> f = upload_file({
        {"FLOW_ENABLE", HK_PARAM_INT8, {1}},
        {"FLOW_SCALE", HK_PARAM_FLOAT, f32(2.0f)},
    });
    // The scheduler's count is compared as a difference, because earlier steps may already have
    // slept.
    const uint32_t sleeps = world().scheduler.sleeps;
    EXPECT_EQ(upload(f).first, 0);
    EXPECT_EQ(vehicle->flow.enable.get(), 1);
    EXPECT_FLOAT_EQ(vehicle->flow.scale.get(), 2.0f);
    EXPECT_EQ(world().scheduler.sleeps, sleeps + 1); // one 100 ms wait, then a second pass
}

TEST_F(ParamFile, RandomUploadsEndWithAResultAndNeverSetInternalValues)
{
    // Valid headers over random record bytes: whatever they say, the
    // upload ends with a result and refuses what it must.
    std::mt19937 rng(3);
    // The letters can spell SECRET, which raises the chance that random records touch the internal
    // parameter.
    const std::vector<uint8_t> names_pool = {'S', 'E', 'C', 'R', 'T', '_', 'A'};
    for (int round = 0; round < 300; round++) {
        std::vector<uint8_t> f = {0x1B, 0x67, uint8_t(rng() % 8), 0, 0, 0};
        const size_t body = rng() % 60;
        for (size_t i = 0; i < body; i++) {
            const uint32_t pick = rng() % 4;
            // A quarter of the bytes are small codes from 0 to 4, a quarter letters from the pool
            // and the rest arbitrary, so some records get past the first checks.
            f.push_back(pick == 0   ? uint8_t(rng() % 5)
                        : pick == 1 ? names_pool[rng() % names_pool.size()]
                                    : uint8_t(rng()));
        }
        // At most 6 + 59 = 65 bytes, so the length fits its low byte and the high byte stays 0.
        f[4] = uint8_t(f.size());
        // Chunks of 1 to 16 bytes also split the header across writes.
        const auto res = upload(f, 1 + rng() % 16);
        EXPECT_TRUE(res.first == 0 || res.second == EINVAL || res.second == EACCES);
        EXPECT_EQ(vehicle->secret.get(), 0);
    }
    // And the secret is refused even when named exactly.
    EXPECT_EQ(upload(upload_file({{"SECRET", HK_PARAM_INT8, {1}}})).second, EACCES);
    EXPECT_EQ(vehicle->secret.get(), 0);
}

TEST_F(ParamFile, UploadBufferIsBounded)
{
    const int fd = fs.open("param.pck", O_WRONLY);
    // A header claiming 60000 bytes: more than this vehicle's file can be.
    const uint8_t hdr[6] = {0x1B, 0x67, 1, 0, 0x60, 0xEA};
    errno = 0;
    EXPECT_EQ(fs.write(fd, hdr, 6), -1);
    EXPECT_EQ(errno, ENOMEM);
    std::vector<uint8_t> chunk(512, 0xAA);
    int32_t total = 0;
    // Offers up to 200 * 512 = 102400 bytes, well past the limit, so a refusal is expected to end
    // the loop.
    for (int i = 0; i < 200; i++) {
        const int32_t n = fs.write(fd, chunk.data(), uint32_t(chunk.size()));
        if (n < 0) {
            break;
        }
        total += n;
    }
    // The bound allows twice the largest record for every parameter, plus the header and one
    // chunk.
    EXPECT_LT(total, 2 * int32_t(COUNT_FLOW_ON) * FS::MAX_UPLOAD_RECORD + 6 + 512);
    EXPECT_EQ(errno, ENOMEM);
    uint8_t b[4];
    errno = 0;
    // An upload descriptor can't be read, and the refused upload must also fail at close.
    EXPECT_EQ(fs.read(fd, b, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fs.close(fd), -1);
}

} // namespace
} // namespace param_test

#include "filesystem/HK_Filesystem.hpp"

namespace param_test {
namespace {

TEST_F(ParamFile, ServedThroughTheFileSystemAtItsPrefix)
{
    HK_Filesystem files;
    files.install_backend(HK_Filesystem::PARAM, &fs);
    const int fd = files.open("@PARAM/param.pck?count=3", O_RDONLY);
    // This descriptor belongs to files, so the read and close below go through files and not
    // through fs.
    ASSERT_EQ(fd, 2 * 256);
    std::vector<uint8_t> buf(200);
    const int32_t n = files.read(fd, buf.data(), uint32_t(buf.size()));
    ASSERT_GT(n, 6);
    // Cut to the bytes read, so decode() does not see the unused end of the buffer.
    buf.resize(size_t(n));
    const Listing l = decode(buf);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.count, 3);
    EXPECT_EQ(l.records[2].name, "CRUISE");
    EXPECT_EQ(files.close(fd), 0);
    struct stat st;
    EXPECT_EQ(files.stat("@PARAM/param.pck", &st), 0);
    errno = 0;
    // The back end's own error must come through the front end unchanged.
    EXPECT_EQ(files.open("@PARAM/other", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
} // namespace param_test
