"""IAM Identity Center: the SSO-OIDC CreateToken operation (renewing a cached token with its
refresh token) and the portal's GetRoleCredentials, both REST with JSON bodies and unsigned.
Clients, refresh tokens and access tokens are seeded through the control endpoint; role
credentials are temporary credentials that the emulator accepts from then on."""
import base64
import datetime
import secrets as random
import string

from .errors import ApiError
from .sigv4 import Credential

TOKEN_LIFETIME = 8 * 3600

# REST routes: (method, path) -> operation.
ROUTES = {("POST", "/token"): "CreateToken",
          ("GET", "/federation/credentials"): "GetRoleCredentials"}


def _token(n):
    return "".join(random.choice(string.ascii_letters + string.digits) for _ in range(n))


def seed(state, order):
    """Registers a client (client_id, client_secret) with a refresh token and, when given, an
    access token that expires after expires_in seconds (default the full lifetime)."""
    with state.lock:
        state.sso_clients[order["client_id"]] = order["client_secret"]
        state.sso_refresh_tokens[order["refresh_token"]] = order["client_id"]
        if order.get("access_token"):
            lifetime = datetime.timedelta(seconds=order.get("expires_in", TOKEN_LIFETIME))
            state.sso_access_tokens[order["access_token"]] = state.now() + lifetime
    return {}


def create_token(ctx, body):
    """CreateToken with grantType refresh_token; the refresh token is used up and replaced."""
    if not isinstance(body, dict) or body.get("grantType") != "refresh_token":
        raise ApiError("UnsupportedGrantTypeException", "only refresh_token is supported")
    state = ctx.state
    with state.lock:
        client = body.get("clientId")
        if client not in state.sso_clients or state.sso_clients[client] != body.get("clientSecret"):
            raise ApiError("InvalidClientException", "Invalid client", 401)
        if state.sso_refresh_tokens.get(body.get("refreshToken")) != client:
            raise ApiError("InvalidGrantException", "Invalid refresh token", 400)
        del state.sso_refresh_tokens[body["refreshToken"]]
        access, refresh = "aoa" + _token(40), "aor" + _token(40)
        state.sso_refresh_tokens[refresh] = client
        state.sso_access_tokens[access] = ctx.now + datetime.timedelta(seconds=TOKEN_LIFETIME)
    return {"accessToken": access, "expiresIn": TOKEN_LIFETIME, "refreshToken": refresh,
            "tokenType": "Bearer"}


def get_role_credentials(ctx, bearer, query):
    state = ctx.state
    with state.lock:
        expires = state.sso_access_tokens.get(bearer)
    if expires is None or expires <= ctx.now:
        raise ApiError("UnauthorizedException", "Session token not found or invalid", 401)
    account, role = query.get("account_id"), query.get("role_name")
    if not account or not role:
        raise ApiError("InvalidRequestException", "account_id and role_name are required")
    until = (ctx.now + datetime.timedelta(hours=1)).replace(microsecond=0)
    credential = Credential(
        access_key="ASIA" + _token(16).upper(), secret_key=_token(40), account=account,
        arn=f"arn:aws:sts::{account}:assumed-role/AWSReservedSSO_{role}/sso-user",
        user_id="AROASSO:sso-user",
        session_token=base64.b64encode(random.token_bytes(96)).decode("ascii"), expires=until)
    with state.lock:
        state.credentials[credential.access_key] = credential
    return {"roleCredentials": {"accessKeyId": credential.access_key,
                                "secretAccessKey": credential.secret_key,
                                "sessionToken": credential.session_token,
                                "expiration": int(until.timestamp() * 1000)}}
