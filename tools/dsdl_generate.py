#!/usr/bin/env python3
"""Generates the DroneCAN data type records of the firmware from the DSDL
(version 0) definitions the project carries (platform/dronecan/definitions).

The build runs it (platform/dronecan/CMakeLists.txt); the output lands in the
build tree and is never edited or committed. Only the Python standard library
is used.

Input: one file per data type, <id>.<Name>.uavcan for a type with a default
data type id and <Name>.uavcan for a type only nested in others, in a
directory tree whose path is the namespace. A line holds a field
("[saturated|truncated] type[array] name"), a void field ("voidN"), a
constant ("type NAME = value"), the "@union" directive or, in a service, the
"---" between request and response; "#" starts a comment. Arrays are "[N]"
(static), "[<=N]" or "[<N]" (dynamic). Types of other namespaces are named in
full ("uavcan.Timestamp"); a bare name is a type of the same namespace.

Output, in the directory given by --out:
  dronecan/<namespace path>/<Name>.hpp  one record per type: its fields as
      plain members, its constants, its id, kind, signature and maximum
      payload size, and inline coders (encode/decode); a service has a
      Request and a Response record.
  dronecan/HK_DSDLTable.hpp  a test-only table of every record's decoder, so
      fuzzers and tests reach each one; the firmware never includes it.
  --list prints the header paths the run would write (for the build).

Signature of a type: CRC-64-WE over its normalised definition, which is its
full name, then one line per field, "<normalised type> <name>" (void fields
"voidN"), where a primitive is "<cast mode> <type>" (saturated unless the
definition says truncated), a compound type its full name and an array
"<item>[N]" or "<item>[<=N]" ("[<N]" is written "[<=N-1]"); a union starts
its fields with "@union", a service separates request and response with
"---". Then, for each field of compound type (items of arrays included) in
declaration order, the running CRC is extended with that type's own
signature and then with the signature value the CRC had before this step
(eight bytes each, least significant first). signatures.txt beside the definitions lists
types whose signature is fixed by what the peers on the bus use; those
values are taken as they stand.
"""

import argparse
import os
import re
import sys


class DSDLError(Exception):
    pass


# --------------------------------------------------------------- checksums

CRC64_POLY = 0x42F0E1EBA9EA3693
CRC64_MASK = 0xFFFFFFFFFFFFFFFF


def crc64we(data, crc=CRC64_MASK):
    """Running CRC-64-WE (not yet XORed out) over the bytes of data."""
    for byte in data:
        crc ^= byte << 56
        for _ in range(8):
            if crc & (1 << 63):
                crc = ((crc << 1) ^ CRC64_POLY) & CRC64_MASK
            else:
                crc = (crc << 1) & CRC64_MASK
    return crc


def le_bytes(value, count):
    return bytes((value >> (8 * i)) & 0xFF for i in range(count))


# ------------------------------------------------------------------- types


class Primitive:
    def __init__(self, kind, bits, cast):
        self.kind = kind  # "bool", "uint", "int", "float"
        self.bits = bits
        self.cast = cast  # "saturated" or "truncated"

    def normalised(self):
        name = "bool" if self.kind == "bool" else "%s%d" % (self.kind, self.bits)
        return "%s %s" % (self.cast, name)

    def max_bits(self):
        return self.bits

    def min_bits(self):
        return self.bits

    def cpp(self):
        if self.kind == "bool":
            return "bool"
        if self.kind == "float":
            return "double" if self.bits == 64 else "float"
        width = 8
        while width < self.bits:
            width *= 2
        return "%sint%d_t" % ("u" if self.kind == "uint" else "", width)


class Void:
    def __init__(self, bits):
        self.bits = bits

    def normalised(self):
        return "void%d" % self.bits

    def max_bits(self):
        return self.bits

    def min_bits(self):
        return self.bits


