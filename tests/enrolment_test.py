"""Biometric enrolment end to end: the enrolment terminal list, a capture asked over the browser
websocket, the result posted back by the simulated terminal and delivered to the asking socket only,
and the refusals told as "errorNotify"."""
import json
import time
import urllib.parse

import requests

import harness
from callbacks_test import activated
from pairing_test import Browser, prod, site  # noqa: F401 (site is a fixture)

CAPTURE_EVENTS = ("userCaptureBiometrics", "errorNotify")
FAILED = "Capture is failed. Try again"
BUSY = "Device is busy. Try a bit later"


class Enrolment:
    """Two terminals activated through pairing, and two signed-in browser sockets."""

    def __init__(self, site, devdb):
        self.server, self.sim, self.asking = site(count=2, interval=300)
        self.ids = [activated(self.sim, self.asking, t) for t in range(2)]
        self.other = Browser(self.server, devdb)
        self.db = prod(devdb)

    def plan(self, t, result=None, delay_ms=0):
        r = requests.put(self.sim.url(t, "/capture"), json={"result": result or {}, "delayMs": delay_ms}, timeout=10)
        assert r.status_code == 200, r.text

    def ask(self, payload, browser=None):
        (browser or self.asking).ws.send(json.dumps({"eventType": "userCaptureBiometrics", "payload": payload}))

    def told(self, n, browser=None, timeout=30):
        """The n-th capture event (1-based) the socket received."""
        browser = browser or self.asking
        deadline = time.monotonic() + timeout
        with browser.cond:
            while True:
                got = [e for e in browser.events if e["eventType"] in CAPTURE_EVENTS]
                if len(got) >= n:
                    return got[n - 1]
                left = deadline - time.monotonic()
                assert left > 0, "capture event %d never came; got %s" % (n, got)
                browser.cond.wait(min(left, 0.2))

    def enrolment_list(self):
        r = self.asking.get("/api/devices/enrolment")
        assert r.status_code == 200, r.text
        return r.json()

    def marked(self):
        return sorted(d["_id"] for d in self.db["devices"].find({"isDefault": True}))

    def replies(self, t, n):
        def enough():
            got = self.sim.state(t)["captureReplies"]
            return got if len(got) >= n else None
        return harness.wait_until(enough, "terminal %d to see %d capture replies" % (t, n))


