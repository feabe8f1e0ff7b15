#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz/corpus/<target>/, each named for what it holds.

Run from anywhere; it rewrites only the seeds it makes (inputs that the fuzzers found and
that were kept beside them are left alone). Each target's source says how it reads an input.
"""
import pathlib
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
VERSION_BLOCK = pathlib.Path(__file__).resolve().parent.parent / "updater" / "resources" / "vandrel.version"


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


# --- private_profile: section NUL key NUL value NUL buffer-size byte, then the file.
def profile(section, key, value, file, buffer_size=0xFF):
    return section + b"\0" + key + b"\0" + value + b"\0" + bytes([buffer_size]) + file


PROFILE = {
    "replace-crlf": profile(b"GENERAL", b"FILENAME", b"/home/user/image.inc",
                            b"[GENERAL]\r\nFILENAME=/old/path.inc\r\n"),
    "new-file": profile(b"GENERAL", b"FILENAME", b"/fw/a.inc", b""),
    "lf-other-sections": profile(b"GENERAL", b"FILENAME", b"new",
                                 b"[Other]\nx=1\n; comment\n[general]\nfilename = \"old\"\nkey2=v\n\n[Last]\ny=2\n"),
    "section-missing": profile(b"GENERAL", b"FILENAME", b"v", b"[Other]\r\nx=1\r\n"),
    "key-missing-blank-tail": profile(b"GENERAL", b"FILENAME", b"v", b"[GENERAL]\r\nOTHER=1\r\n\r\n[Next]\r\n"),
    "quoted-value": profile(b"GENERAL", b"FILENAME", b"\"quoted path\"", b"[GENERAL]\nFILENAME='x'\n"),
    "spaced-value": profile(b"GENERAL", b"FILENAME", b"  spaced  ", b""),
    "line-break-value": profile(b"GENERAL", b"FILENAME", b"a\r\nb", b"[GENERAL]\r\nFILENAME=keep\r\n"),
    "long-value": profile(b"GENERAL", b"FILENAME", b"x" * 300, b""),
    "small-buffer": profile(b"GENERAL", b"FILENAME", b"abcdefgh", b"[GENERAL]\r\nFILENAME=abcdefgh\r\n", 5),
    "no-final-line-end": profile(b"GENERAL", b"FILENAME", b"v", b"[GENERAL]\r\nFILENAME=x"),
    "not-utf8-value": profile(b"GENERAL", b"FILENAME", b"\xff\xfe\x80 caf\xe9", b"[GENERAL]\nFILENAME=\xc3\x28\n"),
    "empty-key-in-empty-section": profile(b"", b"", b"v", b"[]\n=old\n"),
}

# --- version_block: the text form.
VERSION = {
    "vandrel": VERSION_BLOCK.read_bytes(),
    "three-part-version": b"[StringFileInfo 040904e4]\nFileDescription=Tool\nFileVersion=1.2.3\n"
                          b"[VarFileInfo]\nTranslation=0x0409 0x04E4\n",
    "crlf-second-translation": b"[VarFileInfo]\r\nTranslation=0x0407 0x04B0 0x0409 0x04E4\r\n"
                               b"[StringFileInfo 040704b0]\r\nFILEDESCRIPTION = Werkzeug \r\nfileversion=2.0.1.9\r\n",
    "negative-and-spaced-numbers": b"[StringFileInfo 040904e4]\nFileDescription=D\nFileVersion= -1. 2.+3.4x\n"
                                   b"[VarFileInfo]\nTranslation=1033 1252\n",
    "no-description": b"[StringFileInfo 040904e4]\nFileVersion=1.0.0.0\n[VarFileInfo]\nTranslation=0x0409 0x04E4\n",
    "bad-translation": b"[VarFileInfo]\nTranslation=0x0409 zz\n[StringFileInfo 040904e4]\nFileDescription=X\n",
}

# --- dfu_descriptors: the first byte (configurations, own class-specific bytes), then the
# configurations.
def le16(v):
    return struct.pack("<H", v)


def interface(number, alternate, cls, subclass, protocol, endpoints=0):
    return bytes([9, 4, number, alternate, endpoints, cls, subclass, protocol, 0])


def functional(transfer_size, attributes=0x0B):
    return bytes([9, 0x21, attributes]) + le16(255) + le16(transfer_size) + le16(0x0110)


def endpoint(address):
    return bytes([7, 5, address, 2]) + le16(64) + bytes([0])


def config(value, *parts, num_interfaces=None):
    body = b"".join(parts)
    numbers = []
    i = 0
    while i < len(body):
        if body[i + 1] == 4 and body[i + 2] not in numbers:
            numbers.append(body[i + 2])
        i += body[i]
    count = len(numbers) if num_interfaces is None else num_interfaces
    return bytes([9, 2]) + le16(9 + len(body)) + bytes([count, value, 0, 0x80, 50]) + body


def descriptors(configs, extra=None):
    out = bytes([(len(configs) - 1) | (0x80 if extra is not None else 0)])
    for i, c in enumerate(configs):
        if i + 1 < len(configs) or extra is not None:
            out += le16(len(c))
        out += c
    return out + (extra or b"")


RUNTIME = config(1, interface(0, 0, 0xFF, 0, 0), interface(1, 0, 0xFE, 1, 1), functional(1024))
DESCRIPTORS = {
    "runtime": descriptors([RUNTIME]),
    "dfu-mode": descriptors([config(1, interface(0, 0, 0xFE, 1, 2), functional(2048))]),
    "alternates-and-endpoints": descriptors([config(
        1, interface(0, 0, 8, 6, 0x50, 2), endpoint(0x81), endpoint(0x02),
        interface(1, 0, 0xFE, 1, 2), bytes([4, 0x24, 1, 2]), interface(1, 1, 0xFE, 1, 2), functional(64),
        interface(1, 2, 0xFE, 1, 2), functional(512, 0x04))]),
    "two-configurations": descriptors([config(1, interface(0, 0, 3, 1, 1)), config(2, interface(0, 0, 0xFE, 1, 1),
                                                                                   functional(256))]),
    "interface-number-not-position": descriptors([config(1, interface(2, 0, 0xFE, 1, 2), functional(128))]),
    "short-functional-descriptor": descriptors([config(1, interface(0, 0, 0xFE, 1, 2), bytes([5, 0x21, 1, 2, 3]))]),
    "own-class-bytes": descriptors([config(1, interface(0, 0, 0xFE, 1, 2))],
                                   extra=bytes([3, 0x24, 0, 0, 9, 0x21, 0x0B, 0xFF, 0, 0, 4, 0x10])),
    "own-class-bytes-zero-length": descriptors([config(1, interface(0, 0, 0xFE, 1, 2))], extra=bytes([0, 0x21, 9])),
    "truncated-total-length": descriptors([RUNTIME[:2] + le16(20) + RUNTIME[4:]]),
}

# --- dfu_update: transfer size, image size, OUT-count byte, then answers.
def status(state, code=0, poll=0, repeat=0, length=6):
    op = (min(length, 6) << 3) | (repeat << 6)
    return bytes([op, code, poll & 0xFF, 0, 0, state, 0])


ACK = bytes([0])
UPDATE = {
    "clean-four-blocks": bytes([64]) + le16(200) + b"\0" + status(2) +
                         (ACK + status(5)) * 4 + ACK,
    "busy-then-idle": bytes([64]) + le16(100) + b"\0" + status(2) + ACK + status(4, repeat=2) + status(5) +
                      ACK + status(4) + status(5) + ACK,
    "error-at-second-block": bytes([32]) + le16(100) + b"\0" + status(2) + ACK + status(5) + ACK + status(10, 3),
    "short-status-reply": bytes([32]) + le16(40) + b"\0" + status(2) + ACK + status(5, length=4),
    "stalled-block": bytes([16]) + le16(40) + b"\0" + status(2) + bytes([1]),
    "short-out-count": bytes([16]) + le16(40) + bytes([0x80 | 5]) + status(2),
    "busy-forever": bytes([8]) + le16(8) + b"\0" + status(2) + ACK + status(4, repeat=3),
    "no-transfer-size": bytes([0]) + le16(100) + b"\0" + status(2),
    "application-idle": bytes([64]) + le16(100) + b"\0" + status(0),
    "empty-image": bytes([64]) + le16(0) + b"\0" + status(2),
    "device-gone-mid-block": bytes([16]) + le16(64) + b"\0" + status(2) + ACK + status(5) + bytes([3]),
    "status-timeout": bytes([16]) + le16(64) + b"\0" + status(2) + ACK + bytes([2]),
    "device-answers-itself": bytes([100]) + le16(1000) + b"\0",
}

# --- trace: a mode byte, then bytes.
TRACE = {
    "dump-version-block": bytes([0]) + bytes([5, 2, 1, 0x13, 0, 0, 0, 0, 0]),
    "dump-seventeen": bytes([0]) + b"0123456789:;<=>?~",
    "dump-two-lines": bytes([0]) + bytes(range(0x30, 0x40)) + bytes(range(0x80, 0x90)),
    "dump-eight-mixed": bytes([0]) + bytes([0x41, 0x20, 0x7F, 0x00, 0xFF, 0x61, 0x7E, 0x1F]),
    "dump-negative-length": bytes([2]) + b"abc",
    "trace-written": bytes([1 | (2 << 1)]) + b"kdev_get_ver: request 0xC0 0x80\n",
    "trace-level-above": bytes([1 | (0 << 1) | (1 << 3)]) + b"not written\n",
    "trace-long": bytes([1 | (3 << 1)]) + b"x" * 1100,
}

# --- twcmd_args: NUL-separated arguments.
TWCMD = {
    "no-command": b"",
    "getver": b"getver",
    "getver-with-everything": b"getver\0-v\0/x\0name=value\0positional\0=\0-",
    "unsupported": b"help",
    "unsupported-with-format": b"%s%n%x\0getver",
    "seventeen-variables": b"getver\0" + b"\0".join(b"k%d=v" % i for i in range(17)),
}

for target, seeds in (("private_profile", PROFILE), ("version_block", VERSION), ("dfu_descriptors", DESCRIPTORS),
                      ("dfu_update", UPDATE), ("trace", TRACE), ("twcmd_args", TWCMD)):
    for name, data in seeds.items():
        write(target, name, data)
