"""Local Snowflake emulator: serves the service's HTTP endpoints on 127.0.0.1, over plain HTTP
or over HTTPS with a test CA made at start, plus an unauthenticated control endpoint for tests.

Run:  /usr/bin/python3 tests/fakes/snowflake/emulator.py [--tls] [--port N] [--host NAME ...]
          [--ca-file PATH] [--account NAME] [--seed FILE] [--stop-on-stdin-eof] [--verbose]
It prints one JSON line on standard output once it listens:
  {"url": "https://127.0.0.1:PORT", "protocol": "https", "host": "127.0.0.1", "port": PORT,
   "ca_file": "/path/ca.pem" or null, "account": "TESTACCOUNT"}
and runs until SIGTERM or SIGINT (or, with --stop-on-stdin-eof, until its standard input closes).

Control endpoint (loopback peers only; JSON bodies):
  GET  /_control/state          users, accounts, sessions, statements, logins, requests, aborts,
                                holds, connections
  POST /_control/seed           {"users": [...], "accounts": [name or {"name", "edition",
                                "region", "comment"}, ...], "account": ...}
  POST /_control/reset          release holds, forget everything; optional {"account",
                                "organization", "region"}
  POST /_control/polling        {"count": N, "code": "333333"|"333334", "polls": K}
  POST /_control/expire-tokens  {"master": false}
  POST /_control/fault          {"on": "query", "nth": 1, "code": "390100", "delay": 0.5,
                                 "drop": "before"|"after", "http_status": 503, "times": 1,
                                 "retry_after": 0, "sql_prefix": "ALTER USER"}; "drop": "after"
                                runs the statement and then loses its answer
  POST /_control/network-policy {"users": ["SVC_USER"] or ["*"]}: their logins get HTTP 401
                                with 390422, as a network policy answers; [] lifts it
  POST /_control/hold           {"on": "query", "nth": 1, "times": 1, "sql_prefix": "ALTER USER",
                                "after": false}: hold those requests in flight
                                (tests/fakes/holds.py), or with "after" hold a statement's
                                reply once it has run; {"id"}
  POST /_control/hold/wait      {"id", "count": 1, "timeout": 30}: answers once `count`
                                requests are held on it (the hold's state), or 408
  POST /_control/hold/release   {"id"}: the held requests (and later ones) go on
"""
from __future__ import annotations

import argparse
import gzip
import ipaddress
import json
import pathlib
import shutil
import signal
import socket
import ssl
import sys
import threading
import time
import zlib
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

if __package__ in (None, ""):
    # Run as a script: make the package importable from the repository root.
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3]))

from tests.fakes.snowflake import service as service_mod  # noqa: E402
from tests.fakes.snowflake import tls  # noqa: E402

_MAX_BODY = 16 * 1024 * 1024
_INVALID = object()  # a body that is not JSON


class _BadRequest(Exception):
    pass


