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
