"""The IAM policies of docs/iam, loaded into the AWS emulator with its account ID in place of
111122223333: under its own policy each tool does its whole work with no call refused, and
with one action it needs taken out it fails with AWS's refusal in its report; the policies'
conditions refuse what the tools never ask for. Runs in a private network where the Snowflake
emulator serves HTTPS on 127.0.0.1:443."""
import uuid

import botocore.session
import pytest
from botocore.config import Config
from botocore.exceptions import ClientError

from tests.netns import enter_private_network

enter_private_network()

from tests.fakes.world import READONLY, emulated_world  # noqa: E402
from tests.iam_support import policy  # noqa: E402
from tests.keelmark_support import envelope, fresh, run as run_keelmark  # noqa: E402
from tests.tidewheel_support import (check_read_only_user, final_error,  # noqa: E402
                                     run as run_tidewheel, seed, stored)

SECRET_NAME = "corvane-managed-accountadmin-secret"
ALIAS = "alias/corvane-managed-secret-key"
KMS_REFUSED = "AccessDeniedException: Access to KMS is not allowed"


def refusal(aws, action, resource=""):
    """The start of AWS's text for an action the policy does not grant."""
    return (f"AccessDeniedException: User: arn:aws:iam::{aws.account_id}:user/emulator is not "
            f"authorized to perform: {action} on resource: {resource}")


def refused(aws):
    return [(c["operation"], c["error"]) for c in aws.calls() if c["error"]]


@pytest.fixture(scope="module")
def world():
    with emulated_world() as both:
        yield both


# ----- keelmark ---------------------------------------------------------------------------------

def test_keelmark_under_its_policy_makes_the_key_the_secret_and_the_account(keelmark, world):
    aws, sf = fresh(world)
    aws.set_policy(policy(aws, "keelmark"))
    # First run: no key, alias or secret yet.
    status, out, err = run_keelmark(keelmark, aws, sf, "-dry-run")
    assert (status, err) == (0, "")
    error, record = envelope(out)
    assert error is None, error
    assert record["Success"] and record["SecretCreated"]
    assert refused(aws) == [("DescribeSecret", "ResourceNotFoundException")]
    assert [a["AliasName"] for a in aws.state()["regions"][aws.region]["aliases"]] == [ALIAS]

    # Second run: the key, the alias and the secret exist; the account is created.
    status, out, err = run_keelmark(keelmark, aws, sf)
    assert (status, err) == (0, "")
    error, record = envelope(out)
    assert error is None, error
    assert record["Success"] and record["AccountCreated"] and record["SecretCreated"]
    assert refused(aws) == [("DescribeSecret", "ResourceNotFoundException")]
    # The secret is read first: it names the account of the first run, which does not exist.
    assert [c["operation"] for c in aws.calls()][-5:] == [
        "DescribeSecret", "GetSecretValue", "GenerateRandom", "ListAliases", "UpdateSecret"]
    assert len(aws.secret(SECRET_NAME)["Versions"]) == 2
    assert len(sf.state()["accounts"]) == 1


def test_keelmark_without_a_needed_action_fails_with_the_refusal(keelmark, world):
    aws, sf = world
    region, account = aws.region, aws.account_id
    secret_arn = f"arn:aws:secretsmanager:{region}:{account}:secret:{SECRET_NAME}"
    cases = [
        # (action taken out, the secret exists already, start of the error line)
        ("kms:GenerateRandom", False,
         "error on generating secure credential: " + refusal(aws, "kms:GenerateRandom", "*")),
        ("kms:CreateAlias", False,
         "could not create kms key corvane-managed-secret-key: error creating alias for kms "
         "key: " + refusal(aws, "kms:CreateAlias",
                           f"arn:aws:kms:{region}:{account}:{ALIAS}")),
        ("secretsmanager:DescribeSecret", False,
         f"could not check if secret {SECRET_NAME} already exists: "
         + refusal(aws, "secretsmanager:DescribeSecret", secret_arn)),
        ("secretsmanager:CreateSecret", False,
         refusal(aws, "secretsmanager:CreateSecret", secret_arn + "-")),
        # Secrets Manager's own call to KMS for the new secret under the customer key.
        ("kms:GenerateDataKey", False, KMS_REFUSED),
        ("secretsmanager:UpdateSecret", True,
         f"could not update secret {SECRET_NAME}: "
         + refusal(aws, "secretsmanager:UpdateSecret", secret_arn + "-")),
        # Reading which account the existing secret serves, and Secrets Manager's own call
        # to KMS for it.
        ("secretsmanager:GetSecretValue", True,
         f"could not read secret {SECRET_NAME} to learn which account it holds the admin "
         "password of: " + refusal(aws, "secretsmanager:GetSecretValue", secret_arn + "-")),
        ("kms:Decrypt", True,
         f"could not read secret {SECRET_NAME} to learn which account it holds the admin "
         "password of: " + KMS_REFUSED),
    ]
    for action, existing, expected in cases:
        fresh(world)
        if existing:
            key = aws.seed_key("Corvane Snowflake KMS Key")
            aws.seed_alias(ALIAS, key["KeyId"])
            aws.seed_secret(SECRET_NAME, string='{"account": "brindlecove-acme", '
                            '"password": "previous-password"}', kms_key_id=key["KeyId"])
        aws.set_policy(policy(aws, "keelmark", without=action))
        status, out, err = run_keelmark(keelmark, aws, sf)
        # keelmark reports a failed run in its envelope and still exits 0.
        assert (status, err) == (0, ""), action
        error, record = envelope(out)
        assert error is not None and error.startswith(expected), (action, error)
        assert not record["Success"] and not record["AccountCreated"], action
        assert refused(aws)[-1][1] == "AccessDeniedException", action
        assert sf.state()["accounts"] == [], action


