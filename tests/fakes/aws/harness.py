"""Test harness for the local AWS emulator (STS, KMS, Secrets Manager on one loopback port).

    from tests.fakes.aws.harness import AwsEmulator

    with AwsEmulator(page_size=2) as aws:
        arn = aws.seed_secret("corvane-app-secret", string='{"user": "x"}')["ARN"]
        aws.fault("UpdateSecret", error="ThrottlingException")   # the next UpdateSecret fails
        subprocess.run([...], env={**base_env, **aws.env()})
        assert aws.secret("corvane-app-secret")["Versions"][-1]["VersionStages"] == ["AWSCURRENT"]
        assert aws.connections()["total"] == 1                    # keep-alive held

To act while a call is in flight, hold it:

    hold = aws.hold("UpdateSecret")          # the next UpdateSecret waits in flight
    tool = subprocess.Popen([...], env={**base_env, **aws.env()})
    aws.wait_held(hold)                      # it has arrived and waits
    tool.send_signal(signal.SIGTERM)
    aws.release(hold)                        # it takes effect; the answer may be lost

The emulator runs as a subprocess of Debian's /usr/bin/python3 and is stopped on leaving the
`with` block. Every AWS request must be SigV4-signed with `access_key`/`secret_key` (random per
start unless given), with a key added by `add_credentials`, or with temporary credentials that
the emulator's own STS AssumeRole / AssumeRoleWithWebIdentity issued. KMS and Secrets Manager
state is kept per region, the region of the request's credential scope.
"""
import base64
import http.client
import json
import os
import pathlib
import secrets
import select
import shutil
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
PYTHON = "/usr/bin/python3"


