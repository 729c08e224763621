"""The kova executable loads its settings, prints them masked, and refuses bad values.

The plain port is held by the test, so the server stops right after printing, as a second copy does."""
import os
import re
import socket
import subprocess

import pytest

KOVA = os.path.join(os.environ.get("KOVA_BUILD_DIR", "build/test"), "cmd", "kova")
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


@pytest.fixture
def taken_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


def run(tmp_path, env=None, dotenv=None):
    if dotenv is not None:
        (tmp_path / ".env").write_text(dotenv)
    clean = {k: v for k, v in os.environ.items() if not k.startswith("KVA_")}
    clean["ASAN_OPTIONS"] = "detect_leaks=0"
    clean.update(env or {})
    return subprocess.run([KOVA], cwd=tmp_path, env=clean, capture_output=True, text=True, timeout=60)


def test_prints_masked_configuration(tmp_path, taken_port):
    secrets = {
        "KVA_DB_PROD_PASSWORD": "ProdPassE2E",
        "KVA_ADMIN_INITIAL_PASSWORD": "AdminPassE2E",
        "KVA_DB_CONNECTION_STRING": "mongodb://uriuser:UriPassE2E@db:27017",
    }
    got = run(tmp_path, env=secrets, dotenv="KVA_PORT=%d\nKVA_HOST=from-file\n" % taken_port)
    assert got.returncode == 0, got.stderr + got.stdout
    first = got.stderr.splitlines()[0]
    assert re.fullmatch(STAMP + r"\{Host:from-file Port:%d PortSecure:5001 .*\}" % taken_port, first), got.stderr
    assert "ConnectionString:mongodb://[REDACTED]@db:27017 " in first
    assert "Cannot bind server to the port, assuming Kova is already running. Stopping this copy..." in got.stdout
    for value in list(secrets.values()) + ["uriuser", "qelvo"]:
        assert value not in got.stderr + got.stdout


@pytest.fixture
def stale_driver_segments():
    """Shared-memory segments a killed process leaves for the driver's counters, one for each of the
    next process ids, so that the server started next gets the id of one."""
    last = int(open("/proc/sys/kernel/ns_last_pid").read())
    made = []
    for pid in range(last + 1, last + 2000):
        path = "/dev/shm/mongoc-%d" % pid
        if not os.path.exists(path):
            open(path, "w").close()
            made.append(path)
    yield
    for path in made:
        os.remove(path)


def test_missing_dotenv_is_reported(tmp_path, taken_port, stale_driver_segments):
    got = run(tmp_path, env={"KVA_PORT": str(taken_port)})
    assert got.returncode == 0, got.stderr
    lines = got.stderr.splitlines()
    assert re.fullmatch(STAMP + "Missing .env file. Default values will be used", lines[0]), lines[0]
    assert "Name:kva}" in lines[1]


@pytest.mark.parametrize("name,value", [("KVA_SESSION_TTL", "3000000000"), ("KVA_LOGGER_COMPRESS", "yes")])
def test_bad_value_ends_with_status_1(tmp_path, name, value):
    got = run(tmp_path, env={name: value}, dotenv="")
    assert got.returncode == 1
    assert re.fullmatch(STAMP + "Envconfig processing error: assigning " + name + r" to \w+: converting '"
                        + value + r"' to type \w+\. details: .*\n", got.stderr), got.stderr