def test_capture_results_reach_the_asking_socket_only(site, devdb):
    e = Enrolment(site, devdb)
    d0, d1 = e.ids

    # Both terminals can capture; none is the default yet.
    listed = e.enrolment_list()
    assert listed["defaultDevice"] == {"id": "", "name": ""}
    assert [d["id"] for d in listed["enrolmentDevices"]] == [d0, d1]

    # A capture of the user being enrolled: the terminal's images and templates, no userID.
    images = {"faceImg": "RkFDRQ==", "faceSmallImg": "U01BTEw=", "lIrisImg": "TEVGVA==", "rIrisImg": "UklHSFQ=",
              "lIrisCode": "bGNvZGU=", "rIrisCode": "cmNvZGU=", "faceCode": "ZmNvZGU="}
    e.plan(0, dict(result=0, **images), delay_ms=200)
    users_before = e.db["users"].count_documents({})
    e.ask({"deviceID": d0, "userID": "NEW 1", "socketID": "someone-else"})
    got = e.told(1)
    assert got["eventType"] == "userCaptureBiometrics", got
    assert got["payload"] == dict(userID="", userName="", **images)
    socket_id = got["socketID"]
    url = e.sim.state(0)["captures"][-1]["url"]
    query = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)
    assert query == {"socketID": [socket_id], "userID": ["NEW 1"]}, url
    assert url.startswith("https://127.0.0.1:%s/api/callbacks/capture-biometrics?" % e.server.env["KVA_PORTSECURE"])
    assert e.replies(0, 1)[-1]["status"] == 200
    assert e.marked() == [d0]
    assert e.enrolment_list()["defaultDevice"]["id"] == d0
    assert e.db["users"].count_documents({}) == users_before, "a capture stores nothing"

    # The biometrics match another stored user: that user's stored images, id and name.
    e.db["users"].insert_one({"_id": "enrolOtherUser000001", "userID": "OTHER 1", "firstName": "Ada",
                              "lastName": "Lovelace", "faceImg": "QURBIEZBQ0U=", "lIrisCode": "QURBIEw="})
    e.plan(0, {"result": 11071009, "userID": "OTHER 1", "faceImg": "bm90IHN0b3JlZA=="})
    e.ask({"deviceID": d0, "userID": "NEW 1"})
    got = e.told(2)["payload"]
    assert (got["userID"], got["userName"], got["faceImg"], got["lIrisCode"]) == \
        ("OTHER 1", "Ada Lovelace", "QURBIEZBQ0U=", "QURBIEw=")
    assert got["rIrisImg"] == ""

    # A match naming the user being enrolled counts as a capture of that user.
    e.plan(0, {"result": 11071009, "userID": "OTHER 1", "faceImg": "bmV3IGZhY2U="})
    e.ask({"deviceID": d0, "userID": "OTHER 1"})
    got = e.told(3)["payload"]
    assert (got["userID"], got["userName"], got["faceImg"]) == ("", "", "bmV3IGZhY2U=")

    # A match naming nobody stored: the browser is told the capture failed, the terminal gets 500.
    e.plan(0, {"result": 11071009, "userID": "GHOST"})
    e.ask({"deviceID": d0})
    assert e.told(4) == {"socketID": socket_id, "eventType": "errorNotify", "payload": FAILED}
    assert e.replies(0, 4)[-1]["status"] == 500

    # The terminal reports a failed capture: the mark has moved to it all the same.
    e.plan(1, {"result": 11071012, "faceStatus": "CaptureFailed"})
    e.ask({"deviceID": d1})
    assert e.told(5)["payload"] == FAILED
    assert e.replies(1, 1)[-1]["status"] == 200
    assert e.marked() == [d1]

    # A busy terminal refuses the start: told apart, after the mark moved.
    e.sim.faults(0, {"rules": [{"path": "/v1/templates", "result": 11061004}]})
    e.ask({"deviceID": d0})
    assert e.told(6)["payload"] == BUSY
    assert e.marked() == [d0]
    e.sim.faults(0, None)

    # An offline terminal, an unknown one and a request without a terminal: failed, no mark moved.
    e.db["devices"].update_one({"_id": d1}, {"$set": {"availability": "Offline"}})
    for n, payload in enumerate(({"deviceID": d1}, {"deviceID": "no-such-terminal"}, {"userID": "NEW 1"}), start=7):
        e.ask(payload)
        assert e.told(n)["payload"] == FAILED, payload
    assert e.marked() == [d0]
    assert [d["id"] for d in e.enrolment_list()["enrolmentDevices"]] == [d0]
    assert len(e.sim.state(1)["captures"]) == 1, "the offline terminal was not asked"

    # A result without the terminal's key is refused before anything is told.
    answer = e.sim.callback(0, "capture", {"apiKey": ""})
    assert answer["status"] == 401 and answer["body"] == "", answer

    # The other signed-in socket heard nothing of it all; the asking one nothing more.
    time.sleep(1)
    assert [x for x in e.other.events if x["eventType"] in CAPTURE_EVENTS] == []
    assert len([x for x in e.asking.events if x["eventType"] in CAPTURE_EVENTS]) == 9

    # The other socket asks in turn: only it is told.
    e.plan(0, dict(result=0, **images))
    e.ask({"deviceID": d0}, browser=e.other)
    assert e.told(1, browser=e.other)["payload"]["faceImg"] == images["faceImg"]
    time.sleep(1)
    assert len([x for x in e.asking.events if x["eventType"] in CAPTURE_EVENTS]) == 9
