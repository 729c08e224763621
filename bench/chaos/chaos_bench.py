#!/usr/bin/python3
"""Chaos benchmark: a fleet of simulated terminals that misbehave at random for several minutes
while users are created, changed and deleted through the server's REST API and the global Wiegand
settings change; then the time until every terminal's users and Wiegand settings equal the
server's again, beside the target: all converge within a few heartbeat periods, and every refused
change logged as a warning naming the terminal and the change.

    KOVA_BUILD_DIR=build/bench bench/chaos/chaos_bench.py [--terminals 50] [--minutes 3] [--short]
        [--heartbeat 5] [--workers 6] [--seed N] [--server-log FILE]

Each terminal goes through episodes of: answering, answering 503, hanging past the server's
time-outs, refusing connections, and refusing one change (a user's creation, change or removal, or
the global Wiegand settings; with a 4xx or a result code). A refusal drops the change on purpose,
so once the faults stop each refused user or setting gets one more change, as an operator does
after the warning; the convergence is measured from then.
"""
import argparse
import json
import os
import random
import re
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
import harness  # noqa: E402
import fleet as fl  # noqa: E402
import requests  # noqa: E402

TARGET_PERIODS = 3
PREFIX = "cx"
USERS_PER_WORKER = 12
REQUEST_TIMEOUT_SEC = 2  # the server's terminal call time-out; hangs last longer
REFUSALS = [{"status": 400}, {"status": 404}, {"status": 409}, {"status": 422}, {"result": 11091005}]


def user_id(worker, n):
    return "%s%d%05d" % (PREFIX, worker, n)


class Console:
    """The signed-in administrator's REST calls, one HTTP session per thread."""

    def __init__(self, fleet):
        self.fleet = fleet
        self.db = fleet.db
        self.local = threading.local()

    def api(self, method, path, **kw):
        if not hasattr(self.local, "http"):
            self.local.http = requests.Session()
            self.local.http.cookies.update(self.fleet.http.cookies)
        kw.setdefault("timeout", 60)
        return self.local.http.request(method, self.fleet.base + "/api" + path, **kw)


class Workload:
    """Changes made through the REST API by a few workers, each over its own users."""

    def __init__(self, fleet, workers, seed):
        self.fleet = Console(fleet)
        self.workers = workers
        self.lock = threading.Lock()
        self.live = {}  # userID -> server id
        self.next = [0] * workers
        self.targets = set()  # userIDs a standing refusal rule waits for
        self.changes = {"create": 0, "update": 0, "delete": 0, "wiegand": 0}
        self.failed = {}  # "kind status" -> count of answers other than 200
        self.bodies = {}  # "kind status" -> the bodies of the first few such answers
        self.version = 0
        self.wiegand_base = None
        self.rng = random.Random(seed)

    def answer(self, kind, r):
        with self.lock:
            self.changes[kind] += 1
            if r.status_code != 200:
                key = "%s %d" % (kind, r.status_code)
                self.failed[key] = self.failed.get(key, 0) + 1
                if r.status_code >= 500 and len(self.bodies.setdefault(key, [])) < 3:
                    self.bodies[key].append(r.text[:300])

    def bump(self):
        with self.lock:
            self.version += 1
            return self.version

    def create(self, worker, n=None):
        if n is None:
            with self.lock:
                n = self.next[worker]
                self.next[worker] += 1
        uid = user_id(worker, n)
        r = self.fleet.api("POST", "/users", json={"userID": uid, "firstName": "Chaos", "lastName": "v%d" % self.bump()})
        self.answer("create", r)
        if r.status_code == 200:
            with self.lock:
                self.live[uid] = r.json()["id"]
        else:
            self.resync(uid)

    def update(self, uid):
        with self.lock:
            sid = self.live.get(uid)
        if sid is None:
            return
        r = self.fleet.api("PUT", "/users/" + sid, json={"userID": uid, "firstName": "Chaos", "lastName": "v%d" % self.bump()})
        self.answer("update", r)

    def delete(self, uid):
        with self.lock:
            sid = self.live.get(uid)
        if sid is None:
            return
        r = self.fleet.api("POST", "/users/delete", json={"ids": [sid]})
        self.answer("delete", r)
        self.resync(uid)

    def resync(self, uid):
        """Whether the server holds `uid` follows its storage, whatever the answer said."""
        doc = self.fleet.db.users.find_one({"userID": uid})
        with self.lock:
            if doc:
                self.live[uid] = doc["_id"]
            else:
                self.live.pop(uid, None)

    def wiegand(self):
        if self.wiegand_base is None:
            self.wiegand_base = self.fleet.api("GET", "/wiegand/out").json()
        v = self.bump()
        base = self.wiegand_base
        change = {**base, "defaultFacilityCode": v % 65536,
                  "recognized": {**base["recognized"], "appendedByte": v % 256}}
        r = self.fleet.api("PUT", "/wiegand/out", json=change)
        self.answer("wiegand", r)

    def mine(self, worker):
        with self.lock:
            return [u for u in self.live if u.startswith(user_id(worker, 0)[:3])]

    def step(self, worker):
        mine = self.mine(worker)
        with self.lock:
            wanted = [u for u in mine if u in self.targets]
        roll = self.rng.random()
        if len(mine) < USERS_PER_WORKER // 2 or (roll < 0.3 and len(mine) < USERS_PER_WORKER):
            self.create(worker)
            return
        uid = self.rng.choice(wanted) if wanted and self.rng.random() < 0.5 else self.rng.choice(mine)
        if roll < 0.8:
            self.update(uid)
        else:
            self.delete(uid)

    def run(self, stop):
        def worker(w):
            while not stop.is_set():
                try:
                    self.step(w)
                except requests.RequestException as e:
                    with self.lock:
                        self.failed["error " + type(e).__name__] = self.failed.get("error " + type(e).__name__, 0) + 1

        def wiegand():
            while not stop.wait(4):
                try:
                    self.wiegand()
                except requests.RequestException:
                    pass

        threads = [threading.Thread(target=worker, args=(w,)) for w in range(self.workers)]
        threads.append(threading.Thread(target=wiegand))
        for t in threads:
            t.start()
        return threads


