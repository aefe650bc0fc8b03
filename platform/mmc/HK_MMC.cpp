// The SD card's SPI-mode protocol: 6-byte commands (start bit, index,
// 32-bit argument, CRC7), R1 responses within 8 bytes, data blocks opened
// by the 0xFE token and closed by a 16-bit CRC, and the data response plus
// busy signal after each written block.

#include "platform/mmc/HK_MMC.hpp"

#include <cstring>

namespace {

constexpr uint32_t BLOCK_BYTES = 512;
constexpr uint32_t INIT_TRIES = 1000; // initialisation polls (ACMD41)
constexpr uint32_t CMD0_TRIES = 10;
constexpr uint32_t R1_POLL_BYTES = 9;        // Ncr: a response comes within 8 bytes
constexpr uint32_t TOKEN_POLL_BYTES = 20000; // wait for a data token
constexpr uint32_t BUSY_POLL_BYTES = 200000; // programming time of a block

constexpr uint8_t CMD0 = 0;    // GO_IDLE_STATE
constexpr uint8_t CMD8 = 8;    // SEND_IF_COND
constexpr uint8_t CMD9 = 9;    // SEND_CSD
constexpr uint8_t CMD16 = 16;  // SET_BLOCKLEN
constexpr uint8_t CMD17 = 17;  // READ_SINGLE_BLOCK
constexpr uint8_t CMD24 = 24;  // WRITE_BLOCK
constexpr uint8_t CMD55 = 55;  // APP_CMD
constexpr uint8_t CMD58 = 58;  // READ_OCR
constexpr uint8_t ACMD41 = 41; // SD_SEND_OP_COND

constexpr uint8_t R1_IDLE = 0x01;
constexpr uint8_t R1_ILLEGAL = 0x04;
constexpr uint8_t TOKEN_DATA = 0xFE;
constexpr uint8_t DATA_ACCEPTED = 0x05;
constexpr uint32_t IF_COND_ARG = 0x1AA; // 2.7-3.6 V, check pattern 0xAA
constexpr uint32_t HCS = 0x40000000;    // host supports high capacity
constexpr uint8_t OCR_CCS = 0x40;       // in the first OCR byte: high capacity

const MMCSpiHooks &hooks(MMCDriver *m)
{
    return *m->config->hooks;
}

// CRC7 of a command (needed for CMD0 and CMD8 before CRC checking is off).
uint8_t crc7(const uint8_t *data, uint32_t len)
{
    uint8_t crc = 0;
    for (uint32_t i = 0; i < len; i++) {
        uint8_t b = data[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = uint8_t(crc << 1);
            if (((b ^ crc) & 0x80) != 0) {
                crc ^= 0x09;
            }
            b = uint8_t(b << 1);
        }
    }
    return uint8_t((crc << 1) | 1);
}

uint8_t receive_byte(MMCDriver *m)
{
    hooks(m).receive(m, 1, m->buffer);
    return m->buffer[0];
}

// Waits for the card to release the data line (0xFF).
bool wait_idle(MMCDriver *m, uint32_t polls)
{
    for (uint32_t i = 0; i < polls; i++) {
        if (receive_byte(m) == 0xFF) {
            return true;
        }
    }
    return false;
}

// Sends a command and returns its R1 (0xFF when the card never answered).
uint8_t command(MMCDriver *m, uint8_t index, uint32_t arg)
{
    uint8_t frame[6] = {uint8_t(0x40 | index), uint8_t(arg >> 24), uint8_t(arg >> 16),
                        uint8_t(arg >> 8),     uint8_t(arg),       0};
    frame[5] = crc7(frame, 5);
    (void)wait_idle(m, R1_POLL_BYTES * 10);
    hooks(m).send(m, sizeof(frame), frame);
    for (uint32_t i = 0; i < R1_POLL_BYTES; i++) {
        const uint8_t r1 = receive_byte(m);
        if ((r1 & 0x80) == 0) {
            return r1;
        }
    }
    return 0xFF;
}

// One command in its own selection; extra response bytes go to buffer.
uint8_t command_alone(MMCDriver *m, uint8_t index, uint32_t arg, uint32_t extra = 0)
{
    hooks(m).select(m);
    const uint8_t r1 = command(m, index, arg);
    if (extra > 0 && (r1 & 0x80) == 0) {
        hooks(m).receive(m, extra, m->buffer);
    }
    hooks(m).unselect(m);
    return r1;
}

// Waits for the 0xFE token and receives len data bytes and the CRC.
bool receive_data(MMCDriver *m, uint8_t *out, uint32_t len)
{
    for (uint32_t i = 0; i < TOKEN_POLL_BYTES; i++) {
        const uint8_t t = receive_byte(m);
        if (t == TOKEN_DATA) {
            hooks(m).receive(m, len, out);
            uint8_t crc[2];
            hooks(m).receive(m, 2, crc);
            return true;
        }
        if (t != 0xFF) {
            return false; // an error token
        }
    }
    return false;
}

uint32_t csd_capacity(const uint8_t *csd)
{
    if ((csd[0] >> 6) == 1) {
        // CSD version 2: C_SIZE counts 512 KiB units.
        const uint32_t c_size = (uint32_t(csd[7] & 0x3F) << 16) | (uint32_t(csd[8]) << 8) | csd[9];
        return (c_size + 1) * 1024;
    }
    // CSD version 1: (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) blocks of 2^READ_BL_LEN bytes.
    const uint32_t c_size =
        (uint32_t(csd[6] & 0x03) << 10) | (uint32_t(csd[7]) << 2) | (csd[8] >> 6);
    const uint32_t mult = uint32_t(((csd[9] & 0x03) << 1) | (csd[10] >> 7));
    const uint32_t read_bl_len = csd[5] & 0x0F;
    const uint32_t shift = mult + 2 + read_bl_len;
    return shift >= 9 ? (c_size + 1) << (shift - 9) : 0;
}

// The power-up and initialisation, at low speed. True when ready.
bool bring_up(MMCDriver *m)
{
    hooks(m).ignore(m, 10); // at least 74 clocks with the chip select high
    uint8_t r1 = 0xFF;
    for (uint32_t i = 0; i < CMD0_TRIES && r1 != R1_IDLE; i++) {
        r1 = command_alone(m, CMD0, 0);
    }
    if (r1 != R1_IDLE) {
        return false;
    }
    bool v2 = false;
    r1 = command_alone(m, CMD8, IF_COND_ARG, 4);
    if (r1 == R1_IDLE) {
        if ((m->buffer[2] & 0x0F) != 0x01 || m->buffer[3] != 0xAA) {
            return false; // the card cannot run at this voltage
        }
        v2 = true;
    } else if ((r1 & R1_ILLEGAL) == 0) {
        return false;
    }
    bool ready = false;
    for (uint32_t i = 0; i < INIT_TRIES && !ready; i++) {
        if (command_alone(m, CMD55, 0) > R1_IDLE) {
            return false;
        }
        r1 = command_alone(m, ACMD41, v2 ? HCS : 0);
        if (r1 > R1_IDLE) {
            return false;
        }
        ready = r1 == 0;
    }
    if (!ready) {
        return false;
    }
    m->block_addressed = false;
    if (v2) {
        if (command_alone(m, CMD58, 0, 4) != 0) {
            return false;
        }
        m->block_addressed = (m->buffer[0] & OCR_CCS) != 0;
    }
    if (!m->block_addressed && command_alone(m, CMD16, BLOCK_BYTES) != 0) {
        return false;
    }
    hooks(m).select(m);
    bool ok = command(m, CMD9, 0) == 0 && receive_data(m, m->buffer, 16);
    hooks(m).unselect(m);
    if (!ok) {
        return false;
    }
    m->capacity = csd_capacity(m->buffer);
    return m->capacity > 0;
}

uint32_t address_of(const MMCDriver *m, uint32_t block)
{
    return m->block_addressed ? block : block * BLOCK_BYTES;
}

bool read_block(MMCDriver *m, uint32_t block, uint8_t *out)
{
    hooks(m).select(m);
    const bool ok =
        command(m, CMD17, address_of(m, block)) == 0 && receive_data(m, out, BLOCK_BYTES);
    hooks(m).unselect(m);
    return ok;
}

bool write_block(MMCDriver *m, uint32_t block, const uint8_t *in)
{
    hooks(m).select(m);
    bool ok = command(m, CMD24, address_of(m, block)) == 0;
    if (ok) {
        const uint8_t start[2] = {0xFF, TOKEN_DATA}; // one byte gap, then the token
        const uint8_t crc[2] = {0xFF, 0xFF};         // not checked in SPI mode
        hooks(m).send(m, 2, start);
        hooks(m).send(m, BLOCK_BYTES, in);
        hooks(m).send(m, 2, crc);
        ok = (receive_byte(m) & 0x1F) == DATA_ACCEPTED;
        ok = wait_idle(m, BUSY_POLL_BYTES) && ok;
    }
    hooks(m).unselect(m);
    return ok;
}

} // namespace

