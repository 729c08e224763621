"""Firmware uploads: one file streamed to several terminals at once, progress events, and failures."""
import base64
import hashlib
import json
import os
import socket
import threading

import pytest
import requests

import harness
import fleet as fl
from pairing_test import Browser

NO_DEVICE = "No such device"
SIZE_LIMIT = "File size limit is exceeded"
BAD_FIELDS = "One or more fields contain incorrect data. Please, check and try again"


def failed_for(name):
    return "Updating software for the device %s is failed" % name


@pytest.fixture
def site(kova, devdb, procs, tmp_path):
    f = fl.start_fleet(kova, devdb, procs, tmp_path, count=3)
    assert f.sign_in().status_code == 200
    f.browser = Browser(f.server, devdb)
    return f


def upload(f, path, image, name="fw.bin", **kw):
    return f.api("POST", path, files={"file": (name, image, "application/octet-stream")}, timeout=120, **kw)


def updates(f):
    return list(f.db.auditLogs.find({"auditAction": "update_SW"}).sort("createdAt", 1))


def payload(event):
    p = event.get("payload")
    return json.loads(p) if isinstance(p, str) else (p or {})


def test_one_file_goes_to_two_terminals_at_once(site):
    f = site
    image = os.urandom(3 * 1024 * 1024 + 123)
    digest = base64.b64encode(hashlib.sha256(image).digest()).decode()
    old, new = f.ids[0], f.ids[1]
    f.db.devices.update_one({"_id": old}, {"$set": {"softwareVersion": "1.1.0"}})

    # Both terminals hold the upload until each has it under way: they run side by side.
    for t in (0, 1):
        f.faults(t, {"offline": "hang"})
    before = [f.terminal(t)["counters"]["requests"] for t in (0, 1)]
    answer = {}
    sender = threading.Thread(target=lambda: answer.update(r=upload(
        f, "/devices/firmware", image, params={"devicesIds": [old, new]})))
    sender.start()
    harness.wait_until(lambda: all(f.terminal(t)["counters"]["requests"] > before[t] for t in (0, 1)),
                       "both uploads started")
    for t in (0, 1):
        f.faults(t, {})
    sender.join(120)
    r = answer["r"]
    assert r.status_code == 200, r.text
    assert r.text == ""

    for t, device_id in ((0, old), (1, new)):
        end = f.browser.wait_event("deviceFirmwareUpdateEnd", lambda e, d=device_id: payload(e)["deviceId"] == d)
        assert payload(end)["ok"] is True
        progress = [payload(e) for e in f.browser.events
                    if e["eventType"] == "deviceUpdateFirmwareProgress" and payload(e)["deviceId"] == device_id]
        assert progress, "progress was reported"
        currents = [p["current"] for p in progress]
        assert currents == sorted(currents)
        last = progress[-1]
        assert last["progress"] == 100 and last["current"] == last["total"] == len(image)
        got = f.terminal(t)["firmware"]
        assert [(g["fileName"], g["size"], g["sha256"]) for g in got] == [("fw.bin", len(image), digest)]
        assert got[0]["checksum"] == (digest if device_id == old else ""), "only terminals below 1.1.7 get one"
        stored = f.db.devices.find_one({"_id": device_id})
        assert stored["availability"] == "Offline" and "lastKnownTransactionTimestamp" in stored
    assert f.terminal(2)["firmware"] == []
    assert sorted((a["result"], a["deviceInfo"]["id"]) for a in updates(f)) == [("success", old), ("success", new)]


def test_refusals_and_failures(site):
    f = site
    image = os.urandom(64 * 1024)
    f.offline(2)
    offline = f.db.devices.find_one({"_id": f.ids[2]})

    for params in ({}, {"devicesIds": [""]}, {"devicesIds": [f.ids[0], ""]}):
        r = upload(f, "/devices/firmware", image, params=params)
        assert r.status_code == 400, (params, r.text)
        assert r.json()["message"] == BAD_FIELDS
    assert updates(f) == [], "a refused query updates nothing"

    # One terminal: an unknown id, no file, a body that is no form, an offline terminal.
    r = upload(f, "/devices/unknown/firmware", image)
    assert (r.status_code, r.json()["message"]) == (500, NO_DEVICE)
    r = f.api("POST", "/devices/%s/firmware" % f.ids[0], files={"other": ("x.bin", image)})
    assert r.status_code == 500 and r.json()["message"] == "Internal error"
    r = f.api("POST", "/devices/%s/firmware" % f.ids[0], data="not a form",
              headers={"Content-Type": "application/json"})
    assert r.status_code == 500
    r = upload(f, "/devices/%s/firmware" % f.ids[2], image)
    assert (r.status_code, r.json()["message"]) == (500, failed_for(offline["serialNumber"]))
    end = f.browser.wait_event("deviceFirmwareUpdateEnd", lambda e: payload(e)["deviceId"] == f.ids[2])
    assert payload(end)["ok"] is False
    assert f.terminal(0)["firmware"] == [] and f.terminal(2)["firmware"] == []
    results = [(a["result"], (a.get("deviceInfo") or {}).get("id") or None) for a in updates(f)]
    assert results == [("failed", None), ("failed", f.ids[0]), ("failed", f.ids[2])], \
        "an unreadable body is refused before any terminal is looked up"

    # Several: one line per failed terminal; the reachable one is still updated.
    r = upload(f, "/devices/firmware", image, params={"devicesIds": ["missing", f.ids[0], f.ids[2]]})
    assert r.status_code == 500
    assert r.json()["message"] == failed_for("missing") + "\n" + failed_for(offline["serialNumber"]) + "\n"
    assert [g["size"] for g in f.terminal(0)["firmware"]] == [len(image)]
    assert f.db.devices.find_one({"_id": f.ids[0]})["availability"] == "Offline"

    # A terminal refusing the upload.
    f.db.devices.update_one({"_id": f.ids[1]}, {"$set": {"availability": "Online"}})
    f.faults(1, {"rules": [{"path": "/v1/software", "status": 503}]})
    serial = f.db.devices.find_one({"_id": f.ids[1]})["serialNumber"]
    r = upload(f, "/devices/%s/firmware" % f.ids[1], image)
    assert (r.status_code, r.json()["message"]) == (500, failed_for(serial))
    assert f.db.devices.find_one({"_id": f.ids[1]})["availability"] == "Online", "a failed upload changes no record"


