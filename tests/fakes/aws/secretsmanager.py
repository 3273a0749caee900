"""Secrets Manager operations (JSON 1.1, X-Amz-Target secretsmanager.*)."""
import base64
import re

from .errors import ApiError
from .state import CURRENT, PREVIOUS, now, secret_suffix

_NOT_FOUND = "Secrets Manager can't find the specified secret."
_DEFAULT_KEY = "alias/aws/secretsmanager"
# What Secrets Manager answers, as an AccessDeniedException, when KMS refuses the caller.
_KMS_REFUSED = "Access to KMS is not allowed"
# Writing a value under a customer-managed key takes both; reading it takes Decrypt.
_WRITE_KEY_ACTIONS = ("kms:GenerateDataKey", "kms:Decrypt")
_READ_KEY_ACTIONS = ("kms:Decrypt",)


def _find(ctx, secret_id, action, context=None):
    """The secret, once the caller may take `action` on it; a secret that does not exist is
    authorised on the ARN the request names (a name: the ARN without the random suffix)."""
    region = ctx.region
    secret = region.find_secret(secret_id)
    if secret is not None:
        ctx.authorize(action, secret.arn, context)
        return secret
    ctx.authorize(action, secret_id if secret_id.startswith("arn:") else
                  region.secret_arn(secret_id), context)
    raise ApiError("ResourceNotFoundException", _NOT_FOUND)


def _key_condition(ctx, m):
    """secretsmanager:KmsKeyArn of a request that names a key: the ARN of the key named (by
    id, ARN or alias). Left out for the default key and for a key id or alias that the region
    does not know, as nothing says what Secrets Manager puts there then."""
    key_id = m.get("KmsKeyId")
    key = ctx.region.find_key(key_id) if key_id else None
    if key is not None:
        return {"secretsmanager:KmsKeyArn": key.arn}
    if key_id and key_id.startswith("arn:"):
        return {"secretsmanager:KmsKeyArn": key_id}
    return {}


def _use_key(ctx, key_id, secret_arn, actions):
    """Secrets Manager calls KMS on the caller's behalf for a customer-managed key: each
    action must be allowed to the caller on that key, through Secrets Manager, for this secret."""
    key = ctx.region.find_key(key_id) if key_id and key_id != _DEFAULT_KEY else None
    if key is None:
        return
    context = {"kms:ViaService": f"secretsmanager.{ctx.region_name}.amazonaws.com",
               "kms:EncryptionContext:SecretARN": secret_arn}
    for action in actions:
        ctx.authorize(action, key.arn, context, refusal=_KMS_REFUSED)


def _value(m):
    """The (string, binary) value a request carries; both None when it carries none."""
    string_value, binary = m.get("SecretString"), m.get("SecretBinary")
    if string_value is not None and binary is not None:
        raise ApiError("InvalidParameterException", "You can't specify both a binary secret "
                       "value and a string secret value in the same secret.")
    if binary is not None:
        binary = base64.b64decode(binary)
    if (string_value is not None or binary is not None) and "ClientRequestToken" not in m:
        # SDKs fill the idempotency token in; a raw client must send its own.
        raise ApiError("InvalidParameterException", "You must provide a ClientRequestToken "
                       "when you create a new version of a secret.")
    return string_value, binary


def _check_kms_key(ctx, key_id):
    if key_id and key_id != _DEFAULT_KEY and ctx.region.find_key(key_id) is None:
        raise ApiError("EncryptionFailure", "Secrets Manager can't encrypt the protected "
                       "secret text using the provided KMS key. Check that the KMS key is "
                       "available, enabled, and not in an invalid state.")


def describe_secret(ctx, m):
    s = _find(ctx, m["SecretId"], "secretsmanager:DescribeSecret")
    result = {"ARN": s.arn, "Name": s.name, "Description": s.description,
              "KmsKeyId": s.kms_key_id, "LastChangedDate": s.changed,
              "LastAccessedDate": s.accessed, "Tags": s.tags,
              "VersionIdsToStages": {v.version_id: list(v.stages)
                                     for v in s.versions.values() if v.stages} or None,
              "CreatedDate": s.created}
    return {k: v for k, v in result.items() if v is not None}


def get_secret_value(ctx, m):
    s = _find(ctx, m["SecretId"], "secretsmanager:GetSecretValue")
    version_id, stage = m.get("VersionId"), m.get("VersionStage")
    if version_id is not None:
        version = s.versions.get(version_id)
        if version is None:
            raise ApiError("ResourceNotFoundException", "Secrets Manager can't find the "
                           f"specified secret value for VersionId: {version_id}")
        if stage is not None and stage not in version.stages:
            raise ApiError("InvalidRequestException", "You provided a VersionStage that is not "
                           "associated to the provided VersionId.")
    else:
        stage = stage or CURRENT
        version = s.by_stage(stage)
        if version is None:
            raise ApiError("ResourceNotFoundException", "Secrets Manager can't find the "
                           f"specified secret value for staging label: {stage}")
    _use_key(ctx, s.kms_key_id, s.arn, _READ_KEY_ACTIONS)
    day = now() // 86400 * 86400
    s.accessed = day
    return {"ARN": s.arn, "Name": s.name, "VersionId": version.version_id,
            **version.value_members(), "VersionStages": list(version.stages),
            "CreatedDate": version.created}


