#!/usr/bin/env python3
"""A MAVLink 2 ground-station client for Halvark, standard library only.

  hk_mavlink.py [--sysid 255] [--compid 190] [--timeout S] [--baud B] LINK COMMAND

LINK is tcp:HOST:PORT (the simulator's serial ports, or a network bridge)
or a serial device path (opened raw at --baud, default 115200).

Commands:
  status                      decoded heartbeats and status texts (chunked
                              texts joined by id), for --timeout seconds
  watch [MSG...]              every message (or only those named) decoded,
                              until --timeout seconds have passed
  param list [--file F]       the whole parameter list as NAME VALUE lines;
                              indices that did not arrive are asked for again
  param get NAME              one parameter
  param set NAME VALUE        sets it and waits for the echo; a different
                              value in the echo is a refusal
  cmd arm|disarm [--force]    arms or disarms (COMMAND_LONG 400)
  cmd mode NAME|NUMBER        changes the driving mode (COMMAND_LONG 176)
  cmd reboot                  reboots the autopilot (COMMAND_LONG 246)
  cmd long ID P1..P7          any COMMAND_LONG; the ACK's result by name
  signing setup --key HEX|--passphrase TEXT
                              installs a 32-byte key on the vehicle (the
                              passphrase's SHA-256 as key), waits for a
                              heartbeat signed with it, then keeps it in the
                              key file
  signing off                 installs the all-zero key (signing off), waits
                              for an unsigned heartbeat, removes the key file
  ftp ls PATH                 a directory: "F name<TAB>size" and "D name"
                              lines, continued by offset until end of file
  ftp get PATH [LOCAL]        a file (to stdout without LOCAL): burst reads,
                              then every gap read again
  ftp put LOCAL PATH          creates PATH and writes LOCAL to it
  ftp rm|rmdir|mkdir PATH     removes a file or directory, makes a directory
  ftp crc PATH                the file's CRC-32 (reflected 0xEDB88320, from
                              0, no final inversion) as 8 hex digits
  log list                    the vehicle's logs as "ID SIZE TIME_UTC" lines
  log download ID FILE        log ID into FILE (LOG_DATA from offset 0,
                              asked again from where it stopped)
  log erase                   erases every log (refused during a transfer)
  log stream FILE [--seconds S]
                              starts the live log stream (LOG_BACKEND_TYPE
                              bit 1), acknowledges each block for S seconds
                              (10), stops it and writes the blocks from 0
                              up to the first gap into FILE
  mission upload FILE [--type mission|fence|rally]
                              sends a waypoint file: MISSION_COUNT, then each
                              item the vehicle asks for (MISSION_REQUEST or
                              MISSION_REQUEST_INT) as MISSION_ITEM_INT; the
                              final MISSION_ACK's result by name
  mission download FILE [--type ...]
                              the vehicle's list into a waypoint file
  mission clear [--type ...]  MISSION_CLEAR_ALL; the ACK's result by name
  can forward BUS [--once]    forwards CAN bus BUS (1; 0 stops) to this
                              client (MAV_CMD_CAN_FORWARD), again every 4 s
                              until --timeout (the vehicle stops after 5 s
                              without one); the first ACK's result by name
  can filter replace|add|remove [ID...] [--bus N]
                              limits forwarding to DroneCAN data type ids
                              (CAN_FILTER_MODIFY, at most 16 ids)
  can send [--ext] [--fd] ID HEX [--bus N]
                              puts a frame on bus N (1): CAN_FRAME, or
                              CANFD_FRAME with --fd (up to 64 bytes); ID in
                              hex, 29-bit with --ext; HEX the data bytes
  can watch [--bus N] [--no-forward]
                              forwards bus N (1) as can forward does and
                              prints each frame with its id split into
                              Piccolo fields (group 7, packet, device type
                              0x20 or 0x00, address) or DroneCAN fields
                              (priority, message type and source; service
                              type, request/response and destination;
                              anonymous), until --timeout

Waypoint files: the first line "QGC WPL 110", then one item per line of
twelve tab-separated fields: index, current (0/1), frame, command,
param1-4, latitude (degrees), longitude (degrees), altitude (m),
autocontinue. Line 0 of a mission is home. Fence and rally files use
commands 5000-5004 and 5100, indices from 0. A malformed line is refused
with its line number before anything is sent; indices must run on from 0.
Downloads write latitude and longitude to 1e-7 degree, so a file uploaded
and downloaded again reads the same (item 0 is the vehicle's own home,
and current is 1 only on the command being driven to).

Exit status: 0 done, 1 refused by the vehicle, 2 usage, 3 no answer.

The codec is built at start from the MAVLink XML definitions
(platform/mavlink/definitions/autopilot.xml and what it includes, or
--definitions FILE): wire order is the base fields sorted by type size
(stable), then the extension fields in their order; each message's CRC
extra is CRC-16/MCRF4XX over its name and base fields folded to one byte.
Frames are MAVLink 2 (0xFD) on sending, trailing zero bytes of the payload
dropped (at least one kept); received frames may be MAVLink 1 (0xFE) or 2,
short payloads are zero-extended. Bytes that are not a frame with a valid
checksum of a known message (console text, stray sync bytes) are skipped.

Signing: while the key file (--key-file, default
~/.config/halvark/signing.key, mode 0600, the key as hex) exists, every
frame sent is signed: link id --link-id (default 77), a 48-bit time stamp in
10 us units since 2015-01-01 00:00:00 UTC taken from the host clock and
never repeated, and the first 6 bytes of SHA-256 over the key, the frame up
to the signature, the link id and the stamp. Signed frames received are
then checked the same way and dropped when the signature is wrong; without
a key their signature is not checked. The key is never printed.

Importable: Dialect, Parser, pack_frame and Client let tests script other
exchanges.
"""

import argparse
import hashlib
import hmac
import os
import select
import socket
import struct
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hk_mission  # noqa: E402  (the waypoint file format)

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DEFINITIONS = os.path.join(HERE, "..", "platform", "mavlink", "definitions",
                                   "autopilot.xml")

EXIT_OK, EXIT_REFUSED, EXIT_USAGE, EXIT_NO_ANSWER = 0, 1, 2, 3

STX_V1, STX_V2 = 0xFE, 0xFD
IFLAG_SIGNED = 0x01
SIGNATURE_LEN = 13

# type -> (struct code, size in bytes)
TYPES = {
    "char": ("s", 1), "int8_t": ("b", 1), "uint8_t": ("B", 1),
    "int16_t": ("h", 2), "uint16_t": ("H", 2),
    "int32_t": ("i", 4), "uint32_t": ("I", 4), "float": ("f", 4),
    "int64_t": ("q", 8), "uint64_t": ("Q", 8), "double": ("d", 8),
}

# The vehicle's driving modes: number, four-letter name, long name.
MODES = [
    (0, "MANU", "MANUAL"), (1, "ACRO", "ACRO"), (3, "STER", "STEERING"), (4, "HOLD", "HOLD"),
    (5, "LOIT", "LOITER"), (6, "FOLL", "FOLLOW"), (7, "SMPL", "SIMPLE"), (8, "DOCK", "DOCK"),
    (9, "CIRC", "CIRCLE"), (10, "AUTO", "AUTO"), (11, "RTL", "RTL"), (12, "SRTL", "SMART_RTL"),
    (15, "GUID", "GUIDED"), (16, "INIT", "INITIALISING"),
]

MAV_CMD_DO_SET_MODE = 176
MAV_CMD_COMPONENT_ARM_DISARM = 400
MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN = 246
ARM_FORCE_MAGIC = 21196
MAV_MODE_FLAG_CUSTOM_MODE_ENABLED = 1

SIGNING_EPOCH_UNIX_S = 1420070400  # 2015-01-01 00:00:00 UTC
DEFAULT_LINK_ID = 77
DEFAULT_KEY_FILE = os.path.join(os.path.expanduser("~"), ".config", "halvark", "signing.key")


class Signing:
    """A signing key and this client's stream: signs frames, checks them."""

    def __init__(self, key, link_id=DEFAULT_LINK_ID):
        if len(key) != 32:
            raise ValueError("a signing key is 32 bytes")
        self.key, self.link_id = bytes(key), link_id
        self._last_stamp = 0

    def __repr__(self):
        return f"Signing(link_id={self.link_id}, key=<hidden>)"

    def next_timestamp(self):
        """Now in 10 us units since 2015, above every stamp given before."""
        now = int((time.time() - SIGNING_EPOCH_UNIX_S) * 100000)
        self._last_stamp = max(now, self._last_stamp + 1)
        return self._last_stamp

    def signature(self, frame_to_stamp):
        return hashlib.sha256(self.key + frame_to_stamp).digest()[:6]

    def sign(self, frame):
        """frame (incompat flag set, checksum included) with its 13-byte block."""
        block = bytes([self.link_id]) + self.next_timestamp().to_bytes(6, "little")
        return frame + block + self.signature(frame + block)

    def verify(self, frame):
        """True when a whole signed frame's signature matches the key."""
        return hmac.compare_digest(self.signature(frame[:-6]), frame[-6:])


