// HK_Param: the parameter record list in storage area 0, loading, the save
// queue and the conversion of values stored under old layouts.
//
// Area layout: "KH", revision 6, one unchecked byte, then records packed
// from offset 4, each a little-endian 32-bit header word (key bits 0-7,
// type bits 8-12, key bit 8 in bit 13, group element bits 14-31) and the
// value bytes, ended by a header word that is a sentinel.
#include "core/param/HK_Param.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/WithSemaphore.hpp"

#include <cmath>
#include <cstring>

StorageAccess HK_Param::_storage(StorageManager::StorageParam);
// Offset of the word that ends the list. scan(), load_all() and erase_all() set it, an append
// moves it, and commit_locked() uses it to find how far the list reaches.
uint16_t HK_Param::_sentinal_offset = 0;
// Offset of the record whose type byte is held back, or 0 for none. Zero is free for this use
// because records start at offset 4.
uint16_t HK_Param::_pending_ofs = 0;
// The real type byte of that record, while the store holds 0xFF in its place.
uint8_t HK_Param::_pending_byte = 0;
// Set when an append finds no room or no end marker. Within this file only erase_all() clears it.
bool HK_Param::_eeprom_full = false;
bool HK_Param::_registered_save_handler = false;
ObjectBuffer_TS<HK_Param::SaveEntry, HK_ParamLock> &HK_Param::save_queue()
{
    // Built on first use, so a save made during static construction still finds a queue.
    static ObjectBuffer_TS<SaveEntry, HK_ParamLock> queue(SAVE_QUEUE_SIZE);
    return queue;
}

namespace {
constexpr uint16_t NOT_FOUND_OFFSET = 0xFFFF; // scan ran off the end of the area
constexpr uint32_t FLUSH_ROUNDS = 200;        // of 10 ms: flush() waits at most 2 s
constexpr uint16_t FLUSH_ROUND_MS = 10;
// Below this relative difference a float is taken to equal its default.
constexpr float DEFAULT_TOLERANCE = 1e-4f;

// Relies on the four scalar types having consecutive enum values. Vectors and groups fall outside
// the range and are never converted through float.
bool scalar_type(uint8_t type)
{
    return type >= HK_PARAM_INT8 && type <= HK_PARAM_FLOAT;
}
} // namespace

// ---------------------------------------------------------------- record words

uint32_t HK_Param::Param_header::encode() const
{
    // Each field is masked to its width so it cannot spill into its neighbour. Key 0x105, type 3,
    // element 2 gives 0x05 + 0x300 + 0x2000 + 0x8000 = 0xA305.
    return uint32_t(key & 0xFF) | (uint32_t(type & 0x1F) << 8) | (uint32_t((key >> 8) & 1) << 13) |
           (uint32_t(group_element & 0x3FFFF) << 14);
}

HK_Param::Param_header HK_Param::Param_header::decode(uint32_t word)
{
    Param_header h;
    h.key = uint16_t((word & 0xFF) | (((word >> 13) & 1) << 8));
    h.type = uint8_t((word >> 8) & 0x1F);
    // The shift leaves exactly 18 bits, so no mask is needed.
    h.group_element = word >> 14;
    return h;
}

bool HK_Param::Param_header::is_sentinel() const
{
    // A blank area, all zeros or all ones, must end the list just as a written marker does.
    // Otherwise a walk would run on through unused storage.
    const uint32_t word = encode();
    return type == SENTINEL_TYPE || key == KEY_SENTINEL || word == 0 || word == 0xFFFFFFFFu;
}

HK_Param::Param_header HK_Param::header_of(const VarRef &ref)
{
    Param_header h;
    h.key = ref.info->key;
    h.type = ref.type;
    h.group_element = ref.group_element;
    return h;
}

// ---------------------------------------------------------------- header and scan

void HK_Param::setup()
{
    uint8_t hdr[HEADER_SIZE] = {};
    // scan() and load_all() start at offset 4 without looking at these bytes, so this has to run
    // before them. A failed read or another revision discards the stored list, since its records
    // cannot be relied on to follow this layout.
    if (!_storage.read_block(hdr, 0, sizeof(hdr)) || hdr[0] != 'K' || hdr[1] != 'H' ||
        hdr[2] != STORAGE_REVISION) {
        erase_all();
    }
}

