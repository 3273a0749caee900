"""The local AWS emulator answers Debian's AWS CLI and botocore as the real services would:
signed requests, AWS's error shapes, per-region state, faults on demand, state dumps."""
import base64
import concurrent.futures
import datetime
import http.client
import json
import re
import socket
import subprocess
import time
import xml.etree.ElementTree as ET

import botocore.session
import pytest
from botocore import UNSIGNED
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.exceptions import ClientError, ConnectionClosedError

from tests.fakes.aws import iam
from tests.fakes.aws.harness import AwsEmulator

AWS_CLI = "/usr/bin/aws"  # Debian's awscli, whatever else is first on PATH
JSON_TARGETS = {"kms": "TrentService", "secretsmanager": "secretsmanager"}
STS_NS = "{https://sts.amazonaws.com/doc/2011-06-15/}"


def jwt(claims):
    def part(obj):
        return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()
    return f"{part({'alg': 'RS256'})}.{part(claims)}.c2lnbmF0dXJl"


@pytest.fixture(scope="module")
def aws():
    with AwsEmulator(page_size=2) as emulator:
        yield emulator


@pytest.fixture(autouse=True)
def fresh(aws):
    aws.reset()


class Cli:
    """Runs /usr/bin/aws against the emulator with profiles from a temporary folder."""

    def __init__(self, aws, home):
        self.url = aws.url
        (home / "credentials").write_text(
            f"[default]\naws_access_key_id = {aws.access_key}\n"
            f"aws_secret_access_key = {aws.secret_key}\n"
            f"[wrong-secret]\naws_access_key_id = {aws.access_key}\n"
            f"aws_secret_access_key = not-the-secret\n")
        (home / "config").write_text("[default]\nregion = us-east-1\noutput = json\n"
                                     "[profile wrong-secret]\nregion = us-east-1\n")
        self.env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8",
                    "AWS_CONFIG_FILE": str(home / "config"),
                    "AWS_SHARED_CREDENTIALS_FILE": str(home / "credentials"),
                    "AWS_EC2_METADATA_DISABLED": "true", "AWS_PAGER": ""}

    def run(self, *args, **env):
        # AWS CLI 2.9 predates AWS_ENDPOINT_URL, so the endpoint goes on the command line.
        return subprocess.run([AWS_CLI, "--endpoint-url", self.url, "--output", "json", *args],
                              env={**self.env, **env}, capture_output=True, text=True,
                              timeout=120)

    def ok(self, *args, **env):
        done = self.run(*args, **env)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout) if done.stdout.strip() else {}

    def error(self, *args, **env):
        """The AWS error code the CLI reports."""
        done = self.run(*args, **env)
        assert done.returncode != 0, done.stdout
        match = re.search(r"An error occurred \((\w+)\)", done.stderr)
        assert match, done.stderr
        return match.group(1)


@pytest.fixture(scope="module")
def cli(aws, tmp_path_factory):
    return Cli(aws, tmp_path_factory.mktemp("aws-cli"))


def client(aws, service, region=None, retries=1, **creds):
    session = botocore.session.Session()
    return session.create_client(
        service, region_name=region or aws.region, endpoint_url=aws.url,
        aws_access_key_id=creds.get("access_key", aws.access_key),
        aws_secret_access_key=creds.get("secret_key", aws.secret_key),
        aws_session_token=creds.get("token"),
        config=Config(retries={"total_max_attempts": retries, "mode": "standard"}))


def raw(aws, service, operation, body, *, sign=True, access_key=None, secret_key=None,
        scope_service=None, when=None, content_type=None, connection=None):
    """Sends one request signed (at `when`) by botocore's signer; returns status, headers and
    body. STS takes a dict of form parameters, the JSON services a dict or raw bytes."""
    if service == "sts":
        headers = {"Content-Type": content_type or "application/x-www-form-urlencoded"}
        data = "&".join(f"{k}={v}" for k, v in {"Action": operation, **body}.items()).encode()
    else:
        headers = {"Content-Type": content_type or "application/x-amz-json-1.1",
                   "X-Amz-Target": f"{JSON_TARGETS[service]}.{operation}"}
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
    request = AWSRequest("POST", aws.url + "/", data=data, headers=headers)
    if sign:
        signer = SigV4Auth(Credentials(access_key or aws.access_key,
                                       secret_key or aws.secret_key),
                           scope_service or service, aws.region)
        moment = when or datetime.datetime.now(datetime.timezone.utc)
        request.context["timestamp"] = moment.strftime("%Y%m%dT%H%M%SZ")
        signer._modify_request_before_signing(request)
        canonical = signer.canonical_request(request)
        signer._inject_signature_to_request(
            request, signer.signature(signer.string_to_sign(request, canonical), request))
    conn = connection or http.client.HTTPConnection("127.0.0.1", aws.port, timeout=30)
    conn.request("POST", "/", body=data, headers=dict(request.headers))
    response = conn.getresponse()
    payload = response.read()
    if connection is None:
        conn.close()
    return response.status, {k.lower(): v for k, v in response.getheaders()}, payload


