"""Users end to end: sign-in and sessions, users pushed to terminals or queued, validation, paging,
bulk update, password reset and avatars, against devdb, the server and two simulated terminals."""
import base64
import concurrent.futures
import re
import signal
import struct
import time
import zlib

import pytest
import requests

import fleet as fl
import harness

NO_SUCH_USER = "No such user"
WRONG_PASSWORD = "Incorrect username/password"
BAD_FIELDS = "One or more fields contain incorrect data. Please, check and try again"
CARD_EXISTS = "Card with this Card ID already exists"


@pytest.fixture
def fleet(kova, devdb, procs, tmp_path):
    f = fl.start_fleet(kova, devdb, procs, tmp_path)
    f.offline(1)
    assert f.sign_in().status_code == 200
    return f


def png(width, height, rgb=(200, 30, 30)):
    """A small truecolour PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def jpeg_size(raw):
    """(width, height) from the first start-of-frame marker."""
    assert raw[:3] == b"\xff\xd8\xff"
    i = 2
    while i < len(raw):
        marker, length = raw[i + 1], struct.unpack(">H", raw[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", raw[i + 5:i + 9])
            return width, height
        i += 2 + length
    raise AssertionError("no frame")


def data_url(raw, media="image/png"):
    return "data:%s;base64,%s" % (media, base64.b64encode(raw).decode())


def test_sign_in_sessions_and_sign_out(kova, devdb, procs, tmp_path):
    f = fl.start_fleet(kova, devdb, procs, tmp_path, count=1, initial_password=True, KVA_SESSION_TTL="6")
    wrong = f.sign_in("not-it")
    assert (wrong.status_code, wrong.json()) == (401, {"message": WRONG_PASSWORD})
    assert f.sign_in(login="nobody").status_code == 403

    assert requests.get(f.base + "/api/users/self", timeout=10).status_code == 401
    signed = f.sign_in()
    assert signed.status_code == 200
    body = signed.json()
    assert (body["login"], body["isAdmin"], body["isPasswordChangeRequired"]) == ("admin", True, True)
    assert "authData" not in body and "password" not in signed.text
    cookie = signed.headers["Set-Cookie"]
    assert re.match(r"session_token=[0-9a-f-]{36}; Path=/; Expires=[^;]+ GMT; HttpOnly; SameSite=Lax$", cookie), cookie
    token = f.http.cookies["session_token"]
    stored = harness.session_digest(token)
    assert f.db.sessions.find_one({"cookie": stored})["userId"] == body["id"]
    assert f.db.sessions.find_one({"cookie": token}) is None, "the cookie itself is not stored"

    # Used every two seconds, the six-second session outlives its first expiry.
    first = f.db.sessions.find_one({"cookie": stored})["createdAt"]
    for _ in range(5):
        r = f.api("GET", "/users/self")
        assert r.status_code == 200 and r.json()["id"] == body["id"]
        assert "session_token=" + token in r.headers["Set-Cookie"]
        time.sleep(2)
    assert f.db.sessions.find_one({"cookie": stored})["createdAt"] > first
    # Left alone it expires and is removed.
    fl.wait_until(lambda: f.db.sessions.find_one({"cookie": stored}) is None, 30, "the session to expire")
    gone = f.api("GET", "/users/self")
    assert (gone.status_code, gone.text) == (401, "")

    f.sign_in()
    out = f.api("GET", "/logout")
    assert out.status_code == 200
    assert "Expires=Thu, 01 Jan 1970 00:00:00 GMT" in out.headers["Set-Cookie"]
    assert f.db.sessions.count_documents({}) == 0
    assert requests.get(f.base + "/api/logout", timeout=10).status_code == 200


def test_changes_reach_the_online_terminal_and_wait_for_the_offline_one(fleet):
    created = fleet.api("POST", "/users", json={"userID": " 10 01 ", "firstName": "Ann", "lastName": "Lee",
                                                "cards": [{"formatID": "x", "cardID": 4242}]})
    assert created.status_code == 200, created.text
    uid = created.json()["id"]
    stored = fleet.db.users.find_one({"_id": uid})
    assert (stored["userID"], stored["status"], stored["createdVia"]) == ("1001", "active", "KVA")
    [on] = [u for u in fleet.terminal_users(0) if u["userID"] == "1001"]
    assert on["guid"] == uid
    [queued] = fleet.queued(1)
    assert queued["event"]["type"] == 1 and b'"1001"' in bytes(queued["event"]["payload"])
    assert fleet.terminal_users(1) == []

    updated = fleet.api("PUT", "/users/" + uid, json={"userID": "10 01", "firstName": "Anna"})
    assert updated.status_code == 200, updated.text
    assert [u["firstName"] for u in fleet.terminal_users(0) if u["userID"] == "1001"] == ["Anna"]
    assert [q["event"]["type"] for q in fleet.queued(1)] == [1, 2]
    assert fleet.db.users.find_one({"_id": uid})["status"] == "pending", "no cards left, so pending"

    deleted = fleet.api("POST", "/users/delete", json={"ids": [uid]})
    assert deleted.status_code == 200, deleted.text
    assert fleet.db.users.find_one({"_id": uid}) is None
    assert [u for u in fleet.terminal_users(0) if u["userID"] == "1001"] == []
    assert [q["event"]["type"] for q in fleet.queued(1)] == [1, 2, 3]
    actions = [(a["auditAction"], a["result"]) for a in fleet.db.auditLogs.find().sort("createdAt", 1)]
    assert actions == [("add_user", "success"), ("modify_user", "success"), ("delete_user", "success")]


def test_user_ids_lose_their_spaces_and_stay_unique(fleet):
    first = fleet.api("POST", "/users", json={"userID": "A 7"}).json()["id"]
    second = fleet.api("POST", "/users", json={"userID": "B8"}).json()["id"]
    assert fleet.db.users.find_one({"_id": first})["userID"] == "A7"
    taken = fleet.api("POST", "/users", json={"userID": " A7"})
    assert (taken.status_code, taken.json()["message"]) == (500, "User with this UserID A7 already exists")
    clash = fleet.api("PUT", "/users/" + second, json={"userID": "A  7"})
    assert (clash.status_code, clash.json()["message"]) == (500, "User with this UserID already exists")
    assert fleet.api("PUT", "/users/" + second, json={"userID": " B 9 "}).status_code == 200
    assert fleet.db.users.find_one({"_id": second})["userID"] == "B9"
    gone = fleet.api("PUT", "/users/d0000000000000000009", json={"firstName": "x"})
    assert (gone.status_code, gone.json()["message"]) == (404, NO_SUCH_USER)


def test_a_card_the_terminal_refuses_is_reported_not_queued(fleet):
    fleet.faults(0, {"rules": [{"path": "/v1/users", "method": "POST", "result": 11091005}]})
    r = fleet.api("POST", "/users", json={"userID": "77", "cards": [{"formatID": "x", "cardID": 7}]})
    assert r.status_code == 500
    assert CARD_EXISTS in r.json()["message"]
    assert fleet.queued(0) == []
    assert [q["event"]["type"] for q in fleet.queued(1)] == [1], "the unreachable terminal still gets it queued"


def test_administrators_cannot_be_deleted(fleet):
    admin = fleet.db.users.find_one({"login": "admin"})
    r = fleet.api("POST", "/users/delete", json={"ids": [admin["_id"]]})
    assert r.status_code == 500
    assert r.json()["message"] == "Administrator can't be deleted"
    assert fleet.db.users.find_one({"_id": admin["_id"]}) is not None


@pytest.mark.parametrize("body,message", [
    ({"firstName": "No id"}, BAD_FIELDS),
    ({"userID": "   "}, BAD_FIELDS),
    ({"userID": "1", "firstName": "x" * 51}, BAD_FIELDS),
    ({"userID": "1", "emailAddr": "not-an-address"}, BAD_FIELDS),
    ({"userID": "1", "phoneNum": "1" * 21}, BAD_FIELDS),
    ({"userID": "1", "recogMode": "Nose"}, BAD_FIELDS),
    ({"userID": "1", "userDefined1": "u" * 301}, BAD_FIELDS),
    ({"userID": "1", "isAdmin": True, "password": "secret"}, BAD_FIELDS),
    ({"userID": "1", "isAdmin": True, "login": "boss"}, BAD_FIELDS),
    ({"userID": "1", "login": "ab", "password": "secret"}, BAD_FIELDS),
    ({"userID": "1", "cards": [{"formatID": "", "cardID": 5}]}, "FormatID is required"),
    ({"userID": "1", "cards": [{"formatID": "x"}]}, "CardID is required"),
    ({"userID": "1", "cards": [{"formatID": "x", "cardID": 0}]}, "CardID must be greater than 1 digits"),
    ({"userID": "1", "cards": [{"formatID": "x", "cardID": 1234567890123456}]}, "CardID must be less than 15 digits"),
    ({"userID": "1", "cards": [{"formatID": "x", "cardID": 5}, {"formatID": "x", "cardID": 5}]},
     "Cards with the same CardID are not allowed"),
], ids=["no_user_id", "blank_user_id", "long_name", "email", "phone", "recog_mode", "custom_field", "admin_no_login",
        "admin_no_password", "short_login", "format_missing", "card_missing", "card_zero", "card_too_long",
        "card_twice"])
def test_validation_failures(fleet, body, message):
    r = fleet.api("POST", "/users", json=body)
    assert (r.status_code, r.json()["message"]) == (400, message)
    assert fleet.db.users.count_documents({}) == 1


def test_paging_and_sorting(fleet):
    for i in range(25):
        r = fleet.api("POST", "/users", json={"userID": "p%02d" % i, "firstName": "N%02d" % (24 - i),
                                              "department": "Ops" if i % 2 else "Lab"})
        assert r.status_code == 200, r.text
    page = fleet.api("GET", "/users", params={"page": 2, "size": 10, "sort": "firstNameAsc", "isAdmin": "false"}).json()
    assert (page["page"], page["size"], page["itemsCount"], page["pagesCount"]) == (2, 10, 25, 3)
    assert [u["firstName"] for u in page["items"]] == ["N%02d" % i for i in range(10, 20)]
    everyone = fleet.api("GET", "/users", params={"search": "op"}).json()
    assert (everyone["itemsCount"], everyone["pagesCount"], len(everyone["items"])) == (12, 12, 12)
    target = fleet.db.users.find_one({"userID": "p17"})
    found = fleet.api("GET", "/users/%s/page" % target["_id"], params={"size": 5}).json()
    assert (found["page"], found["size"], found["itemsCount"]) == (4, 5, 26)
    assert target["_id"] in [u["id"] for u in found["items"]]
    missing = fleet.api("GET", "/users/d0000000000000000009")
    assert (missing.status_code, missing.json()["message"]) == (404, NO_SUCH_USER)


def test_bulk_update_with_one_bad_entry_changes_nothing(fleet):
    ids = [fleet.api("POST", "/users", json={"userID": "b%d" % i}).json()["id"] for i in range(3)]
    before = list(fleet.db.users.find({"_id": {"$in": ids}}).sort("_id", 1))
    requests_before = len(fleet.terminal_users(0))
    r = fleet.api("PUT", "/users", json=[{"id": ids[0], "firstName": "One"},
                                        {"id": ids[1], "status": "active"},
                                        {"id": ids[2], "firstName": "Three"}])
    assert r.status_code == 500
    assert r.json()["message"].splitlines() == ["Status of the user with this UserID  is not applicable",
                                                "User with this UserID  has not been updated"]
    assert list(fleet.db.users.find({"_id": {"$in": ids}}).sort("_id", 1)) == before
    assert len(fleet.terminal_users(0)) == requests_before

    ok = fleet.api("PUT", "/users", json=[{"id": ids[0], "firstName": "One"}, {"id": ids[2], "firstName": "Three"}])
    assert ok.status_code == 200, ok.text
    fl.wait_until(lambda: {u.get("firstName") for u in fleet.terminal_users(0)} >= {"One", "Three"}, 20,
                  "the bulk pushes")
    assert fleet.db.users.find_one({"_id": ids[1]})["firstName"] == ""


def test_password_reset_with_the_tray_token(fleet):
    fleet.server.signal(signal.SIGUSR1)
    port = re.escape(fleet.server.env["KVA_PORT"])
    token = fleet.server.wait_for(r"open http://localhost:%s/#/resetPassword/([0-9a-v]{20}) in a browser" % port,
                                  30).group(1)
    reset = lambda body: requests.post(fleet.base + "/api/resetPassword", json=body, timeout=30)
    assert reset({"login": "admin", "newPassword": "abc", "token": token}).status_code == 400
    assert reset({"login": "admin", "newPassword": "Sesame42", "token": token[:-1] + "x"}).status_code == 403
    assert reset({"login": "ghost", "newPassword": "Sesame42", "token": token}).status_code == 404
    assert fleet.db.sessions.count_documents({}) == 1
    assert reset({"login": "admin", "newPassword": "Sesame42", "token": token}).status_code == 200
    assert fleet.db.sessions.count_documents({}) == 0, "the user's sessions end"
    assert reset({"login": "admin", "newPassword": "Again99", "token": token}).status_code == 403, "used once"
    assert fleet.sign_in().status_code == 401
    assert fleet.sign_in("Sesame42").status_code == 200
    hash_ = fleet.db.users.find_one({"login": "admin"})["authData"][0]["value"]
    assert hash_.startswith("$2a$04$")

    # A user without any credential gets one too.
    assert fleet.api("POST", "/users", json={"userID": "w1", "login": "worker"}).status_code == 200
    assert "authData" not in fleet.db.users.find_one({"login": "worker"}) or \
        not fleet.db.users.find_one({"login": "worker"})["authData"]
    fleet.server.signal(signal.SIGUSR1)
    token = fleet.server.wait_count(r"open http://localhost:%s/#/resetPassword/([0-9a-v]{20}) in a browser" % port,
                                    2, 30)[-1].group(1)
    assert reset({"login": "worker", "newPassword": "Sesame42", "token": token}).status_code == 200
    assert fleet.db.users.find_one({"login": "worker"})["authData"][0]["value"].startswith("$2a$")

    # One token, several resets at once: one of them alone is served.
    fleet.server.signal(signal.SIGUSR1)
    token = fleet.server.wait_count(r"open http://localhost:%s/#/resetPassword/([0-9a-v]{20}) in a browser" % port,
                                    3, 30)[-1].group(1)
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        codes = sorted(pool.map(lambda i: reset({"login": "worker", "newPassword": "Racer%d" % i,
                                                 "token": token}).status_code, range(6)))
    assert codes == [200] + [403] * 5


def test_own_password_change(fleet):
    elsewhere = requests.Session()
    assert elsewhere.post(fleet.base + "/api/login", json={"username": "admin", "password": fl.ADMIN_PASSWORD},
                          timeout=30).status_code == 200
    assert elsewhere.get(fleet.base + "/api/users/self", timeout=30).status_code == 200
    change = lambda cur, new: fleet.api("PUT", "/users/changePassword", json={"currentPassword": cur,
                                                                              "newPassword": new})
    wrong = change("nope", "Better1")
    assert (wrong.status_code, wrong.json()["message"]) == (403, "Current password is invalid")
    assert change(fl.ADMIN_PASSWORD, fl.ADMIN_PASSWORD).status_code == 403
    assert change(fl.ADMIN_PASSWORD, "abc").status_code == 400
    assert elsewhere.get(fleet.base + "/api/users/self", timeout=30).status_code == 200, "failed changes end nothing"
    assert change(fl.ADMIN_PASSWORD, "Better1").status_code == 200
    assert fleet.db.users.find_one({"login": "admin"})["isPasswordChangeRequired"] is False
    # The other sessions of the user end with the old password; the one that changed it goes on.
    assert elsewhere.get(fleet.base + "/api/users/self", timeout=30).status_code == 401
    assert fleet.api("GET", "/users/self").status_code == 200
    assert fleet.db.sessions.count_documents({}) == 1
    assert fleet.sign_in("Better1").status_code == 200
    results = [a["result"] for a in fleet.db.auditLogs.find({"auditAction": "change_password"}).sort("createdAt", 1)]
    assert results == ["failed", "failed", "failed", "success"]


def test_avatars_and_iris_images(fleet):
    uid = fleet.api("POST", "/users", json={"userID": "av", "lIrisImg": base64.b64encode(png(4, 4)).decode()}).json()["id"]
    picture = png(30, 40)
    assert fleet.api("PUT", "/users/%s/avatar" % uid, json={"faceImg": data_url(picture)}).status_code == 200
    for size, dims in (("small", (100, 100)), ("original", (240, 320))):
        r = fleet.api("GET", "/users/%s/avatar/%s" % (uid, size))
        assert r.status_code == 200
        assert r.headers["Content-Type"] == "image/jpeg", "a PNG upload is stored as JPEG"
        assert jpeg_size(r.content) == dims
    both = fleet.api("GET", "/users/%s/avatar/both" % uid)
    assert both.headers["Content-Type"].startswith("multipart/form-data; boundary=")
    assert b'name="small"' in both.content and b'name="original"' in both.content
    user = fleet.api("GET", "/users/" + uid).json()
    assert user["faceImg"] == "/api/users/%s/avatar/original" % uid
    assert user["lIrisImg"] == "/api/users/%s/iris-image/left" % uid and "rIrisImg" not in user
    pushed = [u for u in fleet.terminal_users(0) if u["userID"] == "av"]
    assert pushed and pushed[0]["faceImg"]

    left = fleet.api("GET", "/users/%s/iris-image/left" % uid)
    assert (left.status_code, left.content[:4]) == (200, b"\x89PNG")
    assert fleet.api("GET", "/users/%s/iris-image/right" % uid).status_code == 404
    up = fleet.api("GET", "/users/%s/iris-image/up" % uid)
    assert (up.status_code, up.json()["message"]) == (404, "No such image")
    assert fleet.api("PUT", "/users/%s/avatar" % uid, json={"faceImg": "not a data url"}).status_code == 500

    assert fleet.api("PUT", "/users/%s/avatar" % uid, json={"faceImg": ""}).status_code == 200
    assert fleet.api("GET", "/users/%s/avatar/small" % uid).content == b""


def test_until_the_initial_password_is_changed_only_that_is_answered(kova, devdb, procs, tmp_path):
    f = fl.start_fleet(kova, devdb, procs, tmp_path, count=1, initial_password=True)
    assert f.sign_in().json()["isPasswordChangeRequired"] is True
    not_allowed = {"message": "Operation is not allowed"}
    for method, path, body in [("GET", "/users", None), ("POST", "/users", {"userID": "x1"}),
                               ("GET", "/system/settings", None), ("GET", "/devices", None),
                               ("PUT", "/users/" + f.db.users.find_one({"login": "admin"})["_id"], {"firstName": "A"}),
                               ("GET", "/nosuchroute", None)]:
        r = f.api(method, path, json=body)
        assert (r.status_code, r.json()) == (403, not_allowed), (method, path, r.text)
    assert f.db.users.count_documents({}) == 1
    import websocket
    with pytest.raises(websocket.WebSocketBadStatusException):
        websocket.create_connection("ws://127.0.0.1:%s/api/ws" % f.server.env["KVA_PORT"], timeout=10,
                                    cookie="session_token=" + f.http.cookies["session_token"])
    assert f.api("GET", "/users/self").json()["isPasswordChangeRequired"] is True
    assert f.api("PUT", "/users/changePassword", json={"currentPassword": fl.ADMIN_PASSWORD,
                                                       "newPassword": "Chosen42"}).status_code == 200
    assert f.api("GET", "/users").status_code == 200
    assert f.api("GET", "/logout").status_code == 200


def test_pages_elsewhere_cannot_change_anything(fleet):
    host = "127.0.0.1:%s" % fleet.server.env["KVA_PORT"]
    own = "http://" + host
    plain = {"Content-Type": "text/plain"}
    cases = [
        ({"Origin": "http://evil.example", **plain}, 403),
        ({"Origin": "http://evil.example", "Content-Type": "application/json"}, 403),
        ({"Origin": "http://127.0.0.1:1"}, 403),  # another port of the same host
        ({"Origin": "null"}, 403),
        ({"Sec-Fetch-Site": "cross-site"}, 403),
        ({"Sec-Fetch-Site": "same-site"}, 403),
        ({"Origin": own, **plain}, 400),  # a JSON route takes only JSON
        ({**plain}, 400),
    ]
    for i, (headers, status) in enumerate(cases):
        body = '{"userID": "cs%d"}' % i
        r = fleet.http.post(fleet.base + "/api/users", data=body, headers=headers, timeout=30)
        assert r.status_code == status, (headers, r.text)
        assert fleet.db.users.find_one({"userID": "cs%d" % i}) is None, headers
    assert fleet.http.post(fleet.base + "/api/login", json={"username": "admin", "password": fl.ADMIN_PASSWORD},
                           headers={"Origin": "http://evil.example"}, timeout=30).status_code == 403
    for i, headers in enumerate([{"Origin": own}, {"Origin": own, "Sec-Fetch-Site": "same-origin"},
                                 {"Sec-Fetch-Site": "same-origin"}, {}]):
        r = fleet.api("POST", "/users", json={"userID": "ok%d" % i}, headers=headers)
        assert r.status_code == 200, (headers, r.text)
    # Reading stays open to every page; a refused change is answered in the request's language.
    assert fleet.api("GET", "/users", headers={"Origin": "http://evil.example"}).status_code == 200
    refused = fleet.api("DELETE", "/devices/" + fleet.ids[0], headers={"Origin": "http://evil.example",
                                                                       "X-Language": "de"})
    assert refused.status_code == 403 and refused.json()["message"] != "Operation is not allowed"


def test_tokens_are_stored_and_mirrored_as_digests(fleet):
    replica = fleet.db.client["kva_replica"]
    token = fleet.http.cookies["session_token"]
    fl.wait_until(lambda: replica.sessions.count_documents({}) == 1, 30, "the session to reach the replica")
    copied = replica.sessions.find_one()["cookie"]
    assert copied == harness.session_digest(token) and token not in str(replica.sessions.find_one())
    thief = requests.Session()
    thief.cookies.set("session_token", copied)
    assert thief.get(fleet.base + "/api/users/self", timeout=30).status_code == 401

    fleet.server.signal(signal.SIGUSR1)
    reset = fleet.server.wait_for(r"open http://localhost:\d+/#/resetPassword/([0-9a-v]{20}) in a browser",
                                  30).group(1)
    stored = fleet.db.systemSettings.find_one()["inner"]["resetPasswordToken"]
    assert stored == harness.session_digest(reset)
    post = lambda token: requests.post(fleet.base + "/api/resetPassword", timeout=30,
                                       json={"login": "admin", "newPassword": "Sesame42", "token": token})
    assert post(stored).status_code == 403, "the stored digest is no token"
    assert post(reset).status_code == 200


def test_repeated_wrong_sign_ins_are_slowed(fleet):
    attempt = lambda password: requests.post(fleet.base + "/api/login", timeout=60,
                                             json={"username": "admin", "password": password})
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        answers = list(pool.map(lambda i: attempt("wrong-%d" % i), range(200)))
    assert {(a.status_code, a.json()["message"]) for a in answers} == {(401, WRONG_PASSWORD)}
    # Now even the right password waits its turn, answered as a wrong one; it gets through once
    # the wait is over.
    assert attempt(fl.ADMIN_PASSWORD).status_code == 401
    got = fl.wait_until(lambda: attempt(fl.ADMIN_PASSWORD).status_code == 200 or None, 90, "the back-off to end")
    assert got
    assert attempt(fl.ADMIN_PASSWORD).status_code == 200, "a success clears the failures"


def test_id_lists_are_bounded(fleet):
    import http.client
    # A body declared larger than an id list can be is refused before any of it is read.
    for path in ["/users/delete", "/devices/deleteMany", "/devices/activateMany", "/devices/reboot",
                 "/devices/config/bulkImport", "/devices/config/templates/bulkApply"]:
        conn = http.client.HTTPConnection("127.0.0.1", int(fleet.server.env["KVA_PORT"]), timeout=60)
        conn.putrequest("POST", "/api" + path)
        conn.putheader("Content-Type", "application/json")
        conn.putheader("Content-Length", str(30 << 20))
        conn.putheader("Cookie", "session_token=" + fleet.http.cookies["session_token"])
        conn.endheaders()
        assert conn.getresponse().status == 413, path
        conn.close()
    # More ids than the database can be asked about at once: refused unread.
    many = '{"ids":[' + ",".join('"%d"' % (i % 10) for i in range(100001)) + ']}'
    for path in ["/users/delete", "/devices/deleteMany"]:
        r = fleet.api("POST", path, data=many, headers={"Content-Type": "application/json"})
        assert r.status_code == 400, (path, r.status_code, r.text[:200])
    assert fleet.api("POST", "/users/delete", json={"ids": ["nosuchuser0000000000"] * 100000}).status_code == 200
    assert fleet.db.users.count_documents({}) >= 1


def test_a_sign_in_login_is_held_by_one_user(fleet):
    """A second "admin" could never sign in: the first one found would be checked. Creating one is
    refused, and no other way in names a login."""
    user = fleet.api("POST", "/users", json={"userID": "plain1"}).json()["id"]
    attempts = [
        ("create", lambda: fleet.api("POST", "/users", json={"userID": "adm2", "login": "admin", "password": "pass1",
                                                             "isAdmin": True})),
        ("create as no administrator", lambda: fleet.api("POST", "/users", json={"userID": "adm3", "login": "admin"})),
        ("update", lambda: fleet.api("PUT", "/users/" + user, json={"login": "admin", "firstName": "U"})),
        ("bulk", lambda: fleet.api("PUT", "/users", json=[{"id": user, "login": "admin", "firstName": "B"}])),
        ("import", lambda: fleet.api("POST", "/users/import", files={
            "file": ("users.csv", "guid,userId,login,firstName\r\n%s,plain1,admin,I\r\n" % user, "text/csv")})),
    ]
    for name, attempt in attempts:
        r = attempt()
        if name.startswith("create"):
            assert (r.status_code, r.json()) == (500, {"message": "User with this login admin already exists"}), name
        else:
            assert r.status_code == 200, (name, r.text)
        assert fleet.db.users.count_documents({"login": "admin"}) == 1, name
        assert fleet.db.users.find_one({"_id": user}).get("login", "") == "", name
    assert fleet.db.users.count_documents({"userID": {"$in": ["adm2", "adm3"]}}) == 0
    assert fleet.sign_in().status_code == 200


def test_pages_past_every_list_are_empty(fleet):
    fleet.api("POST", "/users", json={"userID": "pp1"})
    lists = ["/users", "/logs", "/transactionLogs", "/devices", "/wiegand/in", "/devices/config/templates",
             "/dashboard/transactions/activities"]
    far = [(2 ** 62, 20), (3, 2 ** 62), (2 ** 63 - 1, 2 ** 63 - 1), (2 ** 62, 2 ** 62)]
    for path in lists:
        first = fleet.api("GET", path, params={"page": 1, "size": 20})
        assert first.status_code == 200, (path, first.text)
        for page, size in far:
            r = fleet.api("GET", path, params={"page": page, "size": size})
            assert r.status_code in (200, 400), (path, page, size, r.status_code, r.text)
            if r.status_code == 200:
                assert r.json()["items"] == [], (path, page, size)
    admin = fleet.db.users.find_one({"login": "admin"})["_id"]
    found = fleet.api("GET", "/users/%s/page" % admin, params={"size": 2 ** 63 - 1})
    assert found.status_code == 200, found.text
    assert (found.json()["page"], found.json()["pagesCount"]) == (1, 1)
    assert fleet.api("GET", "/version").status_code == 200