# (method, exact path or path prefix) -> (fault category, handler name)
_ROUTES = {
    ("POST", "/session/v1/login-request"): ("login", "_login"),
    ("POST", "/queries/v1/query-request"): ("query", "_query"),
    ("POST", "/queries/v1/abort-request"): ("abort", "_abort"),
    ("POST", "/session/token-request"): ("renew", "_renew"),
    ("POST", "/session"): ("close", "_close"),
    ("POST", "/session/heartbeat"): ("heartbeat", "_heartbeat"),
    ("POST", "/telemetry/send"): ("telemetry", "_telemetry"),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "SnowflakeEmulator/1.0"
    timeout = 120  # an idle keep-alive connection is closed after this many seconds

    def log_message(self, fmt, *args):  # quiet unless asked; never logs bodies or headers
        if self.server.verbose:
            sys.stderr.write("sf-emulator: %s %s\n" % (self.address_string(), fmt % args))

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_DELETE(self):
        self._dispatch("DELETE")

    # ----- plumbing ----------------------------------------------------------------------------

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            raw = self._read_chunked()
        else:
            try:
                length = int(self.headers.get("Content-Length") or 0)
            except ValueError as e:
                raise _BadRequest("bad Content-Length") from e
            if length < 0 or length > _MAX_BODY:
                raise _BadRequest("body too large")
            raw = self.rfile.read(length)
        if self.headers.get("Content-Encoding", "").lower() in ("gzip", "deflate"):
            try:
                raw = gzip.decompress(raw) if self.headers["Content-Encoding"].lower() == "gzip" \
                    else zlib.decompress(raw)
            except (OSError, zlib.error, EOFError) as e:
                raise _BadRequest("bad compressed body") from e
        if not raw.strip():
            return None
        try:
            return json.loads(raw)
        except (ValueError, UnicodeDecodeError):
            return _INVALID

    def _read_chunked(self) -> bytes:
        out = bytearray()
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError as e:
                raise _BadRequest("bad chunk") from e
            if size == 0:
                while self.rfile.readline(1024).strip():
                    pass
                return bytes(out)
            if len(out) + size > _MAX_BODY:
                raise _BadRequest("body too large")
            out += self.rfile.read(size)
            self.rfile.readline(1024)

    def _send(self, status: int, body, headers=()) -> None:
        if isinstance(body, (dict, list)):
            payload, ctype = json.dumps(body).encode(), "application/json"
        else:
            payload, ctype = str(body).encode(), "text/plain; charset=utf-8"
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _drop(self) -> None:
        """Ends the connection without an answer, as a failing network or proxy would."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _dispatch(self, method: str) -> None:
        url = urlsplit(self.path)
        params = dict(parse_qsl(url.query, keep_blank_values=True))
        try:
            body = self._read_body()
        except _BadRequest as e:
            self.close_connection = True
            self._send(400, str(e))
            return
        if url.path.startswith("/_control/"):
            self._control(method, url.path, body)
            return
        route = _ROUTES.get((method, url.path))
        query_id = None
        if route is None and method == "GET" and url.path.startswith("/queries/") \
                and url.path.endswith("/result"):
            query_id = url.path[len("/queries/"):-len("/result")]
            route = ("result", "_result")
        if route is None:
            self._send(404, service_mod.failure("390400", f"No endpoint {method} {url.path}"))
            return
        self.server.count_api_connection(self)
        category, name = route
        self.server.service.record_request(category, params)
        sql_text = body.get("sqlText") if category == "query" and isinstance(body, dict) else None
        fault = self.server.service.take_fault(category, sql_text)
        if fault and fault["delay"]:
            time.sleep(fault["delay"])
        if fault and fault["drop"] == "before":
            self._drop()
            return
        if fault and (fault["code"] or fault["http_status"] != 200):
            headers = () if fault["retry_after"] is None else \
                [("Retry-After", str(fault["retry_after"]))]
            self._send(fault["http_status"], self._fault_body(fault, category), headers)
            return
        # A held statement waits inside the service, where it counts as running.
        hold = self.server.service.take_hold(category) if category != "query" else None
        if hold:
            hold.wait()
        status, answer = getattr(self, name)(params, body, query_id)
        if fault and fault["drop"] == "after":
            self._drop()
            return
        self._send(status, answer)

    @staticmethod
    def _fault_body(fault: dict, category: str):
        if not fault["code"]:
            return HTTPStatus(fault["http_status"]).phrase
        data = None
        if category in ("query", "result"):
            data = {"errorCode": fault["code"], "sqlState": fault.get("sql_state") or "XX000",
                    "queryId": service_mod.new_query_id(), "age": 0, "internalError": False}
        return service_mod.failure(fault["code"], fault["message"], data)

    # ----- service endpoints -----------------------------------------------------------------

    def _auth(self) -> str | None:
        return self.headers.get("Authorization")

    def _login(self, params, body, _):
        return self.server.service.login(params, None if body is _INVALID else body,
                                         self.client_address[0])

    def _query(self, params, body, _):
        return self.server.service.query(self._auth(), None if body is _INVALID else body,
                                         params.get("requestId"),
                                         params.get("retryCount", "0") not in ("", "0"))

    def _abort(self, params, body, _):
        return self.server.service.abort(self._auth(), None if body is _INVALID else body)

    def _result(self, params, body, query_id):
        return self.server.service.result(self._auth(), query_id)

    def _renew(self, params, body, _):
        return self.server.service.renew(self._auth(), None if body is _INVALID else body)

    def _close(self, params, body, _):
        if params.get("delete") != "true":
            return 400, service_mod.failure("390400")
        return self.server.service.close(self._auth())

    def _heartbeat(self, params, body, _):
        return self.server.service.heartbeat(self._auth())

    def _telemetry(self, params, body, _):
        return 200, service_mod.envelope()

    # ----- control ---------------------------------------------------------------------------

    def _control(self, method: str, path: str, body) -> None:
        if not ipaddress.ip_address(self.client_address[0]).is_loopback:
            self._send(403, {"error": "control is for loopback peers only"})
            return
        svc = self.server.service
        body = {} if body is None else body
        if body is _INVALID or not isinstance(body, dict):
            self._send(400, {"error": "control bodies are JSON objects"})
            return
        try:
            if (method, path) == ("GET", "/_control/state"):
                state = svc.dump()
                state["connections"] = self.server.connection_counts()
                self._send(200, state)
                return
            if (method, path) == ("POST", "/_control/seed"):
                svc.seed(body)
            elif (method, path) == ("POST", "/_control/reset"):
                svc.reset(body.get("account"), body.get("organization"), body.get("region"))
                self.server.reset_counts()
            elif (method, path) == ("POST", "/_control/polling"):
                svc.set_polling(int(body.get("count", 1)), str(body.get("code", "333333")),
                                int(body.get("polls", 0)))
            elif (method, path) == ("POST", "/_control/expire-tokens"):
                self._send(200, {"ok": True, "expired": svc.expire_tokens(bool(body.get("master")))})
                return
            elif (method, path) == ("POST", "/_control/fault"):
                svc.add_fault(body)
            elif (method, path) == ("POST", "/_control/network-policy"):
                svc.set_network_policy(body.get("users"))
            elif (method, path) == ("POST", "/_control/hold"):
                self._send(200, {"ok": True, "id": svc.add_hold(body).id})
                return
            elif (method, path) == ("POST", "/_control/hold/wait"):
                self._send(200, svc.holds.wait_held(body.get("id"), body.get("count", 1),
                                                    body.get("timeout", 30)))
                return
            elif (method, path) == ("POST", "/_control/hold/release"):
                svc.holds.get(body.get("id")).release()
            else:
                self._send(404, {"error": f"no control endpoint {method} {path}"})
                return
        except TimeoutError as e:
            self._send(408, {"error": str(e)})
            return
        except (service_mod.ControlError, ValueError, TypeError) as e:
            self._send(400, {"error": str(e)})
            return
        self._send(200, {"ok": True})


class EmulatorServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, service, ssl_context=None, verbose=False):
        self.service = service
        self.ssl_context = ssl_context
        self.verbose = verbose
        self._counts_lock = threading.Lock()
        self._connections = 0
        self._api_connections = 0
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        with self._counts_lock:
            self._connections += 1
        conn = request
        try:
            if self.ssl_context is not None:
                # The handshake runs on the connection's own thread, so a slow or broken
                # client never holds up the others.
                request.settimeout(10)
                conn = self.ssl_context.wrap_socket(request, server_side=True)
                conn.settimeout(None)
            Handler(conn, client_address, self)
        except (ssl.SSLError, OSError) as e:
            if self.verbose:
                sys.stderr.write(f"sf-emulator: connection from {client_address[0]} ended: {e}\n")
        finally:
            if conn is not request:
                try:
                    conn.close()
                except OSError:
                    pass

    def count_api_connection(self, handler) -> None:
        """Counts a connection once, at its first request to a service endpoint."""
        if not getattr(handler, "_counted", False):
            handler._counted = True
            with self._counts_lock:
                self._api_connections += 1

    def connection_counts(self) -> dict:
        with self._counts_lock:
            return {"total": self._connections, "api": self._api_connections}

    def reset_counts(self) -> None:
        with self._counts_lock:
            self._connections = self._api_connections = 0


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Local Snowflake emulator for tests.")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    p.add_argument("--tls", action="store_true", help="serve HTTPS with a test CA made at start")
    p.add_argument("--host", action="append", default=[],
                   help="extra host name (or IP) for the server certificate; repeatable")
    p.add_argument("--ca-file", help="where to write the test CA certificate (PEM)")
    p.add_argument("--account", default="TESTACCOUNT", help="the account this service is")
    p.add_argument("--organization", default="BRINDLECOVE",
                   help="organisation name used in the URLs of created accounts")
    p.add_argument("--region", default="AWS_US_WEST_2", help="the organisation's region")
    p.add_argument("--seed", help="JSON file with a seed object (as POST /_control/seed)")
    p.add_argument("--stop-on-stdin-eof", action="store_true",
                   help="stop when standard input closes (so a dead parent leaves no server)")
    p.add_argument("--verbose", action="store_true", help="log request lines on stderr")
    args = p.parse_args(argv)

    svc = service_mod.Service(args.account, args.organization, args.region)
    if args.seed:
        svc.seed(json.loads(pathlib.Path(args.seed).read_text()))
    ssl_context, ca_file, tls_dir = None, None, None
    if args.tls:
        ssl_context, ca_file, tls_dir = tls.make_server_context(args.host, args.ca_file)
    server = EmulatorServer(("127.0.0.1", args.port), svc, ssl_context, args.verbose)
    port = server.server_address[1]
    protocol = "https" if args.tls else "http"
    print(json.dumps({"url": f"{protocol}://127.0.0.1:{port}", "protocol": protocol,
                      "host": "127.0.0.1", "port": port, "ca_file": ca_file,
                      "account": svc.account}), flush=True)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.stop_on_stdin_eof:
        def watch_stdin():
            while sys.stdin.buffer.read(4096):
                pass
            stop()
        threading.Thread(target=watch_stdin, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        if tls_dir:
            shutil.rmtree(tls_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
