"""The Snowflake emulator is held to the service: the official Node.js driver logs in and queries
through it, and small raw requests check that it refuses what the service refuses."""
import base64
import concurrent.futures
import gzip
import hashlib
import http.client
import json
import os
import pathlib
import re
import socket
import ssl
import subprocess
import time

import jwt
import pytest

from tests.fakes.snowflake.fixtures import emulator, keys  # noqa: F401 (fixtures)
from tests.fakes.snowflake.harness import (ControlError, SnowflakeEmulator, private_key_pem,
                                           public_key_b64)

NODE_DIR = pathlib.Path(__file__).resolve().parent / "fakes" / "snowflake" / "node"
ACCOUNT = "TESTACCOUNT"


@pytest.fixture
def sf(emulator):
    emulator.reset()
    return emulator



def fingerprint(key) -> str:
    der = base64.b64decode(public_key_b64(key))
    return "SHA256:" + base64.b64encode(hashlib.sha256(der).digest()).decode()


def make_jwt(key, user="ROTATOR", account=ACCOUNT, lifetime=60, iat=None, fp_key=None,
             algorithm="RS256", scale=1):
    now = int(time.time()) if iat is None else iat
    sub = f"{account}.{user}"
    claims = {"iss": f"{sub}.{fingerprint(fp_key or key)}", "sub": sub,
              "iat": now * scale, "exp": (now + lifetime) * scale}
    return jwt.encode(claims, private_key_pem(key) if algorithm == "RS256" else "secret", algorithm=algorithm)


class Client:
    """One keep-alive connection to the emulator, speaking the service's JSON envelopes."""

    def __init__(self, sf, app_id="TestClient"):
        if sf.protocol == "https":
            ctx = ssl.create_default_context(cafile=sf.ca_file)
            self.conn = http.client.HTTPSConnection(sf.host, sf.port, context=ctx, timeout=30)
        else:
            self.conn = http.client.HTTPConnection(sf.host, sf.port, timeout=30)
        self.app_id = app_id
        self.token = self.master = None

    def call(self, method, path, body=None, token=None, raw=None, headers=()):
        hdrs = {"Content-Type": "application/json", "Accept": "application/snowflake",
                **dict(headers)}
        if token:
            hdrs["Authorization"] = f'Snowflake Token="{token}"'
        payload = raw if raw is not None else (None if body is None else json.dumps(body))
        self.conn.request(method, path, body=payload, headers=hdrs)
        resp = self.conn.getresponse()
        text = resp.read()
        return resp.status, json.loads(text)

    def login(self, user="ROTATOR", password=None, token=None, account=ACCOUNT, query="",
              session_parameters=None):
        data = {"ACCOUNT_NAME": account, "LOGIN_NAME": user, "CLIENT_APP_ID": self.app_id,
                "CLIENT_APP_VERSION": "1.0.0"}
        if password is not None:
            data["PASSWORD"] = password
        if token is not None:
            data.update(AUTHENTICATOR="SNOWFLAKE_JWT", TOKEN=token)
        if session_parameters:
            data["SESSION_PARAMETERS"] = session_parameters
        status, body = self.call("POST", "/session/v1/login-request?requestId=1" + query,
                                 {"data": data})
        if body["success"]:
            self.token, self.master = body["data"]["token"], body["data"]["masterToken"]
        return status, body

    def query(self, sql, parameters=None, **extra):
        body = {"sqlText": sql, "asyncExec": False, "sequenceId": 1, **extra}
        if parameters is not None:
            body["parameters"] = parameters
        return self.call("POST", "/queries/v1/query-request?requestId=2", body, self.token)[1]

    def json_query(self, sql):
        return self.query(sql, {"C_API_QUERY_RESULT_FORMAT": "JSON"})


def run_node(options, *statements, env=None):
    proc = subprocess.run(["node", "check.js", json.dumps(options), *statements],
                          cwd=NODE_DIR, capture_output=True, text=True, timeout=120,
                          env={**os.environ, **(env or {})})
    assert proc.stdout, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ----- the official driver ---------------------------------------------------------------------

def test_node_driver_password_login_and_select_1(sf):
    sf.seed_user("analyst", password="Secret'1\\", roles=["ORGADMIN"], default_role="ORGADMIN")
    options = {"account": ACCOUNT.lower(), "username": "analyst", "password": "Secret'1\\",
               "host": sf.host, "port": sf.port, "protocol": "http"}
    out = run_node(options, "SELECT 1", "USE ROLE PUBLIC;")
    assert out == {"ok": True, "rows": [[{"1": 1}],
                                        [{"status": "Statement executed successfully."}]]}
    state = sf.state()
    assert [(entry["user"], entry["method"], entry["ok"]) for entry in state["logins"]] == \
        [("ANALYST", "password", True)]
    assert [(s["sql"], s["role"], s["ok"]) for s in state["statements"]] == \
        [("SELECT 1", "ORGADMIN", True), ("USE ROLE PUBLIC;", "ORGADMIN", True)]
    assert [s["open"] for s in state["sessions"]] == [False]  # the driver closed it

    out = run_node({**options, "password": "wrong"}, "SELECT 1")
    assert (out["ok"], out["stage"], out["code"]) == (False, "connect", "390100")


