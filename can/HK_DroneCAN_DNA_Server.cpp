/*
 * Gives node ids to devices that ask for one on the bus and checks that nodes in use still present
 * the hardware id recorded for them. Storage holds a magic number and one hash record per node id;
 * _occupied mirrors the records in use, while _seen, _verified and _healthy follow the live bus.
 * init() must come first, since it loads the table and enters the vehicle's own record. After
 * that, allocation requests and GetNodeInfo answers add or move records, NodeStatus messages
 * trigger information requests, and verify_nodes() rechecks nodes in turn. prearm_check() reports
 * the failures these steps leave in members.
 */
#include "can/HK_DroneCAN_DNA_Server.hpp"

#include "can/HK_CANManager.hpp"
#include "can/HK_DroneCAN.hpp"
#include "core/logger/HK_Logger.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"

#include <cstdio>
#include <cstring>

namespace ds = HK_DSDL::uavcan::protocol;

namespace {

const char TAG[] = "DroneCAN";
constexpr uint8_t PRIORITY_DNA = 16;
constexpr uint32_t TIMEOUT_DNA_MS = 1000;
constexpr uint8_t SEVERITY_ERROR = 3;
constexpr uint8_t SEVERITY_INFO = 6;
// Start value and prime of the 64-bit FNV-1a hash. Stored records depend on both, so a change
// would make every recorded device look unknown.
constexpr uint64_t FNV_OFFSET = 0xCBF29CE484222325ULL;
constexpr uint64_t FNV_PRIME = 0x100000001B3ULL;

// Records follow the 2-byte magic number, 7 bytes for each id counted from 0: node 10 starts at 2
// + 70 = 72. A new layout would misread existing tables unless MAGIC changed too.
uint16_t record_offset(uint8_t node_id)
{
    return uint16_t(2 + 7 * uint16_t(node_id));
}

} // namespace

HK_DroneCAN_DNA_Server::HK_DroneCAN_DNA_Server(HK_DroneCAN &node, Canard::Interface &iface,
                                               uint8_t driver_index)
    : _node(node), _allocation_pub(iface, PRIORITY_DNA, TIMEOUT_DNA_MS),
      _allocation_sub(&HK_DroneCAN_DNA_Server::allocation_cb, this, driver_index),
      _node_status_sub(&HK_DroneCAN_DNA_Server::node_status_cb, this, driver_index),
      _node_info_client(iface, &HK_DroneCAN_DNA_Server::node_info_cb, this, driver_index)
{
    _node_info_client.set_priority(PRIORITY_DNA);
    _node_info_client.set_timeout_ms(TIMEOUT_DNA_MS);
}

HK_DroneCAN_DNA_Server::~HK_DroneCAN_DNA_Server()
{
    // The semaphore is created in init(); if that never ran the pointer is null and the delete
    // does nothing.
    delete _table_sem;
}

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

bool HK_DroneCAN_DNA_Server::table_read(uint16_t offset, void *dst, uint16_t n)
{
    return _storage.read_block(dst, offset, n);
}

bool HK_DroneCAN_DNA_Server::table_write(uint16_t offset, const void *src, uint16_t n)
{
    return _storage.write_block(offset, src, n);
}

uint32_t HK_DroneCAN_DNA_Server::now_ms() const
{
    return HK_HAL::millis();
}

bool HK_DroneCAN_DNA_Server::logging_started() const
{
    const HK_Logger *logger = HK_Logger::get_singleton();
    return logger != nullptr && logger->logging_started();
}

// CRC-8 with polynomial 0x07, start value 0 and the high bit first. The single byte 0x01 shifts up
// to 0x80 in seven steps, and the eighth gives 0x07. Zero bytes alone give 0, which is why a
// cleared record needs its own test in is_valid_node_data_available().
uint8_t HK_DroneCAN_DNA_Server::crc8(const uint8_t *data, uint8_t n)
{
    uint8_t crc = 0;
    for (uint8_t i = 0; i < n; i++) {
        crc ^= data[i];
        for (uint8_t b = 0; b < 8; b++) {
            crc = (crc & 0x80U) != 0 ? uint8_t((crc << 1) ^ 0x07U) : uint8_t(crc << 1);
        }
    }
    return crc;
}

