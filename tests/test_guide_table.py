"""The troubleshooting table of docs/operator-guide.md, message by message: each situation is
made against the emulators, with the tool's documented IAM policy in force, and the tool must
end with a message that begins as the row says and with the row's exit status. A message of
the table that no case here makes fails the test unless NOT_MADE says why; a case whose
message left the table fails too. Runs in a private network where the Snowflake emulator
serves HTTPS on 127.0.0.1:443."""
import json
import pathlib
import re
import signal
import subprocess

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from tests.netns import enter_private_network

enter_private_network()

from tests.fakes.world import (ORGADMIN, ORGADMIN_PASSWORD, READONLY,  # noqa: E402
                               USERADMIN, USERADMIN_SECRET, emulated_world,
                               keelmark_environment, secret_name, seed_tidewheel,
                               tool_environment)
from tests.fakes.http.proxy import ConnectProxy  # noqa: E402
from tests.fakes.http.server import refused_port  # noqa: E402
from tests.iam_support import policy  # noqa: E402
from tests.keelmark_support import fresh  # noqa: E402
from tests.leakcheck import record, remember_secrets  # noqa: E402
from tests.tidewheel_support import POOL, seed  # noqa: E402

GUIDE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "operator-guide.md"
TOOLS = ("keelmark", "tidewheel")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def table():
    """[(message, tool, status)] for every message of every row of the troubleshooting table."""
    text = GUIDE.read_text()
    section = text.split("\n## Troubleshooting\n", 1)[1].split("\n## ", 1)[0]
    entries = []
    for line in section.splitlines():
        if not line.startswith("| `"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        messages, tools, statuses = re.findall(r"`([^`]+)`", cells[0]), cells[1], cells[2]
        tools = TOOLS if tools == "both" else (tools,)
        assert all(t in TOOLS for t in tools), line
        # "1", or "keelmark 0, tidewheel 1"
        status = {t: int(statuses) for t in tools} if statuses.isdigit() else {
            t: int(n) for t, n in (part.split() for part in statuses.split(", "))}
        entries += [(m, t, status[t]) for m in messages for t in tools]
    return entries


def pattern(message):
    """The row's message as a regex for the start of the tool's: `...` any text, `<...>` a name."""
    parts = re.split(r"(\.\.\.|<[a-z]+>)", message)
    return re.compile("".join(".*" if p == "..." else r"\S+" if p.startswith("<") else
                              re.escape(p) for p in parts), re.S)


def messages(stdout, stderr):
    """What a run reported: keelmark's Error line, and each console or plain line of standard
    error without its time, level and tidewheel's "Tidewheel terminated with error: "."""
    found = [line[len("Error: "):] for line in stdout.splitlines() if line.startswith("Error: ")]
    for line in ANSI.sub("", stderr).splitlines():
        fields = line.split("\t")
        text = fields[2] if len(fields) == 3 else line
        found.append(text.removeprefix("Tidewheel terminated with error: "))
    return found


class Situation:
    """Both emulators made ready for one run of `tool`: keelmark's ORGADMIN user, or tidewheel's
    users and secrets under a customer-managed key; the tool's documented policy in force."""

    def __init__(self, path, tool, world):
        self.path, self.tool = path, tool
        self.aws, self.sf = world
        if tool == "keelmark":
            fresh(world)
        else:
            seed(self.aws, self.sf, customer_key=True)
        self.aws.set_policy(policy(self.aws, tool))

    def without(self, action):
        self.aws.set_policy(policy(self.aws, self.tool, without=action))

    def stored(self, name):
        return json.loads(self.aws.secret(name)["Versions"][-1]["SecretString"])

    def rewrite(self, name, **changes):
        """Stores a new value of the secret `name` with `changes` made to the stored one."""
        self.aws.seed_secret(name, string=json.dumps({**self.stored(name), **changes}))

    def user_admin(self, public_key=None, roles=("SECURITYADMIN",)):
        """Seeds the user-admin Snowflake user anew: the key of its secret unless `public_key`."""
        self.sf.seed_user(USERADMIN, roles=roles,
                          public_key=public_key or self.stored(USERADMIN_SECRET)["publicKey1"])

    def run(self, *args, **variables):
        environment = keelmark_environment if self.tool == "keelmark" else tool_environment
        env = environment(self.aws, self.sf, TZ="UTC", **variables)
        proc = subprocess.run([self.path, *args], env=env, capture_output=True, text=True,
                              timeout=300)
        record(proc.stdout + proc.stderr)
        remember_secrets(self.aws)
        return proc.returncode, proc.stdout, proc.stderr


# ----- the situations ---------------------------------------------------------------------------

def no_credentials(s):
    return s.run(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None)


def role_without_source(s):
    # Beside the emulator's empty config file, in its own scratch folder.
    config = pathlib.Path(s.aws.env()["AWS_CONFIG_FILE"]).with_name("role-config")
    config.write_text("[profile ops]\nrole_arn = arn:aws:iam::111122223333:role/ops\n")
    return s.run(AWS_PROFILE="ops", AWS_CONFIG_FILE=str(config), AWS_ACCESS_KEY_ID=None,
                 AWS_SECRET_ACCESS_KEY=None)


def through_proxy(**behaviour):
    """A run whose Snowflake requests go through a CONNECT proxy (ConnectProxy's `behaviour`);
    with no behaviour, a proxy that is down. AWS is reached directly, past NO_PROXY."""
    def case(s):
        if s.tool == "tidewheel":
            s.rewrite(USERADMIN_SECRET, loginTimeout=3)  # else the login retries for a minute
        if not behaviour:
            return s.run(HTTPS_PROXY=f"http://127.0.0.1:{refused_port()}", NO_PROXY="127.0.0.1")
        with ConnectProxy(**behaviour) as proxy:
            return s.run(HTTPS_PROXY=proxy.url, NO_PROXY="127.0.0.1")
    return case


def unresolvable(s):
    if s.tool == "keelmark":  # past its first AWS call, whose failure ends it with status 1
        return s.run(AWS_ENDPOINT_URL_KMS="https://no-such-host.invalid")
    return s.run(AWS_ENDPOINT_URL="https://no-such-host.invalid")


def slow_snowflake_login(s):
    s.rewrite(USERADMIN_SECRET, loginTimeout=2)
    s.sf.fault(on="login", delay=5, times=5)
    return s.run()


def snowflake_forbidden(s):
    s.sf.fault(on="login", http_status=403, times=20)
    return s.run()


def without(action, existing=False):
    """The policy less `action`; with `existing`, keelmark's key, alias and secret exist."""
    def situation(s):
        if existing:
            key = s.aws.seed_key("Corvane Snowflake KMS Key")
            s.aws.seed_alias("alias/corvane-managed-secret-key", key["KeyId"])
            s.aws.seed_secret("corvane-managed-accountadmin-secret",
                              string='{"account": "brindlecove-acme"}', kms_key_id=key["KeyId"])
        s.without(action)
        return s.run()
    return situation


def no_orgadmin_role(s):
    s.sf.seed_user(ORGADMIN, password=ORGADMIN_PASSWORD, roles=[])
    return s.run()


def account_taken(s):
    s.sf.seed({"accounts": ["ACME"]})
    return s.run()


def admin_secret_of(value, accounts=()):
    """The admin secret holds `value`; the organisation has `accounts` besides the parent."""
    def situation(s):
        s.sf.seed({"accounts": list(accounts)})
        s.aws.seed_secret("corvane-managed-accountadmin-secret", string=value)
        return s.run()
    return situation


def unknown_region(s):
    return s.run("-region", "AWS_NOWHERE_1")


def accounts_not_listed(s):
    s.sf.fault(on="query", nth=2, code="003001", sql_state="42501",
               message="Insufficient privileges to operate on account 'TESTACCOUNT'")
    return s.run()


def slot_not_answered(s):
    name = secret_name(s.aws, READONLY)
    s.rewrite(name, loginTimeout=3)  # else the slot's login retries for minutes
    s.sf.fault(on="login", nth=2, http_status=503, times=100)  # the admin's login is the first
    return s.run()


def public_key_not_its_private_keys(s):
    name = secret_name(s.aws, READONLY)
    s.rewrite(name, publicKey2=s.stored(name)["publicKey1"])
    return s.run()


def interrupted(signo):
    """A run stopped by `signo` while its first secret write is in flight."""
    def case(s):
        hold = s.aws.hold("CreateSecret" if s.tool == "keelmark" else "UpdateSecret")
        environment = keelmark_environment if s.tool == "keelmark" else tool_environment
        proc = subprocess.Popen([s.path], env=environment(s.aws, s.sf, TZ="UTC"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            s.aws.wait_held(hold)
            proc.send_signal(signo)
            s.aws.release(hold)
            stdout, stderr = proc.communicate(timeout=120)
        finally:
            proc.kill()
        record(stdout + stderr)
        remember_secrets(s.aws)
        return proc.returncode, stdout, stderr
    return case


def run_held(s, steps):
    """Runs keelmark and, for each (emulator, hold, signo) of `steps` in turn, waits until the
    hold holds a call, sends `signo` and reads the line it prints, then releases the hold unless
    the next step waits on it too. Returns (status, stdout, stderr)."""
    environment = keelmark_environment if s.tool == "keelmark" else tool_environment
    proc = subprocess.Popen([s.path], env=environment(s.aws, s.sf, TZ="UTC"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    said = ""
    try:
        for i, (emulator, hold, signo) in enumerate(steps):
            emulator.wait_held(hold)
            proc.send_signal(signo)
            if signo != signal.SIGQUIT:
                said += proc.stderr.readline()
            if i + 1 == len(steps) or steps[i + 1][1] != hold:
                emulator.release(hold)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        proc.kill()
        for emulator, hold, _ in steps:
            emulator.release(hold)
    record(stdout + said + stderr)
    remember_secrets(s.aws)
    return proc.returncode, stdout, said + stderr


def interrupted_twice_at(operation):
    """keelmark given two SIGINTs while `operation` (an AWS write, or CREATE ACCOUNT with its
    reply held after it ran and then its abort) is in flight; the second does not end it."""
    def case(s):
        if operation != "CREATE ACCOUNT":
            hold = s.aws.hold(operation)
            # The second signal comes while the call is still held.
            return run_held(s, [(s.aws, hold, signal.SIGINT), (s.aws, hold, signal.SIGINT)])
        reply = s.sf.hold("query", sql_prefix=operation, after=True)
        abort = s.sf.hold("abort")
        return run_held(s, [(s.sf, reply, signal.SIGINT), (s.sf, abort, signal.SIGINT)])
    return case


def interrupted_twice_while_closing(s):
    """keelmark interrupted at SHOW ACCOUNTS, then again while its session's close is held: no
    step of its own is in flight, and the frame's words say what is finishing."""
    listing = s.sf.hold("query", sql_prefix="SHOW ACCOUNTS")
    close = s.sf.hold("close")
    proc = subprocess.Popen([s.path], env=keelmark_environment(s.aws, s.sf, TZ="UTC"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        s.sf.wait_held(listing)
        proc.send_signal(signal.SIGINT)  # no line: nothing is seen through
        s.sf.release(listing)
        s.sf.wait_held(close)
        proc.send_signal(signal.SIGINT)
        said = proc.stderr.readline()
        s.sf.release(close)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        proc.kill()
        s.sf.release(listing)
        s.sf.release(close)
    record(stdout + said + stderr)
    remember_secrets(s.aws)
    return proc.returncode, stdout, said + stderr


def tidewheel_signalled(*signals, at="UpdateSecret"):
    """tidewheel given `signals` while its read-only user's secret write is held (`at`), or its
    first login ("login"): before anything is written."""
    def case(s):
        hold = s.sf.hold("login") if at == "login" else s.aws.hold(at)
        emulator = s.sf if at == "login" else s.aws
        return run_held(s, [(emulator, hold, signo) for signo in signals])
    return case


def forced_stop(s):
    """SIGQUIT while the admin secret's write is held."""
    return run_held(s, [(s.aws, s.aws.hold("CreateSecret"), signal.SIGQUIT)])


def create_account_may_still_complete(s):
    """CREATE ACCOUNT interrupted while held before it ran, its abort dropped: the read-back
    does not list the account, which the statement then makes once released."""
    statement = s.sf.hold("query", sql_prefix="CREATE ACCOUNT")
    s.sf.fault("abort", drop="before", times=100)
    read_back = s.sf.hold("query", sql_prefix="SHOW ACCOUNTS", nth=2)
    proc = subprocess.Popen([s.path], env=keelmark_environment(s.aws, s.sf, TZ="UTC"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        s.sf.wait_held(statement)
        proc.send_signal(signal.SIGINT)
        said = proc.stderr.readline()
        s.sf.wait_held(read_back)
        s.sf.release(read_back)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        proc.kill()
        s.sf.release(read_back)
        s.sf.release(statement)
    record(stdout + said + stderr)
    remember_secrets(s.aws)
    return proc.returncode, stdout, said + stderr


def secret_write_unknown(s):
    """Every attempt of CreateSecret loses its connection, and the read-back is refused."""
    s.aws.fault("CreateSecret", times=None, drop=True)
    s.aws.fault("DescribeSecret", nth=2, error="AccessDeniedException")
    return s.run()


def account_unknown(s):
    """CREATE ACCOUNT interrupted while its reply is held, and the read-back refused."""
    s.sf.fault("query", sql_prefix="SHOW ACCOUNTS", nth=2, code="003001", sql_state="42501")
    return run_held(s, [(s.sf, s.sf.hold("query", sql_prefix="CREATE ACCOUNT", after=True),
                         signal.SIGINT)])


def kms_unanswered(operation, read_back_refused=False):
    """Every attempt of `operation` (CreateKey or CreateAlias) loses its connection before it
    is carried out; with `read_back_refused`, the alias's read-back is refused too."""
    def case(s):
        s.aws.fault(operation, times=None, drop=True)
        if read_back_refused:
            s.aws.fault("ListAliases", nth=2, error="AccessDeniedException")
        return s.run()
    return case


def created_all_the_same(s):
    """keelmark interrupted while CREATE ACCOUNT's reply is held after the account was made."""
    hold = s.sf.hold("query", sql_prefix="CREATE ACCOUNT", after=True)
    proc = subprocess.Popen([s.path], env=keelmark_environment(s.aws, s.sf, TZ="UTC"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        s.sf.wait_held(hold)
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        proc.kill()
        s.sf.release(hold)
    record(stdout + stderr)
    remember_secrets(s.aws)
    return proc.returncode, stdout, stderr


def invalid_account_name(s):
    result = s.run(NEW_ACCOUNT_NAME="acme-dev")
    assert s.aws.calls("GenerateRandom") == [] and s.aws.secret(
        "corvane-managed-accountadmin-secret") is None, "written before the name was checked"
    return result


def user_admin_secret_missing(s):
    s.aws.reset()
    s.aws.set_policy(policy(s.aws, "tidewheel"))
    return s.run()


def user_admin_key(s, pem):
    s.rewrite(USERADMIN_SECRET, privateKey1=pem)
    return s.run()


def pkcs1_key(s):
    return user_admin_key(s, POOL[0].private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption()).decode())


def ec_key(s):
    return user_admin_key(s, ec.generate_private_key(ec.SECP256R1()).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()).decode())


def sts_refuses(s):
    s.aws.fault("GetCallerIdentity", error="ExpiredToken",
                message="The security token included in the request is expired")
    return s.run()


def read_only_secret_missing(s):
    s.aws.reset()
    seed_tidewheel(s.aws, s.sf, keys=iter(POOL).__next__, users=())
    s.aws.set_policy(policy(s.aws, "tidewheel"))
    return s.run()


def admin_secret_missing(s):
    seed(s.aws, s.sf, admin_secret=False, customer_key=True)
    s.aws.set_policy(policy(s.aws, "tidewheel"))
    return s.run()


def user_admin_key_unknown(s):
    s.user_admin(public_key=s.stored(secret_name(s.aws, READONLY))["publicKey1"])
    return s.run()


def read_only_secret(**changes):
    def situation(s):
        s.rewrite(secret_name(s.aws, READONLY), **changes)
        return s.run()
    return situation


def no_securityadmin(s):
    s.user_admin(roles=())
    name = secret_name(s.aws, READONLY)
    versions = s.aws.secret(name)["Versions"]
    result = s.run()
    assert s.aws.secret(name)["Versions"] == versions, "written before the role was taken"
    return result


def read_only_user_unknown_to_snowflake(s, *faults):
    s.sf.reset()
    s.user_admin()
    for fault in faults:
        fault(s)
    return s.run()


# In a rotation of a user whose key 1 logs in: the 3rd login is the new key's (the admin's
# session serves the whole rotation); the 2nd ALTER USER puts Snowflake back after the
# validation failed.
def new_key_refused(s, times=1, *faults):
    s.sf.fault(on="login", nth=3, code="390144", times=times)
    for fault in faults:
        fault(s)
    return s.run()


def unanswered_and_unreadable(s):
    """Every ALTER USER runs and loses its answer, and DESC USER is refused: neither the
    rotation's statement nor the one putting Snowflake back can be settled."""
    s.rewrite(USERADMIN_SECRET, requestTimeout=5)  # each statement gives up after 5 s
    s.sf.fault(on="query", sql_prefix="ALTER USER", drop="after", times=50)
    s.sf.fault(on="query", sql_prefix="DESC USER", code="002003", sql_state="42501", times=50)
    return s.run()


def second_update_fails(s):
    s.aws.fault("UpdateSecret", nth=2, error="AccessDeniedException")  # not one to retry


CASES = {
    "flag provided but not defined: -<flag>": lambda s: s.run("-rotate-now"),
    "unexpected argument: <argument>": lambda s: s.run("-verbose", "true"),
    "... no AWS credentials found; tried ...": no_credentials,
    'cannot open the AWS session: the AWS profile "..." could not be found ...':
        lambda s: s.run(AWS_PROFILE="no-such-profile"),
    "cannot open the AWS session: ...": lambda s: s.run(AWS_RETRY_MODE="fastest"),
    '... invalid AWS region "..."': lambda s: s.run(AWS_REGION="moon-1!"),
    "... has role_arn but no source_profile, credential_source or web_identity_token_file":
        role_without_source,
    "could not get a caller identity ...": lambda s: s.run(AWS_SECRET_ACCESS_KEY="wrong"),
    "NEW_ACCOUNT_NAME argument or environment variable is not set.":
        lambda s: s.run(NEW_ACCOUNT_NAME=None),
    "could not establish dedicated connection to parent organization account: cannot log in to "
    "snowflake account <account> as user <user> with a password: 390100 (08001): Incorrect "
    "username or password was specified.": lambda s: s.run(SNOWFLAKE_CREDENTIAL="not-it"),
    "could not connect to parent organization account: ...": lambda s: s.run(SNOWFLAKE_ACCOUNT=" "),
    "error on generating secure credential: AccessDeniedException: ...":
        without("kms:GenerateRandom"),
    "could not check if kms alias corvane-managed-secret-key already exists: ...":
        without("kms:ListAliases"),
    "could not create kms key corvane-managed-secret-key: error creating kms key: ...":
        without("kms:CreateKey"),
    "could not create kms key corvane-managed-secret-key: error creating alias for kms key: ...":
        without("kms:CreateAlias"),
    "could not check if secret corvane-managed-accountadmin-secret already exists: ...":
        without("secretsmanager:DescribeSecret"),
    "could not update secret corvane-managed-accountadmin-secret: ...":
        without("secretsmanager:UpdateSecret", existing=True),
    "AccessDeniedException: ...": without("secretsmanager:CreateSecret"),
    "invalid SFNewAccountName ...: must be 1 to 255 letters, digits, underscores or dollar "
    "signs, ...": invalid_account_name,
    "could not assume orgadmin role: ...": no_orgadmin_role,
    "account <name> already exists in the organization; the admin secret "
    "corvane-managed-accountadmin-secret was left untouched": account_taken,
    "could not check whether account <name> already exists: ...": accounts_not_listed,
    "the admin secret corvane-managed-accountadmin-secret holds the admin password of account "
    "<name>, which exists in the organization; ...":
        admin_secret_of('{"account": "brindlecove-OTHER", "password": "0ld-Pa55"}', ["OTHER"]),
    "could not read secret corvane-managed-accountadmin-secret to learn which account it holds "
    "the admin password of: ...": without("secretsmanager:GetSecretValue", existing=True),
    "cannot tell which account secret corvane-managed-accountadmin-secret holds the admin "
    "password of: ...": admin_secret_of("0ld-Pa55"),
    "error returned while attempting to run CreateAccount command: ...": unknown_region,
    "unable to retrieve user admin credentials: cannot find secret corvane-useradmin-secret: "
    "ResourceNotFoundException: ...": user_admin_secret_missing,
    "... cannot find secret ...: AccessDeniedException: ...":
        without("secretsmanager:DescribeSecret"),
    "... cannot get snowflake master credentials: cannot read snowflake secrets from arn:...: ...":
        without("secretsmanager:GetSecretValue"),
    "... failed to parse primary private key: ...": pkcs1_key,
    "... failed to parse primary private key into RSA format": ec_key,
    "... both private key and password fields are nil, check credential setup":
        lambda s: user_admin_key(s, ""),
    "unable to access AWS account information: ...": sts_refuses,
    "unable to retrieve corvane read-only user information: ...": read_only_secret_missing,
    "unable to retrieve corvane admin user information: ...": admin_secret_missing,
    "unable to rotate corvane read-only user credentials: cannot log in to snowflake account "
    "<account> as user CORVANE_USERADMIN with key pair SHA256:...: 390144 (08001): JWT token is "
    "invalid.": user_admin_key_unknown,
    "... error in RotateCredentials while retrieving AWS secret: Primary key missing for <secret>":
        read_only_secret(privateKey1CreateTimestamp=""),
    "... error in RotateCredentials while retrieving AWS secret: Both keys missing for <secret>":
        read_only_secret(privateKey1CreateTimestamp="", privateKey2CreateTimestamp=""),
    "... snowflake config information missing for <secret>": read_only_secret(warehouse=""),
    "... snowflake user name in <secret> is not a plain identifier ...":
        read_only_secret(user="corvane readonly"),
    "... error in RotateCredentials while updating AWS secret: could not update the arn:... "
    "secret in UpdateSecret: ...": without("secretsmanager:UpdateSecret"),
    "... could not assume useradmin role: ...": no_securityadmin,
    "... could not set <user> new RSA 1 value: ...": read_only_user_unknown_to_snowflake,
    "... post-rotation key validation failure in RotateCredentials, original keys reverted: "
    "primary KV failure, ...": new_key_refused,
    "...: primary and secondary KV failure": lambda s: new_key_refused(s, 2),
    "... error reverting secret: ...":
        lambda s: read_only_user_unknown_to_snowflake(s, second_update_fails),
    "... error reverting AWS secret after validation failure: ...":
        lambda s: new_key_refused(s, 1, second_update_fails),
    "... error reverting SF secret after validation failure: ...":
        lambda s: new_key_refused(s, 1, lambda s: s.sf.fault(
            on="query", sql_prefix="ALTER USER", nth=2, code="003001", sql_state="42501")),
    "tidewheel: interrupted; seeing through the write in flight and putting back what this run "
    "changed, for at most 60 s": tidewheel_signalled(signal.SIGINT),
    "tidewheel: interrupted; stopping before anything more is written":
        tidewheel_signalled(signal.SIGINT, at="login"),
    "tidewheel: already interrupted; still putting back what this run changed, ...":
        tidewheel_signalled(signal.SIGINT, signal.SIGINT),
    "tidewheel: stopped by SIGQUIT; ...": tidewheel_signalled(signal.SIGQUIT),
    "... error reverting SF secret after snowflake RSA set failure: ...":
        unanswered_and_unreadable,
    "cannot open the AWS session: cannot read CA bundle <file>":
        lambda s: s.run(AWS_CA_BUNDLE="/nonexistent/ca.pem"),
    "... cannot read CA bundle <file>": lambda s: s.run(SSL_CERT_FILE="/nonexistent/ca.pem"),
    "... Could not resolve host: ...": unresolvable,
    "... Operation timed out after ...": slow_snowflake_login,
    "... the proxy <address> (from HTTPS_PROXY) refused the tunnel to ...":
        through_proxy(refuse=403),
    "... cannot connect to the proxy <address> (from HTTPS_PROXY): ...": through_proxy(),
    "... the proxy <address> (from HTTPS_PROXY) did not open the tunnel to ... in time: ...":
        through_proxy(hang=True),
    "... snowflake answered HTTP status 403": snowflake_forbidden,
    "... could not check the keys in <secret>, slot <n>: ...": slot_not_answered,
    "<secret>: the public key of slot <n> is not the one of its private key; the key derived "
    "from the private key is used and written back": public_key_not_its_private_keys,
    "keelmark: interrupted; finishing the KMS key and its alias alias/corvane-managed-secret-key "
    "first, for at most 60 s": interrupted_twice_at("CreateKey"),
    "keelmark: interrupted; finishing the write of the admin secret "
    "corvane-managed-accountadmin-secret first, for at most 60 s":
        interrupted_twice_at("CreateSecret"),
    "keelmark: interrupted; ending CREATE ACCOUNT and asking Snowflake whether the account was "
    "made, for at most 60 s": interrupted_twice_at("CREATE ACCOUNT"),
    "keelmark: already interrupted; still finishing the KMS key and its alias "
    "alias/corvane-managed-secret-key; ...": interrupted_twice_at("CreateKey"),
    "keelmark: already interrupted; still finishing the write of the admin secret "
    "corvane-managed-accountadmin-secret; ...": interrupted_twice_at("CreateSecret"),
    "keelmark: already interrupted; still ending CREATE ACCOUNT and asking Snowflake whether the "
    "account was made; ...": interrupted_twice_at("CREATE ACCOUNT"),
    "keelmark: already interrupted; still finishing what the first signal left in flight; ...":
        interrupted_twice_while_closing,
    "keelmark: stopped by SIGQUIT; ...": forced_stop,
    "... (the write's outcome is unknown: check whether version <id> is the current one of secret "
    "corvane-managed-accountadmin-secret; reading it back failed: ...)": secret_write_unknown,
    "... (whether account <name> was created is unknown: check SHOW ACCOUNTS LIKE '<name>' under "
    "the ORGADMIN role; asking again failed: ...)": account_unknown,
    "... (SHOW ACCOUNTS does not list account <name> yet, but the statement may still complete: "
    "...)": create_account_may_still_complete,
    "... (the KMS key <arn> was made; whether the alias alias/corvane-managed-secret-key names "
    "it is unknown: ...)": kms_unanswered("CreateAlias", read_back_refused=True),
    '... (a KMS key described "Corvane Snowflake KMS Key" may have been made all the same, '
    'without the alias alias/corvane-managed-secret-key; ...)': kms_unanswered("CreateKey"),
    "... (account <name> was created all the same)": created_all_the_same,
    "interrupted by SIGINT; ...": interrupted(signal.SIGINT),
    "interrupted by SIGTERM; ...": interrupted(signal.SIGTERM),
}

# (message, tool) that no case makes, and why.
NOT_MADE = {
    ("... another rotation changed the secret since this one read it: ...", "tidewheel"):
        "needs two runs held at once; tests/test_tidewheel_overlap.py makes it",
    ("... another rotation changed the <secret> secret after this one wrote it; ...",
     "tidewheel"): "as above",
    ("running CreateAccount command returned an empty string", "keelmark"):
        "Snowflake and its emulator answer CREATE ACCOUNT with a JSON row; keelmark's unit "
        "tests feed it an empty one",
    ("error returned while attempting to unmarshall ...", "keelmark"):
        "as above, for a row that is not JSON",
    ("... error in RotateCredentials while creating new keys: failed to create new RSA key: ...",
     "tidewheel"): "needs OpenSSL's key generation to fail; the rotator's unit tests make it",
    ("... Operation timed out after ...", "keelmark"):
        "keelmark's time limits are not settings: a time-out takes minutes; tidewheel's case, "
        "under the secret's loginTimeout, shows the same transport message",
    ("... cannot connect to the proxy <address> (from HTTPS_PROXY): ...", "keelmark"):
        "keelmark retries an unreachable proxy for over a minute; tidewheel's case, under the "
        "secret's loginTimeout, shows the same transport message",
    ("... the proxy <address> (from HTTPS_PROXY) did not open the tunnel to ... in time: ...",
     "keelmark"): "as above",
}

# Cases of behaviour that the tools do not have yet, and what they wait for.
PENDING = {}

ENTRIES = table()


@pytest.fixture(scope="module")
def world():
    with emulated_world() as both:
        yield both


@pytest.mark.parametrize("message,tool,status", ENTRIES,
                         ids=[f"{tool}: {message}" for message, tool, _ in ENTRIES])
def test_the_tool_ends_as_the_row_says(keelmark, tidewheel, world, message, tool, status):
    if (message, tool) in NOT_MADE:
        pytest.skip(NOT_MADE[(message, tool)])
    assert message in CASES, "no case makes this row's message; add one, or say in NOT_MADE why"
    if message in PENDING:
        pytest.skip(PENDING[message])
    path = keelmark if tool == "keelmark" else tidewheel
    code, stdout, stderr = CASES[message](Situation(path, tool, world))
    reported = messages(stdout, stderr)
    assert any(pattern(message).match(m) for m in reported), reported
    assert code == status, reported


def test_every_case_is_a_row_of_the_table():
    listed = {message for message, _, _ in ENTRIES}
    assert set(CASES) - listed == set()
    assert {message for message, _ in NOT_MADE} - listed == set()
