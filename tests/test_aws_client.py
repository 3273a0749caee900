"""The AWS client end to end: aws_probe (a real session over CurlTransport) against the local
AWS emulator, with credentials from a profile file unless a test says otherwise."""
import datetime
import hashlib
import json
import os
import re
import socket
import struct
import subprocess
import threading
import time

import pytest

from tests.fakes.aws.harness import AwsEmulator
from tests.fakes.http.server import LoopbackCA, LoopbackServer

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


@pytest.fixture(scope="module")
def emulator():
    with AwsEmulator() as aws:
        yield aws


@pytest.fixture
def aws(emulator):
    emulator.reset()
    return emulator


@pytest.fixture
def profile_env(aws, tmp_path):
    """A clean environment whose only credentials are those of profile "emu" in the files."""
    config = tmp_path / "config"
    config.write_text(f"[profile emu]\nregion = us-east-1\nendpoint_url = {aws.url}\n"
                      f"[profile ops]\nregion = us-east-1\nendpoint_url = {aws.url}\n"
                      "role_arn = arn:aws:iam::123456789012:role/Operators\nsource_profile = emu\n"
                      "role_session_name = nightly\n")
    credentials = tmp_path / "credentials"
    credentials.write_text(f"[emu]\naws_access_key_id = {aws.access_key}\n"
                           f"aws_secret_access_key = {aws.secret_key}\n")
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
            "AWS_CONFIG_FILE": str(config), "AWS_SHARED_CREDENTIALS_FILE": str(credentials),
            "AWS_PROFILE": "emu", "AWS_EC2_METADATA_DISABLED": "true"}


def probe(build_dir, env, *steps, flags=(), expect_status=None):
    """Runs aws_probe with (operation, input) pairs; returns one dict per operation."""
    args = [str(build_dir / "pkg/aws/aws_probe"), *flags]
    for op, members in steps:
        args += [op, json.dumps(members)]
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)
    if expect_status is not None:
        assert done.returncode == expect_status, done.stderr
    return done, [json.loads(line) for line in done.stdout.splitlines()]


def run_ok(build_dir, env, *steps, flags=()):
    done, results = probe(build_dir, env, *steps, flags=flags)
    assert done.returncode == 0, (done.stdout, done.stderr)
    return [r["result"] for r in results]


def test_every_operation_with_credentials_from_a_profile(build_dir, aws, profile_env):
    identity, random, key = run_ok(build_dir, profile_env, ("GetCallerIdentity", {}),
                                   ("GenerateRandom", {"NumberOfBytes": 64}),
                                   ("CreateKey", {"Description": "Corvane Snowflake KMS Key"}))
    assert identity["Account"] == "123456789012"
    assert len(random["Plaintext"]) == 88 and random["Plaintext"].endswith("==")
    key_arn = key["KeyMetadata"]["Arn"]
    assert key_arn.startswith("arn:aws:kms:us-east-1:123456789012:key/")

    _, aliases, created, described, value, updated, again = run_ok(
        build_dir, profile_env,
        ("CreateAlias", {"AliasName": "alias/corvane-managed-secret-key", "TargetKeyId": key_arn}),
        ("ListAliases", {}),
        ("CreateSecret", {"Name": "admin-secret", "Description": "first", "KmsKeyId": key_arn,
                          "SecretString": '{"password": "p1"}'}),
        ("DescribeSecret", {"SecretId": "admin-secret"}),
        ("GetSecretValue", {"SecretId": "admin-secret"}),
        ("UpdateSecret", {"SecretId": "admin-secret", "Description": "second",
                          "KmsKeyId": key_arn, "SecretString": '{"password": "p2"}'}),
        ("GetSecretValue", {"SecretId": "admin-secret"}))
    [alias] = [a for a in aliases["Aliases"] if a["AliasName"] == "alias/corvane-managed-secret-key"]
    assert key_arn.endswith(alias["TargetKeyId"])
    assert described["ARN"] == created["ARN"] and described["KmsKeyId"] == key_arn
    assert value["SecretString"] == '{"password": "p1"}'
    assert updated["ARN"] == created["ARN"] and updated["VersionId"]
    assert again["SecretString"] == '{"password": "p2"}' and again["VersionStages"] == ["AWSCURRENT"]

    secret = aws.secret("admin-secret")
    assert secret["Description"] == "second"
    assert [v["VersionStages"] for v in secret["Versions"]][-2:] == [["AWSPREVIOUS"], ["AWSCURRENT"]]
    tokens = [c["members"]["ClientRequestToken"] for c in aws.calls()
              if c["operation"] in ("CreateSecret", "UpdateSecret")]
    assert len(tokens) == 2 and len(set(tokens)) == 2 and all(UUID4.fullmatch(t) for t in tokens)
    assert {c["access_key"] for c in aws.calls()} == {aws.access_key}


