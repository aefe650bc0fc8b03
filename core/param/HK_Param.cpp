// HK_Param: tables, lookup, names, enumeration, values and defaults. The
// storage records live in HK_Param_storage.cpp.
#include "core/param/HK_Param.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/WithSemaphore.hpp"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <new>

// Parameters are described by a static table whose entries name either a single variable or a
// group living inside an object; lookups by name, by address and by token walk that table down to
// the address of the value. A ParamToken, held by the caller, records where an enumeration stands,
// while table, counts and defaults are static and shared by the whole program. The constructor has
// to install the table before a lookup can find anything. A default comes from the override table
// first, then from the table entry, and enumeration also consults the list built by add_default.
const HK_Param::Info *HK_Param::_var_info = nullptr;
uint16_t HK_Param::_num_vars = 0;
HK_Param *HK_Param::_singleton = nullptr;
uint16_t HK_Param::_frame_type_flags = 0;
bool HK_Param::_hide_disabled_groups = true;
uint16_t HK_Param::_parameter_count = 0;
// The cached count is valid only while _count_marker equals _count_marker_done; invalidate_count()
// advances the first, count_parameters() brings the second up to it.
uint32_t HK_Param::_count_marker = 0;
uint32_t HK_Param::_count_marker_done = 0;
HK_HAL::Semaphore *HK_Param::_sem = nullptr;
HK_HAL::Semaphore *HK_Param::_write_sem = nullptr;
HK_Param::value_sink_fn HK_Param::_value_sink = nullptr;
// Nodes are owned here and freed by the destructor. There is at most one node per parameter,
// because add_default() updates an existing one.
HK_Param::DefaultNode *HK_Param::_default_list = nullptr;
// Owned array, replaced as a whole by load_param_defaults() and add_override(); a pointer got from
// find_override() is dead after either.
HK_Param::ParamOverride *HK_Param::_param_overrides = nullptr;
uint16_t HK_Param::_num_param_overrides = 0;
// Text of default lines whose names could not be found yet, each ended by a newline.
// apply_later_defaults() consumes them by writing '#' over their first character.
char *HK_Param::_later_defaults = nullptr;
int32_t HK_Param::_later_length = 0;
uint16_t HK_Param::_num_read_only = 0;

// While no semaphore is set, taking the lock does nothing and give() reports success, so callers
// need no special case for it.
void HK_ParamLock::take_blocking()
{
    if (HK_Param::semaphore() != nullptr) {
        HK_Param::semaphore()->take_blocking();
    }
}

bool HK_ParamLock::give()
{
    return HK_Param::semaphore() == nullptr || HK_Param::semaphore()->give();
}

namespace {
// Length of s, at most max.
size_t name_len(const char *s, size_t max)
{
    // The bound is tested before the character is read, so s need not be terminated within max
    // characters.
    size_t n = 0;
    while (n < max && s[n] != '\0') {
        n++;
    }
    return n;
}

// Compares at most n characters ignoring ASCII case, as strncasecmp.
int compare_nocase(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const int ca = tolower(static_cast<unsigned char>(a[i]));
        const int cb = tolower(static_cast<unsigned char>(b[i]));
        // Equal characters that are both the terminator end the comparison with 0, so neither
        // string is read past its end. The unsigned char casts are needed because tolower() is
        // undefined for negative values other than EOF.
        if (ca != cb || ca == 0) {
            return ca - cb;
        }
    }
    return 0;
}

int compare_nocase(const char *a, const char *b)
{
    return compare_nocase(a, b, SIZE_MAX);
}

// Splits off the next token of *cursor at any of seps, as strtok_r.
char *next_token(char **cursor, const char *seps)
{
    char *s = *cursor;
    while (*s != '\0' && strchr(seps, *s) != nullptr) {
        s++;
    }
    // Only separators were left: the cursor is parked on the terminator, so further calls keep
    // returning null.
    if (*s == '\0') {
        *cursor = s;
        return nullptr;
    }
    char *start = s;
    while (*s != '\0' && strchr(seps, *s) == nullptr) {
        s++;
    }
    // The separator is overwritten with a terminator, so the text must be writable. At the end of
    // the text the cursor stays on the existing terminator instead of stepping past it.
    if (*s != '\0') {
        *s++ = '\0';
    }
    *cursor = s;
    return start;
}

// Appends src to buffer (size bytes in all), always terminating.
void append_name(char *buffer, size_t size, const char *src)
{
    const size_t len = name_len(buffer, size);
    // A full buffer, or one without a terminator in its size bytes, is left as it is. Otherwise
    // src is cut to fit: with size 17 and 10 characters present, at most 6 more are copied and the
    // terminator lands at index 16.
    if (len + 1 >= size) {
        return;
    }
    size_t i = 0;
    for (; src[i] != '\0' && len + i + 1 < size; i++) {
        buffer[len + i] = src[i];
    }
    buffer[len + i] = '\0';
}

// The scalar parameter called name, with its type; null when there is
// none (or the name is a group or vector).
HK_Param *find_scalar(const char *name, hk_var_type &type)
{
    HK_Param *ap = HK_Param::find(name, &type);
    // The range test relies on the scalar types being consecutive in hk_var_type, from INT8 to
    // FLOAT; a new type must not break that run.
    if (ap == nullptr || type < HK_PARAM_INT8 || type > HK_PARAM_FLOAT) {
        return nullptr;
    }
    return ap;
}
} // namespace

HK_Param::HK_Param(const Info *info)
{
    // The state is static, so a second instance would overwrite the table and counters of the
    // first.
    if (_singleton != nullptr) {
        HK_HAL::panic("HK_Param must be singleton");
    }
    _singleton = this;
    _var_info = info;
    _num_vars = 0;
    // The table must end with an HK_PARAM_NONE entry; at most 511 entries (0x1FF) are taken into
    // account.
    while (info[_num_vars].type != HK_PARAM_NONE && _num_vars < 0x1FF) {
        _num_vars++;
    }
    _parameter_count = 0;
    // Markers start out unequal, so the first count_parameters() walks the table instead of
    // trusting the cache.
    _count_marker = 1;
    _count_marker_done = 0;
    _sentinal_offset = 0;
    _pending_ofs = 0;
    _eeprom_full = false;
    _registered_save_handler = false;
    save_queue().clear();
}

HK_Param::~HK_Param()
{
    if (_singleton != this) {
        return;
    }
    // With the singleton and table pointer cleared, lookups find nothing and a new HK_Param may be
    // constructed.
    _singleton = nullptr;
    _var_info = nullptr;
    _num_vars = 0;
    while (_default_list != nullptr) {
        DefaultNode *n = _default_list;
        // The successor is read before the node is deleted.
        _default_list = n->next;
        delete n;
    }
    delete[] _param_overrides;
    _param_overrides = nullptr;
    _num_param_overrides = 0;
    _num_read_only = 0;
    delete[] _later_defaults;
    _later_defaults = nullptr;
    _later_length = 0;
}

// ---------------------------------------------------------------- walk helpers

