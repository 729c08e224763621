"""Wiegand input formats: the list, reads, changes pushed to the terminals, and the deletion rules."""
from pairing_test import check_in, prod, site  # noqa: F401 (site is a fixture)

FORMAT = {"name": "Site 30", "totalBits": 30, "cardIDStart": 9, "cardIDLen": 16, "facilityCodeStart": 1,
          "facilityCodeLen": 8, "parityChecks": [{"parityType": "even", "parityBit": 0, "parityStart": 1,
                                                   "parityEnd": 14, "parityMask": 8191}]}


def audits(devdb, action):
    return list(prod(devdb)["auditLogs"].find({"auditAction": action}).sort("createdAt", 1))


def resource_id(entry):
    return (entry.get("wiegandInInfo") or {}).get("id")


def policy_pushes(sim, t=0):
    return [r for r in sim.requests(t) if r["method"] == "PUT" and r["target"].startswith("/v1/policy/wiegand")]


def test_wiegand_formats(site, devdb):
    server, sim, browser = site(count=1)
    device_id = check_in(sim, 0)[1]["id"]
    assert browser.post("/api/devices/activate/" + device_id).status_code == 200
    http = browser.http

    # Refused bodies: 400, audited as failed with an empty format.
    for bad in ({**FORMAT, "totalBits": 0}, {**FORMAT, "totalBits": 65}, {"name": "no bits"},
                {**FORMAT, "parityChecks": [{"parityType": "mark"}]}, {**FORMAT, "name": ""}):
        r = http.post(browser.base + "/api/wiegand/in", json=bad)
        assert r.status_code == 400, (bad, r.text)
    assert http.post(browser.base + "/api/wiegand/in", data="{").status_code == 400
    assert [a["result"] for a in audits(devdb, "add_wiegand_in")] == ["failed"] * 6

    sim_pushes = len(policy_pushes(sim))
    r = http.post(browser.base + "/api/wiegand/in", json=FORMAT)
    assert r.status_code == 200, r.text
    fid = r.json()["id"]
    assert len(fid) == 20
    assert len(policy_pushes(sim)) == sim_pushes + 1
    assert "Site 30" in [f.get("name") for f in sim.state(0)["policy"]["wiegandFormats"]]
    added = audits(devdb, "add_wiegand_in")[-1]
    assert added["result"] == "success" and resource_id(added) == fid

    # The list: every format on one page by default, then paged.
    stored = prod(devdb)["wiegandInSettings"].count_documents({})
    page = http.get(browser.base + "/api/wiegand/in").json()
    assert (page["page"], page["size"], page["itemsCount"], page["pagesCount"]) == (1, 9999, stored, 1)
    assert {"id": fid, "name": "Site 30"} in page["items"]
    paged = http.get(browser.base + "/api/wiegand/in?page=2&size=%d" % (stored - 1)).json()
    assert len(paged["items"]) == 1 and paged["pagesCount"] == 2
    for query in ("page=-1", "size=-1", "page=x"):
        assert http.get(browser.base + "/api/wiegand/in?" + query).status_code == 400, query

    one = http.get(browser.base + "/api/wiegand/in/" + fid)
    assert one.status_code == 200
    got = one.json()
    assert {k: got[k] for k in FORMAT} == FORMAT and got["id"] == fid and got["createdAt"]
    missing = http.get(browser.base + "/api/wiegand/in/nosuchformat0000000")
    assert missing.status_code == 404 and missing.json()["message"] == "No such wiegand format"

    # Updates: an unknown id is 400; the same body stores again without a push; a change pushes.
    r = http.put(browser.base + "/api/wiegand/in/nosuchformat0000000", json=FORMAT)
    assert r.status_code == 400 and r.json()["message"] == "No such wiegand format"
    failed = audits(devdb, "modify_wiegand_in")[-1]
    assert failed["result"] == "failed" and not resource_id(failed)
    before = len(policy_pushes(sim))
    assert http.put(browser.base + "/api/wiegand/in/" + fid, json=FORMAT).status_code == 200
    assert len(policy_pushes(sim)) == before
    changed = {k: v for k, v in FORMAT.items() if k != "parityChecks"}
    assert http.put(browser.base + "/api/wiegand/in/" + fid, json=changed).status_code == 200
    assert len(policy_pushes(sim)) == before + 1
    assert http.get(browser.base + "/api/wiegand/in/" + fid).json()["parityChecks"] in (None, [])
    assert [a["result"] for a in audits(devdb, "modify_wiegand_in")] == ["failed", "success", "success"]

    # Deletion refused while a card, the terminal or an offline terminal holds it back.
    assert http.delete(browser.base + "/api/wiegand/in/nosuchformat0000000").status_code == 404
    db = prod(devdb)
    db["users"].insert_one({"_id": "cardholder0000000001", "firstName": "Ona", "cards": [{"formatid": fid}]})
    r = http.delete(browser.base + "/api/wiegand/in/" + fid)
    assert r.status_code == 400 and r.json()["message"] == "Format can't be deleted because it is currently in use"
    db["users"].delete_one({"_id": "cardholder0000000001"})

    db["devices"].update_one({"_id": device_id}, {"$set": {"availability": "Offline"}})
    r = http.delete(browser.base + "/api/wiegand/in/" + fid)
    assert r.status_code == 400 and r.json()["message"] == "Device is offline"
    db["devices"].update_one({"_id": device_id}, {"$set": {"availability": "Online"}})

    out_format = db["systemSettings"].find_one()["wiegandOutSettings"]["formatId"]
    if out_format:
        assert http.delete(browser.base + "/api/wiegand/in/" + out_format).status_code == 400

    r = http.delete(browser.base + "/api/wiegand/in/" + fid)
    assert r.status_code == 200, r.text
    assert r.text == ""
    assert db["wiegandInSettings"].count_documents({"_id": fid}) == 0
    assert "Site 30" not in [f.get("name") for f in sim.state(0)["policy"]["wiegandFormats"]]
    deleted = audits(devdb, "delete_wiegand_in")
    assert [a["result"] for a in deleted[:4]] == ["failed"] * 4 and deleted[-1]["result"] == "success"
    assert not resource_id(deleted[0]) and resource_id(deleted[1]) == fid

    # The output default, and 500 once the settings document is gone.
    default = http.get(browser.base + "/api/wiegand/out/default")
    assert default.status_code == 200 and set(default.json()) == {"formatID", "defaultFacilityCode"}
    settings = db["systemSettings"].find_one()
    db["systemSettings"].delete_many({})
    assert http.get(browser.base + "/api/wiegand/out/default").status_code == 500
    assert http.delete(browser.base + "/api/wiegand/in/" + page["items"][0]["id"]).status_code == 500
    db["systemSettings"].insert_one(settings)
    assert http.get(browser.base + "/api/wiegand/in/x(").status_code == 404