void mmcObjectInit(MMCDriver *mmcp, uint8_t *buffer)
{
    memset(mmcp, 0, sizeof(*mmcp));
    mmcp->state = MMC_STOP;
    mmcp->buffer = buffer;
}

void mmcStart(MMCDriver *mmcp, const MMCConfig *config)
{
    mmcp->config = config;
    mmcp->state = MMC_ACTIVE;
}

void mmcStop(MMCDriver *mmcp)
{
    if (mmcp->state == MMC_READY) {
        (void)mmcDisconnect(mmcp);
    }
    if (mmcp->config != nullptr && mmcp->state != MMC_STOP) {
        hooks(mmcp).stop(mmcp);
    }
    mmcp->state = MMC_STOP;
}

bool mmcConnect(MMCDriver *mmcp)
{
    if (mmcp->state != MMC_ACTIVE && mmcp->state != MMC_READY) {
        return false;
    }
    if (!mmc_lld_is_card_inserted(mmcp)) {
        return false;
    }
    hooks(mmcp).start(mmcp, mmcp->config->lscfg);
    hooks(mmcp).acquire(mmcp);
    const bool ok = bring_up(mmcp);
    hooks(mmcp).release(mmcp);
    if (!ok) {
        mmcp->state = MMC_ACTIVE;
        return false;
    }
    hooks(mmcp).start(mmcp, mmcp->config->hscfg);
    mmcp->state = MMC_READY;
    return true;
}