uint8_t HK_Param::type_size(hk_var_type type)
{
    // Stored value bytes per type; none, group and unknown types carry none.
    static const uint8_t sizes[] = {0, 1, 2, 4, 4, 12, 0};
    // The array is indexed by the enum value, so its order must follow hk_var_type. A size of 0
    // also serves the table checks as the sign of a type that cannot hold a value.
    return type < sizeof(sizes) ? sizes[type] : 0;
}

bool HK_Param::visible(uint16_t flags)
{
    if (flags & FLAG_HIDDEN) {
        return false;
    }
    const uint16_t frame = flags & FRAME_MASK;
    // Entries without frame bits show on every frame type. Otherwise one shared bit is enough:
    // frame type bit 0x04 shifts to 0x0400 and matches entries carrying that flag. The cast drops
    // bits above 15, so only the low eight frame type bits count.
    return frame == 0 || (frame & uint16_t(_frame_type_flags << 8)) != 0;
}

const HK_Param::GroupInfo *HK_Param::group_table(const DefaultOrGroup &def, uint16_t flags)
{
    // With FLAG_INFO_POINTER the entry holds the address of a table pointer, which may still be
    // null; callers skip the group then.
    if (flags & FLAG_INFO_POINTER) {
        return def.group_info_ptr != nullptr ? *def.group_info_ptr : nullptr;
    }
    return def.group_info;
}

void *HK_Param::top_object(const Info &info)
{
    // For pointer entries info.ptr is the address of a pointer to the object, read afresh on each
    // call. It is null until the object exists, and callers must test for that.
    if (info.flags & FLAG_POINTER) {
        return *static_cast<void *const *>(info.ptr);
    }
    return const_cast<void *>(info.ptr);
}

void *HK_Param::nested_object(void *base, const GroupInfo &entry)
{
    if (base == nullptr) {
        return nullptr;
    }
    // The offset leads either to a pointer that is followed (and may be null) or to an object
    // embedded at that place. The pointer flag is tested first, so it wins when both flags are
    // set.
    char *at = static_cast<char *>(base) + entry.offset;
    if (entry.flags & FLAG_POINTER) {
        return *reinterpret_cast<void **>(at);
    }
    if (entry.flags & FLAG_NESTED_OFFSET) {
        return at;
    }
    return base; // members lie in the enclosing object
}

uint32_t HK_Param::group_id(const GroupInfo &entry, uint32_t base, uint8_t shift)
{
    uint32_t idx = entry.idx;
    // Each nesting level takes six more bits of the id. Outer index 3 with inner index 5 gives 3 +
    // (5 << 6) = 323. Inner index 0 would add nothing and repeat the outer group's id 3, so it is
    // replaced by MAX_GROUP_INDEX unless FLAG_NO_SHIFT keeps the zero.
    if (shift != 0 && idx == 0 && !(entry.flags & FLAG_NO_SHIFT)) {
        idx = MAX_GROUP_INDEX;
    }
    return base + (idx << shift);
}

// ---------------------------------------------------------------- table check

bool HK_Param::check_group_info(const GroupInfo *group_info, uint8_t shift, uint8_t prefix_len)
{
    // One bit per index already seen in this table. Indexes only need to be unique within a table,
    // since the shift separates the levels.
    uint64_t used = 0;
    for (uint8_t i = 0; group_info[i].type != HK_PARAM_NONE; i++) {
        const GroupInfo &e = group_info[i];
        uint8_t idx = e.idx;
        // An index has to fit in the six bits that group_id() gives each level, and in the 64-bit
        // mask.
        if (idx >= 64) {
            return false;
        }
        // Index 0 in a nested table counts as MAX_GROUP_INDEX, so it clashes with a sibling that
        // uses that index openly.
        if (shift != 0 && idx == 0) {
            idx = MAX_GROUP_INDEX;
        }
        if (used & (uint64_t(1) << idx)) {
            return false;
        }
        used |= uint64_t(1) << idx;
        const size_t name_len = strlen(e.name);
        if (e.type == HK_PARAM_GROUP) {
            if (shift + 6 > 12) {
                return false; // no more than three levels of tables
            }
            const GroupInfo *sub = group_table(e.def, e.flags);
            // A table pointer that is still null passes, because there is nothing to check yet.
            // Prefix lengths add up on the way down, so the limit applies to the full name.
            if (sub != nullptr &&
                !check_group_info(sub, uint8_t(shift + 6), uint8_t(prefix_len + name_len))) {
                return false;
            }
            continue;
        }
        if (type_size(hk_var_type(e.type)) == 0 || prefix_len + name_len > MAX_NAME_SIZE) {
            return false;
        }
        if (i == 0xFF) {
            return false;
        }
    }
    return true;
}

bool HK_Param::var_info_valid()
{
    if (_var_info == nullptr) {
        return false;
    }
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        // The end marker's key can never name a variable: a record with it
        // would end the stored list.
        if (info.key >= KEY_SENTINEL) {
            return false;
        }
        if (info.type == HK_PARAM_GROUP) {
            // An empty token stands for entry 0 as already given. For a group there, next_group()
            // would look for element id 0 and lose the members before or at that point, so entry 0
            // must be a plain variable.
            if (i == 0) {
                return false;
            }
            const GroupInfo *table = group_table(info.def, info.flags);
            if (table != nullptr &&
                !check_group_info(table, 0, uint8_t(name_len(info.name, 0xFF)))) {
                return false;
            }
        } else {
            // Top-level variables are addressed directly through info.ptr by find(), next() and
            // others, so the pointer flag is accepted for groups only.
            if (type_size(hk_var_type(info.type)) == 0 || (info.flags & FLAG_POINTER) ||
                strlen(info.name) > MAX_NAME_SIZE) {
                return false;
            }
        }
        for (uint16_t j = i + 1; j < _num_vars; j++) {
            if (_var_info[j].key == info.key) {
                return false;
            }
        }
    }
    return true;
}

void HK_Param::check_var_info()
{
    if (!var_info_valid()) {
        HK_HAL::panic("Bad parameter table");
    }
}

// ---------------------------------------------------------------- defaults at set-up

void HK_Param::setup_object_defaults(const void *object, const GroupInfo *group_info)
{
    // Overwrites the current values of this table's own entries, so values loaded from storage
    // must come afterwards. Nested groups are skipped; their objects need a call of their own.
    char *base = static_cast<char *>(const_cast<void *>(object));
    for (uint8_t i = 0; group_info[i].type != HK_PARAM_NONE; i++) {
        const GroupInfo &e = group_info[i];
        HK_Param *ap = reinterpret_cast<HK_Param *>(base + e.offset);
        const hk_var_type type = hk_var_type(e.type);
        if (type >= HK_PARAM_INT8 && type <= HK_PARAM_FLOAT) {
            set_value(type, ap, get_default_value(ap, e));
        } else if (type == HK_PARAM_VECTOR3F) {
            // A vector has a single default, which is given to all three components.
            const float v = get_default_value(ap, e);
            float *f = reinterpret_cast<float *>(ap);
            f[0] = f[1] = f[2] = v;
        }
    }
}

