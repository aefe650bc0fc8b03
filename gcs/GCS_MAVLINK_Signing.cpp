// Packet signing of the links: the stored record (key and newest stamp),
// SETUP_SIGNING, the stamp kept moving forward over restarts, and which
// unsigned frames a signing link still takes. The signature itself and its
// check are the MAVLink runtime's (HK_MAVLinkSigning).

#include "core/mainloop/HK_SerialManager.hpp"
#include "gcs/GCS.hpp"
#include "gcs/GCS_MAVLINK.hpp"
#include "hal/HK_HAL.hpp"
#include "storage/StorageManager.hpp"

#include <cstring>

mavlink_signing_streams_t GCS_MAVLINK::signing_streams = {};
uint32_t GCS_MAVLINK::last_signing_save_ms = 0;

namespace {

// Overwrites secret bytes so no copy stays behind on the stack; volatile
// keeps the compiler from dropping stores to memory about to go out of scope.
void wipe(void *p, size_t n)
{
    volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < n; i++) {
        b[i] = 0;
    }
}

bool all_zero(const uint8_t *b, size_t n)
{
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++) {
        acc |= b[i];
    }
    return acc == 0;
}

// Record layout (little-endian).
constexpr uint16_t OFS_MAGIC = 0;
constexpr uint16_t OFS_TIMESTAMP = 8;
constexpr uint16_t OFS_KEY = 16;

void put_le(uint8_t *dst, uint64_t v, uint8_t n)
{
    for (uint8_t i = 0; i < n; i++) {
        dst[i] = uint8_t(v >> (8U * i));
    }
}

uint64_t get_le(const uint8_t *src, uint8_t n)
{
    uint64_t v = 0;
    for (uint8_t i = 0; i < n; i++) {
        v |= uint64_t(src[i]) << (8U * i);
    }
    return v;
}

} // namespace

GCS_MAVLINK::~GCS_MAVLINK()
{
    mavlink_status_t *status = mavlink_get_channel_status(_chan);
    if (status != nullptr && status->signing == &_signing) {
        status->signing = nullptr;
        status->signing_streams = nullptr;
    }
    wipe(&_signing, sizeof(_signing));
}

bool GCS_MAVLINK::signing_key_load(SigningKey &key)
{
    const StorageAccess store(StorageManager::StorageKeys);
    uint8_t raw[SIGNING_RECORD_LEN];
    if (store.size() < SIGNING_RECORD_LEN || !store.read_block(raw, 0, SIGNING_RECORD_LEN)) {
        return false;
    }
    key.magic = uint32_t(get_le(raw + OFS_MAGIC, 4));
    key.timestamp = get_le(raw + OFS_TIMESTAMP, 8);
    memcpy(key.secret_key, raw + OFS_KEY, sizeof(key.secret_key));
    wipe(raw, sizeof(raw));
    return key.magic == SIGNING_KEY_MAGIC;
}

bool GCS_MAVLINK::signing_key_save(const SigningKey &key)
{
    const StorageAccess store(StorageManager::StorageKeys);
    if (store.size() < SIGNING_RECORD_LEN) {
        return false;
    }
    uint8_t raw[SIGNING_RECORD_LEN] = {};
    put_le(raw + OFS_MAGIC, key.magic, 4);
    put_le(raw + OFS_TIMESTAMP, key.timestamp, 8);
    memcpy(raw + OFS_KEY, key.secret_key, sizeof(key.secret_key));
    const bool ok = store.write_block(0, raw, SIGNING_RECORD_LEN);
    wipe(raw, sizeof(raw));
    return ok;
}

void GCS_MAVLINK::load_signing_key(bool at_boot)
{
    if (_protocol == HK_SerialManager::SerialProtocol_MAVLink) {
        return; // MAVLink 1 frames carry no signature
    }
    SigningKey key;
    if (!signing_key_load(key)) {
        wipe(&key, sizeof(key));
        return;
    }
    mavlink_status_t *status = mavlink_get_channel_status(_chan);
    // An all-zero key is public: it turns signing off, whatever its stamp.
    if (all_zero(key.secret_key, sizeof(key.secret_key))) {
        wipe(&key, sizeof(key));
        wipe(&_signing, sizeof(_signing));
        status->signing = nullptr;
        status->signing_streams = nullptr;
        return;
    }
    uint64_t start = key.timestamp + SIGNING_BOOT_ADVANCE;
    GCS *front = gcs_ptr();
    if (at_boot && front != nullptr) {
        if (front->signing_boot_timestamp == 0) {
            // Saved at once: a restart before the next periodic save must
            // not start below the stamps this boot is about to send.
            front->signing_boot_timestamp = start;
            key.timestamp = start;
            (void)signing_key_save(key);
        }
        start = front->signing_boot_timestamp;
    }
    memcpy(_signing.secret_key, key.secret_key, sizeof(_signing.secret_key));
    wipe(&key, sizeof(key));
    _signing.link_id = uint8_t(_chan);
    _signing.timestamp = start;
    _signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    _signing.accept_unsigned_callback = accept_unsigned_callback;
    status->signing = &_signing;
    status->signing_streams = &signing_streams;
}

