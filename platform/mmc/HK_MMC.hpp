#pragma once
// The SD card driver over SPI: brings a card up in SPI mode (the 400 kHz
// power-up sequence, version 2 voltage check, initialisation loop, high
// capacity detection, card size from the CSD) and reads and writes
// 512-byte blocks. It never touches an SPI peripheral itself: every bus
// action goes through the hook table of its configuration, which the board
// implements over its SPI device ("sdcard"), so the card shares the bus
// rules of every other SPI device and the simulator's card model can stand
// behind the same hooks.
//
// Calling context: one thread at a time per driver (the file system's
// semaphore serialises the callers). Calls block for the bus transfers;
// the initialisation loop gives up after INIT_TRIES attempts.

#include <cstdint>

struct MMCDriver;

// What the driver asks of the bus. Each hook gets the driver, whose
// config->spip names the bus. start(low_speed) is called before the
// power-up sequence (low speed) and again once the card is ready.
struct MMCSpiHooks {
    void (*start)(MMCDriver *mmcp, const void *spi_config);
    void (*stop)(MMCDriver *mmcp);
    void (*acquire)(MMCDriver *mmcp); // take the bus, chip select untouched
    void (*release)(MMCDriver *mmcp);
    void (*select)(MMCDriver *mmcp); // assert the chip select
    void (*unselect)(MMCDriver *mmcp);
    void (*ignore)(MMCDriver *mmcp, uint32_t n);                   // n idle bytes, CS released
    void (*send)(MMCDriver *mmcp, uint32_t n, const uint8_t *buf); // n bytes out
    void (*receive)(MMCDriver *mmcp, uint32_t n, uint8_t *buf);    // n bytes in (0xFF out)
};

// lscfg and hscfg are opaque to the driver: it passes lscfg to the start
// hook for the power-up sequence and hscfg afterwards.
struct MMCConfig {
    void *spip;
    const void *lscfg;
    const void *hscfg;
    const MMCSpiHooks *hooks;
};

enum mmcstate_t {
    MMC_UNINIT = 0, // not initialised
    MMC_STOP,       // initialised, not started
    MMC_ACTIVE,     // started, no card connected
    MMC_READY,      // a card is connected and idle
};

struct BlockDeviceInfo {
    uint32_t blk_size; // bytes per block (512)
    uint32_t blk_num;  // blocks of the card
};

struct MMCDriver {
    mmcstate_t state;
    const MMCConfig *config;
    uint8_t *buffer;      // 16 bytes of DMA-capable scratch (CSD, responses)
    uint32_t capacity;    // blocks
    bool block_addressed; // high-capacity card: addresses count blocks, not bytes
};

// Sets up the driver object; buffer (16 bytes) is borrowed for its life.
void mmcObjectInit(MMCDriver *mmcp, uint8_t *buffer);
// Binds the configuration (borrowed) and moves to MMC_ACTIVE.
void mmcStart(MMCDriver *mmcp, const MMCConfig *config);
// Disconnects if needed and moves to MMC_STOP.
void mmcStop(MMCDriver *mmcp);

// Runs the card's power-up and initialisation; true when the card is
// ready (state MMC_READY) with its capacity known.
bool mmcConnect(MMCDriver *mmcp);
// Leaves the card (waits for it to finish programming); state MMC_ACTIVE.
bool mmcDisconnect(MMCDriver *mmcp);

// Reads or writes n blocks from startblk on; true when every block was
// transferred and accepted by the card.
bool mmcRead(MMCDriver *mmcp, uint32_t startblk, uint8_t *buffer, uint32_t n);
bool mmcWrite(MMCDriver *mmcp, uint32_t startblk, const uint8_t *buffer, uint32_t n);
// Waits until the card has finished programming; true when it did in time.
bool mmcSync(MMCDriver *mmcp);
// Block size and count of the connected card; false when none.
bool mmcGetInfo(MMCDriver *mmcp, BlockDeviceInfo *bdip);

// Board hooks: whether a card is in the slot and whether it is write
// protected (this board has neither switch: always in, never protected).
bool mmc_lld_is_card_inserted(MMCDriver *mmcp);
bool mmc_lld_is_write_protected(MMCDriver *mmcp);
