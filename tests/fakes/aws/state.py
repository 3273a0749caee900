"""The emulator's memory: KMS keys and aliases and secrets per region, accepted credentials,
injected faults and holds, the call log and connection counts. Every access holds State.lock
(holds keep their own lock, so a held call never blocks the others)."""
import base64
import dataclasses
import datetime
import secrets as random
import string
import threading
import time
import uuid

from tests.fakes.holds import Holds

from .errors import ApiError

CURRENT, PREVIOUS = "AWSCURRENT", "AWSPREVIOUS"


def now():
    return round(time.time(), 3)


def partition(region):
    if region.startswith("cn-"):
        return "aws-cn"
    if region.startswith("us-gov-"):
        return "aws-us-gov"
    return "aws"


def secret_suffix():
    """The six random characters Secrets Manager adds to a secret's name in its ARN."""
    return "".join(random.choice(string.ascii_letters + string.digits) for _ in range(6))


def b64(data):
    return base64.b64encode(data).decode("ascii")


@dataclasses.dataclass
class Version:
    version_id: str
    string: str = None
    binary: bytes = None
    stages: list = dataclasses.field(default_factory=list)
    created: float = dataclasses.field(default_factory=now)

    def same_value(self, string_value, binary_value):
        return self.string == string_value and self.binary == binary_value

    def value_members(self):
        if self.binary is not None:
            return {"SecretBinary": b64(self.binary)}
        return {"SecretString": self.string}


@dataclasses.dataclass
class Secret:
    arn: str
    name: str
    description: str = None
    kms_key_id: str = None  # None: the default aws/secretsmanager key
    tags: list = None
    created: float = dataclasses.field(default_factory=now)
    changed: float = None
    accessed: float = None
    versions: dict = dataclasses.field(default_factory=dict)  # id -> Version, oldest first

    def by_stage(self, stage):
        return next((v for v in self.versions.values() if stage in v.stages), None)

    def add_version(self, version_id, string_value, binary_value):
        """Stores a new version and makes it current; the former current becomes previous."""
        old = self.by_stage(CURRENT)
        if old is not None:
            for v in self.versions.values():
                if PREVIOUS in v.stages:
                    v.stages.remove(PREVIOUS)
            old.stages.remove(CURRENT)
            old.stages.append(PREVIOUS)
        version = Version(version_id, string_value, binary_value, [CURRENT])
        self.versions[version_id] = version
        self.changed = version.created
        return version

    def dump(self):
        return {
            "ARN": self.arn, "Name": self.name, "Description": self.description,
            "KmsKeyId": self.kms_key_id, "Tags": self.tags, "CreatedDate": self.created,
            "LastChangedDate": self.changed, "LastAccessedDate": self.accessed,
            "Versions": [{"VersionId": v.version_id, "VersionStages": list(v.stages),
                          "CreatedDate": v.created, **v.value_members()}
                         for v in self.versions.values()],
        }


@dataclasses.dataclass
class Key:
    key_id: str
    arn: str
    account: str
    description: str = ""
    key_usage: str = "ENCRYPT_DECRYPT"
    key_spec: str = "SYMMETRIC_DEFAULT"
    origin: str = "AWS_KMS"
    multi_region: bool = False
    tags: list = None
    policy: str = None
    created: float = dataclasses.field(default_factory=now)

    def metadata(self):
        md = {
            "AWSAccountId": self.account, "KeyId": self.key_id, "Arn": self.arn,
            "CreationDate": self.created, "Enabled": self.origin == "AWS_KMS",
            "Description": self.description, "KeyUsage": self.key_usage,
            "KeyState": "Enabled" if self.origin == "AWS_KMS" else "PendingImport",
            "Origin": self.origin, "KeyManager": "CUSTOMER",
            "CustomerMasterKeySpec": self.key_spec, "KeySpec": self.key_spec,
            "MultiRegion": self.multi_region,
        }
        if self.key_spec == "SYMMETRIC_DEFAULT":
            md["EncryptionAlgorithms"] = ["SYMMETRIC_DEFAULT"]
        return md