def upload_files(server):
    """The server's open temporary upload files."""
    fd_dir = "/proc/%d/fd" % server.p.pid
    found = []
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if "kova-upload" in target:
            found.append(target)
    return found


def test_a_form_that_breaks_off_after_its_file_updates_nothing(site):
    """The file goes on to the terminals while it arrives; a form that then proves unreadable
    fails those uploads, so no terminal keeps a file and no record changes."""
    f = site
    image = os.urandom(8 * 1024 * 1024)
    head = (b'--B\r\nContent-Disposition: form-data; name="file"; filename="fw.bin"\r\n'
            b'Content-Type: application/octet-stream\r\n\r\n')
    before = [f.terminal(t)["counters"]["requests"] for t in (0, 1)]
    for body in (head + image, head + image + b"\r\n--B and no line end"):
        r = f.api("POST", "/devices/firmware", params={"devicesIds": f.ids[:2]}, data=body,
                  headers={"Content-Type": "multipart/form-data; boundary=B"}, timeout=120)
        assert r.status_code == 500, r.text
    for t in (0, 1):
        got = f.terminal(t)
        assert got["counters"]["requests"] >= before[t] + 2, "each upload was under way"
        assert got["firmware"] == []
        assert f.db.devices.find_one({"_id": f.ids[t]})["availability"] == "Online"
    assert [a["result"] for a in updates(f)] == ["failed"] * 4
    harness.wait_until(lambda: upload_files(f.server) == [], "the temporary file to be gone")


def test_a_few_uploads_at_a_time(kova, devdb, procs, tmp_path):
    """With one upload at a time (a setting below 1 counts as 1), the second terminal waits."""
    f = fl.start_fleet(kova, devdb, procs, tmp_path, count=2, KVA_FIRMWARE_MAX_FILES="0")
    assert f.sign_in().status_code == 200
    f.faults(0, {"offline": "hang"})
    before = [f.terminal(t)["counters"]["requests"] for t in (0, 1)]
    answer = {}
    sender = threading.Thread(target=lambda: answer.update(r=upload(
        f, "/devices/firmware", b"x" * 1000, params={"devicesIds": f.ids})))
    sender.start()
    harness.wait_until(lambda: f.terminal(0)["counters"]["requests"] > before[0], "the first upload")
    assert f.terminal(1)["counters"]["requests"] == before[1], "the second waits for the first"
    f.faults(0, {})
    sender.join(120)
    assert answer["r"].status_code == 200, answer["r"].text
    assert [len(f.terminal(t)["firmware"]) for t in (0, 1)] == [1, 1]


def test_the_route_streams_large_bodies(site):
    """A body far above the form's memory budget still passes (its file goes to disk)."""
    f = site
    image = os.urandom(40 * 1024 * 1024)
    r = upload(f, "/devices/%s/firmware" % f.ids[0], image, name="big.bin")
    assert r.status_code == 200, r.text
    assert [(g["fileName"], g["size"]) for g in f.terminal(0)["firmware"]] == [("big.bin", len(image))]
    assert requests.get(f.base + "/api/version", timeout=10).status_code == 200


def form(image, name="fw.bin", extra_files=0):
    """A multipart body with `extra_files` file parts of other fields before "file"."""
    parts = [b'--B\r\nContent-Disposition: form-data; name="other%d"; filename="x.bin"\r\n\r\nx\r\n' % i
             for i in range(extra_files)]
    parts.append(b'--B\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\n'
                 b'Content-Type: application/octet-stream\r\n\r\n' % name.encode() + image + b"\r\n")
    return b"".join(parts) + b"--B--\r\n"


