"""An identity-based IAM policy as AWS evaluates it, for what the tools' policies use.

Effect Allow/Deny (an explicit deny wins, and nothing allowed is denied), Action or NotAction
(case-insensitive, `*` and `?` wildcards), Resource (`*`, or an ARN matched field by field
with wildcards, as IAM does) and Condition with StringEquals, StringLike, ArnLike and Bool, each
also as ...IfExists (a list of values: any of them; several keys or operators: all of them; a key
the request lacks: not satisfied, except under ...IfExists). A policy that uses anything else is
refused when loaded rather than half understood.
"""
import functools
import re

ALLOW, EXPLICIT_DENY, IMPLICIT_DENY = "allow", "explicit deny", "implicit deny"

_STATEMENT_KEYS = {"Sid", "Effect", "Action", "NotAction", "Resource", "Condition"}


@functools.lru_cache(maxsize=None)
def _wildcard(pattern, ignore_case=False):
    # `*`: any run of characters, `?`: exactly one; everything else stands for itself.
    body = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in pattern)
    return re.compile(body, re.S | (re.I if ignore_case else 0))


def _like(pattern, value, ignore_case=False):
    return _wildcard(pattern, ignore_case).fullmatch(value) is not None


def _arn_matches(pattern, arn):
    if pattern == "*":
        return True
    want, have = pattern.split(":", 5), arn.split(":", 5)
    return len(want) == len(have) == 6 and all(_like(w, h) for w, h in zip(want, have))


def _bool(want, have):
    return want.lower() == have.lower()


# operator -> whether one of the policy's values matches the request's value
_OPERATORS = {"StringEquals": str.__eq__, "StringLike": _like, "ArnLike": _arn_matches,
              "Bool": _bool}


def _list(value, what):
    values = [value] if isinstance(value, str) else value
    if not isinstance(values, list) or not values or not all(isinstance(v, str) for v in values):
        raise ValueError(f"{what} must be a string or a non-empty list of strings")
    return values


class _Statement:
    def __init__(self, doc):
        unknown = set(doc) - _STATEMENT_KEYS
        if unknown:
            raise ValueError(f"the emulator's policies know no {sorted(unknown)}")
        if doc.get("Effect") not in ("Allow", "Deny"):
            raise ValueError(f"Effect must be Allow or Deny, not {doc.get('Effect')!r}")
        if ("Action" in doc) == ("NotAction" in doc):
            raise ValueError("a statement takes exactly one of Action and NotAction")
        if "Resource" not in doc:
            raise ValueError("a statement needs a Resource")
        self.deny = doc["Effect"] == "Deny"
        self.negated = "NotAction" in doc
        self.actions = _list(doc.get("Action", doc.get("NotAction")), "Action")
        self.resources = _list(doc["Resource"], "Resource")
        self.conditions = []  # (match, lower-case key, values, whether the key may be absent)
        for operator, tests in doc.get("Condition", {}).items():
            base = operator.removesuffix("IfExists")
            if base not in _OPERATORS:
                raise ValueError(f"the emulator's policies know no condition {operator}")
            for key, values in tests.items():
                values = _list(values, key)
                if base == "Bool" and any(v.lower() not in ("true", "false") for v in values):
                    raise ValueError(f"Bool takes true or false, not {values}")
                self.conditions.append((_OPERATORS[base], key.lower(), values, base != operator))

    def applies(self, action, resource, context):
        named = any(_like(a, action, ignore_case=True) for a in self.actions)
        if named == self.negated:
            return False
        if not any(_arn_matches(r, resource) for r in self.resources):
            return False
        for match, key, values, if_exists in self.conditions:
            value = context.get(key)
            if value is None:
                if if_exists:
                    continue
                return False
            if not any(match(v, value) for v in values):
                return False
        return True


class Policy:
    """A parsed policy document (a dict); raises ValueError for one it cannot evaluate."""

    def __init__(self, doc):
        if not isinstance(doc, dict) or "Statement" not in doc:
            raise ValueError("a policy is a JSON object with a Statement")
        statements = doc["Statement"]
        if isinstance(statements, dict):
            statements = [statements]
        self.statements = [_Statement(s) for s in statements]

    def decide(self, action, resource, context=None):
        """ALLOW, EXPLICIT_DENY or IMPLICIT_DENY for one action on one resource ARN; `context`
        maps condition keys (any case) to the request's values (text, or a bool for Bool)."""
        context = {k.lower(): str(v).lower() if isinstance(v, bool) else v
                   for k, v in (context or {}).items()}
        hits = [s for s in self.statements if s.applies(action, resource, context)]
        if any(s.deny for s in hits):
            return EXPLICIT_DENY
        return ALLOW if hits else IMPLICIT_DENY


def denial(principal, action, resource, decision):
    """AWS's text for a refused request."""
    reason = ("with an explicit deny in an identity-based policy" if decision == EXPLICIT_DENY
              else f"because no identity-based policy allows the {action} action")
    return f"User: {principal} is not authorized to perform: {action} on resource: {resource} {reason}"
