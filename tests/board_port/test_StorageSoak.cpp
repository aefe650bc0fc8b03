// Soak: random writes across every storage type, storage-thread ticks,
// armed spells, erases and reboots, with the power cut at the N-th flash
// operation after each boot, N swept. After every restart each 8-byte line
// of the store must hold a value the mirror really gave it since the line
// was last flushed: never a torn line, never an older value than flash had
// confirmed, never an empty store in place of data.
#include "StorageFixture.hpp"

#include "storage/StorageManager.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <random>
#include <vector>

using hk_test::on_board;
using hk_test::StorageFixture;

namespace {

constexpr uint16_t STORE = ChibiOS::Storage::STORAGE_SIZE;
constexpr uint16_t LINES = ChibiOS::Storage::NUM_LINES;
using Line = std::array<uint8_t, 8>;

// What each line may hold on flash: its values since it was last flushed.
class LineHistory {
public:
    explicit LineHistory(const std::vector<uint8_t> &store) { restart_from(store); }

    void restart_from(const std::vector<uint8_t> &store)
    {
        _shadow = store;
        for (uint16_t l = 0; l < LINES; l++) {
            _allowed[l].assign(1, line_of(store, l));
        }
        _pending.clear();
    }

    // After a change of the mirror: record every line that differs.
    void note_mirror(const uint8_t *mirror)
    {
        for (uint16_t l = 0; l < LINES; l++) {
            if (memcmp(&_shadow[l * 8u], mirror + l * 8u, 8) != 0) {
                memcpy(&_shadow[l * 8u], mirror + l * 8u, 8);
                if (_allowed[l].size() == 1) {
                    _pending.push_back(l);
                }
                _allowed[l].push_back(line_of(_shadow, l));
            }
        }
    }

    // Lines the driver reports clean are on flash with their current value.
    void note_clean(const ChibiOS::Storage &storage)
    {
        for (size_t i = 0; i < _pending.size();) {
            const uint16_t l = _pending[i];
            if (!storage.line_dirty(l)) {
                _allowed[l].assign(1, line_of(_shadow, l));
                _pending[i] = _pending.back();
                _pending.pop_back();
            } else {
                i++;
            }
        }
    }

    // After a successful erase every line is zero on flash.
    void note_erased()
    {
        _shadow.assign(STORE, 0);
        restart_from(_shadow);
    }

    // The first line whose recovered value was never allowed, or -1.
    int first_bad_line(const std::vector<uint8_t> &recovered) const
    {
        for (uint16_t l = 0; l < LINES; l++) {
            bool ok = false;
            for (const Line &v : _allowed[l]) {
                ok = ok || memcmp(v.data(), &recovered[l * 8u], 8) == 0;
            }
            if (!ok) {
                return l;
            }
        }
        return -1;
    }

    const std::vector<uint8_t> &mirror() const { return _shadow; }

    // The line's recovered and allowed values, for a failure message.
    std::string describe(int line, const std::vector<uint8_t> &recovered) const
    {
        if (line < 0) {
            return "";
        }
        auto hex = [](const uint8_t *p) {
            char text[32];
            snprintf(text, sizeof(text), "%02x%02x%02x%02x%02x%02x%02x%02x", p[0], p[1], p[2], p[3],
                     p[4], p[5], p[6], p[7]);
            return std::string(text);
        };
        std::string out = "line " + std::to_string(line) + " holds " +
                          hex(&recovered[size_t(line) * 8]) + ", allowed:";
        for (const Line &v : _allowed[line]) {
            out += " " + hex(v.data());
        }
        return out;
    }

private:
    static Line line_of(const std::vector<uint8_t> &store, uint16_t l)
    {
        Line v;
        memcpy(v.data(), &store[l * 8u], 8);
        return v;
    }

