"""Floods from one client stay bounded and apart: websockets and their events take no thread each, a start that
cannot make a thread ends with a clear error, both listeners accept again after running out of descriptors, and
check-ins that call a silent address back hold none of the threads that serve terminal callbacks."""
import concurrent.futures
import ctypes
import http.client
import json
import os
import resource
import shutil
import socket
import ssl
import tempfile
import threading

import pytest
import requests
import websocket

import fleet
import harness

ADMIN_PASSWORD = "Fl00dAdm1n"
CLONE_NEWUSER = 0x10000000


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count for %d" % pid)


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def counts(server):
    return {"threads": threads(server.p.pid), "descriptors": descriptors(server.p.pid)}


def report(name, **stages):
    print("%s: %s" % (name, ", ".join("%s %s" % (k, v) for k, v in stages.items())))


class SpareUser:
    """A user id no other process runs under, since RLIMIT_NPROC counts every thread of a user and never binds
    root, with a working directory it may write. Outside root the server enters a user namespace of its own
    instead, where only its own threads count."""

    def __init__(self):
        self.uid = 40000 + os.getpid() % 20000
        self.dir = tempfile.mkdtemp(prefix="kova-flood-")
        os.chmod(self.dir, 0o777)

    def limit_threads(self, pid, n):
        """Sets RLIMIT_NPROC of the running process `pid` of this user, from a process of the same user."""
        import subprocess
        as_user = self.preexec() if os.geteuid() == 0 else None
        subprocess.run(["/usr/bin/prlimit", "--pid", str(pid), "--nproc=%d:%d" % (n, n)], preexec_fn=as_user,
                       check=True, timeout=30)

    def preexec(self, nproc=None):
        uid = self.uid

        def run():
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)
            elif ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWUSER) != 0:
                raise OSError(ctypes.get_errno(), "cannot enter a user namespace of its own")
            if nproc:
                resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
        return run


@pytest.fixture
def spare():
    user = SpareUser()
    yield user
    shutil.rmtree(user.dir, ignore_errors=True)


def start(procs, devdb, workdir, preexec=None, ready=True, **overrides):
    env = harness.kova_env(devdb, workdir, KVA_ADMIN_INITIAL_PASSWORD=ADMIN_PASSWORD, **overrides)
    argv = [os.path.abspath(harness.program("cmd/kova")), "-suppressBrowser"]
    proc = procs.add(harness.Proc("kova", argv, env=env, cwd=str(workdir), preexec=preexec))
    proc.env = env
    if ready:
        proc.wait_for(r"Listening for requests\.\.\.", 120)
        harness.password_changed(devdb)
        harness.wait_until(lambda: plain_answers(proc), "the server serves")
    return proc


def sign_in(server):
    s = requests.Session()
    r = s.post("http://127.0.0.1:%s/api/login" % server.env["KVA_PORT"],
               json={"username": "admin", "password": ADMIN_PASSWORD}, timeout=30)
    assert r.status_code == 200, r.text
    return "; ".join("%s=%s" % (c.name, c.value) for c in s.cookies)


def open_socket(server, cookie):
    return websocket.create_connection("ws://127.0.0.1:%s/api/ws" % server.env["KVA_PORT"], cookie=cookie,
                                       timeout=10)


def ends(ws, timeout=10):
    """Whether the server closes the socket within `timeout`."""
    ws.settimeout(timeout)
    try:
        while ws.recv():
            pass
        return True
    except websocket.WebSocketTimeoutException:
        return False
    except (websocket.WebSocketConnectionClosedException, ConnectionError):
        return True


