"""How keelmark's entry fills its inputs from flags, variables and built-in defaults, seen in
what reaches Snowflake and the result record (dry runs against the local emulators)."""
import socket
import threading

import pytest

from tests.netns import enter_private_network

enter_private_network()

from tests.fakes.world import emulated_world  # noqa: E402
from tests.keelmark_support import envelope, fresh, run  # noqa: E402

DEFAULT_PARENT_HOST = "CORVORG1.us-east-1.snowflakecomputing.com"


@pytest.fixture(scope="module")
def world():
    with emulated_world() as both:
        yield both


@pytest.fixture
def emulators(world):
    return fresh(world)


@pytest.mark.parametrize("args, variables, account, admin, region", [
    ((), {"NEW_ACCOUNT_REGION": "AWS_EU_WEST_1", "NEW_ACCOUNT_USERNAME": "OPS_ADMIN"},
     "acme", "OPS_ADMIN", "AWS_EU_WEST_1"),
    (("-region", "AWS_US_EAST_2", "-new-admin-name", "FLAG_ADMIN"),
     {"NEW_ACCOUNT_REGION": "AWS_EU_WEST_1", "NEW_ACCOUNT_USERNAME": "OPS_ADMIN"},
     "acme", "FLAG_ADMIN", "AWS_US_EAST_2"),
    (("-new-account-name", "flagged"), {"NEW_ACCOUNT_NAME": None},
     "flagged", "CORVANEACCOUNTADMIN", "AWS_US_WEST_2"),
])
def test_flag_then_variable_then_default(keelmark, emulators, args, variables, account, admin,
                                         region):
    status, out, err = run(keelmark, *emulators, "-dry-run", *args, **variables)
    assert (status, err) == (0, "")
    error, record = envelope(out)
    assert error is None and record["Success"]
    assert record["CommandRun"].startswith(
        f"CREATE ACCOUNT {account} ADMIN_NAME = {admin} ADMIN_PASSWORD = 'REDACTED' ")
    assert f" REGION = {region} " in record["CommandRun"]


class ConnectRecorder:
    """An HTTPS proxy that notes each CONNECT line and refuses the tunnel."""

    def __init__(self):
        self.lines = []
        self._sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._sock.getsockname()[1]}"
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with conn:
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                self.lines.append(request.split(b"\r\n", 1)[0].decode())
                # Refused for good: the login is not retried, so the test ends at once.
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")

    def close(self):
        self._sock.close()


def test_default_parent_host_when_only_the_account_is_given(keelmark, emulators):
    proxy = ConnectRecorder()
    try:
        status, out, _ = run(keelmark, *emulators, "-test-connection", SNOWFLAKE_HOST=None,
                             SNOWFLAKE_ACCOUNT="otheracct", HTTPS_PROXY=proxy.url,
                             NO_PROXY="127.0.0.1")
    finally:
        proxy.close()
    assert status == 0
    error, record = envelope(out)
    assert error and not record["Success"]
    # The host is built from the built-in locator even though another account is named.
    assert proxy.lines and set(proxy.lines) == {f"CONNECT {DEFAULT_PARENT_HOST}:443 HTTP/1.1"}
