"""User export and import end to end: each file kind exported and imported back, and the refusals
of each kind, against devdb, the server and one simulated terminal."""
import csv
import io
import json
import re
import zipfile

import pytest

import harness
import fleet as fl

UNSUPPORTED = "Unsupported file type"
NO_USERS = "No new users have been imported"
BAD_FIELDS = "One or more fields contain incorrect data. Please, check and try again"
NOT_APPLICABLE = "User status is not applicable"
SIZE_LIMIT = "File size limit is exceeded"
MAX_ROWS = 50


@pytest.fixture
def fleet(kova, devdb, procs, tmp_path):
    f = fl.start_fleet(kova, devdb, procs, tmp_path, count=1, KVA_FILE_MAX_SIZE_MB="1",
                       KVA_IMPORT_MAX_ROWS=str(MAX_ROWS))
    assert f.sign_in().status_code == 200
    return f


def seed_users(fleet):
    bodies = [
        {"userID": "101", "firstName": "Ann", "lastName": "Lee", "department": "R&D, \"west\"",
         "emailAddr": "ann@example.com", "userDefined2": "=HYPERLINK(\"http://x\")",
         "cards": [{"formatID": "fmt-a", "cardID": 4242, "facilityCode": 7}, {"formatID": "fmt-b", "cardID": 4343}]},
        {"userID": "102", "firstName": "Bo", "department": "Ops\nnight shift"},
        {"userID": "103", "firstName": "Cy", "cards": [{"formatID": "fmt-a", "cardID": 5151}]},
    ]
    ids = []
    for b in bodies:
        r = fleet.api("POST", "/users", json=b)
        assert r.status_code == 200, r.text
        ids.append(r.json()["id"])
    return ids


def snapshot(fleet):
    keys = ("_id", "userID", "firstName", "lastName", "department", "emailAddr", "phoneNum", "recogMode", "status",
            "active", "userDefined2")
    out = []
    for u in fleet.db.users.find({"isAdmin": {"$ne": True}}).sort("_id", 1):
        cards = sorted((c.get("formatid"), c.get("cardid"), c.get("facilitycode")) for c in u.get("cards") or [])
        out.append(tuple(u.get(k) for k in keys) + (tuple(cards),))
    return out


def export(fleet, extension, ids):
    return fleet.api("GET", "/users/export", params={"extensionType": extension, "userIds": ",".join(ids)})


def upload(fleet, content, name="users.csv", field="file", media="application/octet-stream"):
    return fleet.api("POST", "/users/import", files={field: (name, content, media)})


def test_each_kind_exports_and_imports_the_same_users_and_cards(fleet):
    ids = seed_users(fleet)
    before = snapshot(fleet)
    assert len(before) == 3

    xlsx = export(fleet, "xlsx", ids)
    assert xlsx.status_code == 200, xlsx.text
    assert xlsx.headers["Content-Type"] == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
    assert re.fullmatch(r"attachment;filename=exported_users_\d+\.xlsx", xlsx.headers["Content-Disposition"])
    sheet = zipfile.ZipFile(io.BytesIO(xlsx.content)).read("xl/worksheets/sheet1.xml").decode()
    assert "<f>" not in sheet and "HYPERLINK" in sheet, "formula-like text stays a text cell"

    text = export(fleet, "csv", ids)
    assert text.headers["Content-Type"] == "text/csv"
    rows = list(csv.reader(io.StringIO(text.content.decode(), newline="")))
    assert rows[0][:3] == ["guid", "userId", "firstName"]
    assert rows[0][14:] == ["Card%d_%s" % (n, w) for n in (1, 2) for w in
                            ("formatID", "cardID", "facilityCode", "wiegandData")]
    by_user = {r[1]: r for r in rows[1:]}
    assert by_user["101"][14:22] == ["fmt-a", "4242", "7", "", "fmt-b", "4343", "", ""]
    assert by_user["102"][14:] == [""] * 8

    js = export(fleet, "json", ids + ["nosuchid"])
    assert js.headers["Content-Type"] == "application/json"
    records = js.json()
    assert len(records) == 3 and "faceCode" in records[0] and "Card2_cardID" in records[0]

    for kind, body in (("csv", text.content), ("xlsx", xlsx.content), ("json", js.content)):
        fleet.db.users.delete_many({"isAdmin": {"$ne": True}})
        r = upload(fleet, body, name="whatever.bin")
        assert (r.status_code, r.text) == (200, ""), kind
        assert snapshot(fleet) == before, kind

    # Every written user reached the terminal, and each push is audited.
    harness.wait_until(lambda: sorted(u["userID"] for u in fleet.terminal_users(0)) == ["101", "102", "103"],
                       "the users on the terminal")
    harness.wait_until(lambda: fleet.db.auditLogs.count_documents({"auditAction": "import_users", "result": "success"}) == 9,
                       "one audit entry per user and import")
    assert fleet.db.auditLogs.count_documents({"auditAction": "export_users", "result": "success"}) == 3

    # Unchanged users without cards write nothing again; an edited row updates its user.
    rows[1:] = [r for r in rows[1:] if r[1] == "102"]
    rows[1][4] = "Support"
    edited = io.StringIO()
    csv.writer(edited, lineterminator="\r\n").writerows(rows)
    assert upload(fleet, edited.getvalue().encode()).status_code == 200
    assert fleet.db.users.find_one({"_id": ids[1]})["department"] == "Support"
    assert len(snapshot(fleet)) == 3


def test_export_refuses_a_missing_or_unknown_kind(fleet):
    for params in ({}, {"extensionType": "pdf"}):
        r = fleet.api("GET", "/users/export", params=params)
        assert r.status_code == 400, params
    assert fleet.api("GET", "/users/export", params={"extensionType": "csv", "userIds": ""}).text.startswith("guid,")