class Array:
    def __init__(self, item, size, dynamic):
        self.item = item
        self.size = size  # the largest number of items
        self.dynamic = dynamic

    def prefix_bits(self):
        return self.size.bit_length() if self.dynamic else 0

    def normalised(self):
        return "%s[%s%d]" % (self.item.normalised(), "<=" if self.dynamic else "", self.size)

    def max_bits(self):
        return self.prefix_bits() + self.size * self.item.max_bits()

    def min_bits(self):
        return self.prefix_bits() if self.dynamic else self.size * self.item.min_bits()


class CompoundRef:
    """A field's reference to a compound type, resolved after parsing."""

    def __init__(self, full_name):
        self.full_name = full_name
        self.target = None

    def normalised(self):
        return self.full_name

    def max_bits(self):
        return self.target.body.max_bits()

    def min_bits(self):
        return self.target.body.min_bits()


class Field:
    def __init__(self, ftype, name):
        self.type = ftype
        self.name = name

    def normalised(self):
        if isinstance(self.type, Void):
            return self.type.normalised()
        return "%s %s" % (self.type.normalised(), self.name)


class Constant:
    def __init__(self, ctype, name, value):
        self.type = ctype
        self.name = name
        self.value = value


class Body:
    """The fields of a message or of one half of a service."""

    def __init__(self):
        self.fields = []
        self.constants = []
        self.union = False

    def data_fields(self):
        return [f for f in self.fields if not isinstance(f.type, Void)]

    def tag_bits(self):
        return (len(self.fields) - 1).bit_length() if self.union else 0

    def max_bits(self):
        if self.union:
            return self.tag_bits() + max(f.type.max_bits() for f in self.fields)
        return sum(f.type.max_bits() for f in self.fields)

    def min_bits(self):
        if self.union:
            return self.tag_bits() + min(f.type.min_bits() for f in self.fields)
        return sum(f.type.min_bits() for f in self.fields)


class DataType:
    def __init__(self, full_name, dtid, service, path):
        self.full_name = full_name
        self.dtid = dtid
        self.service = service
        self.path = path
        self.body = Body()  # message, or the request of a service
        self.response = Body() if service else None
        self.signature = None

    @property
    def namespace(self):
        return self.full_name.rsplit(".", 1)[0]

    @property
    def short_name(self):
        return self.full_name.rsplit(".", 1)[1]

    def bodies(self):
        return [self.body, self.response] if self.service else [self.body]


# ----------------------------------------------------------------- parsing

PRIMITIVE_RE = re.compile(r"^(bool|uint(\d+)|int(\d+)|float(16|32|64))$")
ARRAY_RE = re.compile(r"^(.+)\[(<=|<)?(\d+)\]$")
NAME_RE = re.compile(r"^[a-zA-Z_][a-zA-Z0-9_]*$")
CONSTANT_RE = re.compile(r"^((saturated|truncated)\s+)?\S+\s+[a-zA-Z_][a-zA-Z0-9_]*\s*=")


def parse_value(text, where):
    text = text.strip()
    if text in ("true", "false"):
        return 1 if text == "true" else 0
    if len(text) >= 3 and text[0] == "'" and text[-1] == "'":
        inner = text[1:-1]
        escapes = {"\\n": "\n", "\\t": "\t", "\\\\": "\\", "\\'": "'"}
        inner = escapes.get(inner, inner)
        if len(inner) != 1:
            raise DSDLError("%s: bad character constant %s" % (where, text))
        return ord(inner)
    try:
        return int(text, 0)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        raise DSDLError("%s: bad constant value %s" % (where, text))


def parse_type(text, namespace, cast, where):
    m = ARRAY_RE.match(text)
    if m:
        item = parse_type(m.group(1), namespace, cast, where)
        size = int(m.group(3))
        if m.group(2) == "<":
            size -= 1
        if size < 1 and m.group(2) is None:
            raise DSDLError("%s: empty static array" % where)
        if size < 0:
            raise DSDLError("%s: bad array size" % where)
        return Array(item, size, m.group(2) is not None)
    m = PRIMITIVE_RE.match(text)
    if m:
        if text == "bool":
            return Primitive("bool", 1, cast)
        if text.startswith("float"):
            return Primitive("float", int(m.group(4)), cast)
        bits = int(m.group(2) or m.group(3))
        if not 1 <= bits <= 64 or (text.startswith("int") and bits < 2):
            raise DSDLError("%s: bad bit length in %s" % (where, text))
        return Primitive("uint" if text.startswith("uint") else "int", bits, cast)
    if re.match(r"^void(\d+)$", text):
        bits = int(text[4:])
        if not 1 <= bits <= 64:
            raise DSDLError("%s: bad void length" % where)
        return Void(bits)
    if not re.match(r"^[a-zA-Z_][a-zA-Z0-9_.]*$", text):
        raise DSDLError("%s: bad type %s" % (where, text))
    full = text if "." in text else namespace + "." + text
    return CompoundRef(full)


