"""System settings end to end: the passphrase chosen at the first change, the replica password, failures
after a database password change, the heartbeat period, the logo and the user field names."""
import base64
import hashlib
import hmac
import json
import os
import urllib.parse

import pymongo
import pytest
import requests

import harness
from users_test import data_url, jpeg_size, png

PROD_USER, PROD_PASSWORD = "kovaprod", "Prod-Conf-4rT"
REPLICA_USER, REPLICA_PASSWORD = "kovarepl", "Repl-Conf-8sK"
STORED_SECRET_KEY = "Sk-Settings-e2e-9x0Q"
ADMIN_PASSWORD = "Adm1n-Settings"
PASSPHRASE = "correct horse battery staple"
EMPTY_PASSPHRASE = "Passphrase is empty or not set"


def derived(passphrase, key=STORED_SECRET_KEY):
    """The production password the server derives from a passphrase."""
    mac = hmac.new(key.encode(), passphrase.encode(), hashlib.sha1).digest()
    return base64.urlsafe_b64encode(mac).rstrip(b"=").decode()


def signs_in(devdb, user, password):
    uri = "mongodb://%s:%s@%s:%d/?replicaSet=rs0&authSource=admin" % (
        urllib.parse.quote_plus(user), urllib.parse.quote_plus(password), devdb.host, devdb.port)
    client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=5000)
    try:
        client.admin.command("ping")
        return True
    except pymongo.errors.OperationFailure:
        return False
    finally:
        client.close()


class Site:
    """A server whose database users are its own (not devdb's root), and a signed-in administrator."""

    def __init__(self, kova, devdb, tmp_path, keyring=None):
        client = devdb.client()
        for user, password in ((PROD_USER, PROD_PASSWORD), (REPLICA_USER, REPLICA_PASSWORD)):
            client.admin.command("createUser", user, pwd=password, roles=["root"])
        self.devdb, self.kova = devdb, kova
        self.prod, self.replica = client["kva"], client["kva_replica"]
        self.keyring = keyring or str(tmp_path / "credentials.json")
        self.env = harness.kova_env(devdb, tmp_path, KVA_DB_PROD_USERNAME=PROD_USER, KVA_DB_PROD_PASSWORD=PROD_PASSWORD,
                                    KVA_DB_REPLICA_USERNAME=REPLICA_USER, KVA_DB_REPLICA_PASSWORD=REPLICA_PASSWORD,
                                    KVA_STORED_SECRET_KEY=STORED_SECRET_KEY, KVA_ADMIN_INITIAL_PASSWORD=ADMIN_PASSWORD,
                                    KVA_KEYRING_FILE=self.keyring)
        self.start()

    def start(self):
        self.server = self.kova(env=self.env, args=["-suppressBrowser"])
        self.base = "http://127.0.0.1:%s/api" % self.env["KVA_PORT"]
        self.http = requests.Session()
        r = self.http.post(self.base + "/login", json={"username": "admin", "password": ADMIN_PASSWORD}, timeout=30)
        assert r.status_code == 200, r.text

    def restart(self):
        self.server.stop()
        self.start()

    def api(self, method, path, **kw):
        kw.setdefault("timeout", 60)
        return self.http.request(method, self.base + path, **kw)

    def settings(self):
        r = self.api("GET", "/system/settings")
        assert r.status_code == 200, r.text
        return r.json()

    def change(self, **fields):
        body = {"companyName": "Acme", "healthCheckIntervalSec": self.settings()["healthCheckIntervalSec"]}
        body.update(fields)
        return self.api("PUT", "/system/settings", json=body)

    def replica_password(self, password):
        return self.api("PUT", "/system/settings/changeReplicaPassword", json={"password": password})

    def read_passphrase(self, password):
        return self.api("POST", "/system/settings/passphrase", json={"username": "admin", "password": password})

    def stored_credentials(self):
        with open(self.keyring) as f:
            return json.load(f)["credentials"]

    def mirrors(self, marker):
        """A user written to production reaches the replica."""
        self.prod.users.insert_one({"_id": marker, "userID": marker, "firstName": marker})
        harness.wait_until(lambda: self.replica.users.find_one({"_id": marker}) is not None, "the marker on the replica")


@pytest.fixture
def site(kova, devdb, tmp_path):
    return Site(kova, devdb, tmp_path)


def test_first_change_chooses_the_passphrase_once(site, devdb):
    shown = site.settings()
    assert shown["isUpdateRequired"] is True
    assert (shown["passphrase"], shown["replicaPassword"]) == ("", "")
    assert shown["inner"].get("resetPasswordToken", "") == ""

    for passphrase in (None, "", "x" * 51, "\u00e9" * 26):
        body = {} if passphrase is None else {"passphrase": passphrase}
        r = site.change(**body)
        assert (r.status_code, r.json()["message"]) == (500, EMPTY_PASSPHRASE), passphrase
    refused = list(site.prod.auditLogs.find({"auditAction": "modify_settings"}))
    assert refused and {a["result"] for a in refused} == {"failed"}
    assert site.settings()["isUpdateRequired"] is True
    assert signs_in(devdb, PROD_USER, PROD_PASSWORD)
    assert not os.path.exists(site.keyring)

    assert site.change(passphrase=PASSPHRASE, companyName="Orvane Ltd").status_code == 200
    assert signs_in(devdb, PROD_USER, derived(PASSPHRASE))
    assert not signs_in(devdb, PROD_USER, PROD_PASSWORD)
    assert site.stored_credentials() == [
        {"type": "generic", "target": "https://kva", "label": "Kova", "user": PROD_USER, "secret": PASSPHRASE}]
    shown = site.settings()
    assert (shown["isUpdateRequired"], shown["passphrase"], shown["companyName"]) == (False, "", "Orvane Ltd")
    assert "passphrase" not in site.prod.systemSettings.find_one()
    # The server goes on working over the connection made with the derived password.
    assert site.api("POST", "/users", json={"userID": "w1", "firstName": "Wen"}).status_code == 200

    r = site.read_passphrase(ADMIN_PASSWORD)
    assert (r.status_code, r.json()) == (200, {"passphrase": PASSPHRASE})
    assert site.read_passphrase("not-the-password").status_code == 403

    # Chosen once: a later change carrying another passphrase changes nothing of it.
    assert site.change(passphrase="another one", companyName="Orvane Ltd").status_code == 200
    assert site.read_passphrase(ADMIN_PASSWORD).json() == {"passphrase": PASSPHRASE}
    assert signs_in(devdb, PROD_USER, derived(PASSPHRASE))

    site.restart()
    site.server.wait_for(r"override default credential by native storage")
    assert site.settings()["companyName"] == "Orvane Ltd"
    site.mirrors("after-restart")


