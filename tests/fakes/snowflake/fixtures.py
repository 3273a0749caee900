"""pytest fixtures shared by the tests that talk to the Snowflake emulator over plain HTTP.
Import them into a test module: `from tests.fakes.snowflake.fixtures import emulator, keys`."""
import pytest
from cryptography.hazmat.primitives.asymmetric import rsa

from tests.fakes.snowflake.harness import SnowflakeEmulator


@pytest.fixture(scope="module")
def keys():
    """Three RSA key pairs for users' key slots."""
    return [rsa.generate_private_key(public_exponent=65537, key_size=2048) for _ in range(3)]


@pytest.fixture(scope="module")
def emulator():
    """One emulator for the module; tests reset it through their own fixtures."""
    with SnowflakeEmulator() as sf:
        yield sf
