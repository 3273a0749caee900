"""Request validation against the AWS service models that Debian's botocore ships.

The emulator reads each operation's input shape from botocore's model and checks a request the
way the service front end does: types (SerializationException), then required members, lengths,
ranges, enums and patterns (one validation error listing every violation).
"""
import base64
import binascii
import functools
import re

from botocore.loaders import Loader
from botocore.model import ServiceModel

from .errors import ApiError

# Model name of each emulated service and the operations the emulator answers.
SERVICES = {
    "sts": ("sts", ("GetCallerIdentity", "AssumeRole", "AssumeRoleWithWebIdentity")),
    "kms": ("kms", ("GenerateRandom", "ListAliases", "CreateKey", "CreateAlias")),
    "secretsmanager": ("secretsmanager",
                       ("DescribeSecret", "GetSecretValue", "CreateSecret", "UpdateSecret",
                        "UpdateSecretVersionStage")),
}

# Query-protocol validation failures use this code; JSON services use ValidationException.
_VALIDATION_CODE = {"sts": "ValidationError"}


@functools.lru_cache(maxsize=None)
def service_model(service):
    return ServiceModel(Loader().load_service_model(SERVICES[service][0], "service-2"), service)


def operation_exists(service, operation):
    """Whether the real service knows the operation (emulated or not)."""
    return operation in service_model(service).operation_names


def emulated(service, operation):
    return operation in SERVICES[service][1]


def _lower_camel(name):
    return name[:1].lower() + name[1:]


@functools.lru_cache(maxsize=None)
def _compiled(pattern):
    # The models hold Java patterns; those Python cannot read (\p{L}, five-digit \u escapes)
    # are not checked.
    if "\\p{" in pattern or re.search(r"\\u[0-9A-Fa-f]{5}", pattern):
        return None
    try:
        return re.compile(pattern)
    except re.error:
        return None


class _Checker:
    """Walks a decoded value along its shape and gathers constraint violations."""

    def __init__(self):
        self.violations = []

    def violation(self, shape, value, path, rule):
        if shape.metadata.get("sensitive"):
            shown = ""  # a secret value is never echoed back
        else:
            shown = " null" if value is None else f" '{value}'"
        self.violations.append(f"Value{shown} at '{path}' failed to satisfy constraint: {rule}")

    def bounds(self, shape, value, path, measure, what):
        md = shape.metadata
        if "min" in md and measure < md["min"]:
            self.violation(shape, value, path,
                           f"Member must have {what} greater than or equal to {md['min']}")
        if "max" in md and measure > md["max"]:
            self.violation(shape, value, path,
                           f"Member must have {what} less than or equal to {md['max']}")

    def check(self, shape, value, path):
        kind = shape.type_name
        md = shape.metadata
        if kind == "structure":
            for name in shape.required_members:
                if value.get(name) is None:
                    self.violation(shape.members[name], None, _join(path, name),
                                   "Member must not be null")
            for name, member in value.items():
                if member is not None:
                    self.check(shape.members[name], member, _join(path, name))
            return
        if kind in ("string", "blob", "list", "map"):
            size = len(base64.b64decode(value)) if kind == "blob" else len(value)
            self.bounds(shape, value, path, size, "length")
        if kind in ("integer", "long"):
            self.bounds(shape, value, path, value, "value")
        if kind == "string":
            if shape.enum and value not in shape.enum:
                self.violation(shape, value, path,
                               f"Member must satisfy enum value set: [{', '.join(shape.enum)}]")
            pattern = md.get("pattern")
            if pattern and (rx := _compiled(pattern)) and not rx.fullmatch(value):
                self.violation(shape, value, path,
                               f"Member must satisfy regular expression pattern: {pattern}")
        if kind == "list":
            for i, item in enumerate(value):
                self.check(shape.member, item, f"{path}.{i + 1}.member")
        if kind == "map":
            for key, item in value.items():
                self.check(shape.value, item, f"{path}.{key}")


def _join(path, name):
    return f"{path}.{_lower_camel(name)}" if path else _lower_camel(name)


