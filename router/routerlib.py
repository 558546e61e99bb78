# SPDX-License-Identifier: MIT
"""Drives the emulated router that router/boot.sh runs: its console log, the
QEMU monitor and the control channel (a shell on the guest's hvc0)."""

import argparse
import ctypes
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULTS = os.path.join(ROOT, "router", "rootfs", "etc", "nvram.defaults")


def factory_settings():
    """The router's factory settings as a dict, in file order."""
    settings = {}
    with open(DEFAULTS) as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                name, value = line.split("=", 1)
                settings[name] = value
    return settings


def store_bytes(settings):
    """A store file holding the settings: NAME=VALUE records, each ended by
    a NUL byte."""
    return b"".join(f"{k}={v}".encode() + b"\0" for k, v in settings.items())


def parse_store(data):
    """The settings in a store file as a dict, or None where the store
    rejects the file: not a sequence of records, each with a name and '='
    and ended by a NUL byte."""
    if data is None or (data and not data.endswith(b"\0")):
        return None
    settings = {}
    for record in data.split(b"\0")[:-1]:
        name, equals, value = record.partition(b"=")
        if not equals or not name:
            return None
        settings[name.decode(errors="replace")] = value.decode(errors="replace")
    return settings


def show_text(settings):
    """What `nvram show` prints for the settings: NAME=VALUE lines sorted by
    name, byte by byte."""
    return "".join(f"{k}={v}\n" for k, v in sorted(settings.items(), key=lambda kv: kv[0].encode()))


def make_store(path, settings, committed=None):
    """An ext4 store disk whose committed nvram copy holds the settings, or
    the bytes `committed` as they are (a broken copy, say)."""
    with tempfile.TemporaryDirectory() as tree:
        data = store_bytes(settings) if committed is None else committed
        store = os.path.join(tree, "nvram")
        with open(store, "wb") as f:
            f.write(data)
        os.chmod(store, 0o600)
        subprocess.run(["truncate", "-s", "8M", path], check=True)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "nvram", "-d", tree, path], check=True)


def bench_arguments(doc, rounds):
    """The arguments [-n ROUNDS] [IMAGE_DIR] of a router benchmark whose help
    is doc (its first line the usage): prints the help and exits on -h or
    --help."""
    parser = argparse.ArgumentParser(add_help=False, usage=doc.splitlines()[0][len("usage: "):])
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("-n", "--rounds", type=int, default=rounds)
    parser.add_argument("image", nargs="?", default=os.path.join(ROOT, "build", "router"))
    args = parser.parse_args()
    if args.help:
        print(doc)
        sys.exit(0)
    if args.rounds < 1:
        parser.error("ROUNDS must be at least 1")
    return args


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def skip_reason():
    """Why the router can't run on this machine, or None: its WAN peer lives
    in a network namespace with a tap device (root), and qemu-system-arm
    must make its machine (it builds it, writes out its device tree and
    ends)."""
    if os.geteuid() != 0:
        return "the router tests need root (network namespace and tap device)"
    if shutil.which("qemu-system-arm") is None:
        return "qemu-system-arm can't run on this machine"
    with tempfile.TemporaryDirectory() as tmp:
        made = subprocess.run(
            ["qemu-system-arm", "-M", f"virt,highmem=off,dumpdtb={tmp}/virt.dtb",
             "-cpu", "cortex-a15", "-display", "none", "-net", "none"],
            capture_output=True).returncode == 0
    return None if made else "qemu-system-arm can't run on this machine"