void HK_DroneCAN_DNA_Server::get_hash(NodeData &data, const uint8_t *unique_id, uint8_t size)
{
    uint64_t h = FNV_OFFSET;
    for (uint8_t i = 0; i < size; i++) {
        // FNV-1a order: XOR the byte in first, then multiply. The product wraps at 64 bits as the
        // hash requires.
        h ^= unique_id[i];
        h *= FNV_PRIME;
    }
    // Fold the top byte into the lowest one, which leaves a 56-bit value that still depends on all
    // 64 bits. The bytes are then stored lowest first.
    h = (h >> 56) ^ (h & 0x00FFFFFFFFFFFFFFULL);
    for (uint8_t i = 0; i < HASH_LEN; i++) {
        data.hwid_hash[i] = uint8_t(h >> (8 * i));
    }
    data.crc = crc8(data.hwid_hash, HASH_LEN);
}

bool HK_DroneCAN_DNA_Server::read_node_data(NodeData &data, uint8_t node_id)
{
    if (node_id > MAX_NODE_ID) {
        return false;
    }
    WITH_SEMAPHORE(_table_sem);
    if (!table_read(record_offset(node_id), &data, RECORD_SIZE)) {
        // The failure flag is kept after later accesses succeed, so a single failed read or write
        // goes on blocking arming. An id out of range returns before this and does not count as a
        // storage failure.
        _storage_failed = true;
        return false;
    }
    return true;
}

bool HK_DroneCAN_DNA_Server::write_node_data(const NodeData &data, uint8_t node_id)
{
    if (node_id > MAX_NODE_ID) {
        return false;
    }
    WITH_SEMAPHORE(_table_sem);
    if (!table_write(record_offset(node_id), &data, RECORD_SIZE)) {
        _storage_failed = true;
        return false;
    }
    return true;
}

bool HK_DroneCAN_DNA_Server::is_valid_node_data_available(uint8_t node_id)
{
    NodeData d{};
    if (!read_node_data(d, node_id)) {
        return false;
    }
    // A zeroed record means a free id, yet its checksum of 0 matches its zero hash. Without this
    // test every cleared id would load as occupied.
    bool zero = true;
    for (uint8_t b : d.hwid_hash) {
        zero = zero && b == 0;
    }
    return !zero && crc8(d.hwid_hash, HASH_LEN) == d.crc;
}

bool HK_DroneCAN_DNA_Server::add_node_id_for_unique_id(uint8_t node_id, const uint8_t *unique_id,
                                                       uint8_t size)
{
    NodeData d{};
    get_hash(d, unique_id, size);
    if (!write_node_data(d, node_id)) {
        // Remember which node could not be recorded, for the arming check. A later successful
        // write for the same id clears the mark again.
        if (node_id <= MAX_NODE_ID) {
            _add_failed_node = node_id;
        }
        return false;
    }
    set(_occupied, node_id);
    if (_add_failed_node == node_id) {
        _add_failed_node = 0;
    }
    return true;
}

void HK_DroneCAN_DNA_Server::free_node_id(uint8_t node_id)
{
    if (node_id > MAX_NODE_ID) {
        return;
    }
    // A free id is a record of zeros. The occupied bit is cleared even if the write fails;
    // _storage_failed then records the failure.
    const NodeData zero{};
    (void)write_node_data(zero, node_id);
    clear(_occupied, node_id);
}

uint8_t HK_DroneCAN_DNA_Server::get_node_id_for_unique_id(const uint8_t *unique_id, uint8_t size)
{
    NodeData want{};
    get_hash(want, unique_id, size);
    // Only occupied ids are compared, from the highest down, so if two records held the same hash
    // the higher id would win. NO_NODE means either that the device is unknown or that a record
    // could not be read.
    for (int id = MAX_NODE_ID; id >= 0; id--) {
        if (!is_node_id_occupied(uint8_t(id))) {
            continue;
        }
        NodeData d{};
        if (!read_node_data(d, uint8_t(id))) {
            return NO_NODE;
        }
        if (memcmp(d.hwid_hash, want.hwid_hash, HASH_LEN) == 0) {
            return uint8_t(id);
        }
    }
    return NO_NODE;
}