def test_service_errors_carry_code_and_status(build_dir, aws, profile_env):
    _, [missing] = probe(build_dir, profile_env, ("DescribeSecret", {"SecretId": "nope"}),
                         expect_status=1)
    assert missing["code"] == "ResourceNotFoundException" and missing["status"] == 400
    assert missing["error"].startswith(
        "ResourceNotFoundException: Secrets Manager can't find the specified secret. "
        "(status code: 400, request id: ")
    assert aws.secret_key not in missing["error"]


def test_throttled_first_attempt_succeeds_on_retry(build_dir, aws, profile_env):
    aws.seed_secret("s", string="v1")
    aws.fault("UpdateSecret", error="ThrottlingException", message="Rate exceeded")
    run_ok(build_dir, profile_env, ("UpdateSecret", {"SecretId": "s", "SecretString": "v2"}))
    first, second = aws.calls("UpdateSecret")
    assert first["error"] == "ThrottlingException" and second["status"] == 200
    # The retry carries the same idempotency token, so one new version is made.
    assert first["members"]["ClientRequestToken"] == second["members"]["ClientRequestToken"]
    assert [v["VersionStages"] for v in aws.secret("s")["Versions"]] == [["AWSPREVIOUS"], ["AWSCURRENT"]]


def test_a_lost_reply_is_retried_without_a_second_version(build_dir, aws, profile_env):
    aws.seed_secret("s", string="v1")
    aws.fault("UpdateSecret", error="InternalServiceError", after=True)
    run_ok(build_dir, profile_env, ("UpdateSecret", {"SecretId": "s", "SecretString": "v2"}))
    assert len(aws.calls("UpdateSecret")) == 2
    assert len(aws.secret("s")["Versions"]) == 2


def test_final_errors_and_exhausted_retries(build_dir, aws, profile_env):
    # KMS's LimitExceededException is a hard limit: one attempt only.
    aws.fault("CreateKey", error="LimitExceededException", message="too many keys")
    _, [limit] = probe(build_dir, profile_env, ("CreateKey", {}), expect_status=1)
    assert limit["code"] == "LimitExceededException"
    assert len(aws.calls("CreateKey")) == 1

    aws.fault("GetCallerIdentity", times=None, error="ServiceUnavailable")
    _, [busy] = probe(build_dir, profile_env, ("GetCallerIdentity", {}), expect_status=1)
    assert busy["code"] == "ServiceUnavailable" and busy["status"] == 503
    assert len(aws.calls("GetCallerIdentity")) == 3  # the default of three attempts


def test_a_time_out_fails_cleanly(build_dir, aws, profile_env):
    aws.seed_secret("s", string="v1")
    aws.fault("GetSecretValue", delay=5)
    start = time.monotonic()
    _, [slow] = probe(build_dir, profile_env, ("GetSecretValue", {"SecretId": "s"}),
                      flags=("--deadline-ms", "1000"), expect_status=1)
    assert time.monotonic() - start < 4
    assert slow["transport"] is True and slow["code"] is None
    assert slow["error"].startswith("Secrets Manager GetSecretValue: ")
    # The emulator logs the call when its delay ends; no retry came once the deadline was spent.
    deadline = time.monotonic() + 10
    while not aws.calls("GetSecretValue") and time.monotonic() < deadline:
        time.sleep(0.2)
    time.sleep(0.5)
    assert len(aws.calls("GetSecretValue")) == 1


