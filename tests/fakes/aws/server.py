"""Local emulator of AWS STS, KMS and Secrets Manager on one loopback HTTP/1.1 port.

Requests are routed by X-Amz-Target (JSON 1.1: TrentService.* to KMS, secretsmanager.* to
Secrets Manager), by path for IAM Identity Center (POST /token: SSO-OIDC CreateToken, GET
/federation/credentials: the portal's GetRoleCredentials; both unsigned) or, without either,
taken as STS Query-protocol requests. Each must carry a SigV4
signature made with credentials the emulator knows; state lives in memory per region (the region
of the signature's credential scope). Paths under /_control/ are the unsigned test controls:

  GET  /_control/state                the whole state, the call log and the connection counts
  GET  /_control/connections          connection counts only
  POST /_control/seed                 {"region", "keys": [...], "aliases": [...], "secrets": [...]}
  POST /_control/faults               one fault (fields of state.Fault); DELETE clears them all
  POST /_control/hold                 {"operation", "nth": 1, "times": 1}: hold those calls in
                                      flight (tests/fakes/holds.py); answers {"id"}
  POST /_control/hold/wait            {"id", "count": 1, "timeout": 30}: answers once `count`
                                      calls are held on it (the hold's state), or 408
  POST /_control/hold/release         {"id"}: the held calls (and later ones) go on
  POST /_control/config               {"list_aliases_page_size": N}
  POST /_control/credentials          {"access_key", "secret_key", "account", "arn", "user_id"}
  POST /_control/expire-credentials   every temporary credential issued so far expires now
  POST /_control/clock                {"offset_seconds": N}: the emulator's clock runs N seconds
                                      ahead of the machine's (signatures, the Date header)
  POST /_control/sso                  {"client_id", "client_secret", "refresh_token",
                                      "access_token"?, "expires_in"?}: an SSO client and tokens
  POST /_control/policy               {"policy": an IAM policy document or null}: from now on KMS
                                      and Secrets Manager allow only what it grants (iam.py)
  POST /_control/reset                release holds; forget resources, faults, calls, counts
                                      and the policy

Run: /usr/bin/python3 -m tests.fakes.aws --access-key AK --secret-key SK [--port N] ...
It prints "listening on http://127.0.0.1:PORT" on one line, then serves until terminated.
"""
import argparse
import datetime
import hashlib
import http.server
import ipaddress
import json
import sys
import time
import traceback
import urllib.parse
import uuid
from xml.sax.saxutils import escape

from . import iam, kms, model, secretsmanager, sso, sts
from .errors import ApiError
from .sigv4 import AuthFailure, Credential, verify
from .state import State

_STS_VERSION = "2011-06-15"
_STS_NAMESPACE = "https://sts.amazonaws.com/doc/2011-06-15/"
_JSON_TYPES = ("application/x-amz-json-1.1", "application/x-amz-json-1.0")
_PREFIXES = {"TrentService": "kms", "secretsmanager": "secretsmanager"}
_OPERATIONS = {"sts": sts.OPERATIONS, "kms": kms.OPERATIONS,
               "secretsmanager": secretsmanager.OPERATIONS}
_CORAL_NAMESPACE = {"kms": "com.amazon.trent", "secretsmanager": "com.amazonaws.secretsmanager"}

# How each protocol names an authentication failure: (code, status).
_AUTH_CODES = {
    "json": {"missing": ("MissingAuthenticationTokenException", 400),
             "incomplete": ("IncompleteSignatureException", 400),
             "signature": ("InvalidSignatureException", 400),
             "unknown": ("UnrecognizedClientException", 400),
             "expired": ("ExpiredTokenException", 400)},
    "query": {"missing": ("MissingAuthenticationToken", 403),
              "incomplete": ("IncompleteSignature", 400),
              "signature": ("SignatureDoesNotMatch", 403),
              "unknown": ("InvalidClientTokenId", 403),
              "expired": ("ExpiredToken", 403)},
}

