"""STS operations (Query protocol). Assumed roles yield temporary credentials that the emulator
accepts from then on, so credential-chain code can be driven end to end."""
import base64
import datetime
import hashlib
import json
import re
import secrets as random
import string

from .errors import ApiError
from .sigv4 import Credential
from .state import partition

_ALNUM = string.ascii_uppercase + string.digits


def _token(chars, n):
    return "".join(random.choice(chars) for _ in range(n))


def _id(prefix, seed):
    return prefix + hashlib.sha256(seed.encode()).hexdigest()[:17].upper()


def get_caller_identity(ctx, m):
    c = ctx.credential
    return {"Arn": c.arn, "UserId": c.user_id, "Account": c.account}


def _issue(ctx, m, extra=None):
    match = re.fullmatch(r"arn:(aws|aws-cn|aws-us-gov):iam::(\d{12}):role/(?:[^/]+/)*([^/]+)",
                         m["RoleArn"])
    if not match:
        raise ApiError("ValidationError", f"{m['RoleArn']} is invalid")
    part, account, role = match.groups()
    session = m["RoleSessionName"]
    role_id = _id("AROA", m["RoleArn"])
    expires = (ctx.now + datetime.timedelta(seconds=m.get("DurationSeconds", 3600))).replace(
        microsecond=0)
    credential = Credential(
        access_key="ASIA" + _token(_ALNUM, 16),
        secret_key=_token(string.ascii_letters + string.digits + "+/", 40),
        account=account, arn=f"arn:{part}:sts::{account}:assumed-role/{role}/{session}",
        user_id=f"{role_id}:{session}",
        session_token=base64.b64encode(random.token_bytes(96)).decode("ascii"),
        expires=expires)
    with ctx.state.lock:
        ctx.state.credentials[credential.access_key] = credential
    return {
        **(extra or {}),
        "Credentials": {
            "AccessKeyId": credential.access_key,
            "SecretAccessKey": credential.secret_key,
            "SessionToken": credential.session_token,
            "Expiration": expires.strftime("%Y-%m-%dT%H:%M:%SZ"),
        },
        "AssumedRoleUser": {"AssumedRoleId": credential.user_id, "Arn": credential.arn},
    }


def assume_role(ctx, m):
    return _issue(ctx, m)


def _claims(token):
    parts = token.split(".")
    try:
        payload = parts[1] + "=" * (-len(parts[1]) % 4)
        claims = json.loads(base64.urlsafe_b64decode(payload))
        if len(parts) == 3 and isinstance(claims, dict):
            return claims
    except (IndexError, ValueError):
        pass
    raise ApiError("InvalidIdentityToken", "The web identity token is not a valid JWT")


def assume_role_with_web_identity(ctx, m):
    token = m["WebIdentityToken"]
    expected = ctx.state.web_identity_token
    if expected is not None and token != expected:
        raise ApiError("InvalidIdentityToken", "The web identity token was not accepted")
    claims = _claims(token)
    if isinstance(claims.get("exp"), (int, float)) and claims["exp"] < ctx.now.timestamp():
        raise ApiError("ExpiredTokenException", "Token expired")
    audience = claims.get("aud", "sts.amazonaws.com")
    return _issue(ctx, m, {
        "SubjectFromWebIdentityToken": str(claims.get("sub", "subject")),
        "Audience": audience[0] if isinstance(audience, list) else str(audience),
        "Provider": str(claims.get("iss", f"arn:{partition(ctx.region_name)}:iam::"
                                          f"{ctx.state.account}:oidc-provider/emulator")),
    })


OPERATIONS = {
    "GetCallerIdentity": get_caller_identity,
    "AssumeRole": assume_role,
    "AssumeRoleWithWebIdentity": assume_role_with_web_identity,
}

# Operations that need no signature.
UNSIGNED = {"AssumeRoleWithWebIdentity"}