def error_of(status_headers_body):
    """(status, code, message) of a JSON or XML error reply."""
    status, headers, body = status_headers_body
    if headers["content-type"] == "text/xml":
        error = ET.fromstring(body).find(f"{STS_NS}Error")
        return status, error.find(f"{STS_NS}Code").text, error.find(f"{STS_NS}Message").text
    doc = json.loads(body)
    return status, doc["__type"], doc.get("message", doc.get("Message"))


# The AWS CLI against every operation ---------------------------------------------------------

def test_cli_sts_identity_and_assumed_roles(aws, cli):
    me = cli.ok("sts", "get-caller-identity")
    assert me["Account"] == aws.account_id and me["Arn"].endswith(":user/emulator")

    role = cli.ok("sts", "assume-role", "--role-arn", "arn:aws:iam::210987654321:role/ops/Admin",
                  "--role-session-name", "ci")
    creds = role["Credentials"]
    assert creds["AccessKeyId"].startswith("ASIA") and creds["SessionToken"]
    as_role = {"AWS_ACCESS_KEY_ID": creds["AccessKeyId"],
               "AWS_SECRET_ACCESS_KEY": creds["SecretAccessKey"],
               "AWS_SESSION_TOKEN": creds["SessionToken"]}
    assert cli.ok("sts", "get-caller-identity", **as_role) == {
        "UserId": role["AssumedRoleUser"]["AssumedRoleId"], "Account": "210987654321",
        "Arn": "arn:aws:sts::210987654321:assumed-role/Admin/ci"}

    web = cli.ok("sts", "assume-role-with-web-identity",
                 "--role-arn", "arn:aws:iam::123456789012:role/Pod",
                 "--role-session-name", "pod", "--web-identity-token",
                 jwt({"sub": "system:serviceaccount:ops:tool", "aud": "sts.amazonaws.com"}))
    assert web["SubjectFromWebIdentityToken"] == "system:serviceaccount:ops:tool"
    web_creds = web["Credentials"]
    sm = client(aws, "secretsmanager", access_key=web_creds["AccessKeyId"],
                secret_key=web_creds["SecretAccessKey"], token=web_creds["SessionToken"])
    with pytest.raises(ClientError, match="ResourceNotFoundException"):
        sm.describe_secret(SecretId="absent")  # signed with the issued credentials: accepted

    aws.expire_credentials()
    assert cli.error("sts", "get-caller-identity", **as_role) == "ExpiredToken"


def test_cli_kms_random_keys_aliases_and_paging(aws, cli):
    random = cli.ok("kms", "generate-random", "--number-of-bytes", "64")
    assert len(base64.b64decode(random["Plaintext"])) == 64

    key = cli.ok("kms", "create-key", "--description", "Corvane Snowflake KMS Key")["KeyMetadata"]
    assert key["Arn"] == f"arn:aws:kms:us-east-1:{aws.account_id}:key/{key['KeyId']}"
    assert (key["Description"], key["KeyState"], key["KeySpec"]) == (
        "Corvane Snowflake KMS Key", "Enabled", "SYMMETRIC_DEFAULT")
    assert cli.ok("kms", "create-alias", "--alias-name", "alias/corvane-managed-secret-key",
                  "--target-key-id", key["Arn"]) == {}
    other = aws.seed_key("other")
    for name in ("alias/a", "alias/b", "alias/c", "alias/d"):
        aws.seed_alias(name, other["KeyId"])

    # Five aliases at two a page: the CLI follows NextMarker over one kept-alive connection.
    listed = cli.ok("kms", "list-aliases")["Aliases"]
    assert [a["AliasName"] for a in listed] == [
        "alias/a", "alias/b", "alias/c", "alias/corvane-managed-secret-key", "alias/d"]
    assert listed[3]["TargetKeyId"] == key["KeyId"]
    pages = aws.calls("ListAliases")
    assert len(pages) == 3 and len({c["connection"] for c in pages}) == 1
    assert "Marker" not in pages[0]["members"]
    first = cli.ok("kms", "list-aliases", "--no-paginate")
    assert first["Truncated"] is True and len(first["Aliases"]) == 2
    assert pages[1]["members"]["Marker"] == first["NextMarker"]


def test_cli_secrets_manager_create_update_describe_get(aws, cli):
    key = aws.seed_key()
    token = "11111111-2222-3333-4444-555555555555"
    created = cli.ok("secretsmanager", "create-secret", "--name", "corvane-app-secret",
                     "--description", "first", "--kms-key-id", key["KeyId"],
                     "--secret-string", '{"v":1}', "--client-request-token", token)
    assert re.fullmatch(rf"arn:aws:secretsmanager:us-east-1:{aws.account_id}:"
                        r"secret:corvane-app-secret-[A-Za-z0-9]{6}", created["ARN"])
    assert created["VersionId"] == token

    updated = cli.ok("secretsmanager", "update-secret", "--secret-id", "corvane-app-secret",
                     "--description", "second", "--kms-key-id", key["Arn"],
                     "--secret-string", '{"v":2}')
    assert updated["ARN"] == created["ARN"] and updated["VersionId"] != token

    described = cli.ok("secretsmanager", "describe-secret", "--secret-id", "corvane-app-secret")
    assert (described["Name"], described["Description"], described["KmsKeyId"]) == (
        "corvane-app-secret", "second", key["Arn"])
    assert described["VersionIdsToStages"] == {token: ["AWSPREVIOUS"],
                                               updated["VersionId"]: ["AWSCURRENT"]}

    value = cli.ok("secretsmanager", "get-secret-value", "--secret-id", created["ARN"])
    assert (value["SecretString"], value["VersionStages"]) == ('{"v":2}', ["AWSCURRENT"])

    dumped = aws.secret("corvane-app-secret")
    assert [(v["VersionId"], v["VersionStages"], v["SecretString"]) for v in dumped["Versions"]] \
        == [(token, ["AWSPREVIOUS"], '{"v":1}'), (updated["VersionId"], ["AWSCURRENT"], '{"v":2}')]
    assert aws.calls("UpdateSecret")[0]["members"]["SecretString"] == '{"v":2}'