@dataclasses.dataclass
class Alias:
    name: str
    arn: str
    target_key_id: str = None
    created: float = dataclasses.field(default_factory=now)

    def entry(self):
        entry = {"AliasName": self.name, "AliasArn": self.arn,
                 "CreationDate": self.created, "LastUpdatedDate": self.created}
        if self.target_key_id:
            entry["TargetKeyId"] = self.target_key_id
        return entry


class Region:
    """KMS and Secrets Manager state of one region of the emulated account."""

    def __init__(self, name, account):
        self.name = name
        self.account = account
        self.secrets = {}  # name -> Secret
        self.keys = {}     # key id -> Key
        self.aliases = {}  # alias name -> Alias

    def arn(self, service, resource):
        return f"arn:{partition(self.name)}:{service}:{self.name}:{self.account}:{resource}"

    def secret_arn(self, name, suffix=None):
        """The ARN of a secret of this name; without a suffix, the partial ARN that names a
        secret before it exists."""
        return self.arn("secretsmanager", f"secret:{name}-{suffix}" if suffix else
                        f"secret:{name}")

    def find_secret(self, secret_id):
        """By name, full ARN, or ARN without the random suffix; None when absent."""
        if not secret_id.startswith("arn:"):
            return self.secrets.get(secret_id)
        for s in self.secrets.values():
            if secret_id in (s.arn, self.secret_arn(s.name)):
                return s
        return None

    def find_key(self, key_id, aliases=True):
        """By key id or key ARN, and (when aliases) alias name or alias ARN."""
        for key in self.keys.values():
            if key_id in (key.key_id, key.arn):
                return key
        if aliases:
            for alias in self.aliases.values():
                if key_id in (alias.name, alias.arn) and alias.target_key_id:
                    return self.keys.get(alias.target_key_id)
        return None

    def new_key(self, key_id=None, **fields):
        key_id = key_id or str(uuid.uuid4())
        key = Key(key_id, self.arn("kms", f"key/{key_id}"), self.account, **fields)
        self.keys[key_id] = key
        return key

    def new_alias(self, name, target_key_id):
        alias = Alias(name, self.arn("kms", name), target_key_id)
        self.aliases[name] = alias
        return alias

    def new_secret(self, name, suffix=None, **fields):
        secret = Secret(self.secret_arn(name, suffix or secret_suffix()), name, **fields)
        self.secrets[name] = secret
        return secret

    def dump(self):
        return {
            "secrets": [s.dump() for s in self.secrets.values()],
            "keys": [k.metadata() for k in self.keys.values()],
            "aliases": [a.entry() for a in sorted(self.aliases.values(), key=lambda a: a.name)],
        }


@dataclasses.dataclass
class Fault:
    """What to do to calls nth .. nth+times-1 (1-based, counted from when the fault was set) of
    one operation: wait `delay` seconds, then answer an error, a raw body, drop the connection,
    or (with none of these) answer normally. With `after`, the operation takes effect first."""
    id: int
    operation: str
    nth: int = 1
    times: int = 1  # None: every call from the nth on
    error: str = None
    status: int = None
    message: str = None
    body: str = None
    delay: float = 0.0
    drop: bool = False
    after: bool = False
    seen: int = 0
    fired: int = 0


