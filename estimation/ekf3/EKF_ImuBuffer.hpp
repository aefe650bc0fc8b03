#pragma once
// ekf_imu_buffer: a fixed-length history that advances by exactly one
// record per filter step: the IMU samples of a core and the output
// predictor's records, indexed in step with each other. The newest record
// goes to the youngest slot and the oldest slot, one past it, is the
// filter's delayed horizon. EKF_IMU_buffer_t gives typed access.
//
// The history counts as filled once the youngest index has reached the
// last slot; a core predicts only from a filled history, so reset() clears
// that flag as well as the records (a history zeroed by a reset holds no
// real samples until it has filled again).
//
// Storage comes from the board heap (hal.util) once, by init(), and is
// kept. Using the buffer without
// storage raises the internal error flow_of_ctrl.
//
// Context: main thread, inside one core's cycle; not reentrant.

#include <cstdint>
#include <cstring>

class ekf_imu_buffer {
public:
    explicit ekf_imu_buffer(uint8_t elsize) : _elsize(elsize) {}
    ~ekf_imu_buffer();
    ekf_imu_buffer(const ekf_imu_buffer &) = delete;
    ekf_imu_buffer &operator=(const ekf_imu_buffer &) = delete;

    // Frees any previous storage and allocates `size` zeroed records, both
    // indices 0, not filled. False when the allocation failed.
    [[nodiscard]] bool init(uint8_t size);

    // Advances the youngest index (wrapping), copies the record there and
    // puts the oldest index one past it; a wrap of the oldest index to 0
    // marks the history filled.
    void push_youngest_element(const void *element);

    // Copies the record at the oldest index (zeros without storage).
    void get_oldest_element(void *element);

    // The record at index (caller keeps index < get_size()); null without
    // storage.
    void *get(uint8_t index);
    const void *get(uint8_t index) const;

    // Both indices 0, every record zeroed, not filled.
    void reset();

    uint8_t get_size() const { return _size; }
    uint8_t get_youngest_index() const { return _youngest; }
    uint8_t get_oldest_index() const { return _oldest; }
    bool is_filled() const { return _filled; }
    bool is_allocated() const { return _buffer != nullptr; }

private:
    const uint8_t _elsize;
    uint8_t *_buffer = nullptr;
    uint8_t _size = 0;
    uint8_t _oldest = 0;
    uint8_t _youngest = 0;
    bool _filled = false;
};

// Typed face of ekf_imu_buffer for record type T.
template <typename T> class EKF_IMU_buffer_t {
public:
    EKF_IMU_buffer_t() : _buf(uint8_t(sizeof(T))) {}
    [[nodiscard]] bool init(uint8_t size) { return _buf.init(size); }
    void push_youngest_element(const T &element) { _buf.push_youngest_element(&element); }
    void get_oldest_element(T &element) { _buf.get_oldest_element(&element); }
    void reset() { _buf.reset(); }
    uint8_t get_size() const { return _buf.get_size(); }
    uint8_t get_youngest_index() const { return _buf.get_youngest_index(); }
    uint8_t get_oldest_index() const { return _buf.get_oldest_index(); }
    bool is_filled() const { return _buf.is_filled(); }
    bool is_allocated() const { return _buf.is_allocated(); }
    // The record at index; the caller keeps index < get_size() and the
    // buffer allocated.
    T &operator[](uint8_t index) { return *static_cast<T *>(_buf.get(index)); }
    const T &operator[](uint8_t index) const { return *static_cast<const T *>(_buf.get(index)); }

private:
    ekf_imu_buffer _buf;
};