def test_cli_sees_the_region_of_its_credential_scope(aws, cli):
    blob = bytes(range(256))
    arn = aws.seed_secret("binary-secret", binary=blob, region="eu-west-1")["ARN"]
    value = cli.ok("secretsmanager", "get-secret-value", "--secret-id", arn,
                   "--region", "eu-west-1")
    assert base64.b64decode(value["SecretBinary"]) == blob and "SecretString" not in value
    assert cli.error("secretsmanager", "describe-secret",
                     "--secret-id", "binary-secret") == "ResourceNotFoundException"


def test_cli_with_a_wrong_secret_key_is_refused(cli):
    assert cli.error("sts", "get-caller-identity",
                     "--profile", "wrong-secret") == "SignatureDoesNotMatch"
    assert cli.error("secretsmanager", "describe-secret", "--secret-id", "x",
                     "--profile", "wrong-secret") == "InvalidSignatureException"


# Authentication and request checks, in AWS's own reply shapes -------------------------------

def test_authentication_failures_answer_as_aws(aws):
    old = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=20)
    cases = [
        ("kms", dict(secret_key="wrong"), 400, "InvalidSignatureException", "does not match"),
        ("kms", dict(access_key="AKIAUNKNOWN"), 400, "UnrecognizedClientException", "invalid"),
        ("kms", dict(sign=False), 400, "MissingAuthenticationTokenException", "Missing"),
        ("kms", dict(when=old), 400, "InvalidSignatureException", "Signature expired"),
        ("kms", dict(scope_service="secretsmanager"), 400, "InvalidSignatureException",
         "scoped to correct service: 'kms'"),
        ("sts", dict(secret_key="wrong"), 403, "SignatureDoesNotMatch", "does not match"),
        ("sts", dict(access_key="AKIAUNKNOWN"), 403, "InvalidClientTokenId", "invalid"),
        ("sts", dict(sign=False), 403, "MissingAuthenticationToken", "Missing"),
    ]
    for service, how, status, code, text in cases:
        op, body = (("GetCallerIdentity", {"Version": "2011-06-15"}) if service == "sts"
                    else ("GenerateRandom", {"NumberOfBytes": 8}))
        reply = raw(aws, service, op, body, **how)
        got = error_of(reply)
        assert got[:2] == (status, code), (service, how, got)
        assert text in got[2], (service, how, got)
        assert re.fullmatch(r"[0-9a-f-]{36}", reply[1]["x-amzn-requestid"])
        if service == "kms":
            assert reply[1]["x-amzn-errortype"].startswith(code + ":")


def test_a_moved_clock_refuses_our_time_and_dates_replies_with_its_own(aws):
    aws.set_clock(-3600)
    status, code, message = error_of(raw(aws, "sts", "GetCallerIdentity", {"Version": "2011-06-15"}))
    assert (status, code) == (403, "SignatureDoesNotMatch") and "Signature not yet current" in message
    an_hour_ago = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1)
    reply = raw(aws, "kms", "GenerateRandom", {"NumberOfBytes": 8}, when=an_hour_ago)
    assert reply[0] == 200
    date = datetime.datetime.strptime(reply[1]["date"], "%a, %d %b %Y %H:%M:%S GMT")
    assert abs(date.replace(tzinfo=datetime.timezone.utc) - an_hour_ago) < datetime.timedelta(minutes=1)
    aws.reset()
    assert raw(aws, "kms", "GenerateRandom", {"NumberOfBytes": 8})[0] == 200


