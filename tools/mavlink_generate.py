#!/usr/bin/env python3
"""Generates the MAVLink message code of the firmware from the XML message
definitions the project carries (platform/mavlink/definitions).

The build runs it (platform/mavlink/CMakeLists.txt); the output lands in the
build tree and is never edited or committed. Only the Python standard library
is used.

Output, in the directory given by --out:
  HK_MAVLinkEnums.hpp          every enum as a typed C++ enum with its values
  HK_MAVLinkMessages_<f>.hpp   the records and inline pack/unpack functions of
                               the messages defined in <f>.xml
  HK_MAVLinkMessages.hpp       includes all of the above
  HK_MAVLinkMessageTable.cpp   the table the parser and the router read: id,
                               CRC extra, minimum and maximum payload length,
                               target system and component offsets
  HK_MAVLinkCatalog.hpp        test-only reflection of every message (fields in
                               declaration order, wire offsets, coders)

Wire order: the fields that are not extensions, sorted by the size of their
element type, largest first (a stable sort, so equal sizes keep declaration
order), followed by the extension fields in declaration order.

CRC extra: the CRC-16/MCRF4XX of the message name and a space, then for each
non-extension field in wire order its element type name, a space, its name, a
space and, for arrays, the array length as one byte; the two bytes of the
result are XORed into one.
"""

import argparse
import os
import sys
import xml.etree.ElementTree as ET

TYPES = {
    # XML type: (C++ type, size in bytes, catalog type code)
    "char": ("char", 1, "HK_MAV_TYPE_CHAR"),
    "int8_t": ("int8_t", 1, "HK_MAV_TYPE_INT8"),
    "uint8_t": ("uint8_t", 1, "HK_MAV_TYPE_UINT8"),
    "int16_t": ("int16_t", 2, "HK_MAV_TYPE_INT16"),
    "uint16_t": ("uint16_t", 2, "HK_MAV_TYPE_UINT16"),
    "int32_t": ("int32_t", 4, "HK_MAV_TYPE_INT32"),
    "uint32_t": ("uint32_t", 4, "HK_MAV_TYPE_UINT32"),
    "int64_t": ("int64_t", 8, "HK_MAV_TYPE_INT64"),
    "uint64_t": ("uint64_t", 8, "HK_MAV_TYPE_UINT64"),
    "float": ("float", 4, "HK_MAV_TYPE_FLOAT"),
    "double": ("double", 8, "HK_MAV_TYPE_DOUBLE"),
}
# The protocol-version byte of HEARTBEAT: a uint8_t on the wire whose value
# the packer fills in, so it is no argument of the pack functions.
VERSION_TYPE = "uint8_t_mavlink_version"
MAX_PAYLOAD = 255
MAX_MSGID = (1 << 24) - 1


class GenError(Exception):
    pass


def crc_accumulate(crc, data):
    for byte in data:
        tmp = byte ^ (crc & 0xFF)
        tmp = (tmp ^ (tmp << 4)) & 0xFF
        crc = ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xFFFF
    return crc


class Field:
    def __init__(self, elem, extension, where):
        self.name = elem.get("name")
        xml_type = elem.get("type")
        if not self.name or not xml_type:
            raise GenError(f"{where}: field without name or type")
        self.array = 0
        base = xml_type
        if "[" in xml_type:
            base, rest = xml_type.split("[", 1)
            if not rest.endswith("]") or not rest[:-1].isdigit():
                raise GenError(f"{where}: bad array type {xml_type}")
            self.array = int(rest[:-1])
            if not 1 <= self.array <= MAX_PAYLOAD:
                raise GenError(f"{where}: bad array length {xml_type}")
        self.is_version = base == VERSION_TYPE
        if self.is_version:
            if self.array:
                raise GenError(f"{where}: version field cannot be an array")
            base = "uint8_t"
        if base not in TYPES:
            raise GenError(f"{where}: unknown type {xml_type}")
        self.base = base
        self.cpp, self.size, self.code = TYPES[base]
        self.extension = extension
        self.units = elem.get("units", "")
        self.enum = elem.get("enum", "")
        self.offset = 0

    @property
    def wire_size(self):
        return self.size * (self.array or 1)


