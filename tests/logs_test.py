"""Audit trail, transaction logs and dashboard over HTTP, on a server over devdb."""
import base64
import csv
import datetime
import io
import json

import requests as http

import harness

DB = "kva"
T0 = datetime.datetime(2024, 3, 4, 10, 0, 0, tzinfo=datetime.timezone.utc)


def base(proc):
    return "http://127.0.0.1:%s/api" % proc.env["KVA_PORT"]


def signed_in(devdb):
    """A session of an administrator, stored directly; the browser's cookie for it."""
    db = devdb.client()[DB]
    db.users.insert_one({"_id": "admin00000000000001", "userID": "admin", "firstName": "Ada", "lastName": "Root",
                         "isAdmin": True, "status": "active", "createdAt": T0, "updatedAt": T0})
    db.sessions.insert_one({"_id": "sess0000000000000001", "cookie": harness.session_digest("c00kie"),
                            "userId": "admin00000000000001",
                            "createdAt": datetime.datetime.now(datetime.timezone.utc)})
    s = http.Session()
    s.cookies.set("session_token", "c00kie")
    return s


def seed(db, n=5):
    docs = []
    for i in range(1, n + 1):
        docs.append({"_id": "t%019d" % i, "timestamp": T0 + datetime.timedelta(minutes=i), "deviceGuid": "d1",
                     "deviceName": "Gate", "deviceSn": "SN1", "transactionId": float(i), "userId": "u%d" % i,
                     "firstName": "a.b" if i == 1 else "axb", "lastName": "Lee", "transactionType": "Clock in",
                     "transactionResult": "success" if i % 2 else "failure", "elapsedTime": float(i),
                     "IrisScore": 0.5, "auditFaceImg": base64.b64encode(b"\xff\xd8jpeg").decode() if i == 2 else "",
                     "createdAt": T0})
    db.transactionLogs.insert_many(docs)


def test_transaction_logs_list_export_and_pictures(kova, devdb):
    proc = kova(args=["-suppressBrowser"])
    api = base(proc)
    db = devdb.client()[DB]
    seed(db)
    assert http.get(api + "/transactionLogs").status_code == 401, "behind the session gate"
    browser = signed_in(devdb)

    r = browser.get(api + "/transactionLogs", params={"search": "A.B", "sort": "timestampAsc"})
    assert r.status_code == 200, r.text
    body = r.json()
    assert (body["itemsCount"], body["page"], body["size"], body["pagesCount"]) == (1, 1, 20, 1)
    assert body["items"][0]["firstName"] == "a.b", "the dot is matched literally"

    r = browser.get(api + "/transactionLogs", params={"size": 2, "page": 3, "sort": "timestampDesc"})
    assert [i["transactionId"] for i in r.json()["items"]] == [1]
    assert r.json()["pagesCount"] == 3
    items = browser.get(api + "/transactionLogs", params={"search": "2"}).json()["items"]
    assert items[0]["auditFaceImg"] == "/api/transactionLogs/%s/auditFaceImg" % items[0]["id"]
    assert browser.get(api + "/transactionLogs", params={"matchedEye": "up"}).status_code == 400
    assert browser.get(api + "/transactionLogs", params={"from": "yesterday"}).status_code == 400

    pic = browser.get("http://127.0.0.1:%s%s" % (proc.env["KVA_PORT"], items[0]["auditFaceImg"]))
    assert (pic.status_code, pic.headers["Content-Type"], pic.content) == (200, "image/jpeg", b"\xff\xd8jpeg")
    for missing in ("t%019d" % 1, "nothing"):
        r = browser.get(api + "/transactionLogs/%s/auditFaceImg" % missing)
        assert r.status_code == 404, r.text
        assert r.json()["message"] == "No such transaction"

    r = browser.get(api + "/transactionLogs/export", params={"extensionType": "csv", "serialNumber": "SN1"})
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "text/csv"
    assert r.headers["Content-Disposition"].startswith("attachment;filename=exported_transactions_")
    rows = list(csv.reader(io.StringIO(r.text)))
    assert len(rows) == 6 and len(rows[0]) == 19
    assert rows[1][:4] == ["2024-03-04 10:01:00 +0000 UTC", "Gate", "SN1", "1"]
    r = browser.get(api + "/transactionLogs/export", params={"extensionType": "json"})
    exported = json.loads(r.text)
    assert len(exported) == 5 and exported[1]["AuditFaceImg"] == base64.b64encode(b"\xff\xd8jpeg").decode()
    r = browser.get(api + "/transactionLogs/export", params={"extensionType": "xlsx"})
    assert r.content[:2] == b"PK"
    assert browser.get(api + "/transactionLogs/export", params={"extensionType": "pdf"}).status_code == 400

    actions = [e["auditAction"] for e in db.auditLogs.find()]
    assert actions.count("export_transactions") == 3


