"""The ground-station client: its codec against values quoted outside our
code, its framing, and its exchanges against a scripted vehicle."""

import io
import os
import socket
import struct
import sys
import threading
import unittest
from contextlib import redirect_stderr, redirect_stdout

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402

DIALECT = hk.Dialect()


class Codec(unittest.TestCase):
    def test_crc_extras_match_the_published_values(self):
        # Quoted by the definitions' own notes and the log-transfer protocol.
        cases = {"HEARTBEAT": 50, "WIND": 1, "LOG_DATA": 134, "REMOTE_LOG_DATA_BLOCK": 159,
                 "LOG_REQUEST_LIST": 128, "LOG_ENTRY": 56}
        for name, extra in cases.items():
            with self.subTest(name):
                self.assertEqual(DIALECT.by_name[name].crc_extra, extra)

    def test_the_checksum_is_crc16_mcrf4xx(self):
        # The check value of CRC-16/MCRF4XX over "123456789".
        self.assertEqual(hk.x25_crc(b"123456789"), 0x6F91)

    def test_wire_order_sorts_base_fields_by_size_and_keeps_extensions_last(self):
        st = DIALECT.by_name["STATUSTEXT"]
        self.assertEqual([f.name for f in st.fields], ["severity", "text", "id", "chunk_seq"])
        hb = DIALECT.by_name["HEARTBEAT"]
        self.assertEqual([f.name for f in hb.fields][0], "custom_mode")
        self.assertEqual((st.min_length, st.length), (51, 54))

    def test_mavlink2_drops_trailing_zeros_and_the_receiver_extends_them(self):
        frame = hk.pack_frame(DIALECT, "COMMAND_LONG", {"command": 400, "param1": 1.0}, seq=3)
        self.assertEqual(frame[0], 0xFD)
        # param1 (4 bytes) leads the wire order; command follows the seven
        # floats; the zeros after it go.
        self.assertEqual(frame[1], 7 * 4 + 2)
        got = hk.Parser(DIALECT).feed(frame)
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0]["command"], 400)
        self.assertEqual(got[0]["param1"], 1.0)
        self.assertEqual(got[0]["target_system"], 0)
        self.assertEqual(got[0].seq, 3)

    def test_an_all_zero_payload_keeps_one_byte(self):
        frame = hk.pack_frame(DIALECT, "PARAM_REQUEST_LIST", {})
        self.assertEqual(frame[1], 1)
        self.assertEqual(len(hk.Parser(DIALECT).feed(frame)), 1)

    def test_mavlink1_frames_are_read(self):
        frame = hk.pack_frame(DIALECT, "HEARTBEAT", {"custom_mode": 10, "type": 10}, version=1,
                              sysid=1, compid=1)
        self.assertEqual((frame[0], frame[1]), (0xFE, 9))
        got = hk.Parser(DIALECT).feed(frame)
        self.assertEqual((got[0].version, got[0]["custom_mode"]), (1, 10))

    def test_bytes_around_frames_are_skipped(self):
        hb = hk.pack_frame(DIALECT, "HEARTBEAT", {"custom_mode": 4}, sysid=1)
        corrupted = bytearray(hb)
        corrupted[12] ^= 0x40  # a payload byte: the checksum no longer holds
        # A stray sync byte makes the parser wait for the frame its length
        # byte announces; the console text that follows lets it resync.
        text = b"Free RAM: 12345\r\n" * 20
        stream = b"Init Trakon\r\n\xfd\xfe" + bytes(corrupted) + b"\xfd" + hb + text + hb + text
        parser = hk.Parser(DIALECT)
        got = []
        for i in range(0, len(stream), 5):  # arriving in pieces
            got += parser.feed(stream[i:i + 5])
        self.assertEqual([f["custom_mode"] for f in got], [4, 4])
        self.assertGreater(parser.skipped, len(hb))

    def test_a_frame_longer_than_its_message_is_refused(self):
        payload = bytes(20)  # HEARTBEAT is 9 bytes at most
        header = bytes([len(payload), 0, 0, 0, 1, 1, 0, 0, 0])
        crc = hk.x25_crc(bytes([50]), hk.x25_crc(header + payload))
        frame = b"\xfd" + header + payload + struct.pack("<H", crc)
        self.assertEqual(hk.Parser(DIALECT).feed(frame), [])

    def test_signed_frames_are_read_and_their_signature_skipped(self):
        plain = hk.pack_frame(DIALECT, "HEARTBEAT", {"custom_mode": 11}, sysid=1)
        header = bytearray(plain[1:10])
        header[1] = 0x01  # signed
        payload = plain[10:-2]
        crc = hk.x25_crc(bytes([50]), hk.x25_crc(bytes(header) + payload))
        signed = b"\xfd" + bytes(header) + payload + struct.pack("<H", crc) + bytes(13)
        got = hk.Parser(DIALECT).feed(signed + plain)
        self.assertEqual([(f.signed, f["custom_mode"]) for f in got], [(True, 11), (False, 11)])