def test_replica_password_change_survives_a_restart(site, devdb):
    # No passphrase yet: the password would be sealed under an empty key; refused, nothing changes.
    r = site.replica_password("Repl-New-3w")
    assert (r.status_code, r.json()["message"]) == (500, EMPTY_PASSPHRASE)
    assert signs_in(devdb, REPLICA_USER, REPLICA_PASSWORD)
    assert not signs_in(devdb, REPLICA_USER, "Repl-New-3w")

    assert site.change(passphrase=PASSPHRASE).status_code == 200
    for bad in ("abc", "x" * 16):
        assert site.replica_password(bad).status_code == 400, bad
    assert site.replica_password("Repl-New-3w").status_code == 200
    assert signs_in(devdb, REPLICA_USER, "Repl-New-3w")
    assert not signs_in(devdb, REPLICA_USER, REPLICA_PASSWORD)
    sealed = site.prod.systemSettings.find_one()["replicaPassword"]
    assert len(sealed) == 2 * (12 + len("Repl-New-3w") + 16) and "Repl-New-3w" not in sealed
    assert site.settings()["replicaPassword"] == ""
    site.mirrors("after-change")

    site.restart()
    site.server.wait_for(r"override default password by systemSettings")
    site.mirrors("after-restart")


def test_failures_after_the_password_change_leave_the_old_one_working(kova, devdb, tmp_path):
    keys = tmp_path / "keys"
    keys.mkdir(mode=0o755)
    os.chmod(keys, 0o755)  # a store the credential store refuses to write into
    site = Site(kova, devdb, tmp_path, keyring=str(keys / "credentials.json"))

    assert site.change(passphrase=PASSPHRASE).status_code == 500
    assert signs_in(devdb, PROD_USER, PROD_PASSWORD)
    assert not signs_in(devdb, PROD_USER, derived(PASSPHRASE))
    assert site.settings()["isUpdateRequired"] is True
    site.mirrors("after-failed-passphrase")

    os.chmod(keys, 0o700)
    # The settings document cannot be written after the passphrase was stored.
    devdb.client().admin.command("devdbFailNext", "update", on="systemSettings", db="kva")
    assert site.change(passphrase=PASSPHRASE).status_code == 500
    assert signs_in(devdb, PROD_USER, PROD_PASSWORD)
    assert site.stored_credentials() == []
    assert site.settings()["isUpdateRequired"] is True

    assert site.change(passphrase=PASSPHRASE).status_code == 200
    assert signs_in(devdb, PROD_USER, derived(PASSPHRASE))

    # The sealed password cannot be stored after the replica user's password was changed.
    devdb.client().admin.command("devdbFailNext", "update", on="systemSettings", db="kva")
    assert site.replica_password("Repl-New-3w").status_code == 500
    assert signs_in(devdb, REPLICA_USER, REPLICA_PASSWORD)
    assert not signs_in(devdb, REPLICA_USER, "Repl-New-3w")
    assert site.prod.systemSettings.find_one().get("replicaPassword", "") == ""
    site.mirrors("after-failed-replica-change")
    site.server.wait_for(r"setting the previous one back")


def test_heartbeat_period_change_takes_effect_at_once(site):
    beats = "starting check health cron"
    before = site.server.count(beats)
    assert site.change(passphrase=PASSPHRASE, healthCheckIntervalSec=5).status_code == 200
    site.server.wait_count(beats, before + 2, 16)
    assert site.settings()["healthCheckIntervalSec"] == 5
    for interval in (4, 100000):
        assert site.change(healthCheckIntervalSec=interval).status_code == 400, interval


def test_logo_and_user_field_names_round_trip(site):
    assert site.change(passphrase=PASSPHRASE, companyLogo=data_url(png(720, 360))).status_code == 200
    assert site.settings()["companyLogo"] == "/api/system/settings/logo"
    logo = site.api("GET", "/system/settings/logo")
    assert logo.status_code == 200 and logo.headers["Content-Type"] == "image/jpeg"
    width, height = jpeg_size(logo.content)
    assert max(width, height) <= 360
    assert site.change(companyLogo="").status_code == 200
    assert site.settings()["companyLogo"] == ""
    assert site.api("GET", "/system/settings/logo").status_code == 404

    fields = {"userDefined%d" % i: {"name": "Field %d" % i, "isEnabled": i % 2 == 1} for i in range(1, 6)}
    assert site.api("PUT", "/system/settings/userFields", json=fields).status_code == 200
    assert site.api("GET", "/system/settings/userFields").json() == fields
    four = dict(fields)
    del four["userDefined5"]
    assert site.api("PUT", "/system/settings/userFields", json=four).status_code == 400
    assert site.api("GET", "/system/settings/userFields").json() == fields