uint8_t HK_DroneCAN_DNA_Server::find_free_node_id(uint8_t preferred) const
{
    // The search goes up from the preferred id first and then down, and never returns 0. If 50 is
    // preferred and 50 and 51 are taken, the result is 52. With no valid preference it starts at
    // MAX_NODE_ID, so ids are handed out from the top.
    const uint8_t start = (preferred == 0 || preferred > MAX_NODE_ID) ? MAX_NODE_ID : preferred;
    for (uint8_t id = start; id <= MAX_NODE_ID; id++) {
        if (!is_node_id_occupied(id)) {
            return id;
        }
    }
    for (uint8_t id = start; id >= 1; id--) {
        if (!is_node_id_occupied(id)) {
            return id;
        }
    }
    return NO_NODE;
}

void HK_DroneCAN_DNA_Server::reset()
{
    _occupied = Mask{};
    const NodeData zero{};
    for (uint8_t id = 0; id <= MAX_NODE_ID; id++) {
        (void)write_node_data(zero, id);
    }
    // The magic number goes in after the records, low byte first. If a first reset is cut short,
    // the number is still absent and the next start resets the table again.
    const uint8_t magic[2] = {uint8_t(MAGIC & 0xFFU), uint8_t(MAGIC >> 8)};
    WITH_SEMAPHORE(_table_sem);
    if (!table_write(0, magic, sizeof(magic))) {
        _storage_failed = true;
    }
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

bool HK_DroneCAN_DNA_Server::init(const uint8_t *unique_id, uint8_t length, uint8_t own_node_id)
{
    // Created once and kept, so a repeated init() does not leak a semaphore.
    if (_table_sem == nullptr && hal.util != nullptr) {
        _table_sem = hal.util->new_semaphore();
    }
    // Rebuild the occupied set from storage. Records that are empty or have a wrong checksum are
    // left out, and their ids count as free.
    for (uint8_t id = 0; id <= MAX_NODE_ID; id++) {
        if (is_valid_node_data_available(id)) {
            set(_occupied, id);
        }
    }
    uint8_t magic[2] = {};
    bool read_ok;
    {
        WITH_SEMAPHORE(_table_sem);
        read_ok = table_read(0, magic, sizeof(magic));
    }
    if (!read_ok) {
        _storage_failed = true;
    }
    // No valid magic number means fresh storage or another layout, so what was just loaded is
    // discarded. The lock was released above because reset() takes it itself.
    if (uint16_t(magic[0] | (magic[1] << 8)) != MAGIC) {
        reset();
    }
    if (_node.check_and_reset_option(HK_DroneCAN::DNA_CLEAR_DATABASE)) {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "UC DNA database reset");
        reset();
    }
    const uint8_t recorded = get_node_id_for_unique_id(unique_id, length);
    // This covers a vehicle id that is not recorded as well as one recorded under another number.
    // If the table says 10 and the node now runs as 11, all records are wiped and the vehicle is
    // entered at 11. The flag allows this wipe once per run; later calls only add the record, so
    // ids given out meanwhile survive.
    if (recorded != own_node_id) {
        if (!_table_reset_this_run) {
            _table_reset_this_run = true;
            reset();
        }
        if (!add_node_id_for_unique_id(own_node_id, unique_id, length)) {
            return false;
        }
    }
    set(_seen, own_node_id);
    set(_verified, own_node_id);
    set(_healthy, own_node_id);
    // Set only after the vehicle's record is in place. The handlers compare against it to keep the
    // vehicle's id from being given away or freed.
    _self_node_id = own_node_id;
    return true;
}

// ---------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------

