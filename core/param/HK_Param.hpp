// HK_Param: the parameter system. Every configurable value of the system
// is a typed variable inside some component object, described by an entry
// of a constant table. The vehicle supplies one top-level table (Info, one
// entry per top-level variable or component object); each component class
// supplies its own GroupInfo table, which may nest up to two further tables.
//
// From those tables HK_Param derives each parameter's full name (group
// prefixes joined with the member name, at most 16 characters), its storage
// identity (a 9-bit key and an 18-bit group element) and its default. It
// offers lookup by name, by variable address and by enumeration order,
// applies defaults when objects are built, announces changes to ground
// stations, and keeps the values that differ from their defaults in the
// parameter storage area as a packed record list (HK_Param_storage.cpp),
// written by the io thread from a save queue.
//
// HK_Param is also the empty base of every typed variable (HK_ParamT,
// HK_ParamV): it has no data members and no virtual functions, so a
// variable's address is the address of its value. All the system's state is
// static; the one HK_Param built with a table (by the vehicle) owns it.
//
// Threads: variables are plain values read and written by the main thread;
// save() may be called from any thread; records are written only by the io
// thread (save_io_handler) or, during start-up, by the main thread.
#pragma once

#include "core/math/Vector3.hpp"
#include "hal/HK_HAL_Namespace.hpp"
#include "hal/ObjectBuffer_TS.hpp"
#include "storage/StorageManager.hpp"

#include <cstddef>
#include <cstdint>

// Variable types; the numbers are part of the storage record format.
enum hk_var_type : uint8_t {
    HK_PARAM_NONE = 0, // table end
    HK_PARAM_INT8 = 1,
    HK_PARAM_INT16 = 2,
    HK_PARAM_INT32 = 3,
    HK_PARAM_FLOAT = 4,
    HK_PARAM_VECTOR3F = 5,
    HK_PARAM_GROUP = 6,
};

// The lock the save queue and the parameter count are guarded by: a
// borrowed HAL semaphore installed with HK_Param::set_semaphore(); before
// one is installed (early start-up, single-threaded tests) it locks
// nothing.
class HK_ParamLock {
public:
    void take_blocking();
    bool give();
};

class HK_Param {
public:
    // Entry flags (GroupInfo::flags, Info::flags).
    static constexpr uint16_t FLAG_NESTED_OFFSET = 0x0001; // nested object at the entry's offset
    static constexpr uint16_t FLAG_POINTER = 0x0002;       // object reached through a pointer
    static constexpr uint16_t FLAG_ENABLE = 0x0004;        // int8 whose 0 hides its siblings
    static constexpr uint16_t FLAG_NO_SHIFT = 0x0008;      // index 0 stays 0 in the element
    static constexpr uint16_t FLAG_INFO_POINTER = 0x0010;  // table field holds &table pointer
    static constexpr uint16_t FLAG_INTERNAL_USE_ONLY = 0x0020; // ground stations may not set it
    static constexpr uint16_t FLAG_HIDDEN = 0x0040;            // never enumerated nor announced
    static constexpr uint16_t FLAG_DEFAULT_POINTER = 0x0080;   // default is a float at var - dist
    static constexpr uint16_t FRAME_MASK = 0xFF00;             // enumerated only for these frames

    static constexpr uint8_t MAX_NAME_SIZE = 16;  // characters of a full name
    static constexpr uint16_t KEY_SENTINEL = 511; // a key no table may use
    static constexpr uint16_t MAX_KEY = 511;
    static constexpr uint8_t MAX_GROUP_INDEX = 63;
    static constexpr uint8_t SAVE_QUEUE_SIZE = 30;

    struct GroupInfo;

    // The default, or the nested table, of an entry. Built from one of its
    // constructors, so tables can be written as brace lists.
    union DefaultOrGroup {
        float def_value;
        const GroupInfo *group_info;
        const GroupInfo *const *group_info_ptr; // FLAG_INFO_POINTER
        ptrdiff_t def_value_offset; // FLAG_DEFAULT_POINTER, bytes back from the variable
        constexpr DefaultOrGroup() : def_value(0.0f) {}
        constexpr DefaultOrGroup(float v) : def_value(v) {}
        constexpr DefaultOrGroup(const GroupInfo *g) : group_info(g) {}
        constexpr DefaultOrGroup(const GroupInfo *const *g) : group_info_ptr(g) {}
        constexpr DefaultOrGroup(ptrdiff_t d) : def_value_offset(d) {}
    };

