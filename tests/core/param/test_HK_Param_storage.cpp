// The record list: header, record words, the storage decision, loading,
// the save queue, a full area, conversions, and the order in which an
// appended record reaches flash.
#include "tests/core/param/OldRecord.hpp"
#include "tests/core/param/ParamTables.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace param_test {
namespace {

using P = HK_Param;

// Builds the word byte by byte, lowest byte first, because records are not aligned: a one-byte
// value shifts the next record to an odd offset. The caller must make sure that ofs + 4 does not
// pass the end of area.
uint32_t word_at(const std::vector<uint8_t> &area, size_t ofs)
{
    return uint32_t(area[ofs]) | uint32_t(area[ofs + 1]) << 8 | uint32_t(area[ofs + 2]) << 16 |
           uint32_t(area[ofs + 3]) << 24;
}

// Fixture whose tests start from a loaded list. Saves only queue work, so a test calls drain()
// before it looks at the records, and record_words() then reads the area itself rather than asking
// the parameter code.
class ParamStorage : public ParamFixture {
protected:
    void SetUp() override
    {
        ParamFixture::SetUp();
        ASSERT_TRUE(P::load_all());
    }
    // Runs the io thread until the queue is empty.
    void drain() { world().scheduler.run_io(); }
    // Header words of the stored list, in order.
    std::vector<uint32_t> record_words()
    {
        // Walks the list as a loader would: past the four header bytes, then from word to word by
        // 4 plus the size of the value. It also stops when fewer than four bytes remain, so a list
        // with no end marker cannot run past the area.
        std::vector<uint32_t> out;
        const std::vector<uint8_t> area = param_area();
        size_t ofs = 4;
        while (ofs + 4 <= area.size()) {
            const uint32_t w = word_at(area, ofs);
            const P::Param_header h = P::Param_header::decode(w);
            if (h.is_sentinel()) {
                break;
            }
            out.push_back(w);
            ofs += 4 + P::type_size(hk_var_type(h.type));
        }
        return out;
    }
};

TEST_F(ParamStorage, FreshAreaIsHeaderAndEndMarker)
{
    const std::vector<uint8_t> area = param_area();
    // The last four bytes are the end marker 0x003FFFFF, stored lowest byte first.
    const uint8_t expected[] = {'K', 'H', 6, 0, 0xFF, 0xFF, 0x3F, 0x00};
    EXPECT_EQ(0, memcmp(area.data(), expected, sizeof(expected)));
    EXPECT_EQ(P::sentinel_offset(), 4);
}

TEST_F(ParamStorage, WrongHeaderGivesAnEmptyList)
{
    vehicle->sysid.set_and_save(9);
    drain();
    ASSERT_EQ(record_words().size(), 1u);
    struct Case {
        uint8_t header[4];
        bool kept;
    };
    const Case cases[] = {
        {{'K', 'H', 6, 0x55}, true}, // byte 3 is not checked
        {{'K', 'H', 5, 0}, false},
        {{'H', 'K', 6, 0}, false},
    };
    // A rejected header empties the list, so every round saves SYSID again. Otherwise a later case
    // would find no record whatever its header was.
    for (const Case &c : cases) {
        vehicle->sysid.set_and_save(9);
        drain();
        StorageAccess access(StorageManager::StorageParam);
        ASSERT_TRUE(access.write_block(0, c.header, 4));
        // Setup reads the header afresh. Writing the four bytes alone would leave the records
        // behind them in place.
        P::setup();
        EXPECT_EQ(record_words().size(), c.kept ? 1u : 0u) << int(c.header[2]);
    }
}

TEST_F(ParamStorage, DefaultsAreNotStoredUnlessForced)
{
    vehicle->sched.loop_rate.set_and_save(50); // the default, unchanged: forced
    drain();
    EXPECT_EQ(record_words().size(), 1u);

    vehicle->sysid.set(1); // its default
    // A plain save() skips a value equal to its default, unlike the forced set_and_save() above,
    // so the count stays at one.
    vehicle->sysid.save();
    drain();
    EXPECT_EQ(record_words().size(), 1u);
    // Not stored, so the ground station hears the default.
    ASSERT_FALSE(world().announced.empty());
    EXPECT_EQ(world().announced.back().name, "SYSID");
    EXPECT_FLOAT_EQ(world().announced.back().value, 1.0f);
}

TEST_F(ParamStorage, NearDefaultFloatsAreNotStoredButDifferentIntegersAre)
{
    struct Case {
        const char *what;
        std::function<void(Vehicle &)> set;
        bool stored;
    };
    // The tolerance applies to floats only. Whole numbers count as changed at any difference:
    // 20000 against 19999 is stored although the two are just one part in 20000 apart.
    const Case cases[] = {
        {"float within 1e-4 of its default", [](Vehicle &v) { v.cruise.set(2.50002f); }, false},
        {"float beyond 1e-4", [](Vehicle &v) { v.cruise.set(2.5005f); }, true},
        {"int32 differing by 1", [](Vehicle &v) { v.bits.set(1001); }, true},
        {"int16 20000 against 19999", [](Vehicle &v) { v.big16.set(20000); }, true},
        {"int16 at its default", [](Vehicle &v) { v.big16.set(19999); }, false},
    };
    for (const Case &c : cases) {
        // Rebuilding and erasing gives each case default values and an empty list, so a record
        // left by the case before cannot be counted.
        build();
        P::erase_all();
        c.set(*vehicle);
        P *vars[] = {&vehicle->cruise, &vehicle->bits, &vehicle->big16};
        // All three variables are saved but at most one was changed, so a count of one also shows
        // that the two left at their defaults wrote nothing.
        for (P *ap : vars) {
            ap->save();
        }
        drain();
        EXPECT_EQ(record_words().size(), c.stored ? 1u : 0u) << c.what;
    }
}

TEST_F(ParamStorage, RecordWordsCarryKeyTypeAndElement)
{
    vehicle->k300.set_and_save(8);
    vehicle->compass.nested.gain.set_and_save(2.0f);
    vehicle->compass.ofs.set_and_save(Vector3<float>(1, 2, 3));
    drain();
    const std::vector<uint32_t> words = record_words();
    ASSERT_EQ(words.size(), 3u);
    // The low byte holds the low eight bits of the key, and bit 13, above the five type bits,
    // holds its ninth. 0x2000 | 44 therefore means key 256 + 44 = 300.
    EXPECT_EQ(words[0], 0x2000u | 44u | (uint32_t(HK_PARAM_INT16) << 8));
    // The element starts at bit 14 and takes six bits per nesting level, outermost lowest: 133 is
    // 5 + (2 << 6), entry 2 inside entry 5 of the group.
    EXPECT_EQ(words[1], KEY_COMPASS | (uint32_t(HK_PARAM_FLOAT) << 8) | (133u << 14));
    EXPECT_EQ(words[2], KEY_COMPASS | (uint32_t(HK_PARAM_VECTOR3F) << 8));
    const std::vector<uint8_t> area = param_area();
    float z;
    // Offset of z: 4 for the header, 6 for the int16 record, 8 for the float record, 4 for the
    // vector's own word and 8 for x and y, which makes 30.
    memcpy(&z, &area[4 + 6 + 8 + 4 + 8], 4);
    EXPECT_FLOAT_EQ(z, 3.0f);
}

TEST_F(ParamStorage, ValuesSurviveARestartAndOverwriteInPlace)
{
    vehicle->sched.loop_rate.set_and_save(400);
    vehicle->compass.dev_id.set_and_save(-123456);
    drain();
    // An overwrite must leave the end marker where it is. A moved marker would mean a second
    // record for the same variable.
    const uint16_t end = P::sentinel_offset();
    vehicle->sched.loop_rate.set_and_save(300);
    drain();
    EXPECT_EQ(P::sentinel_offset(), end); // overwritten, not appended
    restart();
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 300);
    EXPECT_EQ(vehicle->compass.dev_id.get(), -123456);
    EXPECT_TRUE(vehicle->sched.loop_rate.configured_in_storage());
    EXPECT_FALSE(vehicle->sched.debug.configured_in_storage());
}