def test_node_driver_key_pair_login_over_https(keys, tmp_path):
    ca_file = tmp_path / "ca.pem"
    with SnowflakeEmulator(tls=True, ca_file=str(ca_file)) as sf:
        assert sf.ca_file == str(ca_file) and ca_file.exists()
        sf.seed_user("ROTATOR", public_key=public_key_b64(keys[0]),
                     public_key_2=public_key_b64(keys[1]))
        sf.seed({"jwt_milliseconds": True})  # the driver's time claims are milliseconds
        options = {"account": ACCOUNT.lower(), "username": "rotator", "host": "localhost",
                   "port": sf.port, "protocol": "https", "authenticator": "SNOWFLAKE_JWT",
                   "privateKey": private_key_pem(keys[1])}
        env = {"NODE_EXTRA_CA_CERTS": sf.ca_file}
        assert run_node(options, "SELECT 1", env=env) == {"ok": True, "rows": [[{"1": 1}]]}
        out = run_node({**options, "privateKey": private_key_pem(keys[2])}, "SELECT 1", env=env)
        assert (out["ok"], out["code"]) == (False, "390144")
        logins = sf.state()["logins"]
        assert [(entry["method"], entry["key_slot"], entry["ok"]) for entry in logins] == \
            [("jwt", 2, True), ("jwt", None, False)]
        assert logins[1]["reason"] == "fingerprint matches no key of the user"


# ----- logins ----------------------------------------------------------------------------------

def test_password_login_failures_use_the_service_codes(sf):
    sf.seed_user("ADMIN", password="pw", roles=["ORGADMIN"])
    c = Client(sf)
    assert c.login("admin", password="pw")[1]["data"]["sessionInfo"]["roleName"] == "PUBLIC"
    cases = [
        ("wrong password", dict(user="ADMIN", password="PW"), 200, "390100",
         "Incorrect username or password was specified."),
        ("unknown user", dict(user="bogus", password="pw"), 200, "390100",
         "Incorrect username or password was specified."),
        ("other account", dict(user="ADMIN", password="pw", account="OTHER"), 403, "390144",
         "Invalid account name or host."),
        ("role not granted", dict(user="ADMIN", password="pw", query="&roleName=SECURITYADMIN"),
         200, "390189", None),
    ]
    for name, kwargs, status, code, message in cases:
        got_status, body = c.login(**kwargs)
        assert (got_status, body["code"], body["success"], body["data"]) == \
            (status, code, False, None), name
        if message:
            assert body["message"] == message, name
    ok = c.login("ADMIN", password="pw", query="&roleName=ORGADMIN&warehouse=WH")[1]["data"]
    assert ok["sessionInfo"] == {"databaseName": None, "schemaName": None,
                                 "warehouseName": "WH", "roleName": "ORGADMIN"}
    assert isinstance(ok["sessionId"], int) and ok["validityInSeconds"] == 3600


def test_network_policy_refuses_logins_with_401_and_390422(sf, keys):
    sf.seed_user("ADMIN", password="pw")
    sf.seed_user("ROTATOR", public_key=public_key_b64(keys[0]))
    sf.network_policy("rotator")
    c = Client(sf)
    refused = ("Incoming request with IP/Token 127.0.0.1 is not allowed to access Snowflake. "
               "Contact your account administrator.")
    # Whatever the credentials, and for a key-pair login that names its user in the JWT only.
    for kwargs in (dict(user="ROTATOR", token=make_jwt(keys[0])),
                   dict(user="ROTATOR", token=make_jwt(keys[1])), dict(user="", token=make_jwt(keys[0]))):
        status, body = c.login(**kwargs)
        assert (status, body["code"], body["message"], body["success"]) == \
            (401, "390422", refused, False)
    assert c.login("ADMIN", password="pw")[1]["success"]
    sf.network_policy("*")
    assert c.login("ADMIN", password="pw")[0:1] == (401,)
    sf.network_policy()
    assert c.login("ROTATOR", token=make_jwt(keys[0]))[1]["success"]
    assert [entry["code"] for entry in sf.state()["logins"]] == \
        ["390422", "390422", "390422", None, "390422", None]
    with pytest.raises(ControlError):
        sf.control("network-policy", {"users": "ROTATOR"})