class State:
    def __init__(self, account, region, page_size):
        self.lock = threading.RLock()
        self.account = account
        self.default_region = region
        self.start_page_size = page_size
        self.credentials = {}  # access key -> sigv4.Credential
        self.web_identity_token = None  # None: any well-formed JWT is accepted
        self.holds = Holds()  # calls by operation, see tests/fakes/holds.py
        self.reset()

    def reset(self):
        """Releases and forgets holds; forgets resources, IAM Identity Center tokens, faults,
        calls, counts and the IAM policy, and puts the page size and the clock back; keeps
        credentials."""
        self.holds.release_all()
        with self.lock:
            self.page_size = self.start_page_size
            self.clock_offset = datetime.timedelta(0)
            self.sso_clients = {}         # client id -> client secret
            self.sso_refresh_tokens = {}  # refresh token -> client id
            self.sso_access_tokens = {}   # access token -> expiry
            self.regions = {}
            self.faults = []
            self.calls = []
            self.next_fault = 1
            self.policy = None  # an iam.Policy over every signed KMS and Secrets Manager call
            self.connections = {"accepted": 0, "total": 0, "by_service": {}, "control": 0}

    def now(self):
        """The emulator's clock: the machine's, moved by the clock control's offset."""
        return datetime.datetime.now(datetime.timezone.utc) + self.clock_offset

    def region(self, name=None):
        name = name or self.default_region
        with self.lock:
            if name not in self.regions:
                self.regions[name] = Region(name, self.account)
            return self.regions[name]

    # Faults --------------------------------------------------------------------------------

    def add_fault(self, order):
        allowed = {f.name for f in dataclasses.fields(Fault)} - {"id", "seen", "fired"}
        unknown = set(order) - allowed
        if unknown or "operation" not in order:
            raise ApiError("BadFault", f"a fault needs 'operation' and knows only "
                           f"{sorted(allowed)}; got {sorted(order)}")
        with self.lock:
            fault = Fault(self.next_fault, **order)
            self.next_fault += 1
            self.faults.append(fault)
            return fault

    def faults_for(self, operation):
        """Counts one call of the operation and returns the faults that strike it."""
        hits = []
        with self.lock:
            for f in self.faults:
                if f.operation != operation:
                    continue
                f.seen += 1
                if f.seen >= f.nth and (f.times is None or f.seen < f.nth + f.times):
                    f.fired += 1
                    hits.append(f)
        return hits

    # Seeding -------------------------------------------------------------------------------

    def seed(self, order):
        """Adds keys, then aliases, then secrets; returns what was made (see harness.seed)."""
        made = {"keys": [], "aliases": [], "secrets": []}
        default = order.get("region")
        with self.lock:
            for k in order.get("keys", []):
                region = self.region(k.get("region", default))
                key = region.new_key(k.get("key_id"), description=k.get("description", ""))
                made["keys"].append({"KeyId": key.key_id, "Arn": key.arn})
            for a in order.get("aliases", []):
                region = self.region(a.get("region", default))
                target = a.get("target_key_id")
                key = region.find_key(target, aliases=False) if target else None
                if target and key is None:
                    raise ApiError("BadSeed", f"alias {a['name']}: no key {target} in "
                                   f"{region.name}")
                if not a["name"].startswith("alias/") or a["name"] in region.aliases:
                    raise ApiError("BadSeed", f"alias {a['name']}: bad or taken name")
                alias = region.new_alias(a["name"], key.key_id if key else None)
                made["aliases"].append(alias.entry())
            for s in order.get("secrets", []):
                region = self.region(s.get("region", default))
                made["secrets"].append(self._seed_secret(region, s))
        return made

    def _seed_secret(self, region, s):
        string_value, binary = s.get("string"), s.get("binary")
        if binary is not None:
            binary = base64.b64decode(binary)
        secret = region.secrets.get(s["name"])
        if secret is None:
            secret = region.new_secret(s["name"], s.get("arn_suffix"),
                                       description=s.get("description"),
                                       kms_key_id=s.get("kms_key_id"), tags=s.get("tags"))
        result = {"ARN": secret.arn, "Name": secret.name}
        if string_value is not None or binary is not None:
            version_id = s.get("version_id") or str(uuid.uuid4())
            if version_id in secret.versions:
                raise ApiError("BadSeed", f"secret {secret.name}: version {version_id} exists")
            result["VersionId"] = secret.add_version(version_id, string_value, binary).version_id
        return result

    def dump(self):
        with self.lock:
            return {
                "account": self.account,
                "list_aliases_page_size": self.page_size,
                "regions": {name: r.dump() for name, r in sorted(self.regions.items())},
                "faults": [dataclasses.asdict(f) for f in self.faults],
                "holds": self.holds.dump(),
                "calls": list(self.calls),
                "connections": self.connection_counts(),
            }

    def connection_counts(self):
        with self.lock:
            counts = dict(self.connections)
            counts["by_service"] = dict(counts["by_service"])
            return counts