TEST_F(ParamStorage, VectorElementsSaveAndLoadTheWholeVector)
{
    // Points at the second float inside the vector, 4 bytes in. An element has no record of its
    // own, so saving or loading through this pointer has to find the enclosing vector.
    HK_Float *y = reinterpret_cast<HK_Float *>(reinterpret_cast<char *>(&vehicle->compass.ofs) + 4);
    vehicle->compass.ofs.set(Vector3<float>(4, 5, 6));
    y->save();
    drain();
    EXPECT_EQ(record_words().size(), 1u);
    // Clears all three elements, so that x and z can only come back if loading y brings in the
    // whole record.
    vehicle->compass.ofs.set(Vector3<float>(0, 0, 0));
    EXPECT_TRUE(y->load());
    EXPECT_FLOAT_EQ(vehicle->compass.ofs.get().x, 4.0f);
    EXPECT_FLOAT_EQ(vehicle->compass.ofs.get().z, 6.0f);
}

TEST_F(ParamStorage, LoadOfAnUnstoredScalarGivesItsDefault)
{
    vehicle->sched.loop_rate.set(77);
    // With no record to read, load() returns false but still changes the variable: 77 gives way to
    // the default 50.
    EXPECT_FALSE(vehicle->sched.loop_rate.load());
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 50);
}