def test_websockets_and_their_events_take_no_thread_each(devdb, procs, spare):
    server = start(procs, devdb, spare.dir, spare.preexec())
    cookies = [sign_in(server) for _ in range(5)]
    before = counts(server)
    # From here the server may start four threads at most: a socket or an event that needed its own would fail.
    limit = before["threads"] + 4
    spare.limit_threads(server.p.pid, limit)

    sessions = [[open_socket(server, cookie) for _ in range(6)] for cookie in cookies]
    during = counts(server)
    for sockets in sessions:
        oldest, kept, newest = sockets[:2], sockets[2:-1], sockets[-1]
        # Events sent on a replaced socket and on the newest are both handled; the answers go to the newest.
        kept[0].send(json.dumps({"eventType": "nothing"}))
        newest.send(json.dumps({"eventType": "nothing"}))
        answers = [json.loads(newest.recv()) for _ in range(2)]
        assert [a["eventType"] for a in answers] == ["errorNotify", "errorNotify"], answers
        assert all(ends(ws) for ws in oldest), "a session keeps its four newest sockets"
        assert not ends(kept[0], timeout=0.2)
    assert server.p.poll() is None, server.log()
    assert threads(server.p.pid) <= limit
    assert "terminate called" not in server.log()

    for ws in sum(sessions, []):
        ws.close()
    harness.wait_until(lambda: descriptors(server.p.pid) <= before["descriptors"], "the sockets are closed")
    after = counts(server)
    report("websockets", before=before, during=during, after=after)


def test_sockets_past_the_bound_are_refused_until_one_ends(kova):
    server = kova(args=["-suppressBrowser"], KVA_ADMIN_INITIAL_PASSWORD=ADMIN_PASSWORD, KVA_WEBSOCKET_MAX_SOCKETS=3)
    harness.wait_until(lambda: plain_answers(server), "the server serves")
    cookies = [sign_in(server) for _ in range(4)]
    sockets = [open_socket(server, cookie) for cookie in cookies[:3]]
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        open_socket(server, cookies[3])
    assert refused.value.status_code == 503
    sockets.pop().close()

    def opens():
        try:
            sockets.append(open_socket(server, cookies[3]))
            return True
        except websocket.WebSocketBadStatusException:
            return False
    harness.wait_until(opens, "a place is free again")
    for ws in sockets:
        ws.close()


def test_a_start_that_cannot_make_a_thread_ends_with_a_clear_error(devdb, procs, spare):
    ended = 0
    for nproc in (1, 3, 40, 80, 95, 110, 130, 150, 170, 400):
        server = start(procs, devdb, spare.dir, spare.preexec(nproc), ready=False)
        harness.wait_until(lambda: server.p.poll() is not None or server.matches(r"Listening for requests\.\.\."),
                           "the start with %d threads ends or serves" % nproc, timeout=120)
        if server.p.poll() is None:
            report("start", threads=nproc, outcome="serves")
            server.stop()
            continue
        server.wait()
        assert server.p.returncode == 1, "%d threads:\n%s" % (nproc, server.log())
        failure = server.matches(r"cannot start .*: Resource temporarily unavailable")
        assert failure, server.log()
        assert "terminate called" not in server.log()
        report("start", threads=nproc, outcome="status 1: " + failure[0].string)
        ended += 1
    assert ended >= 3, "most of these limits stop the start"


def plain_answers(server):
    try:
        return requests.get("http://127.0.0.1:%s/api/version" % server.env["KVA_PORT"], timeout=3).status_code == 200
    except requests.RequestException:
        return False


def secure_answers(server):
    try:
        r = requests.post("https://127.0.0.1:%s/api/callbacks/d1/health" % server.env["KVA_PORTSECURE"], json={},
                          verify=False, timeout=3)
        return r.status_code == 401
    except requests.RequestException:
        return False


def test_both_listeners_accept_again_after_running_out_of_descriptors(kova):
    import urllib3
    urllib3.disable_warnings()
    server = kova(args=["-suppressBrowser"])
    pid = server.p.pid
    # Both listeners serve before the descriptors run out (the sanitizers' type checks need a descriptor of their
    # own the first time they meet a type).
    harness.wait_until(lambda: plain_answers(server) and secure_answers(server), "the listeners serve")
    before = counts(server)
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (before["descriptors"] + 8, hard))
    held = []
    tls = ssl.create_default_context()
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    secure = int(server.env["KVA_PORTSECURE"])

    def handshake(_):
        try:
            return tls.wrap_socket(socket.create_connection(("127.0.0.1", secure), timeout=2))
        except (OSError, ssl.SSLError):
            return None

    for _ in range(3):
        for port in (server.env["KVA_PORT"], server.env["KVA_PORTSECURE"]):
            for _ in range(12):
                held.append(socket.create_connection(("127.0.0.1", int(port)), timeout=5))
        # Handshakes while the server has no descriptor left, side by side: the descriptors are out for seconds,
        # not across the interface watcher's first pass (30 s after the start), whose failure there would be a
        # type the sanitizers meet for the first time.
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            held.extend(s for s in pool.map(handshake, range(6)) if s)
    server.wait_for(r"accepting on :%s failed" % server.env["KVA_PORTSECURE"], 30)
    during = counts(server)
    for s in held:
        s.close()
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
    harness.wait_until(lambda: secure_answers(server), "the HTTPS listener answers again")
    harness.wait_until(lambda: plain_answers(server), "the HTTP listener answers again")
    report("descriptors", before=before, during=during, after=counts(server))


