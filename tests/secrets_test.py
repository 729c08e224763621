"""No secret of a run reaches the logs, an HTTP answer, a websocket message or the audit trail: both database
passwords, the passphrase and the password derived from it, the replica password, the stored-secret key, the
first administrator's password (and the one he changes it to, and another administrator's), and an activated
terminal's API key."""
import glob
import json
import threading

import requests
import websocket
from bson import json_util

import harness
from pairing_test import check_in
from settings_test import PROD_USER, REPLICA_USER, derived

PROD_PASSWORD = "ProdPw-Leak1Q"
REPLICA_PASSWORD = "ReplPw-Leak2W"
STORED_SECRET_KEY = "StoredKeyLeak3E-abcd"
ADMIN_PASSWORD = "AdminPw-Leak4R"
PASSPHRASE = "Phrase-Leak5T"
NEW_REPLICA_PASSWORD = "NewRep-Leak6Y"
NEW_ADMIN_PASSWORD = "AdmNew-Lk7U"
USER_PASSWORD = "UserPw-Lk8I"


class Console:
    """A signed-in browser whose HTTP answers and websocket messages are all kept."""

    def __init__(self, server, answers, messages, password=ADMIN_PASSWORD):
        self.base = "http://127.0.0.1:%s" % server.env["KVA_PORT"]
        self.answers, self.messages = answers, messages
        self.http = requests.Session()
        self.http.hooks["response"].append(lambda r, *a, **k: self.answers.append((r.url, r.text)))
        r = self.post("/api/login", {"username": "admin", "password": password})
        assert r.status_code == 200, r.text
        cookie = "; ".join("%s=%s" % (c.name, c.value) for c in self.http.cookies)
        self.ws = websocket.create_connection("ws://127.0.0.1:%s/api/ws" % server.env["KVA_PORT"], cookie=cookie,
                                              timeout=5)
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                text = self.ws.recv()
            except Exception:
                return
            with self.lock:
                self.messages.append(text)

    def events(self, kind):
        with self.lock:
            return [m for m in self.messages if '"eventType":"%s"' % kind in m.replace(" ", "")]

    def post(self, path, body=None):
        return self.http.post(self.base + path, json=body, timeout=120)

    def put(self, path, body):
        return self.http.put(self.base + path, json=body, timeout=60)

    def get(self, path):
        return self.http.get(self.base + path, timeout=30)


def test_no_secret_leaves_the_server(devdb, kova, procs, tmp_path):
    client = devdb.client()
    for user, password in ((PROD_USER, PROD_PASSWORD), (REPLICA_USER, REPLICA_PASSWORD)):
        client.admin.command("createUser", user, pwd=password, roles=["root"])
    logs = tmp_path / "logs"
    env = harness.kova_env(devdb, tmp_path, KVA_DB_PROD_USERNAME=PROD_USER, KVA_DB_PROD_PASSWORD=PROD_PASSWORD,
                           KVA_DB_REPLICA_USERNAME=REPLICA_USER, KVA_DB_REPLICA_PASSWORD=REPLICA_PASSWORD,
                           KVA_STORED_SECRET_KEY=STORED_SECRET_KEY, KVA_ADMIN_INITIAL_PASSWORD=ADMIN_PASSWORD,
                           KVA_LOGGER_LEVEL="debug", KVA_LOGGER_FILENAME=str(logs / "kova.log"),
                           KVA_CRON_INTERVAL_SEC=300, KVA_DEVICE_REQUEST_TIMEOUT_SEC=5)
    ca = tmp_path / "sim-ca"
    ca.mkdir()
    sim = harness.TerminalSim(1, "127.0.0.1:" + env["KVA_PORTSECURE"], ca)
    procs.add(sim.proc)
    env["KVA_TRUSTED_CA_CERT_FILE"] = sim.ca_file
    answers, messages, servers = [], [], []

    servers.append(kova(env=env, args=["-suppressBrowser"]))
    console = Console(servers[-1], answers, messages)
    assert console.put("/api/system/settings", {"companyName": "Acme", "healthCheckIntervalSec": 5,
                                                "passphrase": PASSPHRASE}).status_code == 200
    assert console.put("/api/system/settings/changeReplicaPassword",
                       {"password": NEW_REPLICA_PASSWORD}).status_code == 200
    status, body = check_in(sim, 0)
    assert status == 200, body
    assert console.post("/api/devices/activate/" + body["id"]).status_code == 200
    harness.wait_until(lambda: console.events("ActionDeviceActivationSuccess"), "the activation", timeout=60)
    api_key = sim.state(0)["apiKey"]
    assert api_key
    servers[-1].wait_count("finished check health cron", 2, 30)  # the terminal was probed with its key
    for path in ("/api/system/settings", "/api/devices", "/api/users", "/api/system/settings/userFields",
                 "/api/devices/" + body["id"]):
        console.get(path)
    assert console.post("/api/users", {"userID": "s1", "firstName": "Sam"}).status_code == 200
    boss = {"userID": "s2", "isAdmin": True, "login": "boss", "password": USER_PASSWORD}
    assert console.post("/api/users", boss).status_code == 200
    harness.wait_until(lambda: "s2" in json.dumps(sim.state(0)["users"]), "the user on the terminal")
    r = console.put("/api/users/changePassword", {"currentPassword": ADMIN_PASSWORD, "newPassword": NEW_ADMIN_PASSWORD})
    assert r.status_code == 200, r.text
    console.get("/api/users/self")
    console.post("/api/login", {"username": "admin", "password": ADMIN_PASSWORD + "x"})
    console.put("/api/system/settings/changeReplicaPassword", {"password": "x"})

    # A restart reads the passphrase, derives the password and opens the sealed replica password.
    servers[-1].stop()
    servers.append(kova(env=env, args=["-suppressBrowser"]))
    servers[-1].wait_for("override default password by systemSettings")
    console = Console(servers[-1], answers, messages, NEW_ADMIN_PASSWORD)
    console.get("/api/system/settings")
    servers[-1].wait_for("starting check health cron")
    console.ws.close()
    for s in servers:
        s.stop()

    secrets = {"production password": PROD_PASSWORD, "replica password": REPLICA_PASSWORD,
               "stored-secret key": STORED_SECRET_KEY, "administrator password": ADMIN_PASSWORD,
               "passphrase": PASSPHRASE, "derived production password": derived(PASSPHRASE, STORED_SECRET_KEY),
               "new replica password": NEW_REPLICA_PASSWORD, "terminal API key": api_key,
               "new administrator password": NEW_ADMIN_PASSWORD, "user password": USER_PASSWORD}
    files = sorted(glob.glob(str(logs / "*")))
    assert files, "the server wrote no log file"
    places = {"server output": "\n".join(s.log() for s in servers)}
    for f in files:
        with open(f, "rb") as fh:
            places[f] = fh.read().decode(errors="replace")
    places.update({"answer %d of %s" % (i, url): text for i, (url, text) in enumerate(answers)})
    places["websocket messages"] = "\n".join(messages)
    places["audit trail"] = json_util.dumps(list(client["kva"].auditLogs.find()))
    assert len(answers) > 10 and messages and "modify_settings" in places["audit trail"]
    leaks = [(what, where) for what, value in secrets.items() for where, text in places.items() if value in text]
    assert not leaks, leaks
