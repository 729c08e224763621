#!/usr/bin/python3
"""Firmware benchmark: one firmware file uploaded through the server to four simulated terminals at
once, with the server's peak resident memory growth while it runs, beside curl uploading the same
file to one simulated terminal directly (the anchor) in the same run.

    KOVA_BUILD_DIR=build/release bench/firmware/firmware_bench.py [--mib 256] [--terminals 4] [--runs 2]
"""
import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests"))
import harness  # noqa: E402
import requests  # noqa: E402

MIB = 1024 * 1024


def sign_in(kva):
    """An administrator's session stored directly; the cookie that carries it."""
    now = datetime.datetime.now(datetime.timezone.utc)
    kva.users.insert_one({"_id": "bench000000000000001", "userID": "bench", "firstName": "Bench", "isAdmin": True,
                          "status": "active", "createdAt": now, "updatedAt": now})
    kva.sessions.insert_one({"_id": "bench000000000000001", "cookie": harness.session_digest("bench-cookie"),
                             "userId": "bench000000000000001", "createdAt": now})
    return "session_token=bench-cookie"


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class PeakRSS:
    """The highest resident size of a process while it runs: its own peak mark, reset at the start,
    and samples every few milliseconds where the mark cannot be reset."""

    def __init__(self, pid):
        self.pid = pid
        self.base = status_kib(pid, "VmRSS")
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
        except OSError:
            pass
        self.peak = self.base
        self.done = False
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while not self.done:
            self.peak = max(self.peak, status_kib(self.pid, "VmRSS"))
            time.sleep(0.005)

    def stop(self):
        self.done = True
        self.thread.join()
        self.peak = max(self.peak, status_kib(self.pid, "VmHWM"))
        return self.base / 1024.0, self.peak / 1024.0


def write_file(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(MIB))


def curl(args):
    start = time.monotonic()
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", *args],
                         capture_output=True, text=True)
    secs = time.monotonic() - start
    if out.returncode != 0 or out.stdout.strip() != "200":
        raise SystemExit("curl %s: status %s %s" % (args[-1], out.stdout, out.stderr))
    return secs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--terminals", type=int, default=4)
    ap.add_argument("--runs", type=int, default=2)
    args = ap.parse_args()
    n = args.terminals
    work = tempfile.mkdtemp(prefix="kova-firmware-bench-")
    db = harness.DevDB(os.path.join(work, "db"))
    procs = []
    server = None
    try:
        ca = os.path.join(work, "terminal-ca")
        sim = harness.Proc("sim", [harness.program("tools/terminal-sim/cmd/kova-terminal-sim",
                                                   "tools/terminal-sim/kova-terminal-sim"),
                                   "--count", str(n + 1), "--host", "127.0.0.1", "--ca-out", ca,
                                   "--threads", str(n + 1), "--log-level", "warn"])
        procs.append(sim)
        terminals = sorted((json.loads(m.group(0)) for m in sim.wait_count(r'^\{"id":\d+.*\}$', n + 1, 60)),
                           key=lambda t: t["id"])
        control = "http://%s" % terminals[0]["control"]
        env = harness.kova_env(db, work, KVA_LOGGER_LEVEL="info", KVA_FIRMWARE_MAX_FILES=str(n),
                               KVA_TRUSTED_CA_CERT_FILE=os.path.join(ca, "ca.pem"),
                               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=0"))
        server = harness.Proc("kova", [harness.program("cmd/kova"), "-suppressBrowser"], env=env, cwd=work)
        procs.append(server)
        server.wait_for(r"Listening for requests\.\.\.", 120)
        base = "http://127.0.0.1:%s" % env["KVA_PORT"]
        kva = db.client()["kva"]
        cookie = sign_in(kva)

        # The terminals paired with the server's authority; the last one is the anchor's, reached
        # by curl with the server's own certificate.
        pki = kva.systemSettings.find_one()["inner"]["pki"]
        server_ca = bytes(pki["caPublicKey"]).decode()
        ids = []
        for t in terminals:
            device_id = "d%019d" % (t["id"] + 1)
            key = "bench-key-%d" % t["id"]
            r = requests.put("%s/terminals/%d/pairing" % (control, t["id"]),
                             json={"apiKey": key, "ca": server_ca, "deviceID": device_id}, timeout=10)
            r.raise_for_status()
            if t["id"] < n:
                kva.devices.insert_one({
                    "_id": device_id, "ip": t["address"], "port": t["address"].split(":")[1], "status": "Activated",
                    "availability": "Online", "apiKey": key, "serialNumber": t["serialNumber"],
                    "deviceType": "Quarvel", "softwareVersion": "1.2.12", "deviceName": "Bench " + t["serialNumber"]})
                ids.append(device_id)
        cert, key_file = os.path.join(work, "server.pem"), os.path.join(work, "server-key.pem")
        with open(cert, "wb") as f:
            f.write(bytes(pki["publicKey"]))
        with open(key_file, "wb") as f:
            f.write(bytes(pki["privateKey"]))

        image = os.path.join(work, "firmware.bin")
        write_file(image, args.mib)
        anchor_terminal = terminals[n]
        anchor_args = ["--cacert", os.path.join(ca, "ca.pem"), "--cert", cert, "--key", key_file,
                       "-H", "x-api-key: bench-key-%d" % n, "-F", "updatefile=@%s;filename=firmware.bin" % image,
                       "https://%s/v1/software" % anchor_terminal["address"]]
        query = "&".join("devicesIds=" + i for i in ids)
        server_args = ["-b", cookie, "-F", "file=@%s;filename=firmware.bin" % image,
                       "%s/api/devices/firmware?%s" % (base, query)]

        anchor = min(curl(anchor_args) for _ in range(args.runs))
        best, growth, before = None, 0.0, 0.0
        for _ in range(args.runs):
            kva.devices.update_many({}, {"$set": {"availability": "Online"}})
            peak = PeakRSS(server.p.pid)
            secs = curl(server_args)
            base_mib, peak_mib = peak.stop()
            growth = max(growth, peak_mib - base_mib)
            before = base_mib
            best = secs if best is None else min(best, secs)
        for t in range(n):
            got = requests.get("%s/terminals/%d" % (control, t), timeout=10).json()["firmware"]
            if len(got) != args.runs or any(g["size"] != args.mib * MIB for g in got):
                raise SystemExit("terminal %d did not get every upload whole: %s" % (t, got))

        anchor_rate = args.mib / anchor
        rate = args.mib / best
        ratio = anchor_rate / rate
        print("anchor  curl to one simulated terminal: %d MiB in %.2f s = %.0f MiB/s" % (args.mib, anchor, anchor_rate))
        print("server  upload to %d terminals at once: %d MiB in %.2f s = %.0f MiB/s per terminal (%.0f MiB/s to all), "
              "%.2fx the anchor's time (target <= 2x) %s" % (n, args.mib, best, rate, rate * n, ratio,
                                                              "ok" if ratio <= 2 else "MISSED"))
        print("server resident memory: %.1f MiB before, peak growth %.1f MiB during the upload (target < 64 MiB) %s" % (
            before, growth, "ok" if growth < 64 else "MISSED"))
    except BaseException:
        if server:
            print("\n".join(server.log().splitlines()[-20:]))
        raise
    finally:
        for p in reversed(procs):
            p.stop()
        db.proc.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
