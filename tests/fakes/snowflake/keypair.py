"""Key-pair login as the service checks it: public keys held as base64 DER SubjectPublicKeyInfo,
their SHA-256 fingerprints, and the RS256 JWT that a client signs with the private key."""
from __future__ import annotations

import base64
import binascii
import hashlib
import json
import re

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

# The service allows a JWT to live at most one hour.
MAX_LIFETIME_SECONDS = 3600
# Tolerated clock difference for a token issued "in the future".
CLOCK_SKEW_SECONDS = 60
# A time claim above this cannot be seconds (it is year 5138). The Node.js driver sends
# milliseconds and the service takes its logins; the emulator does so only when asked, so that
# a client of ours that writes milliseconds is caught.
_MILLISECONDS_FLOOR = 100_000_000_000

_BASE64 = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")


def load_public_key(text: str) -> rsa.RSAPublicKey | None:
    """Parses the text the service stores as RSA_PUBLIC_KEY: standard base64 (with padding, no
    PEM armour, no line breaks) of a DER SubjectPublicKeyInfo holding an RSA key. None if not."""
    if not text or not _BASE64.fullmatch(text):
        return None
    try:
        key = serialization.load_der_public_key(base64.b64decode(text, validate=True))
    except (ValueError, TypeError, binascii.Error):
        return None
    if not isinstance(key, rsa.RSAPublicKey):
        return None
    # The DER must be exactly a SubjectPublicKeyInfo; re-encoding must give the same bytes.
    if key.public_bytes(serialization.Encoding.DER,
                        serialization.PublicFormat.SubjectPublicKeyInfo) != base64.b64decode(text):
        return None
    return key


def fingerprint(public_key_b64: str) -> str:
    """SHA256:<standard base64 of SHA-256 over the DER SubjectPublicKeyInfo>."""
    digest = hashlib.sha256(base64.b64decode(public_key_b64)).digest()
    return "SHA256:" + base64.b64encode(digest).decode()


class JwtRejected(Exception):
    """Why a JWT was refused; the service answers every such case with the same code."""


def _b64url(part: str) -> bytes:
    if not re.fullmatch(r"[A-Za-z0-9_-]*", part):
        raise JwtRejected("malformed token")
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def _seconds(value, allow_milliseconds: bool) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise JwtRejected("time claim is not a number")
    return value / 1000 if allow_milliseconds and value > _MILLISECONDS_FLOOR else value


def decode_unverified(token: str) -> tuple[dict, dict, bytes, bytes]:
    """Splits a compact JWT into header, claims, signed bytes and signature."""
    if not isinstance(token, str) or token.count(".") != 2:
        raise JwtRejected("malformed token")
    head, body, sig = token.split(".")
    try:
        header = json.loads(_b64url(head))
        claims = json.loads(_b64url(body))
    except (ValueError, UnicodeDecodeError) as e:
        raise JwtRejected("malformed token") from e
    if not isinstance(header, dict) or not isinstance(claims, dict):
        raise JwtRejected("malformed token")
    return header, claims, f"{head}.{body}".encode(), _b64url(sig)


def check_times(claims: dict, now: float, allow_milliseconds: bool = False) -> None:
    """iat and exp present, in seconds (or, if allowed, milliseconds); not expired, not issued
    in the future, lifetime at most one hour."""
    if "iat" not in claims or "exp" not in claims:
        raise JwtRejected("iat or exp missing")
    iat = _seconds(claims["iat"], allow_milliseconds)
    exp = _seconds(claims["exp"], allow_milliseconds)
    if exp <= now:
        raise JwtRejected("token expired")
    if iat > now + CLOCK_SKEW_SECONDS:
        raise JwtRejected("token issued in the future")
    if exp - iat > MAX_LIFETIME_SECONDS:
        raise JwtRejected("lifetime over one hour")
    if exp <= iat:
        raise JwtRejected("exp not after iat")


def verify_signature(public_key_b64: str, signed: bytes, signature: bytes) -> None:
    key = load_public_key(public_key_b64)
    if key is None:
        raise JwtRejected("stored key unusable")
    try:
        key.verify(signature, signed, padding.PKCS1v15(), hashes.SHA256())
    except InvalidSignature as e:
        raise JwtRejected("signature does not verify") from e