def failure(r):
    assert r.status_code == 500, r.text
    return r.json()["message"]


def test_import_refusals_per_file_kind(fleet):
    ids = seed_users(fleet)
    before = snapshot(fleet)
    header = "guid,userId,firstName,status\r\n"

    def workbook(rows, pad=0):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("[Content_Types].xml", "<Types/>")
            z.writestr("xl/workbook.xml", '<workbook><sheets><sheet name="S" r:id="rId1" '
                                          'xmlns:r="urn:r"/></sheets></workbook>')
            z.writestr("xl/_rels/workbook.xml.rels",
                       '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>')
            cells = "".join('<row r="%d">%s</row>' % (i + 1, "".join(
                '<c t="inlineStr"><is><t>%s</t></is></c>' % v for v in r)) for i, r in enumerate(rows))
            z.writestr("xl/worksheets/sheet1.xml", "<worksheet><sheetData>%s</sheetData></worksheet>" % cells)
            if pad:
                z.writestr("xl/media/padding.bin", b"\0" * pad)
        return buf.getvalue()

    cases = [
        ("pdf named csv", b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n" + b"\0" * 100, UNSUPPORTED),
        ("png", b"\x89PNG\r\n\x1a\n" + b"\0" * 100, UNSUPPORTED),
        ("csv header only", header.encode(), NO_USERS),
        ("csv bad status", (header + ",201,Dee,gone\r\n").encode(), BAD_FIELDS),
        ("csv name of blanks", (header + ",201,   ,active\r\n").encode(), BAD_FIELDS),
        ("json empty list", b"[]", NO_USERS),
        ("json number for a text", json.dumps([{"userId": 201}]).encode(), None),
        ("json pending with cards for an active user",
         json.dumps([{"guid": ids[0], "status": "pending", "Card_formatID": "fmt-a", "Card_cardID": "4242"}]).encode(),
         NOT_APPLICABLE),
        ("xlsx bad e-mail", workbook([["userId", "emailAddr"], ["201", "not-mail"]]), BAD_FIELDS),
        ("xlsx header only", workbook([["userId", "firstName"]]), NO_USERS),
        ("xlsx expanding past the limit", workbook([["userId"], ["201"]], pad=2 << 20), SIZE_LIMIT),
        ("zip without a workbook", (lambda b: (zipfile.ZipFile(b, "w").writestr("a.txt", "x"), b.getvalue())[1])(
            io.BytesIO()), None),
        ("json rows past the bound", json.dumps([{"userId": str(300 + i)} for i in range(MAX_ROWS + 1)]).encode(),
         SIZE_LIMIT),
        ("xlsx rows past the bound", workbook([["userId"]] + [[str(300 + i)] for i in range(MAX_ROWS + 1)]),
         SIZE_LIMIT),
        ("csv same guid twice", (header + "%s,102,Bo,pending\r\n%s,102,Bob,pending\r\n" % (ids[1], ids[1])).encode(),
         None),
    ]
    for name, content, message in cases:
        r = upload(fleet, content)
        assert r.status_code == 500, (name, r.text)
        got = r.json()["message"]
        if message:
            assert got.rstrip("\n") == message, name
        assert snapshot(fleet) == before, name
    assert fleet.db.auditLogs.count_documents({"auditAction": "import_users", "result": "failed"}) == len(cases)

    # The form must hold the file first; a body that is not a form is refused.
    assert failure(upload(fleet, header.encode(), field="upload"))
    assert failure(fleet.api("POST", "/users/import", data=b"userId\r\n1\r\n",
                             headers={"Content-Type": "text/csv"}))

    # A body over the size limit, with its length declared or chunked, is refused before any of it
    # is stored, and the client, which sends it all before reading, gets the answer.
    big = (header + "".join(",u%06d,N,active\r\n" % i for i in range(56000))).encode()
    assert (1 << 20) < len(big) < (1 << 20) + 100000
    body = (b'--B\r\nContent-Disposition: form-data; name="file"; filename="users.csv"\r\n\r\n' + big +
            b"\r\n--B--\r\n")
    failed = fleet.db.auditLogs.count_documents({"auditAction": "import_users", "result": "failed"})
    for name, data in (("declared", body), ("chunked", (body[i:i + 65536] for i in range(0, len(body), 65536)))):
        r = fleet.api("POST", "/users/import", data=data, headers={"Content-Type": "multipart/form-data; boundary=B"})
        assert (r.status_code, r.json()["message"].rstrip("\n")) == (500, SIZE_LIMIT), name
        failed += 1
        assert fleet.db.auditLogs.count_documents({"auditAction": "import_users", "result": "failed"}) == failed, name
    assert snapshot(fleet) == before


def test_an_import_takes_at_most_its_row_bound(fleet):
    def users_csv(n):
        return ("userId,firstName\r\n" + "".join("u%03d,Name %d\r\n" % (i, i) for i in range(n))).encode()

    def stored():
        return sorted(u["userID"] for u in fleet.db.users.find({"isAdmin": {"$ne": True}}))

    # One good row more than the server takes: refused with 6003, and no user is stored.
    r = upload(fleet, users_csv(MAX_ROWS + 1))
    assert (r.status_code, r.json()["message"].rstrip("\n")) == (500, SIZE_LIMIT)
    assert stored() == []
    assert fleet.db.auditLogs.count_documents({"auditAction": "import_users", "result": "failed"}) == 1

    r = upload(fleet, users_csv(MAX_ROWS))
    assert (r.status_code, r.text) == (200, "")
    assert stored() == ["u%03d" % i for i in range(MAX_ROWS)]