class Chaos:
    """Fault episodes per terminal; refusal rules are counted as injected once spent."""

    def __init__(self, fleet, workload, seed):
        self.fleet = fleet
        self.workload = workload
        self.rng = random.Random(seed + 1)
        self.lock = threading.Lock()
        self.episodes = {"503": 0, "hang": 0, "offline": 0, "refusal": 0}
        self.refused = []  # (terminal index, what) of spent refusal rules

    def put(self, t, faults):
        r = requests.put("%s/terminals/%d/faults" % (self.fleet.control, t), json=faults, timeout=10)
        r.raise_for_status()
        return r.json()

    def spent(self, t, rule, replaced):
        """Records the refusal `rule` as injected when the faults it was in no longer hold it."""
        if any(r["path"] == rule["path"] and r["contains"] == rule["contains"] for r in replaced["rules"]):
            return
        with self.lock:
            self.refused.append((t, rule["what"]))

    def refusal_rule(self):
        kind = self.rng.choice(["create", "update", "delete", "wiegand"])
        answer = dict(self.rng.choice(REFUSALS))
        if kind == "wiegand":
            return {"path": "/v1/policy/wiegand", "method": "PUT", "contains": "", "times": 1, "what": "wiegand",
                    **answer}
        w = self.workload
        with w.lock:
            if kind == "create":
                worker = self.rng.randrange(w.workers)
                uid = user_id(worker, w.next[worker] + self.rng.randrange(3))
            else:
                if not w.live:
                    return None
                uid = self.rng.choice(sorted(w.live))
            w.targets.add(uid)
        if kind == "delete":
            return {"path": "/v1/users", "method": "DELETE", "contains": "userIDs=" + uid, "times": 1, "what": uid,
                    **answer}
        return {"path": "/v1/users", "method": "POST" if kind == "create" else "PUT",
                "contains": '"userID":"%s"' % uid, "times": 1, "what": uid, **answer}

    def terminal(self, t, stop):
        while not stop.wait(self.rng.uniform(3, 15)):
            kind = self.rng.choice(["503", "hang", "offline", "refusal"])
            rule = None
            if kind == "503":
                faults = {"rules": [{"path": "*", "status": 503}]}
            elif kind == "hang":
                faults = {"offline": "hang"}
            elif kind == "offline":
                faults = {"offline": "refuse"}
            else:
                rule = self.refusal_rule()
                if rule is None:
                    continue
                faults = {"rules": [{k: v for k, v in rule.items() if k != "what"}]}
            with self.lock:
                self.episodes[kind] += 1
            self.put(t, faults)
            stop.wait(self.rng.uniform(REQUEST_TIMEOUT_SEC * 3, 25))
            replaced = self.put(t, {})
            if rule:
                self.spent(t, rule, replaced)
                with self.workload.lock:
                    self.workload.targets.discard(rule["what"])

    def run(self, stop):
        threads = [threading.Thread(target=self.terminal, args=(t, stop)) for t in range(len(self.fleet.ids))]
        for t in threads:
            t.start()
        return threads


