"""Storage under a running server: the replica mirror recovers when devdb drops its change history."""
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
