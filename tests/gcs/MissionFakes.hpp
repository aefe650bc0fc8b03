/*
 * Three stores keep mission items, rally points and fence items in vectors and answer the store
 * interfaces from them. A test seeds the public fields, hands a store to the code under test
 * through its interface, then reads the same fields back to see what was asked. In the mission and
 * rally stores the vector index is the sequence number, so range checks compare against the
 * vector's size. Switches such as refuse_clear, refuse_write and guided_answer make a store
 * decline, and the counters show whether a call arrived.
 */
#pragma once
// Stores for the item transfer tests: lists in memory that record what the
// transfer asks of them and answer as a real store would (results by the
// MAVLink mission protocol's numbering).

#include "gcs/GCS_FenceStore.hpp"
#include "gcs/GCS_MissionStore.hpp"
#include "gcs/GCS_RallyStore.hpp"

#include <vector>

namespace gcs_test {

// A mission: item 0 is home and always there.
class FakeMissionStore : public GCS_MissionStore {
public:
    // The value-initialised item has sequence 0 and zero coordinates; 16 is the MAVLink waypoint
    // command. num_commands() therefore starts at 1, the same count clear() leaves behind.
    FakeMissionStore()
    {
        mavlink_mission_item_int_t home{};
        home.command = 16;
        items.push_back(home);
    }
    std::vector<mavlink_mission_item_int_t> items;
    // Home counts towards the limit: with 308, append_item accepts 307 more items and refuses the
    // next with MAV_MISSION_ERROR.
    uint16_t capacity = 308;
    uint16_t current = 65535;
    bool refuse_clear = false; // armed with the mission running
    uint8_t guided_answer = 0; // result of a guided request
    int guided_calls = 0;

    uint16_t num_commands() const override { return uint16_t(items.size()); }
    uint16_t num_commands_max() const override { return capacity; }
    uint16_t current_index() const override { return current; }
    bool get_item(uint16_t seq, mavlink_mission_item_int_t &item) const override
    {
        if (seq >= items.size()) {
            return false;
        }
        item = items[seq];
        return true;
    }
    // Replacing never grows the list. With 3 items, seq 2 is the last one accepted and seq 3 is an
    // error, even though it would be the next free place.
    MAV_MISSION_RESULT replace_item(const mavlink_mission_item_int_t &item) override
    {
        if (item.seq >= items.size()) {
            return MAV_MISSION_ERROR;
        }
        items[item.seq] = item;
        return MAV_MISSION_ACCEPTED;
    }
    // The item lands at the end whatever its own seq says, so the caller must append in sequence
    // order for index and seq to agree.
    MAV_MISSION_RESULT append_item(const mavlink_mission_item_int_t &item) override
    {
        if (items.size() >= capacity) {
            return MAV_MISSION_ERROR;
        }
        items.push_back(item);
        return MAV_MISSION_ACCEPTED;
    }
    bool clear() override
    {
        if (refuse_clear) {
            return false;
        }
        // Shrinking to one keeps home at index 0. A refusal returns before this, leaving the list
        // as it was.
        items.resize(1);
        return true;
    }
    bool clear_refused() const override { return refuse_clear; }
    void truncate(uint16_t n) override
    {
        // Without this test a larger n would make resize pad the list with zeroed items.
        if (n < items.size()) {
            items.resize(n);
        }
    }
    bool set_current(uint16_t seq) override
    {
        if (seq >= items.size()) {
            return false;
        }
        current = seq;
        return true;
    }
    uint8_t mission_state() const override { return 2; }
    MAV_MISSION_RESULT item_to_item_int(const mavlink_mission_item_t &in,
                                        mavlink_mission_item_int_t &out) const override
    {
        // Degrees within the globe, as the real conversion demands.
        if (!(in.x >= -90.0f && in.x <= 90.0f)) {
            // The range test is negated so that NaN ends here too: comparisons with NaN are false,
            // while a plain "less than or greater than" test would let it through.
            return MAV_MISSION_INVALID_PARAM5_X;
        }
        if (!(in.y >= -180.0f && in.y <= 180.0f)) {
            return MAV_MISSION_INVALID_PARAM6_Y;
        }
        // Zeroed first, so a field not copied below, such as param2, reads 0 and not what the
        // caller's object held before.
        out = mavlink_mission_item_int_t{};
        out.seq = in.seq;
        out.command = in.command;
        out.frame = in.frame;
        out.current = in.current;
        out.mission_type = in.mission_type;
        out.param1 = in.param1;
        // Widened to double before scaling: near 355000000 (35.5 degrees) a float can only step by
        // 32. The cast drops any fraction towards zero, and the largest longitude, 1800000000,
        // still fits an int32_t.
        out.x = int32_t(double(in.x) * 1e7);
        out.y = int32_t(double(in.y) * 1e7);
        out.z = in.z;
        return MAV_MISSION_ACCEPTED;
    }
    MAV_MISSION_RESULT item_int_to_item(const mavlink_mission_item_int_t &in,
                                        mavlink_mission_item_t &out) const override
    {
        out = mavlink_mission_item_t{};
        out.target_system = in.target_system;
        out.target_component = in.target_component;
        out.seq = in.seq;
        out.command = in.command;
        out.frame = in.frame;
        out.current = in.current;
        out.autocontinue = in.autocontinue;
        out.mission_type = in.mission_type;
        // Scaled in double, but the result is a float, so an item converted there and back can
        // differ in its last digits.
        out.x = float(double(in.x) * 1e-7);
        out.y = float(double(in.y) * 1e-7);
        out.z = in.z;
        return MAV_MISSION_ACCEPTED;
    }
    MAV_MISSION_RESULT guided_request(const mavlink_mission_item_int_t &item) override
    {
        (void)item;
        guided_calls++;
        // The byte goes out as the result code, so a test can pick any answer; the default 0 is
        // MAV_MISSION_ACCEPTED. The item itself is not kept, just counted.
        return MAV_MISSION_RESULT(guided_answer);
    }
};

// Rally points as items (command 5100), capacity 30.
class FakeRallyStore : public GCS_RallyStore {
public:
    std::vector<mavlink_mission_item_int_t> points;
    uint16_t capacity = 30;
    int logged = 0;