void HK_DroneCAN_DNA_Server::handle_allocation(const Canard::RxTransfer &transfer,
                                               const ds::dynamic_node_id::Allocation &msg)
{
    if (transfer.source_node_id != 0) {
        return; // only anonymous requests are served
    }
    const uint32_t now = now_ms();
    const uint32_t since = now - _last_alloc_msg_ms;
    // An exchange is open while bytes have been collected and the last part is recent enough.
    // During that time a first part from another device is ignored, so that two ids cannot mix.
    // The unsigned difference stays right when the millisecond counter wraps.
    if (_rcvd_unique_id_offset != 0 && since <= FOLLOWUP_TIMEOUT_MS) {
        if (msg.first_part_of_unique_id) {
            return;
        }
        HK_CANManager *m = HK_CANManager::get_singleton();
        if (m != nullptr) {
            m->log_text(HK_CANManager::LOG_DEBUG, TAG,
                        "TIME: %ld  -- Accepting Followup part! %u\n", long(now), unsigned(since));
        }
    } else {
        if (!msg.first_part_of_unique_id) {
            return;
        }
        _rcvd_unique_id_offset = 0;
        memset(_rcvd_unique_id, 0, sizeof(_rcvd_unique_id));
        HK_CANManager *m = HK_CANManager::get_singleton();
        if (m != nullptr) {
            m->log_text(HK_CANManager::LOG_DEBUG, TAG, "TIME: %ld  -- Accepting First part! %u\n",
                        long(now), unsigned(since));
        }
    }
    _last_alloc_msg_ms = now;
    // Checked before the copy, since the part's length comes from the bus and the buffer holds
    // UNIQUE_ID_LEN bytes.
    if (uint16_t(_rcvd_unique_id_offset) + msg.unique_id.len > UNIQUE_ID_LEN) {
        _rcvd_unique_id_offset = 0; // too long: the exchange is dropped
        return;
    }
    memcpy(&_rcvd_unique_id[_rcvd_unique_id_offset], msg.unique_id.data, msg.unique_id.len);
    _rcvd_unique_id_offset = uint8_t(_rcvd_unique_id_offset + msg.unique_id.len);

    // Each part is answered with all bytes collected so far, by which a device recognises its own
    // exchange and sends the next part. With parts of 6, 6 and 4 bytes the answers carry 6 and 12
    // bytes with node id 0, then 16 bytes with the final id.
    ds::dynamic_node_id::Allocation rsp{};
    rsp.node_id = 0;
    rsp.first_part_of_unique_id = false;
    memcpy(rsp.unique_id.data, _rcvd_unique_id, _rcvd_unique_id_offset);
    rsp.unique_id.len = _rcvd_unique_id_offset;

    if (_rcvd_unique_id_offset == UNIQUE_ID_LEN) {
        // A known device gets its earlier id back. Only an unknown one takes a free id, near the
        // one it asked for, and that id is sent only after it has been stored.
        uint8_t id = get_node_id_for_unique_id(_rcvd_unique_id, UNIQUE_ID_LEN);
        if (id == _self_node_id) {
            // A device presenting the vehicle's own unique id must not be
            // given the vehicle's id (two nodes would share it): no id.
            id = 0;
        } else if (id == NO_NODE) {
            id = find_free_node_id(msg.node_id);
            if (id == NO_NODE) {
                HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "UC Node Alloc Failed!");
                id = 0;
            } else if (!add_node_id_for_unique_id(id, _rcvd_unique_id, UNIQUE_ID_LEN)) {
                id = 0;
            }
        }
        rsp.node_id = id;
        // The exchange is over, so the next request has to begin with a first part.
        _rcvd_unique_id_offset = 0;
    }
    (void)_allocation_pub.broadcast(rsp);
}

// ---------------------------------------------------------------------------
// Status, information and verification
// ---------------------------------------------------------------------------

void HK_DroneCAN_DNA_Server::request_node_info(uint8_t node_id)
{
    const ds::GetNodeInfo::Request req{};
    (void)_node_info_client.request(node_id, req);
}