class FrameSigning(unittest.TestCase):
    KEY = bytes(range(100, 132))

    def test_signed_frames_carry_link_stamp_and_a_checkable_signature(self):
        signer = hk.Signing(self.KEY, link_id=9)
        before = int((__import__("time").time() - 1420070400) * 100000)
        frames = [hk.pack_frame(DIALECT, "HEARTBEAT", {"custom_mode": n}, signing=signer)
                  for n in range(3)]
        got = hk.Parser(DIALECT, hk.Signing(self.KEY)).feed(b"".join(frames))
        self.assertEqual([(f.signed, f.signature_ok, f.link_id) for f in got],
                         [(True, True, 9)] * 3)
        stamps = [f.timestamp for f in got]
        self.assertEqual(stamps, sorted(set(stamps)), "stamps strictly rise")
        self.assertGreaterEqual(stamps[0], before)
        self.assertLess(stamps[0] - before, 100000 * 60, "the host clock, since 2015")
        # The frame itself says it is signed: incompat bit 0, 13 bytes more.
        self.assertEqual(frames[0][2], 1)
        self.assertEqual(len(frames[0]), 12 + frames[0][1] + 13)

    def test_a_wrong_key_or_a_flipped_bit_fails_the_check(self):
        good = hk.pack_frame(DIALECT, "HEARTBEAT", {"custom_mode": 4},
                             signing=hk.Signing(self.KEY))
        flipped = good[:-1] + bytes([good[-1] ^ 0x80])
        other = hk.pack_frame(DIALECT, "HEARTBEAT", {"custom_mode": 4},
                              signing=hk.Signing(bytes(32)))
        got = hk.Parser(DIALECT, hk.Signing(self.KEY)).feed(good + flipped + other)
        self.assertEqual([f.signature_ok for f in got], [True, False, False])

    def test_the_key_never_shows(self):
        frame = hk.pack_frame(DIALECT, "SETUP_SIGNING", {"secret_key": list(self.KEY)})
        f = hk.Parser(DIALECT).feed(frame)[0]
        self.assertNotIn(str(list(self.KEY)[:4])[1:-1], repr(f))
        self.assertNotIn(self.KEY.hex(), repr(hk.Signing(self.KEY)))


class StatusTextJoining(unittest.TestCase):
    def frame(self, text, text_id, chunk):
        data = hk.pack_frame(DIALECT, "STATUSTEXT", {"severity": 6, "text": text, "id": text_id,
                                                    "chunk_seq": chunk}, sysid=1)
        return hk.Parser(DIALECT).feed(data)[0]

    def test_chunks_of_one_id_join_until_a_short_one(self):
        texts = hk.StatusTexts()
        first = "A" * 50
        self.assertIsNone(texts.add(self.frame(first, 7, 0)))
        self.assertEqual(texts.add(self.frame("tail", 7, 1)), first + "tail")
        self.assertEqual(texts.add(self.frame("single", 0, 0)), "single")


