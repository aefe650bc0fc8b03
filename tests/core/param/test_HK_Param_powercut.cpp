// Power cuts during saves. The store here writes back lazily, one 8-byte
// line at a time, lowest dirty line first, as the board's store does; a
// cut leaves flash with whatever lines made it. After every single line
// write of a long run of appends and overwrites, flash must hold a valid
// list: the header, then records the system really wrote (with a value it
// really gave them), then an end marker.
#include "tests/core/param/ParamTables.hpp"
#include "tests/core/param/RecordListCheck.hpp"

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace param_test {
namespace {

using P = HK_Param;

// The parameter area as it stands on "flash".
std::vector<uint8_t> flash_area(const std::vector<uint8_t> &store)
{
    static const struct {
        size_t ofs, len;
    } rows[] = {{0, 1280}, {4096, 1280}, {8192, 6144}};
    std::vector<uint8_t> out;
    for (const auto &r : rows) {
        out.insert(out.end(), store.begin() + long(r.ofs), store.begin() + long(r.ofs + r.len));
    }
    return out;
}

class ParamPowerCut : public ParamFixture {
protected:
    void SetUp() override
    {
        ParamFixture::SetUp();
        ASSERT_TRUE(P::load_all());
        RamStorage &st = world().storage;
        st.write_behind = true;
        // While a save waits for flash the storage thread keeps flushing,
        // and every line it writes is a moment the power may go.
        world().scheduler.on_sleep = [this]() { flush_and_check(1); };
    }

    // Lets the store write up to n lines, checking flash after each.
    void flush_and_check(int n)
    {
        for (int i = 0; i < n && world().storage.flush_one(); i++) {
            cuts++;
            check_flash();
        }
    }

    void note(const P *ap) { list.note(ap); }
    void check_flash()
    {
        list.check(flash_area(world().storage.flash), "cut " + std::to_string(cuts));
    }

    RecordListCheck list;
    uint32_t cuts = 0;
};

TEST_F(ParamPowerCut, FlashHoldsAValidListAfterEveryLineWrite)
{
    // Old records beyond the end marker on flash must never be taken for
    // part of the list: fill the area behind the marker with a plausible
    // stale record pattern first.
    {
        RamStorage &st = world().storage;
        std::vector<uint8_t> area = flash_area(st.flash);
        const uint32_t stale = KEY_SCHED | (uint32_t(HK_PARAM_INT8) << 8) | (1u << 14);
        for (size_t ofs = 8; ofs + 5 <= 1200; ofs += 5) {
            memcpy(&st.flash[ofs], &stale, 4);
            st.flash[ofs + 4] = 0x77;
        }
        memcpy(st.mirror.data(), st.flash.data(), st.flash.size());
        check_flash();
    }
    Vehicle &v = *vehicle;
    std::mt19937 rng(7);
    P *vars[] = {&v.sysid,          &v.cruise,      &v.bits,
                 &v.big16,          &v.k300,        &v.sched.loop_rate,
                 &v.sched.debug,    &v.compass.dec, &v.compass.nested.gain,
                 &v.compass.dev_id, &v.compass.ofs};
    for (int round = 0; round < 300; round++) {
        P *ap = vars[rng() % (sizeof(vars) / sizeof(vars[0]))];
        P::VarRef ref;
        ASSERT_TRUE(P::find_var_info(ap, ref));
        const float x = float(int(rng() % 2000) - 1000);
        if (ref.type == HK_PARAM_VECTOR3F) {
            static_cast<HK_Vector3f *>(ap)->set(Vector3<float>(x, x + 1, x + 2));
        } else {
            P::set_value(ref.type, ap, x);
        }
        note(ap);
        ap->save(true);
        world().scheduler.run_io();
        // The storage thread gets a little further before the next change.
        flush_and_check(int(rng() % 4));
        if (HasFatalFailure()) {
            return;
        }
    }
    flush_and_check(100000);
    world().scheduler.run_io(); // the io thread commits the last record
    flush_and_check(100000);
    EXPECT_GT(cuts, 300u);
    // Everything written survives a restart.
    std::map<const P *, std::vector<uint8_t>> expected;
    for (P *ap : vars) {
        P::VarRef ref;
        ASSERT_TRUE(P::find_var_info(ap, ref));
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(ap);
        expected[ap] = std::vector<uint8_t>(raw, raw + P::type_size(ref.type));
    }
    std::vector<std::vector<uint8_t>> before;
    for (P *ap : vars) {
        before.push_back(expected[ap]);
    }
    world().storage.write_behind = false;
    world().storage.power_cycle();
    Vehicle *old = vehicle.release();
    build();
    ASSERT_TRUE(P::load_all());
    Vehicle &w = *vehicle;
    P *reloaded[] = {&w.sysid,          &w.cruise,      &w.bits,
                     &w.big16,          &w.k300,        &w.sched.loop_rate,
                     &w.sched.debug,    &w.compass.dec, &w.compass.nested.gain,
                     &w.compass.dev_id, &w.compass.ofs};
    for (size_t i = 0; i < before.size(); i++) {
        EXPECT_EQ(0, memcmp(reloaded[i], before[i].data(), before[i].size())) << i;
    }
    delete old;
}

TEST_F(ParamPowerCut, SaveWhileFlashIsStuckNeitherWaitsNorIsLost)
{
    // Nothing reaches flash (armed, the log cannot fold): saves of two new
    // records, and the io thread runs on.
    world().scheduler.on_sleep = nullptr;
    const uint32_t sleeps = world().scheduler.sleeps;
    vehicle->sysid.set(5);
    note(&vehicle->sysid);
    EXPECT_TRUE(vehicle->sysid.save_sync(false, true));
    vehicle->compass.ofs.set(Vector3<float>(1, 2, 3));
    note(&vehicle->compass.ofs);
    EXPECT_TRUE(vehicle->compass.ofs.save_sync(false, true));
    for (int i = 0; i < 100; i++) {
        world().scheduler.run_io();
    }
    EXPECT_EQ(world().scheduler.sleeps, sleeps) << "a save waited";
    // In RAM the records are there; on flash the list still ends at 4.
    EXPECT_TRUE(vehicle->sysid.configured_in_storage());
    EXPECT_TRUE(vehicle->compass.ofs.configured_in_storage());
    EXPECT_EQ(P::sentinel_offset(), 4 + 4 + 1 + 4 + 12);
    check_flash();
    // The store moves again: every line the flush writes leaves a valid
    // list, and after the io thread's commit both records survive a cut.
    flush_and_check(100000);
    world().scheduler.run_io();
    flush_and_check(100000);
    world().storage.write_behind = false;
    world().storage.power_cycle();
    Vehicle *old = vehicle.release();
    build();
    ASSERT_TRUE(P::load_all());
    EXPECT_EQ(vehicle->sysid.get(), 5);
    EXPECT_EQ(vehicle->compass.ofs.get(), Vector3<float>(1, 2, 3));
    delete old;
}

// Counts how deep it is held.
class CountingSemaphore : public HK_HAL::Semaphore {
public:
    int held = 0;
    int takes = 0;
    bool take(uint32_t) override
    {
        held++;
        takes++;
        return true;
    }
    bool take_nonblocking() override { return take(0); }
    bool give() override
    {
        held--;
        return true;
    }
};

TEST_F(ParamPowerCut, RecordWritesAndCommitsHoldTheWriteLock)
{
    // The io thread and a file upload both write records: an append, and
    // the commit that ends it, must not interleave with another one.
    CountingSemaphore write_lock;
    P::set_write_semaphore(&write_lock);
    vehicle->sysid.set(6);
    note(&vehicle->sysid);
    EXPECT_TRUE(vehicle->sysid.save_sync(false, true));
    EXPECT_EQ(write_lock.takes, 1);
    EXPECT_EQ(write_lock.held, 0);
    flush_and_check(100);
    world().scheduler.run_io();
    EXPECT_EQ(write_lock.takes, 2) << "the commit";
    EXPECT_EQ(write_lock.held, 0);
    P::set_write_semaphore(nullptr);
    flush_and_check(100);
    world().storage.power_cycle();
    Vehicle *old = vehicle.release();
    build();
    ASSERT_TRUE(P::load_all());
    EXPECT_EQ(vehicle->sysid.get(), 6);
    delete old;
}

} // namespace
} // namespace param_test