class Router:
    def __init__(self, image, run_dir):
        self.image = image
        self.run = run_dir
        self.proc = None
        self.ctl = None
        self.buffer = b""
        self.tag = 0
        self.boot_seconds = None
        self.qemu = None

    # -- the machine --------------------------------------------------------
    def start(self, timeout=60):
        os.makedirs(self.run, exist_ok=True)
        self.log = open(os.path.join(self.run, "boot.out"), "wb")
        started = time.monotonic()
        self.proc = subprocess.Popen(
            [os.path.join(ROOT, "router", "boot.sh"), "--image", self.image, "--serve", self.run],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.connect(timeout)
        # The boot ends when init has started keeperd.
        self.wait_console(r"^Starting keeperd: ", timeout=timeout)
        self.boot_seconds = time.monotonic() - started
        self.qemu = None
        return self.boot_seconds

    def connect(self, timeout):
        """Waits until the guest's control shell answers."""
        deadline = time.monotonic() + timeout
        path = os.path.join(self.run, "control.sock")
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the machine ended: {self.tail('boot.out')}")
            if self.ctl is None and os.path.exists(path):
                try:
                    self.ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    self.ctl.connect(path)
                except OSError:
                    self.ctl = None
            if self.ctl is not None:
                # Until the control shell has turned the terminal's echo off,
                # lines come back echoed in front of their answers: the
                # channel is ready once a command answers with nothing else.
                try:
                    if self.sh("true", timeout=2) == (0, ""):
                        return
                except TimeoutError:
                    pass
            time.sleep(0.5)
        raise TimeoutError("the router's control channel never answered")

    def qemu_pid(self):
        """QEMU's pid, from the file that boot.sh has QEMU write; it must
        still be a QEMU running on this machine's run folder."""
        with open(os.path.join(self.run, "qemu.pid")) as f:
            pid = int(f.read())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if os.path.realpath(self.run).encode() + b"/" not in f.read():
                raise RuntimeError(f"pid {pid} is no longer this router's QEMU")
        return pid

    def cut_power(self):
        """Ends QEMU at once (SIGKILL), as a power cut ends the router: what
        the guest held in its memory and had not yet written to its disks is
        lost. Gives the host's monotonic time of the cut."""
        os.kill(self.qemu or self.qemu_pid(), signal.SIGKILL)
        cut = time.monotonic()
        # boot.sh, udhcpd and the network namespace end with the machine.
        self.proc.wait(timeout=60)
        self.proc = None
        os.unlink(os.path.join(self.run, "qemu.pid"))
        if self.ctl:
            self.ctl.close()
            self.ctl = None
        self.buffer = b""
        self.log.close()
        return cut

    def stop(self):
        if self.proc is None:
            return
        try:
            self.monitor("quit")
        except OSError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.ctl:
            self.ctl.close()
            self.ctl = None
        self.proc = None
        self.log.close()

    def monitor(self, command):
        """One QEMU monitor command; gives its answer."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(os.path.join(self.run, "monitor.sock"))
            s.settimeout(5)
            s.sendall(command.encode() + b"\n")
            answer = b""
            # The monitor answers after its prompt; wait for the second one.
            while answer.count(b"(qemu)") < 2:
                try:
                    chunk = s.recv(4096)
                except socket.timeout:
                    break
                if not chunk:
                    break
                answer += chunk
            return answer.decode(errors="replace")

    # -- the guest ----------------------------------------------------------
    def sh(self, command, timeout=30):
        """Runs a shell command line in the guest; gives (status, output)."""
        self.tag += 1
        self.ctl.sendall(f"{self.tag} {command}\n".encode())
        deadline = time.monotonic() + timeout
        marker = re.compile(rb"@@END (\d+) (\d+)\r?\n")
        while True:
            m = marker.search(self.buffer)
            if m:
                out = self.buffer[:m.start()]
                self.buffer = self.buffer[m.end():]
                # Answers to commands given up on are dropped.
                if int(m.group(1)) != self.tag:
                    continue
                text = out.decode(errors="replace").replace("\r", "")
                # While the guest's terminal still echoes (the control shell
                # is being restarted, as after a reboot), the command line
                # comes back in front of its answer.
                echo = f"{self.tag} {command}\n"
                if text.startswith(echo):
                    text = text[len(echo):]
                return int(m.group(2)), text
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no answer to {command!r}")
            self.ctl.settimeout(left)
            try:
                chunk = self.ctl.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                raise RuntimeError("the control channel closed")
            self.buffer += chunk

    def out(self, command, timeout=30):
        return self.sh(command, timeout)[1]

    def reconnect(self, timeout=60):
        """After a reboot: the control shell starts afresh."""
        self.buffer = b""
        if self.ctl:
            self.ctl.close()
        self.ctl = None
        self.connect(timeout)

    # -- what it shows ------------------------------------------------------
    # BusyBox init's askfirst prompt ends without a newline, so whatever the
    # router prints next would continue its line.
    ASKFIRST = "Please press Enter to activate this console. "

    def console(self):
        path = os.path.join(self.run, "console.log")
        try:
            with open(path, "rb") as f:
                text = f.read().decode(errors="replace").replace("\r", "")
        except FileNotFoundError:
            return ""
        return text.replace(self.ASKFIRST, self.ASKFIRST.rstrip() + "\n")

    def tail(self, name, lines=20):
        try:
            with open(os.path.join(self.run, name), "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_console(self, pattern, since=0, timeout=30):
        """Waits for a console line matching pattern after offset since;
        gives the match or None."""
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern, re.M)
        while True:
            m = rx.search(self.console(), since)
            if m or time.monotonic() > deadline:
                return m
            time.sleep(0.3)

    def wait_guest(self, command, pattern, timeout=30):
        """Waits until a guest command's output matches pattern; gives the
        match or None."""
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern, re.M)
        while True:
            m = rx.search(self.out(command))
            if m or time.monotonic() > deadline:
                return m
            time.sleep(0.5)


# -- power cuts ----------------------------------------------------------------
# The counter loop: sets and commits counter, one more each time, from what
# the store holds, and prints each value on the console once its commit has
# returned. The serial console's driver hands each character to QEMU before
# echo's write returns, and QEMU writes it to console.log at once, so a
# value in console.log was committed, whenever the power is cut.
COUNTER_LOOP = (
    "( n=$(nvram get counter) || n=0; "
    "while :; do n=$((n + 1)); "
    "if nvram set counter=$n && nvram commit; then echo \"counter $n committed\"; "
    "else echo \"counter $n: commit failed\"; exit 1; fi; "
    "done ) </dev/null >/dev/console 2>&1 &")
COUNTER_LINE = re.compile(rb"^counter (\d+) committed\r?\n", re.M)


class Inotify:
    """Tells when files are written (IN_MODIFY), through Linux's inotify."""
    IN_MODIFY = 0x2

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")

    def watch(self, path):
        wd = self.libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_MODIFY)
        if wd < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {path}")
        return wd

    def wait(self, timeout):
        """The watches written to since the last call, in order, one entry
        per event (the kernel merges writes that follow each other before
        they are read); empty after timeout seconds without any."""
        if not select.select([self.fd], [], [], max(0.0, timeout))[0]:
            return []
        data = os.read(self.fd, 65536)
        wds = []
        while data:
            wd, _, _, length = struct.unpack_from("iIII", data)
            wds.append(wd)
            data = data[16 + length:]
        return wds

    def close(self):
        os.close(self.fd)