void HK_Param::setup_sketch_defaults()
{
    setup();
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        const hk_var_type type = hk_var_type(info.type);
        // Only top-level scalars are set here; groups and vectors are passed over.
        if (type >= HK_PARAM_INT8 && type <= HK_PARAM_FLOAT) {
            HK_Param *ap = static_cast<HK_Param *>(const_cast<void *>(info.ptr));
            set_value(type, ap, get_default_value(ap, info));
        }
    }
}

// ---------------------------------------------------------------- lookup by name

HK_Param *HK_Param::find_group(const char *name, const GroupInfo *group_info, void *base,
                               hk_var_type *ptype, uint16_t *flags, uint8_t depth)
{
    // name is what remains after the prefixes of the enclosing groups. Both nested prefixes and
    // member names are compared without regard to case.
    for (uint8_t i = 0; group_info[i].type != HK_PARAM_NONE; i++) {
        const GroupInfo &e = group_info[i];
        const hk_var_type type = hk_var_type(e.type);
        if (type == HK_PARAM_GROUP) {
            const GroupInfo *sub = group_table(e.def, e.flags);
            void *obj = nested_object(base, e);
            const size_t len = strlen(e.name);
            if (sub == nullptr || obj == nullptr || depth >= 2 ||
                compare_nocase(name, e.name, len) != 0) {
                continue;
            }
            HK_Param *ap = find_group(name + len, sub, obj, ptype, flags, uint8_t(depth + 1));
            if (ap != nullptr) {
                return ap;
            }
            // A matching prefix does not settle the search: with groups "A" and "AB", the name
            // "ABC" may fail in the first and still be found in the second.
            continue;
        }
        char *addr = static_cast<char *>(base) + e.offset;
        if (compare_nocase(name, e.name) == 0) {
            *ptype = type;
            if (flags != nullptr) {
                *flags = e.flags;
            }
            return reinterpret_cast<HK_Param *>(addr);
        }
        if (type == HK_PARAM_VECTOR3F) {
            const size_t len = strlen(e.name);
            // The suffix "_X", "_Y" or "_Z" picks one component and must match in case, as must
            // the vector's own name here. "_Y" gives the address 4 bytes into the vector, with
            // type FLOAT.
            if (strncmp(name, e.name, len) == 0 && name[len] == '_' && name[len + 1] >= 'X' &&
                name[len + 1] <= 'Z' && name[len + 2] == '\0') {
                *ptype = HK_PARAM_FLOAT;
                if (flags != nullptr) {
                    *flags = e.flags;
                }
                return reinterpret_cast<HK_Param *>(addr + sizeof(float) * (name[len + 1] - 'X'));
            }
        }
    }
    return nullptr;
}

HK_Param *HK_Param::find(const char *name, hk_var_type *ptype, uint16_t *flags)
{
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        if (info.type == HK_PARAM_GROUP) {
            const size_t len = name_len(info.name, MAX_NAME_SIZE);
            // A top-level group prefix must match in case, unlike the names below it.
            if (strncmp(name, info.name, len) != 0) {
                continue;
            }
            const GroupInfo *table = group_table(info.def, info.flags);
            void *obj = top_object(info);
            // Members of an object that does not exist yet cannot be found, which is why
            // load_param_defaults() keeps unmatched lines for later.
            if (table == nullptr || obj == nullptr) {
                continue;
            }
            HK_Param *ap = find_group(name + len, table, obj, ptype, flags, 0);
            if (ap != nullptr) {
                return ap;
            }
        } else if (compare_nocase(name, info.name) == 0) {
            *ptype = hk_var_type(info.type);
            if (flags != nullptr) {
                *flags = info.flags;
            }
            return static_cast<HK_Param *>(const_cast<void *>(info.ptr));
        }
    }
    return nullptr;
}

HK_Param *HK_Param::find_by_name(const char *name, hk_var_type *ptype, ParamToken *token)
{
    hk_var_type t;
    // Unlike find(), this search follows the enumeration, so hidden parameters and those behind a
    // disabled enable parameter are not found. In return the token is left at the match and can
    // continue a listing.
    for (HK_Param *ap = first(token, &t); ap != nullptr; ap = next_scalar(token, &t)) {
        if (t < HK_PARAM_INT8 || t > HK_PARAM_FLOAT) {
            continue;
        }
        const Info &top = _var_info[token->key];
        if (compare_nocase(name, top.name, MAX_NAME_SIZE) < 0) {
            continue; // the wanted name cannot start with this prefix
        }
        char full[MAX_NAME_SIZE + 1];
        ap->copy_name_token(*token, full, sizeof(full));
        if (compare_nocase(name, full, MAX_NAME_SIZE) == 0) {
            *ptype = t;
            return ap;
        }
    }
    return nullptr;
}

// idx counts scalars from 0 in enumeration order, so the result shifts when parameters appear or
// vanish. The cost grows with idx, as each call walks from the start. Past the end it returns null
// and leaves *ptype alone.
HK_Param *HK_Param::find_by_index(uint16_t idx, hk_var_type *ptype, ParamToken *token)
{
    hk_var_type t;
    HK_Param *ap = first(token, &t);
    // The first entry can be a whole vector, which has no index of its own; its components follow
    // as floats.
    while (ap != nullptr && (t < HK_PARAM_INT8 || t > HK_PARAM_FLOAT)) {
        ap = next_scalar(token, &t);
    }
    for (uint16_t i = 0; i < idx && ap != nullptr; i++) {
        ap = next_scalar(token, &t);
    }
    if (ap != nullptr) {
        *ptype = t;
    }
    return ap;
}

bool HK_Param::find_key_by_pointer(const void *object, uint16_t &key)
{
    VarRef ref;
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        if (info.type != HK_PARAM_GROUP) {
            continue;
        }
        void *obj = top_object(info);
        const GroupInfo *table = group_table(info.def, info.flags);
        if (obj == object) {
            key = info.key;
            return true;
        }
        if (obj == nullptr || table == nullptr) {
            continue;
        }
        // The object is a nested group of this one.
        ref = VarRef{};
        // For an object nested at some depth, the key returned is that of the enclosing top-level
        // group.
        if (find_in_group(object, table, obj, 0, 0, ref, true)) {
            key = info.key;
            return true;
        }
    }
    return false;
}

// Matches top-level objects only; one nested in another group gives false, where
// find_key_by_pointer() would give its parent's key.
bool HK_Param::find_top_level_key_by_pointer(const void *object, uint16_t &key)
{
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        if (info.type == HK_PARAM_GROUP && top_object(info) == object) {
            key = info.key;
            return true;
        }
    }
    return false;
}

bool HK_Param::get(const char *name, float &value)
{
    hk_var_type type;
    HK_Param *ap = find_scalar(name, type);
    if (ap == nullptr) {
        return false;
    }
    value = ap->cast_to_float(type);
    return true;
}