def parse_file(path, root):
    rel = os.path.relpath(path, root)
    parts = rel.split(os.sep)
    base = parts[-1][: -len(".uavcan")]
    pieces = base.split(".")
    if len(pieces) == 2:
        dtid, short = int(pieces[0]), pieces[1]
    elif len(pieces) == 1:
        dtid, short = None, pieces[0]
    else:
        raise DSDLError("%s: bad file name" % path)
    namespace = ".".join(parts[:-1])
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    service = any(line.split("#", 1)[0].strip() == "---" for line in lines)
    dt = DataType(namespace + "." + short, dtid, service, path)
    body = dt.body
    for number, raw in enumerate(lines, 1):
        where = "%s:%d" % (rel, number)
        line = raw.split("#", 1)[0].strip()
        if "'" in raw and "#" in raw and raw.index("'") < raw.index("#"):
            # A character constant may hold "#" only in theory; none does.
            line = raw.strip()
        if not line:
            continue
        if line == "---":
            body = dt.response
            continue
        if line.startswith("@"):
            if line == "@union":
                if body.fields:
                    raise DSDLError("%s: @union after fields" % where)
                body.union = True
                continue
            raise DSDLError("%s: unknown directive %s" % (where, line))
        if CONSTANT_RE.match(line):
            left, value = line.split("=", 1)
            tokens = left.split()
            cast = "saturated"
            if tokens and tokens[0] in ("saturated", "truncated"):
                cast = tokens.pop(0)
            if len(tokens) != 2 or not NAME_RE.match(tokens[1]):
                raise DSDLError("%s: bad constant" % where)
            ctype = parse_type(tokens[0], namespace, cast, where)
            if not isinstance(ctype, Primitive):
                raise DSDLError("%s: constant of non-primitive type" % where)
            body.constants.append(Constant(ctype, tokens[1], parse_value(value, where)))
            continue
        tokens = line.split()
        cast = "saturated"
        if tokens[0] in ("saturated", "truncated"):
            cast = tokens.pop(0)
        if len(tokens) == 1:
            ftype = parse_type(tokens[0], namespace, cast, where)
            if not isinstance(ftype, Void):
                raise DSDLError("%s: field without name" % where)
            body.fields.append(Field(ftype, None))
            continue
        if len(tokens) != 2 or not NAME_RE.match(tokens[1]):
            raise DSDLError("%s: bad field" % where)
        ftype = parse_type(tokens[0], namespace, cast, where)
        if isinstance(ftype, Void):
            raise DSDLError("%s: a void field has no name" % where)
        body.fields.append(Field(ftype, tokens[1]))
    for b in dt.bodies():
        if b.union and len(b.fields) < 2:
            raise DSDLError("%s: a union needs two fields" % rel)
        if b.union and any(isinstance(f.type, Void) for f in b.fields):
            raise DSDLError("%s: void in a union" % rel)
    return dt


def load(root):
    types = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(".uavcan"):
                dt = parse_file(os.path.join(dirpath, name), root)
                if dt.full_name in types:
                    raise DSDLError("%s defined twice" % dt.full_name)
                types[dt.full_name] = dt

    def resolve(t, owner):
        if isinstance(t, Array):
            resolve(t.item, owner)
        elif isinstance(t, CompoundRef):
            if t.full_name not in types:
                raise DSDLError("%s: unknown type %s" % (owner.full_name, t.full_name))
            target = types[t.full_name]
            if target.service:
                raise DSDLError("%s: a service cannot be a field" % owner.full_name)
            t.target = target

    for dt in types.values():
        for b in dt.bodies():
            for f in b.fields:
                resolve(f.type, dt)
    return types


