"""Local emulator of AWS STS, KMS and Secrets Manager for tests (see server.py and harness.py)."""
