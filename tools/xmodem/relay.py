#!/usr/bin/env python3
"""Joins lrzsz's sx to the boot loader's console of a camera run.

usage: relay.py [--command TEXT] [--sx-option OPT]... [--sx PATH] [--timeout S] FILE -- CAMERA ARGS...

Starts CAMERA ARGS (give --realtime: sx is a live peer), waits for the
boot loader's prompt "vltboot> ", types TEXT (default "xmdl 0xc0100000") and
a carriage return, and once the boot loader says "press ^X to quit" starts
`sx [OPT...] FILE` on a pseudo terminal whose other end is the console: what
sx writes is typed at the console, what the console prints goes to sx. When
sx has ended, the relay waits for the next prompt or for the camera to end
by itself, then stops it with SIGTERM (its images and --dump are written).

Everything the console printed, byte for byte, goes to standard output; sx's
messages and the camera's standard error to standard error. Exit status:
sx's exit status, or 3 when the prompt or the download's start never came
within the timeout (default 600 s)."""
import os
import pty
import select
import signal
import subprocess
import sys
import time
import tty

PROMPT = b"vltboot> "
READY = b"  press ^X to quit\r\n"


def parse(argv):
    opts = {"command": "xmdl 0xc0100000", "sx": "sx", "sx_opts": [], "timeout": 600.0}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--":
            break
        if a in ("--command", "--sx", "--sx-option", "--timeout"):
            if i + 1 >= len(argv):
                sys.exit(__doc__)
            v = argv[i + 1]
            if a == "--command":
                opts["command"] = v
            elif a == "--sx":
                opts["sx"] = v
            elif a == "--sx-option":
                opts["sx_opts"].append(v)
            else:
                opts["timeout"] = float(v)
            i += 2
            continue
        if "file" in opts:
            sys.exit(__doc__)
        opts["file"] = a
        i += 1
    if "file" not in opts or i >= len(argv) or len(argv) == i + 1:
        sys.exit(__doc__)
    opts["camera"] = argv[i + 1:]
    return opts


class Run:
    def __init__(self, opts):
        self.opts = opts
        self.deadline = time.monotonic() + opts["timeout"]
        self.cam = subprocess.Popen(opts["camera"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.console = b""  # everything printed so far
        self.out = sys.stdout.buffer

    def take(self, data):
        self.console += data
        self.out.write(data)
        self.out.flush()

    def read_camera(self, wait):
        """One read of the console; None when the camera's output has ended."""
        r, _, _ = select.select([self.cam.stdout], [], [], wait)
        if not r:
            return b""
        data = os.read(self.cam.stdout.fileno(), 65536)
        return data if data else None

    def wait_for(self, marker, start):
        """Reads until marker appears at or after start; its end offset, or -1."""
        while time.monotonic() < self.deadline:
            at = self.console.find(marker, start)
            if at >= 0:
                return at + len(marker)
            data = self.read_camera(0.2)
            if data is None:
                return -1
            self.take(data)
        return -1

    def type(self, data):
        self.cam.stdin.write(data)
        self.cam.stdin.flush()

    def stop(self):
        if self.cam.poll() is None:
            self.cam.send_signal(signal.SIGTERM)
        while True:
            data = self.read_camera(0.5)
            if data is None:
                break
            self.take(data)
        self.cam.wait()


def relay(run, opts):
    at = run.wait_for(PROMPT, 0)
    if at < 0:
        sys.stderr.write("relay: no boot loader prompt\n")
        return 3
    run.type(opts["command"].encode() + b"\r")
    ready = run.wait_for(READY, at)
    if ready < 0:
        sys.stderr.write("relay: the boot loader did not start the download\n")
        return 3
    master, slave = pty.openpty()
    tty.setraw(slave)
    sx = subprocess.Popen([opts["sx"]] + opts["sx_opts"] + [opts["file"]], stdin=slave, stdout=slave,
                          close_fds=True)
    os.close(slave)
    # What the console printed after the start line is already for sx.
    pending_to_sx = run.console[ready:]
    cam_fd = run.cam.stdout.fileno()
    sx_open = True
    while sx_open and time.monotonic() < run.deadline:
        if pending_to_sx:
            n = os.write(master, pending_to_sx)
            pending_to_sx = pending_to_sx[n:]
        r, _, _ = select.select([master, cam_fd], [], [], 0.2)
        if master in r:
            try:
                data = os.read(master, 65536)
            except OSError:  # sx has gone and closed its end
                data = b""
            if data:
                run.type(data)
            elif sx.poll() is not None:
                sx_open = False
        if cam_fd in r:
            data = os.read(cam_fd, 65536)
            if not data:
                break
            run.take(data)
            pending_to_sx += data
        if sx.poll() is not None:
            # Whatever sx wrote last is still on the terminal.
            while True:
                r, _, _ = select.select([master], [], [], 0)
                if not r:
                    break
                try:
                    data = os.read(master, 65536)
                except OSError:
                    data = b""
                if not data:
                    break
                run.type(data)
            sx_open = False
    if sx.poll() is None:
        sx.kill()
    status = sx.wait()
    os.close(master)
    # The command's end: the next prompt, or the camera's own end (a jump
    # into a program that ends the run).
    run.wait_for(PROMPT, ready)
    return status


def main():
    opts = parse(sys.argv[1:])
    run = Run(opts)
    try:
        status = relay(run, opts)
    finally:
        run.stop()
    sys.stderr.write("relay: camera exit status %d\n" % run.cam.returncode)
    return status


if __name__ == "__main__":
    sys.exit(main())