class AwsEmulator:
    """Runs the emulator (`start()` and `stop()`, or a `with` block) and offers its controls.

    Arguments: access_key/secret_key (the long-term pair it accepts; random when None),
    account_id, region (what seeding and env() default to), page_size (ListAliases entries per
    page when a request gives no Limit), port (0: any free port), web_identity_token (the only
    token AssumeRoleWithWebIdentity accepts; None: any JWT), verbose (request log on stderr,
    see `log()`).
    """

    def __init__(self, access_key=None, secret_key=None, account_id="123456789012",
                 region="us-east-1", page_size=50, port=0, web_identity_token=None,
                 verbose=False):
        self.access_key = access_key or "AKIA" + secrets.token_hex(8).upper()
        self.secret_key = secret_key or secrets.token_urlsafe(30)
        self.account_id = account_id
        self.region = region
        # "--name=value": a random key may begin with "-".
        self._args = [f"--port={port}", f"--access-key={self.access_key}",
                      f"--secret-key={self.secret_key}", f"--account-id={account_id}",
                      f"--region={region}", f"--page-size={page_size}"]
        if web_identity_token is not None:
            self._args.append(f"--web-identity-token={web_identity_token}")
        if verbose:
            self._args.append("--verbose")
        self._proc = None
        self._dir = None
        self.url = None
        self.port = None

    # Life cycle ------------------------------------------------------------------------------

    def start(self, timeout=20):
        """Starts the subprocess and waits for its address line; raises RuntimeError."""
        self._dir = tempfile.mkdtemp(prefix="aws-emulator-")
        self._stderr = open(os.path.join(self._dir, "stderr.log"), "wb")
        env = {**os.environ, "PYTHONPATH": str(ROOT), "PYTHONUNBUFFERED": "1"}
        self._proc = subprocess.Popen([PYTHON, "-m", "tests.fakes.aws", *self._args], cwd=ROOT,
                                      env=env, stdout=subprocess.PIPE, stderr=self._stderr)
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._proc.stdout], [], [], left)[0]:
                self.stop()
                raise RuntimeError("the AWS emulator did not start in time")
            chunk = os.read(self._proc.stdout.fileno(), 256)
            if not chunk:
                log = self.log()
                self.stop()
                raise RuntimeError(f"the AWS emulator exited:\n{log}")
            line += chunk
        self.url = line.decode().strip().split()[-1]
        self.port = int(self.url.rsplit(":", 1)[1])
        return self

    def stop(self):
        """Terminates the subprocess (killing it if it lingers) and removes its files."""
        if self._proc is not None:
            self._proc.terminate()
            try:
                self._proc.wait(5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
            self._proc.stdout.close()
            self._proc = None
        if self._dir is not None:
            self._stderr.close()
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def log(self):
        """What the emulator wrote on stderr so far."""
        return pathlib.Path(self._dir, "stderr.log").read_text(errors="replace")

    def env(self):
        """Environment for an AWS client under test: the endpoint, the key pair and region,
        no shared config or credentials files, no instance metadata. Merge it into a clean
        environment (one without AWS_PROFILE or AWS_SESSION_TOKEN of its own)."""
        return {
            "AWS_ENDPOINT_URL": self.url,
            "AWS_ACCESS_KEY_ID": self.access_key,
            "AWS_SECRET_ACCESS_KEY": self.secret_key,
            "AWS_REGION": self.region,
            "AWS_DEFAULT_REGION": self.region,
            "AWS_CONFIG_FILE": os.path.join(self._dir, "no-config"),
            "AWS_SHARED_CREDENTIALS_FILE": os.path.join(self._dir, "no-credentials"),
            "AWS_EC2_METADATA_DISABLED": "true",
        }

    # Controls --------------------------------------------------------------------------------

    def _control(self, method, name, body=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            payload = json.dumps(body).encode() if body is not None else None
            conn.request(method, f"/_control/{name}", body=payload,
                         headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            result = json.loads(response.read() or b"{}")
        finally:
            conn.close()
        if response.status == 408:
            raise TimeoutError(f"emulator control {name}: {result.get('error')}")
        if response.status != 200:
            raise RuntimeError(f"emulator control {name}: {result.get('error', response.status)}")
        return result

    def seed(self, region=None, keys=(), aliases=(), secrets=()):
        """Adds KMS keys, then aliases, then secrets (each item may name its own "region").

        keys: {"key_id"?, "description"?}; aliases: {"name", "target_key_id"?} (no target: an
        alias without TargetKeyId, as AWS-managed ones may be); secrets: {"name", "string"? or
        "binary"? (base64), "kms_key_id"?, "description"?, "tags"?, "version_id"?,
        "arn_suffix"?}. A secret that exists gets the value as a new AWSCURRENT version.
        Returns {"keys": [{KeyId, Arn}], "aliases": [alias entries], "secrets": [{ARN, Name,
        VersionId?}]}.
        """
        order = {"keys": list(keys), "aliases": list(aliases), "secrets": list(secrets)}
        if region:
            order["region"] = region
        return self._control("POST", "seed", order)

    def seed_key(self, description="", key_id=None, region=None):
        key = {"description": description, **({"key_id": key_id} if key_id else {})}
        return self.seed(region, keys=[key])["keys"][0]

    def seed_alias(self, name, target_key_id=None, region=None):
        alias = {"name": name, **({"target_key_id": target_key_id} if target_key_id else {})}
        return self.seed(region, aliases=[alias])["aliases"][0]

    def seed_secret(self, name, string=None, binary=None, region=None, **fields):
        """fields: kms_key_id, description, tags, version_id, arn_suffix (see seed)."""
        secret = {"name": name, **fields}
        if string is not None:
            secret["string"] = string
        if binary is not None:
            secret["binary"] = base64.b64encode(binary).decode()
        return self.seed(region, secrets=[secret])["secrets"][0]

    def fault(self, operation, *, nth=1, times=1, error=None, status=None, message=None,
              body=None, delay=0.0, drop=False, after=False):
        """Makes calls nth .. nth+times-1 of `operation` (e.g. "UpdateSecret"), counted from
        now, misbehave; times=None: every call from the nth on. Effects: wait `delay` seconds,
        then answer `error` (an AWS code; status 400 unless given, or 500/503 for known server
        faults) with `message` in the protocol's error shape, or answer `body` as raw text
        (status default 503), or close the connection without reply (`drop`). A delay alone
        lets the call go on normally. With `after`, the operation takes effect before the
        error or drop (a lost reply). Returns the fault's id."""
        order = {"operation": operation, "nth": nth, "times": times, "error": error,
                "status": status, "message": message, "body": body, "delay": delay,
                "drop": drop, "after": after}
        return self._control("POST", "faults", order)["id"]

    def clear_faults(self):
        self._control("DELETE", "faults")

    def hold(self, operation, nth=1, times=1):
        """Holds calls nth .. nth+times-1 of `operation` (e.g. "UpdateSecret"), counted from
        now, in flight: each waits after it is read and checked (signature, members, faults
        that strike before it takes effect) until `release`. Returns the hold's id. A released
        call takes effect even if its client has gone away meanwhile, as the service carries
        out a request it has received; its answer is then lost. A call waits at most 60 s;
        reset() releases every hold, and stopping the emulator ends held calls with it."""
        return self._control("POST", "hold", {"operation": operation, "nth": nth,
                                              "times": times})["id"]

    def wait_held(self, hold_id, count=1, timeout=30):
        """Blocks until `count` calls are held on the hold; returns the hold's state {"seen",
        "held", "caught", "released", ...}. Raises TimeoutError after `timeout` seconds."""
        return self._control("POST", "hold/wait", {"id": hold_id, "count": count,
                                                   "timeout": timeout}, timeout=timeout + 10)

    def release(self, hold_id):
        """Lets the calls held on the hold go on (and later ones it would catch pass)."""
        self._control("POST", "hold/release", {"id": hold_id})

    def set_page_size(self, size):
        """ListAliases entries per page when a request sets no Limit."""
        self._control("POST", "config", {"list_aliases_page_size": size})

    def add_credentials(self, access_key, secret_key, account=None, arn=None):
        """Accepts one more long-term key pair; returns its identity {Account, Arn, UserId}."""
        return self._control("POST", "credentials", {"access_key": access_key,
                                                     "secret_key": secret_key,
                                                     "account": account, "arn": arn})

    def expire_credentials(self):
        """Makes every temporary credential issued so far expired (ExpiredToken replies)."""
        self._control("POST", "expire-credentials")

    def seed_sso(self, client_id, client_secret, refresh_token, access_token=None,
                 expires_in=None):
        """Registers an IAM Identity Center client with a refresh token that CreateToken
        accepts once, and optionally an access token the portal accepts for `expires_in`
        seconds."""
        order = {"client_id": client_id, "client_secret": client_secret,
                 "refresh_token": refresh_token, "access_token": access_token}
        if expires_in is not None:
            order["expires_in"] = expires_in
        self._control("POST", "sso", order)

    def set_policy(self, policy):
        """Holds every KMS and Secrets Manager request to an identity-based IAM policy (a dict
        or JSON text) from now on: what it does not allow is refused with AccessDeniedException
        as AWS refuses it (see iam.py for what it evaluates). None, or reset(), removes it."""
        if isinstance(policy, str):
            policy = json.loads(policy)
        self._control("POST", "policy", {"policy": policy})

    def set_clock(self, offset_seconds):
        """Runs the emulator's clock `offset_seconds` ahead of the machine's (negative: behind):
        requests signed more than 15 minutes off it are refused as AWS refuses them, and replies
        carry its time in their Date header."""
        self._control("POST", "clock", {"offset_seconds": offset_seconds})

    def reset(self):
        """Releases every hold; forgets keys, aliases, secrets, faults, holds, the IAM policy, the
        call log and connection counts, and puts the ListAliases page size and the clock back.
        Credentials stay."""
        self._control("POST", "reset")

    # Observations ----------------------------------------------------------------------------

    def state(self):
        """The whole state: {"regions": {region: {"secrets", "keys", "aliases"}}, "faults",
        "holds", "calls", "connections", ...}. Secrets list every version with its stages and
        value."""
        return self._control("GET", "state")

    def secret(self, name, region=None):
        """One secret as in state(), or None."""
        secrets_ = self.state()["regions"].get(region or self.region, {}).get("secrets", [])
        return next((s for s in secrets_ if s["Name"] == name), None)

    def calls(self, operation=None):
        """The call log, oldest first: {"seq", "connection", "request_id", "service",
        "operation", "region", "access_key", "members" (as sent), "status", "error" (code),
        "fault" (ids), "hold" (id, if it was held)}; only calls of `operation` when given."""
        return [c for c in self.state()["calls"]
                if operation is None or c["operation"] == operation]

    def connections(self):
        """TCP connections: {"accepted": all, "total": those that carried an AWS request,
        "by_service": {"sts"|"kms"|"secretsmanager"|"sso": n}, "control": the harness's own}."""
        return self._control("GET", "connections")