TEST_F(ParamStorage, ListEndsAtAnyEndMarkerForm)
{
    struct Case {
        uint32_t word;
    };
    // In order: an all-zero word, an all-ones word, the marker the system writes, a word whose
    // five type bits are all ones under an ordinary key, and a word whose nine key bits are all
    // ones (0xFF plus bit 13) under an ordinary type.
    const Case cases[] = {{0}, {0xFFFFFFFFu}, {0x003FFFFFu}, {0x1F00u | 5u}, {0x20FFu | (1u << 8)}};
    for (const Case &c : cases) {
        build();
        P::erase_all();
        vehicle->sysid.set_and_save(3);
        drain();
        // Marker, then a record for SCHED_LOOP_RATE behind it.
        StorageAccess access(StorageManager::StorageParam);
        // The SYSID record takes 4 + 1 bytes after the header, so the marker to replace sits at
        // offset 9.
        const uint16_t end = P::sentinel_offset();
        ASSERT_TRUE(access.write_uint32(end, c.word));
        // A well-formed record with a known key: if the scan ran past the marker, the rate would
        // load as 999 instead of staying at 50.
        const uint32_t w = KEY_SCHED | (uint32_t(HK_PARAM_INT16) << 8);
        ASSERT_TRUE(access.write_uint32(uint16_t(end + 4), w));
        ASSERT_TRUE(access.write_uint16(uint16_t(end + 8), 999));
        build();
        EXPECT_TRUE(P::load_all());
        EXPECT_EQ(vehicle->sysid.get(), 3);
        EXPECT_EQ(vehicle->sched.loop_rate.get(), 50) << std::hex << c.word;
        // The end must be found at the same place for every form, since the next append starts
        // there.
        EXPECT_EQ(P::sentinel_offset(), end);
    }
}

TEST_F(ParamStorage, UnknownRecordsAreSkippedAndKept)
{
    StorageAccess access(StorageManager::StorageParam);
    // key 77 (no such entry), then a record of a member that no longer exists.
    ASSERT_TRUE(access.write_uint32(4, 77u | (uint32_t(HK_PARAM_INT32) << 8)));
    // Values are skipped by the size their type gives, even under an unknown key: 4 + 4 bytes lead
    // to the word at 12, and 4 + 4 more to the marker at 20.
    ASSERT_TRUE(access.write_uint32(8, 0x12345678));
    ASSERT_TRUE(access.write_uint32(12, KEY_SCHED | (uint32_t(HK_PARAM_FLOAT) << 8) | (9u << 14)));
    ASSERT_TRUE(access.write_float(16, 1.0f));
    ASSERT_TRUE(access.write_uint32(20, P::SENTINEL_WORD));
    build();
    ASSERT_TRUE(P::load_all());
    vehicle->sysid.set_and_save(4);
    drain();
    // The new record goes behind the two unknown ones, which makes three. Dropping or reusing an
    // unknown record would give a smaller count.
    EXPECT_EQ(record_words().size(), 3u);
    restart();
    EXPECT_EQ(vehicle->sysid.get(), 4);
}

TEST_F(ParamStorage, ListWithoutEndMarkerFailsToLoad)
{
    std::vector<uint8_t> junk(world().storage.mirror.size(), 0x00);
    // Records of type 0 have no value: a list of them never ends.
    for (size_t i = 0; i + 4 <= junk.size(); i += 4) {
        // Each word becomes 1, that is key 1 with type 0. An all-zero word would itself be an end
        // marker and stop the scan at once.
        junk[i] = 1;
    }
    // Puts a valid header back over the pattern, so that the failure comes from the endless list
    // and not from a rejected header.
    junk[0] = 'K';
    junk[1] = 'H';
    junk[2] = 6;
    junk[3] = 0;
    world().storage.mirror = junk;
    EXPECT_FALSE(P::load_all());
    hk_var_type type;
    uint16_t ofs = 0;
    // Looks for key 1 with type 1, which the junk does not contain. With neither a match nor a
    // marker, the scan reports offset 0xFFFF, so a caller must not use the offset as a place to
    // write.
    EXPECT_FALSE(P::scan(P::Param_header{1, 1, 0}, &ofs));
    EXPECT_EQ(ofs, 0xFFFF);
    (void)type;
}

