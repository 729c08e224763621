"""The server's life: first and normal start, one copy only, the tray's signals and shutdown."""
import os
import re
import signal
import time

import pytest
import requests

import harness

DB = "kva"
# Indexes besides "_id" on a fresh production database, by collection.
INDEXES = {"sessions": 1, "transactionLogs": 22, "users": 4, "devices": 9, "auditLogs": 10, "eventLog": 1,
           "wiegandInSettings": 1, "systemSettings": 0, "deviceConfigTemplates": 0}
FORMATS = ["26-bit Standard Format (H10301)", "32-bit CSN (CSN Only)", "35-bit HID Corp 1000 Format",
           "37-bit Standard Format (H10304)", "48-bit HID Corp 1000 Format"]


def snapshot(db):
    """Every document of the production database, by collection."""
    return {name: sorted(db[name].find(), key=lambda d: str(d["_id"])) for name in db.list_collection_names()}


def stop(proc):
    proc.signal(signal.SIGTERM)
    assert proc.wait(60) == 0, proc.log()


def test_first_start_then_normal_start(kova, devdb):
    first = kova(args=["-suppressBrowser"], initial_password=True)
    db = devdb.client()[DB]

    settings = list(db.systemSettings.find())
    assert len(settings) == 1
    s = settings[0]
    assert (s["language"], s["database"], s["isUpdateRequired"], s["healthCheckIntervalSec"]) == \
        ("en", "MongoDB", True, 300)
    assert s["inner"]["migrations"] == {"generateWiegandSettings": True, "generateSupportedLanguages": True,
                                        "generateCustomUserFieldsNames": True}
    assert [l["shortName"] for l in s["inner"]["supportedLanguages"]] == \
        ["en", "fr", "de", "es", "it", "ko", "zh", "ja", "tr", "ar"]
    assert s["userFieldsSettings"]["userDefined5"] == {"name": "User Defined 5", "isEnabled": False}
    assert b"BEGIN CERTIFICATE" in s["inner"]["pki"]["caPublicKey"]
    assert "passphrase" not in s and s["inner"]["resetPasswordToken"] == ""

    formats = list(db.wiegandInSettings.find())
    assert [f["name"] for f in formats] == FORMATS
    assert s["wiegandOutSettings"]["formatId"] == formats[0]["_id"]
    assert s["wiegandOutSettings"]["recognized"]["action"] == "NormalWiegandOut"

    admins = list(db.users.find())
    assert len(admins) == 1
    a = admins[0]
    assert (a["login"], a["userID"], a["status"], a["isAdmin"], a["isPasswordChangeRequired"]) == \
        ("admin", "1", "pending", True, True)
    assert [d["authType"] for d in a["authData"]] == ["password"]
    assert re.fullmatch(r"\$2a\$04\$.{53}", a["authData"][0]["value"])

    got = {name: len(db[name].index_information()) - 1 for name in INDEXES if name in db.list_collection_names()}
    assert sum(got.values()) == 48, got
    assert first.count("First start detected") == 1
    stop(first)

    second = kova(args=["--suppressBrowser=true"])
    assert second.count("[Check First Start] Collections detected") == 1
    assert second.count("First start detected") == 0
    assert second.count("Creating admin") == 0
    s2 = db.systemSettings.find_one()
    assert s2["inner"]["pki"]["caPublicKey"] == s["inner"]["pki"]["caPublicKey"]
    assert s2["inner"]["pki"]["publicKey"] != s["inner"]["pki"]["publicKey"]
    assert db.wiegandInSettings.count_documents({}) == 5 and db.users.count_documents({}) == 1
    stop(second)


def test_admin_is_recreated_and_missing_formats_only_are_added(kova, devdb):
    stop(kova(args=["-suppressBrowser"]))
    db = devdb.client()[DB]
    db.users.delete_many({})
    db.wiegandInSettings.delete_one({"name": FORMATS[2]})
    db.systemSettings.update_one({}, {"$set": {"inner.migrations.generateWiegandSettings": False}})

    again = kova(args=["-suppressBrowser"])
    assert again.count("[Start] Creating admin...") == 1
    assert db.users.count_documents({"isAdmin": True, "login": "admin"}) == 1
    names = [f["name"] for f in db.wiegandInSettings.find()]
    assert sorted(names) == sorted(FORMATS)
    first = db.wiegandInSettings.find_one({"name": FORMATS[0]})
    assert db.systemSettings.find_one()["wiegandOutSettings"]["formatId"] == first["_id"]
    stop(again)

    db.users.insert_one({"_id": "second-admin", "userID": "2", "login": "boss", "isAdmin": True})
    third = kova(args=["-suppressBrowser"])
    assert third.count("Creating admin") == 0, "two administrators are administrators too"
    stop(third)


