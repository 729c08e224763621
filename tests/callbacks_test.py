"""Terminal callbacks end to end: the key gate, a user added on one terminal reaching the others
(queued for one that cannot be reached), and deletion and address changes reported by a terminal."""
import json
import time

from pairing_test import check_in, devices, prod, queue, site  # noqa: F401 (site is a fixture)


def activated(sim, browser, t):
    status, body = check_in(sim, t)
    assert status == 200, body
    r = browser.post("/api/devices/activate/" + body["id"])
    assert r.status_code == 200, r.text
    browser.wait_event("ActionDeviceActivationSuccess", lambda e: e["payload"]["id"] == body["id"])
    return body["id"]


def eventually(check, timeout=20):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.2)


def test_callbacks_through_the_key_gate_and_the_fan_out(site, devdb):
    server, sim, browser = site(interval=300)
    ids = [activated(sim, browser, t) for t in range(3)]
    keys = {d["_id"]: d["apiKey"] for d in devices(devdb).values()}

    # No key, a key of no terminal, the key of another terminal: refused before anything happens.
    for key, status in (("", 401), ("not-a-key", 403), (keys[ids[1]], 403)):
        answer = sim.callback(0, "ip-changed", {"ip": "127.0.0.9", "port": "1", "apiKey": key})
        assert answer["status"] == status, answer
        assert answer["body"] == "", answer
    assert devices(devdb)[sim.terminals[0]["serialNumber"]]["ip"] != "127.0.0.9:1"

    # A user added on terminal 0 is stored as sent, reaches terminal 1, is queued for terminal 2
    # (which cannot be reached) and is not sent back to terminal 0.
    sim.faults(2, {"offline": "refuse"})
    sent_back = len([r for r in sim.requests(0) if r["target"].startswith("/v1/users")])
    user = {"guid": "e2eUserGuid000000001", "userID": "E 1", "firstName": "Eve", "active": True}
    answer = sim.callback(0, "user-added", {"user": user})
    assert answer["status"] == 200, answer
    assert json.loads(answer["body"]) == {"id": user["guid"]}
    stored = prod(devdb)["users"].find_one({"_id": user["guid"]})
    assert stored["userID"] == "E 1" and stored["createdVia"] == "Device" and stored["status"] == "active"
    assert "E1" in [u["userID"] for u in sim.state(1)["users"]]
    assert len(queue(devdb, ids[2])) == 1
    assert queue(devdb, ids[0]) == [] and queue(devdb, ids[1]) == []
    browser.wait_event("userAdded", lambda e: e["payload"]["id"] == user["guid"])
    assert len([r for r in sim.requests(0) if r["target"].startswith("/v1/users")]) == sent_back

    # Terminal 1 deletes the user: it goes from storage.
    sim.faults(2, None)
    answer = sim.callback(1, "user-deleted", {"userIDs": ["E 1"]})
    assert answer["status"] == 200, answer
    eventually(lambda: prod(devdb)["users"].find_one({"_id": user["guid"]}) is None)
    browser.wait_event("userDeleted", lambda e: e["payload"] == ["E 1"])

    # An address change is stored as ip:port and told to the browsers without the key.
    answer = sim.callback(0, "ip-changed", {"ip": "127.0.0.1", "port": "4443"})
    assert answer["status"] == 200, answer
    event = browser.wait_event("configIPChanged")
    assert event["payload"]["ip"] == "127.0.0.1:4443" and "apiKey" not in event["payload"]
    assert keys[ids[0]] not in server.log()


def test_a_terminals_transactions_of_any_shape_never_break_the_logs(site, devdb):
    server, sim, browser = site(count=1, interval=300)
    device_id = activated(sim, browser, 0)
    logs = prod(devdb)["transactionLogs"]

    # The simulated terminal's own transaction has every field in its type.
    answer = sim.callback(0, "transaction", {"userID": "42"})
    assert answer["status"] == 200, answer
    assert isinstance(logs.find_one({"userId": "42"})["transactionId"], float)

    # A stray type is stored empty and the entry kept; so is one stored so by hand.
    stray = [("transactionID", "tx-9"), ("transactionID", 1.5), ("transactionID", True), ("transactionID", 1e30),
             ("cardID", 12345), ("firstName", 42), ("irisScore", "high"), ("userTemperature", "36.6"),
             ("elapsedTime", "slow"), ("deviceName", {"name": "Gate"})]
    for key, value in stray:
        answer = sim.callback(0, "transaction", {"log": {key: value, "userID": "stray", "pin": "1"}})
        assert answer["status"] == 200, (key, value, answer)
    logs.insert_one({"deviceGuid": device_id, "userId": "old", "transactionId": "tx-old", "firstName": 7,
                     "elapsedTime": "slow", "timestamp": "yesterday"})
    assert logs.count_documents({}) == 1 + len(stray) + 1

    r = browser.get("/api/transactionLogs?size=100&sort=transactionIdDesc")
    assert r.status_code == 200, r.text
    items = r.json()["items"]
    assert len(items) == 1 + len(stray) + 1
    for item in items:
        if item["userId"] in ("stray", "old"):
            assert item["transactionId"] == 0 and item["firstName"] == "" and item["elapsedTime"] == 0, item
    for extension in ("csv", "json", "xlsx"):
        r = browser.get("/api/transactionLogs/export?extensionType=" + extension)
        assert r.status_code == 200, (extension, r.text)
    for route in ("activities", "speed", "rate"):
        r = browser.get("/api/dashboard/transactions/" + route)
        assert r.status_code == 200, (route, r.text)

    # What the store cannot hold is the terminal's mistake: 4xx, nothing stored.
    nested = 1
    for _ in range(509):
        nested = {"a": nested}
    for log, status in (({"extra": nested}, 400), ({"bad\u0000key": 1}, 400),
                        ({"auditFaceImg": "A" * (20 << 20)}, 413)):
        answer = sim.callback(0, "transaction", {"log": log})
        assert answer["status"] == status, answer["status"]
    assert logs.count_documents({}) == 1 + len(stray) + 1