def load_key_file(path):
    """The key kept in path, or None when there is none."""
    try:
        with open(path) as f:
            key = bytes.fromhex(f.read().strip())
    except FileNotFoundError:
        return None
    if len(key) != 32:
        raise ValueError(f"{path}: not a 32-byte key")
    return key


def save_key_file(path, key):
    """Writes the key readable by its owner only (mode 0600)."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.fchmod(fd, 0o600)
        os.write(fd, (key.hex() + "\n").encode())
    finally:
        os.close(fd)


def x25_crc(data, crc=0xFFFF):
    """CRC-16/MCRF4XX, the MAVLink checksum."""
    for b in data:
        tmp = b ^ (crc & 0xFF)
        tmp = (tmp ^ (tmp << 4)) & 0xFF
        crc = ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xFFFF
    return crc


class DefinitionError(Exception):
    pass


class Field:
    def __init__(self, name, type_text, extension):
        self.name = name
        self.extension = extension
        self.count = None
        base = type_text
        if "[" in type_text:
            base, rest = type_text.split("[", 1)
            self.count = int(rest.rstrip("]"))
        if base == "uint8_t_mavlink_version":
            base = "uint8_t"
        if base not in TYPES:
            raise DefinitionError(f"field {name}: unknown type {type_text}")
        self.type = base
        self.code, self.size = TYPES[base]

    @property
    def length(self):
        return self.size * (self.count or 1)


class MessageDef:
    def __init__(self, msgid, name, fields):
        self.id = msgid
        self.name = name
        base = [f for f in fields if not f.extension]
        ext = [f for f in fields if f.extension]
        # Stable sort by element size, largest first; extensions keep XML order.
        self.fields = sorted(base, key=lambda f: -f.size) + ext
        self.min_length = sum(f.length for f in base)
        self.length = sum(f.length for f in self.fields)
        crc = x25_crc((name + " ").encode())
        for f in sorted(base, key=lambda f: -f.size):
            crc = x25_crc((f.type + " ").encode(), crc)
            crc = x25_crc((f.name + " ").encode(), crc)
            if f.count:
                crc = x25_crc(bytes([f.count]), crc)
        self.crc_extra = (crc & 0xFF) ^ (crc >> 8)

    def encode(self, values):
        """Full-length payload from a dict (missing fields are zero)."""
        out = bytearray()
        for f in self.fields:
            v = values.get(f.name)
            if f.type == "char":
                raw = v.encode("latin-1") if isinstance(v, str) else bytes(v or b"")
                out += raw[:f.count or 1].ljust(f.count or 1, b"\0")
            elif f.count:
                items = list(v or [])[:f.count]
                items += [0] * (f.count - len(items))
                out += struct.pack("<" + f.code * f.count, *items)
            else:
                out += struct.pack("<" + f.code, v if v is not None else 0)
        return bytes(out)

    def decode(self, payload):
        payload = payload[:self.length].ljust(self.length, b"\0")
        values, offset = {}, 0
        for f in self.fields:
            chunk = payload[offset:offset + f.length]
            offset += f.length
            if f.type == "char":
                values[f.name] = chunk.split(b"\0", 1)[0].decode("latin-1")
            elif f.count:
                values[f.name] = list(struct.unpack("<" + f.code * f.count, chunk))
            else:
                values[f.name] = struct.unpack("<" + f.code, chunk)[0]
        return values


class Dialect:
    """Messages and enums of a definition file and the files it includes."""

    def __init__(self, path=DEFAULT_DEFINITIONS):
        self.by_id, self.by_name, self.enums = {}, {}, {}
        self._load(os.path.abspath(path), set())

    def _load(self, path, seen):
        if path in seen:
            return
        seen.add(path)
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as e:
            raise DefinitionError(f"{path}: {e}")
        for inc in root.findall("include"):
            self._load(os.path.join(os.path.dirname(path), inc.text.strip()), seen)
        for enum in root.iter("enum"):
            entries = self.enums.setdefault(enum.get("name"), {})
            for entry in enum.findall("entry"):
                value = entry.get("value")
                if value is not None:
                    entries[int(value, 0)] = entry.get("name")
        for m in root.iter("message"):
            fields, extension = [], False
            for child in m:
                if child.tag == "extensions":
                    extension = True
                elif child.tag == "field":
                    fields.append(Field(child.get("name"), child.get("type"), extension))
            msg = MessageDef(int(m.get("id")), m.get("name"), fields)
            self.by_id[msg.id] = msg
            self.by_name[msg.name] = msg

    def enum_name(self, enum, value):
        return self.enums.get(enum, {}).get(value, str(value))


class Frame:
    def __init__(self, version, seq, sysid, compid, msgid, payload, signed, message):
        self.version, self.seq, self.sysid, self.compid = version, seq, sysid, compid
        self.msgid, self.payload, self.signed = msgid, payload, signed
        self.message = message  # MessageDef
        self.fields = message.decode(payload)
        self.link_id = self.timestamp = None  # of a signed frame
        self.signature_ok = None  # checked against a key: True/False

    @property
    def shown_fields(self):
        """The fields with any secret key hidden."""
        return {k: ("<hidden>" if k == "secret_key" else v) for k, v in self.fields.items()}

    @property
    def name(self):
        return self.message.name

    def __getitem__(self, key):
        return self.fields[key]

    def __repr__(self):
        return f"{self.name} {self.shown_fields}"


def pack_frame(dialect, name, values, seq=0, sysid=255, compid=190, version=2, signing=None):
    """One frame of message `name` as bytes; signed with `signing` (a
    Signing) when given and the frame is MAVLink 2."""
    msg = dialect.by_name[name]
    payload = msg.encode(values)
    if version == 1:
        if msg.id > 255:
            raise ValueError(f"{name} has no MAVLink 1 form")
        payload = payload[:msg.min_length]
        header = bytes([len(payload), seq & 0xFF, sysid, compid, msg.id])
        stx = STX_V1
    else:
        payload = payload.rstrip(b"\0") or b"\0"
        incompat = IFLAG_SIGNED if signing is not None else 0
        header = bytes([len(payload), incompat, 0, seq & 0xFF, sysid, compid,
                        msg.id & 0xFF, (msg.id >> 8) & 0xFF, (msg.id >> 16) & 0xFF])
        stx = STX_V2
    crc = x25_crc(header + payload)
    crc = x25_crc(bytes([msg.crc_extra]), crc)
    frame = bytes([stx]) + header + payload + struct.pack("<H", crc)
    if signing is not None and version == 2:
        frame = signing.sign(frame)
    return frame


class Parser:
    """Finds frames in a byte stream; everything else is skipped."""

    def __init__(self, dialect, signing=None):
        self.dialect = dialect
        self.signing = signing  # checks signed frames when set
        self.buf = bytearray()
        self.skipped = 0  # bytes that were not part of a frame

    def feed(self, data):
        """Adds bytes; returns the complete frames found, in order."""
        self.buf += data
        frames = []
        while True:
            start = self._next_magic(0)
            self.skipped += start
            del self.buf[:start]
            if not self.buf:
                return frames
            result = self._try_frame()
            if result is None:
                return frames  # incomplete: wait for more bytes
            frame, used = result
            if frame is None:
                self.skipped += 1
                del self.buf[:1]  # not a frame here: resync after this byte
            else:
                frames.append(frame)
                del self.buf[:used]

    def _next_magic(self, start):
        for i in range(start, len(self.buf)):
            if self.buf[i] in (STX_V1, STX_V2):
                return i
        return len(self.buf)

    def _try_frame(self):
        b = self.buf
        if b[0] == STX_V2:
            if len(b) < 10:
                return None
            length, incompat = b[1], b[2]
            if incompat & ~IFLAG_SIGNED:
                return (None, 0)
            total = 10 + length + 2 + (SIGNATURE_LEN if incompat & IFLAG_SIGNED else 0)
            if len(b) < total:
                return None
            msgid = b[7] | (b[8] << 8) | (b[9] << 16)
            header, payload = bytes(b[1:10]), bytes(b[10:10 + length])
            crc_at = 10 + length
            version, seq, sysid, compid = 2, b[4], b[5], b[6]
            signed = bool(incompat & IFLAG_SIGNED)
        else:
            if len(b) < 6:
                return None
            length = b[1]
            total = 6 + length + 2
            if len(b) < total:
                return None
            msgid = b[5]
            header, payload = bytes(b[1:6]), bytes(b[6:6 + length])
            crc_at = 6 + length
            version, seq, sysid, compid = 1, b[2], b[3], b[4]
            signed = False
        msg = self.dialect.by_id.get(msgid)
        if msg is None or length > msg.length:
            return (None, 0)
        crc = x25_crc(bytes([msg.crc_extra]), x25_crc(header + payload))
        if crc != struct.unpack("<H", bytes(b[crc_at:crc_at + 2]))[0]:
            return (None, 0)
        frame = Frame(version, seq, sysid, compid, msgid, payload, signed, msg)
        if signed:
            block = bytes(b[total - SIGNATURE_LEN:total])
            frame.link_id = block[0]
            frame.timestamp = int.from_bytes(block[1:7], "little")
            if self.signing is not None:
                frame.signature_ok = self.signing.verify(bytes(b[:total]))
        return (frame, total)


class Link:
    """A byte link: TCP or a raw serial device."""

    def __init__(self, spec, baud=115200):
        self.sock = self.fd = None
        if spec.startswith("tcp:"):
            host, _, port = spec[4:].rpartition(":")
            if not host or not port.isdigit():
                raise ValueError(f"bad link {spec!r}: expected tcp:HOST:PORT")
            self.sock = socket.create_connection((host, int(port)), timeout=5)
            self.sock.setblocking(False)
        else:
            self.fd = os.open(spec, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            _make_raw(self.fd, baud)

    def fileno(self):
        return self.sock.fileno() if self.sock else self.fd

    def write(self, data):
        if self.sock:
            self.sock.setblocking(True)
            self.sock.sendall(data)
            self.sock.setblocking(False)
        else:
            while data:
                n = os.write(self.fd, data)
                data = data[n:]

    def read(self, timeout):
        ready, _, _ = select.select([self.fileno()], [], [], max(timeout, 0))
        if not ready:
            return b""
        try:
            data = self.sock.recv(65536) if self.sock else os.read(self.fd, 65536)
        except (BlockingIOError, InterruptedError):
            return b""
        if not data:
            raise ConnectionError("link closed")
        return data

    def close(self):
        if self.sock:
            self.sock.close()
        elif self.fd is not None:
            os.close(self.fd)


def _make_raw(fd, baud):
    import termios
    attrs = termios.tcgetattr(fd)
    attrs[0] = 0                                   # iflag
    attrs[1] = 0                                   # oflag
    attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[3] = 0                                   # lflag
    speed = getattr(termios, f"B{baud}", None)
    if speed is None:
        raise ValueError(f"unsupported baud rate {baud}")
    attrs[4] = attrs[5] = speed
    attrs[6][termios.VMIN] = 0
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


class Client:
    """A ground station on one link: sends its heartbeat once a second while
    it waits, and keeps the vehicle's system and component ids from the
    first heartbeat it hears."""

    def __init__(self, link, dialect=None, sysid=255, compid=190, signing=None):
        self.link = link
        self.dialect = dialect or Dialect()
        self.parser = Parser(self.dialect, signing)
        self.bad_signatures = 0  # signed frames dropped: wrong signature
        self.sysid, self.compid = sysid, compid
        self.seq = 0
        self.target_system = self.target_component = None
        self._next_heartbeat = 0.0
        self._pending = []

    @property
    def signing(self):
        return self.parser.signing

    @signing.setter
    def signing(self, signing):
        self.parser.signing = signing

    def send(self, msg_name, /, **values):
        # Positional-only: messages have fields called "name" (NAMED_VALUE_FLOAT).
        data = pack_frame(self.dialect, msg_name, values, self.seq, self.sysid, self.compid,
                          signing=self.signing)
        self.seq = (self.seq + 1) & 0xFF
        self.link.write(data)

    def _heartbeat_due(self):
        now = time.monotonic()
        if now >= self._next_heartbeat:
            self._next_heartbeat = now + 1.0
            self.send("HEARTBEAT", type=6, autopilot=8, base_mode=0, custom_mode=0,
                      system_status=4, mavlink_version=3)

    def recv(self, timeout):
        """The next frame from the vehicle side, or None after timeout s."""
        deadline = time.monotonic() + timeout
        while True:
            if self._pending:
                frame = self._pending.pop(0)
                if frame.signature_ok is False:
                    self.bad_signatures += 1
                    continue
                if frame.name == "HEARTBEAT" and self.target_system is None and frame.sysid != self.sysid:
                    self.target_system, self.target_component = frame.sysid, frame.compid
                return frame
            self._heartbeat_due()
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self._pending += self.parser.feed(self.link.read(min(left, 0.2)))

    def wait(self, timeout, match):
        """The first frame for which match(frame) is true, or None."""
        deadline = time.monotonic() + timeout
        while True:
            frame = self.recv(max(deadline - time.monotonic(), 0))
            if frame is None:
                return None
            if match(frame):
                return frame

    def connect(self, timeout):
        """Waits for the vehicle's heartbeat; True once heard."""
        if self.target_system is not None:
            return True
        return self.wait(timeout, lambda f: f.name == "HEARTBEAT" and f.sysid != self.sysid) is not None

    def command_long(self, command, params, timeout, tries=3):
        """Sends a COMMAND_LONG and waits for its ACK; the result or None."""
        per_try = timeout / tries
        for confirmation in range(tries):
            p = (list(params) + [0.0] * 7)[:7]
            self.send("COMMAND_LONG", target_system=self.target_system,
                      target_component=self.target_component, command=command,
                      confirmation=confirmation, param1=p[0], param2=p[1], param3=p[2],
                      param4=p[3], param5=p[4], param6=p[5], param7=p[6])
            ack = self.wait(per_try, lambda f: f.name == "COMMAND_ACK" and f["command"] == command)
            if ack is not None:
                return ack["result"]
        return None

    def param_read(self, name, timeout):
        self.send("PARAM_REQUEST_READ", target_system=self.target_system,
                  target_component=self.target_component, param_id=name, param_index=-1)
        return self.wait(timeout, lambda f: f.name == "PARAM_VALUE" and f["param_id"] == name)

    def param_list(self, timeout, quiet_s=1.0, retries=5):
        """Every parameter as {index: (name, value, type)}, and the count the
        vehicle gave (None when nothing came)."""
        self.send("PARAM_REQUEST_LIST", target_system=self.target_system,
                  target_component=self.target_component)
        params, count = {}, None
        deadline = time.monotonic() + timeout
        rounds = 0
        while time.monotonic() < deadline:
            frame = self.wait(min(quiet_s, max(deadline - time.monotonic(), 0)),
                              lambda f: f.name == "PARAM_VALUE")
            if frame is not None:
                count = frame["param_count"]
                params[frame["param_index"]] = (frame["param_id"], frame["param_value"],
                                                frame["param_type"])
                if len(params) >= count:
                    break
                continue
            # Quiet: ask again for what is missing, by index.
            if count is None or rounds >= retries:
                break
            rounds += 1
            for index in range(count):
                if index not in params:
                    self.send("PARAM_REQUEST_READ", target_system=self.target_system,
                              target_component=self.target_component, param_id="",
                              param_index=index)
        return params, count