class FakeVehicle:
    """A vehicle on a loopback socket: heartbeats, a parameter table, and
    scripted answers to commands. drop_first holds back parameter indices
    from the first list so the client must ask for them again."""

    def __init__(self, params, drop_first=(), command_results=None, refuse_sets=(),
                 armed=False, count_answer=None, ignore_counts=0, forwarded=(),
                 file=b"", burst_drop=(), log=b"", log_drop=()):
        self.params = params  # list of (name, value, type)
        # One file to read over FTP, and the burst frames (by offset) lost
        # on their first sending; one log, and the LOG_DATA packets (by
        # offset) lost likewise.
        self.file, self.burst_drop = file, set(burst_drop)
        self.log, self.log_drop = log, set(log_drop)
        # CAN_FRAME field sets sent after each accepted CAN_FORWARD.
        self.forwarded = list(forwarded)
        # Item lists by mission type, kept as MISSION_ITEM_INT fields; an
        # upload is answered with MISSION_REQUEST (40) for each seq.
        self.lists = {0: [], 1: [], 2: []}
        self.count_answer = count_answer  # MISSION_ACK result for every COUNT
        self.ignore_counts = ignore_counts  # COUNTs dropped before answering
        self.upload = None  # (type, count, items so far)
        self.armed = armed  # refuses SETUP_SIGNING
        self.signing = None  # signs what it sends once a key is set up
        self.drop_first = set(drop_first)
        self.command_results = command_results or {}
        self.refuse_sets = set(refuse_sets)
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.requests = []
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def send(self, conn, name, **values):
        conn.sendall(hk.pack_frame(DIALECT, name, values, sysid=1, compid=1,
                                   signing=self.signing))

    def send_param(self, conn, index):
        name, value, ptype = self.params[index]
        self.send(conn, "PARAM_VALUE", param_id=name, param_value=value, param_type=ptype,
                  param_count=len(self.params), param_index=index)

    def run(self):
        conn, _ = self.server.accept()
        conn.settimeout(0.1)
        parser = hk.Parser(DIALECT)
        self.send(conn, "HEARTBEAT", type=10, autopilot=3, custom_mode=0, mavlink_version=3)
        while not self.stop:
            try:
                data = conn.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            parser.signing = self.signing  # checks what it receives once it signs
            for f in parser.feed(data):
                self.handle(conn, f)
        conn.close()

    def handle(self, conn, f):
        self.requests.append(f)
        if f.name == "PARAM_REQUEST_LIST":
            for i in range(len(self.params)):
                if i not in self.drop_first:
                    self.send_param(conn, i)
        elif f.name == "PARAM_REQUEST_READ":
            if f["param_index"] >= 0:
                self.send_param(conn, f["param_index"])
            else:
                for i, (name, _, _) in enumerate(self.params):
                    if name == f["param_id"]:
                        self.send_param(conn, i)
        elif f.name == "PARAM_SET":
            for i, (name, value, ptype) in enumerate(self.params):
                if name == f["param_id"]:
                    if name not in self.refuse_sets:
                        self.params[i] = (name, f["param_value"], ptype)
                    self.send_param(conn, i)
        elif f.name == "SETUP_SIGNING":
            if self.armed:
                self.send(conn, "STATUSTEXT", severity=4,
                          text="ERROR: Won't setup signing when armed")
                return
            key = bytes(f["secret_key"])
            self.signing = hk.Signing(key, link_id=2) if any(key) else None
            self.send(conn, "HEARTBEAT", type=10, autopilot=3, custom_mode=0, mavlink_version=3)
        elif f.name == "COMMAND_LONG":
            result = self.command_results.get(f["command"])
            if result is not None:
                self.send(conn, "COMMAND_ACK", command=f["command"], result=result)
            if f["command"] == 32000 and result == 0:
                for values in self.forwarded:
                    self.send(conn, "CAN_FRAME", **values)
        elif f.name.startswith("MISSION_"):
            self.handle_mission(conn, f)
        elif f.name == "FILE_TRANSFER_PROTOCOL":
            self.handle_ftp(conn, hk.FtpReply(f["payload"]))
        elif f.name == "LOG_REQUEST_DATA":
            self.handle_log_request(conn, f["id"], f["ofs"], f["count"])

    def ftp_reply(self, conn, seq, req, opcode, data=b"", offset=0, burst_complete=0):
        self.send(conn, "FILE_TRANSFER_PROTOCOL", target_network=0, target_system=255,
                  target_component=190,
                  payload=list(hk.ftp_pack(seq, 0, opcode, data, offset, req_opcode=req,
                                           burst_complete=burst_complete)))

    def handle_ftp(self, conn, r):
        # r is the request; its fields sit where a reply's do.
        op, seq = r.opcode, r.seq + 1
        if op == hk.FTP_OP["open_ro"]:
            self.ftp_reply(conn, seq, op, hk.FTP_ACK, struct.pack("<I", len(self.file)))
        elif op == hk.FTP_OP["burst"]:
            for ofs in range(r.offset, len(self.file), hk.FTP_DATA_LEN):
                if ofs in self.burst_drop:
                    self.burst_drop.discard(ofs)
                else:
                    self.ftp_reply(conn, seq, op, hk.FTP_ACK,
                                   self.file[ofs:ofs + hk.FTP_DATA_LEN], ofs)
                seq += 1
            self.ftp_reply(conn, seq, op, hk.FTP_NAK, bytes([hk.FTP_EOF]))
        elif op == hk.FTP_OP["read"]:
            if r.offset >= len(self.file):
                self.ftp_reply(conn, seq, op, hk.FTP_NAK, bytes([hk.FTP_EOF]))
            else:
                self.ftp_reply(conn, seq, op, hk.FTP_ACK,
                               self.file[r.offset:r.offset + r.size], r.offset)
        elif op == hk.FTP_OP["terminate"]:
            self.ftp_reply(conn, seq, op, hk.FTP_ACK)

    def handle_log_request(self, conn, log_id, ofs, count):
        # The logger's way: 90-byte packets to the end of what was asked,
        # a short (or empty) packet where the log itself ends.
        stop = min(len(self.log), ofs + count)
        while True:
            chunk = self.log[ofs:min(ofs + hk.LOG_DATA_BYTES, stop)]
            if ofs in self.log_drop:
                self.log_drop.discard(ofs)
            else:
                self.send(conn, "LOG_DATA", id=log_id, ofs=ofs, count=len(chunk),
                          data=list(chunk.ljust(hk.LOG_DATA_BYTES, b"\0")))
            ofs += len(chunk)
            if ofs >= stop and (len(chunk) < hk.LOG_DATA_BYTES or stop < len(self.log)):
                return

    ITEM_FIELDS = ("seq", "frame", "command", "current", "autocontinue", "param1", "param2",
                   "param3", "param4", "x", "y", "z", "mission_type")

    def handle_mission(self, conn, f):
        t = f.fields.get("mission_type", 0)
        if f.name == "MISSION_COUNT":
            if self.ignore_counts:
                self.ignore_counts -= 1
                return
            if self.count_answer is not None:
                self.send(conn, "MISSION_ACK", type=self.count_answer, mission_type=t)
                return
            self.upload = (t, f["count"], [])
            self.send(conn, "MISSION_REQUEST", seq=0, mission_type=t)
        elif f.name == "MISSION_ITEM_INT" and self.upload is not None:
            t, count, got = self.upload
            got.append({k: f[k] for k in self.ITEM_FIELDS})
            if len(got) < count:
                self.send(conn, "MISSION_REQUEST", seq=len(got), mission_type=t)
            else:
                self.lists[t] = got
                self.upload = None
                self.send(conn, "MISSION_ACK", type=0, mission_type=t)
        elif f.name == "MISSION_REQUEST_LIST":
            self.send(conn, "MISSION_COUNT", count=len(self.lists[t]), mission_type=t)
        elif f.name == "MISSION_REQUEST_INT":
            self.send(conn, "MISSION_ITEM_INT", target_system=255, target_component=190,
                      **self.lists[t][f["seq"]])
        elif f.name == "MISSION_CLEAR_ALL":
            self.lists[t] = []
            self.send(conn, "MISSION_ACK", type=0, mission_type=t)

    def close(self):
        self.stop = True
        self.thread.join(2)
        self.server.close()


