#!/usr/bin/python3
"""Export benchmark: rows per second of the transaction-log export route (CSV, XLSX, JSON) over
N stored transactions, beside a raw libmongoc cursor read of the same documents in the same run,
and the server's peak resident memory.

    KOVA_BUILD_DIR=build/release bench/export/export_bench.py [--rows 1000000]
"""
import argparse
import datetime
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests"))
import harness  # noqa: E402
import requests  # noqa: E402


def seed(db, rows):
    coll = db.client()["kva"]["transactionLogs"]
    base = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    batch = []
    for i in range(rows):
        batch.append({
            "_id": "%020d" % i, "timestamp": base + datetime.timedelta(seconds=i), "deviceGuid": "d%02d" % (i % 16),
            "deviceName": "Gate %d" % (i % 16), "deviceSn": "SN%06d" % (i % 16), "transactionId": float(i),
            "userGuid": "u%07d" % (i % 5000), "userId": "%07d" % (i % 5000), "firstName": "Ann", "lastName": "Lee",
            "cardId": "", "pin": "", "transactionType": "Clock in", "transactionResult": "success",
            "recogMode": "Iris", "matchedEye": "both", "IrisScore": 0.97, "FaceScore": 0.0, "FusionScore": 0.0,
            "auditFaceImg": "", "elapsedTime": 1.25, "ipd": 62.0, "userTemperature": 36.6, "createdAt": base,
        })
        if len(batch) == 10000:
            coll.insert_many(batch, ordered=False)
            batch = []
    if batch:
        coll.insert_many(batch, ordered=False)


def sign_in(db):
    """An administrator's session stored directly; the cookie that carries it."""
    kva = db.client()["kva"]
    now = datetime.datetime.now(datetime.timezone.utc)
    kva.users.insert_one({"_id": "bench000000000000001", "userID": "bench", "firstName": "Bench", "isAdmin": True,
                          "status": "active", "createdAt": now, "updatedAt": now})
    kva.sessions.insert_one({"_id": "bench000000000000001", "cookie": harness.session_digest("bench-cookie"),
                             "userId": "bench000000000000001", "createdAt": now})
    return {"session_token": "bench-cookie"}


def rss_mib(pid, field="VmHWM"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def export(base, ext, cookies):
    start = time.monotonic()
    size = 0
    with requests.get(base + "/api/transactionLogs/export", params={"extensionType": ext}, stream=True,
                      cookies=cookies, timeout=3600) as r:
        if r.status_code != 200:
            raise SystemExit("export %s answered %d: %s" % (ext, r.status_code, r.text))
        for chunk in r.iter_content(1 << 20):
            size += len(chunk)
    return time.monotonic() - start, size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1000000)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kova-export-bench-")
    db = harness.DevDB(os.path.join(work, "db"))
    server = None
    try:
        print("seeding %d transaction logs..." % args.rows, flush=True)
        seed(db, args.rows)
        env = harness.kova_env(db, work, KVA_LOGGER_LEVEL="info",
                               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=0"))
        server = harness.Proc("kova", [harness.program("cmd/kova")], env=env, cwd=work)
        server.wait_for(r"Listening for requests\.\.\.", 120)
        base = "http://127.0.0.1:%s" % env["KVA_PORT"]
        cookies = sign_in(db)
        uri = "mongodb://%s:%s@%s:%d/?replicaSet=rs0&authSource=admin" % (
            harness.DB_USER, harness.DB_PASSWORD, db.host, db.port)
        raw = harness.subprocess.run([harness.program("bench/export/export_raw_read"), uri, "kva", "transactionLogs"],
                                     capture_output=True, text=True, check=True).stdout.split()
        raw_n, raw_secs = int(raw[0]), float(raw[1])
        raw_rate = raw_n / raw_secs
        print("anchor  raw libmongoc cursor: %d docs in %.2f s = %.0f rows/s" % (raw_n, raw_secs, raw_rate))
        print("server resident memory before the exports: %.1f MiB" % rss_mib(server.p.pid, "VmRSS"))
        targets = {"csv": 1.5, "json": 1.5, "xlsx": 2.5}
        for ext in ("csv", "xlsx", "json"):
            secs, size = export(base, ext, cookies)
            rate = args.rows / secs
            ratio = raw_rate / rate
            print("export  %-4s: %.2f s, %.1f MiB, %.0f rows/s, %.2fx the raw read (target <= %.1fx) %s" % (
                ext, secs, size / 1048576.0, rate, ratio, targets[ext], "ok" if ratio <= targets[ext] else "MISSED"))
        rss = rss_mib(server.p.pid)
        print("server peak resident memory: %.1f MiB (target < 256 MiB) %s" % (rss, "ok" if rss < 256 else "MISSED"))
    except BaseException:
        if server:
            print("\n".join(server.log().splitlines()[-20:]))
        raise
    finally:
        if server:
            server.stop()
        db.proc.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