# MAV_PARAM_TYPE values that hold whole numbers.
INTEGER_PARAM_TYPES = {1, 2, 3, 4, 5, 6, 7, 8}


# ---- file transfer (FILE_TRANSFER_PROTOCOL, 110)
#
# The 251-byte payload after target network, system and component:
# seq (u16), session, opcode, size, requested opcode, burst complete,
# padding, offset (u32), data (239), little-endian.

FTP_DATA_LEN = 239
FTP_OP = {"none": 0, "terminate": 1, "reset": 2, "list": 3, "open_ro": 4, "read": 5,
          "create": 6, "write": 7, "remove": 8, "mkdir": 9, "rmdir": 10, "open_wo": 11,
          "truncate": 12, "rename": 13, "crc": 14, "burst": 15}
FTP_ACK, FTP_NAK = 128, 129
FTP_ERRORS = {0: "none", 1: "failed", 2: "failed with errno", 3: "invalid data size",
              4: "invalid session", 5: "no sessions available", 6: "end of file",
              7: "unknown command", 8: "file exists", 9: "file protected",
              10: "file not found"}
FTP_EOF = 6


def ftp_pack(seq, session, opcode, data=b"", offset=0, size=None, req_opcode=0,
             burst_complete=0):
    data = bytes(data)
    if size is None:
        size = len(data)
    return (struct.pack("<HBBBBBBI", seq & 0xFFFF, session, opcode, size, req_opcode,
                        burst_complete, 0, offset)
            + data[:FTP_DATA_LEN].ljust(FTP_DATA_LEN, b"\0"))