def server_state(fleet):
    users = {u["userID"]: u.get("lastName") for u in fleet.db.users.find({"userID": {"$regex": "^" + PREFIX}})}
    return users, fleet.api("GET", "/wiegand/out").json()


def terminal_matches(fleet, t, users, wiegand):
    """None when terminal `t` holds the server's users and Wiegand output settings, else what differs."""
    state = fleet.terminal(t)
    held = {u["userID"]: u.get("lastName") for u in state["users"] if u.get("userID", "").startswith(PREFIX)}
    out = (state.get("policy") or {}).get("wiegandOut") or {}
    diffs = []
    for uid in sorted(set(held) | set(users)):
        if held.get(uid, "absent") != users.get(uid, "absent"):
            diffs.append("%s %s/%s" % (uid, held.get(uid, "absent"), users.get(uid, "absent")))
    for key in ("defaultFacilityCode", "formatID"):
        if out.get(key) != wiegand.get(key):
            diffs.append("wiegand %s %s/%s" % (key, out.get(key), wiegand.get(key)))
    if out.get("recognized", {}).get("appendedByte") != wiegand["recognized"]["appendedByte"]:
        diffs.append("wiegand appendedByte %s/%s" % (out.get("recognized", {}).get("appendedByte"),
                                                   wiegand["recognized"]["appendedByte"]))
    return ", ".join(diffs) or None


def converge(fleet, limit):
    """Seconds until every terminal matched the server (none when some never did) and those left."""
    start = time.monotonic()
    pending = set(range(len(fleet.ids)))
    last = {}
    while True:
        users, wiegand = server_state(fleet)
        for t in sorted(pending):
            last[t] = terminal_matches(fleet, t, users, wiegand)
            if last[t] is None:
                pending.discard(t)
        took = time.monotonic() - start
        if not pending or took > limit:
            return (None if pending else took), {t: last[t] for t in pending}
        time.sleep(0.5)


def change_calls(fleet):
    """Change calls the terminals received, and how many of them repeated one received before."""
    total = repeated = 0
    for t in range(len(fleet.ids)):
        r = requests.get("%s/terminals/%d/requests" % (fleet.control, t), timeout=30).json()
        seen = set()
        for call in r:
            path = call["target"].split("?")[0]
            if not (path == "/v1/users" and call["method"] in ("POST", "PUT", "DELETE")) and \
                    not (path == "/v1/policy/wiegand" and call["method"] == "PUT"):
                continue
            total += 1
            key = (call["method"], call["target"], call.get("body"))
            repeated += key in seen
            seen.add(key)
    return total, repeated


def history(fleet, t, uid, last=6):
    """The last change calls terminal `t` applied that name `uid`, oldest first."""
    r = requests.get("%s/terminals/%d/requests" % (fleet.control, t), timeout=30).json()
    calls = [c for c in r if c["target"].startswith("/v1/users") and
             (uid in c["target"] or uid in (c.get("body") or ""))]
    out = []
    for c in calls[-last:]:
        version = re.search(r'"lastName"\s*:\s*"([^"]*)"', c.get("body") or "")
        out.append("%s%s" % (c["method"], " " + version.group(1) if version else ""))
    return " < ".join(out)