def test_jwt_login_is_checked_like_the_service(sf, keys):
    sf.seed_user("ROTATOR", public_key=public_key_b64(keys[0]))
    c = Client(sf)
    long_ago = int(time.time()) - 7200
    rejected = {
        "key not on the user": make_jwt(keys[1]),
        "signed by another key": make_jwt(keys[1], fp_key=keys[0]),
        "lifetime over an hour": make_jwt(keys[0], lifetime=3601),
        "expired": make_jwt(keys[0], iat=long_ago, lifetime=3600),
        "issued in the future": make_jwt(keys[0], iat=int(time.time()) + 600),
        "lower-case user": make_jwt(keys[0], user="rotator"),
        "another account": make_jwt(keys[0], account="OTHER"),
        "not RS256": make_jwt(keys[0], algorithm="HS256"),
        "garbage": "not-a-jwt",
    }
    for name, token in rejected.items():
        status, body = c.login(token=token)
        assert (status, body["code"], body["message"], body["success"]) == \
            (200, "390144", "JWT token is invalid.", False), name
    reasons = [entry["reason"] for entry in sf.state()["logins"]]
    assert reasons[:4] == ["fingerprint matches no key of the user", "signature does not verify",
                           "lifetime over one hour", "token expired"]

    assert c.login(token=make_jwt(keys[0], lifetime=3600))[1]["success"]
    # Time claims in milliseconds (the Node.js driver's) pass only when the switch says so.
    assert c.login(token=make_jwt(keys[0], scale=1000))[1]["code"] == "390144"
    sf.seed({"jwt_milliseconds": True})
    assert c.login(token=make_jwt(keys[0], scale=1000))[1]["success"]
    assert c.login(token=make_jwt(keys[0], lifetime=3600))[1]["success"]
    logins = sf.state()["logins"]
    assert [(entry["key_slot"], entry["ok"], entry["reason"]) for entry in logins[-4:]] == \
        [(1, True, None), (None, False, "token issued in the future"), (1, True, None),
         (1, True, None)]


# ----- statements ------------------------------------------------------------------------------

def test_use_role_switches_only_to_granted_roles(sf):
    sf.seed_user("ADMIN", password="pw", roles=["ORGADMIN"])
    c = Client(sf)
    c.login("ADMIN", password="pw")
    for sql in ("USE ROLE ORGADMIN", "use role orgadmin;", 'USE ROLE "ORGADMIN" ;'):
        body = c.json_query(sql)
        assert body["success"], sql
        assert body["data"]["rowset"] == [["Statement executed successfully."]]
        assert body["data"]["finalRoleName"] == "ORGADMIN"
    body = c.json_query("USE ROLE SECURITYADMIN")
    assert (body["code"], body["data"]["sqlState"], body["message"]) == \
        ("002003", "02000",
         "SQL compilation error:\nRole 'SECURITYADMIN' does not exist or not authorized.")
    body = c.json_query("USE ROLE orgadmin; SELECT 1")
    assert body["code"] == "000008"
    body = c.json_query("SELECT CURRENT_ROLE()")
    assert (body["code"], body["message"]) == \
        ("001003", "SQL compilation error:\nsyntax error line 1 at position 7 unexpected "
                   "'CURRENT_ROLE'.")


CREATE = ("CREATE ACCOUNT new_acct\n"
          "\t  ADMIN_NAME = admin_user\n"
          "\t  ADMIN_PASSWORD = 'Pa''ss\\\\word\\'9x'\n"
          "\t  EMAIL = 'ops@example.com'\n"
          "\t  MUST_CHANGE_PASSWORD = FALSE\n"
          "\t  EDITION = enterprise\n"
          "\t  REGION = aws_us_east_2\n"
          "\t  COMMENT = 'Corvane Snowflake it''s \\\\ Environment';")


def test_create_account_is_parsed_clause_by_clause(sf):
    sf.seed_user("ORG", password="pw", roles=["ORGADMIN"])
    c = Client(sf)
    c.login("ORG", password="pw")
    denied = c.json_query(CREATE)
    assert (denied["code"], denied["data"]["sqlState"]) == ("003001", "42501")
    assert c.json_query("USE ROLE ORGADMIN;")["success"]

    body = c.json_query(CREATE)
    assert body["success"], body
    data = body["data"]
    assert [(col["name"], col["type"]) for col in data["rowtype"]] == [("status", "text")]
    assert data["total"] == data["returned"] == 1
    result = json.loads(data["rowset"][0][0])
    assert list(result) == ["accountLocator", "accountLocatorURL", "accountName", "url",
                            "edition", "regionGroup", "cloud", "region"]
    assert result["url"] == "https://brindlecove-new-acct.snowflakecomputing.com"
    assert (result["accountName"], result["edition"], result["cloud"], result["region"]) == \
        ("NEW_ACCT", "ENTERPRISE", "AWS", "AWS_US_EAST_2")
    assert result["accountLocatorURL"].endswith(".us-east-2.aws.snowflakecomputing.com")

    account = sf.state()["accounts"][0]
    assert account["clauses"] == {
        "ADMIN_NAME": "ADMIN_USER", "ADMIN_PASSWORD": "Pa'ss\\word'9x",
        "EMAIL": "ops@example.com", "MUST_CHANGE_PASSWORD": False, "EDITION": "ENTERPRISE",
        "REGION": "AWS_US_EAST_2", "COMMENT": "Corvane Snowflake it's \\ Environment"}
    assert account["clause_order"] == ["ADMIN_NAME", "ADMIN_PASSWORD", "EMAIL",
                                       "MUST_CHANGE_PASSWORD", "EDITION", "REGION", "COMMENT"]
    assert (account["name"], account["role"], account["created_by"]) == \
        ("NEW_ACCT", "ORGADMIN", "ORG")

    rejected = {
        "again": (CREATE, "002002"),
        "unterminated literal": (CREATE.replace("'ops@example.com'", "'ops@example.com"),
                                 "001003"),
        "bad identifier": (CREATE.replace("new_acct", "1acct"), "001003"),
        "missing email": (CREATE.replace("\t  EMAIL = 'ops@example.com'\n", ""), "001003"),
        "unknown region": (CREATE.replace("new_acct", "other").replace("aws_us_east_2", "mars_1"),
                           "001008"),
        "weak password": (CREATE.replace("new_acct", "other").replace(
            "'Pa''ss\\\\word\\'9x'", "'short'"), "003002"),
    }
    for name, (sql, code) in rejected.items():
        assert c.json_query(sql)["code"] == code, name
    assert len(sf.state()["accounts"]) == 1