def test_sso_oidc_and_the_portal_answer_botocore(aws):
    aws.seed_sso("client-1", "client-secret-1", "refresh-1")
    session = botocore.session.Session()
    unsigned = Config(signature_version=UNSIGNED, retries={"total_max_attempts": 1})
    oidc = session.create_client("sso-oidc", region_name=aws.region, endpoint_url=aws.url,
                                 config=unsigned)
    token = oidc.create_token(grantType="refresh_token", clientId="client-1",
                              clientSecret="client-secret-1", refreshToken="refresh-1")
    assert token["expiresIn"] == 28800 and token["tokenType"] == "Bearer"
    for bad in (dict(refreshToken="refresh-1"),  # used up by the renewal
                dict(refreshToken=token["refreshToken"], clientSecret="wrong")):
        with pytest.raises(ClientError) as refused:
            oidc.create_token(**{"grantType": "refresh_token", "clientId": "client-1",
                                 "clientSecret": "client-secret-1", **bad})
        assert refused.value.response["Error"]["Code"] in ("InvalidGrantException",
                                                           "InvalidClientException")

    portal = session.create_client("sso", region_name=aws.region, endpoint_url=aws.url,
                                   config=unsigned)
    role = portal.get_role_credentials(roleName="Ops", accountId="123456789012",
                                       accessToken=token["accessToken"])["roleCredentials"]
    sts = client(aws, "sts", access_key=role["accessKeyId"], secret_key=role["secretAccessKey"],
                 token=role["sessionToken"])
    assert sts.get_caller_identity()["Account"] == "123456789012"
    with pytest.raises(ClientError) as unknown:
        portal.get_role_credentials(roleName="Ops", accountId="123456789012", accessToken="nope")
    assert unknown.value.response["Error"]["Code"] == "UnauthorizedException"
    assert [c["operation"] for c in aws.calls()] == ["CreateToken"] * 3 + [
        "GetRoleCredentials", "GetCallerIdentity", "GetRoleCredentials"]


def test_temporary_credentials_need_their_session_token(aws):
    sts = client(aws, "sts")
    creds = sts.assume_role(RoleArn="arn:aws:iam::123456789012:role/R",
                            RoleSessionName="s1")["Credentials"]
    kms = client(aws, "kms", access_key=creds["AccessKeyId"],
                 secret_key=creds["SecretAccessKey"])
    with pytest.raises(ClientError) as refused:
        kms.generate_random(NumberOfBytes=8)
    assert refused.value.response["Error"]["Code"] == "UnrecognizedClientException"


def test_malformed_requests_are_refused(aws):
    cases = [
        ("secretsmanager", "DescribeSecret", {}, 400, "ValidationException",
         "Value null at 'secretId' failed to satisfy constraint: Member must not be null"),
        ("kms", "GenerateRandom", {"NumberOfBytes": 2000}, 400, "ValidationException",
         "Member must have value less than or equal to 1024"),
        ("kms", "GenerateRandom", {"NumberOfBytes": "64"}, 400, "SerializationException", ""),
        ("kms", "CreateKey", {"Descripton": "typo"}, 400, "SerializationException",
         "Descripton"),
        ("kms", "CreateKey", b"{not json", 400, "SerializationException", ""),
        ("kms", "CreateKey", {"KeyUsage": "SIGN"}, 400, "ValidationException", "enum value"),
        ("kms", "DeleteEverything", {}, 400, "UnknownOperationException", ""),
        ("kms", "Encrypt", {}, 400, "UnknownOperationException", "does not implement"),
        ("sts", "GetCallerIdentity", {"Version": "2010-01-01"}, 400, "InvalidAction",
         "for version 2010-01-01"),
        ("sts", "AssumeRole", {"Version": "2011-06-15", "RoleArn": "arn:aws:iam::1:role/x1234"},
         400, "ValidationError", "at 'roleSessionName'"),
        ("sts", "GetCallerIdentity", {"Version": "2011-06-15", "Extra": "1"}, 400,
         "ValidationError", "Extra"),
    ]
    for service, op, body, status, code, text in cases:
        got = error_of(raw(aws, service, op, body))
        assert got[:2] == (status, code) and text in got[2], (op, body, got)
    wrong_type = raw(aws, "kms", "GenerateRandom", {"NumberOfBytes": 8},
                     content_type="application/json")
    assert error_of(wrong_type)[:2] == (400, "UnknownOperationException")
    assert [c["error"] for c in aws.calls()][-1] == "UnknownOperationException"


# Service semantics through botocore -------------------------------------------------------------

def test_kms_alias_rules(aws):
    kms = client(aws, "kms")
    key = aws.seed_key()
    kms.create_alias(AliasName="alias/taken", TargetKeyId=key["KeyId"])
    cases = [
        ("no-prefix", key["KeyId"], "InvalidAliasNameException"),
        ("alias/aws/reserved", key["KeyId"], "InvalidAliasNameException"),
        ("alias/taken", key["KeyId"], "AlreadyExistsException"),
        ("alias/nowhere", "0badc0de-0000-0000-0000-000000000000", "NotFoundException"),
        ("alias/other-region", key["Arn"].replace("us-east-1", "eu-west-1"), "NotFoundException"),
        ("alias/to-alias", "alias/taken", "ValidationException"),
        ("alias/bad chars", key["KeyId"], "ValidationException"),
    ]
    for name, target, code in cases:
        with pytest.raises(ClientError) as failed:
            kms.create_alias(AliasName=name, TargetKeyId=target)
        assert failed.value.response["Error"]["Code"] == code, name
    aws.seed_alias("alias/aws/secretsmanager")  # AWS-managed: no target
    entries = {a["AliasName"]: a for a in kms.list_aliases(Limit=10)["Aliases"]}
    assert "TargetKeyId" not in entries["alias/aws/secretsmanager"]
    aws.set_page_size(1)
    page = kms.list_aliases()
    assert [a["AliasName"] for a in page["Aliases"]] == ["alias/aws/secretsmanager"]
    assert page["Truncated"] and kms.list_aliases(Marker=page["NextMarker"])["Truncated"] is False
    assert kms.list_aliases(KeyId=key["Arn"])["Aliases"][0]["AliasName"] == "alias/taken"