def test_list_aliases_match_on_the_third_page(build_dir, aws, profile_env):
    aws.set_page_size(2)
    key = aws.seed_key("target")
    # Listed by name: these four fill the first two pages.
    aws.seed(aliases=[{"name": f"alias/aaa-other-{i}", "target_key_id": aws.seed_key()["KeyId"]}
                      for i in range(4)])
    aws.seed_alias("alias/corvane-managed-secret-key", target_key_id=key["KeyId"])
    [found] = run_ok(build_dir, profile_env,
                     ("FindAlias", {"AliasName": "alias/corvane-managed-secret-key"}))
    assert found["Pages"] == 3 and found["TargetKeyId"] == key["KeyId"]
    markers = [c["members"].get("Marker") for c in aws.calls("ListAliases")]
    assert markers[0] is None and all(markers[1:]) and "Limit" not in aws.calls("ListAliases")[0]["members"]


def test_secrets_manager_client_for_an_arns_region(build_dir, aws, profile_env):
    arn = aws.seed_secret("far", string="x", region="eu-west-1")["ARN"]
    [value] = run_ok(build_dir, profile_env, ("GetSecretValue@eu-west-1", {"SecretId": arn}))
    assert value["SecretString"] == "x"
    assert aws.calls("GetSecretValue")[0]["region"] == "eu-west-1"


def test_assumed_role_profile(build_dir, aws, profile_env):
    [identity] = run_ok(build_dir, {**profile_env, "AWS_PROFILE": "ops"}, ("GetCallerIdentity", {}))
    assert identity["Arn"] == "arn:aws:sts::123456789012:assumed-role/Operators/nightly"
    assume, call = aws.calls()
    assert assume["operation"] == "AssumeRole" and assume["access_key"] == aws.access_key
    assert call["access_key"].startswith("ASIA")


def test_session_and_credential_failures(build_dir, aws, profile_env):
    done, _ = probe(build_dir, {**profile_env, "AWS_PROFILE": "missing"}, ("GetCallerIdentity", {}),
                    expect_status=2)
    assert done.stderr.startswith('cannot open the AWS session: the AWS profile "missing" could not be found')

    anonymous = {**profile_env, "AWS_PROFILE": "", "AWS_ENDPOINT_URL": aws.url, "AWS_REGION": "us-east-1"}
    _, [none] = probe(build_dir, anonymous, ("GetCallerIdentity", {}), expect_status=1)
    assert none["error"].startswith("STS GetCallerIdentity: no AWS credentials found; tried environment variables")
    assert aws.calls() == []


@pytest.mark.parametrize("body", ["null", ""])
def test_a_reply_without_members_may_be_null_or_empty(build_dir, aws, profile_env, body):
    key = aws.seed_key("k")
    aws.fault("CreateAlias", body=body, status=200, after=True)
    run_ok(build_dir, profile_env, ("CreateAlias", {"AliasName": "alias/a", "TargetKeyId": key["KeyId"]}))
    assert [a["AliasName"] for a in aws.state()["regions"]["us-east-1"]["aliases"]] == ["alias/a"]


def test_clock_skew_is_corrected_once_and_kept(build_dir, aws, profile_env):
    aws.set_clock(3600)  # the service's clock is an hour ahead of ours
    run_ok(build_dir, profile_env, ("GetCallerIdentity", {}), ("GenerateRandom", {"NumberOfBytes": 8}))
    calls = [(c["operation"], c["status"], c["error"]) for c in aws.calls()]
    assert calls == [("GetCallerIdentity", 403, "SignatureDoesNotMatch"),
                     ("GetCallerIdentity", 200, None), ("GenerateRandom", 200, None)]