bool HK_Param::set_and_save_by_name(const char *name, float value)
{
    hk_var_type type;
    HK_Param *ap = find_scalar(name, type);
    if (ap == nullptr) {
        return false;
    }
    const float old = ap->cast_to_float(type);
    set_value(type, ap, value);
    // The value is read back after the conversion to the parameter's type, so the comparison sees
    // what was really set. An int8 holding 5 and given 5.7 still holds 5, and save() receives true
    // for unchanged.
    const float now = ap->cast_to_float(type);
    ap->save(type == HK_PARAM_FLOAT ? std::fabs(now - old) < FLT_EPSILON : now == old);
    return true;
}

bool HK_Param::set_default_by_name(const char *name, float value)
{
    hk_var_type type;
    HK_Param *ap = find_scalar(name, type);
    if (ap == nullptr) {
        return false;
    }
    add_default(ap, value);
    // The value changes only where neither storage nor an override has configured it, so a new
    // default does not replace a chosen value.
    if (!ap->configured()) {
        set_value(type, ap, value);
    }
    return true;
}

// ---------------------------------------------------------------- lookup by address

bool HK_Param::find_in_group(const void *ptr, const GroupInfo *group_info, void *base,
                             uint32_t group_base, uint8_t shift, VarRef &ref, bool want_object)
{
    for (uint8_t i = 0; group_info[i].type != HK_PARAM_NONE; i++) {
        const GroupInfo &e = group_info[i];
        const uint32_t elem = group_id(e, group_base, shift);
        if (e.type == HK_PARAM_GROUP) {
            const GroupInfo *sub = group_table(e.def, e.flags);
            void *obj = nested_object(base, e);
            if (sub == nullptr || obj == nullptr || shift >= 12) {
                continue;
            }
            // Only groups with an address of their own can match. A group whose members lie in the
            // enclosing object has that object's address and would answer for it wrongly.
            if (want_object && obj == ptr && (e.flags & (FLAG_POINTER | FLAG_NESTED_OFFSET))) {
                // The nested object itself (find_key_by_pointer).
                ref.ginfo = &e;
                ref.type = HK_PARAM_GROUP;
                return true;
            }
            const uint8_t level = ref.nesting.level;
            if (level >= GroupNesting::NUM_NESTED) {
                continue;
            }
            ref.nesting.group_inf[level] = &e;
            ref.nesting.level = uint8_t(level + 1);
            if (find_in_group(ptr, sub, obj, elem, uint8_t(shift + 6), ref, want_object)) {
                return true;
            }
            // The level is put back after a fruitless branch, so the nesting describes only the
            // path to the match.
            ref.nesting.level = level;
            continue;
        }
        if (want_object) {
            continue;
        }
        char *addr = static_cast<char *>(base) + e.offset;
        uint8_t idx = 0;
        if (addr == ptr) {
            idx = 0;
        } else if (e.type == HK_PARAM_VECTOR3F && (ptr == addr + 4 || ptr == addr + 8)) {
            // Offset 4 gives idx 2 (Y) and offset 8 gives idx 3 (Z). The start address gives idx
            // 0, since X and the whole vector share it; idx 1 arises only in enumeration tokens.
            idx = uint8_t((static_cast<const char *>(ptr) - addr) / 4 + 1);
        } else {
            continue;
        }
        ref.ginfo = &e;
        ref.idx = idx;
        ref.base = addr;
        ref.group_element = elem;
        ref.type = hk_var_type(e.type);
        ref.flags = e.flags;
        return true;
    }
    return false;
}

bool HK_Param::find_var_info(const void *ptr, VarRef &ref)
{
    for (uint16_t i = 0; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        // The reference is reset for each entry, so nothing from an earlier candidate reaches the
        // result.
        ref = VarRef{};
        ref.info = &info;
        ref.top_index = i;
        if (info.type == HK_PARAM_GROUP) {
            void *obj = top_object(info);
            const GroupInfo *table = group_table(info.def, info.flags);
            if (obj != nullptr && table != nullptr &&
                find_in_group(ptr, table, obj, 0, 0, ref, false)) {
                return true;
            }
            continue;
        }
        const char *addr = static_cast<const char *>(info.ptr);
        if (addr == ptr) {
            ref.idx = 0;
        } else if (info.type == HK_PARAM_VECTOR3F && (ptr == addr + 4 || ptr == addr + 8)) {
            ref.idx = uint8_t((static_cast<const char *>(ptr) - addr) / 4 + 1);
        } else {
            continue;
        }
        ref.base = const_cast<char *>(addr);
        ref.type = hk_var_type(info.type);
        ref.flags = info.flags;
        return true;
    }
    return false;
}

bool HK_Param::find_element_in_group(uint32_t elem_wanted, const GroupInfo *group_info, void *base,
                                     uint32_t group_base, uint8_t shift, VarRef &ref)
{
    for (uint8_t i = 0; group_info[i].type != HK_PARAM_NONE; i++) {
        const GroupInfo &e = group_info[i];
        const uint32_t elem = group_id(e, group_base, shift);
        if (e.type == HK_PARAM_GROUP) {
            const GroupInfo *sub = group_table(e.def, e.flags);
            void *obj = nested_object(base, e);
            const uint8_t level = ref.nesting.level;
            // Nested groups are searched by comparing complete ids, not by splitting the id into
            // levels. This uses the same group_id() rule as the enumeration that made the id.
            if (sub == nullptr || obj == nullptr || shift >= 12 ||
                level >= GroupNesting::NUM_NESTED) {
                continue;
            }
            ref.nesting.group_inf[level] = &e;
            ref.nesting.level = uint8_t(level + 1);
            if (find_element_in_group(elem_wanted, sub, obj, elem, uint8_t(shift + 6), ref)) {
                return true;
            }
            ref.nesting.level = level;
            continue;
        }
        if (elem != elem_wanted) {
            continue;
        }
        ref.ginfo = &e;
        ref.base = static_cast<char *>(base) + e.offset;
        ref.group_element = elem;
        ref.type = hk_var_type(e.type);
        ref.flags = e.flags;
        return true;
    }
    return false;
}