    // An entry of a component's table; the table ends with an entry of type
    // HK_PARAM_NONE.
    struct GroupInfo {
        const char *name;   // member name, or the prefix of a nested group
        ptrdiff_t offset;   // bytes from the object to the member
        DefaultOrGroup def; // default, or the nested table
        uint16_t flags;
        uint8_t idx;  // 0 to 63, unique in the table; part of the stored identity
        uint8_t type; // hk_var_type
    };

    // An entry of the top-level table.
    struct Info {
        const char *name;   // full name of a variable, or the prefix of a group
        const void *ptr;    // the variable or the group's object (FLAG_POINTER: &pointer)
        DefaultOrGroup def; // default, or the group's table
        uint16_t flags;
        uint16_t key; // 0 to 510, unique in the table
        uint8_t type; // hk_var_type
    };

    // Enumeration cursor. key is the position of the top-level entry in the
    // table; idx walks a vector's elements (1 X, 2 Y, 3 Z; 0 the whole
    // vector); group_element identifies the member inside a group.
    struct ParamToken {
        uint32_t key : 9;
        uint32_t idx : 4;
        uint32_t group_element : 18;
        uint32_t last_disabled : 1;
    };

    // The nested group entries between a top-level group and a member.
    struct GroupNesting {
        static constexpr uint8_t NUM_NESTED = 2;
        uint8_t level;
        const GroupInfo *group_inf[NUM_NESTED];
    };

    // A value stored under an old layout, carried over to new_name.
    struct ConversionInfo {
        uint16_t old_key;
        uint32_t old_group_element;
        uint8_t old_type; // hk_var_type
        const char *new_name;
    };

    // Conversion flags for convert_old_parameter(s).
    static constexpr uint8_t CONVERT_FLAG_REVERSE = 1; // new = (old == -1) ? 1 : 0
    static constexpr uint8_t CONVERT_FLAG_FORCE = 2;   // overwrite a stored new value

    // Receives announced values (the ground-station link installs one that
    // sends PARAM_VALUE and logs it). Any thread.
    typedef void (*value_sink_fn)(const char *name, hk_var_type type, float value);

    // Base of the typed variables: no state.
    constexpr HK_Param() = default;

    // The vehicle's one registry: records the top-level table (counted up to
    // its first HK_PARAM_NONE entry; it must outlive the system) and resets
    // the static state. A second registry stops the system with
    // "HK_Param must be singleton".
    explicit HK_Param(const Info *info);
    // Lets a test build a fresh registry after this one.
    ~HK_Param();

    HK_Param(const HK_Param &) = delete;
    HK_Param &operator=(const HK_Param &) = delete;

    // ---- platform glue, start-up only
    // The lock of the save queue and of the count cache (borrowed).
    static void set_semaphore(HK_HAL::Semaphore *sem) { _sem = sem; }
    static HK_HAL::Semaphore *semaphore() { return _sem; }
    // The lock that keeps record writes apart (borrowed, recursive): the io
    // thread and a file upload both call save_sync, and two appends at
    // one end marker would overwrite each other. Held for a whole write,
    // so it is not the queue's lock, which the main thread takes.
    static void set_write_semaphore(HK_HAL::Semaphore *sem) { _write_sem = sem; }
    // Where notify()/send_parameter() announce values; null drops them.
    static void set_value_sink(value_sink_fn fn) { _value_sink = fn; }
    static void set_frame_type_flags(uint16_t flags) { _frame_type_flags = flags; }
    static void set_hide_disabled_groups(bool hide) { _hide_disabled_groups = hide; }

    // ---- tables
    // Validates every table; stops the system with "Bad parameter table" at
    // the first fault. Start-up, main thread.
    static void check_var_info();
    // The same checks as a result: true when every table is sound.
    [[nodiscard]] static bool var_info_valid();
    static uint16_t num_vars() { return _num_vars; }

    // Gives every scalar member of object (types int8..float) its default,
    // and every vector member its default in all three elements; nested
    // groups are left to their own constructors.
    static void setup_object_defaults(const void *object, const GroupInfo *group_info);
    // Checks the storage header, then gives every top-level scalar its default.
    static void setup_sketch_defaults();

