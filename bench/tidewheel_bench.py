"""The measuring half of bench/tidewheel. Usage: tidewheel_bench.py BUILD_DIR RUNS"""
import pathlib
import statistics
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.netns import enter_private_network  # noqa: E402

enter_private_network()

from bench.measure import timed  # noqa: E402
from tests.fakes.world import emulated_world, seed_tidewheel, tidewheel_environment  # noqa: E402

KEYS_PER_RUN = 2  # both users' keys work: one new key each


def main():
    build, runs = pathlib.Path(sys.argv[1]), int(sys.argv[2])
    tidewheel = [str(build / "cmd/opstools/tidewheel/tidewheel")]
    keygen = [str(build / "bench/keygen_bench"), "4096"]
    times, peaks, keys, aws_requests, sf_requests, aws_conns, sf_conns = [], [], [], [], [], [], []
    with emulated_world() as (aws, sf):
        for _ in range(runs):
            aws.reset()
            sf.reset()
            seed_tidewheel(aws, sf)
            before = aws.connections()
            seconds, peak = timed(tidewheel, tidewheel_environment(aws, sf))
            after, state = aws.connections(), sf.state()
            times.append(seconds)
            peaks.append(peak)
            aws_requests.append(len(aws.calls()))
            sf_requests.append(len(state["logins"]) + len(state["statements"])
                               + sum(not s["open"] for s in state["sessions"]))
            aws_conns.append(after["total"] - before["total"])
            sf_conns.append(state["connections"]["api"])
            keys.append(sum(timed(keygen)[0] for _ in range(KEYS_PER_RUN)))

    ours, alone = statistics.median(times), statistics.median(keys)
    print(f"tidewheel, both users rotated, median of {runs}:   {ours * 1000:8.1f} ms")
    print(f"{KEYS_PER_RUN} 4096-bit keys made alone, median of {runs}:  {alone * 1000:8.1f} ms")
    print(f"time beyond key generation:                {(ours - alone) * 1000:8.1f} ms "
          "(goal: under 500; key generation varies widely from run to run)")
    print(f"requests per run: AWS emulator {statistics.median(aws_requests):.0f}, "
          f"Snowflake emulator {statistics.median(sf_requests):.0f} "
          "(logins, statements and session closes)")
    print(f"connections per run: AWS endpoint {max(aws_conns)}, Snowflake endpoint "
          f"{max(sf_conns)} (goal: 1 each)")
    print(f"tidewheel peak memory (max RSS):           {max(peaks) / 1024:8.1f} MiB (goal: under 20)")


if __name__ == "__main__":
    main()