def cut_during_commits(router, phase, on_write=False, first=4, timeout=120):
    """Starts the counter loop on the router and cuts the power after a value
    was printed, at `phase` (0 to 1) of the loop's period or, on_write, of
    the writes that a commit makes to the store disk: right after QEMU's
    write number 1 + phase * WRITES since the print (a burst of writes that
    the host sees as one counts once). The period and WRITES are measured
    on the first values. Gives (the last value printed, the period, WRITES,
    the seconds and the writes from that print to the cut)."""
    console_path = os.path.join(router.run, "console.log")
    # Looked up now, so that the cut comes at the moment it is asked for.
    router.qemu = router.qemu_pid()
    notify = Inotify()
    try:
        disk = notify.watch(os.path.join(router.run, "store.img"))
        notify.watch(console_path)
        with open(console_path, "rb") as console:
            console.seek(0, os.SEEK_END)
            pending = b""
            prints = []      # host times at which values were seen printed
            per_print = []   # writes to the disk up to each print since the one before
            seen = 0         # writes to the disk since the last print
            target = None    # on_write: the write to cut after
            router.out(COUNTER_LOOP)
            deadline = time.monotonic() + timeout
            while target is None or seen < target:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("the counter loop stopped: " + router.tail("console.log", 5))
                for wd in notify.wait(left):
                    if wd == disk:
                        seen += 1
                        if target is not None and seen >= target:
                            break
                        continue
                    pending += console.read()
                    lines, _, pending = pending.rpartition(b"\n")
                    for _ in COUNTER_LINE.findall(lines + b"\n"):
                        prints.append(time.monotonic())
                        per_print.append(seen)
                        seen = 0
                if target is None and len(prints) > first:
                    period = (prints[-1] - prints[1]) / (len(prints) - 2)
                    writes = sum(per_print[2:]) / len(per_print[2:])
                    if not on_write:
                        time.sleep(max(0.0, prints[-1] + phase * period - time.monotonic()))
                        break
                    target = 1 + int(phase * round(writes))
    finally:
        notify.close()
    cut = router.cut_power()
    with open(console_path, "rb") as f:
        values = [int(v) for v in COUNTER_LINE.findall(f.read())]
    return values[-1], period, writes, cut - prints[-1], seen


