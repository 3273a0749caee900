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
# What a full rotation of both users needs: the admin login, then per user one login to check
# slot 1 and one to validate the new key; per user two checks of a ping each on the admin
# session and on slot 1, then USE ROLE and ALTER USER.
NEEDED = {"logins": 1 + 2 * 2, "statements": 2 * (2 * 2 + 2)}


def main():
    build, runs = pathlib.Path(sys.argv[1]), int(sys.argv[2])
    tidewheel = [str(build / "cmd/opstools/tidewheel/tidewheel")]
    keygen = [str(build / "bench/keygen_bench"), "4096"]
    times, peaks, keys, aws_requests, aws_conns, sf_conns = [], [], [], [], [], []
    logins, statements, closes = [], [], []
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
            logins.append(len(state["logins"]))
            statements.append(len(state["statements"]))
            closes.append(sum(not s["open"] for s in state["sessions"]))
            aws_conns.append(after["total"] - before["total"])
            sf_conns.append(state["connections"]["api"])
            keys.append(sum(timed(keygen)[0] for _ in range(KEYS_PER_RUN)))

    ours, alone = statistics.median(times), statistics.median(keys)
    print(f"tidewheel, both users rotated, median of {runs}:   {ours * 1000:8.1f} ms")
    print(f"{KEYS_PER_RUN} 4096-bit keys made alone, median of {runs}:  {alone * 1000:8.1f} ms")
    print(f"time beyond key generation:                {(ours - alone) * 1000:8.1f} ms "
          "(goal: under 500; key generation varies widely from run to run)")
    print(f"requests per run: AWS emulator {statistics.median(aws_requests):.0f}; Snowflake "
          f"logins {max(logins)}, statements {max(statements)}, session closes {max(closes)} "
          f"(the work needs {NEEDED['logins']} logins and {NEEDED['statements']} statements)")
    print(f"connections per run: AWS endpoint {max(aws_conns)}, Snowflake endpoint "
          f"{max(sf_conns)} (goal: 1 each)")
    print(f"tidewheel peak memory (max RSS):           {max(peaks) / 1024:8.1f} MiB (goal: under 20)")


if __name__ == "__main__":
    main()
