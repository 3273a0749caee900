"""The emulated Snowflake account: users, roles, sessions, the statements the tools run, and the
switches that tests turn. Each operation answers (HTTP status, JSON body) in the service's shapes.

Every method is safe to call from several request threads at once.
"""
from __future__ import annotations

import dataclasses
import json
import re
import secrets
import threading
import time
from typing import Any, Callable

from tests.fakes.holds import Hold, Holds

from . import keypair, sql
from .sql import SqlError

SERVER_VERSION = "8.48.0"

# Parameters the service reports for every session, before the client's own SESSION_PARAMETERS.
_DEFAULT_PARAMETERS = {
    "TIMEZONE": "America/Los_Angeles",
    "AUTOCOMMIT": True,
    "CLIENT_SESSION_KEEP_ALIVE": False,
    "CLIENT_PREFETCH_THREADS": 4,
    "CLIENT_RESULT_CHUNK_SIZE": 16,
    "QUERY_CONTEXT_CACHE_SIZE": 5,
    "DATE_OUTPUT_FORMAT": "YYYY-MM-DD",
    "TIMESTAMP_OUTPUT_FORMAT": "YYYY-MM-DD HH24:MI:SS.FF3 TZHTZM",
    "CLIENT_USE_V1_QUERY_API": True,
}

# Each official driver has its own result-format parameter; the service honours them the same.
_FORMAT_PARAMETERS = ("C_API_QUERY_RESULT_FORMAT", "PYTHON_CONNECTOR_QUERY_RESULT_FORMAT",
                      "GO_QUERY_RESULT_FORMAT", "JDBC_QUERY_RESULT_FORMAT",
                      "ODBC_QUERY_RESULT_FORMAT")
# Drivers that the service answers in Arrow unless they ask for JSON; any other client gets JSON.
_ARROW_BY_DEFAULT = ("Go", "PythonConnector", "JDBC", "ODBC", "C API")

# Region identifiers the emulator accepts in CREATE ACCOUNT, with the cloud they belong to.
REGIONS = (
    "AWS_US_WEST_2", "AWS_US_EAST_1", "AWS_US_EAST_2", "AWS_CA_CENTRAL_1", "AWS_SA_EAST_1",
    "AWS_EU_WEST_1", "AWS_EU_WEST_2", "AWS_EU_WEST_3", "AWS_EU_CENTRAL_1", "AWS_EU_CENTRAL_2",
    "AWS_EU_NORTH_1", "AWS_AP_NORTHEAST_1", "AWS_AP_NORTHEAST_2", "AWS_AP_NORTHEAST_3",
    "AWS_AP_SOUTH_1", "AWS_AP_SOUTHEAST_1", "AWS_AP_SOUTHEAST_2", "AWS_AP_SOUTHEAST_3",
    "AZURE_WESTUS2", "AZURE_CENTRALUS", "AZURE_EASTUS2", "AZURE_CANADACENTRAL", "AZURE_UKSOUTH",
    "AZURE_NORTHEUROPE", "AZURE_WESTEUROPE", "AZURE_SWITZERLANDNORTH", "AZURE_CENTRALINDIA",
    "AZURE_JAPANEAST", "AZURE_SOUTHEASTASIA", "AZURE_AUSTRALIAEAST",
    "GCP_US_CENTRAL1", "GCP_US_EAST4", "GCP_EUROPE_WEST2", "GCP_EUROPE_WEST4",
)
# Regions whose locator URLs carry no cloud suffix (the oldest AWS regions).
_LEGACY_AWS = ("AWS_US_EAST_1", "AWS_EU_WEST_1", "AWS_EU_CENTRAL_1", "AWS_AP_SOUTHEAST_1",
               "AWS_AP_SOUTHEAST_2")

STATUS_OK = "Statement executed successfully."
_STATEMENT_TYPES = {"select1": 0x1000, "use_role": 0x4300, "create_account": 0x6000,
                    "alter_user": 0x6000, "show_accounts": 0x4400, "describe_user": 0x4400}

# Messages of the service for the codes a test may inject without giving a message.
KNOWN_MESSAGES = {
    "390100": "Incorrect username or password was specified.",
    "390422": "Incoming request with IP/Token 127.0.0.1 is not allowed to access Snowflake. "
              "Contact your account administrator.",
    "390144": "JWT token is invalid.",
    "390401": "Login failed.",
    "390104": "Invalid session token.",
    "390111": "Session no longer exists.  New login required to access the service.",
    "390112": "Your session has expired. Please login again.",
    "390114": "Master token has expired. Please login again.",
    "390115": "Master token is invalid. Please login again.",
    "390400": "Bad request.",
    "000605": "Identified SQL statement is not currently executing.",
    "000604": "SQL execution canceled",
}

_ASYNC_MESSAGE = ("Asynchronous execution in progress. Use provided query id to perform query "
                  "monitoring and management.")


def envelope(data: Any = None, code: str | None = None, message: str | None = None,
             success: bool | None = None, **extra) -> dict:
    """The response object every endpoint answers with."""
    body = {"data": data, "code": code, "message": message,
            "success": code is None if success is None else success}
    body.update(extra)
    return body


def failure(code: str, message: str | None = None, data: Any = None) -> dict:
    return envelope(data, code, message or KNOWN_MESSAGES.get(code, "Request failed."), False)


class ControlError(ValueError):
    """A control request that the emulator cannot honour."""


