# SPDX-License-Identifier: MIT
"""Drives the emulated router that router/boot.sh runs: its console log, the
QEMU monitor and the control channel (a shell on the guest's hvc0)."""

import os
import re
import socket
import subprocess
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


class Router:
    def __init__(self, image, run_dir):
        self.image = image
        self.run = run_dir
        self.proc = None
        self.ctl = None
        self.buffer = b""
        self.tag = 0
        self.boot_seconds = None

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

