"""Checks a request's SigV4 Authorization header by re-signing it with botocore.

The canonical request is rebuilt from what arrived on the wire: method, raw path and query, the
headers named in SignedHeaders (every value of a repeated header, in order) and the SHA-256 of
the received body. botocore's SigV4Auth then computes the signature with the secret the emulator
knows for the access key, at the request's own X-Amz-Date.
"""
import dataclasses
import datetime
import email.utils
import hashlib
import hmac
import re

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest, HTTPHeaders
from botocore.credentials import Credentials

ALGORITHM = "AWS4-HMAC-SHA256"
MAX_SKEW = datetime.timedelta(minutes=15)
_AMZ_DATE = "%Y%m%dT%H%M%SZ"


@dataclasses.dataclass
class Credential:
    """A key pair the emulator accepts, and who it stands for."""
    access_key: str
    secret_key: str
    account: str
    arn: str
    user_id: str
    session_token: str = None  # set for temporary credentials, which must send it
    expires: datetime.datetime = None


class AuthFailure(Exception):
    """Why a request's authentication failed.

    kind: "missing" (no Authorization), "incomplete" (malformed header), "signature" (mismatch,
    expired or wrongly scoped signature), "unknown" (unknown key or token), "expired" (session
    token past its expiry).
    """

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind
        self.message = message


@dataclasses.dataclass
class Signed:
    credential: Credential
    region: str
    service: str


def parse_authorization(value):
    """Splits an Authorization header into (access key, date, region, service, signed headers,
    signature); raises AuthFailure("incomplete") when a part is missing or malformed."""
    algorithm, _, rest = value.strip().partition(" ")
    if algorithm != ALGORITHM:
        raise AuthFailure("incomplete", f"Unsupported AWS 'algorithm': '{algorithm}'")
    fields = {}
    for part in rest.split(","):
        key, eq, val = part.strip().partition("=")
        if eq:
            fields[key] = val
    missing = [f"Authorization header requires '{k}' parameter."
               for k in ("Credential", "Signature", "SignedHeaders") if not fields.get(k)]
    if missing:
        raise AuthFailure("incomplete", " ".join(missing) + f" Authorization={value}")
    scope = fields["Credential"].split("/")
    if (len(scope) != 5 or scope[4] != "aws4_request" or not all(scope[:4])
            or not re.fullmatch(r"[a-z0-9-]+", scope[2])):
        raise AuthFailure("incomplete", "Credential should be scoped to a valid region, "
                          f"service and date: '{fields['Credential']}'.")
    return (*scope[:4], fields["SignedHeaders"].split(";"), fields["Signature"])


def _request_time(headers):
    amz = headers.get("x-amz-date")
    if amz:
        try:
            return amz[0], datetime.datetime.strptime(amz[0], _AMZ_DATE).replace(
                tzinfo=datetime.timezone.utc)
        except ValueError:
            raise AuthFailure("incomplete", f"Date must be in ISO-8601 'basic format'. Got "
                              f"'{amz[0]}'. See http://en.wikipedia.org/wiki/ISO_8601") from None
    date = headers.get("date")
    if date:
        try:
            when = email.utils.parsedate_to_datetime(date[0]).astimezone(datetime.timezone.utc)
        except (TypeError, ValueError):
            raise AuthFailure("incomplete", f"Invalid Date header: '{date[0]}'") from None
        return when.strftime(_AMZ_DATE), when
    raise AuthFailure("incomplete", "Authorization header requires existence of either a "
                      "'X-Amz-Date' or a 'Date' header.")


def verify(method, target, headers, body, service, lookup, now):
    """Checks the signature of one request.

    target: the raw request target (path and query as sent); headers: lower-case name -> list of
    values; lookup(access_key) -> Credential or None; now: an aware UTC datetime.
    Returns a Signed record; raises AuthFailure.
    """
    auth = headers.get("authorization")
    if not auth:
        raise AuthFailure("missing", "Missing Authentication Token")
    access_key, scope_date, region, scope_service, signed, signature = parse_authorization(auth[0])
    stamp, when = _request_time(headers)
    date_header = "x-amz-date" if "x-amz-date" in headers else "date"
    for required in ("host", date_header):
        if required not in signed:
            raise AuthFailure("incomplete", f"'{required.title()}' must be a 'SignedHeader' in "
                              "the AWS Authorization.")
    absent = [h for h in signed if h not in headers]
    if absent:
        raise AuthFailure("signature", f"Signed header '{absent[0]}' is not in the request.")
    if scope_date != stamp[:8]:
        raise AuthFailure("signature", "Date in Credential scope does not match YYYYMMDD from "
                          f"ISO-8601 version of date from HTTP: '{scope_date}' != '{stamp[:8]}', "
                          f"from '{stamp}'.")
    if when < now - MAX_SKEW:
        raise AuthFailure("signature", f"Signature expired: {stamp} is now earlier than "
                          f"{(now - MAX_SKEW).strftime(_AMZ_DATE)} ({now.strftime(_AMZ_DATE)} - "
                          "15 min.)")
    if when > now + MAX_SKEW:
        raise AuthFailure("signature", f"Signature not yet current: {stamp} is still later than "
                          f"{(now + MAX_SKEW).strftime(_AMZ_DATE)} ({now.strftime(_AMZ_DATE)} + "
                          "15 min.)")
    if scope_service != service:
        raise AuthFailure("signature",
                          f"Credential should be scoped to correct service: '{service}'. ")
    credential = lookup(access_key)
    token = headers.get("x-amz-security-token", [None])[0]
    if credential is None or token != credential.session_token:
        raise AuthFailure("unknown", "The security token included in the request is invalid.")
    if credential.expires is not None and credential.expires <= now:
        raise AuthFailure("expired", "The security token included in the request is expired")
    if "x-amz-content-sha256" in signed and not hmac.compare_digest(
            headers["x-amz-content-sha256"][0], hashlib.sha256(body).hexdigest()):
        raise AuthFailure("signature", "The provided 'x-amz-content-sha256' header does not "
                          "match what was computed.")

    # Only the signed headers go into the request that botocore re-signs, so its own choice of
    # headers to sign is exactly the client's.
    signed_headers = HTTPHeaders()
    for name in signed:
        for value in headers[name]:
            signed_headers[name] = value
    host = headers["host"][0]
    request = AWSRequest(method=method, url=f"http://{host}{target}", data=body,
                         headers=signed_headers)
    request.context["timestamp"] = stamp
    signer = SigV4Auth(Credentials(credential.access_key, credential.secret_key,
                                   credential.session_token), scope_service, region)
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    if not hmac.compare_digest(expected, signature):
        raise AuthFailure("signature", "The request signature we calculated does not match the "
                          "signature you provided. Check your AWS Secret Access Key and signing "
                          "method. Consult the service documentation for details.")
    return Signed(credential, region, scope_service)