@dataclasses.dataclass
class User:
    name: str
    password: str | None = None
    rsa_public_key: str = ""
    rsa_public_key_2: str = ""
    roles: list[str] = dataclasses.field(default_factory=list)
    default_role: str | None = None

    def has_role(self, role: str) -> bool:
        return role == "PUBLIC" or role in self.roles

    def dump(self) -> dict:
        return {
            "name": self.name,
            "has_password": self.password is not None,
            "rsa_public_key": self.rsa_public_key,
            "rsa_public_key_fp": keypair.fingerprint(self.rsa_public_key)
            if self.rsa_public_key else None,
            "rsa_public_key_2": self.rsa_public_key_2,
            "rsa_public_key_2_fp": keypair.fingerprint(self.rsa_public_key_2)
            if self.rsa_public_key_2 else None,
            "roles": list(self.roles),
            "default_role": self.default_role,
        }


@dataclasses.dataclass
class Session:
    id: int
    user: str
    role: str
    method: str
    key_slot: int | None
    client_app_id: str | None
    warehouse: str | None
    database: str | None
    schema: str | None
    parameters: dict
    token: str
    master_token: str
    token_expires_at: float
    master_expires_at: float
    token_expired: bool = False
    master_expired: bool = False
    closed: bool = False
    renewals: int = 0

    def dump(self) -> dict:
        return {"id": self.id, "user": self.user, "role": self.role, "method": self.method,
                "key_slot": self.key_slot, "client_app_id": self.client_app_id,
                "warehouse": self.warehouse, "open": not self.closed, "renewals": self.renewals,
                "parameters": dict(self.parameters)}


def new_query_id() -> str:
    h = secrets.token_hex(16)
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


def _column(name: str, type_: str, **overrides) -> dict:
    col = {"name": name, "database": "", "schema": "", "table": "", "nullable": True,
           "length": None, "type": type_, "scale": None, "precision": None,
           "byteLength": None, "collation": None}
    col.update(overrides)
    return col


_STATUS_COLUMN = _column("status", "text", length=16777216, byteLength=16777216)

# SHOW ACCOUNTS, in the service's order; the service has added columns at the end over time, so
# the last ones here stand for those and catch a client that reads by position.
# DESC USER: one row per property, every column text.
_DESCRIBE_USER_COLUMNS = [_column(name, "text") for name in ("property", "value", "default",
                                                            "description")]
_SHOW_ACCOUNTS_COLUMNS = [
    _column(name, "text") for name in ("organization_name", "account_name", "region_group",
                                       "snowflake_region", "edition", "account_url")
] + [_column("created_on", "timestamp_ltz", scale=3, precision=0)] + [
    _column(name, "text") for name in ("comment", "account_locator", "account_locator_url")
] + [_column("managed_accounts", "fixed", scale=0, precision=38),
     _column("consumption_billing_entity_name", "text")]


