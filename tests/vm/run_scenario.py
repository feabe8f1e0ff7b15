#!/usr/bin/env python3
"""Runs one guest scenario: serves its simulated devices over usb-redir, boots the guest
under QEMU with them attached, runs the scenario's steps in the guest, compares what the
programs printed and what the devices received with the expectations, and reports
"N passed, N failed". Exit status 0 when all passed, 1 otherwise, 77 when the tier cannot
run on this machine (the reason is printed).

    run_scenario.py --scenario FILE --build-dir DIR --guest DIR --work DIR

A scenario is a JSON file (see README.md):

    {
      "devices": "devices/tarnwell.json",      device scenario served by usbsim-redir
      "programs": ["bin/twcmd"],               from the build tree, with their libraries
      "files": [],                             other host files for the guest, with theirs
      "inputs": {"image.bin": {"size": 1000, "seed": 1}},   generated into /scenario/
      "steps": [
        {"name": "...", "wait": {"ids": ["29ac:0001"], "count": 1, "timeout": 30},
         "run": ["twcmd", "getver"], "env": {}, "timeout": 30,
         "exit": 0, "stdout": "...", "stdout_contains": [], "stdout_matches": [],
         "stdout_excludes": [], "stderr": "", ...}
      ],
      "device_results": [
        {"name": "...", "device": 0, "expect": {"dfu.detaches": 1}, "image": "image.bin"}
      ]
    }
"""

import argparse
import base64
import fcntl
import json
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guest_image import ImageError, Stage  # noqa: E402

SKIP = 77
BOOT_TIMEOUT = 90  # seconds from QEMU's start to init's first report; TCG on a busy 2-core host
STEP_SLACK = 20  # seconds beyond a step's own bounds before the harness gives up on the guest
DEFAULT_WAIT = 30
DEFAULT_RUN = 60


class Failure(Exception):
    """The run cannot go on; the message says why."""


def log(message):
    print(message, flush=True)


class Scenario:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.dir = os.path.dirname(self.path)
        self.name = os.path.splitext(os.path.basename(path))[0]
        with open(path) as f:
            data = json.load(f)
        self.devices = os.path.join(self.dir, data["devices"])
        self.programs = data.get("programs", [])
        self.files = data.get("files", [])
        self.inputs = data.get("inputs", {})
        self.steps = data.get("steps", [])
        self.device_results = data.get("device_results", [])
        self.memory = data.get("memory", 512)
        for i, step in enumerate(self.steps, 1):
            step.setdefault("name", f"step {i}")
            if "wait" not in step and "run" not in step:
                raise Failure(f"{self.path}: step {i} has neither 'wait' nor 'run'")