def logged_refusals(server, fleet, refused):
    """How many refused changes a warning names with their terminal."""
    warnings = [line for line in server.log().splitlines() if "\twarn\t" in line]
    found, missing = 0, []
    for t, what in refused:
        names = (fleet.ids[t], fleet.terminals[t]["serialNumber"])
        token = "iegand" if what == "wiegand" else what
        if any(token in line and any(n in line for n in names) for line in warnings):
            found += 1
        else:
            missing.append("%s %s" % (fleet.terminals[t]["serialNumber"], what))
    return found, missing


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("KOVA_BUILD_DIR", "build/test"))
    ap.add_argument("--terminals", type=int, default=50)
    ap.add_argument("--minutes", type=float, default=3.0, help="length of the faults")
    ap.add_argument("--short", action="store_true", help="40 seconds of faults, for a quick check")
    ap.add_argument("--heartbeat", type=int, default=5, help="the server's heartbeat period in seconds")
    ap.add_argument("--workers", type=int, default=6)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--server-log", help="write the server's log to this file")
    args = ap.parse_args()
    harness.BUILD = os.path.abspath(args.build)
    seconds = 40 if args.short else args.minutes * 60
    procs = harness.Processes()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        try:
            db = harness.DevDB(tmp / "db")
            procs.add(db.proc)

            def kova(args_=(), **env):
                e = harness.kova_env(db, tmp, KVA_LOGGER_LEVEL="info", KVA_CRON_INTERVAL_SEC=args.heartbeat,
                                     KVA_DEVICE_REQUEST_TIMEOUT_SEC=REQUEST_TIMEOUT_SEC, **env)
                proc = procs.add(harness.Proc("kova", [harness.program("cmd/kova"), *args_], env=e, cwd=str(tmp)))
                proc.env = e
                proc.wait_for(r"Listening for requests\.\.\.", 120)
                harness.password_changed(db)
                return proc

            f = fl.start_fleet(kova, db, procs, tmp, count=args.terminals, threads=8)
            assert f.sign_in().status_code == 200
            work = Workload(f, args.workers, args.seed)
            work.wiegand()
            for w in range(args.workers):
                for _ in range(USERS_PER_WORKER // 2):
                    work.create(w)
            first, left = converge(f, 60)
            assert first is not None, "terminals differ before any fault: %s" % left
            for t in range(args.terminals):
                requests.delete("%s/terminals/%d/requests" % (f.control, t), timeout=10)

            stop = threading.Event()
            chaos = Chaos(f, work, args.seed)
            threads = work.run(stop) + chaos.run(stop)
            time.sleep(seconds)
            stop.set()
            for t in threads:
                t.join()
            # Faults are over; one more change of each refused user or setting.
            follow = sorted({what for _, what in chaos.refused})
            for what in follow:
                if what == "wiegand":
                    work.wiegand()
                elif what in work.live:
                    work.update(what)
                else:
                    work.create(int(what[len(PREFIX)]), int(what[len(PREFIX) + 1:]))
            period = args.heartbeat
            took, left = converge(f, (TARGET_PERIODS + 7) * period)
            # A change replayed late must not undo a newer one: the fleet holds still.
            time.sleep(2 * period)
            _, drifted = converge(f, 0)
            calls, repeated = change_calls(f)
            found, missing = logged_refusals(f.server, f, chaos.refused)
            histories = {t: history(f, t, diff.split()[0]) for t, diff in {**left, **drifted}.items()}
            if args.server_log:
                Path(args.server_log).write_text(f.server.log())
        finally:
            procs.stop()

    made = sum(work.changes.values())
    print("chaos: %d terminals, %.0f s of faults, heartbeat %d s, terminal time-out %d s, seed %d (build %s)"
          % (args.terminals, seconds, args.heartbeat, REQUEST_TIMEOUT_SEC, args.seed, args.build))
    print("fault episodes       : %s" % ", ".join("%s %d" % kv for kv in chaos.episodes.items()))
    print("changes made         : %d (%s), answered other than 200: %s" % (
        made, ", ".join("%s %d" % kv for kv in work.changes.items()),
        ", ".join("%s %d" % kv for kv in sorted(work.failed.items())) or "none"))
    for key, bodies in sorted(work.bodies.items()):
        for body in bodies:
            print("answer %-13s: %s" % (key, body))
    print("follow-ups of refused: %d" % len(follow))
    print("change calls received: %d, retries (a change received again): %d" % (calls, repeated))
    if took is None:
        print("time to converge     : not within %d s" % ((TARGET_PERIODS + 7) * period))
    else:
        print("time to converge     : %6.1f s = %.1f heartbeat periods (target <= %d)" % (took, took / period,
                                                                                       TARGET_PERIODS))
    for t, diff in sorted({**left, **drifted}.items()):
        print("not converged        : %s (%s): %s" % (f.terminals[t]["serialNumber"], f.ids[t], diff[:300]))
        print("  its last calls for %s: %s" % (diff.split()[0], histories[t]))
    print("refused changes      : %d injected, %d logged as warnings naming terminal and change" % (
        len(chaos.refused), found))
    for m in missing:
        print("refusal not logged   : %s" % m)
    ok = took is not None and took <= TARGET_PERIODS * period and not drifted and not missing
    print("target: all converge : %s" % ("met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
