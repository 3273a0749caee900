"""The IAM policies of docs/iam as the AWS emulator loads them."""
import json
import pathlib

POLICIES = pathlib.Path(__file__).resolve().parent.parent / "docs" / "iam"


def policy(aws, tool, without=None):
    """The tool's documented policy for the emulator's account, with the action `without`
    taken out of every statement that grants it."""
    text = (POLICIES / f"{tool}-policy.json").read_text()
    doc = json.loads(text.replace("111122223333", aws.account_id))
    granted = []
    for statement in doc["Statement"]:
        actions = statement["Action"]
        actions = [actions] if isinstance(actions, str) else actions
        granted += actions
        statement["Action"] = [a for a in actions if a != without]
    assert without is None or without in granted, without
    doc["Statement"] = [s for s in doc["Statement"] if s["Action"]]
    return doc