class Message:
    def __init__(self, elem, source):
        self.name = elem.get("name")
        try:
            self.id = int(elem.get("id"))
        except (TypeError, ValueError):
            raise GenError(f"{source}: message {self.name} has a bad id")
        if not self.name or not 0 <= self.id <= MAX_MSGID:
            raise GenError(f"{source}: bad message {self.name} ({self.id})")
        self.source = source
        self.fields = []
        extension = False
        for child in elem:
            if child.tag == "extensions":
                extension = True
            elif child.tag == "field":
                self.fields.append(Field(child, extension, f"{source}: {self.name}"))
        if not self.fields:
            raise GenError(f"{source}: message {self.name} has no fields")
        names = [f.name for f in self.fields]
        if len(set(names)) != len(names):
            raise GenError(f"{source}: message {self.name} repeats a field name")
        base = [f for f in self.fields if not f.extension]
        ext = [f for f in self.fields if f.extension]
        self.wire = sorted(base, key=lambda f: -f.size) + ext
        offset = 0
        for f in self.wire:
            f.offset = offset
            offset += f.wire_size
        self.max_len = offset
        self.min_len = sum(f.wire_size for f in base)
        if self.max_len > MAX_PAYLOAD:
            raise GenError(f"{source}: message {self.name} is {self.max_len} bytes long")
        crc = crc_accumulate(0xFFFF, (self.name + " ").encode())
        for f in self.wire[: len(base)]:
            crc = crc_accumulate(crc, (f.base + " ").encode())
            crc = crc_accumulate(crc, (f.name + " ").encode())
            if f.array:
                crc = crc_accumulate(crc, [f.array])
        self.crc_extra = (crc & 0xFF) ^ (crc >> 8)
        self.lower = self.name.lower()

    def target_offset(self, name):
        for f in self.wire:
            if f.name == name and f.base == "uint8_t" and not f.array:
                return f.offset
        return None


class Enum:
    def __init__(self, name):
        self.name = name
        self.entries = []  # (name, value)


def load(definitions, root):
    """Reads root and everything it includes, each file once, only from the
    definitions directory. Returns (files in include order, messages, enums)."""
    files, messages, enums = [], {}, {}
    versions = []
    seen = set()
    top = os.path.realpath(definitions)

    def visit(name, stack):
        path = os.path.realpath(os.path.join(top, name))
        if os.path.dirname(path) != top:
            raise GenError(f"{name}: includes must name a file of {definitions}")
        if path in stack:
            raise GenError(f"{name}: circular include")
        if path in seen:
            return
        seen.add(path)
        try:
            tree = ET.parse(path)
        except (OSError, ET.ParseError) as e:
            raise GenError(f"{name}: {e}")
        doc = tree.getroot()
        for inc in doc.findall("include"):
            if not inc.text or not inc.text.strip():
                raise GenError(f"{name}: empty include")
            visit(inc.text.strip(), stack | {path})
        stem = os.path.splitext(os.path.basename(path))[0]
        files.append(stem)
        ver = doc.find("version")
        if ver is not None:
            if not ver.text or not ver.text.strip().isdigit():
                raise GenError(f"{name}: bad version")
            versions.append(int(ver.text.strip()))
        for e in doc.iter("enum"):
            en = enums.setdefault(e.get("name"), Enum(e.get("name")))
            for entry in e.findall("entry"):
                value = entry.get("value")
                if value is None or not value.isdigit():
                    raise GenError(f"{name}: {entry.get('name')} needs a decimal value")
                known = dict(en.entries)
                ename = entry.get("name")
                if ename in known:
                    if known[ename] != int(value):
                        raise GenError(f"{name}: {ename} defined twice")
                    continue
                en.entries.append((ename, int(value)))
        for m in doc.iter("message"):
            msg = Message(m, stem)
            if msg.id in messages:
                raise GenError(f"{name}: message id {msg.id} defined twice")
            messages[msg.id] = msg

    visit(root, frozenset())
    names = [m.name for m in messages.values()]
    if len(set(names)) != len(names):
        raise GenError("two messages share a name")
    if len(set(versions)) != 1:
        raise GenError("the definitions must give one protocol version")
    return files, messages, enums, versions[0]


HEADER = "// Generated by tools/mavlink_generate.py from the message definitions. Do not edit.\n"


def enum_underlying(values):
    top = max(values) if values else 0
    for limit, cpp in ((0xFF, "uint8_t"), (0xFFFF, "uint16_t"), (0xFFFFFFFF, "uint32_t")):
        if top <= limit:
            return cpp
    raise GenError("enum value beyond 32 bits")