def test_alter_user_sets_key_slots_under_securityadmin_only(sf, keys):
    sf.seed_user("ADMIN", password="pw", roles=["SECURITYADMIN"])
    sf.seed_user("ROTATOR", public_key=public_key_b64(keys[0]))
    c = Client(sf)
    c.login("ADMIN", password="pw")
    alter = (f"ALTER USER rotator SET RSA_PUBLIC_KEY='{public_key_b64(keys[1])}' "
             f"RSA_PUBLIC_KEY_2='{public_key_b64(keys[2])}'")
    body = c.json_query(alter)
    assert (body["code"], body["data"]["sqlState"], body["message"]) == \
        ("003001", "42501",
         "SQL access control error:\nInsufficient privileges to operate on user 'ROTATOR'")
    c.json_query("USE ROLE SECURITYADMIN")
    armoured = "-----BEGIN PUBLIC KEY-----" + public_key_b64(keys[1])
    for bad in (armoured, "bm90IGEga2V5", public_key_b64(keys[1])[:-4]):
        body = c.json_query(f"ALTER USER rotator SET RSA_PUBLIC_KEY='{bad}'")
        assert body["code"] == "003145", bad
    assert c.json_query("ALTER USER nobody SET RSA_PUBLIC_KEY=''")["code"] == "002003"
    assert c.json_query(alter)["success"]

    user = next(u for u in sf.state()["users"] if u["name"] == "ROTATOR")
    assert (user["rsa_public_key"], user["rsa_public_key_2"]) == \
        (public_key_b64(keys[1]), public_key_b64(keys[2]))
    assert user["rsa_public_key_2_fp"] == fingerprint(keys[2])
    assert not Client(sf).login(token=make_jwt(keys[0]))[1]["success"]
    assert Client(sf).login(token=make_jwt(keys[2]))[1]["success"]
    assert [(s["role"], s["ok"]) for s in sf.state()["statements"]][-1] == ("SECURITYADMIN", True)


def test_desc_user_shows_each_slot_and_the_fingerprint_a_jwt_names(sf, keys):
    sf.seed_user("ADMIN", password="pw", roles=["SECURITYADMIN"])
    sf.seed_user("ROTATOR", public_key=public_key_b64(keys[0]))
    c = Client(sf)
    c.login("ADMIN", password="pw")
    # Describing another user takes a role that may: SECURITYADMIN, not PUBLIC.
    body = c.json_query("DESC USER rotator")
    assert (body["code"], body["data"]["sqlState"]) == ("003001", "42501")
    c.json_query("USE ROLE SECURITYADMIN")
    assert c.json_query("DESC USER nobody")["code"] == "002003"
    for sql in ("DESC USER rotator", "describe user ROTATOR"):
        body = c.json_query(sql)
        assert body["success"], sql
        assert [col["name"] for col in body["data"]["rowtype"]] == [
            "property", "value", "default", "description"]
        shown = {row[0]: row[1] for row in body["data"]["rowset"]}
        # The fingerprint is the one a key-pair JWT names in its iss; an unset slot is null.
        assert shown["RSA_PUBLIC_KEY"] == public_key_b64(keys[0])
        token = make_jwt(keys[0])
        assert jwt.decode(token, options={"verify_signature": False})["iss"].endswith(
            "." + shown["RSA_PUBLIC_KEY_FP"])
        assert Client(sf).login(token=token)[1]["success"]
        assert (shown["RSA_PUBLIC_KEY_2"], shown["RSA_PUBLIC_KEY_2_FP"]) == (None, None)

    c.json_query(f"ALTER USER rotator SET RSA_PUBLIC_KEY='{public_key_b64(keys[1])}' "
                 f"RSA_PUBLIC_KEY_2='{public_key_b64(keys[2])}'")
    shown = {row[0]: row[1] for row in c.json_query("DESC USER rotator")["data"]["rowset"]}
    assert (shown["RSA_PUBLIC_KEY_FP"], shown["RSA_PUBLIC_KEY_2_FP"]) == (
        fingerprint(keys[1]), fingerprint(keys[2]))