def test_audit_list_actions_and_export(kova, devdb):
    proc = kova(args=["-suppressBrowser"])
    api = base(proc)
    browser = signed_in(devdb)
    r = browser.get(api + "/logs/actions")
    assert r.status_code == 200
    assert len(r.json()) == 24 and r.json()[0] == "add_device" and r.json()[-1] == "modify_wiegand_out"

    r = browser.get(api + "/logs/export", params={"extensionType": "csv"})
    assert (r.status_code, r.content) == (200, b""), "nothing matches: an empty download"
    for _ in range(2):
        browser.get(api + "/transactionLogs/export", params={"extensionType": "json"})
    r = browser.get(api + "/logs", params={"size": 2, "sort": "createdAtAsc"})
    body = r.json()
    assert body["itemsCount"] == 3 and body["pagesCount"] == 2 and len(body["items"]) == 2
    first = body["items"][0]
    assert first["auditAction"] == "export_audit_logs" and first["result"] == "success"
    assert first["operatorInfo"] == {"id": "admin00000000000001", "userId": "admin", "firstName": "Ada",
                                     "lastName": "Root"}
    assert first["details"] is None
    assert browser.get(api + "/logs", params={"size": -1}).status_code == 400
    r = browser.get(api + "/logs", params={"search": "  export_t  nothing "})
    assert r.json()["itemsCount"] == 2
    assert browser.get(api + "/logs", params={"search": "export.audit"}).json()["itemsCount"] == 0

    r = browser.get(api + "/logs/export", params={"extensionType": "csv", "auditAction": "export_transactions"})
    rows = list(csv.reader(io.StringIO(r.text)))
    assert rows[0] == ["Time", "Admin Name", "Action", "Field Name", "Old Value", "New Value", "Resources", "Result"]
    assert len(rows) == 3 and rows[1][1:] == ["Ada Root", "export_transactions", "", "", "", "", "success"]


def test_dashboard(kova, devdb):
    proc = kova(args=["-suppressBrowser"])
    api = base(proc)
    browser = signed_in(devdb)
    empty = browser.get(api + "/dashboard/").json()
    assert empty["transactions"]["series"]["items"] == [] and empty["transactions"]["activities"]["items"] == []
    seed(devdb.client()[DB])
    r = browser.get(api + "/dashboard/transactions/rate").json()
    assert (r["total"], r["successful"], r["failed"], r["successRate"]) == (5, 3, 2, 60)
    assert browser.get(api + "/dashboard/transactions/speed").json() == {"minimum": 1, "average": 3, "maximum": 5}
    assert browser.get(api + "/dashboard/transactions/rate", params={"from": "x"}).status_code == 400
    page = browser.get(api + "/dashboard/transactions/activities", params={"size": 2}).json()
    assert [a["firstName"] for a in page["items"]] == ["axb", "axb"] and page["itemsCount"] == 2
    assert base64.b64encode(b"\xff\xd8jpeg").decode() not in browser.get(api + "/dashboard/").text
