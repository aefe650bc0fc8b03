/*
 * Implements a byte ring and the thread-side calls that move blocks through a channel's two rings:
 * a write fills the output ring and then tells the peripheral side once, a read drains the input
 * ring, and both keep the kernel lock for the whole copy.
 */
#include "platform/serial/HK_Channel.hpp"

#include <cstring>

void hk_channel_init(HK_Channel *chp, hk_channel_notify_t onotify, void *owner)
{
    memset(&chp->iq, 0, sizeof(chp->iq));
    memset(&chp->oq, 0, sizeof(chp->oq));
    chEvtObjectInit(&chp->event);
    chp->onotify = onotify;
    chp->owner = owner;
}

bool hk_queue_putI(HK_ByteQueue *q, uint8_t b)
{
    if (q->count >= HK_CHANNEL_QUEUE_BYTES) {
        return false;
    }
    // The write position is derived from head and count, so no tail index has to be kept in step:
    // head 250 with count 10 stores at index 4.
    q->buf[(q->head + q->count) % HK_CHANNEL_QUEUE_BYTES] = b;
    q->count++;
    return true;
}

bool hk_queue_getI(HK_ByteQueue *q, uint8_t *b)
{
    if (q->count == 0) {
        return false;
    }
    *b = q->buf[q->head];
    q->head = uint16_t((q->head + 1) % HK_CHANNEL_QUEUE_BYTES);
    q->count--;
    return true;
}

uint16_t hk_queue_fullI(const HK_ByteQueue *q)
{
    return q->count;
}

uint16_t hk_queue_emptyI(const HK_ByteQueue *q)
{
    return uint16_t(HK_CHANNEL_QUEUE_BYTES - q->count);
}

void hk_queue_resetI(HK_ByteQueue *q)
{
    q->head = 0;
    q->count = 0;
}

size_t chnWriteTimeout(HK_Channel *chp, const uint8_t *bp, size_t n, sysinterval_t timeout)
{
    (void)timeout;
    if (chp == nullptr || bp == nullptr) {
        return 0;
    }
    const syssts_t sts = chSysGetStatusAndLockX();
    size_t done = 0;
    // Stops at the first refused byte, so the result is the length of the accepted prefix: with
    // 250 bytes stored, a 10-byte write returns 6.
    while (done < n && hk_queue_putI(&chp->oq, bp[done])) {
        done++;
    }
    // One call covers the whole block, still under the lock; nothing accepted means no call.
    if (done > 0 && chp->onotify != nullptr) {
        chp->onotify(chp);
    }
    chSysRestoreStatusX(sts);
    return done;
}

size_t chnReadTimeout(HK_Channel *chp, uint8_t *bp, size_t n, sysinterval_t timeout)
{
    (void)timeout;
    if (chp == nullptr || bp == nullptr) {
        return 0;
    }
    const syssts_t sts = chSysGetStatusAndLockX();
    size_t done = 0;
    while (done < n && hk_queue_getI(&chp->iq, &bp[done])) {
        done++;
    }
    chSysRestoreStatusX(sts);
    return done;
}