SHOW_COLUMNS = ["organization_name", "account_name", "region_group", "snowflake_region",
                "edition", "account_url", "created_on", "comment", "account_locator",
                "account_locator_url"]


def test_show_accounts_lists_the_organisation_under_orgadmin_only(sf):
    sf.seed_user("ORG", password="pw", roles=["ORGADMIN"])
    for name in ("acme", "ACME_1", "ACMEX1"):
        sf.seed_account(name)
    sf.seed_account("Other", edition="STANDARD", region="AWS_EU_WEST_1", comment="seeded")
    c = Client(sf)
    c.login("ORG", password="pw")
    denied = c.json_query("SHOW ACCOUNTS LIKE 'ACME'")
    assert (denied["code"], denied["data"]["sqlState"], denied["message"]) == \
        ("003001", "42501",
         "SQL access control error:\nInsufficient privileges to operate on account 'TESTACCOUNT'")
    c.json_query("USE ROLE ORGADMIN")
    created = json.loads(c.json_query(CREATE)["data"]["rowset"][0][0])
    assert c.json_query(CREATE.replace("new_acct", "testaccount"))["code"] == "002002"

    everyone = ["ACME", "ACMEX1", "ACME_1", "NEW_ACCT", "OTHER", ACCOUNT]
    cases = [
        ("SHOW ACCOUNTS", everyone),
        ("show accounts like '%';", everyone),
        ("SHOW ACCOUNTS LIKE 'acme'", ["ACME"]),
        ("SHOW ACCOUNTS LIKE 'ACME_1'", ["ACMEX1", "ACME_1"]),  # _ is any one character
        ("SHOW ACCOUNTS LIKE 'ACME\\\\_1'", ["ACME_1"]),        # unless escaped
        ("SHOW ACCOUNTS LIKE $$acme\\_1$$", ["ACME_1"]),
        ("SHOW ACCOUNTS LIKE 'acme%'", ["ACME", "ACMEX1", "ACME_1"]),
        ("SHOW ACCOUNTS LIKE 'ACM'", []),
    ]
    for sql, names in cases:
        body = c.json_query(sql)
        assert body["success"], sql
        assert sorted(row[1] for row in body["data"]["rowset"]) == names, sql
        assert body["data"]["total"] == len(names), sql

    data = c.json_query("SHOW ACCOUNTS LIKE 'new_acct'")["data"]
    columns = [col["name"] for col in data["rowtype"]]
    assert columns[:10] == SHOW_COLUMNS and len(columns) > 10
    row = dict(zip(columns, data["rowset"][0]))
    assert row == {**row, "organization_name": "BRINDLECOVE", "account_name": "NEW_ACCT",
                   "snowflake_region": "AWS_US_EAST_2", "edition": "ENTERPRISE",
                   "account_url": created["url"], "account_locator": created["accountLocator"],
                   "account_locator_url": created["accountLocatorURL"],
                   "comment": "Corvane Snowflake it's \\ Environment"}
    assert re.fullmatch(r"\d{10}\.\d{9}", row["created_on"])
    other = c.json_query("SHOW ACCOUNTS LIKE 'other'")["data"]["rowset"][0]
    assert (other[3], other[4], other[7]) == ("AWS_EU_WEST_1", "STANDARD", "seeded")

    for sql in ("SHOW ACCOUNTS LIKE acme", "SHOW ACCOUNTS LIKE 'a' 'b'", "SHOW ACCOUNTS 'a'",
                "SHOW ACCOUNT"):
        assert c.json_query(sql)["code"] == "001003", sql


def test_result_format_follows_what_the_client_asks(sf):
    sf.seed_user("ADMIN", password="pw")
    go = Client(sf, app_id="Go")
    go.login("ADMIN", password="pw")
    assert go.query("SELECT 1")["data"]["queryResultFormat"] == "arrow"
    assert "rowset" not in go.query("SELECT 1")["data"]
    asked = go.query("SELECT 1", {"GO_QUERY_RESULT_FORMAT": "json"})["data"]
    assert (asked["queryResultFormat"], asked["rowset"]) == ("json", [["1"]])
    go.login("ADMIN", password="pw", session_parameters={"C_API_QUERY_RESULT_FORMAT": "JSON"})
    assert go.query("SELECT 1")["data"]["queryResultFormat"] == "json"
    # A client the service does not know gets JSON without asking.
    other = Client(sf)
    other.login("ADMIN", password="pw")
    assert other.query("SELECT 1")["data"]["queryResultFormat"] == "json"


# ----- sessions and switches ---------------------------------------------------------------------

