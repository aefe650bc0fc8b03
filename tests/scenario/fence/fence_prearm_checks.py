#!/usr/bin/env python3
"""halvark-sim's fence arming checks driven by the independent client.

  fence_prearm_checks.py HALVARK_SIM STATE_DIR

One wiped boot a case (paced, --speedup 5, FENCE_ENABLE 1, serial 1 as a
MAVLink 2 link): the set-up's parameters, a stored fence where the case
needs one (written by tests/scenario/fence_file.py around home), then
arming asked for (COMMAND_LONG 400) until the fence's text comes at
critical severity (2): nothing stored with FENCE_TYPE 4; before the
position is known; a 1.5 m inclusion circle; FENCE_RADIUS 1 and -1;
outside the fence; FENCE_MARGIN -1; margin 55 with the altitude fences.
Margin 55 without them arms; FENCE_AUTOENABLE 3 says "Fence: auto-enabled"
at arming. Prints one "PASS name" or "FAIL name" line per check; exits 1
when any failed.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import hk_mavlink as hk  # noqa: E402
import hk_mission  # noqa: E402,I100
sys.path.insert(0, os.path.join(HERE, ".."))
import fence_file  # noqa: E402
import sim_link  # noqa: E402
from sim_link import check, failures, free_port  # noqa: E402

SPEEDUP = 5
DIALECT = hk.Dialect()
ACCEPTED = 0
CRITICAL = 2
BASE = "FS_THR_ENABLE 0\nBRD_SAFETY_DEFLT 0\nFENCE_ENABLE 1\n"


def target(c):
    return dict(target_system=c.target_system, target_component=c.target_component)


def wait_home(c, seconds=120.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        c.send("MISSION_REQUEST_INT", **target(c), seq=0, mission_type=0)
        home = c.wait(2.0, lambda f: f.name == "MISSION_ITEM_INT" and f["seq"] == 0)
        if home is not None and home["x"] != 0:
            return home["x"], home["y"]
        time.sleep(0.5)
    return None


def upload_fence(c, f):
    t = hk.MissionTransfer(c, 1, timeout=10.0)
    try:
        return t.upload(hk_mission.parse_text(f.text()))
    except hk.MissionError as e:
        return e.result


def try_arm(c, want_text, seconds=60.0):
    """Asks for arming every 2 s; (severity of want_text or None, arm result
    of the last try, every text seen). The refusal of an arming request
    says the reason after "Arm: ", the periodic report after "PreArm: ":
    either counts."""
    texts, seen = hk.StatusTexts(), []
    deadline = time.monotonic() + seconds
    result = None
    while time.monotonic() < deadline:
        c.send("COMMAND_LONG", **target(c), command=400, confirmation=0, param1=1.0,
               param2=0.0, param3=0.0, param4=0.0, param5=0.0, param6=0.0, param7=0.0)
        until = time.monotonic() + 2.0
        while time.monotonic() < until:
            f = c.recv(0.2)
            if f is None or f.sysid != c.target_system:
                continue
            if f.name == "COMMAND_ACK" and f["command"] == 400:
                result = f["result"]
            elif f.name == "STATUSTEXT":
                text = texts.add(f)
                if text:
                    seen.append(text)
                    if want_text is not None and text in (want_text,
                                                          "Arm: " + want_text[len("PreArm: "):]):
                        return f["severity"], result, seen
        if want_text is None and result == ACCEPTED:
            return None, result, seen
    return None, result, seen


def inclusion_circle(home):
    return fence_file.FenceFile(*home).circle(0, 0, 1.5)


def far_square(home):
    return fence_file.FenceFile(*home).polygon([(480, 480), (480, 520), (520, 520), (520, 480)])


# name, extra parameters, the fence to store (from home) or None, whether to
# wait for home first, the expected text.
CASES = [
    ("type 4 and nothing stored", "FENCE_TYPE 4\n", None, True,
     "PreArm: Fences enabled, but none selected"),
    ("before the position is known", "", None, False, "PreArm: Fence requires position"),
    ("inclusion circle 1.5 m", "FENCE_TYPE 4\n", inclusion_circle, True,
     "PreArm: Margin is less than inclusion circle radius"),
    ("FENCE_RADIUS 1", "FENCE_RADIUS 1\n", None, True,
     "PreArm: FENCE_MARGIN is less than FENCE_RADIUS"),
    ("FENCE_RADIUS -1", "FENCE_RADIUS -1\n", None, True, "PreArm: Invalid FENCE_RADIUS value"),
    ("outside the fence", "FENCE_TYPE 4\n", far_square, True, "PreArm: vehicle outside fence"),
    ("FENCE_MARGIN -1", "FENCE_MARGIN -1\n", None, True, "PreArm: Invalid FENCE_MARGIN value"),
    ("margin 55 with type 7", "FENCE_MARGIN 55\nFENCE_RADIUS 300\nFENCE_TYPE 7\n", None, True,
     "PreArm: FENCE_MARGIN too big"),
]


def boot(sim, state, name, defaults_text, body):
    run_dir = os.path.join(state, name.replace(" ", "_"))
    os.makedirs(run_dir, exist_ok=True)
    defaults = os.path.join(run_dir, "defaults.parm")
    with open(defaults, "w") as f:
        f.write(BASE + defaults_text)
    port = free_port()
    args = [sim, "--speedup", str(SPEEDUP), "--wipe", "--state-dir", os.path.join(run_dir, "s"),
            "--defaults", defaults, "--serial1", "tcp:%d" % port,
            # No default endpoints: another simulator may hold 5760/5763.
            "--serial0", "none", "--serial2", "none"]
    out = open(os.path.join(run_dir, "sim.out"), "ab")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    try:
        c = sim_link.connect(port, DIALECT, timeout=60.0)
        body(c)
        c.link.close()
    except OSError as e:
        check(f"{name}: the simulator answers", False, str(e))
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()


def main(argv):
    sim, state = argv[1], argv[2]
    os.makedirs(state, exist_ok=True)
    for name, params, fence, need_home, want in CASES:
        def body(c, name=name, fence=fence, need_home=need_home, want=want):
            if need_home:
                home = wait_home(c)
                if home is None:
                    check(f"{name}: home is set", False)
                    return
                if fence is not None:
                    check(f"{name}: the fence is stored", upload_fence(c, fence(home)) == ACCEPTED)
            severity, result, seen = try_arm(c, want)
            check(f'{name}: "{want}" at critical severity',
                  severity == CRITICAL and result != ACCEPTED, f"{severity} {result} {seen}")
        boot(sim, state, name, params, body)

    def arms(c):
        wait_home(c)
        _, result, seen = try_arm(c, None)
        check("margin 55 without the altitude fences arms", result == ACCEPTED, str(seen))
    boot(sim, state, "margin 55 type 6", "FENCE_MARGIN 55\nFENCE_RADIUS 300\nFENCE_TYPE 6\n",
         arms)

    def auto_enabled(c):
        wait_home(c)
        severity, result, seen = try_arm(c, "Fence: auto-enabled")
        check('FENCE_AUTOENABLE 3 says "Fence: auto-enabled" at arming', severity == 6,
              f"{severity} {result} {seen}")
        time.sleep(1.0)
        check("and disarms", c.command_long(400, [0.0], 5.0) == ACCEPTED)
        time.sleep(1.0)
    boot(sim, state, "autoenable", "FENCE_ENABLE 0\nFENCE_AUTOENABLE 3\n", auto_enabled)
    log = sim_link.card_log(os.path.join(state, "autoenable", "s"))
    if log is None:
        print("SKIP the fence's events: mtools not installed")
    else:
        ids = [e["Id"] for e in log.get("EV", []) if e["Id"] in (41, 42)]
        check("the log holds EV 41 (fence on) at arming and EV 42 (off) at disarming",
              ids == [41, 42], str(log.get("EV")))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