bool GCS_MAVLINK::signing_enabled() const
{
    const mavlink_status_t *status = mavlink_get_channel_status(_chan);
    return status != nullptr && status->signing != nullptr &&
           (status->signing->flags & MAVLINK_SIGNING_FLAG_SIGN_OUTGOING) != 0;
}

void GCS_MAVLINK::save_signing_timestamp(bool force)
{
    const uint32_t now_ms = HK_HAL::millis();
    if (!force && now_ms - last_signing_save_ms < SIGNING_SAVE_INTERVAL_MS) {
        return;
    }
    last_signing_save_ms = now_ms;
    SigningKey key;
    if (!signing_key_load(key)) {
        wipe(&key, sizeof(key));
        return;
    }
    uint64_t newest = 0;
    for (uint8_t i = 0; i < GCS::MAX_LINKS; i++) {
        const mavlink_status_t *status = mavlink_get_channel_status(mavlink_channel_t(i));
        if (status != nullptr && status->signing != nullptr &&
            status->signing->timestamp > newest) {
            newest = status->signing->timestamp;
        }
    }
    if (newest > key.timestamp) {
        key.timestamp = newest;
        (void)signing_key_save(key);
    }
    wipe(&key, sizeof(key));
}

void GCS_MAVLINK::update_signing_timestamp(uint64_t utc_us)
{
    uint64_t s = utc_us / 1000000U;
    if (s >= SIGNING_EPOCH_UNIX_S) {
        s -= SIGNING_EPOCH_UNIX_S;
    }
    const uint64_t stamp = s * SIGNING_UNITS_PER_S;
    for (uint8_t i = 0; i < GCS::MAX_LINKS; i++) {
        mavlink_status_t *status = mavlink_get_channel_status(mavlink_channel_t(i));
        if (status != nullptr && status->signing != nullptr && status->signing->timestamp < stamp) {
            status->signing->timestamp = stamp;
        }
    }
    save_signing_timestamp(true);
}

bool GCS_MAVLINK::accept_unsigned_callback(const mavlink_status_t *status, uint32_t msgid)
{
    if (status != nullptr && status == mavlink_get_channel_status(MAVLINK_COMM_0)) {
        return true;
    }
    return msgid == MAVLINK_MSG_ID_RADIO_STATUS || msgid == MAVLINK_MSG_ID_RADIO;
}

void GCS_MAVLINK::handle_setup_signing(const mavlink_message_t &msg)
{
    if (is_armed()) {
        send_text(MAV_SEVERITY_WARNING, "ERROR: Won't setup signing when armed");
        return;
    }
    mavlink_setup_signing_t packet;
    mavlink_msg_setup_signing_decode(&msg, &packet);
    SigningKey key;
    key.magic = SIGNING_KEY_MAGIC;
    key.timestamp = packet.initial_timestamp;
    memcpy(key.secret_key, packet.secret_key, sizeof(key.secret_key));
    const bool saved = signing_key_save(key);
    wipe(&key, sizeof(key));
    wipe(&packet, sizeof(packet));
    if (!saved) {
        send_text(MAV_SEVERITY_WARNING, "ERROR: Failed to save signing key");
        return;
    }
    GCS *front = gcs_ptr();
    if (front == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < GCS::MAX_LINKS; i++) {
        GCS_MAVLINK *link = front->chan(i);
        if (link == nullptr) {
            break;
        }
        link->load_signing_key();
    }
    // The record holds the stamp as given while the links sign above it:
    // let the next HEARTBEAT save theirs, so a board that dies soon after
    // does not restart below stamps already sent.
    last_signing_save_ms = HK_HAL::millis() - SIGNING_SAVE_INTERVAL_MS;
}