def test_polling_switch_serves_the_result_through_get_result_url(sf):
    sf.seed_user("ADMIN", password="pw")
    c = Client(sf)
    c.login("ADMIN", password="pw")
    sf.polling(count=1, code="333333", polls=1)
    first = c.json_query("SELECT 1")
    assert (first["code"], first["success"], first["message"]) == ("333333", True, None)
    url = first["data"]["getResultUrl"]
    assert url == f"/queries/{first['data']['queryId']}/result"
    assert c.call("GET", url, token=c.token)[1]["code"] == "333333"
    done = c.call("GET", url, token=c.token)[1]
    assert (done["success"], done["data"]["rowset"]) == (True, [["1"]])
    assert c.json_query("SELECT 1")["code"] is None  # the switch was for one query only

    sf.polling(count=1, code="333334")
    body = c.json_query("SELECT 1")
    assert body["code"] == "333334" and body["data"]["queryAbortsAfterSecs"] == 300
    assert c.call("GET", body["data"]["getResultUrl"], token=c.token)[1]["data"]["rowset"] == \
        [["1"]]
    assert c.call("GET", "/queries/unknown/result", token=c.token)[1]["code"] == "000709"


def test_expired_tokens_are_renewed_with_the_master_token(sf):
    sf.seed_user("ADMIN", password="pw")
    c = Client(sf)
    c.login("ADMIN", password="pw")
    old_token, old_master = c.token, c.master
    assert sf.expire_tokens() == 1
    assert c.json_query("SELECT 1")["code"] == "390112"

    wrong = c.call("POST", "/session/token-request?requestId=3",
                   {"oldSessionToken": "other", "requestType": "RENEW"}, token=old_master)[1]
    assert wrong["code"] == "390400"
    assert c.call("POST", "/session/token-request?requestId=3",
                  {"oldSessionToken": old_token, "requestType": "RENEW"},
                  token=old_token)[1]["code"] == "390115"  # a session token is no master token
    renewed = c.call("POST", "/session/token-request?requestId=3",
                     {"oldSessionToken": old_token, "requestType": "RENEW"}, token=old_master)[1]
    assert renewed["success"] and renewed["data"]["sessionId"] == \
        sf.state()["sessions"][0]["id"]
    c.token = renewed["data"]["sessionToken"]
    assert c.json_query("SELECT 1")["success"]
    assert c.call("POST", "/queries/v1/query-request", {"sqlText": "SELECT 1"},
                  token=old_token)[1]["code"] == "390112"

    sf.expire_tokens(master=True)
    again = c.call("POST", "/session/token-request", {"oldSessionToken": c.token,
                                                      "requestType": "RENEW"},
                   token=renewed["data"]["masterToken"])[1]
    assert again["code"] == "390114"


def test_session_close_and_unknown_tokens(sf):
    sf.seed_user("ADMIN", password="pw")
    c = Client(sf)
    c.login("ADMIN", password="pw")
    assert c.call("POST", "/session?delete=true", token=c.token) == \
        (200, {"data": None, "code": None, "message": None, "success": True})
    assert c.json_query("SELECT 1")["code"] == "390111"
    assert sf.state()["sessions"][0]["open"] is False
    status, body = c.call("POST", "/queries/v1/query-request", {"sqlText": "SELECT 1"})
    assert (status, body["code"]) == (401, "390104")


def test_faults_keep_alive_and_gzip(sf):
    sf.seed_user("ADMIN", password="pw")
    c = Client(sf)
    c.login("ADMIN", password="pw")
    sf.fault(on="query", nth=2, code="000605")
    assert c.json_query("SELECT 1")["success"]
    failed = c.json_query("SELECT 1")
    assert (failed["code"], failed["message"], failed["data"]["errorCode"]) == \
        ("000605", "Identified SQL statement is not currently executing.", "000605")
    assert c.json_query("SELECT 1")["success"]
    sf.fault(on="login", code="390100", message="Injected.")
    assert c.login("ADMIN", password="pw")[1]["message"] == "Injected."
    sf.fault(on="query", http_status=503)
    c.conn.request("POST", "/queries/v1/query-request", body="{}")
    assert c.conn.getresponse().read() == b"Service Unavailable"

    # Everything so far went over one kept-alive connection.
    assert sf.connections()["api"] == 1

    body = gzip.compress(json.dumps({"sqlText": "SELECT 1",
                                     "parameters": {"C_API_QUERY_RESULT_FORMAT": "JSON"}}).encode())
    assert c.call("POST", "/queries/v1/query-request", raw=body, token=c.token,
                  headers={"Content-Encoding": "gzip"})[1]["data"]["rowset"] == [["1"]]

    sf.fault(on="query", drop="after", delay=0.2)
    start = time.monotonic()
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        c.json_query("SELECT 1")
    assert time.monotonic() - start >= 0.2
    statements = sf.state()["statements"]
    assert statements[-1]["ok"]  # dropped after the statement ran

    # Aimed at one statement: the others pass, that one runs and its answer is lost.
    sf.seed_user("ADMIN", password="pw", roles=["SECURITYADMIN"])
    sf.seed_user("SVC", password="pw")
    c = Client(sf)
    c.login("ADMIN", password="pw", query="&roleName=SECURITYADMIN")
    sf.fault(on="query", drop="after", sql_prefix="alter user")
    assert c.json_query("SELECT 1")["success"]
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        c.json_query("ALTER USER svc SET RSA_PUBLIC_KEY_2 = ''")
    assert sf.state()["statements"][-1]["sql"].startswith("ALTER USER") and \
        sf.state()["statements"][-1]["ok"]