class Service:
    def __init__(self, account: str = "TESTACCOUNT", organization: str = "BRINDLECOVE",
                 region: str = "AWS_US_WEST_2", clock: Callable[[], float] = time.time):
        self.clock = clock
        self.lock = threading.RLock()
        self.account, self.organization, self.region = account, organization, region
        self.holds = Holds()  # requests by category, see tests/fakes/holds.py
        self.reset()

    # ----- control -------------------------------------------------------------------------

    def reset(self, account: str | None = None, organization: str | None = None,
              region: str | None = None) -> None:
        """Releases every hold; forgets every user, account, session, statement, switch, fault
        and hold; the account's own names stay unless new ones are given."""
        self.holds.release_all()
        with self.lock:
            self.account = (account or self.account).upper()
            self.organization = (organization or self.organization).upper()
            self.region = (region or self.region).upper()
            self.session_validity = 3600
            self.master_validity = 14400
            self.jwt_milliseconds = False
            self.users: dict[str, User] = {}
            self.accounts: list[dict] = []   # of the organisation, besides this one
            self.own_locator, self.own_created_on = _new_locator(), self.clock()
            self.sessions: dict[int, Session] = {}
            self.tokens: dict[str, int] = {}          # session token -> session id
            self.retired_tokens: dict[str, int] = {}  # replaced by a renewal
            self.masters: dict[str, int] = {}
            self.results: dict[str, dict] = {}        # query id -> pending result
            self.held: list[dict] = []                # statements waiting on a hold
            self.statements: list[dict] = []
            self.logins: list[dict] = []
            self.requests: list[dict] = []   # every service request, faulted ones too
            self.aborts: list[dict] = []
            # (session id, requestId) -> the first answer to that statement, for resubmissions
            self.submitted: dict[tuple[int, str], tuple[int, dict]] = {}
            self.polling = {"remaining": 0, "code": "333333", "polls": 0}
            self.faults: list[dict] = []
            # Users whose logins a network policy refuses ("*": every user).
            self.network_policy: set[str] = set()
            self.next_session_id = 1172562260498

    def seed(self, data: dict) -> None:
        """Adds or replaces users and existing accounts, and sets the account's own names.

        data: {"account": str, "organization": str, "region": str,
               "session_validity": seconds, "jwt_milliseconds": bool (take JWT times in ms),
               "users": [{"name", "password", "rsa_public_key", "rsa_public_key_2",
                          "roles": [...], "default_role"}],
               "accounts": [name or {"name", "edition", "region", "comment"}, ...]}
        Seeded accounts are other accounts of the organisation, as CREATE ACCOUNT makes them.
        """
        if not isinstance(data, dict):
            raise ControlError("seed wants a JSON object")
        users = []
        for u in data.get("users", []):
            name = str(u.get("name", "")).upper()
            if not name:
                raise ControlError("a seeded user needs a name")
            user = User(name=name, password=u.get("password"),
                        rsa_public_key=u.get("rsa_public_key") or "",
                        rsa_public_key_2=u.get("rsa_public_key_2") or "",
                        roles=[str(r).upper() for r in u.get("roles", [])],
                        default_role=(u.get("default_role") or "").upper() or None)
            for slot in (user.rsa_public_key, user.rsa_public_key_2):
                if slot and keypair.load_public_key(slot) is None:
                    raise ControlError(f"user {name}: a public key is not base64 DER "
                                       "SubjectPublicKeyInfo of an RSA key")
            if user.default_role and not user.has_role(user.default_role):
                raise ControlError(f"user {name}: default role {user.default_role} not granted")
            users.append(user)
        accounts = [a if isinstance(a, dict) else {"name": a} for a in data.get("accounts", [])]
        for a in accounts:
            if not a.get("name") or set(a) - {"name", "edition", "region", "comment"}:
                raise ControlError(f"a seeded account has a name, and maybe an edition, a "
                                   f"region and a comment: {a}")
            if a.setdefault("edition", "ENTERPRISE").upper() not in sql.EDITIONS or \
                    a.get("region", REGIONS[0]).upper() not in REGIONS:
                raise ControlError(f"account {a['name']}: unknown edition or region")
        with self.lock:
            for key in ("account", "organization", "region"):
                if data.get(key):
                    setattr(self, key, str(data[key]).upper())
            if "session_validity" in data:
                self.session_validity = float(data["session_validity"])
            if "jwt_milliseconds" in data:
                self.jwt_milliseconds = bool(data["jwt_milliseconds"])
            for user in users:
                self.users[user.name] = user
            for a in accounts:
                name = str(a["name"]).upper()
                self.accounts = [old for old in self.accounts if old["name"] != name]
                self.accounts.append({
                    "name": name, "seeded": True, "comment": a.get("comment"),
                    "created_on": self.clock(), "result": self._account_result(
                        name, a["edition"].upper(), a.get("region", self.region).upper())})

    def set_polling(self, count: int, code: str = "333333", polls: int = 0) -> None:
        """The next `count` queries answer `code` first; their result is served on the result
        URL after `polls` further in-progress answers."""
        if code not in ("333333", "333334"):
            raise ControlError("polling code must be 333333 or 333334")
        with self.lock:
            self.polling = {"remaining": int(count), "code": code, "polls": int(polls)}

    def expire_tokens(self, master: bool = False) -> int:
        """Expires the session token (and with master=True the master token) of every open
        session; returns how many sessions were touched."""
        with self.lock:
            touched = 0
            for s in self.sessions.values():
                if not s.closed:
                    s.token_expired = True
                    s.master_expired = s.master_expired or master
                    touched += 1
            return touched

    def add_fault(self, fault: dict) -> None:
        """Queues a fault: {"on": login|query|result|renew|close|abort|any, "nth": 1,
        "times": 1, "code": str, "message": str, "sql_state": str, "http_status": int,
        "retry_after": seconds (a Retry-After header on the faulted answer), "delay": seconds,
        "drop": "before"|"after", "sql_prefix": leading words of the statement (queries only)}.
        The nth matching request from now on (and the `times`-1 after it) gets it. "drop":
        "after" carries the request out and then ends the connection without its answer."""
        on = fault.get("on") or "any"
        if on not in ("login", "query", "result", "renew", "close", "abort", "any"):
            raise ControlError(f"unknown fault target {on!r}")
        drop = "before" if fault.get("drop") is True else fault.get("drop") or None
        if drop not in (None, "before", "after"):
            raise ControlError("drop must be before or after")
        prefix = fault.get("sql_prefix")
        if prefix is not None and (on != "query" or not isinstance(prefix, str)
                                   or not prefix.split()):
            raise ControlError("sql_prefix is leading words of a query's statement")
        retry_after = fault.get("retry_after")
        if retry_after is not None and (not isinstance(retry_after, int) or retry_after < 0):
            raise ControlError("retry_after must be a whole number of seconds")
        entry = {"on": on, "nth": int(fault.get("nth") or 1), "times": int(fault.get("times") or 1),
                 "retry_after": retry_after,
                 "seen": 0, "code": fault.get("code"), "message": fault.get("message"),
                 "sql_state": fault.get("sql_state"),
                 "http_status": int(fault.get("http_status") or 200),
                 "delay": float(fault.get("delay") or 0), "drop": drop, "sql_prefix": prefix}
        if not (entry["code"] or entry["http_status"] != 200 or entry["delay"] or drop):
            raise ControlError("a fault needs a code, an http_status, a delay or a drop")
        with self.lock:
            self.faults.append(entry)

    def set_network_policy(self, users) -> None:
        """A network policy refuses the logins of `users` (names; "*" for every user) from now
        on, as the service does: HTTP 401 with 390422. An empty list lifts it."""
        if not isinstance(users, list) or not all(isinstance(u, str) and u for u in users):
            raise ControlError("network-policy wants {\"users\": [names or \"*\"]}")
        with self.lock:
            self.network_policy = {u.upper() for u in users}

    def add_hold(self, order: dict) -> Hold:
        """Holds requests in flight: {"on": login|query|result|renew|close|abort, "nth": 1,
        "times": 1, "sql_prefix": leading words of the statement (queries only; any case)}.
        The nth matching request from now on (and the `times`-1 after it) waits until released.
        A held statement is running from the service's view: an abort meanwhile cancels it.
        With "after": true (queries only) the statement runs first and its reply waits."""
        unknown = set(order) - {"on", "nth", "times", "sql_prefix", "after"}
        on, prefix = order.get("on"), order.get("sql_prefix")
        if unknown or on not in ("login", "query", "result", "renew", "close", "abort"):
            raise ControlError(f"a hold needs 'on' (a request kind) and knows only nth, times "
                               f"and sql_prefix; got {order}")
        if prefix is not None and (on != "query" or not isinstance(prefix, str)
                                   or not prefix.split()):
            raise ControlError("sql_prefix is leading words of a query's statement")
        after = order.get("after", False)
        if after not in (True, False) or (after and on != "query"):
            raise ControlError("after is true or false, and only for queries")
        return self.holds.add({"on": on, "sql_prefix": prefix, "after": after},
                              order.get("nth", 1),
                              order.get("times", 1))

    def take_hold(self, category: str, sql_text: str | None = None) -> Hold | None:
        """Counts a request of `category` against the holds; returns the one that catches it."""
        return self.holds.take(lambda target: target["on"] == category and (
            target["sql_prefix"] is None or _leads_with(sql_text, target["sql_prefix"])))

    def take_fault(self, category: str, sql_text: str | None = None) -> dict | None:
        """Counts a request of `category` (a query's statement `sql_text`) against every queued
        fault; returns the one due."""
        due = None
        with self.lock:
            for f in self.faults:
                if f["on"] not in (category, "any"):
                    continue
                if f["sql_prefix"] is not None and not _leads_with(sql_text, f["sql_prefix"]):
                    continue
                f["seen"] += 1
                if due is None and f["nth"] <= f["seen"] < f["nth"] + f["times"]:
                    due = dict(f)
            self.faults = [f for f in self.faults if f["seen"] < f["nth"] + f["times"] - 1]
        return due

    def record_request(self, category: str, params: dict) -> None:
        """Notes what identifies a request and its attempt, before any fault applies."""
        retry_count = params.get("retryCount")
        with self.lock:
            self.requests.append({
                "kind": category,
                "requestId": params.get("requestId") or params.get("request_id"),
                "request_guid": params.get("request_guid"),
                "retryCount": int(retry_count) if retry_count and retry_count.isdigit() else None,
                "retryReason": params.get("retryReason"),
                "clientStartTime": params.get("clientStartTime"),
            })

    def dump(self) -> dict:
        with self.lock:
            return {
                "account": self.account,
                "organization": self.organization,
                "region": self.region,
                "users": [u.dump() for u in self.users.values()],
                "accounts": [dict(a) for a in self.accounts],
                "sessions": [s.dump() for s in self.sessions.values()],
                "statements": [dict(s) for s in self.statements],
                "logins": [dict(entry) for entry in self.logins],
                "requests": [dict(r) for r in self.requests],
                "aborts": [dict(a) for a in self.aborts],
                "polling": dict(self.polling),
                "faults_pending": len(self.faults),
                "holds": self.holds.dump(),
            }

    # ----- login ---------------------------------------------------------------------------

    def login(self, params: dict, body: Any, peer: str = "127.0.0.1") -> tuple[int, dict]:
        data = body.get("data") if isinstance(body, dict) else None
        if not isinstance(data, dict):
            return 400, failure("390400")
        account = data.get("ACCOUNT_NAME")
        if not isinstance(account, str) or account.upper() != self.account:
            return 403, failure("390144", "Invalid account name or host.")
        authenticator = str(data.get("AUTHENTICATOR") or "SNOWFLAKE").upper()
        login_name = data.get("LOGIN_NAME")
        with self.lock:
            refused = self._network_policy_refuses(login_name, data.get("TOKEN"), peer)
            if refused:
                self.logins.append({"user": refused, "method": authenticator.lower(),
                                    "key_slot": None, "ok": False, "code": "390422",
                                    "reason": "network policy", "session_id": None,
                                    "client_app_id": data.get("CLIENT_APP_ID")})
                return 401, failure("390422", f"Incoming request with IP/Token {peer} is not "
                                    "allowed to access Snowflake. Contact your account "
                                    "administrator.")
            if authenticator == "SNOWFLAKE":
                user, slot, err = self._password_user(login_name, data.get("PASSWORD"))
                method = "password"
            elif authenticator == "SNOWFLAKE_JWT":
                user, slot, err = self._jwt_user(login_name, data.get("TOKEN"), account)
                method = "jwt"
            else:
                user, slot, method = None, None, authenticator.lower()
                err = ("390401", f"authenticator {authenticator} not supported")
            entry = {"user": user.name if user else str(login_name or "").upper(),
                     "method": method, "key_slot": slot, "ok": err is None,
                     "code": err[0] if err else None, "reason": err[1] if err else None,
                     "client_app_id": data.get("CLIENT_APP_ID"), "session_id": None}
            self.logins.append(entry)
            if err:
                return 200, failure(err[0])
            role = params.get("roleName") or user.default_role or "PUBLIC"
            role = role.upper() if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_$]*", role) else role
            if not user.has_role(role):
                entry.update(ok=False, code="390189", reason=f"role {role} not granted")
                return 200, failure("390189", f"Role '{role}' specified in the connect string "
                                    "does not exist or not authorized. Contact your local "
                                    "system administrator, or attempt to login with another "
                                    "role, e.g. PUBLIC.")
            session = self._open_session(user, role, method, slot, data, params)
            entry["session_id"] = session.id
            return 200, envelope({
                "masterToken": session.master_token,
                "token": session.token,
                "validityInSeconds": int(self.session_validity),
                "masterValidityInSeconds": self.master_validity,
                "displayUserName": user.name,
                "serverVersion": SERVER_VERSION,
                "firstLogin": False,
                "remMeToken": None,
                "remMeValidityInSeconds": 0,
                "healthCheckInterval": 45,
                "newClientForUpgrade": None,
                "sessionId": session.id,
                "parameters": self._parameter_list(session),
                "sessionInfo": self._session_info(session),
                "idToken": None,
                "idTokenValidityInSeconds": 0,
                "responseData": None,
                "mfaToken": None,
                "mfaTokenValidityInSeconds": 0,
            })

    def _network_policy_refuses(self, login_name, token, peer: str) -> str | None:
        """The user whose login a network policy refuses, or None. A key-pair login names its
        user in the JWT when LOGIN_NAME is left out."""
        if not self.network_policy:
            return None
        name = login_name if isinstance(login_name, str) and login_name else None
        if name is None and isinstance(token, str):
            try:
                name = str(keypair.decode_unverified(token)[1].get("sub", "")).split(".")[-1]
            except keypair.JwtRejected:  # refused by the JWT check later
                name = None
        if not name:
            return None
        name = name.upper()
        return name if "*" in self.network_policy or name in self.network_policy else None

    def _password_user(self, login_name, password):
        # An unknown user gets the same answer as a wrong password, so that names cannot be
        # probed.
        if not isinstance(login_name, str) or not login_name:
            return None, None, ("390100", "no login name")
        user = self.users.get(login_name.upper())
        if user is None:
            return None, None, ("390100", "unknown user")
        if user.password is None or not isinstance(password, str) or \
                not secrets.compare_digest(user.password.encode(), password.encode()):
            return None, None, ("390100", "wrong password")
        return user, None, None

    def _jwt_user(self, login_name, token, account_name):
        """Checks a key-pair login; returns (user, key slot, None) or (None, None, (code, why))."""
        try:
            header, claims, signed, signature = keypair.decode_unverified(token)
            if header.get("alg") != "RS256":
                raise keypair.JwtRejected(f"algorithm {header.get('alg')!r} not RS256")
            iss, sub = claims.get("iss"), claims.get("sub")
            if not isinstance(iss, str) or not isinstance(sub, str) or "." not in sub:
                raise keypair.JwtRejected("iss or sub missing")
            sub_account, sub_user = sub.split(".", 1)
            if sub_account != account_name.upper() or sub_account != self.account:
                raise keypair.JwtRejected("account in token does not match the account")
            if sub_user != sub_user.upper():
                raise keypair.JwtRejected("user in token is not upper-case")
            user = self.users.get(sub_user)
            if user is None:
                raise keypair.JwtRejected("unknown user")
            if isinstance(login_name, str) and login_name and login_name.upper() != user.name:
                raise keypair.JwtRejected("login name does not match the token's user")
            if not iss.startswith(sub + ".SHA256:"):
                raise keypair.JwtRejected("iss does not match sub")
            fp = iss[len(sub) + 1:]
            slots = [(1, user.rsa_public_key), (2, user.rsa_public_key_2)]
            slot = next((n for n, key in slots if key and keypair.fingerprint(key) == fp), None)
            if slot is None:
                raise keypair.JwtRejected("fingerprint matches no key of the user")
            keypair.verify_signature(slots[slot - 1][1], signed, signature)
            keypair.check_times(claims, self.clock(), self.jwt_milliseconds)
            return user, slot, None
        except keypair.JwtRejected as e:
            return None, None, ("390144", str(e))

    def _open_session(self, user, role, method, slot, data, params) -> Session:
        parameters = dict(_DEFAULT_PARAMETERS)
        client = data.get("SESSION_PARAMETERS")
        if isinstance(client, dict):
            parameters.update({str(k).upper(): v for k, v in client.items()})
        now = self.clock()
        session = Session(
            id=self.next_session_id, user=user.name, role=role, method=method, key_slot=slot,
            client_app_id=data.get("CLIENT_APP_ID"), warehouse=params.get("warehouse"),
            database=params.get("databaseName"), schema=params.get("schemaName"),
            parameters=parameters, token=secrets.token_urlsafe(32),
            master_token=secrets.token_urlsafe(32),
            token_expires_at=now + self.session_validity,
            master_expires_at=now + self.master_validity)
        self.next_session_id += 1
        self.sessions[session.id] = session
        self.tokens[session.token] = session.id
        self.masters[session.master_token] = session.id
        return session

    @staticmethod
    def _parameter_list(session: Session) -> list[dict]:
        return [{"name": k, "value": v} for k, v in session.parameters.items()]

    @staticmethod
    def _session_info(session: Session) -> dict:
        return {"databaseName": session.database, "schemaName": session.schema,
                "warehouseName": session.warehouse, "roleName": session.role}

    # ----- authenticated requests -------------------------------------------------------------

    _AUTH = re.compile(r'Snowflake Token="([^"]+)"')

    def _session_for(self, authorization: str | None) -> tuple[Session | None, tuple | None]:
        """The session whose current token the Authorization header carries, or an answer."""
        m = self._AUTH.fullmatch(authorization or "")
        token = m.group(1) if m else None
        if token in self.retired_tokens:
            return None, (200, failure("390112"))
        session = self.sessions.get(self.tokens.get(token, -1))
        if session is None:
            return None, (401, failure("390104"))
        if session.closed:
            return None, (200, failure("390111"))
        if session.token_expired or self.clock() >= session.token_expires_at:
            return None, (200, failure("390112"))
        return session, None

    def query(self, authorization: str | None, body: Any, request_id: str | None = None,
              resubmitted: bool = False) -> tuple[int, dict]:
        """Runs a statement. A resubmission (a retryCount above 0) of a requestId that already
        ran in the session gets the first answer and runs nothing, as the service does; a
        request sent again without saying so runs again.

        A statement caught by a hold waits, running from the service's view, until released;
        one aborted meanwhile never runs and answers 000604, as a statement cancelled before
        it ran. Once released it runs even if its client has gone: the service got it."""
        with self.lock:
            session, answer = self._session_for(authorization)
            if answer:
                return answer
            if not isinstance(body, dict):
                return 400, failure("390400")
            key = (session.id, request_id) if request_id else None
            if resubmitted and key in self.submitted:
                return self.submitted[key]
            statement = {"request_id": request_id, "user": session.user, "aborted": False}
            hold = self.take_hold("query", body.get("sqlText"))
            # A hold "after" lets the statement run and keeps back only its reply.
            before = hold if hold and not hold.target.get("after") else None
            if before:
                self.held.append(statement)
        if before:
            before.wait()  # outside the lock: other requests and aborts go on
        with self.lock:
            if before:
                self.held.remove(statement)
            if statement["aborted"]:
                answer = self._cancelled(session, body)
            else:
                answer = self._submit(session, body, request_id)
            if key:
                self.submitted[key] = answer
        if hold and not before:
            hold.wait()
        return answer

    def _cancelled(self, session: Session, body: dict) -> tuple[int, dict]:
        query_id = new_query_id()
        record = self._record(session, body.get("sqlText"), query_id)
        record["code"] = "000604"
        return 200, _cancelled_failure(query_id)

    def _submit(self, session: Session, body: dict, request_id: str | None) -> tuple[int, dict]:
        with self.lock:
            query_id = new_query_id()
            text = body.get("sqlText")
            response = self._execute(session, text if isinstance(text, str) else "", body,
                                     query_id)
            code = None
            if body.get("asyncExec") is True:
                code = "333334"
            elif self.polling["remaining"] > 0:
                self.polling["remaining"] -= 1
                code = self.polling["code"]
            if code is None:
                return 200, response
            self.results[query_id] = {"user": session.user, "response": response,
                                      "polls": self.polling["polls"], "code": code,
                                      "request_id": request_id, "aborted": False}
            return 200, self._in_progress(query_id, code)

    @staticmethod
    def _in_progress(query_id: str, code: str) -> dict:
        data = {"queryId": query_id, "getResultUrl": f"/queries/{query_id}/result"}
        if code == "333334":
            data.update(progressDesc=None, queryAbortsAfterSecs=300)
            return envelope(data, code, _ASYNC_MESSAGE, True)
        return envelope(data, code, None, True)

    def result(self, authorization: str | None, query_id: str) -> tuple[int, dict]:
        with self.lock:
            session, answer = self._session_for(authorization)
            if answer:
                return answer
            pending = self.results.get(query_id)
            if pending is None or pending["user"] != session.user:
                return 200, failure("000709", f"Statement {query_id} not found",
                                    {"errorCode": "000709", "sqlState": "02000",
                                     "queryId": query_id, "age": 0, "internalError": False})
            if pending["aborted"]:
                return 200, _cancelled_failure(query_id)
            if pending["polls"] > 0:
                pending["polls"] -= 1
                return 200, self._in_progress(query_id, pending["code"])
            return 200, pending["response"]

    def renew(self, authorization: str | None, body: Any) -> tuple[int, dict]:
        with self.lock:
            m = self._AUTH.fullmatch(authorization or "")
            session = self.sessions.get(self.masters.get(m.group(1) if m else None, -1))
            if session is None:
                return 200, failure("390115")
            if session.closed:
                return 200, failure("390111")
            if session.master_expired or self.clock() >= session.master_expires_at:
                return 200, failure("390114")
            if not isinstance(body, dict) or body.get("requestType") != "RENEW" or \
                    body.get("oldSessionToken") != session.token:
                return 200, failure("390400")
            del self.tokens[session.token]
            del self.masters[session.master_token]
            self.retired_tokens[session.token] = session.id
            now = self.clock()
            session.token, session.master_token = secrets.token_urlsafe(32), secrets.token_urlsafe(32)
            session.token_expires_at = now + self.session_validity
            session.token_expired = False
            session.renewals += 1
            self.tokens[session.token] = session.id
            self.masters[session.master_token] = session.id
            return 200, envelope({"sessionToken": session.token,
                                  "validityInSecondsST": int(self.session_validity),
                                  "masterToken": session.master_token,
                                  "validityInSecondsMT": self.master_validity,
                                  "sessionId": session.id}, headers=None)

    def close(self, authorization: str | None) -> tuple[int, dict]:
        with self.lock:
            session, answer = self._session_for(authorization)
            if answer:
                return answer
            session.closed = True
            return 200, envelope()

    def abort(self, authorization: str | None, body: Any) -> tuple[int, dict]:
        """Cancels the statement submitted with body["requestId"]; a statement still in
        progress (or held) answers 000604 from then on. A statement that is not running (it
        finished, or never arrived) is answered 000605, as the service does: the abort says
        nothing about whether it ran."""
        with self.lock:
            session, answer = self._session_for(authorization)
            if answer:
                return answer
            request_id = body.get("requestId") if isinstance(body, dict) else None
            if not isinstance(request_id, str) or not request_id:
                return 400, failure("390400")
            running = [p for p in [*self.results.values(), *self.held]
                       if p["request_id"] == request_id and p["user"] == session.user]
            for pending in running:
                pending["aborted"] = True
            self.aborts.append({"requestId": request_id, "session_id": session.id,
                                "running": bool(running)})
            return 200, envelope() if running else failure("000605")

    def heartbeat(self, authorization: str | None) -> tuple[int, dict]:
        with self.lock:
            session, answer = self._session_for(authorization)
            return answer or (200, envelope())

    # ----- statements ------------------------------------------------------------------------

    def _record(self, session: Session, text: str, query_id: str) -> dict:
        record = {"session_id": session.id, "user": session.user, "role": session.role,
                  "sql": text, "kind": None, "ok": False, "code": None, "query_id": query_id}
        self.statements.append(record)
        return record

    def _execute(self, session: Session, text: str, body: dict, query_id: str) -> dict:
        record = self._record(session, text, query_id)
        try:
            result_format = self._result_format(session, body)
            stmt = sql.parse(text)
            record["kind"] = stmt["kind"]
            columns, rows = getattr(self, "_run_" + stmt["kind"])(session, stmt, text)
        except SqlError as e:
            record["code"] = e.code
            return failure(e.code, e.message, {
                "internalError": False, "unredactedFromSecureObject": False,
                "errorCode": e.code, "age": 0, "sqlState": e.sql_state, "queryId": query_id,
                "line": -1, "pos": -1, "type": "COMPILATION"})
        record["ok"] = True
        data = {
            "parameters": self._parameter_list(session),
            "rowtype": columns,
            "total": len(rows),
            "returned": len(rows),
            "queryId": query_id,
            "databaseProvider": None,
            "finalDatabaseName": session.database,
            "finalSchemaName": session.schema,
            "finalWarehouseName": session.warehouse,
            "finalRoleName": session.role,
            "numberOfBinds": 0,
            "arrayBindSupported": False,
            "statementTypeId": _STATEMENT_TYPES[stmt["kind"]],
            "version": 1,
            "sendResultTime": int(self.clock() * 1000),
            "queryResultFormat": result_format,
            "queryContext": {"entries": [{"id": 0, "timestamp": int(self.clock() * 1_000_000),
                                          "priority": 0, "context": "CPbPTg=="}]},
        }
        if result_format == "json":
            data["rowset"] = rows
        else:
            # The emulator writes no Arrow; a client that did not ask for JSON sees the format
            # it would get and must refuse it.
            data["rowsetBase64"] = ""
        return envelope(data)

    @staticmethod
    def _result_format(session: Session, body: dict) -> str:
        for source in (body.get("parameters"), session.parameters):
            if not isinstance(source, dict):
                continue
            upper = {str(k).upper(): v for k, v in source.items()}
            for name in _FORMAT_PARAMETERS:
                if name in upper:
                    value = str(upper[name]).upper()
                    if value not in ("JSON", "ARROW", "ARROW_FORCE"):
                        raise SqlError("002211", "22023",
                                       f"SQL compilation error:\ninvalid value '{upper[name]}' "
                                       f"for parameter '{name}'")
                    return "json" if value == "JSON" else "arrow"
        return "arrow" if session.client_app_id in _ARROW_BY_DEFAULT else "json"

    def _run_select1(self, session, stmt, text):
        return [_column("1", "fixed", nullable=False, scale=0, precision=1)], [["1"]]

    def _run_use_role(self, session, stmt, text):
        role = stmt["role"]["name"]
        user = self.users[session.user]
        if not user.has_role(role):
            raise sql.not_found_error("Role", role)
        session.role = role
        return [_STATUS_COLUMN], [[STATUS_OK]]

    def _run_create_account(self, session, stmt, text):
        name = stmt["name"]["name"]
        props = stmt["properties"]
        if session.role != "ORGADMIN":
            raise sql.access_error("account", name)
        if name == self.account or any(a["name"] == name for a in self.accounts):
            raise SqlError("002002", "42710",
                           f"SQL compilation error:\nObject '{name}' already exists.")
        region = props.get("REGION", self.region)
        if region not in REGIONS:
            raise SqlError("001008", "22023",
                           f"SQL compilation error:\ninvalid value '{region}' for property "
                           "'REGION'")
        password = props.get("ADMIN_PASSWORD")
        if password is not None and not _meets_password_policy(password):
            raise SqlError("003002", "28P01", "Password does not meet the requirements of the "
                           "password policy: at least 8 characters, one upper-case letter, one "
                           "lower-case letter and one digit.")
        result = self._account_result(name, props["EDITION"], region,
                                      props.get("REGION_GROUP", "PUBLIC"))
        clauses = {}
        for key, value in props.items():
            clauses[key] = value["name"] if isinstance(value, dict) else value
        self.accounts.append({
            "name": name, "name_quoted": stmt["name"]["quoted"], "clauses": clauses,
            "clause_order": stmt["order"], "created_by": session.user, "role": session.role,
            "sql": text, "result": result, "seeded": False, "comment": clauses.get("COMMENT"),
            "created_on": self.clock()})
        return [_STATUS_COLUMN], [[json.dumps(result, separators=(",", ":"))]]

    def _account_result(self, name: str, edition: str, region: str,
                        region_group: str = "PUBLIC", locator: str | None = None) -> dict:
        """What CREATE ACCOUNT answers for an account of the organisation."""
        locator = locator or _new_locator()
        return {
            "accountLocator": locator,
            "accountLocatorURL": f"https://{locator.lower()}{_locator_suffix(region)}"
                                 ".snowflakecomputing.com",
            "accountName": name,
            "url": f"https://{self.organization.lower()}-{name.lower().replace('_', '-')}"
                   ".snowflakecomputing.com",
            "edition": edition,
            "regionGroup": region_group,
            "cloud": region.split("_", 1)[0],
            "region": region,
        }

    def _run_show_accounts(self, session, stmt, text):
        # Listing the organisation's accounts takes ORGADMIN, as creating one does.
        if session.role != "ORGADMIN":
            raise sql.access_error("account", self.account)
        own = {"comment": None, "created_on": self.own_created_on,
               "result": self._account_result(self.account, "ENTERPRISE", self.region,
                                              locator=self.own_locator)}
        rows = []
        for a in sorted([own, *self.accounts], key=lambda a: a["result"]["accountName"]):
            r = a["result"]
            if stmt["like"] is None or sql.like(stmt["like"], r["accountName"]):
                rows.append([self.organization, r["accountName"], r["regionGroup"], r["region"],
                             r["edition"], r["url"], _timestamp(a["created_on"]), a["comment"],
                             r["accountLocator"], r["accountLocatorURL"], "0", None])
        return _SHOW_ACCOUNTS_COLUMNS, rows

    def _run_describe_user(self, session, stmt, text):
        # SECURITYADMIN may describe every user, as it inherits USERADMIN's ownership of them.
        name = stmt["user"]["name"]
        if session.role != "SECURITYADMIN":
            raise sql.access_error("user", name)
        user = self.users.get(name)
        if user is None:
            raise sql.not_found_error("User", name)

        def fp(key: str):
            return keypair.fingerprint(key) if key else None
        properties = [
            ("NAME", name, None, "Name"),
            ("RSA_PUBLIC_KEY", user.rsa_public_key or None, None, "RSA public key of the user"),
            ("RSA_PUBLIC_KEY_FP", fp(user.rsa_public_key), None,
             "Fingerprint of user's RSA public key."),
            ("RSA_PUBLIC_KEY_2", user.rsa_public_key_2 or None, None,
             "Second RSA public key of the user"),
            ("RSA_PUBLIC_KEY_2_FP", fp(user.rsa_public_key_2), None,
             "Fingerprint of user's second RSA public key."),
        ]
        return _DESCRIBE_USER_COLUMNS, [list(p) for p in properties]

    def _run_alter_user(self, session, stmt, text):
        name = stmt["user"]["name"]
        if session.role != "SECURITYADMIN":
            raise sql.access_error("user", name)
        user = self.users.get(name)
        if user is None:
            if stmt["if_exists"]:
                return [_STATUS_COLUMN], [[STATUS_OK]]
            raise sql.not_found_error("User", name)
        for key in stmt["keys"].values():
            if key and keypair.load_public_key(key) is None:
                raise SqlError("003145", "22023", "SQL execution error: New public key rejected "
                               "by current policy. Reason: 'Invalid public key'.")
        if "RSA_PUBLIC_KEY" in stmt["keys"]:
            user.rsa_public_key = stmt["keys"]["RSA_PUBLIC_KEY"]
        if "RSA_PUBLIC_KEY_2" in stmt["keys"]:
            user.rsa_public_key_2 = stmt["keys"]["RSA_PUBLIC_KEY_2"]
        return [_STATUS_COLUMN], [[STATUS_OK]]


