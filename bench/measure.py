"""What the benchmark scripts share: timing one child process."""
import subprocess
import time


def timed(argv, env=None):
    """Wall seconds and peak resident memory (KiB) of one child process. GNU time measures the
    memory: a child forked from this Python process would count Python's pages as its own."""
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"{argv[0]} failed ({proc.returncode}): {proc.stderr}")
    return elapsed, int(proc.stderr.strip().splitlines()[-1])
