"""Creating 1,000 users one request at a time with 1 and with 20 activated simulated terminals.

Run from the repository root: /usr/bin/python3 bench/users/users_bench.py [--build build/release] [--users 1000]
Prints the time of each run, the terminal calls per second and the ratio against its target: with 20
terminals a run takes at most 1.5 times as long as with one.
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))

TARGET = 1.5


def run(terminals, users):
    import harness
    import fleet as fl
    procs = harness.Processes()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        try:
            db = harness.DevDB(tmp / "db")
            procs.add(db.proc)

            def kova(args=(), **env):
                e = harness.kova_env(db, tmp, KVA_LOGGER_LEVEL="info", **env)
                proc = procs.add(harness.Proc("kova", [harness.program("cmd/kova"), *args], env=e, cwd=str(tmp)))
                proc.env = e
                proc.wait_for(r"Listening for requests\.\.\.", 120)
                harness.password_changed(db)
                return proc

            f = fl.start_fleet(kova, db, procs, tmp, count=terminals, threads=max(4, terminals))
            assert f.sign_in().status_code == 200
            start = time.monotonic()
            for i in range(users):
                r = f.api("POST", "/users", json={"userID": "u%05d" % i, "firstName": "Bench"})
                assert r.status_code == 200, r.text
            took = time.monotonic() - start
            calls = sum(f.terminal(t)["counters"]["requests"] for t in range(terminals))
            assert all(len(f.terminal_users(t)) == users for t in range(terminals))
            return took, calls
        finally:
            procs.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("KOVA_BUILD_DIR", "build/test"))
    ap.add_argument("--users", type=int, default=1000)
    args = ap.parse_args()
    os.environ["KOVA_BUILD_DIR"] = args.build
    one, one_calls = run(1, args.users)
    twenty, twenty_calls = run(20, args.users)
    print("users created one request at a time: %d (build %s)" % (args.users, args.build))
    print(" 1 terminal : %7.2f s  %8.0f terminal calls/s" % (one, one_calls / one))
    print("20 terminals: %7.2f s  %8.0f terminal calls/s" % (twenty, twenty_calls / twenty))
    ratio = twenty / one
    print("ratio 20/1  : %7.2f    target <= %.1f  %s" % (ratio, TARGET, "met" if ratio <= TARGET else "NOT met"))


if __name__ == "__main__":
    main()
