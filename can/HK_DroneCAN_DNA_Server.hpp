#pragma once
// HK_DroneCAN_DNA_Server: hands node ids to DroneCAN devices that ask for
// one (dynamic node-id allocation, single-server form), remembers in a
// persistent node table which device (by the hash of its 16-byte unique id)
// holds which id, checks that the nodes on the bus are those recorded, and
// reports to the arming checks what stops the vehicle from arming.
//
// Node table (storage area StorageCANDNA, 884 of its 1024 bytes used):
//   0            magic 0xAC01, little-endian
//   2 + 7n       node n (0..125): 6 bytes of the unique id's hash, zeros when free
//   8 + 7n       CRC-8 (polynomial 0x07, initial 0) of those 6 bytes
// A record is valid when its CRC matches and its hash is not all zero. The
// hash is the 64-bit FNV-1a of the id, folded as (h >> 56) ^ (h & 2^56-1),
// its bytes 0..5 least significant first.
//
// What blocks arming is kept until it is resolved, each on its own: a
// storage failure for the rest of the run; a failed record of an id until
// that id is recorded; a duplicate until that id answers with the unique
// id recorded for it; an unhealthy node until every verified node reports
// healthy. The check reports the first of these, in that order.
//
// Threads: init() on the main thread during the node's start-up; the
// receive callbacks and verify_nodes() on the node thread; prearm_check()
// on the main thread (reads single words). Table reads and writes take the
// table lock.

#include "hal/Semaphore.hpp"
#include "platform/dronecan/CanardPublisher.hpp"
#include "platform/dronecan/CanardService.hpp"
#include "platform/dronecan/CanardSubscriber.hpp"
#include "storage/StorageManager.hpp"

#include "dronecan/uavcan/protocol/GetNodeInfo.hpp"
#include "dronecan/uavcan/protocol/NodeStatus.hpp"
#include "dronecan/uavcan/protocol/dynamic_node_id/Allocation.hpp"

#include <cstddef>
#include <cstdint>

class HK_DroneCAN;

class HK_DroneCAN_DNA_Server {
public:
    static constexpr uint8_t MAX_NODE_ID = 125;
    static constexpr uint8_t NO_NODE = 255;
    static constexpr uint16_t MAGIC = 0xAC01;
    static constexpr uint8_t UNIQUE_ID_LEN = 16;
    static constexpr uint8_t HASH_LEN = 6;
    static constexpr uint16_t RECORD_SIZE = 7;
    static constexpr uint16_t TABLE_SIZE = 2 + RECORD_SIZE * (MAX_NODE_ID + 1);
    static constexpr uint32_t FOLLOWUP_TIMEOUT_MS = 500;
    static constexpr uint32_t VERIFY_PERIOD_MS = 5000;
    static constexpr uint8_t NAME_LEN = 15;

    // One node's record: the hash and its CRC.
    struct NodeData {
        uint8_t hwid_hash[HASH_LEN];
        uint8_t crc;
    };

    // node gives the options and the log; iface is its transport; both
    // borrowed and outliving the server.
    HK_DroneCAN_DNA_Server(HK_DroneCAN &node, Canard::Interface &iface, uint8_t driver_index);
    virtual ~HK_DroneCAN_DNA_Server();
    HK_DroneCAN_DNA_Server(const HK_DroneCAN_DNA_Server &) = delete;
    HK_DroneCAN_DNA_Server &operator=(const HK_DroneCAN_DNA_Server &) = delete;

    // Loads the table (reset on a bad magic or option bit 0) and records
    // the own unique id (length bytes, at most 16) under own_node_id;
    // false when that record cannot be written.
    bool init(const uint8_t *unique_id, uint8_t length, uint8_t own_node_id);

    // Receive callbacks (node thread).
    void handle_allocation(const Canard::RxTransfer &transfer,
                           const HK_DSDL::uavcan::protocol::dynamic_node_id::Allocation &msg);
    void handle_node_status(const Canard::RxTransfer &transfer,
                            const HK_DSDL::uavcan::protocol::NodeStatus &msg);
    void handle_node_info(const Canard::RxTransfer &transfer,
                          const HK_DSDL::uavcan::protocol::GetNodeInfo::Response &rsp);

    // Every pass of the node thread; acts at most every 5000 ms.
    void verify_nodes();

    // True when arming may go on; otherwise the reason in buffer.
    bool prearm_check(char *buffer, size_t length) const;

