#pragma once
// ekf_ring_buffer: time-stamped sensor observations waiting for the filter's
// delayed horizon. Each core keeps one per kind of observation (GPS,
// compass, barometer, ...); the intake pushes samples as they arrive and
// the fusion steps recall the one due at the horizon. Records are untyped
// bytes of a fixed size whose first four bytes are the measurement time in
// milliseconds; EKF_obs_buffer_t gives typed access.
//
// Storage comes from the board heap (hal.util) once, by init() at the
// core's set-up, and is kept.
// Without storage a push is ignored and a recall finds nothing.
//
// Context: main thread, inside one core's cycle; not reentrant.

#include <cstdint>
#include <cstring>

class ekf_ring_buffer {
public:
    // A record is `elsize` bytes, starting with its uint32 time in ms.
    explicit ekf_ring_buffer(uint8_t elsize) : _elsize(elsize) {}
    ~ekf_ring_buffer();
    ekf_ring_buffer(const ekf_ring_buffer &) = delete;
    ekf_ring_buffer &operator=(const ekf_ring_buffer &) = delete;

    // Frees any previous storage and allocates `size` zeroed records. True
    // with the buffer empty; false when the allocation failed (the old
    // storage is gone either way).
    [[nodiscard]] bool init(uint8_t size);

    // Copies the record in; when full the oldest record is overwritten.
    void push(const void *element);

    // The newest record not newer than time_ms and less than 100 ms older
    // than it, copied into element. Every record not newer than time_ms is
    // removed, whether returned or not; newer ones stay. False when none
    // qualifies (element then holds nothing new).
    bool recall(void *element, uint32_t time_ms);

    // Empties the buffer; keeps the storage.
    void reset()
    {
        _oldest = 0;
        _count = 0;
    }

    uint8_t get_size() const { return _size; }
    uint8_t count() const { return _count; }
    bool is_allocated() const { return _buffer != nullptr; }

private:
    static constexpr uint32_t MAX_AGE_MS = 100;

    uint32_t time_of(uint8_t idx) const;

    const uint8_t _elsize;
    uint8_t *_buffer = nullptr;
    uint8_t _size = 0;
    uint8_t _oldest = 0;
    uint8_t _count = 0;
};

// Typed face of ekf_ring_buffer for record type T (T starts with uint32_t
// time_ms).
template <typename T> class EKF_obs_buffer_t {
public:
    EKF_obs_buffer_t() : _buf(uint8_t(sizeof(T))) {}
    [[nodiscard]] bool init(uint8_t size) { return _buf.init(size); }
    void push(const T &element) { _buf.push(&element); }
    bool recall(T &element, uint32_t time_ms) { return _buf.recall(&element, time_ms); }
    void reset() { _buf.reset(); }
    uint8_t get_size() const { return _buf.get_size(); }
    uint8_t count() const { return _buf.count(); }
    bool is_allocated() const { return _buf.is_allocated(); }

private:
    ekf_ring_buffer _buf;
};