    // ---- lookup
    // The variable named name, or null. A top-level variable and a member
    // are matched ignoring case; a group prefix case-sensitively; a vector
    // element as member name + "_" + capital X, Y or Z (type float). type
    // receives the found type; flags (optional) the entry's flags.
    static HK_Param *find(const char *name, hk_var_type *ptype, uint16_t *flags = nullptr);
    // The same by enumeration; token receives the variable's position.
    static HK_Param *find_by_name(const char *name, hk_var_type *ptype, ParamToken *token);
    // The index-th scalar of the enumeration (0 = first), or null.
    static HK_Param *find_by_index(uint16_t idx, hk_var_type *ptype, ParamToken *token);
    // The key of the top-level group that holds (or is) object; false if none.
    static bool find_key_by_pointer(const void *object, uint16_t &key);
    static bool find_top_level_key_by_pointer(const void *object, uint16_t &key);
    // The value of the scalar named name; false when there is none.
    static bool get(const char *name, float &value);
    // Sets (truncating to the found type) and queues a save / sets the
    // run-time default; false when name is unknown or not a scalar.
    static bool set_and_save_by_name(const char *name, float value);
    static bool set_default_by_name(const char *name, float value);

    // ---- names
    // The full name of the variable at token, with "_X/_Y/_Z" for a vector
    // element (or for a whole vector when force_scalar); empty when the
    // token does not resolve. buffer always ends with a terminator.
    void copy_name_token(const ParamToken &token, char *buffer, size_t bufferSize,
                         bool force_scalar = false) const;
    static void copy_name_info(const Info *info, const GroupInfo *ginfo,
                               const GroupNesting &nesting, uint8_t idx, char *buffer,
                               size_t bufferSize, bool force_scalar = false);

    // ---- enumeration
    // First / next variable of the enumeration, or null at the end. ptype
    // and default_val (optional) receive its type and default.
    static HK_Param *first(ParamToken *token, hk_var_type *ptype, float *default_val = nullptr);
    static HK_Param *next(ParamToken *token, hk_var_type *ptype, bool skip_disabled = false,
                          float *default_val = nullptr);
    // Next scalar (types int8..float), skipping the siblings of a disabled
    // enable parameter.
    static HK_Param *next_scalar(ParamToken *token, hk_var_type *ptype,
                                 float *default_val = nullptr);
    // Number of scalars the enumeration yields; cached until invalidated.
    static uint16_t count_parameters();
    static void invalidate_count();

    // ---- values and defaults
    static uint8_t type_size(hk_var_type type);
    // This variable read as type; NaN for non-scalars.
    float cast_to_float(hk_var_type type) const;
    // Stores value into the variable at ptr, truncating toward zero for the
    // integer types and saturating at their range; other types: nothing.
    static void set_value(hk_var_type type, void *ptr, float value);
    // Value from a ground station or a file: NaN or beyond the float range
    // changes nothing; integers are rounded by adding 0.01 away from zero,
    // clamped to the type's range and truncated.
    void set_float(float value, hk_var_type var_type);

    static float get_default_value(const HK_Param *object_ptr, const GroupInfo &info);
    static float get_default_value(const HK_Param *object_ptr, const Info &info);
    // Run-time default: replaces the enumeration's default unless a default
    // override exists. Start-up, main thread.
    static void add_default(HK_Param *ap, float v);
    // True when a run-time default exists; default_value receives it.
    static bool check_default(HK_Param *ap, float *default_value);

    // Stored in the parameter area, or overridden by the defaults text.
    bool configured() const;
    bool configured_in_storage() const;
    bool configured_in_defaults_file(bool &read_only) const;
    bool is_read_only() const;

    // Defaults text: lines of "NAME value [@READONLY]". Replaces the
    // override table; values of variables not in storage are applied.
    // Stops the system when the table cannot be allocated.
    // Unless last_pass, the lines naming a variable that does not exist
    // yet (one of a group that appears later, such as a backend's, whose
    // table is set when its driver is made) are kept (copied): when such a
    // group takes its stored values (load_object_from_eeprom), its lines
    // join the override table and apply as above. last_pass drops them.
    static void load_param_defaults(const char *defaults, int32_t length, bool last_pass);
    static void load_embedded_param_defaults(bool last_pass);
    static uint16_t num_param_overrides() { return _num_param_overrides; }
    static uint16_t num_read_only() { return _num_read_only; }

    // Announces this variable's name and value on the value sink.
    void notify() const;
    static void send_parameter(const char *name, hk_var_type param_header_type, uint8_t idx);