    // Table operations. Writes fail (false) for ids above 125 and on a
    // storage failure, which is then kept for the run.
    bool read_node_data(NodeData &data, uint8_t node_id);
    bool write_node_data(const NodeData &data, uint8_t node_id);
    bool is_valid_node_data_available(uint8_t node_id);
    bool add_node_id_for_unique_id(uint8_t node_id, const uint8_t *unique_id, uint8_t size);
    void free_node_id(uint8_t node_id);
    // The id recorded for the unique id (scanned from 125 down), or 255.
    uint8_t get_node_id_for_unique_id(const uint8_t *unique_id, uint8_t size);
    // The preferred id, or 125 for 0, upwards to 125, then downwards to
    // 1; 255 when all are taken.
    uint8_t find_free_node_id(uint8_t preferred) const;
    void reset();

    bool is_node_id_occupied(uint8_t id) const { return test(_occupied, id); }
    bool is_node_id_verified(uint8_t id) const { return test(_verified, id); }
    bool is_node_seen(uint8_t id) const { return test(_seen, id); }
    bool is_node_healthy(uint8_t id) const { return test(_healthy, id); }

    // The table's hash of a unique id (6 bytes) and a record's CRC-8.
    static void get_hash(NodeData &data, const uint8_t *unique_id, uint8_t size);
    static uint8_t crc8(const uint8_t *data, uint8_t n);

protected:
    // The table's bytes; tests make them fail.
    virtual bool table_read(uint16_t offset, void *dst, uint16_t n);
    virtual bool table_write(uint16_t offset, const void *src, uint16_t n);
    virtual uint32_t now_ms() const;
    // Whether a log is being written (CAND records go to it).
    virtual bool logging_started() const;

private:
    struct Mask {
        uint32_t w[4];
    };
    static bool test(const Mask &m, uint8_t id)
    {
        return id <= MAX_NODE_ID && (m.w[id / 32] & (1U << (id % 32))) != 0;
    }
    static void set(Mask &m, uint8_t id)
    {
        if (id <= MAX_NODE_ID) {
            m.w[id / 32] |= 1U << (id % 32);
        }
    }
    static void clear(Mask &m, uint8_t id)
    {
        if (id <= MAX_NODE_ID) {
            m.w[id / 32] &= ~(1U << (id % 32));
        }
    }
    static bool equal(const Mask &a, const Mask &b)
    {
        return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
    }

    void write_cand(uint8_t node_id, const HK_DSDL::uavcan::protocol::GetNodeInfo::Response &rsp);
    void request_node_info(uint8_t node_id);
    // Records node_id as a duplicate (unless option bit 1 ignores them),
    // with the first NAME_LEN characters of its name.
    void flag_duplicate(uint8_t node_id,
                        const HK_DSDL::uavcan::protocol::GetNodeInfo::Response &rsp);

    static void allocation_cb(void *ctx, const Canard::RxTransfer &t,
                              const HK_DSDL::uavcan::protocol::dynamic_node_id::Allocation &msg);
    static void node_status_cb(void *ctx, const Canard::RxTransfer &t,
                               const HK_DSDL::uavcan::protocol::NodeStatus &msg);
    static void node_info_cb(void *ctx, const Canard::RxTransfer &t,
                             const HK_DSDL::uavcan::protocol::GetNodeInfo::Response &rsp);

    HK_DroneCAN &_node;
    StorageAccess _storage{StorageManager::StorageCANDNA};
    HK_HAL::Semaphore *_table_sem = nullptr;

    Mask _occupied{};
    Mask _verified{};
    Mask _seen{};
    Mask _healthy{};
    Mask _logged{};

    uint32_t _last_verification_ms = 0;
    uint8_t _curr_verifying_node = 0;
    bool _node_verified = false;
    uint8_t _self_node_id = 0;
    bool _was_logging = false;
    bool _table_reset_this_run = false;

    // What blocks arming, each kept until resolved.
    bool _storage_failed = false;
    uint8_t _add_failed_node = 0; // 0: none
    uint8_t _duplicate_node = 0;  // 0: none
    char _duplicate_name[NAME_LEN + 1] = {};
    uint8_t _unhealthy_node = 0; // 0: none

    uint8_t _rcvd_unique_id[UNIQUE_ID_LEN] = {};
    uint8_t _rcvd_unique_id_offset = 0;
    uint32_t _last_alloc_msg_ms = 0;

    Canard::Publisher<HK_DSDL::uavcan::protocol::dynamic_node_id::Allocation> _allocation_pub;
    Canard::Subscriber<HK_DSDL::uavcan::protocol::dynamic_node_id::Allocation> _allocation_sub;
    Canard::Subscriber<HK_DSDL::uavcan::protocol::NodeStatus> _node_status_sub;
    Canard::Client<HK_DSDL::uavcan::protocol::GetNodeInfo> _node_info_client;
};