TEST_F(ParamStorage, FillingTheAreaReportsEepromFull)
{
    // Forced int32 saves of BITS under ever new identities: rewrite the key
    // of each stored record so the next save appends again.
    StorageAccess access(StorageManager::StorageParam);
    uint32_t appended = 0;
    // The bound of 2000 only stops a loop that never fills the area. Each int32 record takes 8
    // bytes, and far fewer than 2000 of them fit.
    while (!P::eeprom_full() && appended < 2000) {
        vehicle->bits.set_and_save(vehicle->bits.get());
        drain();
        uint16_t ofs = 0;
        // Key 3 is BITS. Once its record carries key 200, the next save finds none to overwrite
        // and appends; when the area is full the save writes nothing and the scan fails.
        if (P::scan(P::Param_header{3, HK_PARAM_INT32, 0}, &ofs)) {
            ASSERT_TRUE(access.write_uint32(ofs, 200u | (uint32_t(HK_PARAM_INT32) << 8)));
            appended++;
        }
    }
    ASSERT_TRUE(P::eeprom_full());
    // The last record left room for the end marker.
    const uint16_t end = P::sentinel_offset();
    // The marker needs four bytes of its own, so an append has to be refused while there is still
    // room for it.
    EXPECT_LE(end + 4u, P::STORAGE_SIZE);
    EXPECT_EQ(access.read_uint32(end), P::SENTINEL_WORD);
    EXPECT_NE(world().console.text.find("EEPROM full\n"), std::string::npos);
    ASSERT_FALSE(world().status_texts.empty());
    EXPECT_NE(world().status_texts.back().find("BITS"), std::string::npos);
    EXPECT_NE(world().status_texts.back().find("EEPROM full"), std::string::npos);
    // A full area is still a valid list, so loading must go on working.
    EXPECT_TRUE(P::load_all());
}

TEST_F(ParamStorage, FullQueueMakesOtherThreadsWaitForTheIoThread)
{
    ParamScheduler &s = world().scheduler;
    s.main_thread = false;
    // SYSID goes in first because a save is compared with the oldest queued entry. With the rate
    // at the front, the repeated rate saves below would be left out and the queue would not fill.
    vehicle->sysid.set_and_save(2);
    for (int i = 0; i < P::SAVE_QUEUE_SIZE - 1; i++) {
        vehicle->sched.loop_rate.set_and_save(int16_t(100 + i));
    }
    EXPECT_EQ(s.sleeps, 0u);
    // The io thread gets to run only in the third sleep, so the waiting save must sleep exactly
    // three times before it finds room.
    int io_after = 3;
    s.on_sleep = [&]() {
        if (--io_after == 0) {
            s.run_io();
        }
    };
    vehicle->sched.loop_rate.set_and_save(500); // the 31st waits
    EXPECT_EQ(s.sleeps, 3u);
    // The waiting thread tells the scheduler to expect a delay.
    EXPECT_FALSE(s.expected_delays.empty());
    drain();
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 500);
    restart();
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 500);
    EXPECT_EQ(vehicle->sysid.get(), 2);
}

TEST_F(ParamStorage, FullQueueWhileArmedDropsTheMainThreadSaveAndSaysSo)
{
    // While armed the main thread must not wait for room, so the save that finds the queue full is
    // given up and reported by name.
    world().util.set_soft_armed(true);
    vehicle->sysid.set_and_save(2);
    for (int i = 0; i < P::SAVE_QUEUE_SIZE - 1; i++) {
        vehicle->sched.loop_rate.set_and_save(int16_t(100 + i));
    }
    vehicle->cruise.set_and_save(9.0f);
    EXPECT_EQ(world().scheduler.sleeps, 0u);
    // Exactly one message: the saves that filled the queue went through without a report.
    ASSERT_EQ(world().status_texts.size(), 1u);
    EXPECT_NE(world().status_texts[0].find("CRUISE"), std::string::npos);
    EXPECT_NE(world().console.text.find("Param save queue full"), std::string::npos);
}