class FtpReply:
    """One decoded FILE_TRANSFER_PROTOCOL payload."""

    def __init__(self, payload):
        payload = bytes(payload).ljust(251, b"\0")
        (self.seq, self.session, self.opcode, self.size, self.req_opcode,
         self.burst_complete, _, self.offset) = struct.unpack("<HBBBBBBI", payload[:12])
        self.data = payload[12:12 + FTP_DATA_LEN]

    @property
    def is_ack(self):
        return self.opcode == FTP_ACK

    @property
    def error(self):
        """(code, errno) of a NAK; errno is None unless code 2."""
        if self.opcode != FTP_NAK:
            return None
        return self.data[0], (self.data[1] if self.data[0] == 2 and self.size >= 2 else None)

    def __repr__(self):
        kind = {FTP_ACK: "ACK", FTP_NAK: "NAK"}.get(self.opcode, str(self.opcode))
        return (f"{kind} seq {self.seq} op {self.req_opcode} size {self.size} "
                f"offset {self.offset}" + (f" error {self.error}" if self.error else ""))


class FtpError(Exception):
    def __init__(self, reply, what):
        self.reply = reply
        code, err = reply.error if reply is not None and reply.error else (None, None)
        self.code, self.errno = code, err
        text = "no answer" if reply is None else FTP_ERRORS.get(code, str(code))
        if err is not None:
            text += f" (errno {err}: {os.strerror(err)})"
        super().__init__(f"{what}: {text}")


class Ftp:
    """A file-transfer session over a Client. Each new request takes the
    last reply's sequence number + 1; a request without an answer is sent
    again with the same number (the vehicle answers a repeat with its
    stored reply). The first number is random unless given: a new client
    starting where the last one left off would meet the vehicle's stored
    reply to the old client's last request and get it instead of its own."""

    def __init__(self, client, session=0, timeout=1.0, tries=5, seq=None):
        self.client = client
        self.session = session
        self.timeout, self.tries = timeout, tries
        self.seq = seq if seq is not None else struct.unpack("<H", os.urandom(2))[0]

    def _mine(self, f):
        return (f.name == "FILE_TRANSFER_PROTOCOL" and f["target_system"] == self.client.sysid
                and f["target_component"] == self.client.compid)

    def send(self, opcode, data=b"", offset=0, size=None, seq=None):
        payload = ftp_pack(self.seq if seq is None else seq, self.session, opcode, data,
                           offset, size)
        self.client.send("FILE_TRANSFER_PROTOCOL", target_network=0,
                         target_system=self.client.target_system,
                         target_component=self.client.target_component, payload=list(payload))

    def next_reply(self, timeout):
        f = self.client.wait(timeout, self._mine)
        return None if f is None else FtpReply(f["payload"])

    def request(self, op, data=b"", offset=0, size=None):
        """One request, answered: the reply (ACK or NAK), or None."""
        opcode = FTP_OP[op] if isinstance(op, str) else op
        for _ in range(self.tries):
            self.send(opcode, data, offset, size)
            deadline = time.monotonic() + self.timeout
            while True:
                r = self.next_reply(max(deadline - time.monotonic(), 0))
                if r is None:
                    break
                if r.seq == (self.seq + 1) & 0xFFFF and r.req_opcode == opcode:
                    self.seq = (r.seq + 1) & 0xFFFF
                    return r
        return None

    def checked(self, op, what, data=b"", offset=0, size=None):
        r = self.request(op, data, offset, size)
        if r is None or not r.is_ack:
            raise FtpError(r, what)
        return r

    def terminate(self):
        self.request("terminate")

    def listdir(self, path):
        """[(kind 'F' or 'D', name, size or None)], every entry once."""
        entries = []
        while True:
            r = self.request("list", path.encode(), offset=len(entries))
            if r is None:
                raise FtpError(None, f"list {path}")
            if not r.is_ack:
                if r.error[0] == FTP_EOF:
                    return entries
                raise FtpError(r, f"list {path}")
            before = len(entries)
            for text in r.data[:r.size].split(b"\0"):
                if not text:
                    continue
                t = text.decode("latin-1")
                if t[0] == "F":
                    name, _, size = t[1:].partition("\t")
                    entries.append(("F", name, int(size) if size else None))
                elif t[0] == "D":
                    entries.append(("D", t[1:], None))
                else:
                    entries.append(("?", t[1:], None))
            if len(entries) == before:
                return entries

    def _burst(self, offset, chunks):
        """Bursts from offset into chunks {offset: bytes}; True at the end."""
        opcode = FTP_OP["burst"]
        for _ in range(self.tries):
            self.send(opcode, b"", offset, size=0)
            got_any = False
            while True:
                r = self.next_reply(self.timeout)
                if r is None:
                    break
                if r.req_opcode != opcode:
                    continue
                got_any = True
                self.seq = (r.seq + 1) & 0xFFFF
                if r.is_ack:
                    chunks[r.offset] = bytes(r.data[:r.size])
                    if r.burst_complete:
                        return False
                    continue
                if r.error[0] == FTP_EOF:
                    return True
                raise FtpError(r, "burst read")
            if got_any:
                return False  # the burst broke off: the caller fills gaps
        raise FtpError(None, "burst read")

    def get(self, path, window=4):
        """The file's bytes: burst reads, then the gaps read again, window
        requests outstanding at a time."""
        r = self.checked("open_ro", f"open {path}", path.encode())
        size = struct.unpack("<I", r.data[:4])[0]
        chunks = {}
        try:
            offset = 0
            while offset < size:
                if self._burst(offset, chunks):
                    break
                # 500 frames, or the burst broke off: go on after the last
                # byte received; gaps are read again below.
                offset = max([offset] + [o + len(b) for o, b in chunks.items()])
            size = self._fill_gaps(chunks, size, path, window)
        finally:
            self.terminate()
        return self._join(chunks, size)

    def _fill_gaps(self, chunks, size, path, window):
        """Reads every range missing from chunks; the file's size (less
        than listed when the file ends early, as a produced file may).
        Each request of a batch has its own sequence number, two apart,
        so no request looks like a repeat of the reply before it."""
        opcode = FTP_OP["read"]
        silent = 0
        while True:
            wanted = self._gaps(chunks, size)[:window]
            if not wanted:
                return size
            pending = {}
            for ofs in wanted:
                self.send(opcode, offset=ofs, size=FTP_DATA_LEN)
                pending[(self.seq + 1) & 0xFFFF] = ofs
                self.seq = (self.seq + 2) & 0xFFFF
            deadline = time.monotonic() + self.timeout
            got = 0
            while pending:
                r = self.next_reply(max(deadline - time.monotonic(), 0))
                if r is None:
                    break
                ofs = pending.pop(r.seq, None) if r.req_opcode == opcode else None
                if ofs is None:
                    continue
                got += 1
                if r.is_ack:
                    chunks[r.offset] = bytes(r.data[:r.size])
                elif r.error[0] == FTP_EOF:
                    size = min(size, ofs)
                else:
                    raise FtpError(r, f"read {path} at {ofs}")
            silent = 0 if got else silent + 1
            if silent >= self.tries:
                raise FtpError(None, f"read {path} at {wanted[0]}")

    @staticmethod
    def _gaps(chunks, size):
        """Offsets of the reads that cover what chunks lack below size."""
        out, pos = [], 0
        for ofs in sorted(chunks) + [size]:
            end = min(ofs, size)
            out += range(pos, end, FTP_DATA_LEN)
            if ofs < size:
                pos = max(pos, ofs + len(chunks[ofs]))
            if pos >= size:
                break
        return out

    @staticmethod
    def _join(chunks, size):
        out = bytearray(size)
        for ofs, b in chunks.items():
            out[ofs:ofs + len(b)] = b[:max(0, size - ofs)]
        return bytes(out)

    def put(self, path, data):
        self.checked("create", f"create {path}", path.encode())
        try:
            for ofs in range(0, len(data), FTP_DATA_LEN):
                self.checked("write", f"write {path} at {ofs}", data[ofs:ofs + FTP_DATA_LEN],
                             offset=ofs)
        finally:
            self.terminate()

    def remove(self, path):
        self.checked("remove", f"remove {path}", path.encode())

    def rmdir(self, path):
        self.checked("rmdir", f"rmdir {path}", path.encode())

    def mkdir(self, path):
        self.checked("mkdir", f"mkdir {path}", path.encode())

    def crc(self, path):
        r = self.checked("crc", f"crc {path}", path.encode())
        return struct.unpack("<I", r.data[:4])[0]

    def rename(self, old, new):
        data = old.encode() + b"\0" + new.encode()
        self.checked("rename", f"rename {old}", data)


