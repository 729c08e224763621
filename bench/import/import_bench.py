#!/usr/bin/python3
"""User import and export benchmark: the time to import N users (one card each) from a CSV file and
from an XLSX file into an empty store, with no terminals, and the time to export them all again as
CSV, XLSX and JSON, beside the target of 10 seconds each, in the same run. First, the memory the
server takes to import a small workbook whose cells stand in the sheet's last column (XFD), beside
its target: memory follows what a file holds, not the places its cells name. Then the memory of
importing files of the largest size made of the smallest rows (a 30 MiB CSV of two-byte rows, a
30 MiB JSON list of one-key objects, a workbook whose sheet expands to just under the limit), each
beside its target of twice what the file holds (its size; for the workbook what its sheet expands
to): the upload is held once, and what the import holds besides is bounded by its row bound
(KVA_IMPORT_MAX_ROWS, which these files pass, so they are refused with 6003), not by the rows.
Last, the memory per user of an import of as many minimal rows as the bound takes, beside its target.

    KOVA_BUILD_DIR=build/release bench/import/import_bench.py [--users 10000]

The ids of an export travel in its query, which the listener bounds with its request head, so the
export is asked for in batches of --batch ids and the batches' times are summed.
"""
import argparse
import csv
import io
import os
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "export"))
import harness  # noqa: E402
import requests  # noqa: E402
from export_bench import sign_in  # noqa: E402

TARGET = 10.0
MEMORY_TARGET_MIB = 32
LIMIT = 30 << 20  # the default KVA_FILE_MAX_SIZE_MB, in bytes
MAX_ROWS = 100000  # the default KVA_IMPORT_MAX_ROWS
FILE_FACTOR = 2.0  # peak growth over what a file of minimal rows holds
USER_TARGET_KIB = 6  # peak growth per user written by an import at the bound
BASE = ["guid", "userId", "firstName", "lastName", "department", "emailAddr", "phoneNum", "recogMode", "status",
        "userDefined1", "userDefined2", "userDefined3", "userDefined4", "userDefined5"]
CARD = ["Card1_formatID", "Card1_cardID", "Card1_facilityCode", "Card1_wiegandData"]


def rows(n, format_id):
    for i in range(n):
        yield ["", "u%06d" % i, "First%d" % i, "Last%d" % i, "Dept %d" % (i % 40), "user%d@example.com" % i,
               "+1555%07d" % i, "", "", "field one", "", "", "", "", format_id, str(100000 + i), "", ""]


def csv_file(n, format_id):
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\r\n")
    w.writerow(BASE + CARD)
    w.writerows(rows(n, format_id))
    return out.getvalue().encode()


def col(i):
    s = ""
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        s = chr(65 + r) + s
    return s


def xlsx_file(n, format_id, work):
    """The same table as a one-sheet workbook of inline-string cells, made with zipfile alone."""
    cells = []
    table = [BASE + CARD] + list(rows(n, format_id))
    for r, values in enumerate(table, start=1):
        cs = "".join('<c r="%s%d" t="inlineStr"><is><t>%s</t></is></c>' % (col(c), r, v)
                     for c, v in enumerate(values) if v)
        cells.append('<row r="%d">%s</row>' % (r, cs))
    return workbook(work, "users.xlsx", "".join(cells))


def far_xlsx_file(n, work):
    """`n` users, each row also holding one cell in the sheet's last column."""
    def cell(ref, text):
        return '<c r="%s" t="inlineStr"><is><t>%s</t></is></c>' % (ref, text)
    cells = ['<row r="1">%s%s</row>' % (cell("A1", "userId"), cell("XFD1", "note"))]
    for r in range(2, n + 2):
        cells.append('<row r="%d">%s%s</row>' % (r, cell("A%d" % r, "far%d" % r), cell("XFD%d" % r, "x")))
    return workbook(work, "far.xlsx", "".join(cells))