TEST_F(ParamStorage, RepeatedSaveOfTheOldestEntryIsNotQueuedTwice)
{
    world().util.set_soft_armed(true);
    // Five saves more than the queue can hold. If each took an entry, the last ones would be
    // dropped with a message.
    for (int i = 0; i < P::SAVE_QUEUE_SIZE + 5; i++) {
        vehicle->sysid.save();
    }
    EXPECT_TRUE(world().status_texts.empty());
}

TEST_F(ParamStorage, LoadObjectReadsOnlyThatObjectsMembers)
{
    vehicle->compass.dec.set_and_save(0.25f);
    vehicle->compass.nested.gain.set_and_save(3.0f);
    vehicle->sched.loop_rate.set_and_save(123);
    drain();
    vehicle->compass.dec.set(0);
    vehicle->compass.nested.gain.set(0);
    vehicle->sched.loop_rate.set(1);
    // The object's address and table select the members to load. The compass around it and the
    // scheduler group also have records, but keep the values just set.
    P::load_object_from_eeprom(&vehicle->compass.nested, NestedParams::var_info);
    EXPECT_FLOAT_EQ(vehicle->compass.nested.gain.get(), 3.0f);
    EXPECT_FLOAT_EQ(vehicle->compass.dec.get(), 0.0f);
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 1);
    // A local variable is in no parameter table, so no key can be found for it and the call only
    // prints an error.
    int unrelated = 0;
    P::load_object_from_eeprom(&unrelated, NestedParams::var_info);
    EXPECT_NE(world().console.text.find("ERROR: Unable to find param pointer\n"),
              std::string::npos);
}

TEST_F(ParamStorage, ConversionTablesCopyAndScaleOldRecords)
{
    const int16_t old_rate = 250;
    const int8_t old_minus_one = -1;
    const float old_cm = 150.0f;
    put_old_record(40, HK_PARAM_INT16, 0, &old_rate);
    put_old_record(41, HK_PARAM_INT8, 0, &old_minus_one);
    put_old_record(42, HK_PARAM_FLOAT, 7, &old_cm);
    // Each row gives the old key, old element and old type, then the name of the variable that
    // takes the value now.
    const P::ConversionInfo table[] = {
        {40, 0, HK_PARAM_INT16, "SCHED_LOOP_RATE"}, // same type: a byte copy
        {41, 0, HK_PARAM_INT8, "SCHED_DEBUG"},      // reversed below
        {42, 7, HK_PARAM_FLOAT, "CRUISE"},
        {43, 0, HK_PARAM_INT8, "SYSID"}, // nothing stored: nothing happens
        {40, 0, HK_PARAM_INT16, "NO_SUCH_NAME"},
        {40, 0, HK_PARAM_INT16, "COMPASS_OFS"},
    };
    // Rows are converted in separate calls because flags and scale apply to a whole call.
    // Reversing turns -1 into 1, and the scale turns 150 into 150 * 0.01 = 1.5.
    P::convert_old_parameters(&table[0], 1);
    P::convert_old_parameters(&table[1], 1, P::CONVERT_FLAG_REVERSE);
    P::convert_old_parameters_scaled(&table[2], 1, 0.01f, 0);
    P::convert_old_parameters(&table[3], 3);
    drain();
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 250);
    EXPECT_EQ(vehicle->sched.debug.get(), 1);
    EXPECT_FLOAT_EQ(vehicle->cruise.get(), 1.5f);
    EXPECT_EQ(vehicle->sysid.get(), 1);
    EXPECT_NE(world().console.text.find("Unknown conversion 'NO_SUCH_NAME'\n"), std::string::npos);
    EXPECT_NE(world().console.text.find("Bad conversion type 'COMPASS_OFS'\n"), std::string::npos);
    restart();
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 250);
    EXPECT_FLOAT_EQ(vehicle->cruise.get(), 1.5f);

    // A stored new value is kept unless the conversion is forced.
    vehicle->sched.loop_rate.set_and_save(60);
    drain();
    P::convert_old_parameters(&table[0], 1);
    drain();
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 60);
    // The old record is still in the list after the first conversion, so forcing it can bring 250
    // back over the stored 60.
    P::convert_old_parameters(&table[0], 1, P::CONVERT_FLAG_FORCE);
    drain();
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 250);
}

