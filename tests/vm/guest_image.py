#!/usr/bin/env python3
"""The guest's boot files: Debian's kernel with the four modules of its USB host stack,
udev's daemon, busybox and our init, packed as an initramfs; and, per scenario, a second
archive with the project's programs and every shared library they load.

    guest_image.py base --out DIR --cache DIR --init FILE

writes DIR/vmlinuz, DIR/base.cpio.gz and DIR/kernel-version. The kernel and udev packages
are fetched with `apt-get download` into the cache directory once and kept there; nothing
is installed on the host.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

USB_MODULES = [
    "kernel/drivers/usb/common/usb-common.ko",
    "kernel/drivers/usb/core/usbcore.ko",
    "kernel/drivers/usb/host/xhci-hcd.ko",
    "kernel/drivers/usb/host/xhci-pci.ko",
]


class ImageError(Exception):
    pass


def run(cmd, **kwargs):
    result = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise ImageError(f"{' '.join(cmd)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout


def kernel_version():
    """The ABI version Debian's current kernel meta-package points to (e.g. 6.1.0-58-amd64)."""
    for attempt in range(2):
        out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True, text=True).stdout
        match = re.search(r"Depends: linux-image-(\d\S*-amd64)", out)
        if match:
            return match.group(1)
        if attempt == 0 and os.geteuid() == 0:  # a fresh machine has no package lists yet
            print("guest: apt-cache knows no kernel; running apt-get update", flush=True)
            run(["apt-get", "update", "-q"])
    raise ImageError("cannot tell the kernel version from apt-cache (run apt-get update once)")


def fetch(package, cache):
    """The cached .deb of a package, downloading it on first use."""
    os.makedirs(cache, exist_ok=True)
    found = sorted(glob.glob(os.path.join(cache, f"{package}_*.deb")))
    if found:
        return found[-1]
    print(f"guest: downloading {package}", flush=True)
    run(["apt-get", "download", "-q", package], cwd=cache)
    found = sorted(glob.glob(os.path.join(cache, f"{package}_*.deb")))
    if not found:
        raise ImageError(f"apt-get download {package} left no .deb in {cache}")
    return found[-1]


def unpack(deb, dest, members=()):
    """Extracts the whole package, or only the given ./paths, into dest."""
    os.makedirs(dest, exist_ok=True)
    tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
    run(["tar", "-x", "-C", dest, *members], stdin=tar.stdout)
    if tar.wait() != 0:
        raise ImageError(f"dpkg-deb cannot read {deb}")


def guest_path(path):
    """Where a file goes in the guest, whose /usr/lib and /usr/bin are /lib and /bin."""
    for prefix, replacement in (("/usr/lib/", "/lib/"), ("/usr/bin/", "/bin/"), ("/usr/sbin/", "/bin/")):
        if path.startswith(prefix):
            return replacement + path[len(prefix):]
    return path


class Stage:
    """A directory tree that becomes an initramfs archive.

    roots maps host directories to guest directories: a file under one of them keeps its
    place relative to it (the build tree, unpacked packages); any other file keeps its
    absolute path."""

    def __init__(self, root, roots=None):
        self.root = root
        self.roots = dict(roots or {})

    def place(self, host):
        host = os.path.abspath(host)
        for host_root, guest_root in self.roots.items():
            if host.startswith(host_root.rstrip("/") + "/"):
                return guest_path(os.path.join(guest_root, os.path.relpath(host, host_root)))
        return guest_path(host)

    def add(self, host, guest=None, mode=None):
        guest = guest or self.place(host)
        dest = self.root + guest
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        if not os.path.exists(dest):
            shutil.copy2(os.path.realpath(host), dest)
        if mode is not None:
            os.chmod(dest, mode)
        return guest

    def symlink(self, target, guest):
        dest = self.root + guest
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        if not os.path.lexists(dest):
            os.symlink(target, dest)

    def add_with_libraries(self, host, guest=None):
        """Adds an ELF file and every shared library it loads, as ldd finds them."""
        self.add(host, guest)
        out = run(["ldd", host])
        for line in out.splitlines():
            line = line.strip()
            if "not found" in line:
                raise ImageError(f"{host}: {line}")
            if "=>" in line:
                lib = line.split("=>")[1].split("(")[0].strip()
                if lib:
                    self.add(lib)
            elif line.startswith("/"):  # the dynamic loader, by the path programs name it
                self.add(line.split()[0])

    def pack(self, out, compress=True):
        """Writes the tree as a newc archive, gzip-compressed or plain. The guest unpacks a
        plain archive much faster than it inflates one, at the cost of a larger file."""
        listing = subprocess.run(["find", "."], cwd=self.root, capture_output=True, check=True).stdout
        with open(out + ".tmp", "wb") as archive:
            cpio = subprocess.Popen(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=self.root,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE if compress else archive)
            gzip = subprocess.Popen(["gzip", "-1"], stdin=cpio.stdout, stdout=archive) if compress else None
            if gzip:
                cpio.stdout.close()
            cpio.communicate(listing)
            if cpio.returncode != 0 or (gzip and gzip.wait() != 0):
                raise ImageError(f"packing {out} failed")
        os.replace(out + ".tmp", out)


def build_base(out, cache, init):
    version = kernel_version()
    kernel_deb = fetch(f"linux-image-{version}", cache)
    udev_deb = fetch("udev", cache)
    print(f"guest: kernel {version}", flush=True)

    with tempfile.TemporaryDirectory(prefix="guest-") as work:
        pkgs = os.path.join(work, "pkgs")
        modules = [f"./lib/modules/{version}/{m}" for m in USB_MODULES]
        unpack(kernel_deb, pkgs, [f"./boot/vmlinuz-{version}", *modules])
        unpack(udev_deb, pkgs, ["./bin/udevadm"])

        stage = Stage(os.path.join(work, "root"), roots={pkgs: "/"})
        for d in ("bin", "lib", "lib64", "proc", "sys", "dev", "run", "tmp", "etc", "scenario"):
            os.makedirs(os.path.join(stage.root, d), exist_ok=True)
        stage.symlink("bin", "/sbin")
        for d in ("bin", "sbin"):
            stage.symlink("../bin", f"/usr/{d}")
        stage.symlink("../lib", "/usr/lib")
        stage.add(shutil.which("busybox") or "/bin/busybox", "/bin/busybox")
        stage.symlink("busybox", "/bin/sh")
        stage.add(init, "/init", mode=0o755)
        for m in modules:
            stage.add(os.path.join(pkgs, m), "/lib/modules/" + os.path.basename(m))
        stage.add_with_libraries(os.path.join(pkgs, "bin/udevadm"))
        stage.symlink("/bin/udevadm", "/lib/systemd/systemd-udevd")
        with open(os.path.join(stage.root, "etc/passwd"), "w") as f:
            f.write("root:x:0:0:root:/:/bin/sh\n")
        with open(os.path.join(stage.root, "etc/group"), "w") as f:
            f.write("root:x:0:\n")

        os.makedirs(out, exist_ok=True)
        shutil.copyfile(os.path.join(pkgs, f"boot/vmlinuz-{version}"), os.path.join(out, "vmlinuz"))
        stage.pack(os.path.join(out, "base.cpio.gz"))
    with open(os.path.join(out, "kernel-version"), "w") as f:
        f.write(version + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    base = sub.add_parser("base", help="build the kernel and base initramfs")
    base.add_argument("--out", required=True)
    base.add_argument("--cache", required=True)
    base.add_argument("--init", required=True)
    args = parser.parse_args()
    try:
        build_base(args.out, args.cache, args.init)
    except ImageError as e:
        print(f"guest image: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