class Silent:
    """A listener that takes connections, reads what they send and never answers; it counts the connections
    taken and those the caller has since closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.ended = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(conn)
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn):
        try:
            while conn.recv(4096):
                pass
        except OSError:
            return
        with self.lock:
            self.ended += 1

    def taken(self):
        with self.lock:
            return len(self.held)

    def closed_by_callers(self):
        with self.lock:
            return self.ended

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.held:
                c.shutdown(socket.SHUT_RDWR)
                c.close()


def check_in(server, source, serial, port):
    """POST "/checkin" from the loopback address `source`; gives the status."""
    tls = ssl.create_default_context()
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", int(server.env["KVA_PORTSECURE"]), source_address=(source, 0),
                                       context=tls, timeout=120)
    body = {"ip": "127.0.0.1", "port": str(port), "serialNumber": serial, "deviceType": "Quarvel",
            "kovaServerIP": "127.0.0.1"}
    conn.request("POST", "/checkin", body=json.dumps(body), headers={"Content-Type": "application/json"})
    status = conn.getresponse().status
    conn.close()
    return status


def test_check_ins_calling_a_silent_address_hold_no_callback_thread(kova, devdb, procs, tmp_path):
    import urllib3
    urllib3.disable_warnings()
    _, ca, _ = fleet.start_sims(procs, tmp_path, 1)  # for an authority the calls to terminals trust
    server = kova(args=["-suppressBrowser"], KVA_DEVICE_REQUEST_TIMEOUT_SEC=60,
                  KVA_TRUSTED_CA_CERT_FILE=str(ca / "ca.pem"))
    harness.wait_until(lambda: plain_answers(server) and secure_answers(server), "the listeners serve")
    silent = Silent()
    before = counts(server)
    finished = []
    lock = threading.Lock()

    def flood(i):
        status = check_in(server, "127.0.0.%d" % (10 + i // 2), "junk-%d" % i, silent.port)
        with lock:
            finished.append(status)

    floods = [threading.Thread(target=flood, args=(i,), daemon=True) for i in range(80)]
    for t in floods:
        t.start()
    harness.wait_until(lambda: silent.taken() >= 8, "check-ins call the silent address", timeout=60)
    # A terminal callback is answered while every one of those check-ins still waits on its peer.
    callback = requests.post("https://127.0.0.1:%s/api/callbacks/d1/health" % server.env["KVA_PORTSECURE"], json={},
                             verify=False, timeout=120)
    assert callback.status_code == 401
    assert silent.closed_by_callers() == 0, "the callback was answered only once check-ins had given up"
    during = counts(server)
    silent.close()
    for t in floods:
        t.join(120)
    assert len(finished) == 80 and set(finished) <= {500, 429}, finished

    # From one address, new records that never pass their challenge are bounded; nothing of the refused is stored.
    statuses = [check_in(server, "127.0.0.200", "stray-%d" % i, silent.port) for i in range(12)]
    assert statuses == [500] * 8 + [429] * 4, statuses
    db = devdb.client()["kva"]
    assert db.devices.count_documents({"serialNumber": {"$regex": "^stray-"}}) == 8
    # What stays open is the few idle call handles kept for the one address called, not one per check-in.
    after = counts(server)
    assert after["descriptors"] <= before["descriptors"] + 32, after
    report("check-ins", before=before, during=during, after=after)