def _check_constraints(service, shape, value):
    checker = _Checker()
    checker.check(shape, value, "")
    found = checker.violations
    if found:
        plural = "error" if len(found) == 1 else "errors"
        raise ApiError(_VALIDATION_CODE.get(service, "ValidationException"),
                       f"{len(found)} validation {plural} detected: {'; '.join(found)}")


def _serialization(message):
    return ApiError("SerializationException", message)


_JSON_TYPES = {
    "string": (str,), "blob": (str,), "boolean": (bool,), "integer": (int,), "long": (int,),
    "float": (int, float), "double": (int, float), "timestamp": (int, float),
    "structure": (dict,), "map": (dict,), "list": (list,),
}


_JSON_NAMES = {str: "STRING_VALUE", int: "NUMBER_VALUE", float: "NUMBER_VALUE",
               bool: "BOOLEAN_VALUE", list: "START_ARRAY", dict: "START_OBJECT",
               type(None): "NULL_VALUE"}


def _check_json_types(shape, value, where):
    kind = shape.type_name
    ok = isinstance(value, _JSON_TYPES[kind])
    if ok and kind != "boolean" and isinstance(value, bool):
        ok = False  # JSON true/false is no number
    if not ok:
        raise _serialization(f"{_JSON_NAMES[type(value)]} can not be converted to {kind} at "
                             f"'{where}'")
    if kind == "blob":
        try:
            base64.b64decode(value, validate=True)
        except (binascii.Error, ValueError):
            raise _serialization(f"'{where}' is not valid base64") from None
    elif kind == "structure":
        for name, member in value.items():
            if name not in shape.members:
                raise _serialization(f"Unknown member '{name}' in {shape.name}")
            if member is not None:
                _check_json_types(shape.members[name], member, f"{where}.{name}")
    elif kind == "list":
        for i, item in enumerate(value):
            if item is None:
                raise _serialization(f"null element in '{where}'")
            _check_json_types(shape.member, item, f"{where}[{i}]")
    elif kind == "map":
        for key, item in value.items():
            _check_json_types(shape.value, item, f"{where}.{key}")


def validate_json(service, operation, members):
    """Checks a decoded JSON 1.1 body against the operation's input; returns it without nulls."""
    shape = service_model(service).operation_model(operation).input_shape
    if not isinstance(members, dict):
        raise _serialization("Start of structure or map expected")
    _check_json_types(shape, members, operation)
    members = {k: v for k, v in members.items() if v is not None}
    _check_constraints(service, shape, members)
    return members


def parse_query(service, operation, params):
    """Turns Query-protocol parameters (without Action and Version) into typed members.

    Lists use the "Name.member.N" form. Unknown parameters and values of the wrong type are
    rejected with ValidationError, as are constraint violations.
    """
    shape = service_model(service).operation_model(operation).input_shape
    used = set()

    def scalar(member, key, text):
        kind = member.type_name
        if kind in ("integer", "long"):
            if not re.fullmatch(r"[+-]?\d+", text):
                raise ApiError("ValidationError", f"Value '{text}' at '{key}' is not an integer")
            return int(text)
        if kind == "boolean":
            if text not in ("true", "false"):
                raise ApiError("ValidationError", f"Value '{text}' at '{key}' is not a boolean")
            return text == "true"
        return text

    def walk(member, key):
        if member.type_name == "structure":
            out = {}
            for name, sub in member.members.items():
                value = walk(sub, f"{key}.{name}" if key else name)
                if value is not None:
                    out[name] = value
            return out if out or not key else None
        if member.type_name == "list":
            if params.get(key) == "":
                used.add(key)
                return []
            prefix = f"{key}.member."
            indexes = sorted({int(m.group(1)) for k in params
                              if (m := re.match(re.escape(prefix) + r"(\d+)(\.|$)", k))})
            if not indexes:
                return None
            return [walk(member.member, f"{prefix}{i}") for i in indexes]
        if key in params:
            used.add(key)
            return scalar(member, key, params[key])
        return None

    members = walk(shape, "")
    unknown = sorted(set(params) - used)
    if unknown:
        raise ApiError("ValidationError", f"Unknown parameter: {unknown[0]}")
    _check_constraints(service, shape, members)
    return members
