#pragma once
// HK_ExpandingArray: an array that grows in fixed-size chunks whose
// elements never move once allocated, for lists that must grow at run time
// (learned paths, node tables) without copying what they hold.
//
// Element i lives in chunk i / elements-per-chunk at position i mod
// elements-per-chunk. Chunks come zero-filled from the heap; growth fails
// (keeping the chunks already added) when the board reports too little free
// memory for the new chunk plus a 100-byte margin.
//
// Owned by one thread at a time; growth allocates, so not for interrupts.

#include <cstdint>

class HK_ExpandingArrayGeneric {
public:
    HK_ExpandingArrayGeneric(uint16_t element_size, uint16_t elements_per_chunk,
                             uint16_t chunk_ptr_increment = 1)
        : _elem_size(element_size), _chunk_size(elements_per_chunk),
          _chunk_ptr_increment(chunk_ptr_increment)
    {
    }
    ~HK_ExpandingArrayGeneric();
    HK_ExpandingArrayGeneric(const HK_ExpandingArrayGeneric &) = delete;
    HK_ExpandingArrayGeneric &operator=(const HK_ExpandingArrayGeneric &) = delete;

    // Adds num_chunks chunks; true when all were added. Chunks added before
    // a failure stay.
    bool expand(uint16_t num_chunks = 1);
    // Makes room for at least num_items elements; true when there is.
    bool expand_to_hold(uint16_t num_items);

    // Number of elements the allocated chunks hold.
    uint32_t max_items() const { return uint32_t(_chunk_count) * _chunk_size; }
    uint16_t chunk_count() const { return _chunk_count; }

protected:
    // Element i; i must be below max_items().
    void *element(uint32_t i) const
    {
        return _chunk_ptrs[i / _chunk_size] + (i % _chunk_size) * _elem_size;
    }

private:
    const uint16_t _elem_size;
    const uint16_t _chunk_size;
    const uint16_t _chunk_ptr_increment;
    uint8_t **_chunk_ptrs = nullptr;
    uint16_t _chunk_count_max = 0;
    uint16_t _chunk_count = 0;
};

template <typename T> class HK_ExpandingArray : public HK_ExpandingArrayGeneric {
public:
    explicit HK_ExpandingArray(uint16_t elements_per_chunk = 50, uint16_t chunk_ptr_increment = 1)
        : HK_ExpandingArrayGeneric(sizeof(T), elements_per_chunk, chunk_ptr_increment)
    {
    }

    // Element i; i must be below max_items() (expand_to_hold first).
    T &operator[](uint32_t i) { return *static_cast<T *>(element(i)); }
    const T &operator[](uint32_t i) const { return *static_cast<const T *>(element(i)); }
};