TEST_F(ParamStorage, ClassConversionMovesAGroupToItsNewKey)
{
    // The scheduler group used to live at index 3 of group key 50.
    const int16_t rate = 333;
    const int8_t debug = 2;
    // The low six bits are the group's index and the next six the entry's. With a plain 0 for the
    // entry, 3 + (0 << 6) would be 3, the same as the group's own index, so 63 stands in for 0.
    put_old_record(50, HK_PARAM_INT16, 3 + (63u << 6), &rate); // entry index 0 counts as 63
    put_old_record(50, HK_PARAM_INT8, 3 + (1u << 6), &debug);
    // Writes records under the new key for whatever it finds under the old one, so the values are
    // there after the restart.
    P::convert_class(50, &vehicle->sched, SchedParams::var_info, 3, 0, false);
    drain();
    restart();
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 333);
    EXPECT_EQ(vehicle->sched.debug.get(), 2);

    // Top-level form: old element = old index + entry index.
    const int16_t rate2 = 444;
    // Nothing is shifted in this form: entry index 0 at old index 10 is simply element 10.
    put_old_record(51, HK_PARAM_INT16, 10, &rate2);
    vehicle->sched.loop_rate.set_and_save(1); // has a record of its own: kept
    drain();
    P::convert_class(51, &vehicle->sched, SchedParams::var_info, 10, 0, true);
    drain();
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 1);
}

TEST_F(ParamStorage, WidthConversionCarriesNarrowRecords)
{
    struct Case {
        bool bitmask;
        float scale;
        int8_t old_value;
        int32_t expected;
    };
    // A bitmask is widened without its sign, so the int8 -1 (0xFF) becomes 255. A number keeps its
    // sign and stays -1, and the scale is applied after widening: 12 * 10 = 120.
    const Case cases[] = {
        {true, 1.0f, -1, 255},
        {false, 1.0f, -1, -1},
        {false, 10.0f, 12, 120},
    };
    for (const Case &c : cases) {
        build();
        // The int32 record of the case before would make the conversion refuse to run, so it has
        // to go first.
        P::erase_all();
        ASSERT_TRUE(P::load_all());
        // BITS (key 3) was an int8 once.
        put_old_record(3, HK_PARAM_INT8, 0, &c.old_value);
        EXPECT_TRUE(vehicle->bits._convert_parameter_width(HK_PARAM_INT8, c.scale, c.bitmask));
        drain();
        EXPECT_EQ(vehicle->bits.get(), c.expected);
        EXPECT_TRUE(vehicle->bits.configured_in_storage());
        // Done once: the new record now exists.
        EXPECT_FALSE(vehicle->bits._convert_parameter_width(HK_PARAM_INT8, c.scale, c.bitmask));
    }
    // SYSID has no record after the erase, so there is nothing to convert and the call says so.
    EXPECT_FALSE(vehicle->sysid._convert_parameter_width(HK_PARAM_INT8, 1.0f, false));
}

TEST_F(ParamStorage, GetParamByIndexReadsAnOldTopLevelElement)
{
    const float old = 6.5f;
    put_old_record(KEY_COMPASS, HK_PARAM_FLOAT, 17, &old);
    float value = 0;
    // The key is looked up from the object's address, while 17 is matched as the raw element of
    // the record and needs no entry in the object's table.
    EXPECT_TRUE(P::get_param_by_index(&vehicle->compass, 17, HK_PARAM_FLOAT, &value));
    EXPECT_FLOAT_EQ(value, 6.5f);
    EXPECT_FALSE(P::get_param_by_index(&vehicle->compass, 18, HK_PARAM_FLOAT, &value));
    // The address of a local variable belongs to no parameter object, so there is no key to search
    // with.
    EXPECT_FALSE(P::get_param_by_index(&value, 17, HK_PARAM_FLOAT, &value));
}

TEST_F(ParamStorage, SavesAreAnnouncedUnlessHidden)
{
    vehicle->sched.loop_rate.set_and_save(99);
    vehicle->hide.set_and_save(5);
    vehicle->compass.ofs.set_and_save(Vector3<float>(1, 2, 3));
    drain();
    std::vector<std::string> names;
    for (const Announce &a : world().announced) {
        names.push_back(a.name);
    }
    // Announcements follow the order of the saves. The hidden variable is left out, and the
    // vector, though stored as one record, goes out as three separate values.
    const std::vector<std::string> expected = {"SCHED_LOOP_RATE", "COMPASS_OFS_X", "COMPASS_OFS_Y",
                                               "COMPASS_OFS_Z"};
    EXPECT_EQ(names, expected);
    EXPECT_FLOAT_EQ(world().announced[3].value, 3.0f);
}

} // namespace
} // namespace param_test