def test_secret_versions_tokens_and_keys(aws):
    sm = client(aws, "secretsmanager")
    key = aws.seed_key()
    aws.seed_alias("alias/app", key["KeyId"])
    token = "a" * 32
    sm.create_secret(Name="s", SecretString="one", KmsKeyId="alias/app")
    first = sm.update_secret(SecretId="s", SecretString="two", ClientRequestToken=token)
    # A retry with the same token and value is a no-op; with another value it is refused.
    again = sm.update_secret(SecretId="s", SecretString="two", ClientRequestToken=token)
    assert again["VersionId"] == first["VersionId"] == token
    assert len(aws.secret("s")["Versions"]) == 2
    cases = [
        (lambda: sm.update_secret(SecretId="s", SecretString="three", ClientRequestToken=token),
         "ResourceExistsException"),
        (lambda: sm.create_secret(Name="s", SecretString="x"), "ResourceExistsException"),
        (lambda: sm.create_secret(Name="t", SecretString="x", KmsKeyId="alias/none"),
         "EncryptionFailure"),
        (lambda: sm.create_secret(Name="bad name", SecretString="x"), "ValidationException"),
        (lambda: sm.create_secret(Name="u", SecretString="x", SecretBinary=b"x"),
         "InvalidParameterException"),
        (lambda: sm.get_secret_value(SecretId="s", VersionStage="AWSPENDING"),
         "ResourceNotFoundException"),
        (lambda: client(aws, "secretsmanager", "eu-west-1").describe_secret(SecretId="s"),
         "ResourceNotFoundException"),
    ]
    for call, code in cases:
        with pytest.raises(ClientError) as failed:
            call()
        assert failed.value.response["Error"]["Code"] == code
        assert failed.value.response["Error"]["Message"]
    assert sm.get_secret_value(SecretId="s", VersionStage="AWSPREVIOUS")["SecretString"] == "one"
    # An operator's rollback: AWSCURRENT back to the version before, which AWSPREVIOUS leaves.
    one = sm.get_secret_value(SecretId="s", VersionStage="AWSPREVIOUS")["VersionId"]
    for wrong in ({}, {"RemoveFromVersionId": one}):
        with pytest.raises(ClientError) as refused:
            sm.update_secret_version_stage(SecretId="s", VersionStage="AWSCURRENT",
                                           MoveToVersionId=one, **wrong)
        assert refused.value.response["Error"]["Code"] == "InvalidParameterException"
    sm.update_secret_version_stage(SecretId="s", VersionStage="AWSCURRENT", MoveToVersionId=one,
                                   RemoveFromVersionId=token)
    now = sm.get_secret_value(SecretId="s")
    assert (now["VersionId"], now["SecretString"]) == (one, "one")
    assert sm.describe_secret(SecretId="s")["VersionIdsToStages"] == {
        one: ["AWSCURRENT"], token: ["AWSPREVIOUS"]}
    sm.update_secret_version_stage(SecretId="s", VersionStage="AWSCURRENT",
                                   MoveToVersionId=token, RemoveFromVersionId=one)
    sm.update_secret(SecretId="s", KmsKeyId="")  # back to the default key
    assert "KmsKeyId" not in sm.describe_secret(SecretId="s")
    partial_arn = aws.secret("s")["ARN"][:-7]
    assert sm.describe_secret(SecretId=partial_arn)["Name"] == "s"


# IAM policies ------------------------------------------------------------------------------------

KEY_ARN = "arn:aws:kms:us-east-1:123456789012:key/1234abcd-12ab-34cd-56ef-1234567890ab"
SECRET_ARN = "arn:aws:secretsmanager:us-east-1:123456789012:secret:app-a1b2c3"
OTHER_KEY_ARN = KEY_ARN.replace("123456789012", "999999999999")
VIA_SM = {"kms:ViaService": "secretsmanager.us-east-1.amazonaws.com",
          "kms:EncryptionContext:SecretARN": SECRET_ARN}


def statement(effect="Allow", action="kms:*", resource="*", **more):
    return {"Effect": effect, "Action": action, "Resource": resource, **more}


