"""Moves the test process into a network namespace of its own, with only a loopback device.

keelmark always speaks HTTPS on port 443 to Snowflake; a private namespace lets the Snowflake
emulator take 127.0.0.1:443 there without root's port on the machine, and without clashing
with other tests running at the same time. Children started afterwards share the namespace.
"""
import ctypes
import os
import subprocess

_CLONE_NEWUSER = 0x10000000
_CLONE_NEWNET = 0x40000000


def _unshare(flags: int) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(flags) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"unshare: {os.strerror(err)}")


def enter_private_network() -> None:
    """Unshares the network (and, when not root, the user namespace, mapping us to root there)
    and brings the loopback device up. Must run before any thread is started."""
    if os.geteuid() == 0:
        _unshare(_CLONE_NEWNET)
    else:
        uid, gid = os.geteuid(), os.getegid()
        _unshare(_CLONE_NEWUSER | _CLONE_NEWNET)
        with open("/proc/self/setgroups", "w") as f:
            f.write("deny")
        with open("/proc/self/uid_map", "w") as f:
            f.write(f"0 {uid} 1")
        with open("/proc/self/gid_map", "w") as f:
            f.write(f"0 {gid} 1")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