# -------------------------------------------------------------- signatures


def compound_refs(t):
    if isinstance(t, Array):
        return compound_refs(t.item)
    if isinstance(t, CompoundRef):
        return [t]
    return []


def normalised_definition(dt):
    lines = [dt.full_name]
    for i, b in enumerate(dt.bodies()):
        if i == 1:
            lines.append("---")
        if b.union:
            lines.append("@union")
        lines.extend(f.normalised() for f in b.fields)
    return "\n".join(lines)


def signature(dt, fixed, stack=()):
    if dt.signature is not None:
        return dt.signature
    if dt.full_name in stack:
        raise DSDLError("%s nests itself" % dt.full_name)
    crc = crc64we(normalised_definition(dt).encode("utf-8"))
    for b in dt.bodies():
        for f in b.fields:
            for ref in compound_refs(f.type):
                nested = signature(ref.target, fixed, stack + (dt.full_name,))
                before = crc ^ CRC64_MASK
                crc = crc64we(le_bytes(nested, 8), crc)
                crc = crc64we(le_bytes(before, 8), crc)
    computed = crc ^ CRC64_MASK
    dt.signature = fixed.get(dt.full_name, computed)
    dt.computed_signature = computed
    return dt.signature


def read_fixed(path):
    fixed = {}
    if not os.path.exists(path):
        return fixed
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2:
                raise DSDLError("%s:%d: expected '<type> <signature>'" % (path, number))
            fixed[parts[0]] = int(parts[1], 16)
    return fixed


# -------------------------------------------------------------- C++ output


def cpp_struct_name(full_name):
    return "::HK_DSDL::" + full_name.replace(".", "::")


def header_path(dt):
    return "dronecan/" + dt.full_name.replace(".", "/") + ".hpp"


def cpp_field_type(t):
    if isinstance(t, Primitive):
        return t.cpp()
    if isinstance(t, CompoundRef):
        return cpp_struct_name(t.full_name)
    raise AssertionError


def length_type(size):
    return "uint8_t" if size < 256 else "uint16_t"


def tao_applies(body, index, top):
    """Whether the length prefix of field index is left out: the last field
    of the transfer's own type, a dynamic array of items of 8 bits or more."""
    if not top or body.union or index != len(body.fields) - 1:
        return False
    t = body.fields[index].type
    return isinstance(t, Array) and t.dynamic and t.item.min_bits() >= 8


class Emitter:
    def __init__(self):
        self.lines = []
        self.counter = 0

    def tmp(self):
        self.counter += 1
        return "i%d" % self.counter

    def put(self, indent, text):
        self.lines.append("    " * indent + text)


def emit_encode_value(e, ind, t, expr):
    if isinstance(t, Primitive):
        if t.kind == "bool":
            e.put(ind, "w.put(%s ? 1U : 0U, 1);" % expr)
        elif t.kind == "float":
            if t.bits == 16:
                e.put(ind, "w.put(::HK_DSDL::float16_from_float(%s, %s), 16);"
                      % (expr, "true" if t.cast == "saturated" else "false"))
            elif t.bits == 32:
                e.put(ind, "w.put(::HK_DSDL::bits_of_float(%s), 32);" % expr)
            else:
                e.put(ind, "w.put(::HK_DSDL::bits_of_double(%s), 64);" % expr)
        elif t.kind == "uint":
            if t.cast == "saturated" and t.bits < 64 and t.bits not in (8, 16, 32):
                e.put(ind, "w.put(::HK_DSDL::saturate_unsigned(%s, %d), %d);" % (expr, t.bits, t.bits))
            else:
                e.put(ind, "w.put(uint64_t(%s), %d);" % (expr, t.bits))
        else:
            if t.cast == "saturated" and t.bits < 64 and t.bits not in (8, 16, 32):
                e.put(ind, "w.put(uint64_t(::HK_DSDL::saturate_signed(%s, %d)), %d);" % (expr, t.bits, t.bits))
            else:
                e.put(ind, "w.put(uint64_t(int64_t(%s)), %d);" % (expr, t.bits))
    elif isinstance(t, CompoundRef):
        e.put(ind, "%s.encode_bits(w);" % expr)
    else:
        raise AssertionError