def test_policy_decisions_follow_iam_rules():
    any_region_key = "arn:aws:kms:*:123456789012:key/*"
    cases = [
        # (name, statements, action, resource, context, decision)
        ("nothing granted", [], "kms:CreateKey", "*", {}, iam.IMPLICIT_DENY),
        ("action names ignore case", [statement(action="KMS:createkey")], "kms:CreateKey",
         "*", {}, iam.ALLOW),
        ("action wildcard", [statement(action="kms:Generate*")], "kms:GenerateRandom", "*", {},
         iam.ALLOW),
        ("other service", [statement(action="kms:*")], "secretsmanager:DescribeSecret",
         SECRET_ARN, {}, iam.IMPLICIT_DENY),
        ("NotAction grants the rest", [statement(action=None, NotAction="kms:CreateKey")],
         "kms:ListAliases", "*", {}, iam.ALLOW),
        ("NotAction leaves its own out", [statement(action=None, NotAction="kms:Create*")],
         "kms:CreateKey", "*", {}, iam.IMPLICIT_DENY),
        ("explicit deny wins", [statement(), statement("Deny", "kms:CreateAlias")],
         "kms:CreateAlias", KEY_ARN, {}, iam.EXPLICIT_DENY),
        ("deny elsewhere leaves the allow", [statement(), statement("Deny", "kms:CreateAlias")],
         "kms:CreateKey", "*", {}, iam.ALLOW),
        ("region wildcard", [statement(resource=any_region_key)], "kms:Decrypt", KEY_ARN, {},
         iam.ALLOW),
        ("an ARN short of a field matches nothing", [statement(resource="arn:aws:kms:*:key/*")],
         "kms:Decrypt", KEY_ARN, {}, iam.IMPLICIT_DENY),
        ("resources keep their case", [statement(resource=KEY_ARN.upper())], "kms:Decrypt",
         KEY_ARN, {}, iam.IMPLICIT_DENY),
        ("? is the random suffix", [statement(action="secretsmanager:*",
                                              resource=SECRET_ARN[:-6] + "??????")],
         "secretsmanager:GetSecretValue", SECRET_ARN, {}, iam.ALLOW),
        ("? is one character each", [statement(action="secretsmanager:*",
                                               resource=SECRET_ARN[:-6] + "??????")],
         "secretsmanager:GetSecretValue", SECRET_ARN + "x", {}, iam.IMPLICIT_DENY),
        ("StringLike any of the values", [statement(Condition={"StringLike": {
            "kms:ViaService": ["s3.*.amazonaws.com", "secretsmanager.*.amazonaws.com"]}})],
         "kms:Decrypt", KEY_ARN, VIA_SM, iam.ALLOW),
        ("condition keys ignore case", [statement(Condition={"StringEquals": {
            "KMS:VIASERVICE": "secretsmanager.us-east-1.amazonaws.com"}})],
         "kms:Decrypt", KEY_ARN, VIA_SM, iam.ALLOW),
        ("StringEquals takes no wildcard", [statement(Condition={"StringEquals": {
            "kms:ViaService": "secretsmanager.*.amazonaws.com"}})],
         "kms:Decrypt", KEY_ARN, VIA_SM, iam.IMPLICIT_DENY),
        ("every key must hold", [statement(Condition={"StringLike": {
            "kms:ViaService": "secretsmanager.*.amazonaws.com",
            "kms:EncryptionContext:SecretARN": SECRET_ARN[:-6] + "?????"}})],
         "kms:Decrypt", KEY_ARN, VIA_SM, iam.IMPLICIT_DENY),
        ("a key the request lacks fails", [statement(Condition={"StringLike": {
            "kms:ViaService": "*"}})], "kms:Decrypt", KEY_ARN, {}, iam.IMPLICIT_DENY),
        ("...IfExists holds for a key the request lacks", [statement(Condition={
            "ArnLikeIfExists": {"secretsmanager:KmsKeyArn": any_region_key}})],
         "kms:Decrypt", KEY_ARN, {}, iam.ALLOW),
        ("...IfExists still tests a key the request has", [statement(Condition={
            "ArnLikeIfExists": {"secretsmanager:KmsKeyArn": any_region_key}})],
         "kms:Decrypt", KEY_ARN, {"secretsmanager:KmsKeyArn": OTHER_KEY_ARN}, iam.IMPLICIT_DENY),
        ("ArnLike matches field by field", [statement(Condition={"ArnLike": {
            "secretsmanager:KmsKeyArn": any_region_key}})],
         "kms:Decrypt", KEY_ARN, {"secretsmanager:KmsKeyArn": KEY_ARN}, iam.ALLOW),
        ("ArnLike: a wildcard stays in its field", [statement(Condition={"ArnLike": {
            "secretsmanager:KmsKeyArn": "arn:aws:kms:*:key/*"}})],
         "kms:Decrypt", KEY_ARN, {"secretsmanager:KmsKeyArn": KEY_ARN}, iam.IMPLICIT_DENY),
        ("Bool false", [statement(Condition={"Bool": {"kms:MultiRegion": "false"}})],
         "kms:CreateKey", "*", {"kms:MultiRegion": False}, iam.ALLOW),
        ("Bool false refuses true", [statement(Condition={"Bool": {"kms:MultiRegion": "false"}})],
         "kms:CreateKey", "*", {"kms:MultiRegion": True}, iam.IMPLICIT_DENY),
    ]
    for name, statements, action, resource, context, decision in cases:
        statements = [{k: v for k, v in s.items() if v is not None} for s in statements]
        policy = iam.Policy({"Version": "2012-10-17", "Statement": statements})
        assert policy.decide(action, resource, context) == decision, name