def gen_enums(enums, version):
    out = [HEADER, "#pragma once\n\n#include <stdint.h>\n\n",
           "// Protocol version of the definitions, sent in HEARTBEAT.mavlink_version.\n",
           f"constexpr uint8_t MAVLINK_VERSION = {version};\n\n"]
    for name in sorted(enums):
        en = enums[name]
        if not en.entries:
            continue
        out.append(f"enum {name} : {enum_underlying([v for _, v in en.entries])} {{\n")
        for ename, value in en.entries:
            out.append(f"    {ename} = {value}u,\n")
        out.append("};\n\n")
    return "".join(out)


def arg_decl(f):
    if f.array:
        return f"const {f.cpp} *{f.name}"
    return f"{f.cpp} {f.name}"


def gen_message(m):
    n, up = m.lower, m.name
    args = [f for f in m.fields if not f.is_version]
    o = []
    o.append(f"// {up} (id {m.id}, {m.source}.xml)\n")
    o.append(f"constexpr uint32_t MAVLINK_MSG_ID_{up} = {m.id};\n")
    o.append(f"constexpr uint8_t MAVLINK_MSG_ID_{up}_LEN = {m.max_len};\n")
    o.append(f"constexpr uint8_t MAVLINK_MSG_ID_{up}_MIN_LEN = {m.min_len};\n")
    o.append(f"constexpr uint8_t MAVLINK_MSG_ID_{up}_CRC = {m.crc_extra};\n\n")
    o.append(f"typedef struct __mavlink_{n}_t {{\n")
    for f in m.wire:
        dim = f"[{f.array}]" if f.array else ""
        notes = []
        if f.units:
            notes.append(f"[{f.units}]")
        if f.enum:
            notes.append(f.enum)
        if f.extension:
            notes.append("extension")
        note = f"  // {' '.join(notes)}" if notes else ""
        o.append(f"    {f.cpp} {f.name}{dim};{note}\n")
    o.append(f"}} mavlink_{n}_t;\n\n")

    # Record -> payload bytes in wire order, and back; the parser zero-fills
    # short payloads, so decode reads every field.
    def ref(f):
        return f"{'' if f.array else '&'}m->{f.name}"
    o.append(f"inline void mavlink_msg_{n}_pack_payload(uint8_t *payload, const mavlink_{n}_t *m)\n{{\n")
    for f in m.wire:
        if f.is_version:
            o.append(f"    payload[{f.offset}] = MAVLINK_VERSION;\n")
        else:
            o.append(f"    memcpy(payload + {f.offset}, {ref(f)}, {f.wire_size});\n")
    o.append("}\n\n")
    o.append(f"inline void mavlink_msg_{n}_decode(const mavlink_message_t *msg, mavlink_{n}_t *m)\n{{\n")
    for f in m.wire:
        o.append(f"    memcpy({ref(f)}, msg->payload + {f.offset}, {f.wire_size});\n")
    o.append("}\n\n")

    # Arguments -> record.
    o.append(f"inline mavlink_{n}_t mavlink_msg_{n}_make(")
    o.append(", ".join(arg_decl(f) for f in args))
    o.append(f")\n{{\n    mavlink_{n}_t m{{}};\n")
    for f in args:
        if f.array and f.base == "char":
            o.append(f"    hk_mav_copy_text(m.{f.name}, {f.name}, {f.array});\n")
        elif f.array:
            o.append(f"    if ({f.name} != nullptr) memcpy(m.{f.name}, {f.name}, {f.wire_size});\n")
        else:
            o.append(f"    m.{f.name} = {f.name};\n")
    o.append("    return m;\n}\n\n")

    call = ", ".join(f.name for f in args)
    consts = f"MAVLINK_MSG_ID_{up}_MIN_LEN, MAVLINK_MSG_ID_{up}_LEN, MAVLINK_MSG_ID_{up}_CRC"
    sep = ", " if args else ""
    params = ", ".join(arg_decl(f) for f in args)
    # Into a message buffer: for channel 0, or for a given channel.
    for suffix, chan_param, chan_arg, finalize in (
            ("", "", "", "mavlink_finalize_message(msg, system_id, component_id, "),
            ("_chan", "uint8_t chan, ", "chan, ",
             "mavlink_finalize_message_chan(msg, system_id, component_id, chan, ")):
        o.append(f"inline uint16_t mavlink_msg_{n}_encode{suffix}(uint8_t system_id, uint8_t component_id, "
                 f"{chan_param}mavlink_message_t *msg, const mavlink_{n}_t *m)\n{{\n")
        o.append(f"    msg->msgid = MAVLINK_MSG_ID_{up};\n    mavlink_msg_{n}_pack_payload(msg->payload, m);\n")
        o.append(f"    return {finalize}{consts});\n}}\n\n")
        o.append(f"inline uint16_t mavlink_msg_{n}_pack{suffix}(uint8_t system_id, uint8_t component_id, "
                 f"{chan_param}mavlink_message_t *msg{sep}{params})\n{{\n")
        o.append(f"    const mavlink_{n}_t m = mavlink_msg_{n}_make({call});\n")
        o.append(f"    return mavlink_msg_{n}_encode{suffix}(system_id, component_id, {chan_arg}msg, &m);\n}}\n\n")
    o.append(f"inline bool mavlink_msg_{n}_send_struct(mavlink_channel_t chan, const mavlink_{n}_t *m)\n{{\n")
    o.append(f"    uint8_t payload[MAVLINK_MSG_ID_{up}_LEN];\n    mavlink_msg_{n}_pack_payload(payload, m);\n")
    o.append(f"    return _mav_finalize_message_chan_send(chan, MAVLINK_MSG_ID_{up}, payload, {consts});\n}}\n\n")
    o.append(f"inline bool mavlink_msg_{n}_send(mavlink_channel_t chan{sep}{params})\n{{\n")
    o.append(f"    const mavlink_{n}_t m = mavlink_msg_{n}_make({call});\n")
    o.append(f"    return mavlink_msg_{n}_send_struct(chan, &m);\n}}\n\n")
    return "".join(o)