# ----- tidewheel --------------------------------------------------------------------------------

# Under aws/secretsmanager the secrets' writes name no key, which the policy must let through.
@pytest.mark.parametrize("customer_key", [True, False], ids=["customer key", "default key"])
def test_tidewheel_under_its_policy_rotates_both_users(tidewheel, world, customer_key):
    aws, sf = world
    seed(aws, sf, customer_key=customer_key)
    aws.set_policy(policy(aws, "tidewheel"))
    status, out, lines = run_tidewheel(tidewheel, aws, sf)
    assert (status, out) == (0, "")
    assert final_error(lines) is None
    assert refused(aws) == []
    for name in ("corvane-managed-readonly-secret-", "corvane-managed-admin-secret-"):
        secret = aws.secret(name + aws.account_id)
        assert len(secret["Versions"]) == 2
        assert (secret["KmsKeyId"] or "").startswith("arn:aws:kms:") == customer_key


def test_tidewheel_without_a_needed_action_fails_with_the_refusal(tidewheel, world):
    aws, sf = world
    cases = [
        ("secretsmanager:DescribeSecret",
         "unable to retrieve user admin credentials: cannot find secret "
         "corvane-useradmin-secret: " + refusal(aws, "secretsmanager:DescribeSecret")),
        # Secrets Manager's own call to KMS when it reads the user-admin secret.
        ("kms:Decrypt", "unable to retrieve user admin credentials: cannot get snowflake "
                        "master credentials: cannot read snowflake secrets from arn:"),
        ("secretsmanager:UpdateSecret",
         "unable to rotate corvane read-only user credentials: error in RotateCredentials "
         "while updating AWS secret: could not update the arn:"),
        ("kms:GenerateDataKey",
         "unable to rotate corvane read-only user credentials: error in RotateCredentials "
         "while updating AWS secret: could not update the arn:"),
    ]
    for action, expected in cases:
        original, seeded_slots = seed(aws, sf, customer_key=True)
        aws.set_policy(policy(aws, "tidewheel", without=action))
        status, out, lines = run_tidewheel(tidewheel, aws, sf)
        assert (status, out) == (1, ""), action
        error = final_error(lines)
        assert error.startswith(expected), (action, error)
        denied = refusal(aws, action) if action.startswith("secretsmanager:") else KMS_REFUSED
        assert denied in error, (action, error)
        assert refused(aws)[-1][1] == "AccessDeniedException", action
        check_read_only_user(aws, sf, original, seeded_slots, error)
        assert len(stored(aws, READONLY)) == 1, action


# ----- what the conditions refuse ---------------------------------------------------------------

def test_the_policies_grant_only_the_key_and_the_secrets_the_tools_ask_for(world):
    """Requests that the tools never make, each differing from theirs in one condition."""
    aws = world[0]
    session = botocore.session.Session()

    def client(service):
        return session.create_client(
            service, region_name=aws.region, endpoint_url=aws.url,
            aws_access_key_id=aws.access_key, aws_secret_access_key=aws.secret_key,
            config=Config(retries={"total_max_attempts": 1}))
    kms, sm = client("kms"), client("secretsmanager")
    foreign_key = f"arn:aws:kms:{aws.region}:999999999999:key/{uuid.uuid4()}"
    readonly = "corvane-managed-readonly-secret-" + aws.account_id
    cases = [
        # (tool, action, request)
        ("keelmark", "kms:CreateKey",
         lambda: kms.create_key(KeySpec="RSA_2048", KeyUsage="ENCRYPT_DECRYPT")),
        ("keelmark", "kms:CreateKey", lambda: kms.create_key(KeyUsage="GENERATE_VERIFY_MAC")),
        ("keelmark", "kms:CreateKey", lambda: kms.create_key(MultiRegion=True)),
        ("keelmark", "secretsmanager:CreateSecret",
         lambda: sm.create_secret(Name=SECRET_NAME + "-copy", KmsKeyId=key["Arn"],
                                  SecretString="x")),
        ("keelmark", "secretsmanager:CreateSecret",
         lambda: sm.create_secret(Name=SECRET_NAME, KmsKeyId=foreign_key, SecretString="x")),
        ("keelmark", "secretsmanager:UpdateSecret",
         lambda: sm.update_secret(SecretId=SECRET_NAME, KmsKeyId=foreign_key)),
        ("tidewheel", "secretsmanager:UpdateSecret",
         lambda: sm.update_secret(SecretId=readonly, KmsKeyId=foreign_key)),
    ]
    for tool, action, request in cases:
        fresh(world)
        key = aws.seed_key("Corvane Snowflake KMS Key")
        if action == "secretsmanager:UpdateSecret":
            aws.seed_secret(SECRET_NAME, string="{}", kms_key_id=key["KeyId"])
            aws.seed_secret(readonly, string="{}", kms_key_id=key["Arn"])
        aws.set_policy(policy(aws, tool))
        with pytest.raises(ClientError) as denied:
            request()
        error = denied.value.response["Error"]
        assert error["Code"] == "AccessDeniedException", (tool, action, error)
        assert f"not authorized to perform: {action} " in error["Message"], (tool, error)
