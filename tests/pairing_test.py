"""Pairing and supervision of terminals: check-in, activation, heartbeat, pending changes."""
import json
import threading
import time

import pytest
import requests

import harness

ADMIN_PASSWORD = "Adm1nE2e"


class Browser:
    """A signed-in browser: its session and the events of its websocket."""

    def __init__(self, server, devdb):
        self.base = "http://127.0.0.1:%s" % server.env["KVA_PORT"]
        self.http = requests.Session()
        r = self.http.post(self.base + "/api/login", json={"username": "admin", "password": ADMIN_PASSWORD}, timeout=10)
        if r.status_code != 200:
            self._session_from_store(devdb)
        import websocket
        cookie = "; ".join("%s=%s" % (c.name, c.value) for c in self.http.cookies)
        self.ws = websocket.create_connection("ws://127.0.0.1:%s/api/ws" % server.env["KVA_PORT"], cookie=cookie,
                                              timeout=5)
        self.events = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _session_from_store(self, devdb):
        """A session stored for the administrator, for servers without a sign-in route."""
        import datetime
        import secrets
        db = prod(devdb)
        admin = db["users"].find_one({"isAdmin": True})
        cookie = secrets.token_hex(16)
        db["sessions"].insert_one({"_id": secrets.token_hex(10), "cookie": harness.session_digest(cookie),
                                   "userId": admin["_id"],
                                   "createdAt": datetime.datetime.now(datetime.timezone.utc)})
        self.http.cookies.set("session_token", cookie)

    def _read(self):
        while True:
            try:
                text = self.ws.recv()
            except Exception:
                return
            for line in filter(None, text.split("\n")):
                with self.cond:
                    self.events.append(json.loads(line))
                    self.cond.notify_all()

    def wait_event(self, kind, pred=lambda e: True, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for e in self.events:
                    if e["eventType"] == kind and pred(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s event in %s" % (kind, [e["eventType"] for e in self.events]))
                self.cond.wait(min(left, 0.2))

    def post(self, path, body=None):
        return self.http.post(self.base + path, json=body, timeout=120)

    def get(self, path):
        return self.http.get(self.base + path, timeout=30)


@pytest.fixture
def site(devdb, kova, tmp_path, procs):
    """A server whose trusted authority is that of three simulated terminals."""
    def start(count=3, interval=2):
        env = harness.kova_env(devdb, tmp_path, KVA_ADMIN_INITIAL_PASSWORD=ADMIN_PASSWORD,
                               KVA_CRON_INTERVAL_SEC=interval, KVA_DEVICE_REQUEST_TIMEOUT_SEC=5)
        ca = tmp_path / "sim-ca"
        ca.mkdir(exist_ok=True)
        sim = harness.TerminalSim(count, "127.0.0.1:" + env["KVA_PORTSECURE"], ca)
        procs.add(sim.proc)
        env["KVA_TRUSTED_CA_CERT_FILE"] = sim.ca_file
        server = kova(env=env, args=["-suppressBrowser"])
        return server, sim, Browser(server, devdb)
    return start


def prod(devdb):
    """The production database: the one holding the settings document, not the replica."""
    client = devdb.client()
    for name in client.list_database_names():
        if "replica" not in name and "systemSettings" in client[name].list_collection_names():
            return client[name]
    raise AssertionError("no production database in %s" % client.list_database_names())


def devices(devdb):
    return {d["serialNumber"]: d for d in prod(devdb)["devices"].find()}


def queue(devdb, device_id):
    return list(prod(devdb)["eventLog"].find({"deviceID": device_id}).sort("createdAt", 1))


def check_in(sim, t, **overrides):
    answer = sim.callback(t, "checkin", overrides)
    return answer["status"], json.loads(answer["body"] or "null")


def test_check_in_and_activation(site, devdb):
    server, sim, browser = site()
    status, body = check_in(sim, 0)
    assert status == 200, body
    event = browser.wait_event("deviceAuthenticated")
    assert event["payload"]["status"] == "Authenticated"
    assert "apiKey" not in event["payload"]
    device_id = body["id"]

    r = browser.post("/api/devices/activate/" + device_id)
    assert r.status_code == 200, r.text
    ok = browser.wait_event("ActionDeviceActivationSuccess")
    assert ok["payload"]["status"] == "Activated" and "apiKey" not in ok["payload"]
    stored = devices(devdb)[sim.terminals[0]["serialNumber"]]
    assert stored["status"] == "Activated" and stored["availability"] == "Online"
    assert len(stored["apiKey"]) == 44 and stored["subscriptions"]
    state = sim.state(0)
    assert state["activated"] and state["apiKey"] == stored["apiKey"]
    assert state["healthURL"] and state["subscriptions"]
    assert state["policy"]["wiegandFormats"], "the global Wiegand settings reached the terminal"
    audit = list(prod(devdb)["auditLogs"].find({"auditAction": "activate_device"}))
    assert [a["result"] for a in audit] == ["success"]
    assert stored["apiKey"] not in server.log()


def test_activate_many(site, devdb):
    server, sim, browser = site()
    ids = [check_in(sim, t)[1]["id"] for t in (1, 2)]
    r = browser.post("/api/devices/activateMany", {"ids": ids + ["unknown"]})
    assert r.status_code == 200, r.text
    answer = r.json()
    assert sorted(answer["successIds"]) == sorted(ids) and answer["failedIDs"] == ["unknown"]
    browser.wait_event("ActionDeviceActivationFail", lambda e: e["payload"] == "unknown")
    assert all(sim.state(t)["activated"] for t in (1, 2))
    assert browser.post("/api/devices/activateMany", {"ids": []}).json() == {"successIds": [], "failedIDs": []}


@pytest.mark.parametrize("override", [
    {"ip": "not-an-ip"}, {"ip": "127.0.0.1:99"}, {"port": "0"}, {"port": "65536"}, {"port": "80a"},
    {"kovaServerIP": ""}, {"kovaServerIP": "::1"},
])
def test_bad_check_in_input(site, devdb, override):
    server, sim, browser = site(count=1)
    status, body = check_in(sim, 0, **override)
    assert status == 400, body
    assert not devices(devdb)


def test_failed_challenge_leaves_an_activated_terminal(site, devdb):
    server, sim, browser = site(count=1)
    device_id = check_in(sim, 0)[1]["id"]
    assert browser.post("/api/devices/activate/" + device_id).status_code == 200
    before = devices(devdb)[sim.terminals[0]["serialNumber"]]
    # Announced at an address where nothing answers the challenge.
    status, body = check_in(sim, 0, port="1")
    assert status == 500, body
    after = devices(devdb)[sim.terminals[0]["serialNumber"]]
    for key in ("status", "ip", "port", "apiKey", "availability"):
        assert after[key] == before[key], key


def test_heartbeat_pending_changes_and_restart(site, devdb, kova):
    server, sim, browser = site(count=1, interval=1)
    device_id = check_in(sim, 0)[1]["id"]
    assert browser.post("/api/devices/activate/" + device_id).status_code == 200
    sim.faults(0, {"offline": "refuse"})
    browser.wait_event("deviceAvailabilityChanged",
                       lambda e: e["payload"]["availability"] == "Offline" and e["payload"]["id"] == device_id)
    assert devices(devdb)[sim.terminals[0]["serialNumber"]]["availability"] == "Offline"
    sim.faults(0)
    browser.wait_event("deviceAvailabilityChanged",
                       lambda e: e["payload"]["availability"] == "Online" and e["payload"]["id"] == device_id)

    # A second server start marks it offline, then supervises it again.
    server.stop()
    again = kova(env=server.env, args=["-suppressBrowser"])
    again.wait_for("EventLogs for deviceID \\{ %s \\} were sent successful" % device_id, 60)
    assert devices(devdb)[sim.terminals[0]["serialNumber"]]["availability"] == "Online"


def test_queued_changes_replayed_oldest_first_and_missed_transactions(site, devdb):
    server, sim, browser = site(count=1, interval=1)
    device_id = check_in(sim, 0)[1]["id"]
    assert browser.post("/api/devices/activate/" + device_id).status_code == 200
    sim.faults(0, {"offline": "refuse"})
    browser.wait_event("deviceAvailabilityChanged", lambda e: e["payload"]["availability"] == "Offline")
    stored = devices(devdb)[sim.terminals[0]["serialNumber"]]
    assert "lastKnownTransactionTimestamp" in stored

    # Changes queued while the terminal is offline, as the users service queues them: user 42 was
    # created, changed and deleted, then another user took userID 43; only the latter is stored.
    import datetime
    now = datetime.datetime.now(datetime.timezone.utc)
    user = {"id": "u-e2e", "userID": "42", "firstName": "Ada", "lastName": "Queue", "status": "Active"}
    later = dict(user, id="u-e2e-43", userID="43")
    prod(devdb)["users"].insert_one({"_id": "u-e2e-43", "userID": "43", "firstName": "Ada", "status": "Active"})
    for i, (kind, users) in enumerate([(1, [user]), (2, [dict(user, firstName="Ada2")]), (3, [user])]):
        prod(devdb)["eventLog"].insert_one({"_id": "ev%d" % i, "deviceID": device_id,
                                             "event": {"type": kind, "payload": json.dumps(users).encode()},
                                             "createdAt": now + datetime.timedelta(milliseconds=i)})
    prod(devdb)["eventLog"].insert_one({"_id": "ev9", "deviceID": device_id,
                                         "event": {"type": 1, "payload": json.dumps([later]).encode()},
                                         "createdAt": now + datetime.timedelta(milliseconds=9)})
    missed = (now + datetime.timedelta(seconds=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
    requests.post(sim.url(0, "/transactions"), json=[{"transactionId": 7001, "timestamp": missed, "userID": "42",
                                                     "transactionType": "recognition", "transactionResult": "success"}],
                  timeout=10).raise_for_status()
    before = prod(devdb)["transactionLogs"].count_documents({})
    sim.faults(0)
    browser.wait_event("deviceAvailabilityChanged", lambda e: e["payload"]["availability"] == "Online")
    browser.wait_event("transactionLog")
    assert prod(devdb)["transactionLogs"].count_documents({}) > before
    harness.wait_until(lambda: not queue(devdb, device_id), "the queue to drain")
    users = [u["userID"] for u in sim.state(0)["users"]]
    assert "42" not in users and "43" in users, "the terminal follows the stored users; the later creation stays"
    sent = [(r["method"], r["target"].split("?")[0]) for r in sim.requests(0) if r["target"].startswith("/v1/users")]
    # A replay sends users as stored now: the deleted user's creation and change are left out, its
    # removal goes before the later creation.
    assert [m for m, t in sent if t == "/v1/users"][-2:] == ["DELETE", "POST"], sent

    # A transaction fetched by the catch-up and then told through the callback is stored once.
    assert prod(devdb)["transactionLogs"].count_documents({"transactionId": 7001}) == 1
    answer = sim.callback(0, "transaction", {"log": {"transactionId": 7001, "timestamp": missed, "userID": "42",
                                                     "transactionType": "recognition",
                                                     "transactionResult": "success"}})
    assert answer["status"] == 200, answer
    assert prod(devdb)["transactionLogs"].count_documents({"transactionId": 7001}) == 1
