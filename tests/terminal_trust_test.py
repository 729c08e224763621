"""What a keyed terminal cannot do: change who signs in to the console through its user reports,
or hand a capture result to a browser socket that did not ask it."""
import json
import urllib.parse

import requests

import harness
from callbacks_test import activated
from pairing_test import ADMIN_PASSWORD, prod, site  # noqa: F401 (site is a fixture)

OWNED = "Owned123"


def sign_in(server, login, password):
    base = "http://127.0.0.1:%s" % server.env["KVA_PORT"]
    return requests.post(base + "/api/login", json={"username": login, "password": password}, timeout=30).status_code


def held(sim, t, guid):
    """The terminal's copy of a user."""
    return next(u for u in sim.state(t)["users"] if u.get("guid") == guid)


def console_rights(db):
    """Who may sign in to the console, and with what."""
    return sorted((u.get("login"), u.get("isAdmin"), json.dumps(u.get("authData"), default=str))
                  for u in db["users"].find({"$or": [{"isAdmin": True}, {"login": {"$nin": [None, ""]}}]}))


def test_a_terminal_report_never_changes_who_signs_in(site, devdb):
    server, sim, browser = site(count=1, interval=300)
    db = prod(devdb)
    plain = browser.post("/api/users", {"userID": "P1", "firstName": "Pat"})
    assert plain.status_code == 200, plain.text
    plain_id = plain.json()["id"]
    activated(sim, browser, 0)
    admin = db["users"].find_one({"login": "admin"})
    rights = console_rights(db)

    # The terminal holds the administrator with a credential that does not sign in.
    copy = held(sim, 0, admin["_id"])
    assert (copy["role"], copy["adminID"]) == ("Administrator", "admin")
    assert copy["adminPassword"] not in ("", ADMIN_PASSWORD)
    assert sign_in(server, "admin", copy["adminPassword"]) == 401

    # Each report is stored; afterwards the administrator signs in as before, and the login and
    # password the report names do not.
    reports = [
        ("the administrator as the terminal holds him", "user-modified", {"userID": copy["userID"]}, None),
        ("a new password for the administrator", "user-modified", {"user": dict(copy, adminPassword=OWNED)},
         ("admin", OWNED)),
        ("a new login for the administrator", "user-modified",
         {"user": dict(copy, adminID="mallory", adminPassword=OWNED)}, ("mallory", OWNED)),
        ("a user made the terminal's administrator", "user-modified",
         {"user": dict(held(sim, 0, plain_id), role="Administrator", adminID="trudy", adminPassword=OWNED)},
         ("trudy", OWNED)),
        ("a user added as the terminal's administrator", "user-added",
         {"user": {"guid": "trustAddedUser000001", "userID": "T9", "role": "Administrator", "adminID": "eve",
                   "adminPassword": OWNED, "login": "eve", "isAdmin": True,
                   "authData": [{"authType": "password", "value": OWNED}]}}, ("eve", OWNED)),
    ]
    for name, callback, body, refused in reports:
        answer = sim.callback(0, callback, body)
        assert answer["status"] == 200, (name, answer)
        assert sign_in(server, "admin", ADMIN_PASSWORD) == 200, name
        if refused:
            assert sign_in(server, *refused) in (401, 403), name
        assert console_rights(db) == rights, name

    # The terminal's own role and administrator id are kept as it reported them, its password never.
    stored = db["users"].find_one({"_id": plain_id})
    assert (stored["role"], stored["adminID"]) == ("Administrator", "trudy")
    assert not stored.get("adminPassword") and not stored["isAdmin"] and not stored.get("login")


def test_a_capture_result_is_taken_only_from_the_terminal_asked(site, devdb):
    server, sim, browser = site(count=2, interval=300)
    d0, _ = [activated(sim, browser, t) for t in range(2)]
    browser.ws.send(json.dumps({"eventType": "userCaptureBiometrics", "payload": {"deviceID": d0, "userID": "U1"}}))
    harness.wait_until(lambda: sim.state(0)["captures"], "the capture call")
    url = sim.state(0)["captures"][-1]["url"]
    parts = urllib.parse.urlparse(url)
    query = urllib.parse.parse_qs(parts.query)
    elsewhere = parts._replace(query=urllib.parse.urlencode({"socketID": "another-socket", "userID": "U1"})).geturl()

    cases = [
        ("another keyed terminal, at the socket's address", 1, url, 403),
        ("the terminal asked, for a socket that did not ask it", 0, elsewhere, 403),
        ("the terminal asked", 0, url, 200),
        ("the terminal asked, once more", 0, url, 403),
    ]
    for name, t, target, status in cases:
        answer = sim.callback(t, "capture", {"url": target, "faceImg": "RlJPTSAl" + str(t)})
        assert answer["status"] == status, (name, answer)
        if status == 200:
            got = browser.wait_event("userCaptureBiometrics")
            assert got["socketID"] == query["socketID"][0]
            assert got["payload"]["faceImg"] == "RlJPTSAl0", got
    delivered = [e for e in browser.events if e["eventType"] in ("userCaptureBiometrics", "errorNotify")]
    assert len(delivered) == 1, delivered