def test_resubmissions_run_once_and_aborts_and_attempts_are_recorded(sf):
    sf.seed_user("ADMIN", password="pw")
    c = Client(sf)
    c.login("ADMIN", password="pw")
    body = {"sqlText": "SELECT 1", "parameters": {"C_API_QUERY_RESULT_FORMAT": "JSON"}}
    first = c.call("POST", "/queries/v1/query-request?requestId=R1&request_guid=G1", body,
                   c.token)[1]
    # A resubmission gets the first answer; the same request sent again unmarked runs again.
    again = c.call("POST", "/queries/v1/query-request?requestId=R1&request_guid=G2&retryCount=1"
                   "&retryReason=0&clientStartTime=1700000000000", body, c.token)[1]
    assert again == first
    resent = c.call("POST", "/queries/v1/query-request?requestId=R1&request_guid=G1", body,
                    c.token)[1]
    assert resent["data"]["queryId"] != first["data"]["queryId"]
    assert len(sf.state()["statements"]) == 2

    sf.polling(count=1, code="333333", polls=5)
    running = c.call("POST", "/queries/v1/query-request?requestId=R2", body, c.token)[1]
    assert c.call("POST", "/queries/v1/abort-request?requestId=R3", {"requestId": "R2"},
                  c.token)[1]["success"]
    assert c.call("POST", "/queries/v1/abort-request?requestId=R4", {}, c.token)[0] == 400
    # A statement that finished, or never arrived, is not running: the abort says so, and
    # nothing about whether it ran.
    for request_id in ("R1", "NEVER"):
        assert c.call("POST", "/queries/v1/abort-request?requestId=R6", {"requestId": request_id},
                      c.token) == (200, {"data": None, "code": "000605",
                                         "message": "Identified SQL statement is not currently "
                                                    "executing.",
                                         "success": False})
    cancelled = c.call("GET", running["data"]["getResultUrl"] + "?requestId=R2&request_guid=G3",
                       token=c.token)[1]
    assert (cancelled["code"], cancelled["data"]["sqlState"]) == ("000604", "57014")

    sf.fault(on="query", http_status=429, retry_after=0)
    c.conn.request("POST", "/queries/v1/query-request?requestId=R5", body=json.dumps(body))
    resp = c.conn.getresponse()
    resp.read()
    assert (resp.status, resp.getheader("Retry-After")) == (429, "0")

    state = sf.state()
    session_id = state["sessions"][0]["id"]
    assert state["aborts"] == [{"requestId": "R2", "session_id": session_id, "running": True},
                               {"requestId": "R1", "session_id": session_id, "running": False},
                               {"requestId": "NEVER", "session_id": session_id, "running": False}]
    assert [(r["kind"], r["requestId"], r["request_guid"], r["retryCount"])
            for r in state["requests"]] == [
        ("login", "1", None, None), ("query", "R1", "G1", None), ("query", "R1", "G2", 1),
        ("query", "R1", "G1", None), ("query", "R2", None, None), ("abort", "R3", None, None),
        ("abort", "R4", None, None), ("abort", "R6", None, None), ("abort", "R6", None, None),
        ("result", "R2", "G3", None), ("query", "R5", None, None)]
    assert state["requests"][2]["clientStartTime"] == "1700000000000"


# ----- holds -------------------------------------------------------------------------------------

def test_held_statements_wait_as_running_and_go_on_together(sf, keys):
    sf.seed_user("ADMIN", password="pw", roles=["SECURITYADMIN"], default_role="SECURITYADMIN")
    sf.seed_user("ROTATOR", public_key=public_key_b64(keys[0]))
    hold = sf.hold("query", sql_prefix="alter  user", times=2)
    clients = [Client(sf) for _ in range(3)]
    for c in clients:
        c.login("ADMIN", password="pw")
    alters = [f"ALTER USER rotator SET RSA_PUBLIC_KEY_2='{public_key_b64(keys[1])}'",
              f"alter user rotator set RSA_PUBLIC_KEY='{public_key_b64(keys[2])}'"]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        runs = [pool.submit(c.json_query, sql) for c, sql in zip(clients, alters)]
        assert sf.wait_held(hold, count=2)["held"] == 2
        # Other statements, and statements that only begin like the prefix, run meanwhile.
        assert clients[2].json_query("SELECT 1")["success"]
        assert clients[2].json_query("ALTER USERS")["code"] == "001003"
        state = sf.state()
        assert [s["kind"] for s in state["statements"]] == ["select1", None]
        assert state["holds"][0]["seen"] == 2
        sf.release(hold)
        assert all(run.result(30)["success"] for run in runs)
    rotator = next(u for u in sf.state()["users"] if u["name"] == "ROTATOR")
    assert (rotator["rsa_public_key"], rotator["rsa_public_key_2"]) == \
        (public_key_b64(keys[2]), public_key_b64(keys[1]))
    assert clients[0].json_query(alters[0])["success"]  # the hold caught two only