def emit_decode_value(e, ind, t, expr):
    if isinstance(t, Primitive):
        if t.kind == "bool":
            e.put(ind, "%s = r.get(1) != 0;" % expr)
        elif t.kind == "float":
            if t.bits == 16:
                e.put(ind, "%s = ::HK_DSDL::float16_to_float(uint16_t(r.get(16)));" % expr)
            elif t.bits == 32:
                e.put(ind, "%s = ::HK_DSDL::float_of_bits(uint32_t(r.get(32)));" % expr)
            else:
                e.put(ind, "%s = ::HK_DSDL::double_of_bits(r.get(64));" % expr)
        elif t.kind == "uint":
            e.put(ind, "%s = %s(r.get(%d));" % (expr, t.cpp(), t.bits))
        else:
            e.put(ind, "%s = %s(::HK_DSDL::sign_extend(r.get(%d), %d));" % (expr, t.cpp(), t.bits, t.bits))
    elif isinstance(t, CompoundRef):
        e.put(ind, "if (!%s.decode_bits(r)) {" % expr)
        e.put(ind + 1, "return false;")
        e.put(ind, "}")
    else:
        raise AssertionError


def emit_encode_field(e, ind, body, index):
    f = body.fields[index]
    t = f.type
    if isinstance(t, Void):
        e.put(ind, "w.put(0, %d);" % t.bits)
        return
    if not isinstance(t, Array):
        emit_encode_value(e, ind, t, f.name)
        return
    i = e.tmp()
    if t.dynamic:
        e.put(ind, "{")
        e.put(ind + 1, "const uint32_t n = %s.len < %d ? %s.len : %d;" % (f.name, t.size, f.name, t.size))
        if tao_applies(body, index, True):
            e.put(ind + 1, "if (!tao) {")
            e.put(ind + 2, "w.put(n, %d);" % t.prefix_bits())
            e.put(ind + 1, "}")
        else:
            e.put(ind + 1, "w.put(n, %d);" % t.prefix_bits())
        e.put(ind + 1, "for (uint32_t %s = 0; %s < n; %s++) {" % (i, i, i))
        emit_encode_value(e, ind + 2, t.item, "%s.data[%s]" % (f.name, i))
        e.put(ind + 1, "}")
        e.put(ind, "}")
    else:
        e.put(ind, "for (uint32_t %s = 0; %s < %d; %s++) {" % (i, i, t.size, i))
        emit_encode_value(e, ind + 1, t.item, "%s[%s]" % (f.name, i))
        e.put(ind, "}")


def emit_decode_field(e, ind, body, index):
    f = body.fields[index]
    t = f.type
    if isinstance(t, Void):
        e.put(ind, "r.get(%d);" % t.bits)
        return
    if not isinstance(t, Array):
        emit_decode_value(e, ind, t, f.name)
        return
    i = e.tmp()
    if t.dynamic and tao_applies(body, index, True):
        # The items fill the rest of the payload; fewer than 8 bits left are
        # the padding of the last byte.
        e.put(ind, "if (tao) {")
        e.put(ind + 1, "%s.len = 0;" % f.name)
        e.put(ind + 1, "while (r.ok() && r.remaining() >= 8) {")
        e.put(ind + 2, "if (%s.len >= %d) {" % (f.name, t.size))
        e.put(ind + 3, "return false;")
        e.put(ind + 2, "}")
        emit_decode_value(e, ind + 2, t.item, "%s.data[%s.len]" % (f.name, f.name))
        e.put(ind + 2, "%s.len++;" % f.name)
        e.put(ind + 1, "}")
        e.put(ind + 1, "return r.ok();")
        e.put(ind, "}")
    if t.dynamic:
        e.put(ind, "{")
        e.put(ind + 1, "const uint32_t n = uint32_t(r.get(%d));" % t.prefix_bits())
        e.put(ind + 1, "if (!r.ok() || n > %d) {" % t.size)
        e.put(ind + 2, "return false;")
        e.put(ind + 1, "}")
        e.put(ind + 1, "%s.len = %s(n);" % (f.name, length_type(t.size)))
        e.put(ind + 1, "for (uint32_t %s = 0; %s < n; %s++) {" % (i, i, i))
        emit_decode_value(e, ind + 2, t.item, "%s.data[%s]" % (f.name, i))
        e.put(ind + 1, "}")
        e.put(ind, "}")
    else:
        e.put(ind, "for (uint32_t %s = 0; %s < %d; %s++) {" % (i, i, t.size, i))
        emit_decode_value(e, ind + 1, t.item, "%s[%s]" % (f.name, i))
        e.put(ind, "}")


