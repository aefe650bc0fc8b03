#!/usr/bin/env python3
"""The signing key stays on the chip: halvark-sim with a known key.

  key_checks.py HALVARK_SIM STATE_DIR [IMAGE...]

Installs a known key with SETUP_SIGNING on serial 1, arms and disarms so a
log is written while armed and the storage backups are made, then fetches
over file transfer (signed) "@SYS/storage.bin", "@SYS/flash.bin" and every
"/HKV/STRG_BAK/STRG<n>.bak", and downloads the newest log over the
console; none may hold the key's 32 bytes. Neither may the simulator
binary nor any IMAGE given (the chip image): a key in a built image would
be a built-in key. Prints one "PASS name" or "FAIL name" line per check;
exits 1 when any failed.
"""

import hashlib
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
import sim_link  # noqa: E402
from sim_link import check, failures, free_port  # noqa: E402

SPEEDUP = 5
# A key no table or text of the firmware could hold by chance.
KEY = hashlib.sha256(b"halvark signing key check").digest()


def connect(port, signing=None, timeout=30.0):
    return sim_link.connect(port, DIALECT, signing=signing, timeout=timeout)


def key_free(name, data):
    check("%s holds no key bytes" % name, data is not None and KEY not in data,
          "missing" if data is None else "%d bytes" % len(data))


def arm_and_disarm(c):
    c.send("SET_MODE", target_system=c.target_system, base_mode=128, custom_mode=0)
    time.sleep(0.5)
    armed = c.command_long(hk.MAV_CMD_COMPONENT_ARM_DISARM, [1, hk.ARM_FORCE_MAGIC], 10.0)
    time.sleep(2.0)  # 10 s of the vehicle's clock armed: the log and its FILE records
    disarmed = c.command_long(hk.MAV_CMD_COMPONENT_ARM_DISARM, [0, hk.ARM_FORCE_MAGIC], 5.0)
    check("armed and disarmed", armed == 0 and disarmed == 0, "%s %s" % (armed, disarmed))


def fetch_files(c):
    ftp = hk.Ftp(c)
    for path in ("@SYS/storage.bin", "@SYS/flash.bin"):
        try:
            key_free(path, ftp.get(path))
        except hk.FtpError as e:
            check("%s fetched" % path, False, str(e))
    try:
        backups = [n for kind, n, _ in ftp.listdir("/HKV/STRG_BAK") if kind == "F"]
    except hk.FtpError as e:
        backups = []
        check("storage backups listed", False, str(e))
    check("storage backups of both boots exist", len([n for n in backups if n.startswith("STRG")]) >= 2,
          str(backups))
    for name in backups:
        key_free("/HKV/STRG_BAK/" + name, ftp.get("/HKV/STRG_BAK/" + name))


def download_newest(c):
    logs = hk.LogDownload(c, timeout=3.0)
    entries = [e for e in logs.list() if e[0] != 0]
    check("logs listed", bool(entries), str(entries))
    if entries:
        log_id, size = entries[-1][0], entries[-1][1]
        key_free("log %d downloaded after arming" % log_id, logs.download(log_id, size))


def main(argv):
    sim, state, images = argv[1], argv[2], argv[3:]
    os.makedirs(state, exist_ok=True)
    defaults = os.path.join(state, "defaults.parm")
    with open(defaults, "w") as f:
        f.write("LOG_DISARMED 0\nFS_THR_ENABLE 0\n")
    ports = [free_port(), free_port()]
    args = [sim, "--speedup", str(SPEEDUP), "--state-dir", os.path.join(state, "s"),
            "--defaults", defaults, "--serial0", "tcp:%d" % ports[0],
            "--serial1", "tcp:%d" % ports[1], "--serial2", "none", "--serial3", "none"]
    out = open(os.path.join(state, "sim.out"), "wb")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    signing = hk.Signing(KEY, 40)
    try:
        c = connect(ports[1])
        c.send("SETUP_SIGNING", target_system=c.target_system,
               target_component=c.target_component, initial_timestamp=signing.next_timestamp(),
               secret_key=list(KEY))
        c.signing = signing
        signed = c.wait(5.0, lambda f: f.name == "HEARTBEAT" and f.signed and f.signature_ok)
        check("the vehicle signs with the key", signed is not None)
        # A boot with the key stored makes a storage backup that holds the
        # key's area.
        c.command_long(hk.MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, [1], 5.0)
        c.link.close()
        time.sleep(2.0)
        c = connect(ports[1], signing)
        time.sleep(3.0)  # the start-up calibrations of the new boot
        # The boot signs 60 s above its stored stamp, ahead of this host's
        # clock: a new stream of ours must start above the vehicle's.
        f = c.wait(5.0, lambda f: f.signed and f.signature_ok and f.timestamp)
        if f is not None:
            signing._last_stamp = max(signing._last_stamp, f.timestamp + 100000)
        arm_and_disarm(c)
        fetch_files(c)
        c.link.close()
        console_signing = hk.Signing(KEY, 41)
        console_signing._last_stamp = signing._last_stamp + 100000
        console = connect(ports[0], console_signing)
        download_newest(console)
        console.link.close()
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
    # The control: the simulated chip's own flash does hold the key, so a
    # copy that leaked would be seen.
    with open(os.path.join(state, "s", "flash.bin"), "rb") as f:
        check("the chip's flash holds the key (the search finds it)", KEY in f.read())
    for path in [sim] + images:
        if os.path.exists(path):
            with open(path, "rb") as f:
                key_free(os.path.basename(path), f.read())
        else:
            print("SKIP %s: not built" % path)
    return 1 if failures else 0


DIALECT = hk.Dialect()

if __name__ == "__main__":
    sys.exit(main(sys.argv))