    std::vector<uint8_t> _shadow;
    std::vector<Line> _allowed[LINES];
    std::vector<uint16_t> _pending;
};

const StorageManager::StorageType TYPES[] = {
    StorageManager::StorageParam,   StorageManager::StorageFence, StorageManager::StorageRally,
    StorageManager::StorageMission, StorageManager::StorageKeys,  StorageManager::StorageBindInfo,
    StorageManager::StorageCANDNA,
};

// One random client action on the running board.
void random_action(StorageFixture &f, LineHistory &history, std::mt19937 &rng)
{
    const uint32_t pick = rng() % 1000;
    if (pick < 3) {
        f.services.armed = !f.services.armed;
        return;
    }
    void *ptr;
    size_t size;
    ASSERT_TRUE(f.storage->get_storage_ptr(ptr, size));
    if (pick < 4) {
        // Until the erase is done, a line may keep its old value or read 0.
        const bool erased = f.storage->erase();
        history.note_mirror(static_cast<const uint8_t *>(ptr));
        if (erased) {
            history.note_erased();
        }
        return;
    }
    const StorageAccess access(TYPES[rng() % 7]);
    const uint16_t n = uint16_t(1 + rng() % (pick < 900 ? 12 : 100));
    const uint16_t offset = uint16_t(rng() % access.size());
    uint8_t data[100];
    for (uint16_t i = 0; i < n; i++) {
        data[i] = uint8_t(rng() % 4 == 0 ? 0 : rng()); // zeros now and then
    }
    (void)access.write_block(offset, data, n);
    history.note_mirror(static_cast<const uint8_t *>(ptr));
}

struct SoakResult {
    uint32_t boots = 0;
    uint32_t erases = 0;
};

enum class Cut : uint8_t {
    NONE,      // each boot runs to a clean stop
    OPERATION, // at the N-th flash operation of each boot
    ERASE,     // at the N-th sector erase of each boot
};

// Runs the storage thread until no line is dirty, for at most ms.
void drain(StorageFixture &f, uint32_t ms)
{
    for (uint32_t t = 0; t < ms && f.dirty_lines() != 0; t++) {
        f.run_ms(1);
    }
}

// Runs boots boots, cutting the power as asked in each. The store starts
// with filled_chunks of its 240 chunks of 64 bytes holding random non-zero
// bytes, spread over the store.
SoakResult soak(Cut cut, uint32_t cut_after, uint32_t boots, uint32_t seed,
                uint16_t filled_chunks = 0)
{
    SoakResult result;
    std::mt19937 rng(seed);
    StorageFixture f(seed);
    StorageManager::set_store(f.storage.get(), nullptr);
    constexpr uint16_t CHUNKS = STORE / 64;
    for (uint16_t i = 0; i < filled_chunks; i++) {
        uint8_t chunk[64];
        for (uint8_t &b : chunk) {
            b = uint8_t(1 + rng() % 255);
        }
        f.storage->write_block(uint16_t(uint32_t(i) * CHUNKS / filled_chunks * 64), chunk, 64);
    }
    drain(f, 10000);
    EXPECT_EQ(f.dirty_lines(), 0u) << "filling " << filled_chunks << " chunks";
    LineHistory history(f.contents());
    for (uint32_t boot = 0; boot < boots; boot++) {
        if (cut == Cut::OPERATION) {
            f.board.model.cut_power_at(f.board.model.operation_count() + cut_after);
        } else if (cut == Cut::ERASE) {
            f.board.model.cut_power_at_erase(f.board.model.erase_count() + cut_after);
        }
        uint32_t steps = 0;
        while (cut != Cut::NONE ? f.board.model.powered() : steps < 600) {
            random_action(f, history, rng);
            const uint32_t ticks = rng() % 6;
            for (uint32_t t = 0; t < ticks; t++) {
                f.run_ms(1);
                history.note_clean(*f.storage);
            }
            steps++;
            if (steps > 200000) {
                ADD_FAILURE() << "no power cut after " << steps << " steps";
                return result;
            }
        }
        if (cut == Cut::NONE) {
            f.services.armed = false;
            f.run_ms(3000);
            history.note_clean(*f.storage);
            EXPECT_EQ(f.dirty_lines(), 0u) << "boot " << boot;
        }
        f.reboot();
        StorageManager::set_store(f.storage.get(), nullptr);
        f.services.armed = false;
        const std::vector<uint8_t> recovered = f.contents();
        EXPECT_TRUE(f.services.panics.empty()) << "boot " << boot;
        const int bad = history.first_bad_line(recovered);
        EXPECT_EQ(bad, -1) << "cut after " << cut_after << ", boot " << boot << "\n"
                           << history.describe(bad, recovered);
        if (cut == Cut::NONE) {
            EXPECT_EQ(recovered, history.mirror()) << "a clean stop keeps everything";
        }
        if (bad != -1) {
            return result;
        }
        history.restart_from(recovered);
        // The store takes writes again: a new value reaches flash.
        void *ptr;
        size_t size;
        EXPECT_TRUE(f.storage->get_storage_ptr(ptr, size));
        const uint8_t probe[8] = {
            0x5A, uint8_t(boot), uint8_t(cut_after), uint8_t(cut_after >> 8), uint8_t(seed), 0xC3,
            0x3C, 0xA5};
        f.storage->write_block(uint16_t(8 * (rng() % LINES)), probe, sizeof(probe));
        history.note_mirror(static_cast<const uint8_t *>(ptr));
        drain(f, 3000);
        EXPECT_EQ(f.dirty_lines(), 0u) << "cut after " << cut_after << ", boot " << boot
                                       << ": the store no longer reaches flash";
        if (f.dirty_lines() != 0) {
            return result;
        }
        history.note_clean(*f.storage);
        result.boots++;
    }
    result.erases = f.board.model.erase_count();
    StorageManager::set_store(nullptr, nullptr);
    return result;
}

} // namespace