bool HK_Param::find_var_info_token(const ParamToken &token, VarRef &ref)
{
    // token.key is the position in the table, not the storage key in Info. The test also rejects
    // tokens that do not fit this table.
    if (token.key >= _num_vars) {
        return false;
    }
    const Info &info = _var_info[token.key];
    ref = VarRef{};
    ref.info = &info;
    ref.top_index = uint16_t(token.key);
    ref.idx = uint8_t(token.idx);
    if (info.type == HK_PARAM_GROUP) {
        void *obj = top_object(info);
        const GroupInfo *table = group_table(info.def, info.flags);
        if (obj == nullptr || table == nullptr ||
            !find_element_in_group(token.group_element, table, obj, 0, 0, ref)) {
            return false;
        }
    } else {
        ref.base = const_cast<void *>(info.ptr);
        ref.type = hk_var_type(info.type);
        ref.flags = info.flags;
    }
    // Only vectors have component indexes; a token with one for another type is refused.
    if (ref.idx != 0 && ref.type != HK_PARAM_VECTOR3F) {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- names

void HK_Param::copy_name_info(const Info *info, const GroupInfo *ginfo, const GroupNesting &nesting,
                              uint8_t idx, char *buffer, size_t buffer_size, bool force_scalar)
{
    if (buffer_size == 0) {
        return;
    }
    buffer[0] = '\0';
    append_name(buffer, buffer_size, info->name);
    uint8_t type = info->type;
    if (ginfo != nullptr) {
        for (uint8_t i = 0; i < nesting.level; i++) {
            append_name(buffer, buffer_size, nesting.group_inf[i]->name);
        }
        append_name(buffer, buffer_size, ginfo->name);
        type = ginfo->type;
    }
    // idx 1, 2 and 3 become X, Y and Z. idx 0 means the whole vector and gets "_X" only with
    // force_scalar. The suffix is left off when the buffer cannot take both characters and the
    // terminator.
    if (type == HK_PARAM_VECTOR3F && (force_scalar || idx != 0)) {
        const size_t len = name_len(buffer, buffer_size);
        if (len + 2 < buffer_size) {
            buffer[len] = '_';
            buffer[len + 1] = char('X' + (idx == 0 ? 0 : idx - 1));
            buffer[len + 2] = '\0';
        }
    }
}

void HK_Param::copy_name_token(const ParamToken &token, char *buffer, size_t buffer_size,
                               bool force_scalar) const
{
    VarRef ref;
    if (buffer_size == 0) {
        return;
    }
    // A token that leads nowhere, for example into a group whose object is absent, gives an empty
    // name.
    if (!find_var_info_token(token, ref)) {
        buffer[0] = '\0';
        return;
    }
    copy_name_info(ref.info, ref.ginfo, ref.nesting, ref.idx, buffer, buffer_size, force_scalar);
}

// ---------------------------------------------------------------- enumeration

HK_Param *HK_Param::yield_member(uint16_t vindex, const GroupInfo &entry, void *addr, uint32_t elem,
                                 ParamToken *token, hk_var_type *ptype, bool skip_disabled,
                                 float *default_val)
{
    token->key = vindex;
    token->idx = 0;
    token->group_element = elem;
    token->last_disabled = 0;
    HK_Param *ap = static_cast<HK_Param *>(addr);
    // A zero enable parameter is still given to the caller, so it can be switched on again. The
    // mark only tells the next call of next_group() to stop there.
    if (skip_disabled && _hide_disabled_groups && entry.type == HK_PARAM_INT8 &&
        (entry.flags & FLAG_ENABLE) && *static_cast<int8_t *>(addr) == 0) {
        token->last_disabled = 1;
    }
    if (ptype != nullptr) {
        *ptype = hk_var_type(entry.type);
    }
    report_default(ap, get_default_value(ap, entry), default_val);
    return ap;
}

void HK_Param::report_default(const HK_Param *ap, float table_default, float *default_val)
{
    if (default_val != nullptr) {
        *default_val = table_default;
        (void)check_default(const_cast<HK_Param *>(ap), default_val);
    }
}

// Walks one table in enumeration order. Until the token's own entry is met
// (found_current false) nothing is yielded; after it, the first visible
// variable is. Returns null when the table holds nothing further.
HK_Param *HK_Param::next_group(uint16_t vindex, const GroupInfo *group_info, void *base,
                               bool *found_current, uint32_t group_base, uint8_t shift,
                               ParamToken *token, hk_var_type *ptype, bool skip_disabled,
                               float *default_val)
{
    for (uint8_t i = 0; group_info[i].type != HK_PARAM_NONE; i++) {
        const GroupInfo &e = group_info[i];
        if (!visible(e.flags)) {
            continue;
        }
        const uint32_t elem = group_id(e, group_base, shift);
        if (e.type == HK_PARAM_GROUP) {
            const GroupInfo *sub = group_table(e.def, e.flags);
            void *obj = nested_object(base, e);
            if (sub == nullptr || obj == nullptr || shift >= 12) {
                continue;
            }
            // found_current is shared by all levels of the walk. When the token's entry is the
            // last one of a nested table, the enclosing table goes on to yield the entry after the
            // group.
            HK_Param *ap = next_group(vindex, sub, obj, found_current, elem, uint8_t(shift + 6),
                                      token, ptype, skip_disabled, default_val);
            if (ap != nullptr) {
                return ap;
            }
            continue;
        }
        char *addr = static_cast<char *>(base) + e.offset;
        if (*found_current) {
            return yield_member(vindex, e, addr, elem, token, ptype, skip_disabled, default_val);
        }
        if (elem != token->group_element) {
            continue;
        }
        *found_current = true;
        // A vector takes four steps: first itself with idx 0, then X, Y and Z as floats with idx 1
        // to 3. At idx 3 this test fails and the walk moves on to the next entry.
        if (e.type == HK_PARAM_VECTOR3F && token->idx < 3) {
            token->idx++;
            if (ptype != nullptr) {
                *ptype = HK_PARAM_FLOAT;
            }
            const HK_Param *vec = reinterpret_cast<HK_Param *>(addr);
            // The default is looked up under the vector's address, so the three components report
            // the same one.
            report_default(vec, get_default_value(vec, e), default_val);
            return reinterpret_cast<HK_Param *>(addr + 4 * (token->idx - 1));
        }
        if (token->last_disabled) {
            // A disabled enable parameter: its siblings are not enumerated.
            token->last_disabled = 0;
            // Null ends this table only: found_current is already set, so an enclosing table, or
            // next(), carries on after the group.
            return nullptr;
        }
    }
    return nullptr;
}

HK_Param *HK_Param::first(ParamToken *token, hk_var_type *ptype, float *default_val)
{
    *token = ParamToken{};
    if (_num_vars == 0 || _var_info == nullptr) {
        return nullptr;
    }
    const Info &info = _var_info[0];
    // An empty token has key 0, so next() starts behind entry 0 when that entry is hidden.
    if (info.type == HK_PARAM_GROUP || !visible(info.flags)) {
        return next(token, ptype, false, default_val);
    }
    if (ptype != nullptr) {
        *ptype = hk_var_type(info.type);
    }
    HK_Param *ap = static_cast<HK_Param *>(const_cast<void *>(info.ptr));
    report_default(ap, get_default_value(ap, info), default_val);
    return ap;
}

HK_Param *HK_Param::next(ParamToken *token, hk_var_type *ptype, bool skip_disabled,
                         float *default_val)
{
    uint16_t i = uint16_t(token->key);
    if (i >= _num_vars) {
        return nullptr;
    }
    const Info &cur = _var_info[i];
    if (cur.type == HK_PARAM_GROUP) {
        void *obj = top_object(cur);
        const GroupInfo *table = group_table(cur.def, cur.flags);
        // In the group the token points into, the walk must first find the token's entry again
        // before it may yield the one after it.
        bool found_current = false;
        if (obj != nullptr && table != nullptr && visible(cur.flags)) {
            HK_Param *ap = next_group(i, table, obj, &found_current, 0, 0, token, ptype,
                                      skip_disabled, default_val);
            if (ap != nullptr) {
                return ap;
            }
        }
    } else if (cur.type == HK_PARAM_VECTOR3F && token->idx < 3 && visible(cur.flags)) {
        token->idx++;
        if (ptype != nullptr) {
            *ptype = HK_PARAM_FLOAT;
        }
        HK_Param *vec = static_cast<HK_Param *>(const_cast<void *>(cur.ptr));
        report_default(vec, get_default_value(vec, cur), default_val);
        return reinterpret_cast<HK_Param *>(reinterpret_cast<char *>(vec) + 4 * (token->idx - 1));
    }
    for (i++; i < _num_vars; i++) {
        const Info &info = _var_info[i];
        if (!visible(info.flags)) {
            continue;
        }
        *token = ParamToken{};
        token->key = i;
        if (info.type == HK_PARAM_GROUP) {
            void *obj = top_object(info);
            const GroupInfo *table = group_table(info.def, info.flags);
            // In a group entered afresh there is nothing to find again, so its first visible
            // variable is yielded.
            bool found_current = true;
            if (obj == nullptr || table == nullptr) {
                continue;
            }
            HK_Param *ap = next_group(i, table, obj, &found_current, 0, 0, token, ptype,
                                      skip_disabled, default_val);
            if (ap != nullptr) {
                return ap;
            }
            continue;
        }
        if (ptype != nullptr) {
            *ptype = hk_var_type(info.type);
        }
        HK_Param *ap = static_cast<HK_Param *>(const_cast<void *>(info.ptr));
        report_default(ap, get_default_value(ap, info), default_val);
        return ap;
    }
    return nullptr;
}

HK_Param *HK_Param::next_scalar(ParamToken *token, hk_var_type *ptype, float *default_val)
{
    hk_var_type t;
    HK_Param *ap;
    // Whole vectors are stepped over and their components returned, so a vector counts as three
    // scalars. The fixed true leaves out members behind a disabled enable parameter, provided
    // _hide_disabled_groups is set.
    while ((ap = next(token, &t, true, default_val)) != nullptr) {
        if (t >= HK_PARAM_INT8 && t <= HK_PARAM_FLOAT) {
            if (ptype != nullptr) {
                *ptype = t;
            }
            return ap;
        }
    }
    return nullptr;
}

uint16_t HK_Param::count_parameters()
{
    WITH_SEMAPHORE(_sem);
    if (_parameter_count != 0 && _count_marker == _count_marker_done) {
        return _parameter_count;
    }
    uint16_t n = 0;
    for (uint8_t pass = 0; pass < 4; pass++) {
        // The marker is taken before the walk and stored as done afterwards. If invalidate_count()
        // runs in between, the two differ and the walk is repeated, up to four passes. If the last
        // pass is disturbed too, its count is returned but the next call counts again.
        const uint32_t marker = _count_marker;
        ParamToken token;
        hk_var_type t;
        n = 0;
        HK_Param *ap = first(&token, &t);
        if (ap != nullptr && t >= HK_PARAM_INT8 && t <= HK_PARAM_FLOAT) {
            n++;
        }
        while (next_scalar(&token, &t) != nullptr) {
            n++;
        }
        _parameter_count = n;
        _count_marker_done = marker;
        if (marker == _count_marker) {
            break;
        }
    }
    return n;
}

void HK_Param::invalidate_count()
{
    // Only marks the cache as stale; the walk is put off until the count is next asked for.
    _count_marker++;
}

// ---------------------------------------------------------------- values

float HK_Param::cast_to_float(hk_var_type type) const
{
    // The object's address is that of the raw value, so type must be its real type. An int32
    // beyond 2^24 can lose its last digits: 16777217 becomes 16777216. Vectors and groups give
    // NaN.
    switch (type) {
    case HK_PARAM_INT8:
        return float(*reinterpret_cast<const int8_t *>(this));
    case HK_PARAM_INT16:
        return float(*reinterpret_cast<const int16_t *>(this));
    case HK_PARAM_INT32:
        return float(*reinterpret_cast<const int32_t *>(this));
    case HK_PARAM_FLOAT:
        return *reinterpret_cast<const float *>(this);
    default:
        return NAN;
    }
}

namespace {
// v limited to [lo, hi] and truncated toward zero; NaN gives 0. Keeps the
// float-to-integer conversion defined for any input.
int32_t truncate_limited(float v, float lo, float hi)
{
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= hi) {
        // For int32 the upper limit passed is 2147483648.0, one more than the type can hold, so
        // INT32_MAX is returned instead of converting it.
        return hi >= 2147483647.0f ? INT32_MAX : int32_t(hi);
    }
    if (v <= lo) {
        return int32_t(lo);
    }
    return int32_t(v);
}
} // namespace

// Out-of-range values are held at the type's limits and fractions are cut: for an int8, 300 gives
// 127 and -2.9 gives -2. Types other than the four scalars leave the memory untouched.
void HK_Param::set_value(hk_var_type type, void *ptr, float value)
{
    switch (type) {
    case HK_PARAM_INT8:
        *static_cast<int8_t *>(ptr) = int8_t(truncate_limited(value, -128.0f, 127.0f));
        break;
    case HK_PARAM_INT16:
        *static_cast<int16_t *>(ptr) = int16_t(truncate_limited(value, -32768.0f, 32767.0f));
        break;
    case HK_PARAM_INT32:
        *static_cast<int32_t *>(ptr) = truncate_limited(value, -2147483648.0f, 2147483648.0f);
        break;
    case HK_PARAM_FLOAT:
        *static_cast<float *>(ptr) = value;
        break;
    default:
        break;
    }
}

void HK_Param::set_float(float value, hk_var_type var_type)
{
    // NaN and infinity are dropped, and the parameter keeps its value.
    if (std::isnan(value) || std::fabs(value) > FLT_MAX) {
        return;
    }
    if (var_type == HK_PARAM_FLOAT) {
        *reinterpret_cast<float *>(this) = value;
        return;
    }
    if (var_type < HK_PARAM_INT8 || var_type > HK_PARAM_INT32) {
        return;
    }
    // Round to the nearest integer for values that were whole before
    // passing through a float (2.995 is meant as 3).
    const float rounded = value < 0 ? value - 0.01f : value + 0.01f;
    // The 0.01 is added away from zero and set_value() then truncates. 2.995 becomes 3.005 and
    // gives 3, -2.995 gives -3, but 2.5 becomes 2.51 and gives 2.
    set_value(var_type, this, rounded);
}

// ---------------------------------------------------------------- defaults

const HK_Param::ParamOverride *HK_Param::find_override(const HK_Param *ap)
{
    // Overrides are matched by the address of the value, so they refer to one object's parameter,
    // not to a table entry shared by several objects.
    for (uint16_t i = 0; i < _num_param_overrides; i++) {
        if (_param_overrides[i].object_ptr == ap) {
            return &_param_overrides[i];
        }
    }
    return nullptr;
}

float HK_Param::get_default_value(const HK_Param *object_ptr, const GroupInfo &info)
{
    const ParamOverride *o = find_override(object_ptr);
    if (o != nullptr) {
        return o->value;
    }
    if (info.flags & FLAG_DEFAULT_POINTER) {
        // The default is a float kept in memory near the parameter, found by going back
        // def_value_offset bytes from it. With the parameter at offset 40 and a def_value_offset
        // of 16, it is read at offset 24 of the object.
        const char *p = reinterpret_cast<const char *>(object_ptr) - info.def.def_value_offset;
        return *reinterpret_cast<const float *>(p);
    }
    return info.def.def_value;
}

float HK_Param::get_default_value(const HK_Param *object_ptr, const Info &info)
{
    const ParamOverride *o = find_override(object_ptr);
    if (o != nullptr) {
        return o->value;
    }
    return info.def.def_value;
}

void HK_Param::add_default(HK_Param *ap, float v)
{
    // An override from the defaults text outranks this default, so nothing is recorded for such a
    // parameter.
    if (find_override(ap) != nullptr) {
        return;
    }
    for (DefaultNode *n = _default_list; n != nullptr; n = n->next) {
        if (n->ap == ap) {
            n->value = v;
            return;
        }
    }
    DefaultNode *node = new (std::nothrow) DefaultNode;
    // Without memory the list stays as it was and the parameter keeps its former default.
    if (node == nullptr) {
        return;
    }
    node->ap = ap;
    node->value = v;
    node->next = _default_list;
    _default_list = node;
}

bool HK_Param::check_default(HK_Param *ap, float *default_value)
{
    for (DefaultNode *n = _default_list; n != nullptr; n = n->next) {
        if (n->ap == ap) {
            *default_value = n->value;
            return true;
        }
    }
    // *default_value is untouched when nothing is recorded, which report_default() relies on.
    return false;
}

bool HK_Param::configured_in_defaults_file(bool &read_only) const
{
    const ParamOverride *o = find_override(this);
    if (o == nullptr) {
        return false;
    }
    // Written only when an override exists; the caller must not read it after a false return.
    read_only = o->read_only;
    return true;
}

bool HK_Param::is_read_only() const
{
    const ParamOverride *o = find_override(this);
    return o != nullptr && o->read_only;
}

bool HK_Param::configured() const
{
    bool read_only;
    // An override counts as configured even if nothing was ever saved for the parameter.
    return configured_in_defaults_file(read_only) || configured_in_storage();
}

// ---------------------------------------------------------------- default overrides

namespace {
constexpr size_t MAX_DEFAULTS_LINE = 100; // 99 characters and a terminator
const char DEFAULTS_SEPARATORS[] = ", =\t\r\n";
} // namespace

// Cuts the line apart in place, and vname points into it, so the line must be writable and outlive
// the name. "NAME,1.5 @READONLY" gives NAME, 1.5 and read_only true. A comment is recognised only
// by '#' in the first column.
bool HK_Param::parse_param_line(char *line, char **vname, float &value, bool &read_only)
{
    if (line[0] == '#') {
        return false;
    }
    char *cursor = line;
    char *pname = next_token(&cursor, DEFAULTS_SEPARATORS);
    if (pname == nullptr || strlen(pname) > MAX_NAME_SIZE) {
        return false;
    }
    char *pvalue = next_token(&cursor, DEFAULTS_SEPARATORS);
    if (pvalue == nullptr) {
        return false;
    }
    // Text without a leading number reads as 0, because strtof() then returns zero.
    value = strtof(pvalue, nullptr);
    *vname = pname;
    const char *flag = next_token(&cursor, DEFAULTS_SEPARATORS);
    read_only = flag != nullptr && strcmp(flag, "@READONLY") == 0;
    return true;
}

// Calls fn(line) for each line of text (cut to 99 characters).
template <typename Fn> static void for_each_defaults_line(const char *text, int32_t length, Fn fn)
{
    int32_t pos = 0;
    while (pos < length) {
        char line[MAX_DEFAULTS_LINE];
        size_t n = 0;
        while (pos < length && text[pos] != '\n' && text[pos] != '\0') {
            // Characters beyond the limit are dropped but still consumed, so the rest of a long
            // line is not taken for a new one.
            if (n + 1 < sizeof(line)) {
                line[n++] = text[pos];
            }
            pos++;
        }
        line[n] = '\0';
        // A zero byte ends the whole text, even when length says there is more.
        if (pos < length && text[pos] == '\0') {
            pos = length;
        }
        pos++;
        if (n != 0) {
            fn(line);
        }
    }
}

uint16_t HK_Param::count_param_defaults(const char *defaults, int32_t length)
{
    uint16_t count = 0;
    for_each_defaults_line(defaults, length, [&count](char *line) {
        char *name;
        float value;
        bool read_only;
        hk_var_type type;
        // A line counts only if its name can be found now, the same condition by which the table
        // is filled later. Repeated names count each time.
        if (parse_param_line(line, &name, value, read_only) && find(name, &type) != nullptr) {
            count++;
        }
    });
    return count;
}

void HK_Param::load_param_defaults(const char *defaults, int32_t length, bool last_pass)
{
    // A new text replaces the previous overrides and kept lines completely; nothing is merged.
    delete[] _param_overrides;
    _param_overrides = nullptr;
    _num_param_overrides = 0;
    _num_read_only = 0;
    delete[] _later_defaults;
    _later_defaults = nullptr;
    _later_length = 0;
    if (!last_pass && length > 0) {
        // Each kept line is at most the text's own length.
        _later_defaults = new (std::nothrow) char[size_t(length) + 1]();
        if (_later_defaults != nullptr) {
            for_each_defaults_line(defaults, length, [](char *line) {
                char *name;
                float value;
                bool read_only;
                hk_var_type type;
                // Parsing cuts the line up, so a copy is parsed and the original is stored whole
                // for the later attempt.
                char copy[MAX_DEFAULTS_LINE];
                strncpy(copy, line, sizeof(copy) - 1);
                copy[sizeof(copy) - 1] = '\0';
                if (!parse_param_line(copy, &name, value, read_only) ||
                    find(name, &type) != nullptr) {
                    return;
                }
                const size_t n = strlen(line);
                memcpy(&_later_defaults[_later_length], line, n);
                _later_length += int32_t(n);
                // The newline replaces the one in the source. A last line that had none uses the
                // extra byte of the buffer.
                _later_defaults[_later_length++] = '\n';
            });
            // No buffer means nothing is pending, and apply_later_defaults() returns at once.
            if (_later_length == 0) {
                delete[] _later_defaults;
                _later_defaults = nullptr;
            }
        }
    }
    // The text is read twice: once to learn the table's size, once to fill it.
    const uint16_t count = count_param_defaults(defaults, length);
    if (count == 0) {
        return;
    }
    ParamOverride *table = new (std::nothrow) ParamOverride[count];
    if (table == nullptr) {
        HK_HAL::panic("HK_Param: Failed to allocate overrides");
    }
    uint16_t used = 0;
    uint16_t read_only_count = 0;
    for_each_defaults_line(defaults, length, [&](char *line) {
        char *name;
        float value;
        bool read_only;
        hk_var_type type;
        if (used >= count || !parse_param_line(line, &name, value, read_only)) {
            return;
        }
        HK_Param *ap = find(name, &type);
        if (ap == nullptr) {
            return;
        }
        table[used++] = ParamOverride{ap, value, read_only};
        if (read_only) {
            read_only_count++;
        }
        // A value in storage wins over the override, which then serves only as the default and the
        // read-only mark.
        if (!ap->configured_in_storage()) {
            ap->set_float(value, type);
        }
    });
    // The table is put in place only after it has been filled, so find_override() does not see
    // half-made entries.
    _param_overrides = table;
    _num_param_overrides = used;
    _num_read_only = read_only_count;
}

void HK_Param::add_override(const ParamOverride &o)
{
    // The table grows by one with a full copy each time, and the old one is freed only after its
    // entries have moved. Duplicates are not checked here; apply_later_defaults() does that before
    // calling.
    ParamOverride *table = new (std::nothrow) ParamOverride[_num_param_overrides + 1U];
    if (table == nullptr) {
        HK_HAL::panic("HK_Param: Failed to allocate overrides");
    }
    for (uint16_t i = 0; i < _num_param_overrides; i++) {
        table[i] = _param_overrides[i];
    }
    table[_num_param_overrides] = o;
    delete[] _param_overrides;
    _param_overrides = table;
    _num_param_overrides++;
    if (o.read_only) {
        _num_read_only++;
    }
}

// Works through the kept lines once an object exists, because find() can reach its members only
// then. Lines that belong to other objects stay for a later call.
void HK_Param::apply_later_defaults(const void *object, const GroupInfo *group_info)
{
    if (_later_defaults == nullptr) {
        return;
    }
    for (int32_t pos = 0; pos < _later_length;) {
        char *line = &_later_defaults[pos];
        char *end = static_cast<char *>(memchr(line, '\n', size_t(_later_length - pos)));
        if (end == nullptr) {
            break;
        }
        // The position moves on before any test, so a skipped line cannot be visited twice.
        pos = int32_t(end - _later_defaults) + 1;
        char copy[MAX_DEFAULTS_LINE];
        const size_t n =
            size_t(end - line) < sizeof(copy) - 1 ? size_t(end - line) : sizeof(copy) - 1;
        memcpy(copy, line, n);
        copy[n] = '\0';
        char *name;
        float value;
        bool read_only;
        hk_var_type type;
        if (!parse_param_line(copy, &name, value, read_only)) {
            continue; // a line applied before (marked '#')
        }
        HK_Param *ap = find(name, &type);
        // The name may belong to a different object that has appeared meanwhile, so table_holds()
        // must confirm that the parameter lies in this one. A parameter that already has an
        // override keeps it.
        if (ap == nullptr || !table_holds(group_info, object, ap, 0) ||
            find_override(ap) != nullptr) {
            continue;
        }
        add_override(ParamOverride{ap, value, read_only});
        if (!ap->configured_in_storage()) {
            ap->set_float(value, type);
        }
        line[0] = '#'; // applied: a later group never takes it again
    }
}

namespace {
// The override block a tool may fill in the built image: marker, id,
// maximum and used length, then the text.
struct EmbeddedDefaults {
    char marker[8];
    uint8_t id[8];
    uint16_t max_length;
    uint16_t length;
    char text[1024];
};
// volatile makes the program read the block at run time instead of assuming the initial length of
// 0, and the used attribute keeps it in the image.
__attribute__((used)) const volatile EmbeddedDefaults param_defaults_data = {
    "PARMDEF", {0x55, 0x37, 0xF4, 0xA0, 0x38, 0x5D, 0x48, 0x5B}, 1024, 0, {}};
} // namespace

void HK_Param::load_embedded_param_defaults(bool last_pass)
{
    const uint16_t length = param_defaults_data.length;
    // A length of 0 means the block holds no text; one larger than the text field is ignored
    // altogether.
    if (length == 0 || length > sizeof(param_defaults_data.text)) {
        return;
    }
    // Static to keep 1024 bytes off the stack. The buffer is not needed after the load, since
    // overrides hold converted values and unmatched lines are copied.
    static char copy[sizeof(param_defaults_data.text)];
    for (uint16_t i = 0; i < length; i++) {
        copy[i] = param_defaults_data.text[i];
    }
    load_param_defaults(copy, length, last_pass);
}

// ---------------------------------------------------------------- announcing

void HK_Param::send_parameter(const char *name, hk_var_type param_header_type, uint8_t idx)
{
    if (_value_sink == nullptr) {
        return;
    }
    // A whole vector is announced under its "_X" name, which finds its start.
    hk_var_type type;
    HK_Param *ap = find(name, &type);
    if (ap == nullptr) {
        return;
    }
    // A single component: find() has resolved the suffixed name to that component's address, so
    // the value can be read as a plain float.
    if (idx != 0 && param_header_type == HK_PARAM_VECTOR3F) {
        _value_sink(name, HK_PARAM_FLOAT, ap->cast_to_float(HK_PARAM_FLOAT));
        return;
    }
    // Scalars go out in their own type; anything else that is not a vector, such as a group, is
    // silently passed over.
    if (param_header_type != HK_PARAM_VECTOR3F) {
        if (param_header_type >= HK_PARAM_INT8 && param_header_type <= HK_PARAM_FLOAT) {
            _value_sink(name, param_header_type, ap->cast_to_float(param_header_type));
        }
        return;
    }
    // The whole vector: three floats, the name's last letter stepping X, Y, Z.
    char vname[MAX_NAME_SIZE + 1];
    strncpy(vname, name, MAX_NAME_SIZE);
    // strncpy() adds no terminator when the name fills all MAX_NAME_SIZE characters.
    vname[MAX_NAME_SIZE] = '\0';
    const size_t len = strlen(vname);
    const float *v = reinterpret_cast<const float *>(ap);
    for (uint8_t i = 0; i < 3 && len > 0; i++) {
        // The name must end in its axis letter: "POS_X" goes out as POS_X, POS_Y and POS_Z with
        // v[0], v[1] and v[2].
        vname[len - 1] = char('X' + i);
        _value_sink(vname, HK_PARAM_FLOAT, v[i]);
    }
}

void HK_Param::notify() const
{
    VarRef ref;
    // A value that no table entry covers has no name to announce, so nothing is sent.
    if (!find_var_info(this, ref)) {
        return;
    }
    if (ref.flags & FLAG_HIDDEN) {
        return;
    }
    char name[MAX_NAME_SIZE + 1];
    copy_name_info(ref.info, ref.ginfo, ref.nesting, ref.idx, name, sizeof(name), true);
    // For a vector's start address ref.idx is 0, so all three components are announced even if
    // only X changed. The addresses of Y and Z give idx 2 and 3 and announce one component each.
    send_parameter(name, ref.type, ref.idx);
}