class RawUpload:
    """A firmware upload sent by hand over a socket, with the session's cookie."""

    def __init__(self, f, path, length):
        cookie = "; ".join("%s=%s" % (c.name, c.value) for c in f.http.cookies)
        port = int(f.base.rsplit(":", 1)[1])
        self.s = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.s.sendall(("POST /api%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: %s\r\nContent-Length: %d\r\n"
                        "Content-Type: multipart/form-data; boundary=B\r\n\r\n" % (path, cookie, length)).encode())

    def send(self, data):
        self.s.sendall(data)

    def answer(self):
        """The status line and body of the answer, read until the server closes."""
        got = b""
        while True:
            chunk = self.s.recv(65536)
            if not chunk:
                break
            got += chunk
        self.s.close()
        head, _, body = got.partition(b"\r\n\r\n")
        return head.split(b"\r\n")[0].decode(), body.decode()


def test_progress_shows_while_the_browser_is_still_sending(site):
    """A browser on a slow link: the terminal gets the file as it comes and the browsers see its
    progress before the file is whole, against the file's size, ending at 100."""
    f = site
    image = os.urandom(2 * 1024 * 1024)
    body = form(image)
    upload_ = RawUpload(f, "/devices/%s/firmware" % f.ids[0], len(body))
    half = len(body) // 2
    upload_.send(body[:half])

    def early(e):
        p = payload(e)
        return p["deviceId"] == f.ids[0] and p["total"] == len(image) and 0 < p["current"] < len(image)
    f.browser.wait_event("deviceUpdateFirmwareProgress", early)
    upload_.send(body[half:])
    assert upload_.answer()[0] == "HTTP/1.1 200 OK"
    f.browser.wait_event("deviceFirmwareUpdateEnd", lambda e: payload(e)["deviceId"] == f.ids[0])
    last = [payload(e) for e in f.browser.events
            if e["eventType"] == "deviceUpdateFirmwareProgress" and payload(e)["deviceId"] == f.ids[0]][-1]
    assert (last["current"], last["total"], last["progress"]) == (len(image), len(image), 100)
    assert [g["size"] for g in f.terminal(0)["firmware"]] == [len(image)]


def test_a_stalled_upload_is_answered(kova, devdb, procs, tmp_path):
    """A browser that stops sending gets 408 (not a reset) once the stall time-out passes, and no
    terminal keeps a file."""
    f = fl.start_fleet(kova, devdb, procs, tmp_path, count=1, KVA_UPLOAD_STALL_TIMEOUT_SEC="1")
    assert f.sign_in().status_code == 200
    body = form(os.urandom(256 * 1024))
    for sent in (0, len(body) // 2):
        upload_ = RawUpload(f, "/devices/%s/firmware" % f.ids[0], len(body))
        upload_.send(body[:sent])
        status, text = upload_.answer()
        assert status == "HTTP/1.1 408 Request Timeout", (sent, status)
        assert text == "408 Request Timeout"
    assert f.terminal(0)["firmware"] == []
    harness.wait_until(lambda: upload_files(f.server) == [], "the temporary files to be gone")


def test_temporary_space_is_bounded(kova, devdb, procs, tmp_path):
    """An upload whose file would pass the space for firmware files is refused with a clear error,
    with or without a declared length, and the client reads the answer; a smaller one passes."""
    f = fl.start_fleet(kova, devdb, procs, tmp_path, count=1, KVA_FIRMWARE_SPACE_MB="1")
    assert f.sign_in().status_code == 200
    path = "/devices/%s/firmware" % f.ids[0]
    big = form(os.urandom(2 * 1024 * 1024))
    headers = {"Content-Type": "multipart/form-data; boundary=B"}
    for name, data in (("declared", big), ("chunked", (big[i:i + 65536] for i in range(0, len(big), 65536)))):
        r = f.api("POST", path, data=data, headers=headers, timeout=120)
        assert (r.status_code, r.json()["message"].rstrip("\n")) == (413, SIZE_LIMIT), name
    small = os.urandom(512 * 1024)
    assert upload(f, path, small).status_code == 200
    assert [g["size"] for g in f.terminal(0)["firmware"]] == [len(small)]
    harness.wait_until(lambda: upload_files(f.server) == [], "the temporary files to be gone")


def test_only_the_file_field_goes_to_disk(site):
    """A form of hundreds of file parts holds one temporary file, that of "file"."""
    f = site
    image = os.urandom(64 * 1024)
    body = form(image, extra_files=495)
    before = f.terminal(0)["counters"]["requests"]
    upload_ = RawUpload(f, "/devices/%s/firmware" % f.ids[0], len(body))
    upload_.send(body[:-1024])
    harness.wait_until(lambda: f.terminal(0)["counters"]["requests"] > before, "the upload to be under way")
    assert len(upload_files(f.server)) == 1
    upload_.send(body[-1024:])
    assert upload_.answer()[0] == "HTTP/1.1 200 OK"
    got = f.terminal(0)["firmware"]
    assert [(g["fileName"], g["size"]) for g in got] == [("fw.bin", len(image))]