def store_disk_files(image):
    """The files in the top folder of a store disk as its next mount finds
    them, {name: bytes}, and whether the file system is then clean. Looks
    at a copy, whose journal e2fsck replays, as the kernel does at mount."""
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "store.img")
        shutil.copyfile(image, copy)
        subprocess.run(["e2fsck", "-p", copy], capture_output=True)
        clean = subprocess.run(["e2fsck", "-fn", copy], capture_output=True).returncode == 0
        listing = subprocess.run(["debugfs", "-R", "ls -p /", copy], capture_output=True,
                                 text=True, check=True).stdout
        files = {}
        for line in listing.splitlines():
            # /INODE/MODE/UID/GID/NAME/SIZE/, MODE in octal
            fields = line.strip().split("/")
            if len(fields) >= 7 and fields[2].startswith("100"):
                files[fields[5]] = subprocess.run(["debugfs", "-R", f"cat /{fields[5]}", copy],
                                                  capture_output=True, check=True).stdout
        return files, clean


# Where in a commit a power cut landed, as the store disk shows it.
CUT_BETWEEN = "no trace of the next commit on the disk"
CUT_CREATED = "new copy created, its data not yet on the disk"
CUT_WRITTEN = "new copy written and synced, not yet renamed"
CUT_RENAMED = "new copy renamed into place, its value not yet printed"


def commit_step(last, files, settings):
    """Where the cut landed, from the store disk's files after a cut that
    came after `last` was printed: (one of CUT_*, None), or (None, what is
    wrong) when the committed copy doesn't parse, doesn't hold `last` or
    the value after it, or changed a setting but the counter."""
    committed = parse_store(files.get("nvram"))
    if committed is None:
        return None, "the committed copy doesn't parse" if "nvram" in files else "no committed copy"
    value = committed.pop("counter", None)
    if committed != settings:
        return None, f"other settings changed: {committed}"
    temporary = [parse_store(data) or {} for name, data in files.items()
                 if name.startswith("nvram.tmp-")]
    if value == str(last + 1):
        return CUT_RENAMED, None
    if value != str(last):
        return None, f"the committed copy holds counter={value}, the last value printed was {last}"
    if not temporary:
        return CUT_BETWEEN, None
    if any(t.get("counter") == str(last + 1) for t in temporary):
        return CUT_WRITTEN, None
    return CUT_CREATED, None


def power_cut_round(router, phase, on_write, settings):
    """One round: cuts the power at `phase` of the counter loop's period, or
    of a commit's writes (cut_during_commits), boots again on the same store
    disk and checks the committed copy, on the disk before the boot (which
    also shows where in the commit the cut landed) and through the store
    after it: it parses, holds the last value printed or the next one, and
    the other settings are `settings`. Gives (step, failures) followed by
    what cut_during_commits gives."""
    cut = cut_during_commits(router, phase, on_write)
    last = cut[0]
    files, clean = store_disk_files(os.path.join(router.run, "store.img"))
    step, wrong = commit_step(last, files, settings)
    failures = [wrong] if wrong else []
    if not clean:
        failures.append("the store disk's file system is not clean after its journal's replay")
    router.start()
    show = router.out("nvram show; echo status $?")
    found = dict(line.split("=", 1) for line in show.splitlines()[:-1] if "=" in line)
    counter = found.pop("counter", None)
    if show.splitlines()[-1:] != ["status 0"]:
        failures.append(f"nvram show after the boot: {show!r}")
    if counter not in (str(last), str(last + 1)):
        failures.append(f"after the boot counter={counter}, the last value printed was {last}")
    if found != settings:
        failures.append(f"after the boot the other settings are {found}")
    if re.search(r"^nvram: ", router.console(), re.M):
        failures.append("the boot's store script found something wrong: "
                        + router.tail("console.log", 20))
    return (step, failures) + cut