# ---- log download (LOG_REQUEST_LIST 117 / LOG_ENTRY 118, LOG_REQUEST_DATA
# 119 / LOG_DATA 120, LOG_ERASE 121, LOG_REQUEST_END 122)

LOG_DATA_BYTES = 90


class LogDownload:
    """The vehicle's logs over one Client."""

    def __init__(self, client, timeout=2.0):
        self.client = client
        self.timeout = timeout

    def _send(self, name, **values):
        self.client.send(name, target_system=self.client.target_system,
                         target_component=self.client.target_component, **values)

    def list(self, start=0, end=0xFFFF, quiet_s=None, tries=3):
        """[(id, size, time_utc, num_logs, last_log_num)] in the order
        received, until the entry with last_log_num arrives or nothing came
        for quiet_s; asked again (tries in all) while nothing came."""
        self._send("LOG_REQUEST_LIST", start=start, end=end)
        got = []
        while True:
            f = self.client.wait(quiet_s or self.timeout, lambda f: f.name == "LOG_ENTRY")
            if f is None and not got and tries > 1:
                tries -= 1
                self._send("LOG_REQUEST_LIST", start=start, end=end)
                continue
            if f is None:
                return got
            got.append((f["id"], f["size"], f["time_utc"], f["num_logs"], f["last_log_num"]))
            if f["id"] >= f["last_log_num"]:
                return got

    def download(self, log_id, size, texts=None):
        """The log's bytes; None when nothing more arrives. LOG_DATA from
        offset 0 to the end, then each missing range asked for alone; a
        short packet before the end of what was asked ends the log."""
        chunks, end, tries = {}, size, 0
        while True:
            gap = self._first_missing(chunks, end)
            if gap >= end:
                break
            stop = min([o for o in chunks if o > gap] + [end])
            count = 0xFFFFFFFF if stop >= end else stop - gap
            self._send("LOG_REQUEST_DATA", id=log_id, ofs=gap, count=count)
            progressed = False
            while True:
                f = self.client.wait(self.timeout, lambda f: f.name in ("LOG_DATA", "STATUSTEXT"))
                if f is None:
                    break
                if f.name == "STATUSTEXT":
                    if texts is not None:
                        texts.append(f["text"])
                    continue
                if f["id"] != log_id:
                    continue
                n = f["count"]
                if 0 < n and f["ofs"] < end and f["ofs"] not in chunks:
                    chunks[f["ofs"]] = bytes(f["data"][:n])
                    progressed = True
                if n < LOG_DATA_BYTES and f["ofs"] + n < stop:
                    end = f["ofs"] + n  # the log ends here
                    break
                if f["ofs"] + n >= stop:
                    break  # what was asked for came
            tries = 0 if progressed else tries + 1
            if tries >= 3:
                self._send("LOG_REQUEST_END")
                return None
        self._send("LOG_REQUEST_END")
        out = bytearray(end)
        for ofs, b in chunks.items():
            out[ofs:ofs + len(b)] = b[:max(0, end - ofs)]
        return bytes(out)

    @staticmethod
    def _first_missing(chunks, end):
        pos = 0
        for ofs in sorted(chunks):
            if ofs > pos:
                return pos
            pos = max(pos, ofs + len(chunks[ofs]))
        return min(pos, end)

    def erase(self):
        self._send("LOG_ERASE")


STREAM_START = 2147483646  # REMOTE_LOG_BLOCK_STATUS seqno: start streaming
STREAM_STOP = 2147483645   # and stop it
STREAM_BLOCK_BYTES = 200


class LogStream:
    """The vehicle's live log streamed over one Client: REMOTE_LOG_DATA_BLOCK
    frames are acknowledged one by one and kept by their block number."""

    def __init__(self, client):
        self.client = client
        self.blocks = {}      # seqno -> 200 data bytes
        self.arrivals = []    # (seqno, compid, frame seq) in the order received

    def status(self, seqno, status, compid=None):
        """One REMOTE_LOG_BLOCK_STATUS (status 1 ACK, 0 NACK); compid
        overrides the client's own component id for this frame."""
        own = self.client.compid
        if compid is not None:
            self.client.compid = compid
        try:
            self.client.send("REMOTE_LOG_BLOCK_STATUS", target_system=self.client.target_system,
                             target_component=self.client.target_component, seqno=seqno,
                             status=status)
        finally:
            self.client.compid = own

    def start(self):
        self.status(STREAM_START, 1)

    def stop(self):
        self.status(STREAM_STOP, 1)

    def run(self, seconds, ack=True, nack_once=()):
        """Receives blocks for seconds; acknowledges each (when ack), except
        that the first arrival of a seqno in nack_once is NACKed instead.
        Returns the blocks received in this call as (seqno, compid, seq)."""
        nacked = set()
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            f = self.client.recv(0.1)
            if f is None or f.name != "REMOTE_LOG_DATA_BLOCK":
                continue
            seqno = f["seqno"]
            got.append((seqno, f.compid, f.seq))
            self.arrivals.append(got[-1])
            if seqno in nack_once and seqno not in nacked:
                nacked.add(seqno)
                self.status(seqno, 0)
                continue
            self.blocks[seqno] = bytes(f["data"])
            if ack:
                self.status(seqno, 1)
        return got

    def log_bytes(self):
        """The blocks from 0 up to the first missing one, joined."""
        out = bytearray()
        n = 0
        while n in self.blocks:
            out += self.blocks[n]
            n += 1
        return bytes(out)


def format_value(value, ptype):
    if ptype in INTEGER_PARAM_TYPES and float(value).is_integer():
        return str(int(value))
    return f"{value:.7g}"


def mode_number(text):
    if text.isdigit():
        return int(text)
    upper = text.upper()
    for number, short, long in MODES:
        if upper in (short, long):
            return number
    return None


def mode_name(number):
    for n, _, long in MODES:
        if n == number:
            return long
    return str(number)


class StatusTexts:
    """Joins chunked STATUSTEXT messages: chunks of one id (non-zero) run
    until one shorter than the field."""

    def __init__(self):
        self.partial = {}

    def add(self, frame):
        text, text_id = frame["text"], frame.fields.get("id", 0)
        if text_id == 0:
            return text
        parts = self.partial.setdefault((frame.sysid, text_id), {})
        parts[frame.fields.get("chunk_seq", 0)] = text
        if len(text) < 50:
            joined = "".join(parts[k] for k in sorted(parts))
            del self.partial[(frame.sysid, text_id)]
            return joined
        return None


def describe(client, frame):
    d = client.dialect
    if frame.name == "HEARTBEAT":
        return (f"HEARTBEAT sys {frame.sysid} comp {frame.compid} "
                f"type {d.enum_name('MAV_TYPE', frame['type'])} "
                f"autopilot {d.enum_name('MAV_AUTOPILOT', frame['autopilot'])} "
                f"mode {mode_name(frame['custom_mode'])} base_mode 0x{frame['base_mode']:02x} "
                f"status {d.enum_name('MAV_STATE', frame['system_status'])}")
    fields = " ".join(f"{k}={v}" for k, v in frame.shown_fields.items())
    return f"{frame.name} {fields}"


def run_status(client, args):
    texts = StatusTexts()
    heard = False
    deadline = time.monotonic() + args.timeout
    while True:
        frame = client.recv(max(deadline - time.monotonic(), 0))
        if frame is None:
            break
        if frame.name == "HEARTBEAT" and frame.sysid != client.sysid:
            heard = True
            print(describe(client, frame))
        elif frame.name == "STATUSTEXT":
            text = texts.add(frame)
            if text is not None:
                sev = client.dialect.enum_name("MAV_SEVERITY", frame["severity"])
                print(f"STATUSTEXT {sev}: {text}")
    return EXIT_OK if heard else EXIT_NO_ANSWER


def run_watch(client, args):
    wanted = {n.upper() for n in args.messages}
    unknown = [n for n in wanted if n not in client.dialect.by_name]
    if unknown:
        print(f"hk_mavlink: unknown message {', '.join(sorted(unknown))}", file=sys.stderr)
        return EXIT_USAGE
    deadline = time.monotonic() + args.timeout
    seen = False
    while True:
        frame = client.recv(max(deadline - time.monotonic(), 0))
        if frame is None:
            break
        seen = True
        if not wanted or frame.name in wanted:
            print(describe(client, frame), flush=True)
    return EXIT_OK if seen else EXIT_NO_ANSWER