TEST(StorageSoak, CleanStopsKeepEveryByte)
{
    on_board([] {
        const SoakResult r = soak(Cut::NONE, 0, 6, 11);
        EXPECT_EQ(r.boots, 6u);
    });
}

TEST(StorageSoak, PowerCutAtEveryNthFlashOperation)
{
    struct Case {
        uint32_t cut_after; // flash operations into each boot
        uint32_t boots;
    };
    const Case cases[] = {
        {1, 4},    {2, 4},     {3, 6},     {5, 6},     {8, 8},     {13, 8},    {21, 10},
        {34, 10},  {55, 10},   {89, 10},   {144, 10},  {233, 10},  {377, 10},  {610, 10},
        {987, 12}, {1597, 12}, {2584, 12}, {4181, 12}, {6765, 10}, {10946, 8},
    };
    on_board([&] {
        uint32_t erases = 0;
        for (const Case &c : cases) {
            const SoakResult r = soak(Cut::OPERATION, c.cut_after, c.boots, c.cut_after + 100);
            EXPECT_EQ(r.boots, c.boots) << "cut after " << c.cut_after;
            erases += r.erases;
        }
        // The sweep must have cut into sector switches and folds, not only
        // single line writes.
        EXPECT_GT(erases, 40u);
    });
}

// The same on stores filled up to every chunk, where a fold copies nearly
// a whole sector and a cut in it must still leave room for the next write.
TEST(StorageSoak, PowerCutAtEveryNthFlashOperationOnAFilledStore)
{
    struct Case {
        uint16_t filled_chunks;
        uint32_t cut_after; // flash operations into each boot
        uint32_t boots;
    };
    const Case cases[] = {
        {125, 700, 6},  {125, 2100, 6}, {125, 3500, 6}, {180, 900, 6},
        {180, 2900, 6}, {180, 4700, 6}, {240, 1100, 6}, {240, 2300, 6},
        {240, 3900, 6}, {240, 4700, 6}, {240, 6100, 6},
    };
    on_board([&] {
        for (const Case &c : cases) {
            const SoakResult r =
                soak(Cut::OPERATION, c.cut_after, c.boots, c.cut_after + 7, c.filled_chunks);
            EXPECT_EQ(r.boots, c.boots) << c.filled_chunks << " chunks, cut after " << c.cut_after;
        }
    });
}

TEST(StorageSoak, PowerCutInTheNthErase)
{
    // Erases are rare among flash operations; cut into them on purpose:
    // the start-up fold, the fold of a full sector, erase() and
    // re-initialisation, each half done.
    on_board([] {
        for (uint32_t n = 0; n < 6; n++) {
            const SoakResult r = soak(Cut::ERASE, n, 8, n + 500);
            EXPECT_EQ(r.boots, 8u) << "cut in erase " << n;
        }
    });
}

// One write of up to a flash block (64 bytes) is wholly old or wholly new
// after a power cut at any flash operation of its flush: a parameter's
// record across two lines never comes back half changed.
TEST(StorageSoak, PowerCutNeverTearsAWriteOfOneBlock)
{
    struct Case {
        uint16_t offset;
        uint16_t n;
    };
    const Case cases[] = {
        {6, 4},    // a value across the line 0 / line 1 boundary
        {60, 8},   // a record across lines 7 and 8
        {96, 64},  // eight whole lines
        {201, 56}, // eight lines, neither end aligned
    };
    for (const Case &c : cases) {
        for (uint32_t cut_after = 1; cut_after <= 40; cut_after++) {
            on_board([&] {
                StorageFixture f(cut_after);
                std::vector<uint8_t> before(c.n), after(c.n);
                for (uint16_t i = 0; i < c.n; i++) {
                    before[i] = uint8_t(0x10 + i);
                    after[i] = uint8_t(0xA0 ^ i);
                }
                f.storage->write_block(c.offset, before.data(), c.n);
                f.run_ms(20);
                ASSERT_EQ(f.dirty_lines(), 0u);

                f.board.model.cut_power_at(f.board.model.operation_count() + cut_after);
                f.storage->write_block(c.offset, after.data(), c.n);
                for (int t = 0; t < 20 && f.board.model.powered(); t++) {
                    f.run_ms(1);
                }
                f.reboot();
                std::vector<uint8_t> seen(c.n);
                f.storage->read_block(seen.data(), c.offset, c.n);
                EXPECT_TRUE(seen == before || seen == after)
                    << c.n << " bytes at " << c.offset << ", power cut at operation " << cut_after;
            });
        }
    }
}
