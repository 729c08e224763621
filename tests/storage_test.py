"""Storage under a running server: the replica mirror recovers when devdb drops its change history; an
outage is answered soon and holds up nothing that needs no database."""
import threading
import time


def wait_until(check, timeout=30):
    until = time.time() + timeout
    while time.time() < until:
        if check():
            return True
        time.sleep(0.1)
    return check()


def ids(collection):
    return sorted(str(d["_id"]) for d in collection.find({}, {"_id": 1}))


def test_mirror_resynchronises_when_devdb_drops_its_history(kova, devdb):
    server = kova(args=["-suppressBrowser"])
    server.wait_for(r"\[ChangeStream\] collection: \{ users \} watch run", 60)
    client = devdb.client()
    prod, replica = client["kva"], client["kva_replica"]
    prod.users.insert_one({"_id": "u-1", "userID": "e2e-1", "firstName": "Ann"})
    assert wait_until(lambda: replica.users.find_one({"_id": "u-1"}) is not None)

    # What the replica misses while the mirror cannot follow, then the history runs out.
    replica.users.delete_one({"_id": "u-1"})
    replica.users.insert_one({"_id": "stale", "firstName": "Zed"})
    client.admin.command("devdbDropChangeHistory")
    prod.users.insert_one({"_id": "u-2", "userID": "e2e-2", "firstName": "Bea"})

    assert wait_until(lambda: ids(replica.users) == ids(prod.users)), (ids(prod.users), ids(replica.users))
    assert "stale" not in ids(replica.users)
    assert wait_until(lambda: ids(replica.systemSettings) == ids(prod.systemSettings))
    assert server.matches(r"\[ChangeStream\] collection: \{ users \}, resume point lost")

    prod.users.update_one({"_id": "u-2"}, {"$set": {"firstName": "Cy"}})
    assert wait_until(lambda: (replica.users.find_one({"_id": "u-2"}) or {}).get("firstName") == "Cy")


def test_an_outage_is_answered_soon_and_spares_what_needs_no_database(kova, devdb):
    import concurrent.futures
    import requests
    # The driver alone would wait ten minutes for a server; the connection time-out bounds a call.
    server = kova(args=["-suppressBrowser"], KVA_DB_CONNECTION_TIMEOUT_SEC="10",
                  KVA_DB_SERVER_SELECTION_TIMEOUT_SEC="600")
    base = "http://127.0.0.1:%s" % server.env["KVA_PORT"]
    admin = requests.Session()
    assert admin.post(base + "/api/login", json={"username": "admin", "password": "qelvo"},
                      timeout=30).status_code == 200
    devdb.proc.stop()
    server.wait_for(r"\[KVA DB\] database connection lost", 60)

    finished = []
    lock = threading.Lock()

    def call(kind, method, path, **kw):
        # A guard against hanging, far below the driver's own time-out; not a latency bound.
        r = requests.request(method, base + path, timeout=120, **kw)
        with lock:
            finished.append(kind)
        return kind, r

    with concurrent.futures.ThreadPoolExecutor(140) as pool:
        # More than the handler threads, each waiting on the database; three sign-ins besides
        # (fewer than one address may have checked at once).
        waiting = [pool.submit(call, "db", "GET", "/api/users/self", cookies=admin.cookies) for _ in range(100)]
        waiting += [pool.submit(call, "db", "POST", "/api/login", json={"username": "admin", "password": "x"})
                    for _ in range(3)]
        free = [pool.submit(call, "free", "GET", path) for path in ["/api/version", "/", "/index.html"] * 5]
        answers = [f.result() for f in waiting + free]
    # Every request that needs no database is answered before the first one that does.
    assert finished[:len(free)] == ["free"] * len(free), finished
    for kind, r in answers:
        assert r.status_code == (200 if kind == "free" else 500), r.text
    logins = {r.text for kind, r in answers if kind == "db" and r.request.method == "POST"}
    assert logins == {'{"message":"Internal error"}'}, logins
    assert server.p.poll() is None