def test_second_copy_stops_before_touching_the_database(kova, devdb):
    first = kova(args=["-suppressBrowser"])
    db = devdb.client()[DB]
    before = snapshot(db)

    second = kova(env=dict(first.env), ready=None)
    assert second.wait(60) == 0, second.log()
    assert second.count("Cannot bind server to the port, assuming Kova is already running. Stopping this copy...") == 1
    assert second.count("Connecting to Prod DB") == 0
    assert snapshot(db) == before
    stop(first)


def test_signals_open_and_reset_password_and_terminate(kova, devdb):
    server = kova(args=["-suppressBrowser"], KVA_TRUSTED_CA_CERT_FILE="")
    port = server.env["KVA_PORT"]
    db = devdb.client()[DB]
    assert server.count("No trusted terminal authority configured") == 1

    server.signal(signal.SIGUSR2)
    server.wait_for(re.escape("open http://localhost:%s in a browser" % port))

    reset = r"open http://localhost:%s/#/resetPassword/([0-9a-v]{20}) in a browser" % re.escape(port)
    for n in (1, 2):
        server.signal(signal.SIGUSR1)
        tokens = [m.group(1) for m in server.wait_count(reset, n, 30)]
    assert tokens[0] != tokens[1]
    # Only the token's digest is stored.
    assert db.systemSettings.find_one()["inner"]["resetPasswordToken"] == harness.session_digest(tokens[1])

    stop(server)


def test_browser_tab_at_start_uses_host_and_port(kova):
    server = kova(KVA_HOST="127.0.0.1")
    server.wait_for(re.escape("open http://127.0.0.1:%s in a browser" % server.env["KVA_PORT"]))
    stop(server)


USAGE = ["Usage of {program}:", "  -suppressBrowser", "    \tBoolean flag to not open browser tab on startup"]


@pytest.mark.parametrize("args,first", [
    (["-h"], None),
    (["--help", "-nonsense"], None),
    (["-nonsense"], "flag provided but not defined: -nonsense"),
    (["-suppressBrowser=maybe"], 'invalid boolean value "maybe" for -suppressBrowser: parse error'),
])
def test_bad_command_line_or_help_prints_the_usage_and_ends_with_status_2(kova, args, first):
    server = kova(args=args, ready=None)
    assert server.wait(60) == 2
    program = harness.program("cmd/kova")
    want = ([first] if first else []) + [line.format(program=program) for line in USAGE]
    assert server.lines == want


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_quit_ends_the_process_at_once_while_the_database_is_unreachable(kova, sig):
    # Nothing listens on this port: the driver keeps retrying until its selection time-out.
    server = kova(ready="Connecting to Prod DB", KVA_DB_SERVER_SELECTION_TIMEOUT_SEC="60",
                  KVA_DB_CONNECTION_STRING="mongodb://127.0.0.1:%d/?replicaSet=rs0" % harness.free_port())
    start = time.monotonic()
    server.signal(sig)
    assert server.wait(30) == 0, server.log()
    assert time.monotonic() - start < 3, server.log()


def test_a_failed_log_flush_at_exit_is_reported_and_ends_with_status_1(kova):
    server = kova(args=["-suppressBrowser"], KVA_LOGGER_FILENAME="/dev/full")
    server.signal(signal.SIGTERM)
    assert server.wait(60) == 1, server.log()
    assert server.matches(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*/dev/full"), server.log()


def test_a_failed_start_step_ends_the_process_with_status_1(kova, devdb):
    server = kova(ready=None, KVA_DB_PROD_PASSWORD="wrong", KVA_DB_SERVER_SELECTION_TIMEOUT_SEC="2")
    assert server.wait(120) == 1, server.log()
    assert server.matches(r"\tfatal\tProd Database connection error: "), server.log()


def test_public_routes_answer(kova, tmp_path):
    # The API description is read from ./pkg/api/swagger.yaml in the working directory.
    source = os.environ.get("KOVA_SOURCE_DIR", ".")
    (tmp_path / "pkg" / "api").mkdir(parents=True)
    (tmp_path / "pkg" / "api" / "swagger.yaml").write_bytes(
        open(os.path.join(source, "pkg", "api", "swagger.yaml"), "rb").read())
    server = kova(args=["-suppressBrowser"])
    base = "http://127.0.0.1:%s" % server.env["KVA_PORT"]

    version = requests.get(base + "/api/version", timeout=10)
    assert version.status_code == 200
    assert version.json() == {"version": "v1.18.0"}

    swagger = requests.get(base + "/swagger", timeout=10)
    assert swagger.status_code == 200
    assert "/api/version" in swagger.text

    page = requests.get(base + "/", timeout=10)
    assert page.status_code == 200
    assert "<title>Kova</title>" in page.text
    assert requests.get(base + "/../../etc/passwd", timeout=10).status_code in (301, 404)
    stop(server)