void HK_Param::erase_all()
{
    // Header and end marker share the first 8-byte line of the store, so
    // they reach flash together.
    const uint8_t hdr[HEADER_SIZE] = {'K', 'H', STORAGE_REVISION, 0};
    (void)_storage.write_block(0, hdr, sizeof(hdr));
    (void)_storage.write_uint32(HEADER_SIZE, SENTINEL_WORD);
    _sentinal_offset = HEADER_SIZE;
    // A held-back byte from the old list would otherwise be patched into the new one by
    // read_word() and later written there by commit_locked().
    _pending_ofs = 0;
    _eeprom_full = false;
}

// Reads a header word as the running program should see it. For the held-back record the real type
// byte replaces the stored 0xFF. Without this, scan() would take that record for the end of the
// list and the next append would overwrite it.
uint32_t HK_Param::read_word(uint16_t ofs)
{
    uint32_t word = _storage.read_uint32(ofs);
    if (_pending_ofs != 0 && ofs == _pending_ofs) {
        word = (word & ~PENDING_MASK) | (uint32_t(_pending_byte) << PENDING_SHIFT);
    }
    return word;
}

// Walks the list for an exact header match and has three outcomes: true with the record's offset,
// false with the end marker's offset (where a new record goes), or false with NOT_FOUND_OFFSET
// when no marker exists. Type is part of the match, so a value stored as int8 is not found when
// sought as int16.
bool HK_Param::scan(const Param_header &target, uint16_t *pofs)
{
    const uint32_t wanted = target.encode();
    const uint16_t size = _storage.size();
    // Kept in 32 bits so that adding a record's length near the top of a large area cannot wrap
    // round to its start.
    uint32_t ofs = HEADER_SIZE;
    // A header word must fit whole in the area.
    while (ofs + HEADER_SIZE <= size) {
        const uint32_t word = read_word(uint16_t(ofs));
        if (word == wanted) {
            *pofs = uint16_t(ofs);
            return true;
        }
        const Param_header h = Param_header::decode(word);
        if (h.is_sentinel()) {
            _sentinal_offset = uint16_t(ofs);
            *pofs = uint16_t(ofs);
            return false;
        }
        // Records are packed without padding: an int16 record at offset 4 puts the next header at
        // 4 + 4 + 2 = 10.
        ofs += HEADER_SIZE + type_size(hk_var_type(h.type));
    }
    *pofs = NOT_FOUND_OFFSET;
    return false;
}

// ---------------------------------------------------------------- record to variable

bool HK_Param::find_group_by_header(const Param_header &phdr, void **ptr,
                                    const GroupInfo *group_info, void *base, uint32_t group_base,
                                    uint8_t shift)
{
    // Rebuilds each entry's element number on the way down and compares it with the record's. Each
    // nested level adds 6 to shift and descent stops at 12, so the three levels fit the header's
    // 18-bit element field. *ptr is written only on a match.
    for (uint8_t i = 0; group_info[i].type != HK_PARAM_NONE; i++) {
        const GroupInfo &e = group_info[i];
        const uint32_t elem = group_id(e, group_base, shift);
        if (e.type == HK_PARAM_GROUP) {
            const GroupInfo *sub = group_table(e.def, e.flags);
            void *obj = nested_object(base, e);
            // A nested object that does not exist yet is passed over. Its records stay in storage,
            // and load_object_from_eeprom() can load them once it exists.
            if (sub != nullptr && obj != nullptr && shift < 12 &&
                find_group_by_header(phdr, ptr, sub, obj, elem, uint8_t(shift + 6))) {
                return true;
            }
            continue;
        }
        // The type must agree too, or a record of another width would be copied over the variable
        // and its neighbours.
        if (elem == phdr.group_element && e.type == phdr.type) {
            *ptr = static_cast<char *>(base) + e.offset;
            return true;
        }
    }
    return false;
}