# Default statuses of injected error codes that are server faults.
_SERVER_FAULTS = {"InternalFailure": 500, "InternalServiceError": 500,
                  "KMSInternalException": 500, "ServiceUnavailable": 503,
                  "ServiceUnavailableException": 503, "DependencyTimeoutException": 503,
                  "InternalError": 500}


class _Settled(Exception):
    """The request's reply is already sent, or is to be none (a dropped connection)."""


class _Context:
    """What an operation sees of its request."""

    def __init__(self, state, credential, region_name):
        self.state = state
        self.credential = credential
        self.region_name = region_name
        self.now = state.now()

    @property
    def region(self):
        return self.state.region(self.region_name)

    def authorize(self, action, resource, context=None, refusal=None):
        """Raises AccessDeniedException unless the loaded IAM policy (if any) allows the caller
        `action` on `resource` with the condition `context`; `refusal` replaces AWS's usual
        "User: ... is not authorized" text."""
        policy = self.state.policy
        if policy is None:
            return
        decision = policy.decide(action, resource, context)
        if decision != iam.ALLOW:
            raise ApiError("AccessDeniedException", refusal or iam.denial(
                self.credential.arn, action, resource, decision))


def _message_key(service, code):
    # Secrets Manager's own errors carry "Message"; KMS's and the front end's "message".
    if service == "secretsmanager":
        for shape in model.service_model(service).error_shapes:
            if shape.error_code == code and "Message" in shape.members:
                return "Message"
    return "message"


