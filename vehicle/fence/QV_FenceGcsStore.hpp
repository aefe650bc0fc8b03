#pragma once
// QV_FenceGcsStore: the stored geofences as the ground-station link's fence
// store (GCS_FenceStore): the link's item kinds to and from the loader's
// record types (circles stored with a whole-metre radius read back as
// ordinary circles), the whole-list write, the item counts and the older
// point protocol. Made by the vehicle beside its fence and handed to the
// front end at start-up.
//
// Context: the main thread, and the file-transfer thread through the fence
// file (QV_FenceFileLink). Every call that reads or changes the store holds
// the store's lock (set at start-up; recursive, shared with the loader's
// loaded tables), so an upload from one never interleaves with the other's
// use of the index and the storage area.

#include "gcs/GCS_FenceStore.hpp"
#include "hal/Semaphore.hpp"
#include "vehicle/fence/QV_PolyFence_loader.hpp"

class QV_FenceGcsStore final : public GCS_FenceStore {
public:
    // loader: borrowed, outlives this adapter.
    explicit QV_FenceGcsStore(QV_PolyFence_loader &loader) : _loader(loader) {}

    // The store's lock (borrowed; null: none). Set once at start-up.
    void set_semaphore(HK_HAL::Semaphore *sem) { _sem = sem; }

    // Holds the store's lock for a scope (nothing without one).
    class Lock {
    public:
        explicit Lock(const QV_FenceGcsStore &store) : _held(store._sem)
        {
            if (_held != nullptr) {
                _held->take_blocking();
            }
        }
        ~Lock()
        {
            if (_held != nullptr) {
                (void)_held->give();
            }
        }
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        HK_HAL::Semaphore *_held;
    };
    // Takes the lock only when it is free (the 10 Hz update skips a cycle
    // rather than wait); false when another thread holds it.
    bool try_lock() { return _sem == nullptr || _sem->take_nonblocking(); }
    void unlock()
    {
        if (_sem != nullptr) {
            (void)_sem->give();
        }
    }

    bool get_item(uint16_t i, GCS_FenceItem &item) const override;
    // Refuses more items than the storage could ever hold, and items of no
    // fence kind, before the loader sees them.
    bool write_fence(const GCS_FenceItem *items, uint16_t count) override;
    uint16_t max_items() const override { return _loader.max_items(); }
    uint16_t num_stored_items() const override;
    void handle_msg(GCS_MAVLINK &link, const mavlink_message_t &msg) override;

    // Most items one upload can carry (the storage's 416 bytes hold 52).
    static constexpr uint16_t MAX_UPLOAD_ITEMS = 64;

private:
    QV_PolyFence_loader &_loader;
    HK_HAL::Semaphore *_sem = nullptr;
    // The upload in the loader's terms: static, so the main stack stays
    // small (one writer: the main thread).
    static QV_PolyFenceItem _converted[MAX_UPLOAD_ITEMS];
};