const HK_Param::Info *HK_Param::find_by_header(const Param_header &phdr, void **ptr)
{
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        if (info.key != phdr.key) {
            continue;
        }
        if (info.type == HK_PARAM_GROUP) {
            void *obj = top_object(info);
            const GroupInfo *table = group_table(info.def, info.flags);
            // A group without a match does not end the search, so a later table entry with the
            // same key is still tried.
            if (obj != nullptr && table != nullptr &&
                find_group_by_header(phdr, ptr, table, obj, 0, 0)) {
                return &info;
            }
        } else if (info.type == phdr.type) {
            *ptr = const_cast<void *>(info.ptr);
            return &info;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- loading

bool HK_Param::load_all()
{
    // The flag keeps a repeated load from registering the handler twice. That handler is what
    // empties the save queue.
    if (!_registered_save_handler) {
        _registered_save_handler = true;
        hal.scheduler->register_io_process(
            Functor<void>::bind_function<&HK_Param::save_io_handler>());
    }
    const uint16_t size = _storage.size();
    uint32_t ofs = HEADER_SIZE;
    while (ofs + HEADER_SIZE <= size) {
        const Param_header h = Param_header::decode(read_word(uint16_t(ofs)));
        // Reaching an end marker is the only way to return true. A list that runs to the end of
        // the area without one returns false, though the records before that point have been
        // loaded.
        if (h.is_sentinel()) {
            _sentinal_offset = uint16_t(ofs);
            return true;
        }
        const uint8_t n = type_size(hk_var_type(h.type));
        if (ofs + HEADER_SIZE + n > size) {
            break; // a value that runs past the area is not a record
        }
        void *ptr = nullptr;
        // One pass over the records fills all variables, instead of one scan per variable. A
        // record that matches no variable is stepped over and left in storage, where the
        // conversion functions can still find it.
        if (n != 0 && find_by_header(h, &ptr) != nullptr) {
            (void)_storage.read_block(ptr, uint16_t(ofs + HEADER_SIZE), n);
        }
        ofs += HEADER_SIZE + n;
    }
    return false;
}

namespace {
float default_of(const HK_Param::VarRef &ref)
{
    // ref.base is the address of the variable itself. A null ginfo marks a variable that stands
    // directly in the top-level table rather than in a group.
    const HK_Param *ap = static_cast<const HK_Param *>(ref.base);
    return ref.ginfo != nullptr ? HK_Param::get_default_value(ap, *ref.ginfo)
                                : HK_Param::get_default_value(ap, *ref.info);
}
} // namespace

// Tells whether ptr is the address of a variable described by this table for this object, nested
// groups included. Only addresses are compared; no value is read.
bool HK_Param::table_holds(const GroupInfo *group_info, const void *object, const void *ptr,
                           uint8_t depth)
{
    void *base = const_cast<void *>(object);
    for (uint8_t i = 0; group_info[i].type != HK_PARAM_NONE; i++) {
        const GroupInfo &e = group_info[i];
        if (e.type != HK_PARAM_GROUP) {
            if (static_cast<const char *>(object) + e.offset == ptr) {
                return true;
            }
            continue;
        }
        const GroupInfo *sub = group_table(e.def, e.flags);
        void *obj = nested_object(base, e);
        // Depth runs from 0 to 2, the same three levels that find_group_by_header() follows.
        if (depth < 2 && sub != nullptr && obj != nullptr &&
            table_holds(sub, obj, ptr, uint8_t(depth + 1))) {
            return true;
        }
    }
    return false;
}

bool HK_Param::load()
{
    VarRef ref;
    if (!find_var_info(this, ref)) {
        return false;
    }
    uint16_t ofs;
    // With no record, a scalar goes back to its default and the result is still false; a vector
    // keeps what it holds. True means that the value came from storage.
    if (!scan(header_of(ref), &ofs)) {
        if (scalar_type(ref.type)) {
            set_value(ref.type, ref.base, default_of(ref));
        }
        return false;
    }
    return _storage.read_block(ref.base, uint16_t(ofs + HEADER_SIZE), type_size(ref.type));
}

// Loads the records of one object, for objects created after load_all() has run. The tables must
// already lead to the object, because find_by_header() reaches variables only through them.
void HK_Param::load_object_from_eeprom(const void *object, const GroupInfo *group_info)
{
    uint16_t key;
    if (!find_key_by_pointer(object, key)) {
        hal.console->printf("ERROR: Unable to find param pointer\n");
        return;
    }
    const uint16_t size = _storage.size();
    uint32_t ofs = HEADER_SIZE;
    while (ofs + HEADER_SIZE <= size) {
        const Param_header h = Param_header::decode(read_word(uint16_t(ofs)));
        if (h.is_sentinel()) {
            break;
        }
        const uint8_t n = type_size(hk_var_type(h.type));
        void *ptr = nullptr;
        // The order matters: the key test is cheap and rejects most foreign records, and
        // find_by_header() must fill ptr before table_holds() looks at it. The last test leaves
        // other variables under the same key untouched.
        if (h.key == key && n != 0 && ofs + HEADER_SIZE + n <= size &&
            find_by_header(h, &ptr) != nullptr && table_holds(group_info, object, ptr, 0)) {
            (void)_storage.read_block(ptr, uint16_t(ofs + HEADER_SIZE), n);
        }
        ofs += HEADER_SIZE + n;
    }
    // The defaults file's lines for this group, which did not exist when
    // the file was read.
    apply_later_defaults(object, group_info);
    invalidate_count();
}

bool HK_Param::configured_in_storage() const
{
    VarRef ref;
    if (!find_var_info(this, ref)) {
        return false;
    }
    uint16_t ofs;
    // Asks only whether a record of the current type exists. A stored value that equals the
    // default counts, and a record of an older width does not.
    return scan(header_of(ref), &ofs);
}

// ---------------------------------------------------------------- saving

void HK_Param::report_lost_save(const char *name, const char *why)
{
    // The value stays in memory only: it will be gone after a reboot, so
    // both the console and the ground stations hear of it.
    hal.console->printf("%s\n", why);
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_WARNING, "%s: %s not saved", why,
                                 name);
}

void HK_Param::save_queue_full_drop(const HK_Param *ap)
{
    VarRef ref;
    // Stays an empty string when the variable is in no table, so the report can still be sent.
    char name[MAX_NAME_SIZE + 1] = "";
    if (find_var_info(ap, ref)) {
        copy_name_info(ref.info, ref.ginfo, ref.nesting, ref.idx, name, sizeof(name), true);
    }
    report_lost_save(name, "Param save queue full");
}

void HK_Param::save(bool force_save)
{
    const SaveEntry entry{this, force_save};
    SaveEntry head;
    // Entries hold a pointer, not a value, and save_sync() reads the value when it runs. A
    // matching entry still at the head will therefore write the newest value, and a second one
    // adds nothing. The force flag must match as well, because an unforced save may end without a
    // record.
    if (save_queue().peek(head) && head.param == this && head.force_save == force_save) {
        return;
    }
    // When the queue is full the caller waits for the io thread and tries again, except for the
    // main thread while armed.
    while (!save_queue().push(entry)) {
        if (hal.util->get_soft_armed() && hal.scheduler->in_main_thread()) {
            // The main loop never waits while armed.
            save_queue_full_drop(this);
            return;
        }
        EXPECT_DELAY_MS(1);
        hal.scheduler->delay_microseconds(500);
    }
}

void HK_Param::flush()
{
    for (uint32_t i = 0; i < FLUSH_ROUNDS; i++) {
        // An empty queue is not enough: the last record may have been taken from it while its type
        // byte is still held back.
        if (save_queue().available() == 0 && commit_pending_done()) {
            return;
        }
        EXPECT_DELAY_MS(FLUSH_ROUND_MS);
        hal.scheduler->delay(FLUSH_ROUND_MS);
    }
}

void HK_Param::save_io_handler()
{
    SaveEntry entry;
    while (save_queue().pop(entry)) {
        (void)entry.param->save_sync(entry.force_save, true);
    }
    // Tried on every run, even when nothing was queued, because the store may have finished
    // writing earlier lines in the meantime.
    commit_pending();
    if (hal.scheduler->is_system_initialized()) {
        (void)count_parameters();
    }
}

void HK_Param::commit_pending()
{
    WITH_SEMAPHORE(_write_sem);
    // The locking is split off so that save_sync(), which already holds the semaphore, can call
    // commit_locked() directly.
    commit_locked();
}

void HK_Param::commit_locked()
{
    if (_pending_ofs == 0) {
        return;
    }
    // The range includes the end marker itself. With a held-back record at 100 and two int16
    // records appended, the marker is at 112 and 16 bytes must be on flash. Opening the list
    // sooner could expose records with no valid end after them.
    const uint16_t end = uint16_t(_sentinal_offset + HEADER_SIZE);
    if (!_storage.on_flash(_pending_ofs, uint16_t(end - _pending_ofs))) {
        return;
    }
    // One byte, so one line: the list on flash grows by every record
    // appended since, or not at all.
    (void)_storage.write_byte(uint16_t(_pending_ofs + PENDING_SHIFT / 8), _pending_byte);
    // Cleared only after the byte is in the store, so read_word() keeps patching until there is
    // nothing left to patch.
    _pending_ofs = 0;
}

bool HK_Param::commit_pending_done()
{
    return _pending_ofs == 0;
}

// Overwrites an existing record in place, or appends a new one at the end marker. True also covers
// a value at its default that needs no record; false means the variable is unknown or the list has
// no room.
bool HK_Param::save_sync(bool force_save, bool send_to_gcs)
{
    WITH_SEMAPHORE(_write_sem);
    VarRef ref;
    if (!find_var_info(this, ref)) {
        return false;
    }
    if (ref.flags & FLAG_HIDDEN) {
        send_to_gcs = false;
    }
    // The value of an enable parameter affects how many parameters are listed, so the cached count
    // is dropped.
    if (ref.type == HK_PARAM_INT8 && (ref.flags & FLAG_ENABLE)) {
        invalidate_count();
    }
    const Param_header phdr = header_of(ref);
    const uint8_t size = type_size(ref.type);
    const void *value = ref.base;
    char name[MAX_NAME_SIZE + 1];
    copy_name_info(ref.info, ref.ginfo, ref.nesting, ref.idx, name, sizeof(name), true);

    uint16_t ofs;
    // The type is part of the match, so the new value has the old one's length. The list's
    // structure does not change and no byte needs holding back. This comes before the default
    // check, so an existing record is updated even when the value returns to its default.
    if (scan(phdr, &ofs)) {
        (void)_storage.write_block(uint16_t(ofs + HEADER_SIZE), value, size);
        if (send_to_gcs) {
            send_parameter(name, ref.type, ref.idx);
        }
        return true;
    }
    if (ofs == NOT_FOUND_OFFSET) {
        _eeprom_full = true;
        report_lost_save(name, "EEPROM full");
        return false;
    }
    if (scalar_type(ref.type) && !force_save) {
        const float v = static_cast<const HK_Param *>(value)->cast_to_float(ref.type);
        const float def = default_of(ref);
        // Only a float may be taken as equal to a default it nearly
        // matches; an integer that differs is a different setting.
        const bool at_default =
            ref.type == HK_PARAM_FLOAT
                ? (is_equal(v, def) || std::fabs(v - def) < DEFAULT_TOLERANCE * std::fabs(v))
                : v == def;
        // A float of 100.005 with default 100 counts as equal, since 0.005 is below 1e-4 *
        // 100.005. No record is written and the sink is given the default, which is what the next
        // load will produce.
        if (at_default) {
            if (send_to_gcs && _value_sink != nullptr) {
                _value_sink(name, ref.type, def);
            }
            return true;
        }
    }
    // The 8 covers the new header and the new end marker. In an area of 1024 bytes an int16 at
    // offset 1013 ends at 1023 and fits, while one at 1014 would reach 1024 and is refused.
    if (uint32_t(ofs) + size + 8 >= _storage.size()) {
        _eeprom_full = true;
        report_lost_save(name, "EEPROM full");
        return false;
    }
    // Append: header, value and new end marker go into the store as one
    // write, in list order. A record at the end of the list on flash
    // keeps its header's type byte at 0xFF, which reads as an end marker,
    // until everything from it to the new end marker is on flash; then
    // commit_pending writes that single byte (io thread). Any set of lines
    // that reaches flash in between leaves the old list. Records appended
    // meanwhile lie beyond that marker and are written whole.
    const uint16_t value_ofs = uint16_t(ofs + HEADER_SIZE);
    const uint16_t new_end = uint16_t(value_ofs + size);
    const uint32_t word = phdr.encode();
    // Sized for the largest value, a vector of three floats.
    uint8_t record[HEADER_SIZE + 12 + HEADER_SIZE];
    for (uint8_t i = 0; i < HEADER_SIZE; i++) {
        // Written byte by byte so the stored order does not depend on the processor. The marker
        // goes directly after the value, so its place shifts with size.
        record[i] = uint8_t(word >> (8 * i));
        record[HEADER_SIZE + size + i] = uint8_t(SENTINEL_WORD >> (8 * i));
    }
    memcpy(&record[HEADER_SIZE], value, size);
    if (_pending_ofs == 0) {
        _pending_ofs = ofs;
        // Must be taken before the next statement replaces it with 0xFF; this is the copy that
        // commit_locked() writes later.
        _pending_byte = record[PENDING_SHIFT / 8];
        record[PENDING_SHIFT / 8] = 0xFF;
    }
    (void)_storage.write_block(ofs, record, uint16_t(HEADER_SIZE + size + HEADER_SIZE));
    // Must move before commit_locked(), which takes the end of its range from it.
    _sentinal_offset = new_end;
    commit_locked(); // at once when the store writes through
    if (send_to_gcs) {
        send_parameter(name, ref.type, ref.idx);
    }
    return true;
}

// ---------------------------------------------------------------- conversion

bool HK_Param::find_old_parameter(const ConversionInfo *info, HK_Param *value)
{
    Param_header h;
    h.key = info->old_key;
    h.type = info->old_type;
    h.group_element = info->old_group_element;
    uint16_t ofs;
    if (!scan(h, &ofs)) {
        return false;
    }
    // The length comes from the old type, so the caller's buffer must hold that many bytes, up to
    // 12 for a vector. The HK_Param pointer serves only as a raw destination here.
    return _storage.read_block(value, uint16_t(ofs + HEADER_SIZE),
                               type_size(hk_var_type(info->old_type)));
}

bool HK_Param::get_param_by_index(void *obj_ptr, uint8_t idx, hk_var_type old_ptype, void *pvalue)
{
    uint16_t key;
    if (!find_top_level_key_by_pointer(obj_ptr, key)) {
        return false;
    }
    // idx is used as the whole group element, so this reaches only the first level below the
    // top-level object. The name can be null because find_old_parameter() does not read it.
    const ConversionInfo info{key, idx, old_ptype, nullptr};
    return find_old_parameter(&info, static_cast<HK_Param *>(pvalue));
}

void HK_Param::convert_old_parameter(const ConversionInfo *info, float scaler, uint8_t flags)
{
    // Large enough for a vector and aligned for int32 and float, because the bytes are then read
    // as if they were a parameter variable.
    alignas(4) uint8_t old_value[12] = {};
    HK_Param *ap_old = reinterpret_cast<HK_Param *>(old_value);
    if (!find_old_parameter(info, ap_old)) {
        return;
    }
    hk_var_type new_type;
    HK_Param *ap_new = find(info->new_name, &new_type);
    if (ap_new == nullptr) {
        hal.console->printf("Unknown conversion '%s'\n", info->new_name);
        return;
    }
    // Old records are not removed, so a later start finds them again. This check keeps them from
    // replacing a value stored since under the new name.
    if (!(flags & CONVERT_FLAG_FORCE) && ap_new->configured_in_storage()) {
        return;
    }
    const hk_var_type old_type = hk_var_type(info->old_type);
    // A raw copy also works for vectors, and it keeps large int32 values exact where a trip
    // through float could round them.
    if (old_type == new_type && is_equal(scaler, 1.0f) && flags == 0) {
        const uint8_t n = type_size(new_type);
        if (memcmp(ap_new, ap_old, n) != 0) {
            memcpy(static_cast<void *>(ap_new), ap_old, n);
            ap_new->save(false);
        }
        return;
    }
    if (scalar_type(old_type) && scalar_type(new_type)) {
        float v = ap_old->cast_to_float(old_type);
        if (flags & CONVERT_FLAG_REVERSE) {
            // An old -1 becomes 1 and other values become 0, before the scaler is applied.
            v = is_equal(v, -1.0f) ? 1.0f : 0.0f;
        }
        const float scaled = v * scaler;
        if (is_equal(scaled, ap_new->cast_to_float(new_type))) {
            return;
        }
        set_value(new_type, ap_new, scaled);
        ap_new->save(false);
        return;
    }
    // Reached when either side is not a scalar and the raw copy did not apply: the types differ,
    // the scaler is not 1 or a flag is set.
    hal.console->printf("Bad conversion type '%s'\n", info->new_name);
}

void HK_Param::convert_old_parameters(const ConversionInfo *conversion_table, uint8_t table_size,
                                      uint8_t flags)
{
    convert_old_parameters_scaled(conversion_table, table_size, 1.0f, flags);
}

void HK_Param::convert_old_parameters_scaled(const ConversionInfo *conversion_table,
                                             uint8_t table_size, float scaler, uint8_t flags)
{
    for (uint8_t i = 0; i < table_size; i++) {
        convert_old_parameter(&conversion_table[i], scaler, flags);
    }
    // Waits once for the whole table rather than after each entry.
    flush();
}

void HK_Param::convert_class(uint16_t param_key, void *object_pointer, const GroupInfo *group_info,
                             uint16_t old_index, uint16_t old_top_element, bool is_top_level)
{
    (void)old_top_element; // kept for callers; the old element is index based
    for (uint8_t i = 0; group_info[i].type != HK_PARAM_NONE; i++) {
        const GroupInfo &e = group_info[i];
        const uint8_t n = type_size(hk_var_type(e.type));
        // Nested groups are not followed; their variables need a call of their own with the nested
        // table.
        if (e.type == HK_PARAM_GROUP || n == 0) {
            continue;
        }
        uint32_t idx = e.idx;
        // Index 0 shifted by 6 would add nothing, and the element would be the same as old_index
        // alone, so it is stored under a substitute index.
        if (!is_top_level && idx == 0) {
            idx = MAX_GROUP_INDEX;
        }
        Param_header h;
        h.key = param_key;
        h.type = e.type;
        // Below the top level the variable's index sits above the group's: old_index 5 and idx 3
        // give 5 + (3 << 6) = 197. At the top level the two are simply added.
        h.group_element = old_index + (idx << (is_top_level ? 0 : 6));
        uint16_t ofs;
        if (!scan(h, &ofs)) {
            continue;
        }
        HK_Param *ap = reinterpret_cast<HK_Param *>(static_cast<char *>(object_pointer) + e.offset);
        if (ap->configured_in_storage()) {
            continue;
        }
        // The record was sought with the type from the current table, so its bytes fit the
        // variable unchanged. A variable whose width has changed is not found here.
        if (_storage.read_block(ap, uint16_t(ofs + HEADER_SIZE), n)) {
            ap->save(false);
        }
    }
    flush();
}

bool HK_Param::_convert_parameter_width(hk_var_type old_ptype, float scale_factor, bool bitmask)
{
    // A record of the new type means the conversion is done or a newer value was saved, so the old
    // record is ignored.
    if (configured_in_storage()) {
        return false;
    }
    VarRef ref;
    if (!find_var_info(this, ref) || !scalar_type(ref.type) || !scalar_type(old_ptype)) {
        return false;
    }
    Param_header h = header_of(ref);
    // Key and element stay the same; only the type tells the old record from the new one.
    h.type = old_ptype;
    uint16_t ofs;
    if (!scan(h, &ofs)) {
        return false;
    }
    alignas(4) uint8_t old_value[4] = {};
    const uint8_t n = type_size(old_ptype);
    if (!_storage.read_block(old_value, uint16_t(ofs + HEADER_SIZE), n)) {
        return false;
    }
    const HK_Param *ap_old = reinterpret_cast<const HK_Param *>(old_value);
    // Bitmasks bypass float, which cannot hold every 32-bit pattern exactly and would carry a
    // negative sign into the upper bits. scale_factor is not applied to them.
    if (bitmask && old_ptype != HK_PARAM_FLOAT) {
        // The old bits, read unsigned: an int8 of -1 is 255.
        uint32_t bits = 0;
        for (uint8_t i = 0; i < n; i++) {
            bits |= uint32_t(old_value[i]) << (8 * i);
        }
        switch (ref.type) {
        case HK_PARAM_INT8:
            *reinterpret_cast<int8_t *>(ref.base) = int8_t(bits);
            break;
        case HK_PARAM_INT16:
            *reinterpret_cast<int16_t *>(ref.base) = int16_t(bits);
            break;
        case HK_PARAM_INT32:
            *reinterpret_cast<int32_t *>(ref.base) = int32_t(bits);
            break;
        default:
            *reinterpret_cast<float *>(ref.base) = float(bits);
            break;
        }
    } else {
        // The sign is kept on this path: an int8 of -5 with a scale of 10 becomes -50.
        set_value(ref.type, ref.base, ap_old->cast_to_float(old_ptype) * scale_factor);
    }
    // Forced, so that a record of the new type exists even at the default value. The check at the
    // top then stops the next start from converting the old record again.
    save(true);
    return true;
}