def test_an_aborted_held_statement_never_runs(sf):
    sf.seed_user("ORG", password="pw", roles=["ORGADMIN"], default_role="ORGADMIN")
    c, other = Client(sf), Client(sf)
    c.login("ORG", password="pw")
    hold = sf.hold("query", sql_prefix="CREATE ACCOUNT")
    body = {"sqlText": CREATE, "parameters": {"C_API_QUERY_RESULT_FORMAT": "JSON"}}
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        run = pool.submit(c.call, "POST", "/queries/v1/query-request?requestId=R1", body, c.token)
        sf.wait_held(hold)
        assert other.call("POST", "/queries/v1/abort-request?requestId=R2", {"requestId": "R1"},
                          c.token)[1]["success"]
        sf.release(hold)
        cancelled = run.result(30)[1]
    assert (cancelled["code"], cancelled["data"]["sqlState"]) == ("000604", "57014")
    state = sf.state()
    assert state["aborts"] == [{"requestId": "R1", "session_id": state["sessions"][0]["id"],
                                "running": True}]
    assert state["accounts"] == []
    assert [(s["sql"], s["ok"], s["code"]) for s in state["statements"]] == \
        [(CREATE, False, "000604")]


def test_a_hold_after_runs_the_statement_and_keeps_back_its_reply(sf):
    sf.seed_user("ORG", password="pw", roles=["ORGADMIN"], default_role="ORGADMIN")
    c, other = Client(sf), Client(sf)
    c.login("ORG", password="pw")
    hold = sf.hold("query", sql_prefix="CREATE ACCOUNT", after=True)
    body = {"sqlText": CREATE, "parameters": {"C_API_QUERY_RESULT_FORMAT": "JSON"}}
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        run = pool.submit(c.call, "POST", "/queries/v1/query-request?requestId=R1", body, c.token)
        sf.wait_held(hold)
        assert len(sf.state()["accounts"]) == 1  # made while its reply waits
        other.call("POST", "/queries/v1/abort-request?requestId=R2", {"requestId": "R1"}, c.token)
        sf.release(hold)
        assert run.result(30)[1]["success"]
    state = sf.state()
    assert [a["running"] for a in state["aborts"]] == [False]
    assert [(s["sql"], s["ok"]) for s in state["statements"]] == [(CREATE, True)]


def test_holds_on_other_requests_time_out_and_end_on_reset(sf):
    sf.seed_user("ADMIN", password="pw")
    hold = sf.hold("login")
    with pytest.raises(TimeoutError, match="0 of 1 requests held"):
        sf.wait_held(hold, timeout=0.2)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        run = pool.submit(Client(sf).login, "ADMIN", password="pw")
        sf.wait_held(hold)
        sf.reset()
        assert run.result(30)[1]["code"] == "390100"  # let go; the user is forgotten
    with pytest.raises(ControlError, match="no hold"):
        sf.release(hold)


def test_control_rejects_bad_requests(sf):
    with pytest.raises(ControlError):
        sf.seed_user("X", public_key="not base64")
    with pytest.raises(ControlError):
        sf.fault(on="query")  # nothing to inject
    with pytest.raises(ControlError):
        sf.polling(code="123")
    with pytest.raises(ControlError):
        sf.fault(on="query", http_status=429, retry_after=-1)
    with pytest.raises(ControlError):
        sf.fault(on="login", drop="after", sql_prefix="SELECT")
    for bad in (dict(on="query", nth=0), dict(on="telemetry"),
                dict(on="login", sql_prefix="SELECT"), dict(on="query", sql_prefix=" "),
                dict(on="login", after=True)):
        with pytest.raises(ControlError):
            sf.hold(**bad)


def test_tls_certificate_names_the_given_hosts():
    with SnowflakeEmulator(tls=True, hosts=["sf.test"]) as sf:
        ctx = ssl.create_default_context(cafile=sf.ca_file)
        for name in ("sf.test", "localhost", "127.0.0.1"):
            conn = http.client.HTTPSConnection(sf.host, sf.port, context=ctx, timeout=10)
            conn.sock = ctx.wrap_socket(socket.create_connection(
                (sf.host, sf.port), timeout=10), server_hostname=name)
            conn.request("GET", "/_control/state")
            assert conn.getresponse().status == 200, name
            conn.close()
        with pytest.raises(ssl.SSLCertVerificationError):
            ctx.wrap_socket(socket.create_connection((sf.host, sf.port)),
                            server_hostname="other.test")
