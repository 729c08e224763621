"""A terminal's own Wiegand setting, and the site's Wiegand output settings pushed to every activated
terminal (queued for an offline one), against devdb, the server and simulated terminals."""
import json

import pytest
import requests

import fleet as fl

BAD_FIELDS = "One or more fields contain incorrect data. Please, check and try again"
IN_USE = "Format can't be deleted because it is currently in use"


@pytest.fixture
def fleet(kova, devdb, procs, tmp_path):
    f = fl.start_fleet(kova, devdb, procs, tmp_path, count=3)
    assert f.sign_in().status_code == 200
    return f


def audits(fleet, action):
    return list(fleet.db.auditLogs.find({"auditAction": action}).sort("createdAt", 1))


def details(entry, side):
    return (entry.get("details") or {}).get(side) or {}


def policy_pushes(fleet, index):
    r = requests.get("%s/terminals/%d/requests" % (fleet.control, index), timeout=10)
    return [q for q in r.json() if q["method"] == "PUT" and q["target"] == "/v1/policy/wiegand"]


def formats(fleet):
    """The stored input formats in storage order, as (id, name)."""
    return [(f["_id"], f["name"]) for f in fleet.db.wiegandInSettings.find()]


def test_a_terminals_own_wiegand_setting(fleet):
    stored = formats(fleet)
    path = "/devices/%s/config/wiegand" % fleet.ids[0]
    body = {"enableWiegandIn": True, "wiegandInFormatIDs": [stored[2][0], "gone-format", stored[0][0]],
            "wiegandInIgnoreFacilityCode": True, "enableWiegandOut": True,
            "wiegandOutPulseWidthInterval": "40us/2000us"}
    r = fleet.api("PUT", path, json=body)
    assert r.status_code == 200, r.text
    assert r.json() == body
    assert fleet.terminal(0)["config"]["deviceWiegandSetting"] == body, "ids go to the terminal as given"
    [entry] = audits(fleet, "modify_device")
    assert entry["result"] == "success" and entry["deviceInfo"]["id"] == fleet.ids[0]
    assert details(entry, "currentValue")["wiegandInFormatNames"] == [stored[0][1], stored[2][1]], \
        "the audit names the stored formats in storage order"
    assert details(entry, "oldValue")["wiegandInFormatNames"] == []

    # Every key is written: one left out turns its switch off.
    r = fleet.api("PUT", path, json={"enableWiegandIn": True})
    assert r.status_code == 200, r.text
    sent = r.json()
    assert sent["enableWiegandIn"] and not sent["enableWiegandOut"] and not sent["wiegandInIgnoreFacilityCode"]
    assert sent["wiegandOutPulseWidthInterval"] == "" and not sent["wiegandInFormatIDs"]
    on_terminal = fleet.terminal(0)["config"]["deviceWiegandSetting"]
    assert not on_terminal["enableWiegandOut"] and not on_terminal["wiegandInFormatIDs"]
    assert details(audits(fleet, "modify_device")[-1], "oldValue")["wiegandInFormatNames"] == \
        [stored[0][1], stored[2][1]]

    # Refused bodies leave no audit entry.
    before = len(audits(fleet, "modify_device"))
    for bad in ({"wiegandOutPulseWidthInterval": "10us/10us"}, {"enableWiegandIn": "yes"}, "{"):
        r = fleet.api("PUT", path, **({"data": bad} if isinstance(bad, str) else {"json": bad}))
        assert r.status_code == 400, (bad, r.text)
    assert r.json()["message"] != BAD_FIELDS, "an undecodable body is not a validation finding"
    assert fleet.api("PUT", path, json={"wiegandOutPulseWidthInterval": "1us"}).json()["message"] == BAD_FIELDS
    assert fleet.api("PUT", path, json={"wiegandOutPulseWidthInterval": "100us/1000us"}).status_code == 200
    assert len(audits(fleet, "modify_device")) == before + 1

    # Unknown, offline, garbled and silent terminals.
    r = fleet.api("PUT", "/devices/nosuchdevice0000000/config/wiegand", json=body)
    assert r.status_code == 404 and r.json()["message"] == "No such device"
    unknown = audits(fleet, "modify_device")[-1]
    assert unknown["result"] == "failed" and not (unknown.get("deviceInfo") or {}).get("id")

    fleet.offline(1)
    r = fleet.api("PUT", "/devices/%s/config/wiegand" % fleet.ids[1], json=body)
    assert r.status_code == 400 and r.json()["message"] == "Device is offline"
    offline = audits(fleet, "modify_device")[-1]
    assert offline["result"] == "failed" and offline["deviceInfo"]["id"] == fleet.ids[1]

    fleet.faults(0, {"rules": [{"path": "/v1/config/wiegand", "method": "GET", "body": "not json"}]})
    assert fleet.api("PUT", path, json=body).status_code == 500
    assert audits(fleet, "modify_device")[-1]["result"] == "failed"
    assert fleet.terminal(0)["config"]["deviceWiegandSetting"]["wiegandOutPulseWidthInterval"] == "100us/1000us", \
        "nothing is sent after an answer that cannot be read"

    # A terminal that does not take the setting (silent, restarting or refusing) fails the change.
    for faults in ({"offline": "refuse"}, {"rules": [{"path": "/v1/config/wiegand", "method": "PUT", "status": 503}]},
                   {"rules": [{"path": "/v1/config/wiegand", "method": "PUT", "status": 400}]},
                   {"rules": [{"path": "/v1/config/wiegand", "method": "PUT", "result": 42}]}):
        fleet.faults(0, faults)
        r = fleet.api("PUT", path, json=body)
        assert r.status_code == 500 and r.json()["message"] == "Device does not respond", (faults, r.text)
        assert audits(fleet, "modify_device")[-1]["result"] == "failed", faults


