/*
 * Each transfer is a pair of calls: setup swaps the caller's pointer for dma_buf and notes the
 * original, and finish recognises a swapped transfer by comparing pointers. A record holds one
 * transfer at a time; busy is set but not checked here, so a second setup before the finish would
 * overwrite the first.
 */
#include "board_port/bouncebuffer.hpp"

#include "board_port/malloc.hpp"

#include <cstring>

namespace {

// Makes the record's buffer at least size bytes; false when it cannot.
bool grow(bouncebuffer_t *bb, uint32_t size)
{
    if (bb->size >= size && bb->dma_buf != nullptr) {
        return true;
    }
    // Freed before the new request, so old contents are lost. On failure the record is left empty
    // and the next setup tries again.
    hk_free(bb->dma_buf);
    bb->dma_buf = static_cast<uint8_t *>(malloc_dma(size));
    bb->size = bb->dma_buf != nullptr ? size : 0;
    return bb->dma_buf != nullptr;
}

} // namespace

void bouncebuffer_init(bouncebuffer_t **bouncebuffer, uint32_t initial_size, bool for_sdcard)
{
    bouncebuffer_t *bb = static_cast<bouncebuffer_t *>(hk_calloc(1, sizeof(bouncebuffer_t)));
    *bouncebuffer = bb;
    if (bb == nullptr) {
        return;
    }
    bb->is_sdcard = for_sdcard;
    if (initial_size > 0) {
        (void)grow(bb, initial_size);
    }
}

bool bouncebuffer_setup_read(bouncebuffer_t *bb, uint8_t **buf, uint32_t size)
{
    if (bb == nullptr || size == 0 || mem_is_dma_safe(*buf, size)) {
        return true;
    }
    if (!grow(bb, size)) {
        return false;
    }
    bb->orig_buf = *buf;
    *buf = bb->dma_buf;
    bb->busy = true;
    return true;
}

void bouncebuffer_finish_read(bouncebuffer_t *bb, const uint8_t *buf, uint32_t size)
{
    // buf has to be the pointer setup handed back; the caller's original one matches nothing and
    // is ignored.
    if (bb == nullptr || buf != bb->dma_buf || bb->dma_buf == nullptr) {
        return;
    }
    if (bb->orig_buf != nullptr) {
        memcpy(bb->orig_buf, bb->dma_buf, size < bb->size ? size : bb->size);
    }
    bb->busy = false;
}

bool bouncebuffer_setup_write(bouncebuffer_t *bb, const uint8_t **buf, uint32_t size)
{
    if (bb == nullptr || size == 0 || mem_is_dma_safe(*buf, size)) {
        return true;
    }
    if (!grow(bb, size)) {
        return false;
    }
    if (size > 0) {
        memcpy(bb->dma_buf, *buf, size);
    }
    // Only noted on this path: finish_write never writes through it, so dropping const does no
    // harm.
    bb->orig_buf = const_cast<uint8_t *>(*buf);
    *buf = bb->dma_buf;
    bb->busy = true;
    return true;
}

void bouncebuffer_finish_write(bouncebuffer_t *bb, const uint8_t *buf)
{
    if (bb != nullptr && buf != nullptr && buf == bb->dma_buf) {
        bb->busy = false;
    }
}

void bouncebuffer_abort(bouncebuffer_t *bb)
{
    if (bb != nullptr) {
        bb->busy = false;
    }
}