def run_client(vehicle, *argv):
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        status = hk.main(["--timeout", "2", f"tcp:127.0.0.1:{vehicle.port}", *argv])
    return status, out.getvalue(), err.getvalue()


class SigningExchanges(unittest.TestCase):
    def setUp(self):
        import tempfile
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.key_file = os.path.join(self.dir.name, "sub", "signing.key")

    def vehicle(self, **kw):
        v = FakeVehicle([("SYSID_THISMAV", 1.0, 4)], **kw)
        self.addCleanup(v.close)
        return v

    def test_setup_installs_the_passphrase_hash_and_keeps_it_private(self):
        import hashlib
        v = self.vehicle()
        status, out, err = run_client(v, "--key-file", self.key_file, "signing", "setup",
                                      "--passphrase", "correct horse")
        expected = hashlib.sha256(b"correct horse").digest()
        self.assertEqual(status, hk.EXIT_OK, err)
        self.assertEqual(v.signing.key, expected)
        self.assertEqual(os.stat(self.key_file).st_mode & 0o777, 0o600)
        with open(self.key_file) as f:
            self.assertEqual(bytes.fromhex(f.read().strip()), expected)
        self.assertNotIn(expected.hex(), out + err)
        # Later runs sign with the kept key, and the vehicle's frames check.
        v2 = self.vehicle()
        v2.signing = hk.Signing(expected, link_id=2)
        v2.command_results = {520: 0}
        status, _, err = run_client(v2, "--key-file", self.key_file, "cmd", "long", "520")
        self.assertEqual(status, hk.EXIT_OK, err)
        self.assertTrue(v2.requests)
        self.assertTrue(all(r.signature_ok for r in v2.requests))

    def test_refusal_bad_keys_and_off(self):
        v = self.vehicle(armed=True)
        status, _, err = run_client(v, "--key-file", self.key_file, "signing", "setup",
                                    "--key", "11" * 32)
        self.assertEqual(status, hk.EXIT_REFUSED)
        self.assertIn("Won't setup signing when armed", err)
        self.assertFalse(os.path.exists(self.key_file))
        for bad in ("11" * 31, "zz" * 32):
            status, _, _ = run_client(self.vehicle(), "--key-file", self.key_file, "signing",
                                      "setup", "--key", bad)
            self.assertEqual(status, hk.EXIT_USAGE, bad)
        v = self.vehicle()
        self.assertEqual(run_client(v, "--key-file", self.key_file, "signing", "setup",
                                    "--key", "22" * 32)[0], hk.EXIT_OK)
        v = self.vehicle()
        v.signing = hk.Signing(bytes.fromhex("22" * 32), link_id=2)
        status, out, err = run_client(v, "--key-file", self.key_file, "signing", "off")
        self.assertEqual(status, hk.EXIT_OK, err)
        self.assertIsNone(v.signing)
        self.assertFalse(os.path.exists(self.key_file))


