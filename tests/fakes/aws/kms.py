"""KMS operations (JSON 1.1, X-Amz-Target TrentService.*): members in, result members out."""
import base64
import binascii
import os

from .errors import ApiError
from .state import b64


def generate_random(ctx, m):
    ctx.authorize("kms:GenerateRandom", "*")
    if "NumberOfBytes" not in m:
        raise ApiError("ValidationException", "NumberOfBytes is required")
    if "CustomKeyStoreId" in m:
        raise ApiError("CustomKeyStoreNotFoundException",
                       f"Custom key store '{m['CustomKeyStoreId']}' does not exist")
    return {"Plaintext": b64(os.urandom(m["NumberOfBytes"]))}


def _marker(name):
    return base64.urlsafe_b64encode(name.encode()).decode("ascii")


def _after_marker(marker):
    try:
        return base64.urlsafe_b64decode(marker.encode("ascii")).decode()
    except (binascii.Error, ValueError, UnicodeError):
        raise ApiError("InvalidMarkerException", "Invalid marker") from None


def list_aliases(ctx, m):
    ctx.authorize("kms:ListAliases", "*")
    region = ctx.region
    aliases = sorted(region.aliases.values(), key=lambda a: a.name)
    if "KeyId" in m:
        key = region.find_key(m["KeyId"], aliases=False)
        if key is None:
            if m["KeyId"].startswith("alias/") or ":alias/" in m["KeyId"]:
                raise ApiError("InvalidArnException", "KeyId must be a key id or key ARN")
            raise ApiError("NotFoundException", f"Key '{region.arn('kms', 'key/' + m['KeyId'])}'"
                           " does not exist")
        aliases = [a for a in aliases if a.target_key_id == key.key_id]
    if "Marker" in m:
        after = _after_marker(m["Marker"])
        aliases = [a for a in aliases if a.name > after]
    limit = m.get("Limit", ctx.state.page_size)
    page = aliases[:limit]
    result = {"Aliases": [a.entry() for a in page], "Truncated": len(aliases) > limit}
    if result["Truncated"]:
        result["NextMarker"] = _marker(page[-1].name)
    return result


def create_key(ctx, m):
    key_spec = m.get("KeySpec") or m.get("CustomerMasterKeySpec") or "SYMMETRIC_DEFAULT"
    key_usage, multi_region = m.get("KeyUsage", "ENCRYPT_DECRYPT"), m.get("MultiRegion", False)
    # KMS's condition keys for the key asked for, with the defaults of what the request omits.
    ctx.authorize("kms:CreateKey", "*", {"kms:KeySpec": key_spec, "kms:KeyUsage": key_usage,
                                         "kms:MultiRegion": multi_region})
    if m.get("Origin", "AWS_KMS") not in ("AWS_KMS", "EXTERNAL") or "CustomKeyStoreId" in m:
        raise ApiError("UnsupportedOperationException",
                       "the emulator makes only AWS_KMS and EXTERNAL keys")
    key = ctx.region.new_key(
        description=m.get("Description", ""), key_usage=key_usage, key_spec=key_spec,
        origin=m.get("Origin", "AWS_KMS"), multi_region=multi_region, tags=m.get("Tags"),
        policy=m.get("Policy"))
    return {"KeyMetadata": key.metadata()}


def create_alias(ctx, m):
    region, name, target = ctx.region, m["AliasName"], m["TargetKeyId"]
    if not name.startswith("alias/") or name.startswith("alias/aws/"):
        raise ApiError("InvalidAliasNameException",
                       "Alias must start with the prefix \"alias/\" and must not begin with "
                       "\"alias/aws/\". Please see "
                       "https://docs.aws.amazon.com/kms/latest/developerguide/kms-alias.html")
    if target.startswith("alias/") or ":alias/" in target:
        raise ApiError("ValidationException", "Aliases must refer to keys. Not aliases")
    # Naming a key takes the action on both the alias and the key.
    ctx.authorize("kms:CreateAlias", region.arn("kms", name))
    key = region.find_key(target, aliases=False)
    if key is None:
        shown = target if target.startswith("arn:") else region.arn("kms", f"key/{target}")
        raise ApiError("NotFoundException", f"Key '{shown}' does not exist")
    ctx.authorize("kms:CreateAlias", key.arn)
    if name in region.aliases:
        raise ApiError("AlreadyExistsException",
                       f"An alias with the name {region.arn('kms', name)} already exists")
    region.new_alias(name, key.key_id)
    return {}


OPERATIONS = {
    "GenerateRandom": generate_random,
    "ListAliases": list_aliases,
    "CreateKey": create_key,
    "CreateAlias": create_alias,
}