def run_param(client, args):
    if args.action == "set":
        try:
            float(args.value)
        except ValueError:
            print(f"hk_mavlink: {args.value!r} is not a number", file=sys.stderr)
            return EXIT_USAGE
    if not client.connect(args.timeout):
        print("hk_mavlink: no heartbeat from the vehicle", file=sys.stderr)
        return EXIT_NO_ANSWER
    if args.action == "list":
        params, count = client.param_list(max(args.timeout, 30.0))
        if count is None:
            print("hk_mavlink: no parameters received", file=sys.stderr)
            return EXIT_NO_ANSWER
        lines = [f"{name} {format_value(value, ptype)}"
                 for _, (name, value, ptype) in sorted(params.items())]
        if args.file:
            with open(args.file, "w", encoding="ascii") as f:
                f.write("\n".join(lines) + "\n")
        else:
            print("\n".join(lines))
        missing = count - len(params)
        if missing:
            print(f"hk_mavlink: {missing} of {count} parameters never arrived", file=sys.stderr)
            return EXIT_NO_ANSWER
        return EXIT_OK
    if args.action == "get":
        frame = client.param_read(args.name, args.timeout)
        if frame is None:
            print(f"hk_mavlink: no answer for {args.name}", file=sys.stderr)
            return EXIT_NO_ANSWER
        print(f"{frame['param_id']} {format_value(frame['param_value'], frame['param_type'])}")
        return EXIT_OK
    # set: learn the type first, so the value goes out as the vehicle keeps it.
    current = client.param_read(args.name, args.timeout)
    if current is None:
        print(f"hk_mavlink: no answer for {args.name}", file=sys.stderr)
        return EXIT_NO_ANSWER
    value = float(args.value)
    client.send("PARAM_SET", target_system=client.target_system,
                target_component=client.target_component, param_id=args.name,
                param_value=value, param_type=current["param_type"])
    echo = client.wait(args.timeout, lambda f: f.name == "PARAM_VALUE" and f["param_id"] == args.name)
    if echo is None:
        print(f"hk_mavlink: no echo for {args.name}", file=sys.stderr)
        return EXIT_NO_ANSWER
    got = echo["param_value"]
    print(f"{args.name} {format_value(got, echo['param_type'])}")
    if struct.pack("<f", got) != struct.pack("<f", value):
        print(f"hk_mavlink: {args.name} refused: the vehicle kept "
              f"{format_value(got, echo['param_type'])}", file=sys.stderr)
        return EXIT_REFUSED
    return EXIT_OK


def command_of(args):
    """(command id, params) for a cmd invocation, or None when malformed."""
    if args.action in ("arm", "disarm"):
        return (MAV_CMD_COMPONENT_ARM_DISARM,
                [1.0 if args.action == "arm" else 0.0, ARM_FORCE_MAGIC if args.force else 0.0])
    if args.action == "mode":
        number = mode_number(args.args[0]) if len(args.args) == 1 else None
        if number is None:
            return None
        return MAV_CMD_DO_SET_MODE, [MAV_MODE_FLAG_CUSTOM_MODE_ENABLED, number]
    if args.action == "reboot":
        return MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, [1.0]
    try:  # long
        if not 1 <= len(args.args) <= 8:
            return None
        return int(args.args[0]), [float(p) for p in args.args[1:]]
    except ValueError:
        return None


def run_cmd(client, args):
    parsed = command_of(args)
    if parsed is None:
        print("hk_mavlink: cmd mode takes one mode name or number; cmd long takes ID and up "
              "to seven numbers", file=sys.stderr)
        return EXIT_USAGE
    command, params = parsed
    if not client.connect(args.timeout):
        print("hk_mavlink: no heartbeat from the vehicle", file=sys.stderr)
        return EXIT_NO_ANSWER
    result = client.command_long(command, params, args.timeout)
    if result is None:
        print(f"hk_mavlink: no acknowledgement of command {command}", file=sys.stderr)
        return EXIT_NO_ANSWER
    print(client.dialect.enum_name("MAV_RESULT", result))
    return EXIT_OK if result == 0 else EXIT_REFUSED


def run_signing(client, args):
    if not client.connect(args.timeout):
        print("hk_mavlink: no heartbeat from the vehicle", file=sys.stderr)
        return EXIT_NO_ANSWER
    if args.action == "setup":
        if (args.key is None) == (args.passphrase is None):
            print("hk_mavlink: signing setup needs --key HEX or --passphrase TEXT", file=sys.stderr)
            return EXIT_USAGE
        if args.passphrase is not None:
            key = hashlib.sha256(args.passphrase.encode()).digest()
        else:
            try:
                key = bytes.fromhex(args.key)
            except ValueError:
                key = b""
            if len(key) != 32:
                print("hk_mavlink: --key takes 64 hex digits", file=sys.stderr)
                return EXIT_USAGE
        new = Signing(key, args.link_id)
        stamp = new.next_timestamp()
    else:
        key, new, stamp = bytes(32), None, 0
    # Sent with the old key, if any, so a vehicle that signs takes it.
    client.send("SETUP_SIGNING", target_system=client.target_system,
                target_component=client.target_component, initial_timestamp=stamp,
                secret_key=list(key))
    client.signing = new if new is not None else client.signing
    texts = StatusTexts()
    refusal = None

    def answered(f):
        nonlocal refusal
        if f.name == "STATUSTEXT":
            text = texts.add(f)
            if text and "signing" in text and text.startswith("ERROR"):
                refusal = text
                return True
        if f.name != "HEARTBEAT" or f.sysid != client.target_system:
            return False
        return (f.signed and f.signature_ok) if new is not None else not f.signed

    if client.wait(args.timeout, answered) is None or refusal is not None:
        print(f"hk_mavlink: {refusal or 'the vehicle did not change its signing'}",
              file=sys.stderr)
        return EXIT_REFUSED if refusal else EXIT_NO_ANSWER
    if new is not None:
        save_key_file(args.key_file, key)
        print("signing on")
    else:
        try:
            os.remove(args.key_file)
        except FileNotFoundError:
            pass
        print("signing off")
    return EXIT_OK


def run_ftp(client, args):
    if not client.connect(args.timeout):
        print("hk_mavlink: no heartbeat from the vehicle", file=sys.stderr)
        return EXIT_NO_ANSWER
    ftp = Ftp(client)
    try:
        if args.action == "ls":
            for kind, name, size in ftp.listdir(args.path):
                print(f"{kind} {name}" + (f"\t{size}" if size is not None else ""))
        elif args.action == "get":
            data = ftp.get(args.path)
            if args.local:
                with open(args.local, "wb") as f:
                    f.write(data)
            else:
                sys.stdout.buffer.write(data)
        elif args.action == "put":
            with open(args.local, "rb") as f:
                ftp.put(args.path, f.read())
        elif args.action == "rm":
            ftp.remove(args.path)
        elif args.action == "rmdir":
            ftp.rmdir(args.path)
        elif args.action == "mkdir":
            ftp.mkdir(args.path)
        elif args.action == "crc":
            print("%08x" % ftp.crc(args.path))
    except FtpError as e:
        print(f"hk_mavlink: {e}", file=sys.stderr)
        return EXIT_NO_ANSWER if e.reply is None else EXIT_REFUSED
    except OSError as e:
        print(f"hk_mavlink: {e}", file=sys.stderr)
        return EXIT_USAGE
    return EXIT_OK


def run_log(client, args):
    if not client.connect(args.timeout):
        print("hk_mavlink: no heartbeat from the vehicle", file=sys.stderr)
        return EXIT_NO_ANSWER
    if args.action == "stream":
        stream = LogStream(client)
        stream.start()
        stream.run(args.seconds)
        stream.stop()
        data = stream.log_bytes()
        with open(args.file, "wb") as f:
            f.write(data)
        print(f"{len(data)} bytes in {len(data) // STREAM_BLOCK_BYTES} blocks")
        return EXIT_OK if data else EXIT_NO_ANSWER
    logs = LogDownload(client, args.timeout)
    if args.action == "erase":
        logs.erase()
        return EXIT_OK
    entries = logs.list()
    if not entries:
        print("hk_mavlink: no log list", file=sys.stderr)
        return EXIT_NO_ANSWER
    if args.action == "list":
        for log_id, size, time_utc, _, _ in entries:
            if log_id != 0:
                print(f"{log_id} {size} {time_utc}")
        return EXIT_OK
    match = [e for e in entries if e[0] == args.id and args.id != 0]
    if not match:
        print(f"hk_mavlink: no log {args.id}", file=sys.stderr)
        return EXIT_REFUSED
    texts = []
    data = logs.download(args.id, match[0][1], texts)
    if data is None:
        print("hk_mavlink: download stopped" + (f": {texts[-1]}" if texts else ""),
              file=sys.stderr)
        return EXIT_NO_ANSWER
    with open(args.file, "wb") as f:
        f.write(data)
    print(f"{len(data)} bytes")
    return EXIT_OK


MISSION_TYPES = {"mission": 0, "fence": 1, "rally": 2}


class MissionError(Exception):
    """A transfer that ended without the list: the vehicle's refusal
    (result set) or silence (result None)."""

    def __init__(self, text, result=None):
        super().__init__(text)
        self.result = result


