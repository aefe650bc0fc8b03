#pragma once
// The parameter system over the test HAL's RAM store, for the main-loop
// services a test builds: each service object is registered as one
// top-level group under its own prefix and key, the store starts empty,
// and saves are written as soon as the test drains the queue. Reading a
// variable's stored value goes through the record list, so a test tells a
// saved value from one changed in memory only.

#include "core/param/HK_Param.hpp"
#include "storage/StorageManager.hpp"
#include "tests/hal/HalFakes.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace mainloop_test {

class ParamStore {
public:
    ParamStore() { drain(); }
    ~ParamStore() { clear(); }
    ParamStore(const ParamStore &) = delete;
    ParamStore &operator=(const ParamStore &) = delete;

    // Adds object (described by table) as the group prefix at key; before start().
    void add_group(const char *prefix, const void *object, const HK_Param::GroupInfo *table,
                   uint16_t key)
    {
        _info.push_back({prefix, object, {table}, 0, key, HK_PARAM_GROUP});
    }
    // Writes what is queued, then drops the registry and its groups, so a
    // test can register other objects.
    void clear()
    {
        drain();
        _registry.reset();
        _info.clear();
    }
    // Builds the registry over an empty store and loads it.
    void start()
    {
        drain();
        std::fill(hal_test::drivers().storage.bytes.begin(),
                  hal_test::drivers().storage.bytes.end(), uint8_t(0));
        StorageManager::set_store(&hal_test::drivers().storage, &hal_test::drivers().console);
        _info.push_back({"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE});
        _registry.reset(new HK_Param(_info.data()));
        HK_Param::setup();
        (void)HK_Param::load_all();
    }
    // Writes every queued save, as the io thread does.
    static void drain() { HK_Param::save_io_handler(); }

    // Puts value into storage and memory, as a value found at start-up.
    template <typename V, typename T> void load(V &var, T value)
    {
        var.set_and_save(value);
        drain();
    }
    // The value the store holds for var (its default when none).
    template <typename V>
    static auto stored(V &var) -> typename std::decay<decltype(var.get())>::type
    {
        drain();
        const auto in_memory = var.get();
        (void)var.load();
        const auto on_store = var.get();
        var.set(in_memory);
        return on_store;
    }
    // True when the store holds a record for var.
    template <typename V> static bool saved(V &var)
    {
        drain();
        return var.configured_in_storage();
    }

private:
    std::vector<HK_Param::Info> _info;
    std::unique_ptr<HK_Param> _registry;
};

} // namespace mainloop_test