def cpp_constant(c):
    t = c.type
    if t.kind == "float":
        ctype = "double" if t.bits == 64 else "float"
        text = repr(float(c.value))
        if "e" not in text and "." not in text and "inf" not in text:
            text += ".0"
        return "static constexpr %s %s = %s%s;" % (ctype, c.name, text, "" if t.bits == 64 else "f")
    value = int(c.value)
    if t.kind == "uint":
        suffix = "ULL" if t.bits > 32 else "U"
        return "static constexpr %s %s = %d%s;" % (t.cpp(), c.name, value, suffix)
    if t.kind == "bool":
        return "static constexpr bool %s = %s;" % (c.name, "true" if value else "false")
    return "static constexpr %s %s = %s(%dLL);" % (t.cpp(), c.name, t.cpp(), value)


def emit_record(e, ind, dt, body, name, part):
    """One struct: constants, members and coders of a body."""
    e.put(ind, "struct %s {" % name)
    i2 = ind + 1
    e.put(i2, "static constexpr uint16_t ID = %d;" % (dt.dtid if dt.dtid is not None else 0))
    e.put(i2, "static constexpr bool HAS_ID = %s;" % ("true" if dt.dtid is not None else "false"))
    e.put(i2, "static constexpr ::HK_DSDL::Kind KIND = ::HK_DSDL::Kind::%s;" % part)
    e.put(i2, "static constexpr uint64_t SIGNATURE = 0x%016XULL;" % dt.signature)
    e.put(i2, "// Largest payload in bytes, and its bits.")
    e.put(i2, "static constexpr uint32_t MAX_BITS = %d;" % body.max_bits())
    e.put(i2, "static constexpr uint32_t MAX_SIZE = %d;" % ((body.max_bits() + 7) // 8))
    e.put(i2, "static constexpr const char* NAME = \"%s\";" % dt.full_name)
    for c in body.constants:
        e.put(i2, cpp_constant(c))
    if body.union:
        for idx, f in enumerate(body.fields):
            e.put(i2, "static constexpr uint8_t TAG_%s = %d;" % (f.name, idx))
        e.put(i2, "uint8_t union_tag;  // which field the record holds")
    for f in body.data_fields():
        t = f.type
        if isinstance(t, Array):
            item = cpp_field_type(t.item)
            if t.dynamic:
                e.put(i2, "struct {")
                e.put(i2 + 1, "%s len;" % length_type(t.size))
                e.put(i2 + 1, "%s data[%d];" % (item, t.size))
                e.put(i2, "} %s;" % f.name)
            else:
                e.put(i2, "%s %s[%d];" % (item, f.name, t.size))
        else:
            e.put(i2, "%s %s;" % (cpp_field_type(t), f.name))
    # One coder pair serves nested use and the transfer's own type: tao is
    # true only for the latter, where a tail array drops its length prefix.
    has_tao = any(tao_applies(body, k, True) for k in range(len(body.fields)))
    e.put(i2, "void encode_bits(::HK_DSDL::BitWriter& w, bool tao = false) const")
    e.put(i2, "{")
    if not body.fields:
        e.put(i2 + 1, "(void)w;")
    if not has_tao:
        e.put(i2 + 1, "(void)tao;")
    if body.union:
        e.put(i2 + 1, "w.put(union_tag, %d);" % body.tag_bits())
        e.put(i2 + 1, "switch (union_tag) {")
        for idx in range(len(body.fields)):
            e.put(i2 + 1, "case %d:" % idx)
            emit_encode_field(e, i2 + 2, body, idx)
            e.put(i2 + 2, "break;")
        e.put(i2 + 1, "default:")
        e.put(i2 + 2, "break;")
        e.put(i2 + 1, "}")
    else:
        for idx in range(len(body.fields)):
            emit_encode_field(e, i2 + 1, body, idx)
    e.put(i2, "}")
    e.put(i2, "bool decode_bits(::HK_DSDL::BitReader& r, bool tao = false)")
    e.put(i2, "{")
    if not has_tao:
        e.put(i2 + 1, "(void)tao;")
    if body.union:
        e.put(i2 + 1, "union_tag = uint8_t(r.get(%d));" % body.tag_bits())
        e.put(i2 + 1, "switch (union_tag) {")
        for idx in range(len(body.fields)):
            e.put(i2 + 1, "case %d:" % idx)
            emit_decode_field(e, i2 + 2, body, idx)
            e.put(i2 + 2, "break;")
        e.put(i2 + 1, "default:")
        e.put(i2 + 2, "return false;")
        e.put(i2 + 1, "}")
    else:
        for idx in range(len(body.fields)):
            emit_decode_field(e, i2 + 1, body, idx)
    e.put(i2 + 1, "return r.ok();")
    e.put(i2, "}")
    e.put(i2, "// Writes the payload of a transfer of this type into buf (cap bytes,")
    e.put(i2, "// MAX_SIZE always suffice); returns its length in bytes, or -1 when")
    e.put(i2, "// cap is too small (nothing past cap is written).")
    e.put(i2, "int32_t encode(uint8_t* buf, uint32_t cap) const")
    e.put(i2, "{")
    e.put(i2 + 1, "::HK_DSDL::BitWriter w(buf, cap);")
    e.put(i2 + 1, "encode_bits(w, true);")
    e.put(i2 + 1, "return w.finish();")
    e.put(i2, "}")
    e.put(i2, "// Reads a transfer's payload of len bytes; false when it ends early, a")
    e.put(i2, "// length exceeds its bound or a union tag is unknown (the record's")
    e.put(i2, "// contents are then unspecified but every length within bounds).")
    e.put(i2, "bool decode(const uint8_t* buf, uint32_t len)")
    e.put(i2, "{")
    e.put(i2 + 1, "::HK_DSDL::BitReader r(buf, len);")
    e.put(i2 + 1, "return decode_bits(r, true);")
    e.put(i2, "}")
    e.put(ind, "};")


def deps_of(dt):
    out = []
    for b in dt.bodies():
        for f in b.fields:
            for ref in compound_refs(f.type):
                if ref.full_name not in out:
                    out.append(ref.full_name)
    return out


def emit_header(dt, types):
    e = Emitter()
    e.put(0, "// Generated by tools/dsdl_generate.py from %s; do not edit." % os.path.basename(dt.path))
    e.put(0, "#pragma once")
    e.put(0, "")
    e.put(0, "#include \"platform/dronecan/HK_DSDLCoding.hpp\"")
    for dep in deps_of(dt):
        e.put(0, "#include \"%s\"" % header_path(types[dep]))
    e.put(0, "")
    ns = dt.namespace.split(".")
    e.put(0, "namespace HK_DSDL {")
    for n in ns:
        e.put(0, "namespace %s {" % n)
    e.put(0, "")
    if dt.service:
        e.put(0, "struct %s {" % dt.short_name)
        e.put(1, "static constexpr uint16_t ID = %d;" % dt.dtid)
        e.put(1, "static constexpr uint64_t SIGNATURE = 0x%016XULL;" % dt.signature)
        e.put(1, "static constexpr const char* NAME = \"%s\";" % dt.full_name)
        emit_record(e, 1, dt, dt.body, "Request", "Request")
        emit_record(e, 1, dt, dt.response, "Response", "Response")
        e.put(0, "};")
    else:
        emit_record(e, 0, dt, dt.body, dt.short_name, "Message")
    e.put(0, "")
    for n in reversed(ns):
        e.put(0, "} // namespace %s" % n)
    e.put(0, "} // namespace HK_DSDL")
    return "\n".join(e.lines) + "\n"


def emit_table(types):
    e = Emitter()
    e.put(0, "// Generated by tools/dsdl_generate.py; do not edit.")
    e.put(0, "// Every record's decoder, for fuzzers and tests (not for the firmware).")
    e.put(0, "#pragma once")
    e.put(0, "")
    for dt in types:
        e.put(0, "#include \"%s\"" % header_path(dt))
    e.put(0, "")
    e.put(0, "namespace HK_DSDL {")
    e.put(0, "")
    e.put(0, "struct TableEntry {")
    e.put(1, "const char* name;")
    e.put(1, "uint16_t id;")
    e.put(1, "bool has_id;")
    e.put(1, "Kind kind;")
    e.put(1, "uint64_t signature;")
    e.put(1, "uint32_t max_size;")
    e.put(1, "// Decodes buf into a fresh record, re-encodes it and returns the")
    e.put(1, "// re-encoded length (-1 when decoding failed).")
    e.put(1, "int32_t (*round_trip)(const uint8_t* buf, uint32_t len, uint8_t* out, uint32_t cap);")
    e.put(0, "};")
    e.put(0, "")
    e.put(0, "template <typename T> int32_t table_round_trip(const uint8_t* buf, uint32_t len, uint8_t* out, uint32_t cap)")
    e.put(0, "{")
    e.put(1, "static T record;")
    e.put(1, "record = T {};")
    e.put(1, "if (!record.decode(buf, len)) {")
    e.put(2, "return -1;")
    e.put(1, "}")
    e.put(1, "return record.encode(out, cap);")
    e.put(0, "}")
    e.put(0, "")
    e.put(0, "inline const TableEntry TABLE[] = {")
    for dt in types:
        s = cpp_struct_name(dt.full_name)
        recs = [(s + "::Request", "Request"), (s + "::Response", "Response")] if dt.service else [(s, "Message")]
        for rec, kind in recs:
            e.put(1, "{ %s::NAME, %s::ID, %s::HAS_ID, Kind::%s, %s::SIGNATURE, %s::MAX_SIZE, table_round_trip<%s> }," %
                  (rec, rec, rec, kind, rec, rec, rec))
    e.put(0, "};")
    e.put(0, "")
    e.put(0, "} // namespace HK_DSDL")
    return "\n".join(e.lines) + "\n"


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--definitions", required=True, help="root of the DSDL tree")
    ap.add_argument("--signatures", help="table of fixed signatures (default: signatures.txt in the root)")
    ap.add_argument("--out", help="output directory")
    ap.add_argument("--list", action="store_true", help="print the headers that would be written")
    ap.add_argument("--show", metavar="TYPE", help="print a type's normalised definition and signature")
    args = ap.parse_args()
    try:
        types = load(args.definitions)
        fixed = read_fixed(args.signatures or os.path.join(args.definitions, "signatures.txt"))
        for name in fixed:
            if name not in types:
                raise DSDLError("signatures.txt names unknown type %s" % name)
        for dt in types.values():
            signature(dt, fixed)
    except DSDLError as err:
        print("dsdl_generate: %s" % err, file=sys.stderr)
        return 1
    ordered = [types[k] for k in sorted(types)]
    if args.show:
        dt = types[args.show]
        print(normalised_definition(dt))
        print("computed 0x%016X used 0x%016X" % (dt.computed_signature, dt.signature))
        return 0
    if args.list:
        for dt in ordered:
            print(header_path(dt))
        return 0
    if not args.out:
        ap.error("--out is required")
    for dt in ordered:
        write_if_changed(os.path.join(args.out, header_path(dt)), emit_header(dt, types))
    write_if_changed(os.path.join(args.out, "dronecan/HK_DSDLTable.hpp"), emit_table(ordered))
    return 0


if __name__ == "__main__":
    sys.exit(main())
