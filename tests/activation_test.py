"""Activation under load and refusal: the operator named in the trail, a terminal refusing single
users, and many ids activated on a bounded number of threads, each once."""
import os
import threading
import time

from pairing_test import check_in, devices, prod, queue, site  # noqa: F401 (site is a fixture)

CARD_REFUSED = {"rules": [{"path": "/v1/users", "method": "POST", "result": 11091005}]}


def threads(server):
    return len(os.listdir("/proc/%d/task" % server.p.pid))


def activation_entries(browser, device_id):
    items = browser.get("/api/logs?size=100&search=activate_device").json()["items"]
    return [e for e in items if (e.get("deviceInfo") or {}).get("id") == device_id]


def test_activation_names_the_operator_and_queues_refused_users(site, devdb):
    server, sim, browser = site(count=2, interval=300)
    db = prod(devdb)
    admin = db["users"].find_one({"login": "admin"})
    for user_id in ("C1", "C2"):
        r = browser.post("/api/users", {"userID": user_id, "cards": [{"formatID": "x", "cardID": int(user_id[1:])}]})
        assert r.status_code == 200, r.text

    # A terminal that takes everyone: the trail names the administrator who activated it.
    first = check_in(sim, 1)[1]["id"]
    assert browser.post("/api/devices/activate/" + first).status_code == 200
    [entry] = activation_entries(browser, first)
    assert entry["result"] == "success" and entry["operatorInfo"]["id"] == admin["_id"], entry

    # A terminal that holds every card for someone else is activated all the same; each user it
    # refused waits in its queue alone.
    sim.faults(0, CARD_REFUSED)
    device_id = check_in(sim, 0)[1]["id"]
    r = browser.post("/api/devices/activate/" + device_id)
    assert r.status_code == 200, r.text
    browser.wait_event("ActionDeviceActivationSuccess", lambda e: e["payload"]["id"] == device_id)
    assert devices(devdb)[sim.terminals[0]["serialNumber"]]["status"] == "Activated"
    queued = queue(devdb, device_id)
    assert [q["event"]["type"] for q in queued] == [1] * db["users"].count_documents({})
    [entry] = activation_entries(browser, device_id)
    assert entry["result"] == "success" and entry["operatorInfo"]["id"] == admin["_id"], entry


def test_activating_many_ids_takes_a_bounded_number_of_threads(site, devdb):
    server, sim, browser = site(count=1, interval=300)
    db = prod(devdb)

    # Past the limit of one request: refused before anything starts.
    r = browser.post("/api/devices/activateMany", {"ids": ["x%d" % i for i in range(1001)]})
    assert r.status_code == 400, r.text

    # A hundred terminals at one address that holds every answer; each id is listed three times.
    # They are stored once the start-up heartbeat is over, so that only the activations call them.
    server.wait_for("finished check health cron", 60)
    host, port = sim.terminals[0]["address"].split(":")
    ids = ["manyActivation%06d" % i for i in range(100)]
    db["devices"].insert_many([{"_id": i, "serialNumber": "FAKE%06d" % n, "ip": host, "port": port,
                                "status": "Authenticated", "availability": "Online", "softwareVersion": "1.2.12"}
                               for n, i in enumerate(ids)])
    sim.faults(0, {"offline": "hang"})
    before = threads(server)
    answer = {}
    thread = threading.Thread(target=lambda: answer.update(r=browser.post("/api/devices/activateMany",
                                                                          {"ids": ids * 3})))
    thread.start()

    # While the first activations hang, the others wait their turn: threads and connections
    # stay bounded until the first ones time out. Each reading is taken before the log is seen
    # without a failure, so a slow poll cannot count the later rounds.
    most = before
    handshakes = 0
    deadline = time.monotonic() + 60
    while True:
        assert time.monotonic() < deadline, "no activation ended"
        now = threads(server), sim.state(0)["counters"]["handshakes"]
        if server.matches(r"activation of device manyActivation\d+ failed"):
            break
        most, handshakes = max(most, now[0]), max(handshakes, now[1])
        time.sleep(0.05)
    sim.faults(0, None)
    thread.join(120)
    after = threads(server)
    print("threads before %d, during at most %d, after %d; terminal connections while hanging %d"
          % (before, most, after, handshakes))
    assert handshakes <= 16, handshakes
    assert most - before <= 24, (before, most)

    r = answer["r"]
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["successIds"] == [] and sorted(body["failedIDs"]) == ids
    phase_one = [q for q in sim.requests(0) if q["target"] == "/activate-phase-one"]
    assert len(phase_one) == len(ids), "each id is activated once"