def test_a_policy_is_enforced_with_aws_refusals(aws):
    key = aws.seed_key()
    aws.seed_alias("alias/app", key["KeyId"])
    arn = aws.seed_secret("app", string="v", kms_key_id=key["Arn"])["ARN"]
    aws.seed_secret("other", string="w", kms_key_id=key["Arn"])
    kms, sm = client(aws, "kms"), client(aws, "secretsmanager")
    aws.set_policy(json.dumps({"Version": "2012-10-17", "Statement": [
        statement(action=["kms:CreateKey", "kms:ListAliases"]),
        statement(action="kms:CreateAlias", resource="arn:aws:kms:*:*:alias/new"),
        statement(action="secretsmanager:*", resource="arn:aws:secretsmanager:*:*:secret:*"),
        statement("Deny", "secretsmanager:UpdateSecret",
                  "arn:aws:secretsmanager:*:*:secret:other-??????"),
        statement(action=["kms:Decrypt", "kms:GenerateDataKey"], resource="*", Condition={
            "StringLike": {"kms:ViaService": "secretsmanager.*.amazonaws.com",
                           "kms:EncryptionContext:SecretARN": arn}}),
    ]}))
    user = "arn:aws:iam::123456789012:user/emulator"
    kms.create_key(Description="granted")
    assert sm.get_secret_value(SecretId="app")["SecretString"] == "v"
    sm.update_secret(SecretId="app", SecretString="v2")
    cases = [
        (lambda: kms.generate_random(NumberOfBytes=8),
         f"User: {user} is not authorized to perform: kms:GenerateRandom on resource: * "
         "because no identity-based policy allows the kms:GenerateRandom action"),
        # The alias is granted, the key it would name is not.
        (lambda: kms.create_alias(AliasName="alias/new", TargetKeyId=key["KeyId"]),
         f"User: {user} is not authorized to perform: kms:CreateAlias on resource: "
         f"{key['Arn']} because no identity-based policy allows the kms:CreateAlias action"),
        (lambda: sm.update_secret(SecretId="other", Description="d"),
         f"User: {user} is not authorized to perform: secretsmanager:UpdateSecret on "
         f"resource: {aws.secret('other')['ARN']} with an explicit deny in an identity-based "
         "policy"),
        # KMS through Secrets Manager: granted for one secret's encryption context only.
        (lambda: sm.get_secret_value(SecretId="other"), "Access to KMS is not allowed"),
        (lambda: sm.create_secret(Name="new", SecretString="x", KmsKeyId="alias/app"),
         "Access to KMS is not allowed"),
    ]
    for call, message in cases:
        with pytest.raises(ClientError) as denied:
            call()
        assert denied.value.response["Error"] == {"Code": "AccessDeniedException",
                                                  "Message": message}
        assert denied.value.response["ResponseMetadata"]["HTTPStatusCode"] == 400
    assert [v["SecretString"] for v in aws.secret("app")["Versions"]] == ["v", "v2"]
    assert aws.secret("new") is None and len(aws.secret("other")["Versions"]) == 1
    with pytest.raises(RuntimeError, match="no condition"):
        aws.set_policy({"Statement": [statement(Condition={"IpAddress": {}})]})

    aws.set_policy(None)
    assert kms.generate_random(NumberOfBytes=8)["Plaintext"]


# Faults, dump and connection counts -------------------------------------------------------------

def test_injected_errors_and_raw_bodies(aws):
    aws.seed_secret("s", string="v")
    sm = client(aws, "secretsmanager")
    aws.fault("DescribeSecret", nth=2, error="ThrottlingException", message="Rate exceeded")
    aws.fault("GetSecretValue", body="<html>busy</html>", status=503, times=None)
    sm.describe_secret(SecretId="s")
    with pytest.raises(ClientError) as throttled:
        sm.describe_secret(SecretId="s")
    assert throttled.value.response["Error"] == {"Code": "ThrottlingException",
                                                 "Message": "Rate exceeded"}
    sm.describe_secret(SecretId="s")  # only the second call was struck
    for _ in range(2):
        with pytest.raises(ClientError) as busy:
            sm.get_secret_value(SecretId="s")
        assert busy.value.response["ResponseMetadata"]["HTTPStatusCode"] == 503
    aws.fault("GetCallerIdentity", error="InternalFailure")
    status, code, _ = error_of(raw(aws, "sts", "GetCallerIdentity", {"Version": "2011-06-15"}))
    assert (status, code) == (500, "InternalFailure")
    assert [c["fault"] for c in aws.calls("DescribeSecret")] == [None, [1], None]


def test_delays_and_dropped_connections(aws, cli):
    aws.seed_secret("s", string="v")
    aws.fault("GetSecretValue", delay=0.5)
    sm = client(aws, "secretsmanager")
    started = time.monotonic()
    assert sm.get_secret_value(SecretId="s")["SecretString"] == "v"
    assert time.monotonic() - started >= 0.5

    aws.fault("DescribeSecret", drop=True)
    with pytest.raises(ConnectionClosedError):
        sm.describe_secret(SecretId="s")

    # The update takes effect, then its reply is lost; the CLI's retry reuses its token.
    aws.fault("UpdateSecret", drop=True, after=True)
    cli.ok("secretsmanager", "update-secret", "--secret-id", "s", "--secret-string", "w")
    updates = aws.calls("UpdateSecret")
    assert [c["status"] for c in updates] == ["dropped", 200]
    assert len({c["members"]["ClientRequestToken"] for c in updates}) == 1
    assert [v["SecretString"] for v in aws.secret("s")["Versions"]] == ["v", "w"]


