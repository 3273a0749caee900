"""CurlTransport against loopback servers, driven through the http_probe program."""
import json
import os
import subprocess

import pytest

from tests.fakes.http.proxy import ConnectProxy
from tests.fakes.http.server import LoopbackServer, LoopbackCA, refused_port

PROXY_VARS = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY")


def probe(build_dir, requests, *flags, env=None):
    """Sends `requests` (dicts) through one transport; returns one result dict for each."""
    clean = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    clean.update(env or {})
    done = subprocess.run([str(build_dir / "pkg/http/http_probe"), *map(str, flags)],
                          input="".join(json.dumps(r) + "\n" for r in requests),
                          env=clean, capture_output=True, text=True, timeout=60, check=True)
    results = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(results) == len(requests), done.stderr
    return results


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return LoopbackCA(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def plain():
    with LoopbackServer() as server:
        yield server


@pytest.fixture
def tls(ca):
    with LoopbackServer(tls=ca.server_context("server")) as server:
        yield server


@pytest.mark.parametrize("kind", ["plain", "tls"])
def test_requests_share_one_kept_alive_connection(kind, request, ca, build_dir):
    server = request.getfixturevalue(kind)
    flags = ["--cacert", ca.ca_file, "--user-agent", "transport-test/1"]
    results = probe(build_dir, [
        {"method": "POST", "url": server.url + "/a", "body": '{"k":1}',
         "headers": [["Content-Type", "application/json"]]},
        {"url": server.url + "/b?x=1"},
        {"method": "PUT", "url": server.url + "/c", "body": "put"},
        {"method": "DELETE", "url": server.url + "/d"},
        {"url": server.url + "/e", "headers": [["X-Amz-Target", "TrentService.ListAliases"]]},
    ], *flags)
    assert [r.get("status") for r in results] == [200] * 5, results
    assert server.connections == 1
    seen = [(r["method"], r["path"], r["body"]) for r in server.requests]
    # Nothing of one request (method, body) carries over into the next on the reused handle.
    assert seen == [("POST", "/a", '{"k":1}'), ("GET", "/b?x=1", ""), ("PUT", "/c", "put"),
                    ("DELETE", "/d", ""), ("GET", "/e", "")]
    headers = [dict(r["headers"]) for r in server.requests]
    assert headers[0]["Content-Type"] == "application/json"
    assert "Content-Type" not in headers[2]  # no form type made up for an untyped body
    assert "Expect" not in headers[0]
    assert headers[4]["X-Amz-Target"] == "TrentService.ListAliases"
    assert {h["User-Agent"] for h in headers} == {"transport-test/1"}


def test_statuses_come_back_as_responses_in_full(plain, build_dir):
    error, redirect = probe(build_dir, [{"url": plain.url + "/status/503"},
                                        {"url": plain.url + "/redirect"}])
    assert error["status"] == 503
    assert json.loads(error["body"])["path"] == "/status/503"
    names = [h[0] for h in error["headers"]]
    assert names.index("X-First") < names.index("X-Second")
    assert ["Content-Type", "application/json"] in error["headers"]
    # Redirects are handed back, not followed.
    assert redirect["status"] == 302
    assert ["Location", "/echo"] in redirect["headers"]
    assert [r["path"] for r in plain.requests] == ["/status/503", "/redirect"]


def test_tls_peer_is_verified(ca, tls, build_dir):
    unknown, = probe(build_dir, [{"url": tls.url + "/x"}])
    assert unknown["reason"] == "tls", unknown
    assert unknown["error"].startswith(f"GET {tls.url}/x: ")
    trusted, = probe(build_dir, [{"url": tls.url + "/x"}], "--cacert", ca.ca_file)
    assert trusted["status"] == 200
    with LoopbackServer(tls=ca.server_context("other", dns_names=("other.example",), ips=())) as other:
        wrong_host, = probe(build_dir, [{"url": other.url + "/x"}], "--cacert", ca.ca_file)
    assert wrong_host["reason"] == "tls", wrong_host
    assert [r["path"] for r in tls.requests] == ["/x"]


def test_stalled_server_times_out_near_the_limit(plain, build_dir):
    by_request, by_default, by_deadline = probe(build_dir, [
        {"url": plain.url + "/stall", "timeout_ms": 600},
        {"url": plain.url + "/stall"},
        {"url": plain.url + "/stall", "timeout_ms": 5000, "deadline_ms": 400},
    ], "--timeout-ms", 800)
    for result, limit in ((by_request, 600), (by_default, 800), (by_deadline, 400)):
        assert result["reason"] == "timeout", result
        assert limit - 50 <= result["elapsed_ms"] < limit + 1500, result


def test_an_exchange_still_waiting_is_told_slow_once_while_it_waits(plain, build_dir):
    stalled, quick = probe(build_dir, [
        {"url": plain.url + "/stall", "timeout_ms": 2500, "slow_after_ms": 300},
        {"url": plain.url + "/x", "slow_after_ms": 30000},
    ])
    assert stalled["reason"] == "timeout", stalled
    [told] = stalled["slow_ms"]
    assert 300 <= told < stalled["elapsed_ms"], stalled  # told while it still waited
    assert quick["status"] == 200 and "slow_ms" not in quick, quick


def test_past_deadline_fails_without_sending(plain, build_dir):
    result, = probe(build_dir, [{"url": plain.url + "/x", "deadline_ms": 0}])
    assert result["reason"] == "timeout"
    assert plain.connections == 0 and plain.requests == []


def test_refused_port_is_a_connect_error(build_dir):
    port = refused_port()
    result, = probe(build_dir, [{"method": "DELETE", "url": f"http://127.0.0.1:{port}/gone"}])
    assert result["reason"] == "connect"
    assert result["error"].startswith(f"DELETE http://127.0.0.1:{port}/gone: ")


def test_error_texts_hold_no_secrets(ca, plain, tls, build_dir):
    secrets = ["TOKEN-SECRET-1", "BODY-SECRET-2", "QUERY-SECRET-3", "USERINFO-SECRET-4"]

    def leaky(base):
        return {"method": "POST", "url": base.replace("://", f"://u:{secrets[3]}@") +
                "/session?token=" + secrets[2], "timeout_ms": 500,
                "headers": [["Authorization", f'Snowflake Token="{secrets[0]}"']],
                "body": json.dumps({"password": secrets[1]})}

    stalled = leaky(plain.url)
    stalled["url"] = stalled["url"].replace("/session", "/stall")
    results = probe(build_dir, [leaky(f"http://127.0.0.1:{refused_port()}"), leaky(tls.url),
                                stalled])
    assert [r["reason"] for r in results] == ["connect", "tls", "timeout"], results
    for result in results:
        assert result["error"].startswith("POST http")
        for secret in secrets:
            assert secret not in result["error"]


def test_proxy_variables_are_honoured(plain, build_dir):
    port = refused_port()
    target = f"http://127.0.0.1:{port}/via-proxy"
    proxied, = probe(build_dir, [{"url": target}], env={"http_proxy": plain.url})
    assert proxied["status"] == 200
    assert [r["path"] for r in plain.requests] == [target]
    direct, = probe(build_dir, [{"url": target}],
                    env={"http_proxy": plain.url, "NO_PROXY": "127.0.0.1"})
    assert direct["reason"] == "connect"


def test_a_proxy_in_the_way_is_named_with_the_variable_that_gave_it(ca, tls, build_dir):
    """Refused (final), down, hung and passing tunnels, with the proxy's password in its URL."""
    target = tls.url.replace("https://", "")
    flags = ["--cacert", ca.ca_file, "--connect-timeout-ms", "500"]

    def through(proxy_url, variable="HTTPS_PROXY"):
        url = proxy_url.replace("http://", "http://ops:proxy-password@")
        result, = probe(build_dir, [{"url": tls.url + "/x", "timeout_ms": 30000}], *flags,
                        env={variable: url})
        assert "proxy-password" not in json.dumps(result)
        return result

    for status in (403, 407):
        with ConnectProxy(refuse=status) as proxy:
            result = through(proxy.url)
        assert result["reason"] == "proxy", result
        assert result["error"] == (
            f"GET {tls.url}/x: the proxy {proxy.address} (from HTTPS_PROXY) refused the tunnel "
            f"to {target}: it answered CONNECT with status {status}")

    down = f"http://127.0.0.1:{refused_port()}"
    result = through(down, "https_proxy")
    assert result["reason"] == "connect", result
    assert (f": cannot connect to the proxy {down[7:]} (from https_proxy): Failed to connect"
            in result["error"]), result

    # The tunnel's set-up counts as connecting: its limit, not the exchange's, ends the wait.
    with ConnectProxy(hang=True) as proxy:
        result = through(proxy.url, "ALL_PROXY")
    assert result["reason"] == "timeout", result
    assert f"the proxy {proxy.address} (from ALL_PROXY) did not open the tunnel" in result["error"]
    assert result["elapsed_ms"] < 10000, result

    with ConnectProxy() as proxy:
        result = through(proxy.url)
    assert result["status"] == 200 and proxy.tunnels == [target], result