def generate_inputs(scenario, run_dir):
    """Writes the scenario's generated input files; returns {name: host path}."""
    made = {}
    for name, recipe in scenario.inputs.items():
        data = random.Random(recipe.get("seed", 0)).randbytes(recipe["size"])
        path = os.path.join(run_dir, "inputs", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        made[name] = path
    return made


def steps_script(scenario):
    """The shell lines that init sources: one wait and/or run per step."""
    lines = []
    for i, step in enumerate(scenario.steps, 1):
        if "wait" in step:
            wait = step["wait"]
            ids = [i.lower() for i in wait.get("ids", [])]
            lines.append(" ".join(["wait_usb", str(i), str(wait.get("count", 1)),
                                   str(wait.get("timeout", DEFAULT_WAIT)), *map(shlex.quote, ids)]))
        if "run" in step:
            env = [f"{k}={v}" for k, v in step.get("env", {}).items()]
            command = (["env", *env] if env else []) + step["run"]
            lines.append(" ".join(["run_step", str(i), str(step.get("timeout", DEFAULT_RUN)),
                                   *map(shlex.quote, command)]))
    return "\n".join(lines) + "\n"


def build_overlay(scenario, build_dir, inputs, run_dir):
    """The scenario's part of the initramfs: programs under /opt/tw as they sit in the build
    tree (so their relative run paths still find lib/), the libraries they load, extra files,
    the inputs and the steps under /scenario."""
    root = os.path.join(run_dir, "overlay")
    shutil.rmtree(root, ignore_errors=True)
    stage = Stage(root, roots={os.path.abspath(build_dir): "/opt/tw"})
    for program in scenario.programs:
        path = os.path.join(build_dir, program)
        if not os.path.isfile(path):
            raise Failure(f"program {program} is not in the build tree {build_dir}: build it first")
        stage.add_with_libraries(path)
    lib_dir = os.path.join(build_dir, "lib")
    if os.path.isdir(lib_dir):
        for name in sorted(os.listdir(lib_dir)):
            path = os.path.join(lib_dir, name)
            if ".so" in name and os.path.isfile(path) and not os.path.islink(path):
                stage.add_with_libraries(path)
                for alias in os.listdir(lib_dir):  # the SONAME links point at it
                    alias_path = os.path.join(lib_dir, alias)
                    if os.path.islink(alias_path) and os.path.realpath(alias_path) == os.path.realpath(path):
                        stage.symlink(name, "/opt/tw/lib/" + alias)
    for path in scenario.files:
        if not os.path.exists(path):
            raise Failure(f"file {path} named by the scenario is not on this host")
        if open(path, "rb").read(4) == b"\x7fELF":
            stage.add_with_libraries(path)
        else:
            stage.add(path)
    for name, path in inputs.items():
        stage.add(path, "/scenario/" + name)
    os.makedirs(os.path.join(root, "scenario"), exist_ok=True)
    with open(os.path.join(root, "scenario", "steps.sh"), "w") as f:
        f.write(steps_script(scenario))
    out = os.path.join(run_dir, "overlay.cpio")
    stage.pack(out, compress=False)
    return out


def wait_for(condition, seconds, interval=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return condition()


class DeviceServer:
    """usbsim-redir serving the scenario's devices, one socket each."""

    def __init__(self, program, devices_file, run_dir):
        self.run_dir = run_dir
        self.result = os.path.join(run_dir, "result.json")
        self.log_path = os.path.join(run_dir, "usbsim.log")
        self.stderr = open(os.path.join(run_dir, "usbsim.stderr"), "w")
        self.proc = subprocess.Popen(
            [program, "--scenario", devices_file, "--socket-dir", run_dir, "--result", self.result,
             "--image-dir", run_dir, "--log", self.log_path],
            stdout=self.stderr, stderr=subprocess.STDOUT)
        listing = os.path.join(run_dir, "devices")
        if not wait_for(lambda: os.path.exists(listing) or self.proc.poll() is not None, 15):
            raise Failure("usbsim-redir did not start listening within 15 s")
        if not os.path.exists(listing):
            raise Failure(f"usbsim-redir ended with status {self.proc.returncode}:\n{self.stderr_text()}")
        self.devices = []
        with open(listing) as f:
            for line in f:
                sock, bus, ports, ident = line.split()
                self.devices.append({"socket": os.path.join(run_dir, sock), "bus": int(bus),
                                     "ports": ports, "id": ident})

    def stderr_text(self):
        self.stderr.flush()
        with open(self.stderr.name) as f:
            return f.read()

    def finish(self):
        """Waits for the server to write its result once QEMU has closed the connections."""
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait(10)
        self.stderr.close()
        if not os.path.exists(self.result):
            return None
        with open(self.result) as f:
            return json.load(f)["devices"]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def qemu_command(qemu, guest_dir, initrd, devices, run_dir, memory):
    cmd = [qemu, "-M", "pc", "-accel", "tcg", "-cpu", "max", "-smp", "1", "-m", str(memory),
           "-display", "none", "-monitor", "none", "-no-reboot", "-nic", "none",
           "-kernel", os.path.join(guest_dir, "vmlinuz"), "-initrd", initrd,
           "-append", "console=ttyS0 panic=-1",
           "-serial", "file:" + os.path.join(run_dir, "console.log"),
           "-serial", "file:" + os.path.join(run_dir, "results.log"),
           "-device", "qemu-xhci,id=xhci"]
    # qboot hands over to the kernel at once; SeaBIOS would first probe the USB devices itself.
    qboot = "/usr/share/qemu/qboot.rom"
    if os.path.exists(qboot):
        cmd[1:1] = ["-bios", qboot]
    hubs = set()
    for n, device in enumerate(devices):
        path = device["ports"].split(".")
        for depth in range(1, len(path)):  # hubs in front of the device, as the port path says
            hub = ".".join(path[:depth])
            if hub not in hubs:
                hubs.add(hub)
                cmd += ["-device", f"usb-hub,bus=xhci.0,port={hub}"]
        cmd += ["-chardev", f"socket,id=redir{n},path={device['socket']}",
                "-device", f"usb-redir,chardev=redir{n},bus=xhci.0,port={device['ports']},id=dev{n}"]
    return cmd


class Results:
    """The guest's reports, read from the second serial line as they come."""

    def __init__(self, path):
        self.path = path
        self.booted = None
        self.done = None
        self.failures = []
        self.waits = {}
        self.runs = {}
        self.last_event = None  # (kind, step)

    def read(self):
        if not os.path.exists(self.path):
            return
        with open(self.path, "rb") as f:
            text = f.read().decode("ascii", "replace")
        for line in text.split("\n")[:-1]:  # the last piece may still be being written
            self.parse(line.strip())

    def parse(self, line):
        words = line.split(" ")
        kind = words[0]
        if kind == "@@BOOTED":
            self.booted = float(words[1])
        elif kind == "@@DONE":
            self.done = float(words[1])
        elif kind == "@@FAIL":
            if " ".join(words[1:]) not in self.failures:
                self.failures.append(" ".join(words[1:]))
        elif kind == "@@WAIT" and len(words) >= 5:
            self.waits[int(words[1])] = {"ok": words[2] == "ok", "seconds": float(words[4]) - float(words[3])}
            self.last_event = ("wait", int(words[1]))
        elif kind == "@@RUN":
            self.runs.setdefault(int(words[1]), {})["start"] = float(words[2])
            self.last_event = ("run", int(words[1]))
        elif kind in ("@@STDOUT", "@@STDERR") and len(words) >= 2:
            data = base64.b64decode(words[2]) if len(words) > 2 and words[2] else b""
            self.runs.setdefault(int(words[1]), {})[kind[2:].lower()] = data.decode("utf-8", "replace")
        elif kind == "@@EXIT" and len(words) >= 4:
            run = self.runs.setdefault(int(words[1]), {})
            run["exit"] = int(words[2])
            run["seconds"] = float(words[3]) - run.get("start", float(words[3]))
            self.last_event = ("exit", int(words[1]))


def step_bound(step):
    return (step.get("wait", {}).get("timeout", DEFAULT_WAIT) if "wait" in step else 0) + \
        (step.get("timeout", DEFAULT_RUN) if "run" in step else 0) + STEP_SLACK


def watch_guest(qemu, results, scenario):
    """Follows the guest until it powers off. A bound on every phase: booting, then each
    step by its own timeouts. Returns None, or why the guest was given up on."""
    start = time.monotonic()
    deadline = start + BOOT_TIMEOUT
    progress = None
    while qemu.poll() is None:
        time.sleep(0.2)
        results.read()
        if results.done is not None:
            deadline = time.monotonic() + 15  # powering off
            continue
        event = (results.booted, results.last_event)
        if event != progress:
            progress = event
            if results.booted is not None:
                kind, step = results.last_event or ("boot", 0)
                index = step - 1 if kind in ("wait", "run") else step  # the step now running
                remaining = scenario.steps[index:index + 1]
                deadline = time.monotonic() + (step_bound(remaining[0]) if remaining else STEP_SLACK)
        if time.monotonic() > deadline:
            qemu.kill()
            qemu.wait()
            if results.booted is None:
                return f"the guest did not boot within {BOOT_TIMEOUT} s"
            kind, step = results.last_event or ("boot", 0)
            return f"the guest stopped making progress after {kind} of step {step}"
    results.read()
    if results.done is None:
        return f"QEMU ended (status {qemu.returncode}) before the guest finished its steps"
    return None


def compare_text(label, actual, step):
    """Mismatches between a program's output and the step's expectations of it."""
    problems = []
    if label in step and actual != step[label]:
        problems.append(f"{label} differs:\n--- expected\n{step[label]}--- actual\n{actual}---")
    for text in step.get(f"{label}_contains", []):
        if text not in actual:
            problems.append(f"{label} lacks {text!r}")
    for text in step.get(f"{label}_excludes", []):
        if text in actual:
            problems.append(f"{label} has {text!r}")
    for pattern in step.get(f"{label}_matches", []):
        if not re.search(pattern, actual, re.MULTILINE):
            problems.append(f"{label} does not match /{pattern}/")
    return problems


def judge_step(i, step, results):
    problems = []
    if "wait" in step:
        wait = results.waits.get(i)
        if wait is None:
            problems.append("the guest never finished waiting for the devices")
        elif not wait["ok"]:
            problems.append(f"the devices {step['wait'].get('ids', [])} were not there "
                            f"(count {step['wait'].get('count', 1)}) within {step['wait'].get('timeout', DEFAULT_WAIT)} s")
    if "run" in step:
        run = results.runs.get(i)
        if run is None or "exit" not in run:
            problems.append("the command did not finish")
        else:
            if run["exit"] == 137:
                problems.append(f"killed after {step.get('timeout', DEFAULT_RUN)} s")
            expected = step.get("exit", 0)
            if expected is not None and run["exit"] != expected:
                problems.append(f"exit status {run['exit']}, expected {expected}")
            problems += compare_text("stdout", run.get("stdout", ""), step)
            problems += compare_text("stderr", run.get("stderr", ""), step)
            if problems:
                problems.append("stdout was:\n" + run.get("stdout", "") + "stderr was:\n" + run.get("stderr", ""))
    return problems


def lookup(entry, dotted):
    value = entry
    for key in dotted.split("."):
        if not isinstance(value, dict) or key not in value:
            return None
        value = value[key]
    return value


def fnv1a64(data):
    h = 1469598103934665603
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def judge_device(check, devices, inputs, scenario):
    if devices is None:
        return ["usbsim-redir wrote no result"]
    index = check.get("device", 0)
    if index >= len(devices):
        return [f"there is no device {index}"]
    entry = devices[index]
    problems = []
    for key, want in check.get("expect", {}).items():
        got = lookup(entry, key)
        if got != want:
            problems.append(f"{key} is {got!r}, expected {want!r}")
    if "image" in check:
        name = check["image"]
        path = inputs.get(name) or os.path.join(scenario.dir, name)
        with open(path, "rb") as f:
            want = f.read()
        dfu = entry.get("dfu", {})
        if dfu.get("image_bytes") != len(want) or dfu.get("image_digest") != fnv1a64(want):
            problems.append(f"received {dfu.get('image_bytes')} bytes (digest {dfu.get('image_digest')}), "
                            f"the image has {len(want)} (digest {fnv1a64(want)})")
        elif "image_file" in dfu:
            with open(dfu["image_file"], "rb") as f:
                got = f.read()
            if got != want:
                first = next(i for i in range(min(len(got), len(want))) if got[i] != want[i])
                problems.append(f"the received image differs from byte {first} on")
    return problems


def show_enumeration(console):
    """The guest kernel's own account of the simulated devices coming and going."""
    try:
        with open(console, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
    except OSError:
        return
    for line in lines:
        if re.search(r"\] usb \d+-[\d.]+: (new |New USB device found|Product|USB disconnect)", line):
            log("guest: " + line.strip())


def dump(path, title):
    log(f"----- {title} ({path}) -----")
    try:
        with open(path, "rb") as f:
            sys.stdout.write(f.read().decode("utf-8", "replace"))
    except OSError as e:
        log(f"(cannot read: {e})")
    log(f"----- end of {title} -----")


def unavailable(args):
    """Why the tier cannot run here, or None."""
    if not shutil.which(args.qemu):
        return f"{args.qemu} is not installed (scripts/setup-deps.sh installs qemu-system-x86)"
    if not os.path.isfile(os.path.join(args.guest, "base.cpio.gz")):
        return f"no guest image in {args.guest}: build the vm_guest target"
    if not os.path.isfile(args.server):
        return f"{args.server} is not built (it needs libusbredirparser-dev)"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--build-dir", required=True, help="the project's build tree (bin/, lib/)")
    parser.add_argument("--guest", required=True, help="directory with vmlinuz and base.cpio.gz")
    parser.add_argument("--server", help="usbsim-redir (default: BUILD_DIR/bin/usbsim-redir)")
    parser.add_argument("--work", required=True, help="where each run keeps its logs")
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    args = parser.parse_args()
    args.server = args.server or os.path.join(args.build_dir, "bin", "usbsim-redir")

    why = unavailable(args)
    if why:
        log(f"SKIPPED: {why}")
        return SKIP

    started = time.monotonic()
    scenario = Scenario(args.scenario)
    run_dir = os.path.abspath(os.path.join(args.work, scenario.name))
    os.makedirs(args.work, exist_ok=True)
    # Two runs of one scenario would share its run folder: the second waits for the first.
    lock = open(run_dir + ".lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    log(f"scenario {scenario.name}: logs in {run_dir}")

    server = None
    passed, failed = 0, 0
    try:
        inputs = generate_inputs(scenario, run_dir)
        overlay = build_overlay(scenario, args.build_dir, inputs, run_dir)
        initrd = os.path.join(run_dir, "initrd.cpio")
        # The kernel unpacks concatenated archives in turn, but finds the next one only at a
        # 4-byte boundary (it skips NUL bytes up to there); a compressed archive of another
        # length would make it read the next one's header as garbage.
        with open(initrd, "wb") as out:
            for part in (os.path.join(args.guest, "base.cpio.gz"), overlay):
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out)
                out.write(b"\0" * (-out.tell() % 4))
        server = DeviceServer(args.server, scenario.devices, run_dir)
        for device in server.devices:
            log(f"device {device['id']} on port {device['ports']} via {os.path.basename(device['socket'])}")
        cmd = qemu_command(args.qemu, args.guest, initrd, server.devices, run_dir, scenario.memory)
        with open(os.path.join(run_dir, "qemu.cmd"), "w") as f:
            f.write(shlex.join(cmd) + "\n")
        with open(os.path.join(run_dir, "qemu.stderr"), "w") as qemu_err:
            qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=qemu_err, stderr=qemu_err)
            results = Results(os.path.join(run_dir, "results.log"))
            stuck = watch_guest(qemu, results, scenario)
        devices = server.finish()
        if results.booted is not None:
            log(f"guest booted at {results.booted:.1f} s of guest time")
        show_enumeration(os.path.join(run_dir, "console.log"))
        for failure in results.failures:
            log(f"guest setup failed: {failure}")

        for i, step in enumerate(scenario.steps, 1):
            problems = judge_step(i, step, results)
            took = results.runs.get(i, {}).get("seconds")
            timing = f" ({took:.1f} s)" if took is not None else ""
            if problems:
                failed += 1
                log(f"FAIL {step['name']}{timing}")
                for p in problems:
                    log("    " + p.replace("\n", "\n    "))
            else:
                passed += 1
                log(f"ok   {step['name']}{timing}")
        for check in scenario.device_results:
            name = check.get("name", f"device {check.get('device', 0)}")
            problems = judge_device(check, devices, inputs, scenario)
            if problems:
                failed += 1
                log(f"FAIL {name}")
                for p in problems:
                    log("    " + p)
            else:
                passed += 1
                log(f"ok   {name}")
        if stuck:
            log(f"FAIL the guest: {stuck}")
            failed += 1
        if failed or results.failures:
            dump(os.path.join(run_dir, "console.log"), "guest console")
            dump(os.path.join(run_dir, "usbsim.log"), "device log")
            dump(os.path.join(run_dir, "qemu.stderr"), "QEMU messages")
    except (Failure, ImageError, OSError, json.JSONDecodeError, KeyError) as e:
        log(f"FAIL {scenario.name}: {e}")
        failed += 1
        if os.path.exists(os.path.join(run_dir, "console.log")):
            dump(os.path.join(run_dir, "console.log"), "guest console")
    finally:
        if server:
            server.kill()
    log(f"scenario {scenario.name}: wall time {time.monotonic() - started:.1f} s")
    log(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