    // ---- storage (HK_Param_storage.cpp)
    // Checks the storage header; a wrong one gives a new empty list.
    static void setup();
    // Writes a new empty list.
    static void erase_all();
    // Loads every stored record into its variable; false when the list has
    // no end marker. Registers the save handler with the io thread.
    static bool load_all();
    // Loads the members of object (a table attached at run time).
    static void load_object_from_eeprom(const void *object, const GroupInfo *group_info);
    // Loads this variable; false (and the default for a scalar) when it is
    // not stored.
    bool load();
    // Queues a save of this variable; any thread. While armed the main
    // thread never waits: with the queue full its save is dropped and
    // reported.
    void save(bool force_save = false);
    // Writes this variable's record into the store now; never waits for
    // flash. A new record joins the list on flash once the storage driver
    // has flushed it (save_io_handler then commits it), while armed
    // possibly only after disarm. True when storage holds the value (or it
    // equals its default and need not be stored); false when the save was
    // lost (area full).
    bool save_sync(bool force_save, bool send_to_gcs);
    // Waits (up to 2 s) for the save queue to drain and appended records
    // to be committed.
    static void flush();
    // io thread, 1 kHz: drains the save queue, then commits appended
    // records that have reached flash.
    static void save_io_handler();
    static bool eeprom_full() { return _eeprom_full; }
    static uint16_t sentinel_offset() { return _sentinal_offset; }

    // ---- conversion of old layouts
    static bool find_old_parameter(const ConversionInfo *info, HK_Param *value);
    static bool get_param_by_index(void *obj_ptr, uint8_t idx, hk_var_type old_ptype, void *pvalue);
    static void convert_old_parameter(const ConversionInfo *info, float scaler, uint8_t flags);
    static void convert_old_parameters(const ConversionInfo *conversion_table, uint8_t table_size,
                                       uint8_t flags = 0);
    static void convert_old_parameters_scaled(const ConversionInfo *conversion_table,
                                              uint8_t table_size, float scaler, uint8_t flags);
    static void convert_class(uint16_t param_key, void *object_pointer, const GroupInfo *group_info,
                              uint16_t old_index, uint16_t old_top_element, bool is_top_level);
    // For this variable whose type grew from old_ptype: carries the old
    // record's value over (bits taken unsigned with is_bitmask, else scaled)
    // and saves it; false when there is nothing to carry.
    bool _convert_parameter_width(hk_var_type old_ptype, float scale_factor, bool bitmask);

    // The storage area's format: header, record words and end marker.
    static constexpr uint8_t STORAGE_REVISION = 6;
    static constexpr uint32_t SENTINEL_WORD = 0x003FFFFFu;
    static constexpr uint8_t SENTINEL_TYPE = 31;
    static constexpr uint16_t HEADER_SIZE = 4;
    static constexpr uint16_t STORAGE_SIZE = 8704;
    // The header byte held back from the first record not yet known to be
    // on flash: type bits 0-4 all set make the word an end marker.
    static constexpr uint8_t PENDING_SHIFT = 8;
    static constexpr uint32_t PENDING_MASK = 0xFFu << PENDING_SHIFT;

    struct Param_header {
        uint16_t key;           // 9 bits
        uint8_t type;           // 5 bits
        uint32_t group_element; // 18 bits
        uint32_t encode() const;
        static Param_header decode(uint32_t word);
        bool is_sentinel() const;
    };

    // A resolved variable: where it sits in the tables, its address and its
    // stored identity.
    struct VarRef {
        const Info *info;
        const GroupInfo *ginfo; // null for a top-level variable
        GroupNesting nesting;
        uint8_t idx; // vector element (0 whole, 1..3 X..Z)
        void *base;  // the table entry's variable (a vector's start)
        uint32_t group_element;
        hk_var_type type;   // the entry's type
        uint16_t flags;     // the entry's flags
        uint16_t top_index; // position of info in the top-level table
    };
    // Resolves a variable (or vector element) address / a token.
    static bool find_var_info(const void *ptr, VarRef &ref);
    static bool find_var_info_token(const ParamToken &token, VarRef &ref);
    static Param_header header_of(const VarRef &ref);