void HK_DroneCAN_DNA_Server::handle_node_status(const Canard::RxTransfer &transfer,
                                                const ds::NodeStatus &msg)
{
    const uint8_t id = transfer.source_node_id;
    // Id 0 marks an anonymous sender, which has no record to check.
    if (id == 0 || id > MAX_NODE_ID) {
        return;
    }
    if (msg.health == ds::NodeStatus::HEALTH_OK ||
        _node.option_is_set(HK_DroneCAN::DNA_IGNORE_UNHEALTHY_NODE)) {
        set(_healthy, id);
        // The mark holds only the latest unhealthy node. It goes once the healthy and verified
        // sets match, so one node's recovery does not hide another verified node that is still
        // unhealthy.
        if (equal(_healthy, _verified)) {
            _unhealthy_node = 0;
        }
    } else {
        _unhealthy_node = id;
        clear(_healthy, id);
    }
    // This asks again on each status message until the node is verified, so a lost answer needs no
    // retry of its own.
    if (!is_node_id_verified(id)) {
        request_node_info(id);
    }
    set(_seen, id);
}

void HK_DroneCAN_DNA_Server::write_cand(uint8_t node_id, const ds::GetNodeInfo::Response &rsp)
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    uint64_t uid1 = 0, uid2 = 0;
    // Pack the 16 id bytes into two 64-bit numbers with the lowest byte first: byte 0 is the low
    // byte of UID1, byte 8 that of UID2.
    for (int i = 7; i >= 0; i--) {
        uid1 = (uid1 << 8) | rsp.hardware_version.unique_id[i];
        uid2 = (uid2 << 8) | rsp.hardware_version.unique_id[8 + i];
    }
    char name[65] = {};
    // At most 64 characters are copied into 65 zeroed bytes, so the name always ends in a null.
    memcpy(name, rsp.name.data, rsp.name.len < 64 ? rsp.name.len : 64);
    logger->Write("CAND", "TimeUS,NodeId,UID1,UID2,Name,Major,Minor,Version", "s#------",
                  "F-------", "QBQQZBBI", HK_HAL::micros64(), node_id, uid1, uid2, name,
                  rsp.software_version.major, rsp.software_version.minor,
                  rsp.software_version.vcs_commit);
}

void HK_DroneCAN_DNA_Server::flag_duplicate(uint8_t node_id, const ds::GetNodeInfo::Response &rsp)
{
    if (_node.option_is_set(HK_DroneCAN::DNA_IGNORE_DUPLICATE_NODE)) {
        return;
    }
    _duplicate_node = node_id;
    // The name is cut to NAME_LEN, and the terminator is needed because prearm_check() prints it
    // as a string.
    const uint8_t n = rsp.name.len < NAME_LEN ? rsp.name.len : NAME_LEN;
    memcpy(_duplicate_name, rsp.name.data, n);
    _duplicate_name[n] = '\0';
}

void HK_DroneCAN_DNA_Server::handle_node_info(const Canard::RxTransfer &transfer,
                                              const ds::GetNodeInfo::Response &rsp)
{
    const uint8_t id = transfer.source_node_id;
    if (id > MAX_NODE_ID) {
        return;
    }
    // The id is marked only when logging runs, so a node that answers earlier is still written
    // once a log starts.
    if (!test(_logged, id) && logging_started()) {
        set(_logged, id);
        write_cand(id, rsp);
    }
    const uint8_t *uid = rsp.hardware_version.unique_id;
    // For an id in use the answer must match its record. A mismatch leaves the record as it is and
    // flags the newcomer, so the first holder keeps the id.
    if (is_node_id_occupied(id)) {
        if (get_node_id_for_unique_id(uid, UNIQUE_ID_LEN) == id) {
            set(_verified, id);
            if (_curr_verifying_node == id) {
                _node_verified = true;
            }
            if (_duplicate_node == id) {
                _duplicate_node = 0; // it answers with its own id again
            }
        } else {
            flag_duplicate(id, rsp);
        }
        return;
    }
    // The device moved to an id nobody holds: its old record goes. A node
    // answering with the vehicle's own unique id has not moved: it is a
    // duplicate, and the vehicle's own record stays.
    const uint8_t old = get_node_id_for_unique_id(uid, UNIQUE_ID_LEN);
    if (old == _self_node_id) {
        flag_duplicate(id, rsp);
        return;
    }
    if (_duplicate_node == id) {
        _duplicate_node = 0; // it no longer presents the vehicle's id
    }
    if (old != NO_NODE) {
        // The old record has to go before the new one is added, or one device would hold two ids
        // and the lookup might return the wrong one.
        free_node_id(old);
    }
    if (add_node_id_for_unique_id(id, uid, UNIQUE_ID_LEN)) {
        set(_verified, id);
        if (_curr_verifying_node == id) {
            _node_verified = true;
        }
    }
}

