"""The measuring half of bench/keelmark. Usage: keelmark_bench.py BUILD_DIR RUNS"""
import pathlib
import statistics
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.netns import enter_private_network  # noqa: E402

enter_private_network()

from bench.measure import timed  # noqa: E402
from tests.fakes.world import emulated_world, keelmark_environment  # noqa: E402

SECRET = "corvane-managed-accountadmin-secret"


def awscli_sequence(aws, env):
    """The AWS calls of a dry run with an existing alias and secret, one CLI command each."""
    cli = ["/usr/bin/aws", "--endpoint-url", aws.url, "--output", "json"]
    calls = [
        ["sts", "get-caller-identity"],
        ["kms", "generate-random", "--number-of-bytes", "64"],
        ["kms", "list-aliases"],
        ["secretsmanager", "describe-secret", "--secret-id", SECRET],
        ["secretsmanager", "update-secret", "--secret-id", SECRET, "--description",
         "Stores the Corvane Snowflake credentials for the CORVANEACCOUNTADMIN user",
         "--secret-string", '{"password":"benchmark"}'],
    ]
    return sum(timed(cli + call, env)[0] for call in calls)


def main():
    build, runs = pathlib.Path(sys.argv[1]), int(sys.argv[2])
    keelmark = [str(build / "cmd/opstools/keelmark/keelmark"), "-dry-run"]
    with emulated_world() as (aws, sf):
        env = keelmark_environment(aws, sf)
        timed(keelmark, env)  # makes the key, alias and secret, so every run after is alike

        before_aws, before_sf = aws.connections(), sf.connections()
        times, peaks = [], []
        for _ in range(runs):
            seconds, peak = timed(keelmark, env)
            times.append(seconds)
            peaks.append(peak)
        after_aws, after_sf = aws.connections(), sf.connections()

        cli_env = {**env, "AWS_PAGER": ""}
        cli_times = [awscli_sequence(aws, cli_env) for _ in range(max(3, runs // 2))]

    ours, theirs = statistics.median(times), statistics.median(cli_times)
    aws_conns = (after_aws["accepted"] - after_aws["control"]
                 - before_aws["accepted"] + before_aws["control"]) / runs
    sf_conns = (after_sf["api"] - before_sf["api"]) / runs
    print(f"keelmark dry run, median of {runs}:        {ours * 1000:8.1f} ms")
    print(f"AWS CLI, same calls, median of {len(cli_times)}:     {theirs * 1000:8.1f} ms")
    print(f"ratio (AWS CLI / keelmark):             {theirs / ours:8.1f}x   (goal: at least 30x)")
    print(f"keelmark peak memory (max RSS):         {max(peaks) / 1024:8.1f} MiB (goal: under 16)")
    print(f"connections per run: AWS endpoint {aws_conns:.1f}, Snowflake endpoint {sf_conns:.1f} "
          "(goal: 1 each)")


if __name__ == "__main__":
    main()