def create_secret(ctx, m):
    name = m["Name"]
    if not re.fullmatch(r"[A-Za-z0-9/_+=.@-]+", name):
        raise ApiError("ValidationException", "Invalid name. Must be a valid name containing "
                       "alphanumeric characters, or any of the following: -/_+=.@!")
    if "AddReplicaRegions" in m:
        raise ApiError("InvalidRequestException", "the emulator does not replicate secrets")
    string_value, binary = _value(m)
    token = m.get("ClientRequestToken")
    existing = ctx.region.secrets.get(name)
    # Authorised on the ARN of the secret being made, random suffix and all.
    suffix = secret_suffix()
    arn = existing.arn if existing else ctx.region.secret_arn(name, suffix)
    ctx.authorize("secretsmanager:CreateSecret", arn,
                  {"secretsmanager:Name": name, **_key_condition(ctx, m)})
    if existing is not None:
        version = existing.versions.get(token) if token else None
        if version is not None and version.same_value(string_value, binary):
            # A retried create whose first answer was lost.
            return {"ARN": existing.arn, "Name": name, "VersionId": version.version_id}
        raise ApiError("ResourceExistsException",
                       f"The operation failed because the secret {name} already exists.")
    _check_kms_key(ctx, m.get("KmsKeyId"))
    if string_value is not None or binary is not None:
        _use_key(ctx, m.get("KmsKeyId"), arn, _WRITE_KEY_ACTIONS)
    s = ctx.region.new_secret(name, suffix, description=m.get("Description"),
                              kms_key_id=m.get("KmsKeyId") or None, tags=m.get("Tags"))
    s.changed = s.created
    result = {"ARN": s.arn, "Name": name}
    if string_value is not None or binary is not None:
        result["VersionId"] = s.add_version(token, string_value, binary).version_id
    return result


def update_secret(ctx, m):
    s = _find(ctx, m["SecretId"], "secretsmanager:UpdateSecret", _key_condition(ctx, m))
    string_value, binary = _value(m)
    _check_kms_key(ctx, m.get("KmsKeyId"))
    if string_value is not None or binary is not None:
        _use_key(ctx, m.get("KmsKeyId", s.kms_key_id), s.arn, _WRITE_KEY_ACTIONS)
    result = {"ARN": s.arn, "Name": s.name}
    if string_value is not None or binary is not None:
        token = m["ClientRequestToken"]
        version = s.versions.get(token)
        if version is not None and not version.same_value(string_value, binary):
            raise ApiError("ResourceExistsException", "You can't modify an existing version, "
                           "you can only create a new version.")
        if version is None:
            version = s.add_version(token, string_value, binary)
        result["VersionId"] = version.version_id
    if "Description" in m:
        s.description = m["Description"]
    if "KmsKeyId" in m:
        # An empty key id goes back to the account's default key.
        s.kms_key_id = m["KmsKeyId"] or None
    s.changed = now()
    return result


def update_secret_version_stage(ctx, m):
    """Moves or removes a staging label, as an operator's rollback does: a label held by another
    version is moved only when the request names that version in RemoveFromVersionId, and moving
    AWSCURRENT gives AWSPREVIOUS to the version it came from."""
    s = _find(ctx, m["SecretId"], "secretsmanager:UpdateSecretVersionStage")
    stage, remove_from, move_to = (m["VersionStage"], m.get("RemoveFromVersionId"),
                                   m.get("MoveToVersionId"))
    if move_to is not None and move_to not in s.versions:
        raise ApiError("ResourceNotFoundException", "Secrets Manager can't find the specified "
                       f"secret value for VersionId: {move_to}")
    holder = s.by_stage(stage)
    if remove_from is not None and (holder is None or holder.version_id != remove_from):
        raise ApiError("InvalidParameterException", f"The staging label {stage} isn't attached "
                       f"to the version {remove_from}.")
    if move_to is not None and holder is not None and holder.version_id != move_to \
            and remove_from is None:
        raise ApiError("InvalidParameterException", "The parameter RemoveFromVersionId can't "
                       f"be empty. Staging label {stage} is currently attached to version "
                       f"{holder.version_id}, so you must explicitly reference that version in "
                       "RemoveFromVersionId.")
    if stage == CURRENT and move_to is None:
        raise ApiError("InvalidParameterException", "You can only move staging label AWSCURRENT "
                       "to a different secret version. It can't be completely removed.")
    if holder is not None and holder.version_id != move_to:
        holder.stages.remove(stage)
    if move_to is not None and stage not in s.versions[move_to].stages:
        s.versions[move_to].stages.append(stage)
        if stage == CURRENT and holder is not None:
            for v in s.versions.values():
                if PREVIOUS in v.stages:
                    v.stages.remove(PREVIOUS)
            holder.stages.append(PREVIOUS)
    s.changed = now()
    return {"ARN": s.arn, "Name": s.name}


OPERATIONS = {
    "DescribeSecret": describe_secret,
    "GetSecretValue": get_secret_value,
    "CreateSecret": create_secret,
    "UpdateSecret": update_secret,
    "UpdateSecretVersionStage": update_secret_version_stage,
}
