"""Both tools through an HTTP CONNECT proxy given by HTTPS_PROXY, as in a corporate network: a
proxy that passes the tunnels, and one that refuses them. The Snowflake emulator's https://
endpoint goes through the proxy; the AWS emulator's is http://, which HTTPS_PROXY leaves alone.
A proxy that is down or never answers is made by tests/test_guide_table.py and
tests/test_http_transport.py."""
import pytest

from tests.netns import enter_private_network

enter_private_network()

from tests import keelmark_support, tidewheel_support  # noqa: E402
from tests.fakes.http.proxy import ConnectProxy  # noqa: E402
from tests.fakes.world import emulated_world  # noqa: E402
from tests.keelmark_support import envelope  # noqa: E402

PASSWORD = "proxy-password-7d1e"


@pytest.fixture(scope="module")
def world():
    with emulated_world() as both:
        yield both


def with_credentials(proxy):
    return proxy.url.replace("http://", f"http://ops:{PASSWORD}@")


def run(tool, path, world, proxy):
    """(status, stdout, all text) of one run of `tool` with `proxy` in HTTPS_PROXY."""
    aws, sf = world
    if tool == "keelmark":
        keelmark_support.fresh(world)
        status, out, err = keelmark_support.run(path, aws, sf, HTTPS_PROXY=with_credentials(proxy))
        return status, out, out + err
    tidewheel_support.seed(aws, sf)
    status, out, lines = tidewheel_support.run(path, aws, sf, HTTPS_PROXY=with_credentials(proxy))
    return status, out, out + "\n".join(message for _, message in lines)


@pytest.mark.parametrize("tool", ["keelmark", "tidewheel"])
def test_both_tools_work_through_a_proxy(request, world, tool):
    with ConnectProxy() as proxy:
        status, out, text = run(tool, request.getfixturevalue(tool), world, proxy)
    assert status == 0, text
    if tool == "keelmark":
        error, record = envelope(out)
        assert error is None and record["Success"], text
    assert proxy.tunnels and set(proxy.tunnels) == {"localhost:443"}
    assert PASSWORD not in text


# A refused tunnel ends the Snowflake call at its first attempt: one CONNECT, not eight.
@pytest.mark.parametrize("tool", ["keelmark", "tidewheel"])
@pytest.mark.parametrize("refusal", [403, 407])
def test_a_refused_tunnel_is_final_and_names_the_proxy(request, world, tool, refusal):
    with ConnectProxy(refuse=refusal) as proxy:
        status, out, text = run(tool, request.getfixturevalue(tool), world, proxy)
    assert proxy.tunnels == ["localhost:443"], text
    assert (f"the proxy {proxy.address} (from HTTPS_PROXY) refused the tunnel to localhost:443: "
            f"it answered CONNECT with status {refusal}") in text
    assert "no answer from snowflake after" not in text  # not said as a silent service
    assert PASSWORD not in text
    if tool == "keelmark":
        error, record = envelope(out)
        assert status == 0 and not record["Success"] and "refused the tunnel" in error
    else:
        assert status == 1