def gen_messages(stem, msgs):
    out = [HEADER, f"// The messages of {stem}.xml.\n#pragma once\n\n",
           '#include <string.h>\n\n#include "platform/mavlink/HK_MAVLink.hpp"\n',
           '#include "mavlink/HK_MAVLinkEnums.hpp"\n\n']
    for m in msgs:
        out.append(gen_message(m))
    return "".join(out)


def gen_umbrella(files):
    out = [HEADER, "// Every message the firmware knows, with its enums.\n#pragma once\n\n"]
    for stem in files:
        out.append(f'#include "mavlink/HK_MAVLinkMessages_{stem}.hpp"\n')
    return "".join(out)


def gen_table(messages):
    out = [HEADER, '#include "platform/mavlink/HK_MAVLink.hpp"\n\n',
           "// One row per message, sorted by id for the binary search of\n",
           "// mavlink_get_msg_entry().\n",
           "extern const mavlink_msg_entry_t hk_mavlink_message_table[];\n",
           "extern const uint16_t hk_mavlink_message_count;\n\n",
           "const mavlink_msg_entry_t hk_mavlink_message_table[] = {\n"]
    for mid in sorted(messages):
        m = messages[mid]
        ts, tc = m.target_offset("target_system"), m.target_offset("target_component")
        flags = []
        if ts is not None:
            flags.append("MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM")
        if tc is not None:
            flags.append("MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT")
        out.append(f"    {{{m.id}u, {m.crc_extra}, {m.min_len}, {m.max_len}, "
                   f"{' | '.join(flags) or '0'}, {ts or 0}, {tc or 0}}},  // {m.name}\n")
    out.append("};\n\nconst uint16_t hk_mavlink_message_count =\n")
    out.append("    sizeof(hk_mavlink_message_table) / sizeof(hk_mavlink_message_table[0]);\n")
    return "".join(out)