def _xml(value):
    if isinstance(value, dict):
        return "".join(f"<{k}>{_xml(v)}</{k}>" for k, v in value.items())
    return escape(str(value))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 300  # an idle keep-alive connection is closed after this many seconds

    # Connection bookkeeping -----------------------------------------------------------------

    def setup(self):
        super().setup()
        self.state = self.server.state
        with self.state.lock:
            self.state.connections["accepted"] += 1
            self.connection_id = self.state.connections["accepted"]
        self.services_seen = set()
        self.kinds_seen = set()

    def _count(self, kind, service=None):
        with self.state.lock:
            counts = self.state.connections
            if kind not in self.kinds_seen:
                self.kinds_seen.add(kind)
                counts["total" if kind == "api" else "control"] += 1
            if service and service not in self.services_seen:
                self.services_seen.add(service)
                counts["by_service"][service] = counts["by_service"].get(service, 0) + 1

    def version_string(self):
        return "Server"

    def date_time_string(self, timestamp=None):
        # The Date header follows the emulator's clock, as clients correct skew from it.
        return super().date_time_string(self.state.now().timestamp())

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    # Request entry ---------------------------------------------------------------------------

    def do_POST(self):
        self._dispatch()

    do_GET = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_POST

    def _dispatch(self):
        try:
            body = self._read_body()
        except ValueError as e:
            self.close_connection = True
            self._send(400, "text/plain", str(e).encode())
            return
        path = urllib.parse.urlsplit(self.path).path
        try:
            if path.startswith("/_control/"):
                self._count("control")
                self._control(path[len("/_control/"):], body)
            else:
                self._api(body)
        except _Settled:
            pass
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except Exception:  # an emulator bug: say so rather than hang up without a word
            traceback.print_exc()
            self.close_connection = True
            self._send(500, "application/x-amz-json-1.1",
                       b'{"__type": "InternalFailure", "message": "emulator error"}')

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        if not length.isdigit():
            raise ValueError(f"bad Content-Length: {length}")
        return self.rfile.read(int(length))

    def _send(self, status, content_type, payload, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    # Control endpoint ------------------------------------------------------------------------

    def _control(self, name, body):
        if not ipaddress.ip_address(self.client_address[0]).is_loopback:
            self._send(403, "application/json", b'{"error": "loopback only"}')
            return
        state = self.state
        try:
            order = json.loads(body) if body else {}
            if self.command == "GET" and name == "state":
                result = state.dump()
            elif self.command == "GET" and name == "connections":
                result = state.connection_counts()
            elif self.command == "POST" and name == "seed":
                result = state.seed(order)
            elif self.command == "POST" and name == "faults":
                result = {"id": state.add_fault(order).id}
            elif self.command == "POST" and name == "hold":
                result = {"id": self._add_hold(order).id}
            elif self.command == "POST" and name == "hold/wait":
                result = state.holds.wait_held(order["id"], order.get("count", 1),
                                               order.get("timeout", 30))
            elif self.command == "POST" and name == "hold/release":
                state.holds.get(order["id"]).release()
                result = {}
            elif self.command == "DELETE" and name == "faults":
                with state.lock:
                    state.faults = []
                result = {}
            elif self.command == "POST" and name == "config":
                with state.lock:
                    state.page_size = int(order["list_aliases_page_size"])
                result = {}
            elif self.command == "POST" and name == "credentials":
                result = self.server.add_credentials(**order)
            elif self.command == "POST" and name == "expire-credentials":
                past = datetime.datetime.now(datetime.timezone.utc)
                with state.lock:
                    for c in state.credentials.values():
                        if c.session_token:
                            c.expires = past
                result = {}
            elif self.command == "POST" and name == "clock":
                with state.lock:
                    state.clock_offset = datetime.timedelta(seconds=float(order["offset_seconds"]))
                result = {}
            elif self.command == "POST" and name == "sso":
                result = sso.seed(state, order)
            elif self.command == "POST" and name == "policy":
                policy = order.get("policy")
                with state.lock:
                    state.policy = None if policy is None else iam.Policy(policy)
                result = {}
            elif self.command == "POST" and name == "reset":
                state.reset()
                result = {}
            else:
                self._send(404, "application/json",
                           json.dumps({"error": f"no control {self.command} {name}"}).encode())
                return
        except TimeoutError as e:
            self._send(408, "application/json", json.dumps({"error": str(e)}).encode())
            return
        except (ApiError, ValueError, KeyError, TypeError) as e:
            self._send(400, "application/json", json.dumps({"error": str(e)}).encode())
            return
        self._send(200, "application/json", json.dumps(result).encode())

    def _add_hold(self, order):
        unknown = set(order) - {"operation", "nth", "times"}
        if unknown or not isinstance(order.get("operation"), str):
            raise ValueError(f"a hold needs 'operation' and knows only nth and times; got "
                             f"{sorted(order)}")
        return self.state.holds.add({"operation": order["operation"]}, order.get("nth", 1),
                                    order.get("times", 1))

    # AWS requests ----------------------------------------------------------------------------

    def _api(self, body):
        headers = {}
        for name, value in self.headers.items():
            headers.setdefault(name.lower(), []).append(value)
        split = urllib.parse.urlsplit(self.path)
        operation = sso.ROUTES.get((self.command, split.path))
        if operation is not None:
            self._sso(operation, headers, body, dict(urllib.parse.parse_qsl(split.query)))
            return
        content_type = headers.get("content-type", [""])[0]
        media_type = content_type.split(";")[0].strip().lower()
        target = headers.get("x-amz-target", [None])[0]
        call = {"connection": self.connection_id, "request_id": str(uuid.uuid4()),
                "service": None, "operation": None, "region": None, "access_key": None,
                "members": None, "status": None, "error": None, "fault": None,
                "hold": None}
        if target is not None:
            protocol = "json"
            prefix, _, operation = target.partition(".")
            service = _PREFIXES.get(prefix)
            params = {}
        else:
            protocol, service = "query", "sts"
            params = {}
            if media_type == "application/x-www-form-urlencoded":
                params = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"),
                                                     keep_blank_values=True))
            operation = params.pop("Action", None)
        call.update(service=service, operation=operation)
        self._count("api", service)
        try:
            result = self._operation(call, protocol, service, operation, params, headers,
                                     body, media_type)
        except ApiError as e:
            self._reply_error(call, protocol, service, e)
        else:
            self._reply(call, protocol, operation, result, content_type)
        finally:
            self._log_call(call)

    def _log_call(self, call):
        """Logs the call once, before its reply is sent: a client that has its answer (and a
        test that then reads the calls) must find the call logged."""
        with self.state.lock:
            if "seq" not in call:
                call["seq"] = len(self.state.calls) + 1
                self.state.calls.append(call)

    def _sso(self, operation, headers, body, query):
        call = {"connection": self.connection_id, "request_id": str(uuid.uuid4()),
                "service": "sso", "operation": operation, "region": None, "access_key": None,
                "members": None, "status": None, "error": None, "fault": None,
                "hold": None}
        self._count("api", "sso")
        ctx = _Context(self.state, None, self.state.default_region)
        try:
            faults = self.state.faults_for(operation)
            strike = next((f for f in faults if f.error or f.body is not None or f.drop), None)
            if strike is not None:
                call["fault"] = [strike.id]
                self._strike(call, strike)
            if operation == "CreateToken":
                try:
                    members = json.loads(body.decode("utf-8"))
                except (UnicodeDecodeError, ValueError):
                    raise ApiError("InvalidRequestException", "the body is not JSON") from None
                call["members"] = {k: v for k, v in members.items()
                                   if k in ("grantType", "clientId")}  # no secrets in the log
                result = sso.create_token(ctx, members)
            else:
                call["members"] = query
                bearer = headers.get("x-amz-sso_bearer_token", [""])[0]
                result = sso.get_role_credentials(ctx, bearer, query)
        except ApiError as e:
            call["status"], call["error"] = e.status, e.code
            self._send(e.status, "application/json", json.dumps({"message": e.message}).encode(),
                       [("x-amzn-RequestId", call["request_id"]), ("x-amzn-ErrorType", e.code)])
        except _Settled:
            raise
        else:
            call["status"] = 200
            self._send(200, "application/json", json.dumps(result).encode(),
                       [("x-amzn-RequestId", call["request_id"])])
        finally:
            with self.state.lock:
                call["seq"] = len(self.state.calls) + 1
                self.state.calls.append(call)

    def _operation(self, call, protocol, service, operation, params, headers, body, media_type):
        if service is None:
            raise ApiError("UnknownOperationException", "")
        unsigned = service == "sts" and operation in sts.UNSIGNED
        if unsigned and "authorization" not in headers:
            credential, region = None, self.state.default_region
        else:
            try:
                signed = verify(self.command, self.path, headers, body, service,
                                self.server.lookup, self.state.now())
            except AuthFailure as e:
                code, status = _AUTH_CODES[protocol][e.kind]
                raise ApiError(code, e.message, status) from None
            credential, region = signed.credential, signed.region
            call["access_key"] = credential.access_key
        call["region"] = region

        if protocol == "json":
            if media_type not in _JSON_TYPES or self.command != "POST" or self.path != "/":
                raise ApiError("UnknownOperationException", "")
            if not model.operation_exists(service, operation):
                raise ApiError("UnknownOperationException", "")
            if not model.emulated(service, operation):
                raise ApiError("UnknownOperationException",
                               f"the emulator does not implement {operation}")
            try:
                members = json.loads(body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                raise ApiError("SerializationException", "the body is not JSON") from None
            call["members"] = members
            members = model.validate_json(service, operation, members)
        else:
            version = params.pop("Version", None)
            call["members"] = dict(params)
            if (self.command != "POST" or self.path != "/"
                    or media_type != "application/x-www-form-urlencoded"):
                raise ApiError("InvalidAction", "STS takes form-urlencoded POST requests to /")
            if (not operation or version != _STS_VERSION
                    or not model.operation_exists(service, operation)):
                raise ApiError("InvalidAction", f"Could not find operation {operation} for "
                               f"version {version}")
            if not model.emulated(service, operation):
                raise ApiError("InvalidAction", f"the emulator does not implement {operation}")
            members = model.parse_query(service, operation, params)

        faults = self.state.faults_for(operation)
        if faults:
            call["fault"] = [f.id for f in faults]
        delay = sum(f.delay for f in faults)
        if delay:
            time.sleep(delay)
        strike = next((f for f in faults if f.error or f.body is not None or f.drop), None)
        if strike is not None and not strike.after:
            self._strike(call, strike)
        hold = self.state.holds.take(lambda target: target["operation"] == operation)
        if hold is not None:
            call["hold"] = hold.id
            hold.wait()
        ctx = _Context(self.state, credential, region)
        with self.state.lock:
            result = _OPERATIONS[service][operation](ctx, members)
        if strike is not None:
            self._strike(call, strike)
        return result

    def _strike(self, call, fault):
        if fault.drop:
            call["status"] = "dropped"
            self.close_connection = True
            raise _Settled()
        if fault.body is not None:
            call["status"] = fault.status or 503
            self._send(call["status"], "text/html", fault.body.encode())
            raise _Settled()
        raise ApiError(fault.error, fault.message or "",
                       fault.status or _SERVER_FAULTS.get(fault.error, 400))

    def _reply(self, call, protocol, operation, result, content_type):
        call["status"] = 200
        self._log_call(call)
        request_id = call["request_id"]
        if protocol == "json":
            self._send(200, content_type, json.dumps(result).encode(),
                       [("x-amzn-RequestId", request_id)])
            return
        xml = (f'<{operation}Response xmlns="{_STS_NAMESPACE}">'
               f"<{operation}Result>{_xml(result)}</{operation}Result>"
               f"<ResponseMetadata><RequestId>{request_id}</RequestId></ResponseMetadata>"
               f"</{operation}Response>")
        self._send(200, "text/xml", xml.encode(), [("x-amzn-RequestId", request_id)])

    def _reply_error(self, call, protocol, service, error):
        call["status"], call["error"] = error.status, error.code
        self._log_call(call)
        request_id = call["request_id"]
        if protocol == "json":
            key = _message_key(service, error.code)
            payload = json.dumps({"__type": error.code, key: error.message}).encode()
            namespace = _CORAL_NAMESPACE.get(service, "com.amazon.coral.service")
            self._send(error.status, "application/x-amz-json-1.1", payload, [
                ("x-amzn-RequestId", request_id),
                ("x-amzn-ErrorType", f"{error.code}:http://internal.amazon.com/coral/{namespace}/"),
            ])
            return
        kind = "Receiver" if error.status >= 500 else "Sender"
        xml = (f'<ErrorResponse xmlns="{_STS_NAMESPACE}"><Error><Type>{kind}</Type>'
               f"<Code>{escape(error.code)}</Code><Message>{escape(error.message)}</Message>"
               f"</Error><RequestId>{request_id}</RequestId></ErrorResponse>")
        self._send(error.status, "text/xml", xml.encode(), [("x-amzn-RequestId", request_id)])


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, port, state, verbose=False):
        super().__init__(("127.0.0.1", port), Handler)
        self.state = state
        self.verbose = verbose

    def lookup(self, access_key):
        with self.state.lock:
            return self.state.credentials.get(access_key)

    def add_credentials(self, access_key, secret_key, account=None, arn=None, user_id=None):
        """Accepts one more long-term key pair; returns the identity it stands for."""
        account = account or self.state.account
        credential = Credential(access_key, secret_key, account,
                                arn or f"arn:aws:iam::{account}:user/emulator",
                                user_id or "AIDA" + hashlib.sha256(access_key.encode())
                                .hexdigest()[:17].upper())
        with self.state.lock:
            self.state.credentials[access_key] = credential
        return {"Account": credential.account, "Arn": credential.arn,
                "UserId": credential.user_id}


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m tests.fakes.aws", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: a free one)")
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--account-id", default="123456789012")
    parser.add_argument("--user-arn", help="identity of the key pair (default: user/emulator)")
    parser.add_argument("--region", default="us-east-1", help="region that seeding defaults to")
    parser.add_argument("--page-size", type=int, default=50,
                        help="ListAliases page size when the request sets no Limit")
    parser.add_argument("--web-identity-token",
                        help="the only web identity token accepted (default: any JWT)")
    parser.add_argument("--verbose", action="store_true", help="log requests on stderr")
    args = parser.parse_args(argv)

    state = State(args.account_id, args.region, args.page_size)
    state.web_identity_token = args.web_identity_token
    server = Server(args.port, state, args.verbose)
    server.add_credentials(args.access_key, args.secret_key, arn=args.user_arn)
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