class MissionTransfer:
    """The MAVLink mission protocol as ground stations speak it, for one
    list (mission type 0, 1 or 2). Items are hk_mission dicts (seq,
    current, frame, command, params, x, y, z, autocontinue). requests
    records each (message name, seq) the vehicle asked for during an
    upload; texts collects the vehicle's status texts."""

    def __init__(self, client, mission_type=0, timeout=5.0, tries=5):
        self.client = client
        self.mission_type = mission_type
        self.timeout = timeout
        self.tries = tries
        self.requests = []
        self.texts = []
        self._chunks = StatusTexts()

    def _from_vehicle(self, f):
        if f.sysid != self.client.target_system:
            return False
        if f.name == "STATUSTEXT":
            text = self._chunks.add(f)
            if text:
                self.texts.append(text)
            return False
        return True

    def _ack_for_us(self, f):
        # A MAVLink 1 frame has no mission type (it reads 0).
        return f.name == "MISSION_ACK" and (f["mission_type"] == self.mission_type or f.version == 1)

    def _target(self):
        return dict(target_system=self.client.target_system,
                    target_component=self.client.target_component)

    def result_name(self, result):
        return self.client.dialect.enum_name("MAV_MISSION_RESULT", result)

    def _send_item(self, it):
        p = it["params"]
        self.client.send("MISSION_ITEM_INT", **self._target(), seq=it["seq"], frame=it["frame"],
                         command=it["command"], current=it["current"],
                         autocontinue=it["autocontinue"], param1=p[0], param2=p[1],
                         param3=p[2], param4=p[3], x=it["x"], y=it["y"], z=it["z"],
                         mission_type=self.mission_type)

    def upload(self, items):
        """Sends items; the final MISSION_ACK's result."""
        for expected, it in enumerate(items):
            if it["seq"] != expected:
                raise MissionError(f'line {it.get("line", "?")}: index {it["seq"]}, '
                                   f"expected {expected}")
        self.requests = []
        silent = 0
        self.client.send("MISSION_COUNT", **self._target(), count=len(items),
                         mission_type=self.mission_type)
        while True:
            f = self.client.wait(self.timeout / self.tries, lambda f: self._from_vehicle(f) and (
                f.name in ("MISSION_REQUEST", "MISSION_REQUEST_INT") or self._ack_for_us(f)))
            if f is None:
                silent += 1
                if silent >= self.tries:
                    raise MissionError("no answer from the vehicle")
                if not self.requests:
                    self.client.send("MISSION_COUNT", **self._target(), count=len(items),
                                     mission_type=self.mission_type)
                continue
            silent = 0
            if f.name == "MISSION_ACK":
                return f["type"]
            if f["mission_type"] != self.mission_type and f.version != 1:
                continue
            self.requests.append((f.name, f["seq"]))
            if f["seq"] < len(items):
                self._send_item(items[f["seq"]])

    def _ask(self, send, match):
        for _ in range(self.tries):
            send()
            f = self.client.wait(self.timeout / self.tries,
                                 lambda f: self._from_vehicle(f) and (match(f) or self._ack_for_us(f)))
            if f is None:
                continue
            if f.name == "MISSION_ACK":
                raise MissionError(f"refused: {self.result_name(f['type'])}", f["type"])
            return f
        raise MissionError("no answer from the vehicle")

    def download(self):
        """The vehicle's list as items."""
        count = self._ask(lambda: self.client.send("MISSION_REQUEST_LIST", **self._target(),
                                                   mission_type=self.mission_type),
                          lambda f: f.name == "MISSION_COUNT")["count"]
        items = []
        for seq in range(count):
            f = self._ask(lambda: self.client.send("MISSION_REQUEST_INT", **self._target(), seq=seq,
                                                   mission_type=self.mission_type),
                          lambda f: f.name == "MISSION_ITEM_INT" and f["seq"] == seq)
            items.append({"seq": seq, "current": f["current"], "frame": f["frame"],
                          "command": f["command"],
                          "params": [f["param1"], f["param2"], f["param3"], f["param4"]],
                          "x": f["x"], "y": f["y"], "z": f["z"],
                          "autocontinue": f["autocontinue"]})
        self.client.send("MISSION_ACK", **self._target(), type=0, mission_type=self.mission_type)
        return items

    def clear(self):
        """MISSION_CLEAR_ALL; the ACK's result."""
        for _ in range(self.tries):
            self.client.send("MISSION_CLEAR_ALL", **self._target(), mission_type=self.mission_type)
            f = self.client.wait(self.timeout / self.tries,
                                 lambda f: self._from_vehicle(f) and self._ack_for_us(f))
            if f is not None:
                return f["type"]
        raise MissionError("no answer from the vehicle")


def run_mission(client, args):
    items = None
    if args.action == "upload":
        try:
            with open(args.file) as f:
                items = hk_mission.parse_text(f.read())
        except OSError as e:
            print(f"hk_mavlink: {e}", file=sys.stderr)
            return EXIT_USAGE
        except hk_mission.Refused as e:
            print(f"hk_mavlink: {args.file}: {e}", file=sys.stderr)
            return EXIT_USAGE
        for expected, it in enumerate(items):
            if it["seq"] != expected:
                print(f'hk_mavlink: {args.file}: line {it["line"]}: index {it["seq"]}, '
                      f"expected {expected}", file=sys.stderr)
                return EXIT_USAGE
    if not client.connect(args.timeout):
        print("hk_mavlink: no heartbeat from the vehicle", file=sys.stderr)
        return EXIT_NO_ANSWER
    transfer = MissionTransfer(client, MISSION_TYPES[args.type], args.timeout)
    try:
        if args.action == "download":
            got = transfer.download()
            with open(args.file, "w") as f:
                f.write(hk_mission.to_text(got))
            result = 0
        elif args.action == "upload":
            result = transfer.upload(items)
        else:
            result = transfer.clear()
    except MissionError as e:
        for text in transfer.texts:
            print(f"vehicle: {text}", file=sys.stderr)
        print(f"hk_mavlink: {e}", file=sys.stderr)
        return EXIT_NO_ANSWER if e.result is None else EXIT_REFUSED
    except OSError as e:
        print(f"hk_mavlink: {e}", file=sys.stderr)
        return EXIT_USAGE
    for text in transfer.texts:
        print(f"vehicle: {text}", file=sys.stderr)
    print(transfer.result_name(result))
    return EXIT_OK if result == 0 else EXIT_REFUSED


# ---- CAN ------------------------------------------------------------------

CAN_FORWARD_COMMAND = 32000
CAN_FORWARD_REPEAT_S = 4.0
CAN_FILTER_OPERATIONS = {"replace": 0, "add": 1, "remove": 2}
CAN_FILTER_MAX_IDS = 16
CAN_FLAG_EXT = 1 << 31


def can_id_fields(id_word):
    """The fields of a forwarded frame's id word, as text."""
    if not id_word & CAN_FLAG_EXT:
        return f"std {id_word & 0x7FF:03X}"
    ident = id_word & 0x1FFFFFFF
    head = f"ext {ident:08X}"
    group, packet, device, address = ident >> 24, (ident >> 16) & 0xFF, (ident >> 8) & 0xFF, ident & 0xFF
    if group == 7 and device in (0x00, 0x20):
        kind = "esc" if device == 0x20 else "servo"
        where = "all" if address == 0xFF else str(address)
        return f"{head} piccolo {kind} packet {packet} address {where}"
    priority, source = ident >> 24, ident & 0x7F
    if ident & 0x80:
        request = "request" if ident & 0x8000 else "response"
        return (f"{head} dronecan priority {priority} service {(ident >> 16) & 0xFF} {request} "
                f"from {source} to {(ident >> 8) & 0x7F}")
    if source == 0:
        return (f"{head} dronecan priority {priority} anonymous message {(ident >> 8) & 0x3} "
                f"discriminator {(ident >> 10) & 0x3FFF}")
    return f"{head} dronecan priority {priority} message {(ident >> 8) & 0xFFFF} from {source}"


def describe_can_frame(frame):
    length = frame["len"]
    data = bytes(frame["data"][:length])
    return f"bus {frame['bus']} {can_id_fields(frame['id'])} len {length} {data.hex(' ').upper()}".rstrip()


def parse_can_send(args):
    """(id word, data) of a can send, or an error text."""
    try:
        ident = int(args.id, 16)
        data = bytes.fromhex(args.hex)
    except ValueError:
        return None, None, "can send takes ID in hex and HEX data bytes"
    limit = 0x1FFFFFFF if args.ext else 0x7FF
    if not 0 <= ident <= limit:
        return None, None, f"the id must be 0..{limit:X}"
    if len(data) > (64 if args.fd else 8):
        return None, None, "at most 8 data bytes (64 with --fd)"
    return (ident | CAN_FLAG_EXT) if args.ext else ident, data, None