def gen_catalog(messages):
    out = [HEADER, "// Test-only reflection of every message: what the tests and the fuzz\n",
           "// target need to fill, code and compare any message generically. Nothing\n",
           "// in the firmware includes it, so it costs no flash.\n#pragma once\n\n",
           "#include <stddef.h>\n\n",
           '#include "mavlink/HK_MAVLinkMessages.hpp"\n\n',
           "enum HK_MAVFieldType : uint8_t {\n"]
    for code in dict.fromkeys(t[2] for t in TYPES.values()):
        out.append(f"    {code},\n")
    out.append("};\n\n")
    out.append("struct HK_MAVCatalogField {\n"
               "    const char *name;\n"
               "    const char *type_name;   // element type as the definitions spell it\n"
               "    HK_MAVFieldType type;\n"
               "    uint8_t element_size;    // bytes\n"
               "    uint8_t array_length;    // 0 for a scalar\n"
               "    bool extension;\n"
               "    bool version_byte;       // filled in by the packer\n"
               "    uint8_t wire_offset;     // in the payload\n"
               "    uint16_t record_offset;  // in the mavlink_<name>_t record\n"
               "};\n\n")
    out.append("struct HK_MAVCatalogMessage {\n"
               "    const char *name;\n"
               "    uint32_t id;\n"
               "    uint8_t min_len, max_len, crc_extra;\n"
               "    uint16_t record_size;\n"
               "    const HK_MAVCatalogField *fields;  // declaration order\n"
               "    uint8_t field_count;\n"
               "    uint16_t (*encode)(uint8_t sysid, uint8_t compid, mavlink_message_t *msg, const void *record);\n"
               "    bool (*send)(mavlink_channel_t chan, const void *record);\n"
               "    void (*decode)(const mavlink_message_t *msg, void *record);\n"
               "};\n\n")
    for mid in sorted(messages):
        m = messages[mid]
        out.append(f"inline const HK_MAVCatalogField hk_mav_catalog_fields_{m.lower}[] = {{\n")
        for f in m.fields:
            tn = VERSION_TYPE if f.is_version else f.base
            out.append(f'    {{"{f.name}", "{tn}", {f.code}, {f.size}, {f.array}, '
                       f'{"true" if f.extension else "false"}, {"true" if f.is_version else "false"}, '
                       f"{f.offset}, offsetof(mavlink_{m.lower}_t, {f.name})}},\n")
        out.append("};\n")
    out.append("\ninline const HK_MAVCatalogMessage hk_mav_catalog[] = {\n")
    for mid in sorted(messages):
        m = messages[mid]
        t = f"mavlink_{m.lower}_t"
        out.append(
            f'    {{"{m.name}", {m.id}, {m.min_len}, {m.max_len}, {m.crc_extra}, sizeof({t}), '
            f"hk_mav_catalog_fields_{m.lower}, {len(m.fields)},\n"
            f"     [](uint8_t s, uint8_t c, mavlink_message_t *msg, const void *r) {{ "
            f"return mavlink_msg_{m.lower}_encode(s, c, msg, static_cast<const {t} *>(r)); }},\n"
            f"     [](mavlink_channel_t ch, const void *r) {{ "
            f"return mavlink_msg_{m.lower}_send_struct(ch, static_cast<const {t} *>(r)); }},\n"
            f"     [](const mavlink_message_t *msg, void *r) {{ "
            f"mavlink_msg_{m.lower}_decode(msg, static_cast<{t} *>(r)); }}}},\n")
    out.append("};\n\ninline constexpr size_t hk_mav_catalog_count = "
               "sizeof(hk_mav_catalog) / sizeof(hk_mav_catalog[0]);\n")
    return "".join(out)


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--definitions", required=True, help="directory of the XML files")
    ap.add_argument("--root", required=True, help="top XML file (its includes are followed)")
    ap.add_argument("--out", required=True, help="output directory")
    a = ap.parse_args()
    try:
        files, messages, enums, version = load(a.definitions, a.root)
    except GenError as e:
        print(f"mavlink_generate: {e}", file=sys.stderr)
        return 1
    os.makedirs(a.out, exist_ok=True)
    write(os.path.join(a.out, "HK_MAVLinkEnums.hpp"), gen_enums(enums, version))
    for stem in files:
        msgs = [m for _, m in sorted(messages.items()) if m.source == stem]
        write(os.path.join(a.out, f"HK_MAVLinkMessages_{stem}.hpp"), gen_messages(stem, msgs))
    write(os.path.join(a.out, "HK_MAVLinkMessages.hpp"), gen_umbrella(files))
    write(os.path.join(a.out, "HK_MAVLinkMessageTable.cpp"), gen_table(messages))
    write(os.path.join(a.out, "HK_MAVLinkCatalog.hpp"), gen_catalog(messages))
    return 0


if __name__ == "__main__":
    sys.exit(main())