def _cancelled_failure(query_id: str) -> dict:
    return failure("000604", None, {"errorCode": "000604", "sqlState": "57014",
                                    "queryId": query_id, "age": 0, "internalError": False})


def _leads_with(text: str | None, prefix: str) -> bool:
    """Whether the statement begins with the words of `prefix`, in any case and spacing."""
    if not isinstance(text, str):
        return False
    words = r"\s+".join(re.escape(w) for w in prefix.split())
    return re.match(rf"\s*{words}(?!\w)", text, re.IGNORECASE) is not None


def _new_locator() -> str:
    return (secrets.choice("ABCDEFGHJKLMNPQRSTUVWXYZ") + secrets.choice("ABCDEFGHJKLMNPQRSTUVWXYZ")
            + "".join(secrets.choice("0123456789") for _ in range(5)))


def _timestamp(seconds: float) -> str:
    """A TIMESTAMP_LTZ value as JSON results carry it: epoch seconds with nine decimals."""
    millis = int(seconds * 1000)
    return f"{millis // 1000}.{millis % 1000:03d}000000"


def _meets_password_policy(password: str) -> bool:
    return (len(password) >= 8 and any(c.isupper() for c in password)
            and any(c.islower() for c in password) and any(c.isdigit() for c in password))


def _locator_suffix(region: str) -> str:
    """The part of a locator URL that names the region: none for the default region."""
    if region == "AWS_US_WEST_2":
        return ""
    cloud, rest = region.split("_", 1)
    if cloud == "AWS":
        return "." + rest.lower().replace("_", "-") + ("" if region in _LEGACY_AWS else ".aws")
    return "." + rest.lower().replace("_", "-") + "." + cloud.lower()