bool mmcDisconnect(MMCDriver *mmcp)
{
    if (mmcp->state != MMC_READY) {
        return mmcp->state == MMC_ACTIVE;
    }
    const bool synced = mmcSync(mmcp);
    mmcp->state = MMC_ACTIVE;
    return synced;
}

bool mmcRead(MMCDriver *mmcp, uint32_t startblk, uint8_t *buffer, uint32_t n)
{
    if (mmcp->state != MMC_READY || uint64_t(startblk) + n > mmcp->capacity) {
        return false;
    }
    hooks(mmcp).acquire(mmcp);
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; i++) {
        ok = read_block(mmcp, startblk + i, buffer + i * BLOCK_BYTES);
    }
    hooks(mmcp).release(mmcp);
    return ok;
}

bool mmcWrite(MMCDriver *mmcp, uint32_t startblk, const uint8_t *buffer, uint32_t n)
{
    if (mmcp->state != MMC_READY || uint64_t(startblk) + n > mmcp->capacity) {
        return false;
    }
    hooks(mmcp).acquire(mmcp);
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; i++) {
        ok = write_block(mmcp, startblk + i, buffer + i * BLOCK_BYTES);
    }
    hooks(mmcp).release(mmcp);
    return ok;
}

bool mmcSync(MMCDriver *mmcp)
{
    if (mmcp->state != MMC_READY) {
        return false;
    }
    hooks(mmcp).acquire(mmcp);
    hooks(mmcp).select(mmcp);
    const bool ok = wait_idle(mmcp, BUSY_POLL_BYTES);
    hooks(mmcp).unselect(mmcp);
    hooks(mmcp).release(mmcp);
    return ok;
}

bool mmcGetInfo(MMCDriver *mmcp, BlockDeviceInfo *bdip)
{
    if (mmcp->state != MMC_READY || bdip == nullptr) {
        return false;
    }
    bdip->blk_size = BLOCK_BYTES;
    bdip->blk_num = mmcp->capacity;
    return true;
}