def workbook(work, name, sheet_data):
    path = os.path.join(work, name)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
                   'content-types"><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-'
                   'officedocument.spreadsheetml.sheet.main+xml"/></Types>')
        z.writestr("xl/workbook.xml", '<workbook xmlns:r="urn:r"><sheets><sheet name="Sheet1" r:id="rId1"/></sheets>'
                                      '</workbook>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>')
        z.writestr("xl/worksheets/sheet1.xml", "<worksheet><sheetData>%s</sheetData></worksheet>" % sheet_data)
    with open(path, "rb") as f:
        return f.read()


def minimal_csv(size):
    """A file of `size` bytes: the header, then two-byte rows."""
    head = b"userId\n"
    return head + b"7\n" * ((size - len(head)) // 2)


def minimal_json(size):
    """A list of `size` bytes at most of one-key objects."""
    item = b'{"userId":"7"},\n'
    n = (size - 2) // len(item)
    return b"[" + item * (n - 1) + item[:-2] + b"]"


def minimal_xlsx(expanded, work):
    """A workbook whose sheet of one-digit rows expands to `expanded` bytes at most."""
    head = '<row><c t="inlineStr"><is><t>userId</t></is></c></row>'
    row = "<row><c><v>7</v></c></row>"
    frame = len("<worksheet><sheetData></sheetData></worksheet>") + len(head)
    return workbook(work, "minimal.xlsx", head + row * ((expanded - frame) // len(row)))


def unique_csv(n):
    """`n` rows of the shortest distinct user ids."""
    return b"userId\n" + b"".join(b"u%x\n" % i for i in range(n))


def peak_import(server, base, cookies, name, content):
    """The answer and the server's peak memory growth (MiB) over the import of `content`."""
    with open("/proc/%d/clear_refs" % server.p.pid, "w") as f:
        f.write("5")  # the peak restarts from what the process holds now
    before = memory_kib(server.p.pid, "VmRSS")
    start = time.monotonic()
    r = requests.post(base + "/api/users/import", files={"file": (name, content)}, cookies=cookies, timeout=3600)
    took = time.monotonic() - start
    return r, (memory_kib(server.p.pid, "VmHWM") - before) / 1024.0, took


def answer(r):
    if r.status_code == 200:
        return "200"
    try:
        return "%d %s" % (r.status_code, r.json().get("code", r.json().get("errorCode", "")))
    except ValueError:
        return "%d" % r.status_code


def timed_import(base, cookies, name, content):
    start = time.monotonic()
    r = requests.post(base + "/api/users/import", files={"file": (name, content)}, cookies=cookies, timeout=3600)
    took = time.monotonic() - start
    if r.status_code != 200:
        raise SystemExit("import of %s answered %d: %s" % (name, r.status_code, r.text))
    return took


def timed_export(base, cookies, ext, ids, batch):
    took, size = 0.0, 0
    for at in range(0, len(ids), batch):
        start = time.monotonic()
        r = requests.get(base + "/api/users/export", params={"extensionType": ext, "userIds": ",".join(ids[at:at + batch])},
                         cookies=cookies, timeout=3600)
        took += time.monotonic() - start
        if r.status_code != 200:
            raise SystemExit("export %s answered %d: %s" % (ext, r.status_code, r.text[:200]))
        size += len(r.content)
    return took, size


def verdict(secs):
    return "target < %.0f s %s" % (TARGET, "met" if secs < TARGET else "NOT met")


def memory_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise SystemExit("no %s for process %d" % (key, pid))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--users", type=int, default=10000)
    ap.add_argument("--batch", type=int, default=2000)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kova-import-bench-")
    db = harness.DevDB(os.path.join(work, "db"))
    server = None
    try:
        env = harness.kova_env(db, work, KVA_LOGGER_LEVEL="info",
                               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=0"))
        server = harness.Proc("kova", [harness.program("cmd/kova"), "-suppressBrowser"], env=env, cwd=work)
        server.wait_for(r"Listening for requests\.\.\.", 120)
        base = "http://127.0.0.1:%s" % env["KVA_PORT"]
        cookies = sign_in(db)
        kva = db.client()["kva"]
        format_id = kva.wiegandInSettings.find_one({"facilityCodeLen": 0})
        format_id = format_id["_id"] if format_id else "bench-format"
        users = kva.users

        far = far_xlsx_file(300, work)
        before = memory_kib(server.p.pid, "VmRSS")
        secs = timed_import(base, cookies, "far.xlsx", far)
        grown = (memory_kib(server.p.pid, "VmHWM") - before) / 1024.0
        assert users.count_documents({"userID": {"$regex": "^far"}}) == 300
        users.delete_many({"isAdmin": {"$ne": True}})
        print("memory  xlsx: %6.1f MiB for a %d-byte sheet of 300 rows in column XFD (%.2f s)  target < %d MiB %s" % (
            grown, len(far), secs, MEMORY_TARGET_MIB, "met" if grown < MEMORY_TARGET_MIB else "NOT met"))

        mib = 1048576.0
        for ext, content, holds in (("csv", minimal_csv(LIMIT - 4096), None), ("json", minimal_json(LIMIT - 4096), None),
                                    ("xlsx", None, LIMIT - 4096)):
            if content is None:
                content = minimal_xlsx(holds, work)
            holds = holds or len(content)
            r, grown, secs = peak_import(server, base, cookies, "minimal." + ext, content)
            assert users.count_documents({"isAdmin": {"$ne": True}}) == 0, "a refused import stores nothing"
            limit = FILE_FACTOR * holds / mib
            print("memory  %-4s: %6.1f MiB for a %.1f MiB file holding %.1f MiB of minimal rows (answer %s, %.2f s)"
                  "  target < %.0f MiB %s" % (ext, grown, len(content) / mib, holds / mib, answer(r), secs, limit,
                                             "met" if grown < limit else "NOT met"))
        content = unique_csv(MAX_ROWS)
        r, grown, secs = peak_import(server, base, cookies, "bound.csv", content)
        if r.status_code != 200:
            raise SystemExit("the import at the bound answered %s" % answer(r))
        per_user = grown * 1024 / MAX_ROWS
        print("memory  csv : %6.1f MiB for %d users of a %.1f MiB file, %.1f KiB each (%.2f s)  target < %d KiB %s" % (
            grown, MAX_ROWS, len(content) / mib, per_user, secs, USER_TARGET_KIB,
            "met" if per_user < USER_TARGET_KIB else "NOT met"))
        users.delete_many({"isAdmin": {"$ne": True}})

        csv_bytes = csv_file(args.users, format_id)
        xlsx_bytes = xlsx_file(args.users, format_id, work)
        print("users: %d, one card each, no terminals (build %s)" % (args.users, os.environ.get("KOVA_BUILD_DIR",
                                                                                                 harness.BUILD)))
        print("files: CSV %.1f MiB, XLSX %.1f MiB" % (len(csv_bytes) / 1048576.0, len(xlsx_bytes) / 1048576.0))

        secs = timed_import(base, cookies, "users.csv", csv_bytes)
        assert users.count_documents({"isAdmin": {"$ne": True}}) == args.users
        print("import  csv : %6.2f s  %s" % (secs, verdict(secs)))

        users.delete_many({"isAdmin": {"$ne": True}})
        secs = timed_import(base, cookies, "users.xlsx", xlsx_bytes)
        assert users.count_documents({"isAdmin": {"$ne": True}}) == args.users
        print("import  xlsx: %6.2f s  %s" % (secs, verdict(secs)))

        ids = [u["_id"] for u in users.find({"isAdmin": {"$ne": True}}, {"_id": 1})]
        for ext in ("csv", "xlsx", "json"):
            secs, size = timed_export(base, cookies, ext, ids, args.batch)
            print("export  %-4s: %6.2f s  %.1f MiB in %d requests  %s" % (
                ext, secs, size / 1048576.0, (len(ids) + args.batch - 1) // args.batch, verdict(secs)))
    except BaseException:
        if server:
            print("\n".join(server.log().splitlines()[-20:]))
        raise
    finally:
        if server:
            server.stop()
        db.proc.stop()


if __name__ == "__main__":
    main()