def can_forward(client, bus, timeout):
    return client.command_long(CAN_FORWARD_COMMAND, [float(bus)], timeout)


def run_can(client, args):
    if args.action == "send":
        ident, data, error = parse_can_send(args)
        if error is not None:
            print(f"hk_mavlink: {error}", file=sys.stderr)
            return EXIT_USAGE
    elif args.action == "filter":
        try:
            ids = [int(i, 0) for i in args.ids]
        except ValueError:
            ids = None
        if ids is None or len(ids) > CAN_FILTER_MAX_IDS or any(not 0 <= i <= 0xFFFF for i in ids):
            print("hk_mavlink: can filter takes at most 16 ids of 0..65535", file=sys.stderr)
            return EXIT_USAGE
    if not 1 <= args.bus <= 255 and args.action != "forward":
        print("hk_mavlink: --bus 1..255", file=sys.stderr)
        return EXIT_USAGE
    if not client.connect(args.timeout):
        print("hk_mavlink: no heartbeat from the vehicle", file=sys.stderr)
        return EXIT_NO_ANSWER
    target = dict(target_system=client.target_system, target_component=client.target_component)
    if args.action == "send":
        payload = list(data) + [0] * ((64 if args.fd else 8) - len(data))
        client.send("CANFD_FRAME" if args.fd else "CAN_FRAME", bus=args.bus - 1, len=len(data),
                    id=ident, data=payload, **target)
        return EXIT_OK
    if args.action == "filter":
        client.send("CAN_FILTER_MODIFY", bus=args.bus, operation=CAN_FILTER_OPERATIONS[args.operation],
                    num_ids=len(ids), ids=ids + [0] * (CAN_FILTER_MAX_IDS - len(ids)), **target)
        return EXIT_OK
    bus = args.bus_number if args.action == "forward" else args.bus
    forwarding = args.action == "forward" or not args.no_forward
    deadline = time.monotonic() + args.timeout
    result = None
    if forwarding:
        result = can_forward(client, bus, min(args.timeout, 3.0))
        if result is None:
            print("hk_mavlink: no acknowledgement of the forwarding command", file=sys.stderr)
            return EXIT_NO_ANSWER
        if args.action == "forward":
            print(client.dialect.enum_name("MAV_RESULT", result), flush=True)
        if result != 0 or bus == 0 or (args.action == "forward" and args.once):
            return EXIT_OK if result == 0 else EXIT_REFUSED
    next_repeat = time.monotonic() + CAN_FORWARD_REPEAT_S
    while True:
        now = time.monotonic()
        if now >= deadline:
            break
        if forwarding and now >= next_repeat:
            next_repeat = now + CAN_FORWARD_REPEAT_S
            client.send("COMMAND_LONG", command=CAN_FORWARD_COMMAND, confirmation=0,
                        param1=float(bus), param2=0.0, param3=0.0, param4=0.0, param5=0.0,
                        param6=0.0, param7=0.0, **target)
        frame = client.recv(max(min(deadline, next_repeat) - time.monotonic(), 0))
        if frame is not None and args.action == "watch" and frame.name in ("CAN_FRAME", "CANFD_FRAME"):
            print(describe_can_frame(frame), flush=True)
    return EXIT_OK


def parse_args(argv):
    p = argparse.ArgumentParser(prog="hk_mavlink.py", description=__doc__.splitlines()[0])
    p.add_argument("--sysid", type=int, default=255)
    p.add_argument("--compid", type=int, default=190)
    p.add_argument("--timeout", type=float, default=5.0)
    p.add_argument("--baud", type=int, default=115200)
    p.add_argument("--definitions", default=DEFAULT_DEFINITIONS)
    p.add_argument("--key-file", default=DEFAULT_KEY_FILE)
    p.add_argument("--link-id", type=int, default=DEFAULT_LINK_ID)
    p.add_argument("link")
    sub = p.add_subparsers(dest="command", required=True)
    sub.add_parser("status")
    w = sub.add_parser("watch")
    w.add_argument("messages", nargs="*")
    pp = sub.add_parser("param")
    psub = pp.add_subparsers(dest="action", required=True)
    pl = psub.add_parser("list")
    pl.add_argument("--file")
    pg = psub.add_parser("get")
    pg.add_argument("name")
    ps = psub.add_parser("set")
    ps.add_argument("name")
    ps.add_argument("value")
    c = sub.add_parser("cmd")
    c.add_argument("action", choices=["arm", "disarm", "mode", "reboot", "long"])
    c.add_argument("args", nargs="*")
    c.add_argument("--force", action="store_true")
    sg = sub.add_parser("signing")
    sgsub = sg.add_subparsers(dest="action", required=True)
    su = sgsub.add_parser("setup")
    su.add_argument("--key")
    su.add_argument("--passphrase")
    sgsub.add_parser("off")
    f = sub.add_parser("ftp")
    fsub = f.add_subparsers(dest="action", required=True)
    for name in ("ls", "rm", "rmdir", "mkdir", "crc"):
        fsub.add_parser(name).add_argument("path")
    fg = fsub.add_parser("get")
    fg.add_argument("path")
    fg.add_argument("local", nargs="?")
    fp = fsub.add_parser("put")
    fp.add_argument("local")
    fp.add_argument("path")
    lg = sub.add_parser("log")
    lgsub = lg.add_subparsers(dest="action", required=True)
    lgsub.add_parser("list")
    lgsub.add_parser("erase")
    ld = lgsub.add_parser("download")
    ld.add_argument("id", type=int)
    ld.add_argument("file")
    lst = lgsub.add_parser("stream")
    lst.add_argument("file")
    lst.add_argument("--seconds", type=float, default=10.0)
    ms = sub.add_parser("mission")
    mssub = ms.add_subparsers(dest="action", required=True)
    for name in ("upload", "download", "clear"):
        m = mssub.add_parser(name)
        if name != "clear":
            m.add_argument("file")
        m.add_argument("--type", choices=list(MISSION_TYPES), default="mission")
    cn = sub.add_parser("can")
    cnsub = cn.add_subparsers(dest="action", required=True)
    cf = cnsub.add_parser("forward")
    cf.add_argument("bus_number", type=int)
    cf.add_argument("--once", action="store_true")
    cf.add_argument("--bus", type=int, default=1, help=argparse.SUPPRESS)
    cfl = cnsub.add_parser("filter")
    cfl.add_argument("operation", choices=list(CAN_FILTER_OPERATIONS))
    cfl.add_argument("ids", nargs="*")
    cfl.add_argument("--bus", type=int, default=1)
    cs = cnsub.add_parser("send")
    cs.add_argument("--ext", action="store_true")
    cs.add_argument("--fd", action="store_true")
    cs.add_argument("--bus", type=int, default=1)
    cs.add_argument("id")
    cs.add_argument("hex")
    cw = cnsub.add_parser("watch")
    cw.add_argument("--bus", type=int, default=1)
    cw.add_argument("--no-forward", action="store_true")
    args = p.parse_args(argv)
    if not (0 < args.sysid < 256 and 0 <= args.compid < 256):
        p.error("--sysid 1..255 and --compid 0..255")
    if not 0 <= args.link_id < 256:
        p.error("--link-id 0..255")
    return args


def main(argv):
    try:
        args = parse_args(argv)
    except SystemExit as e:
        return EXIT_USAGE if e.code else EXIT_OK
    try:
        dialect = Dialect(args.definitions)
    except DefinitionError as e:
        print(f"hk_mavlink: {e}", file=sys.stderr)
        return EXIT_USAGE
    try:
        link = Link(args.link, args.baud)
    except (OSError, ValueError) as e:
        print(f"hk_mavlink: cannot open {args.link}: {e}", file=sys.stderr)
        return EXIT_NO_ANSWER
    try:
        key = load_key_file(args.key_file)
    except (OSError, ValueError) as e:
        print(f"hk_mavlink: key file: {e}", file=sys.stderr)
        link.close()
        return EXIT_USAGE
    signing = Signing(key, args.link_id) if key is not None else None
    client = Client(link, dialect, args.sysid, args.compid, signing)
    runners = {"status": run_status, "watch": run_watch, "param": run_param, "cmd": run_cmd,
               "signing": run_signing, "ftp": run_ftp, "log": run_log, "mission": run_mission,
               "can": run_can}
    try:
        return runners[args.command](client, args)
    except ConnectionError as e:
        print(f"hk_mavlink: {e}", file=sys.stderr)
        return EXIT_NO_ANSWER
    except KeyboardInterrupt:
        return EXIT_OK
    finally:
        link.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