class MissionFiles(unittest.TestCase):
    # Home and three waypoints 30 m apart, as a ground station writes them.
    FILE = ("QGC WPL 110\n"
            "0\t0\t0\t16\t0\t0\t0\t0\t-35.3632621\t149.1652374\t584.09\t1\n"
            "1\t0\t3\t16\t0\t0\t0\t0\t-35.3629923\t149.1652374\t10\t1\n"
            "2\t0\t3\t16\t2.5\t0\t0\t0\t-35.3629923\t149.1655683\t10\t1\n"
            "3\t0\t3\t16\t0\t0\t0\t0\t-35.3632621\t149.1655683\t12.5\t1\n")

    def setUp(self):
        import tempfile
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name, text=None):
        p = os.path.join(self.dir.name, name)
        if text is not None:
            with open(p, "w") as f:
                f.write(text)
        return p

    def vehicle(self, **kw):
        v = FakeVehicle([("SYSID_THISMAV", 1.0, 4)], **kw)
        self.addCleanup(v.close)
        return v

    def test_upload_answers_each_request_and_download_reproduces_the_file(self):
        v = self.vehicle()
        status, out, err = run_client(v, "mission", "upload", self.path("in.txt", self.FILE))
        self.assertEqual((status, out.strip()), (hk.EXIT_OK, "MAV_MISSION_ACCEPTED"), err)
        got = v.lists[0]
        self.assertEqual([it["seq"] for it in got], [0, 1, 2, 3])
        # Degrees x 1e7, rounded to the nearest: -35.3629923 -> -353629923.
        self.assertEqual((got[1]["x"], got[1]["y"]), (-353629923, 1491652374))
        self.assertEqual(got[2]["param1"], 2.5)
        self.assertEqual(got[3]["frame"], 3)
        # Each run is a new connection: a vehicle that kept the list.
        v2 = self.vehicle()
        v2.lists = v.lists
        status, out, err = run_client(v2, "mission", "download", self.path("out.txt"))
        self.assertEqual(status, hk.EXIT_OK, err)
        with open(self.path("out.txt")) as f:
            self.assertEqual(f.read(), self.FILE)
        v3 = self.vehicle()
        v3.lists = v.lists
        self.assertEqual(run_client(v3, "mission", "clear")[0], hk.EXIT_OK)
        self.assertEqual(v3.lists[0], [])

    def test_rally_and_fence_files_go_to_their_list(self):
        rally = ("QGC WPL 110\n"
                 "0\t0\t3\t5100\t0\t0\t0\t0\t-35.3620000\t149.1650000\t40\t1\n")
        for kind, t in (("rally", 2), ("fence", 1)):
            with self.subTest(kind):
                v = self.vehicle()
                status, _, err = run_client(v, "mission", "upload", self.path("r.txt", rally),
                                            "--type", kind)
                self.assertEqual(status, hk.EXIT_OK, err)
                self.assertEqual(len(v.lists[t]), 1)
                self.assertEqual(v.lists[t][0]["mission_type"], t)
                self.assertEqual(v.lists[0], [])

    def test_a_malformed_line_is_refused_with_its_number_and_nothing_is_sent(self):
        good = "0\t0\t0\t16\t0\t0\t0\t0\t-35.0\t149.0\t0\t1\n"
        cases = [
            ("QGC WPL 100\n" + good, "line 1"),
            ("QGC WPL 110\n" + good + "1\t0\t3\t16\t0\t0\t0\t0\t-35.0\t149.0\t1\n",
             "line 3"),
            ("QGC WPL 110\n" + good + "1\t0\t3\tsixteen\t0\t0\t0\t0\t-35\t149\t1\t1\n",
             "line 3"),
            ("QGC WPL 110\n" + good + "1\t2\t3\t16\t0\t0\t0\t0\t-35\t149\t1\t1\n",
             "line 3"),
            ("QGC WPL 110\n" + good + "\n2\t0\t3\t16\t0\t0\t0\t0\t-35\t149\t1\t1\n",
             "line 4"),
            ("QGC WPL 110\n" + good + "1\t0\t3\t16\t0\t0\t0\t0\tnan\t149\t1\t1\n",
             "line 3"),
        ]
        for text, where in cases:
            with self.subTest(where=where, text=text):
                v = self.vehicle()
                status, _, err = run_client(v, "mission", "upload", self.path("bad.txt", text))
                self.assertEqual(status, hk.EXIT_USAGE)
                self.assertIn(where + ":", err)
                self.assertFalse([f for f in v.requests if f.name.startswith("MISSION_")])

    def test_refusal_by_name_and_a_lost_count_sent_again(self):
        v = self.vehicle(count_answer=4)
        status, out, _ = run_client(v, "mission", "upload", self.path("in.txt", self.FILE))
        self.assertEqual((status, out.strip()), (hk.EXIT_REFUSED, "MAV_MISSION_NO_SPACE"))
        v = self.vehicle(ignore_counts=1)
        status, _, err = run_client(v, "mission", "upload", self.path("in.txt", self.FILE))
        self.assertEqual(status, hk.EXIT_OK, err)
        self.assertEqual(len([f for f in v.requests if f.name == "MISSION_COUNT"]), 2)
        self.assertEqual(len(v.lists[0]), 4)