    uint16_t count() const override { return uint16_t(points.size()); }
    uint16_t max_items() const override { return capacity; }
    MAV_MISSION_RESULT get_item(uint16_t seq, mavlink_mission_item_int_t &item) const override
    {
        if (seq >= points.size()) {
            // Reading past the end gives a different code from replacing past the end, which
            // answers MAV_MISSION_ERROR.
            return MAV_MISSION_INVALID_SEQUENCE;
        }
        item = points[seq];
        return MAV_MISSION_ACCEPTED;
    }
    MAV_MISSION_RESULT replace_item(const mavlink_mission_item_int_t &item) override
    {
        // The command is judged before the index, so a foreign command with a bad seq answers
        // MAV_MISSION_UNSUPPORTED.
        if (item.command != 5100) {
            return MAV_MISSION_UNSUPPORTED;
        }
        if (item.seq >= points.size()) {
            return MAV_MISSION_ERROR;
        }
        points[item.seq] = item;
        return MAV_MISSION_ACCEPTED;
    }
    MAV_MISSION_RESULT append_item(const mavlink_mission_item_int_t &item) override
    {
        if (item.command != 5100) {
            return MAV_MISSION_UNSUPPORTED;
        }
        points.push_back(item);
        return MAV_MISSION_ACCEPTED;
    }
    bool get_point(uint8_t i, mavlink_rally_point_t &p) const override
    {
        if (i >= points.size()) {
            return false;
        }
        p.lat = points[i].x;
        p.lng = points[i].y;
        // The cast drops the fraction: a z of 12.7 is given as 12. p.idx is not filled in.
        p.alt = int16_t(points[i].z);
        return true;
    }
    bool set_point(const mavlink_rally_point_t &p) override
    {
        if (p.idx >= points.size()) {
            return false;
        }
        // Only the position changes; the command, frame and other fields of the stored item stay.
        points[p.idx].x = p.lat;
        points[p.idx].y = p.lng;
        points[p.idx].z = p.alt;
        return true;
    }
    void truncate(uint16_t n) override
    {
        if (n < points.size()) {
            points.resize(n);
        }
    }
    void log_points() override { logged++; }
};

// A fence list; counts reads and keeps what the last write gave.
class FakeFenceStore : public GCS_FenceStore {
public:
    std::vector<GCS_FenceItem> items;
    std::vector<GCS_FenceItem> written;
    int writes = 0;
    // Mutable because get_item is const yet has to count.
    mutable int reads = 0;
    bool refuse_write = false;

    bool get_item(uint16_t i, GCS_FenceItem &item) const override
    {
        // Counted before the range check, so a failed read counts as well.
        reads++;
        if (i >= items.size()) {
            return false;
        }
        item = items[i];
        return true;
    }
    bool write_fence(const GCS_FenceItem *new_items, uint16_t count) override
    {
        if (refuse_write) {
            return false;
        }
        writes++;
        // The write replaces the whole list, and a count of 0 empties it. The copy in written
        // stays as given even if a test changes items afterwards.
        written.assign(new_items, new_items + count);
        items = written;
        return true;
    }
    uint16_t max_items() const override { return 52; }
    uint16_t num_stored_items() const override { return uint16_t(items.size()); }
    void handle_msg(GCS_MAVLINK &link, const mavlink_message_t &msg) override
    {
        (void)link;
        (void)msg;
    }
};

} // namespace gcs_test