class ResettingServer:
    """Takes TCP connections and resets each one as soon as the client's first bytes (its TLS
    ClientHello) arrive."""

    def __init__(self):
        self.connections = 0
        self._sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"https://127.0.0.1:{self._sock.getsockname()[1]}"
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.recv(4096)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()

    def close(self):
        self._sock.close()


def test_a_handshake_reset_is_retried_and_a_bad_certificate_is_not(build_dir, profile_env,
                                                                   tmp_path):
    resetting = ResettingServer()
    try:
        _, [reset] = probe(build_dir, {**profile_env, "AWS_ENDPOINT_URL": resetting.url},
                           ("GetCallerIdentity", {}), expect_status=1)
    finally:
        resetting.close()
    assert reset["transport"] is True and "reset" in reset["error"]
    assert resetting.connections == 3

    untrusted = LoopbackCA(tmp_path).server_context("server")
    with LoopbackServer(tls=untrusted) as server:
        _, [refused] = probe(build_dir, {**profile_env, "AWS_ENDPOINT_URL": server.url},
                             ("GetCallerIdentity", {}), expect_status=1)
    assert refused["transport"] is True
    assert server.connections == 1


def test_an_sso_session_token_near_its_end_is_renewed(build_dir, aws, tmp_path):
    (tmp_path / "config").write_text(
        f"[default]\nregion = us-east-1\nendpoint_url = {aws.url}\nsso_session = corp\n"
        "sso_account_id = 123456789012\nsso_role_name = Ops\n"
        "[sso-session corp]\nsso_region = us-east-1\nsso_start_url = https://corp.example/start\n")
    cache = tmp_path / ".aws" / "sso" / "cache" / (hashlib.sha1(b"corp").hexdigest() + ".json")
    cache.parent.mkdir(parents=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")  # noqa: E731
    cache.write_text(json.dumps({
        "startUrl": "https://corp.example/start", "region": "us-east-1",
        "accessToken": "token-1", "expiresAt": stamp(now + datetime.timedelta(minutes=5)),
        "clientId": "client-1", "clientSecret": "client-secret-1", "refreshToken": "refresh-1",
        "registrationExpiresAt": stamp(now + datetime.timedelta(days=90))}))
    aws.seed_sso("client-1", "client-secret-1", "refresh-1", access_token="token-1", expires_in=300)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "AWS_CONFIG_FILE": str(tmp_path / "config"),
           "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "credentials"),
           "AWS_EC2_METADATA_DISABLED": "true"}

    [identity] = run_ok(build_dir, env, ("GetCallerIdentity", {}))
    assert identity["Account"] == "123456789012"
    assert [(c["operation"], c["status"]) for c in aws.calls()] == [
        ("CreateToken", 200), ("GetRoleCredentials", 200), ("GetCallerIdentity", 200)]
    renewed = json.loads(cache.read_text())
    assert renewed["accessToken"] not in ("", "token-1")
    assert renewed["refreshToken"] not in ("", "refresh-1")
    assert renewed["expiresAt"] > stamp(now + datetime.timedelta(hours=7))
    assert renewed["clientSecret"] == "client-secret-1"
    assert cache.stat().st_mode & 0o777 == 0o600

    # The renewed cache serves the next run without another renewal; a used-up refresh token
    # on an expired token ends in the advice to log in again.
    run_ok(build_dir, env, ("GetCallerIdentity", {}))
    assert [c["operation"] for c in aws.calls()].count("CreateToken") == 1
    cache.write_text(json.dumps({**renewed, "refreshToken": "refresh-1",
                                 "expiresAt": stamp(now - datetime.timedelta(minutes=1))}))
    _, [expired] = probe(build_dir, env, ("GetCallerIdentity", {}), expect_status=1)
    assert expired["error"].endswith('the cached token has expired; run "aws sso login --profile default"')
    assert aws.calls()[-1]["error"] == "InvalidGrantException"