def test_state_dump_and_keep_alive_counts(aws):
    key = aws.seed_key("k", key_id="1234abcd-12ab-34cd-56ef-1234567890ab")
    aws.seed_alias("alias/k", key["KeyId"])
    aws.seed_secret("s", string="v", kms_key_id=key["Arn"], description="d", arn_suffix="a1b2c3")
    conn = http.client.HTTPConnection("127.0.0.1", aws.port, timeout=30)
    for service, op, body in [("sts", "GetCallerIdentity", {"Version": "2011-06-15"}),
                              ("kms", "ListAliases", {}),
                              ("secretsmanager", "GetSecretValue", {"SecretId": "s"}),
                              ("secretsmanager", "DescribeSecret", {"SecretId": "s"})]:
        assert raw(aws, service, op, body, connection=conn)[0] == 200
    conn.close()
    assert raw(aws, "kms", "GenerateRandom", {"NumberOfBytes": 1})[0] == 200

    counts = aws.connections()
    assert (counts["total"], counts["by_service"]) == (
        2, {"sts": 1, "kms": 2, "secretsmanager": 1})
    state = aws.state()
    region = state["regions"]["us-east-1"]
    assert region["keys"][0]["Arn"] == key["Arn"]
    assert region["aliases"] == [{**region["aliases"][0], "AliasName": "alias/k",
                                  "TargetKeyId": key["KeyId"]}]
    secret = region["secrets"][0]
    assert secret["ARN"].endswith(":secret:s-a1b2c3") and secret["KmsKeyId"] == key["Arn"]
    assert secret["Versions"][0]["SecretString"] == "v"
    calls = [(c["operation"], c["members"], c["connection"]) for c in state["calls"]]
    assert calls[2] == ("GetSecretValue", {"SecretId": "s"}, calls[0][2])
    assert calls[4][2] != calls[0][2]


# Holds -------------------------------------------------------------------------------------------

def until(condition, timeout=30):
    """Waits for something the emulator does once a released call has run."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.05)


def test_held_calls_wait_in_flight_and_take_effect_together_on_release(aws):
    aws.seed_secret("s", string="v0")
    hold = aws.hold("UpdateSecret", nth=2, times=2)
    client(aws, "secretsmanager").update_secret(SecretId="s", SecretString="v1")  # not caught
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        runs = [pool.submit(client(aws, "secretsmanager").update_secret, SecretId="s",
                            SecretString=value) for value in ("v2", "v3")]
        assert aws.wait_held(hold, count=2)["held"] == 2
        # Neither has taken effect, and other calls and the controls go on meanwhile.
        assert [v["SecretString"] for v in aws.secret("s")["Versions"]] == ["v0", "v1"]
        assert client(aws, "secretsmanager").get_secret_value(SecretId="s")["SecretString"] == "v1"
        aws.release(hold)
        versions = {run.result(30)["VersionId"] for run in runs}
    assert {v["VersionId"] for v in aws.secret("s")["Versions"][2:]} == versions
    assert [c["hold"] for c in aws.calls("UpdateSecret")] == [None, hold, hold]
    client(aws, "secretsmanager").update_secret(SecretId="s", SecretString="v4")  # not caught


def test_a_held_call_whose_client_left_still_takes_effect(aws):
    aws.seed_secret("s", string="v0")
    hold = aws.hold("UpdateSecret")
    conn = http.client.HTTPConnection("127.0.0.1", aws.port, timeout=30)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        run = pool.submit(raw, aws, "secretsmanager", "UpdateSecret",
                          {"SecretId": "s", "SecretString": "v1", "ClientRequestToken": "t" * 32},
                          connection=conn)
        aws.wait_held(hold)
        conn.sock.shutdown(socket.SHUT_RDWR)
        aws.release(hold)
        with pytest.raises((http.client.HTTPException, OSError)):
            run.result(30)
    until(lambda: aws.calls("UpdateSecret"))
    assert [v["SecretString"] for v in aws.secret("s")["Versions"]] == ["v0", "v1"]
    assert client(aws, "secretsmanager").describe_secret(SecretId="s")["Name"] == "s"


def test_waiting_for_a_hold_times_out_and_reset_releases_it(aws):
    aws.seed_secret("s", string="v0")
    hold = aws.hold("DescribeSecret")
    with pytest.raises(TimeoutError, match="0 of 1 requests held"):
        aws.wait_held(hold, timeout=0.2)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        run = pool.submit(client(aws, "secretsmanager").describe_secret, SecretId="s")
        aws.wait_held(hold)
        aws.reset()
        with pytest.raises(ClientError, match="ResourceNotFoundException"):
            run.result(30)  # let go, it runs against the emptied state
    with pytest.raises(RuntimeError, match="no hold"):
        aws.release(hold)