def test_wiegand_output_settings_reach_every_activated_terminal(fleet):
    fleet.offline(2)
    stored = formats(fleet)
    r = fleet.api("GET", "/wiegand/out")
    assert r.status_code == 200, r.text
    current = r.json()
    assert current["formatID"] == fleet.db.systemSettings.find_one()["wiegandOutSettings"]["formatId"]
    assert set(current) == {"formatID", "defaultFacilityCode", "recognized", "notIdentified", "notVerified",
                            "cardNotFound", "egressRex", "allowAccess"}
    old_name = dict(stored)[current["formatID"]]
    new_id, new_name = next(f for f in stored if f[0] != current["formatID"])

    change = {**current, "formatID": new_id, "recognized": {**current["recognized"], "appendedByte": 7}}
    r = fleet.api("PUT", "/wiegand/out", json=change)
    assert r.status_code == 200 and r.text == "", r.text
    assert fleet.api("GET", "/wiegand/out").json() == change
    for t in (0, 1):
        policy = fleet.terminal(t)["policy"]
        assert policy["wiegandOut"]["formatID"] == new_id
        assert policy["wiegandOut"]["recognized"]["appendedByte"] == 7
        assert [f["id"] for f in policy["wiegandFormats"]] == [f[0] for f in stored]
    assert policy_pushes(fleet, 2) == []
    [queued] = fleet.queued(2)
    assert queued["event"]["type"] == 4
    queued_out = json.loads(bytes(queued["event"]["payload"]))["wiegandOut"]
    assert queued_out["formatID"] == new_id and queued_out["recognized"]["appendedByte"] == 7
    assert fleet.queued(0) == [] and fleet.queued(1) == []

    entry = audits(fleet, "modify_wiegand_out")[-1]
    assert entry["result"] == "success" and not (entry.get("deviceInfo") or {}).get("id")
    assert (details(entry, "oldValue")["formatName"], details(entry, "currentValue")["formatName"]) == \
        (old_name, new_name)
    assert "formatID" not in details(entry, "currentValue"), "the format is shown by name only"
    assert details(entry, "currentValue")["recognized"]["appendedByte"] == 7

    # The same settings again: stored, nothing sent, nothing queued.
    pushes = len(policy_pushes(fleet, 0))
    assert fleet.api("PUT", "/wiegand/out", json=change).status_code == 200
    assert len(policy_pushes(fleet, 0)) == pushes and len(fleet.queued(2)) == 1

    # Keys left out become empty; a null default facility code is left out of the policy.
    partial = {k: v for k, v in change.items() if k != "notVerified"}
    partial["defaultFacilityCode"] = None
    assert fleet.api("PUT", "/wiegand/out", json=partial).status_code == 200
    now = fleet.api("GET", "/wiegand/out").json()
    assert now["defaultFacilityCode"] is None and now["notVerified"] == {"action": "", "appendedByte": 0}
    assert "defaultFacilityCode" not in fleet.terminal(0)["policy"]["wiegandOut"]
    assert len(fleet.queued(2)) == 2

    # The output format cannot be deleted while it is selected.
    r = fleet.api("DELETE", "/wiegand/in/" + new_id)
    assert r.status_code == 400 and r.json()["message"] == IN_USE

    # Refusals: 400 for the body, 500 for an unknown format or a missing settings document.
    failed_before = len([a for a in audits(fleet, "modify_wiegand_out") if a["result"] == "failed"])
    for bad in ({**change, "defaultFacilityCode": 1000000000000000},
                {**change, "egressRex": {"cardID": 1000000000000000}},
                {**change, "recognized": {"appendedByte": 256}}, "{"):
        r = fleet.api("PUT", "/wiegand/out", **({"data": bad} if isinstance(bad, str) else {"json": bad}))
        assert r.status_code == 400, (bad, r.text)
    r = fleet.api("PUT", "/wiegand/out", json={**change, "formatID": "nosuchformat0000000"})
    assert r.status_code == 500 and r.json()["message"] == "No such wiegand format"
    assert fleet.api("GET", "/wiegand/out").json()["formatID"] == new_id
    settings = fleet.db.systemSettings.find_one()
    fleet.db.systemSettings.delete_many({})
    assert fleet.api("GET", "/wiegand/out").status_code == 500
    assert fleet.api("PUT", "/wiegand/out", json=change).status_code == 500
    fleet.db.systemSettings.insert_one(settings)
    results = [a["result"] for a in audits(fleet, "modify_wiegand_out")]
    assert results.count("failed") == failed_before + 6