    static bool scan(const Param_header &target, uint16_t *pofs);
    // The top-level entry (and variable) a record belongs to, or null.
    static const Info *find_by_header(const Param_header &phdr, void **ptr);

private:
    struct SaveEntry {
        HK_Param *param;
        bool force_save;
    };
    struct DefaultNode {
        HK_Param *ap;
        float value;
        DefaultNode *next;
    };
    struct ParamOverride {
        const HK_Param *object_ptr;
        float value;
        bool read_only;
    };

    // Walk helpers (HK_Param.cpp).
    static bool visible(uint16_t flags);
    static const GroupInfo *group_table(const DefaultOrGroup &def, uint16_t flags);
    static void *top_object(const Info &info);
    static void *nested_object(void *base, const GroupInfo &entry);
    static uint32_t group_id(const GroupInfo &entry, uint32_t base, uint8_t shift);
    static bool check_group_info(const GroupInfo *group_info, uint8_t shift, uint8_t prefix_len);
    static HK_Param *find_group(const char *name, const GroupInfo *group_info, void *base,
                                hk_var_type *ptype, uint16_t *flags, uint8_t depth);
    static HK_Param *next_group(uint16_t vindex, const GroupInfo *group_info, void *base,
                                bool *found_current, uint32_t group_base, uint8_t shift,
                                ParamToken *token, hk_var_type *ptype, bool skip_disabled,
                                float *default_val);
    // Fills *default_val (when asked) with ap's default, a run-time one first.
    static void report_default(const HK_Param *ap, float table_default, float *default_val);
    static HK_Param *yield_member(uint16_t vindex, const GroupInfo &entry, void *addr,
                                  uint32_t elem, ParamToken *token, hk_var_type *ptype,
                                  bool skip_disabled, float *default_val);
    static bool find_in_group(const void *ptr, const GroupInfo *group_info, void *base,
                              uint32_t group_base, uint8_t shift, VarRef &ref, bool want_object);
    static bool find_element_in_group(uint32_t elem, const GroupInfo *group_info, void *base,
                                      uint32_t group_base, uint8_t shift, VarRef &ref);
    static const ParamOverride *find_override(const HK_Param *ap);
    static uint16_t count_param_defaults(const char *defaults, int32_t length);
    // Applies the kept lines whose variables object (under group_info)
    // holds, adding them to the override table.
    static void apply_later_defaults(const void *object, const GroupInfo *group_info);
    static void add_override(const ParamOverride &o);
    static bool parse_param_line(char *line, char **vname, float &value, bool &read_only);

    // Storage helpers (HK_Param_storage.cpp).
    static bool find_group_by_header(const Param_header &phdr, void **ptr,
                                     const GroupInfo *group_info, void *base, uint32_t group_base,
                                     uint8_t shift);
    // True when ptr is a member variable of object under group_info,
    // nested tables included.
    static bool table_holds(const GroupInfo *group_info, const void *object, const void *ptr,
                            uint8_t depth);
    // A header word of the list as the records stand in RAM: the word at
    // the held-back record carries its real type byte.
    static uint32_t read_word(uint16_t ofs);
    // io thread (and save_io_handler's callers): once every line from the
    // held-back record to the end marker is on flash, writes its type byte.
    static void commit_pending();
    static void commit_locked(); // the same, with the write lock held
    static bool commit_pending_done();
    static void report_lost_save(const char *name, const char *why);
    static void save_queue_full_drop(const HK_Param *ap);

    static const Info *_var_info;
    static uint16_t _num_vars;
    static HK_Param *_singleton;
    static uint16_t _frame_type_flags;
    static bool _hide_disabled_groups;
    static uint16_t _parameter_count;
    static uint32_t _count_marker;
    static uint32_t _count_marker_done;
    static HK_HAL::Semaphore *_sem;
    static HK_HAL::Semaphore *_write_sem;
    static value_sink_fn _value_sink;
    static DefaultNode *_default_list;
    static ParamOverride *_param_overrides;
    static uint16_t _num_param_overrides;
    static uint16_t _num_read_only;
    // Defaults lines for variables not found yet ('\n' separated), or null.
    static char *_later_defaults;
    static int32_t _later_length;

    static StorageAccess _storage;
    static uint16_t _sentinal_offset;
    static uint16_t _pending_ofs; // the held-back record, 0 for none
    static uint8_t _pending_byte; // its real type byte
    static bool _eeprom_full;
    static bool _registered_save_handler;
    // Built on first use: the vehicle's registry may be constructed
    // before this file's static objects are.
    static ObjectBuffer_TS<SaveEntry, HK_ParamLock> &save_queue();
};