class CanCommands(unittest.TestCase):
    def vehicle(self, **kw):
        v = FakeVehicle([("SYSID_THISMAV", 1.0, 4)], **kw)
        self.addCleanup(v.close)
        return v

    def test_ids_split_into_piccolo_or_dronecan_fields(self):
        ext = 1 << 31
        cases = [
            (0x072020FF | ext, "ext 072020FF piccolo esc packet 32 address all"),
            (0x07212003 | ext, "ext 07212003 piccolo esc packet 33 address 3"),
            (0x07600001 | ext, "ext 07600001 piccolo servo packet 96 address 1"),
            # NodeStatus (341) from node 125 at priority 20: 20 << 24 | 341 << 8 | 125.
            (0x1401557D | ext, "ext 1401557D dronecan priority 20 message 341 from 125"),
            # ESC RawCommand (1030) from node 10 at priority 16.
            (0x1004060A | ext, "ext 1004060A dronecan priority 16 message 1030 from 10"),
            # GetNodeInfo (1) request from 125 to 10: service bit 7, request bit 15.
            (0x1E018AFD | ext, "ext 1E018AFD dronecan priority 30 service 1 request from 125 to 10"),
            (0x1E010AFD | ext, "ext 1E010AFD dronecan priority 30 service 1 response from 125 to 10"),
            # Anonymous: source 0, discriminator 5 in bits 10-23, type 1 in 8-9.
            (0x18001500 | ext, "ext 18001500 dronecan priority 24 anonymous message 1 discriminator 5"),
            (0x123, "std 123"),
        ]
        for word, text in cases:
            with self.subTest(hex(word)):
                self.assertEqual(hk.can_id_fields(word), text)

    def test_send_puts_the_frame_as_given(self):
        cases = [
            (["can", "send", "--ext", "072120nn".replace("nn", "03"), "AA3C"], "CAN_FRAME",
             0x07212003 | 1 << 31, 0, [0xAA, 0x3C]),
            (["can", "send", "123", "01 02 03", "--bus", "2"], "CAN_FRAME", 0x123, 1, [1, 2, 3]),
            (["can", "send", "--fd", "--ext", "1", "00" * 12], "CANFD_FRAME", 1 | 1 << 31, 0,
             [0] * 12),
        ]
        for argv, name, word, bus, data in cases:
            with self.subTest(argv):
                v = self.vehicle()
                status, _, err = run_client(v, *argv)
                self.assertEqual(status, hk.EXIT_OK, err)
                for _ in range(50):
                    got = [f for f in v.requests if f.name == name]
                    if got:
                        break
                    threading.Event().wait(0.02)
                self.assertEqual(len(got), 1)
                f = got[0]
                self.assertEqual((f["id"], f["bus"], f["len"], f["target_system"]),
                                 (word, bus, len(data), 1))
                size = 64 if name == "CANFD_FRAME" else 8
                self.assertEqual(list(f["data"]), data + [0] * (size - len(data)))

    def test_bad_frames_and_filters_are_refused_before_sending(self):
        cases = [
            ["can", "send", "800", "00"],  # above 11 bits without --ext
            ["can", "send", "--ext", "20000000", "00"],
            ["can", "send", "1", "0011223344556677889"],  # odd hex
            ["can", "send", "1", "00" * 9],
            ["can", "send", "--fd", "1", "00" * 65],
            ["can", "send", "xyz", "00"],
            ["can", "filter", "add", "70000"],
            ["can", "filter", "add"] + [str(i) for i in range(17)],
            ["can", "filter", "nuke", "1"],
            ["can", "forward"],
        ]
        for argv in cases:
            with self.subTest(argv):
                v = self.vehicle()
                self.assertEqual(run_client(v, *argv)[0], hk.EXIT_USAGE)
                self.assertFalse([f for f in v.requests if f.name.startswith("CAN")])

    def test_filter_sends_its_operation_and_ids(self):
        for op, code in (("replace", 0), ("add", 1), ("remove", 2)):
            with self.subTest(op):
                v = self.vehicle()
                self.assertEqual(run_client(v, "can", "filter", op, "1030", "0x155")[0], hk.EXIT_OK)
                for _ in range(50):
                    got = [f for f in v.requests if f.name == "CAN_FILTER_MODIFY"]
                    if got:
                        break
                    threading.Event().wait(0.02)
                f = got[0]
                self.assertEqual((f["bus"], f["operation"], f["num_ids"]), (1, code, 2))
                self.assertEqual(list(f["ids"]), [1030, 341] + [0] * 14)

    def test_forward_reports_the_result_and_watch_prints_the_frames(self):
        v = self.vehicle(command_results={32000: 0})
        status, out, _ = run_client(v, "can", "forward", "1", "--once")
        self.assertEqual((status, out.strip()), (hk.EXIT_OK, "MAV_RESULT_ACCEPTED"))
        cmd = [f for f in v.requests if f.name == "COMMAND_LONG"][0]
        self.assertEqual((cmd["command"], cmd["param1"]), (32000, 1.0))
        v = self.vehicle(command_results={32000: 4})
        status, out, _ = run_client(v, "can", "forward", "2", "--once")
        self.assertEqual((status, out.strip()), (hk.EXIT_REFUSED, "MAV_RESULT_FAILED"))
        frames = [dict(target_system=255, target_component=190, bus=0, len=2,
                       id=0x072020FF | 1 << 31, data=[0xAA, 0xC3] + [0] * 6),
                  dict(target_system=255, target_component=190, bus=0, len=0, id=0x7E5,
                       data=[0] * 8)]
        v = self.vehicle(command_results={32000: 0}, forwarded=frames)
        status, out, _ = run_client(v, "can", "watch")
        self.assertEqual(status, hk.EXIT_OK)
        self.assertEqual(out.strip().split("\n"),
                         ["bus 0 ext 072020FF piccolo esc packet 32 address all len 2 AA C3",
                          "bus 0 std 7E5 len 0"])


