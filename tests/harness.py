"""Processes for end-to-end tests: devdb, the kova server and simulated terminals, each on loopback."""
import fcntl
import os
import random
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

BUILD = os.environ.get("KOVA_BUILD_DIR", "build/test")
DB_USER = "admin"
DB_PASSWORD = "E2eDbPass7"


def program(*candidates):
    for c in candidates:
        path = os.path.join(BUILD, c)
        if os.access(path, os.X_OK):
            return path
    raise FileNotFoundError("none of %s under %s" % (candidates, BUILD))


def wait_until(check, what="the condition", timeout=30):
    """Polls `check` until it gives something true and gives that; `timeout` only guards against a hang."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "kova-e2e-ports-%d" % os.getuid())
_held_ports = []  # lock files kept open while this process lives


def _ephemeral_floor():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port):
    for host in ("127.0.0.1", "0.0.0.0"):
        with socket.socket() as s:
            try:
                s.bind((host, port))
            except OSError:
                return False
    return True


def free_port():
    """A port no other test process holds and the system never hands out on its own.

    Ports are taken below the ephemeral range, so no socket bound to port 0 or connecting out can
    take one between now and the server's bind, and each is locked for the life of this process."""
    os.makedirs(_PORT_LOCKS, exist_ok=True)
    floor = _ephemeral_floor()
    for _ in range(1000):
        port = random.randrange(max(1024, floor - 12000), floor)
        f = open(os.path.join(_PORT_LOCKS, str(port)), "w")
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            f.close()
            continue
        if _bindable(port):
            _held_ports.append(f)
            return port
        f.close()
    raise RuntimeError("no free port below %d" % floor)


class Proc:
    """A child process whose standard output and error are kept in one log, line by line."""

    def __init__(self, name, argv, env=None, cwd=None, preexec=None):
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.p = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, errors="replace", preexec_fn=preexec)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.p.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def log(self):
        with self.cond:
            return "\n".join(self.lines)

    def wait_for(self, pattern, timeout=60):
        """The first match of `pattern` in the log; fails when the process ends or time runs out."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    m = rx.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.p.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError("%s: no line matching %r\n%s" % (self.name, pattern, "\n".join(self.lines)))
                self.cond.wait(min(left, 0.2))

    def matches(self, pattern):
        """Every match of `pattern` in the log, in order."""
        rx = re.compile(pattern)
        with self.cond:
            return [m for m in map(rx.search, self.lines) if m]

    def wait_count(self, pattern, n, timeout=60):
        """Waits until `pattern` has matched `n` lines; gives the matches."""
        deadline = time.monotonic() + timeout
        while len(self.matches(pattern)) < n:
            if time.monotonic() > deadline or self.p.poll() is not None:
                raise AssertionError("%s: fewer than %d lines matching %r\n%s" % (self.name, n, pattern, self.log()))
            time.sleep(0.1)
        return self.matches(pattern)

    def count(self, text):
        with self.cond:
            return sum(text in line for line in self.lines)

    def signal(self, sig):
        if self.p.poll() is None:
            self.p.send_signal(sig)

    def wait(self, timeout=60):
        rc = self.p.wait(timeout)
        self.reader.join(10)
        return rc

    def stop(self, timeout=30):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.reader.join(10)


class Processes:
    """Started processes, stopped in reverse order."""

    def __init__(self):
        self.all = []

    def add(self, proc):
        self.all.append(proc)
        return proc

    def stop(self):
        for p in reversed(self.all):
            p.stop()


class DevDB:
    def __init__(self, dbpath):
        self.proc = Proc("devdb", [program("tools/devdb/kova-devdb"), "--bind", "127.0.0.1", "--port", "0",
                                   "--dbpath", str(dbpath), "--root-user", DB_USER, "--root-password", DB_PASSWORD,
                                   "--ttl-monitor-sec", "1", "--scram-iterations", "4096"])
        m = self.proc.wait_for(r"listening on ([\d.]+):(\d+)", 30)
        self.host, self.port = m.group(1), int(m.group(2))
        self.uri = "mongodb://%s:%d/?replicaSet=rs0&authSource=admin" % (self.host, self.port)

    def client(self):
        import pymongo
        uri = "mongodb://%s:%s@%s:%d/?replicaSet=rs0&authSource=admin" % (DB_USER, DB_PASSWORD, self.host, self.port)
        return pymongo.MongoClient(uri, serverSelectionTimeoutMS=20000)


def password_changed(db, login="admin"):
    """Marks the administrator as having changed the initial password, as he does at first."""
    db.client()["kva"].users.update_many({"login": login}, {"$set": {"isPasswordChangeRequired": False}})


def session_digest(cookie):
    """What the server stores of a session cookie (and of a reset token)."""
    import hashlib
    return hashlib.sha256(cookie.encode()).hexdigest()


def kova_env(db, workdir, **overrides):
    """The environment of a server on free loopback ports over `db`, with no browser opener."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KVA_")}
    env.update({
        "PATH": "/usr/bin:/bin",
        "KVA_PORT": str(free_port()),
        "KVA_PORTSECURE": str(free_port()),
        "KVA_DB_CONNECTION_STRING": db.uri,
        "KVA_DB_PROD_USERNAME": DB_USER,
        "KVA_DB_PROD_PASSWORD": DB_PASSWORD,
        "KVA_DB_REPLICA_USERNAME": DB_USER,
        "KVA_DB_REPLICA_PASSWORD": DB_PASSWORD,
        "KVA_DB_SERVER_SELECTION_TIMEOUT_SEC": "10",
        "KVA_KEYRING_FILE": os.path.join(str(workdir), "credentials.json"),
        "KVA_BCRYPT_ROUNDS": "4",
        "KVA_LOGGER_LEVEL": "debug",
        "ASAN_OPTIONS": "detect_leaks=0",
        # The driver's shared-memory counters collide with segments that killed servers left behind
        # and then warn on standard output before main; they serve nothing here.
        "MONGOC_DISABLE_SHM": "1",
    })
    env.update({k: str(v) for k, v in overrides.items()})
    return env


class TerminalSim:
    """Simulated terminals; their authority is written to `ca_dir` for the server's TrustedCACertFile."""

    def __init__(self, count, server, ca_dir, *extra):
        self.ca_file = os.path.join(str(ca_dir), "ca.pem")
        self.proc = Proc("terminal-sim", [program("tools/terminal-sim/cmd/kova-terminal-sim", "tools/terminal-sim/kova-terminal-sim"),
                                          "--count", str(count), "--host", "127.0.0.1", "--server", server,
                                          "--ca-out", str(ca_dir), "--no-verify-host", *extra])
        import json
        lines = self.proc.wait_count(r'^\{"id":', count, 60)
        self.terminals = [json.loads(m.string) for m in lines]
        self.control = "http://" + self.terminals[0]["control"]

    def url(self, t, path=""):
        return "%s/terminals/%s%s" % (self.control, t, path)

    def state(self, t):
        import requests
        return requests.get(self.url(t), timeout=10).json()

    def callback(self, t, name, body=None):
        import requests
        return requests.post(self.url(t, "/callbacks/" + name), json=body or {}, timeout=30).json()

    def faults(self, t, faults=None):
        import requests
        if faults is None:
            requests.delete(self.url(t, "/faults"), timeout=10).raise_for_status()
        else:
            requests.put(self.url(t, "/faults"), json=faults, timeout=10).raise_for_status()

    def requests(self, t):
        import requests
        return requests.get(self.url(t, "/requests"), timeout=10).json()
