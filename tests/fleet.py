"""A signed-in server with simulated terminals put into the activated state."""
import json
import time

import requests

import harness

DB = "kva"
ADMIN_PASSWORD = "qelvo"


def start_sims(procs, tmp_path, count, threads=4):
    """kova-terminal-sim with `count` terminals; gives (proc, CA directory, terminal lines)."""
    ca = tmp_path / "terminal-ca"
    sim = procs.add(harness.Proc("sim", [harness.program("tools/terminal-sim/cmd/kova-terminal-sim",
                                                         "tools/terminal-sim/kova-terminal-sim"),
                                         "--count", str(count), "--host", "127.0.0.1", "--ca-out", str(ca),
                                         "--threads", str(threads), "--log-level", "warn"]))
    lines = [json.loads(m.group(0)) for m in sim.wait_count(r'^\{"id":\d+.*\}$', count, 60)]
    return sim, ca, sorted(lines, key=lambda t: t["id"])


class Fleet:
    """The server at `base`, a signed-in administrator and terminals activated in storage."""

    def __init__(self, server, devdb, sims, terminals):
        self.server = server
        self.base = "http://127.0.0.1:%s" % server.env["KVA_PORT"]
        self.db = devdb.client()[DB]
        self.terminals = terminals
        self.control = "http://%s" % terminals[0]["control"]
        self.http = requests.Session()
        self.ids = []
        ca = bytes(self.db.systemSettings.find_one()["inner"]["pki"]["caPublicKey"]).decode()
        for t in terminals:
            device_id = "d%019d" % (t["id"] + 1)
            key = "key-%d-5b1f7c1e0d7b4c4e" % t["id"]
            put = requests.put("%s/terminals/%d/pairing" % (self.control, t["id"]),
                               json={"apiKey": key, "ca": ca, "deviceID": device_id}, timeout=10)
            assert put.status_code == 200, put.text
            self.db.devices.insert_one({
                "_id": device_id, "ip": t["address"], "port": t["address"].split(":")[1], "status": "Activated",
                "availability": "Online", "apiKey": key, "serialNumber": t["serialNumber"],
                "deviceType": "Quarvel", "softwareVersion": "1.2.12", "deviceName": "Quarvel-" + t["serialNumber"]})
            self.ids.append(device_id)

    def offline(self, index):
        """Records the terminal "Offline" and makes it refuse connections."""
        self.db.devices.update_one({"_id": self.ids[index]}, {"$set": {"availability": "Offline"}})
        self.faults(index, {"offline": "refuse"})

    def faults(self, index, faults):
        r = requests.put("%s/terminals/%d/faults" % (self.control, index), json=faults, timeout=10)
        assert r.status_code == 200, r.text

    def terminal(self, index):
        return requests.get("%s/terminals/%d" % (self.control, index), timeout=10).json()

    def terminal_users(self, index):
        return self.terminal(index)["users"]

    def queued(self, index):
        return list(self.db.eventLog.find({"deviceID": self.ids[index]}).sort("createdAt", 1))

    def sign_in(self, password=ADMIN_PASSWORD, login="admin"):
        return self.http.post(self.base + "/api/login", json={"username": login, "password": password}, timeout=30)

    def api(self, method, path, **kw):
        kw.setdefault("timeout", 60)
        return self.http.request(method, self.base + "/api" + path, **kw)


def start_fleet(kova, devdb, procs, tmp_path, count=2, threads=4, **env):
    sims, ca, terminals = start_sims(procs, tmp_path, count, threads)
    server = kova(args=["-suppressBrowser"], KVA_TRUSTED_CA_CERT_FILE=str(ca / "ca.pem"), **env)
    # The heartbeat made at start must be over before terminals are stored, or its probes race
    # the test's own changes of their availability (it says so at debug level).
    if server.env.get("KVA_LOGGER_LEVEL") == "debug":
        server.wait_for("No devices. Heartbeat is skipped", 60)
    fleet = Fleet(server, devdb, sims, terminals)
    fleet.sims = sims
    return fleet


def wait_until(check, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)