void HK_DroneCAN_DNA_Server::verify_nodes()
{
    const uint32_t now = now_ms();
    if (now - _last_verification_ms < VERIFY_PERIOD_MS) {
        return;
    }
    _last_verification_ms = now;
    const bool logging = logging_started();
    if (logging && !_was_logging) {
        _logged = Mask{}; // each log gets its own CAND records
    }
    _was_logging = logging;

    // Judge the node asked in the previous pass. If no matching answer came since, it loses its
    // verified bit, and its next NodeStatus triggers a new request. The vehicle does not query
    // itself, so its own id counts as verified.
    if (_curr_verifying_node == _self_node_id) {
        _node_verified = true;
    } else if (!_node_verified) {
        clear(_verified, _curr_verifying_node);
    }
    // Step to the next seen node, wrapping from MAX_NODE_ID to 0 and skipping 0 and the vehicle.
    // The limit on tries ends the loop after one full turn when no other node has been seen.
    for (uint8_t tries = 0; tries < MAX_NODE_ID + 1; tries++) {
        _curr_verifying_node = uint8_t((_curr_verifying_node + 1) % (MAX_NODE_ID + 1));
        if (_curr_verifying_node != 0 && _curr_verifying_node != _self_node_id &&
            is_node_seen(_curr_verifying_node)) {
            break;
        }
    }
    if (is_node_id_occupied(_curr_verifying_node) && _curr_verifying_node != _self_node_id) {
        request_node_info(_curr_verifying_node);
        // Cleared until handle_node_info() confirms the id; the next pass reads the result.
        _node_verified = false;
    }
}

bool HK_DroneCAN_DNA_Server::prearm_check(char *buffer, size_t length) const
{
    // The first failure found is the one reported, with storage ahead of the rest because the
    // other checks rely on the table. The two ignore options are read here again, so setting one
    // lifts a block that was flagged earlier.
    if (_storage_failed) {
        snprintf(buffer, length, "Failed to access storage!");
        return false;
    }
    if (_add_failed_node != 0) {
        snprintf(buffer, length, "Failed to add Node %d!", int(_add_failed_node));
        return false;
    }
    if (_duplicate_node != 0 && !_node.option_is_set(HK_DroneCAN::DNA_IGNORE_DUPLICATE_NODE)) {
        snprintf(buffer, length, "Duplicate Node %s../%d!", _duplicate_name, int(_duplicate_node));
        return false;
    }
    if (_unhealthy_node != 0 && !_node.option_is_set(HK_DroneCAN::DNA_IGNORE_UNHEALTHY_NODE)) {
        snprintf(buffer, length, "Node %d unhealthy!", int(_unhealthy_node));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------

void HK_DroneCAN_DNA_Server::allocation_cb(void *ctx, const Canard::RxTransfer &t,
                                           const ds::dynamic_node_id::Allocation &msg)
{
    // The context is the server itself, passed as this in the constructor.
    static_cast<HK_DroneCAN_DNA_Server *>(ctx)->handle_allocation(t, msg);
}

void HK_DroneCAN_DNA_Server::node_status_cb(void *ctx, const Canard::RxTransfer &t,
                                            const ds::NodeStatus &msg)
{
    static_cast<HK_DroneCAN_DNA_Server *>(ctx)->handle_node_status(t, msg);
}

void HK_DroneCAN_DNA_Server::node_info_cb(void *ctx, const Canard::RxTransfer &t,
                                          const ds::GetNodeInfo::Response &rsp)
{
    static_cast<HK_DroneCAN_DNA_Server *>(ctx)->handle_node_info(t, rsp);
}