class Exchanges(unittest.TestCase):
    PARAMS = [("SYSID_THISMAV", 1.0, 4), ("CRUISE_SPEED", 2.5, 9), ("LOG_BITMASK", 65535.0, 6),
              ("SERIAL1_BAUD", 57.0, 6)]

    def vehicle(self, **kw):
        v = FakeVehicle(list(self.PARAMS), **kw)
        self.addCleanup(v.close)
        return v

    def test_param_list_asks_again_by_index_for_what_did_not_arrive(self):
        v = self.vehicle(drop_first={1, 3})
        status, out, _ = run_client(v, "param", "list")
        self.assertEqual(status, hk.EXIT_OK)
        self.assertEqual(out.split("\n")[:4], ["SYSID_THISMAV 1", "CRUISE_SPEED 2.5",
                                               "LOG_BITMASK 65535", "SERIAL1_BAUD 57"])
        asked = sorted(f["param_index"] for f in v.requests if f.name == "PARAM_REQUEST_READ")
        self.assertEqual(asked, [1, 3])

    def client(self, v):
        c = hk.Client(hk.Link(f"tcp:127.0.0.1:{v.port}"), dialect=DIALECT)
        self.addCleanup(c.link.close)
        self.assertTrue(c.connect(2))
        return c

    def test_ftp_get_reads_again_only_the_frames_a_burst_lost(self):
        data = bytes((i * 7 + 3) & 0xFF for i in range(239 * 10 + 17))
        lost = {239 * 2, 239 * 3, 239 * 7, 239 * 10}  # the last, short frame too
        v = self.vehicle(file=data, burst_drop=lost)
        got = hk.Ftp(self.client(v), seq=40, timeout=0.5).get("/f.bin")
        self.assertEqual(got, data)
        reads = [hk.FtpReply(f["payload"]) for f in v.requests
                 if f.name == "FILE_TRANSFER_PROTOCOL"
                 and hk.FtpReply(f["payload"]).opcode == hk.FTP_OP["read"]]
        self.assertEqual(sorted(r.offset for r in reads), sorted(lost))
        # Outstanding together: no request may pass for a repeat of the
        # reply to the one before it (reply = request + 1).
        seqs = [r.seq for r in reads]
        self.assertEqual(len(set(seqs) | {s + 1 for s in seqs}), 2 * len(seqs))

    def test_log_download_asks_only_for_the_missing_ranges(self):
        for size, lost in ((90 * 20 + 33, {90 * 4, 90 * 5, 90 * 11}),
                           (90 * 12, {90 * 11}),   # a log of whole packets
                           (90 * 6 + 1, {90 * 6})):  # its last, one-byte packet
            with self.subTest(size=size):
                log = bytes((i * 13 + 5) & 0xFF for i in range(size))
                v = self.vehicle(log=log, log_drop=lost)
                got = hk.LogDownload(self.client(v), timeout=0.5).download(1, size)
                self.assertEqual(got, log)
                asked = [(f["ofs"], f["count"]) for f in v.requests
                         if f.name == "LOG_REQUEST_DATA"]
                self.assertEqual(asked[0], (0, 0xFFFFFFFF))
                # Each lost run of packets asked for alone, up to what came next.
                runs, start = [], None
                for ofs in range(0, size, 90):
                    if ofs in lost and start is None:
                        start = ofs
                    if ofs not in lost and start is not None:
                        runs.append((start, ofs - start))
                        start = None
                if start is not None:
                    runs.append((start, 0xFFFFFFFF))
                self.assertEqual(asked[1:], runs)

    def test_param_set_reports_the_echo_or_the_refusal(self):
        v = self.vehicle(refuse_sets={"SERIAL1_BAUD"})
        status, out, _ = run_client(v, "param", "set", "CRUISE_SPEED", "3.5")
        self.assertEqual((status, out.strip()), (hk.EXIT_OK, "CRUISE_SPEED 3.5"))
        sets = [f for f in v.requests if f.name == "PARAM_SET"]
        self.assertEqual(sets[0]["param_type"], 9)  # the type the vehicle gave
        self.assertEqual(sets[0]["target_system"], 1)
        status, _, err = run_client(self.vehicle(refuse_sets={"SERIAL1_BAUD"}),
                                    "param", "set", "SERIAL1_BAUD", "115")
        self.assertEqual(status, hk.EXIT_REFUSED)
        self.assertIn("refused", err)

    def test_commands_report_the_result_by_name(self):
        cases = [
            (["cmd", "arm"], {400: 0}, hk.EXIT_OK, "MAV_RESULT_ACCEPTED"),
            (["cmd", "arm", "--force"], {400: 2}, hk.EXIT_REFUSED, "MAV_RESULT_DENIED"),
            (["cmd", "mode", "hold"], {176: 0}, hk.EXIT_OK, "MAV_RESULT_ACCEPTED"),
            (["cmd", "long", "511", "33", "100000"], {511: 3}, hk.EXIT_REFUSED,
             "MAV_RESULT_UNSUPPORTED"),
            (["cmd", "reboot"], {}, hk.EXIT_NO_ANSWER, ""),
        ]
        for argv, results, status, text in cases:
            with self.subTest(argv):
                v = self.vehicle(command_results=results)
                got, out, _ = run_client(v, *argv)
                self.assertEqual(got, status)
                self.assertEqual(out.strip(), text)
        v = self.vehicle(command_results={400: 0, 176: 0})
        run_client(v, "cmd", "arm", "--force")
        cmd = [f for f in v.requests if f.name == "COMMAND_LONG"][0]
        self.assertEqual((cmd["param1"], cmd["param2"]), (1.0, 21196.0))
        v = self.vehicle(command_results={176: 0})
        run_client(v, "cmd", "mode", "SMART_RTL")
        cmd = [f for f in v.requests if f.name == "COMMAND_LONG"][0]
        self.assertEqual((cmd["param1"], cmd["param2"]), (1.0, 12.0))

    def test_usage_errors_and_an_absent_vehicle(self):
        cases = [
            (["cmd", "mode", "FLYING"], hk.EXIT_USAGE),
            (["cmd", "long", "x"], hk.EXIT_USAGE),
            (["cmd", "long", "1", "2", "3", "4", "5", "6", "7", "8", "9"], hk.EXIT_USAGE),
            (["param", "set", "CRUISE_SPEED", "fast"], hk.EXIT_USAGE),
            (["frobnicate"], hk.EXIT_USAGE),
            (["watch", "NO_SUCH_MESSAGE"], hk.EXIT_USAGE),
        ]
        for argv, status in cases:
            with self.subTest(argv):
                self.assertEqual(run_client(self.vehicle(), *argv)[0], status)
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        with redirect_stderr(io.StringIO()):
            self.assertEqual(hk.main([f"tcp:127.0.0.1:{port}", "status"]), hk.EXIT_NO_ANSWER)


if __name__ == "__main__":
    unittest.main()
