"""The kova executable loads its settings, prints them masked, and refuses bad values."""
import os
import re
import subprocess

import pytest

KOVA = os.path.join(os.environ.get("KOVA_BUILD_DIR", "build/test"), "cmd", "kova")
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def run(tmp_path, env=None, dotenv=None):
    if dotenv is not None:
        (tmp_path / ".env").write_text(dotenv)
    clean = {k: v for k, v in os.environ.items() if not k.startswith("KVA_")}
    clean.update(env or {})
    return subprocess.run([KOVA], cwd=tmp_path, env=clean, capture_output=True, text=True, timeout=60)


def test_prints_masked_configuration(tmp_path):
    secrets = {
        "KVA_DB_PROD_PASSWORD": "ProdPassE2E",
        "KVA_ADMIN_INITIAL_PASSWORD": "AdminPassE2E",
        "KVA_DB_CONNECTION_STRING": "mongodb://uriuser:UriPassE2E@db:27017",
    }
    got = run(tmp_path, env=secrets, dotenv="KVA_PORT=7000\nKVA_HOST=from-file\n")
    assert got.returncode == 0, got.stderr
    assert got.stdout == ""
    assert re.fullmatch(STAMP + r"\{Host:from-file Port:7000 PortSecure:5001 .*\}\n", got.stderr), got.stderr
    assert "ConnectionString:mongodb://[REDACTED]@db:27017 " in got.stderr
    for value in list(secrets.values()) + ["uriuser", "qelvo"]:
        assert value not in got.stderr


def test_missing_dotenv_is_reported(tmp_path):
    got = run(tmp_path)
    assert got.returncode == 0, got.stderr
    lines = got.stderr.splitlines()
    assert re.fullmatch(STAMP + "Missing .env file. Default values will be used", lines[0])
    assert "Name:kva}" in lines[1]


@pytest.mark.parametrize("name,value", [("KVA_SESSION_TTL", "3000000000"), ("KVA_LOGGER_COMPRESS", "yes")])
def test_bad_value_ends_with_status_1(tmp_path, name, value):
    got = run(tmp_path, env={name: value}, dotenv="")
    assert got.returncode == 1
    assert re.fullmatch(STAMP + "Envconfig processing error: assigning " + name + r" to \w+: converting '"
                        + value + r"' to type \w+\. details: .*\n", got.stderr), got.stderr
