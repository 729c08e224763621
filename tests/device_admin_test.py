"""Terminal administration end to end: opening a terminal with its live configuration and template
link, linking, renaming, deleting, rebooting and locating, against devdb, the server and simulated
terminals, with the audit entry of every change."""
import datetime
import json

import pytest
import requests

import harness
import fleet as fl

NO_DEVICE = "No such device"
NO_DEVICES = "No such devices"
NO_TEMPLATE = "No such named configuration"
OFFLINE = "Device is offline"
SILENT = "Device does not respond"
BAD_FIELDS = "One or more fields contain incorrect data. Please, check and try again"
PARTLY_DELETED = "Some devices are not deleted"


@pytest.fixture
def fleet(kova, devdb, procs, tmp_path):
    f = fl.start_fleet(kova, devdb, procs, tmp_path, count=3)
    assert f.sign_in().status_code == 200
    return f


def audits(f, action):
    return list(f.db.auditLogs.find({"auditAction": action}).sort("createdAt", 1))


def device_of(entry):
    return (entry.get("deviceInfo") or {}).get("id") or None


def sim_requests(f, index):
    """The requests terminal `index` received."""
    return requests.get("%s/terminals/%d/requests" % (f.control, index), timeout=10).json()


def requests_to(f, index, target):
    return [r for r in sim_requests(f, index) if r["target"] == target]


def sim_template(name, **changes):
    """A stored template that a freshly started simulated terminal runs, with `changes` laid over."""
    doc = {"_id": "tpl" + name.ljust(17, "0")[:17], "name": name,
           "display": {"displayBrightness": 80}, "volume": {"soundVolume": 50}, "language": {"language": "en"},
           "fakeEyeDetection": {"fakeEyeDetection": True},
           "dateTime": {"timezone": "UTC", "automaticDateTime": True, "ntp": "pool.ntp.org", "dateFormat": 0},
           "wiegandConfig": {"enableWiegandIn": False, "wiegandInFormatIDs": [], "wiegandInIgnoreFacilityCode": False,
                             "enableWiegandOut": False, "wiegandOutPulseWidthInterval": ""}}
    for key, value in changes.items():
        doc[key] = {**doc[key], **value}
    return doc


def test_open_a_terminal_and_its_template_link(fleet):
    f = fleet
    a = f.ids[0]
    running = f.terminal(0)["config"]

    opened = f.api("GET", "/devices/" + a)
    assert opened.status_code == 200, opened.text
    got = opened.json()
    assert got["id"] == a and got["status"] == "Activated" and got["availability"] == "Online"
    assert got["namedConfig"] is None
    for key in ("language", "displayBrightness", "soundVolume", "fakeEyeDetection", "dhcp", "ipAddress", "timezone",
                "ntp", "kernelVersion", "macAddress", "hardwareVersion", "androidVersion", "softwareVersion"):
        assert got[key] == running[key], key
    for key in ("enableWiegandIn", "wiegandInFormatIDs", "wiegandOutPulseWidthInterval"):
        assert (got[key] or []) == (running["deviceWiegandSetting"][key] or []), key
    assert got["ip"] == f.terminals[0]["address"]
    assert "apiKey" not in got and f.db.devices.find_one({"_id": a})["apiKey"] not in opened.text
    stored = f.db.devices.find_one({"_id": a})
    assert (stored["hardwareVersion"], stored["androidVersion"]) == (running["hardwareVersion"],
                                                                     running["androidVersion"])

    # Linking: the record carries the template's id and name; the terminal is not contacted.
    f.db.deviceConfigTemplates.insert_many([sim_template("same"), sim_template("other ntp", dateTime={"ntp": "t.example"})])
    same, other = "tplsame0000000000000", "tplother ntp00000000"
    seen = len(sim_requests(f, 0))
    linked = f.api("PUT", "/devices/" + a, json={"namedConfigId": same})
    assert linked.status_code == 200 and linked.text == ""
    assert f.db.devices.find_one({"_id": a})["namedConfig"] == {"_id": same, "name": "same"}
    assert len(sim_requests(f, 0)) == seen
    entry = audits(f, "modify_device")[-1]
    assert entry["result"] == "success" and device_of(entry) == a
    assert entry["details"]["currentValue"]["namedConfig"] == {"id": same, "name": "same"}
    assert entry["details"]["oldValue"]["namedConfig"] is None
    assert "apiKey" not in entry["details"]["oldValue"]

    # The terminal runs its template: the link stays.
    assert f.api("GET", "/devices/" + a).json()["namedConfig"] == {"id": same, "name": "same"}
    # A template the terminal does not run, and one that is gone: the link is dropped on opening.
    for template_id in (other, "tplgone0000000000000"):
        f.db.devices.update_one({"_id": a}, {"$set": {"namedConfig": {"_id": template_id, "name": "x"}}})
        assert f.api("GET", "/devices/" + a).json()["namedConfig"] is None, template_id
        assert f.db.devices.find_one({"_id": a})["namedConfig"] is None, template_id
        assert f.api("GET", "/devices/" + a).status_code == 200

    # Refused links leave the record as it was and are audited "failed".
    f.api("PUT", "/devices/" + a, json={"namedConfigId": same})
    unknown = f.api("PUT", "/devices/" + a, json={"namedConfigId": "tplnone0000000000000"})
    assert (unknown.status_code, unknown.json()["message"]) == (404, NO_TEMPLATE)
    assert f.db.devices.find_one({"_id": a})["namedConfig"]["_id"] == same
    assert audits(f, "modify_device")[-1]["result"] == "failed"
    assert f.api("PUT", "/devices/" + a, data="{").status_code == 400
    missing = f.api("PUT", "/devices/nosuchdevice00000000", data="{")
    assert (missing.status_code, missing.json()["message"]) == (404, NO_DEVICE)
    cleared = f.api("PUT", "/devices/" + a, json={"namedConfigId": None})
    assert cleared.status_code == 200
    assert f.db.devices.find_one({"_id": a})["namedConfig"] is None


def test_opening_refusals(fleet):
    f = fleet
    missing = f.api("GET", "/devices/nosuchdevice00000000")
    assert (missing.status_code, missing.json()["message"]) == (404, NO_DEVICE)

    f.db.devices.update_one({"_id": f.ids[1]}, {"$set": {"namedConfig": {"_id": "tplgone0000000000000", "name": "x"},
                                                         "softwareVersion": "0.0.1"}})
    f.offline(1)
    offline = f.api("GET", "/devices/" + f.ids[1])
    assert (offline.status_code, offline.json()["message"]) == (400, OFFLINE)
    stored = f.db.devices.find_one({"_id": f.ids[1]})
    assert stored["namedConfig"] and stored["softwareVersion"] == "0.0.1", "nothing is stored"

    f.faults(2, {"rules": [{"path": "/v1/config", "status": 500}]})
    silent = f.api("GET", "/devices/" + f.ids[2])
    assert (silent.status_code, silent.json()["message"]) == (500, SILENT)


def test_rename(fleet):
    f = fleet
    a = f.ids[0]
    before = f.db.devices.find_one({"_id": a})["deviceName"]
    r = f.api("PUT", "/devices/%s/name" % a, json={"deviceName": "Door 1"})
    assert (r.status_code, r.json()) == (200, {"deviceName": "Door 1"})
    assert f.db.devices.find_one({"_id": a})["deviceName"] == "Door 1"
    sent = requests_to(f, 0, "/v1/config/device-name")
    assert len(sent) == 1 and '"Door 1"' in sent[0]["body"]
    entry = audits(f, "modify_device")[-1]
    assert entry["result"] == "success" and device_of(entry) == a
    assert entry["details"] == {"oldValue": {"deviceName": before}, "currentValue": {"deviceName": "Door 1"}}

    for bad in ({"deviceName": "x" * 31}, {"deviceName": ""}, {}):
        refused = f.api("PUT", "/devices/%s/name" % a, json=bad)
        assert (refused.status_code, refused.json()["message"]) == (400, BAD_FIELDS), bad
    assert f.api("PUT", "/devices/%s/name" % a, data="{").status_code == 400
    assert f.db.devices.find_one({"_id": a})["deviceName"] == "Door 1"
    refusals = audits(f, "modify_device")[-4:]
    assert [e["result"] for e in refusals] == ["failed"] * 4
    assert all(not device_of(e) for e in refusals), "a refused body names an empty terminal"

    # Stored first, then sent: a terminal that cannot take it keeps the new stored name.
    f.faults(1, {"rules": [{"path": "/v1/config/device-name", "status": 500}]})
    silent = f.api("PUT", "/devices/%s/name" % f.ids[1], json={"deviceName": "Door 2"})
    assert (silent.status_code, silent.json()["message"]) == (500, SILENT)
    assert f.db.devices.find_one({"_id": f.ids[1]})["deviceName"] == "Door 2"
    f.offline(2)
    offline = f.api("PUT", "/devices/%s/name" % f.ids[2], json={"deviceName": "Door 3"})
    assert (offline.status_code, offline.json()["message"]) == (500, OFFLINE)
    assert f.db.devices.find_one({"_id": f.ids[2]})["deviceName"] == "Door 3"
    missing = f.api("PUT", "/devices/nosuchdevice00000000/name", json={"deviceName": "Door 4"})
    assert (missing.status_code, missing.json()["message"]) == (500, NO_DEVICE)
    assert [e["result"] for e in audits(f, "modify_device")[-3:]] == ["failed"] * 3


def test_delete_one_and_many(fleet):
    f = fleet
    missing = f.api("DELETE", "/devices/nosuchdevice00000000")
    assert (missing.status_code, missing.json()["message"]) == (404, NO_DEVICE)
    assert [(e["result"], device_of(e)) for e in audits(f, "delete_device")] == [("failed", None)]

    gone = f.api("DELETE", "/devices/" + f.ids[0])
    assert gone.status_code == 200 and gone.text == ""
    assert f.db.devices.find_one({"_id": f.ids[0]}) is None
    assert len(requests_to(f, 0, "/v1/device/deactivate")) == 1, "an activated terminal is told to deactivate"
    assert (audits(f, "delete_device")[-1]["result"], device_of(audits(f, "delete_device")[-1])) == ("success", f.ids[0])

    # A terminal that cannot be reached is forgotten all the same.
    f.offline(2)
    partly = f.api("POST", "/devices/deleteMany", json={"ids": [f.ids[1], "nosuchdevice00000000", f.ids[2]]})
    assert (partly.status_code, partly.json()["message"]) == (206, PARTLY_DELETED)
    assert f.db.devices.count_documents({}) == 0
    assert len(requests_to(f, 1, "/v1/device/deactivate")) == 1
    many = audits(f, "delete_device")[-2:]
    assert sorted(device_of(e) for e in many) == sorted(f.ids[1:]) and all(e["result"] == "success" for e in many)

    count = len(audits(f, "delete_device"))
    assert f.api("POST", "/devices/deleteMany", json={"ids": []}).status_code == 200
    assert len(audits(f, "delete_device")) == count, "nothing found, nothing audited"
    assert f.api("POST", "/devices/deleteMany", data="[").status_code == 400
    refused = audits(f, "delete_device")[-1]
    assert len(audits(f, "delete_device")) == count + 1 and refused["result"] == "failed" and not device_of(refused)

    # A record that cannot be read: 500, nothing deleted, no entry.
    f.db.devices.insert_one({"_id": "broken00000000000000", "status": "Activated", "deviceName": {"not": "a name"}})
    broken = f.api("POST", "/devices/deleteMany", json={"ids": ["broken00000000000000"]})
    assert broken.status_code == 500
    assert f.api("DELETE", "/devices/broken00000000000000").status_code == 500
    assert f.db.devices.find_one({"_id": "broken00000000000000"})
    assert len(audits(f, "delete_device")) == count + 2 and audits(f, "delete_device")[-1]["result"] == "failed"


def test_reboot_through_the_pool(fleet):
    f = fleet
    latest = datetime.datetime(2026, 3, 4, 5, 6, 7, tzinfo=datetime.timezone.utc)
    f.db.transactionLogs.insert_one({"_id": "tx000000000000000001", "deviceGuid": f.ids[0], "timestamp": latest})
    f.offline(2)
    r = f.api("POST", "/devices/reboot", json={"devicesIds": [f.ids[0], "nosuchdevice00000000", f.ids[1], f.ids[2]]})
    assert r.status_code == 200 and r.text == ""
    entries = harness.wait_until(lambda: len(audits(f, "reboot_device")) == 3 and audits(f, "reboot_device"),
                                 "three reboot entries")
    results = {device_of(e): e["result"] for e in entries}
    assert results == {f.ids[0]: "success", f.ids[1]: "success", f.ids[2]: "failed"}
    assert not any((e.get("operatorInfo") or {}).get("id") for e in entries), "the jobs run under the service's context"
    for index in (0, 1):
        assert f.terminal(index)["reboots"] == 1
        sent = requests_to(f, index, "/v1/reboot")
        assert len(sent) == 1 and json.loads(sent[0]["body"]) is None
        assert f.db.devices.find_one({"_id": f.ids[index]})["availability"] == "Offline"
    stamp = f.db.devices.find_one({"_id": f.ids[0]})["lastKnownTransactionTimestamp"]
    assert stamp.replace(tzinfo=datetime.timezone.utc) == latest
    assert f.db.devices.find_one({"_id": f.ids[1]})["lastKnownTransactionTimestamp"].year == 1
    assert "lastKnownTransactionTimestamp" not in f.db.devices.find_one({"_id": f.ids[2]}), "a failed reboot changes nothing"

    for bad in ({}, {"devicesIds": []}, {"devicesIds": [""]}, {"devicesIds": None}):
        refused = f.api("POST", "/devices/reboot", json=bad)
        assert (refused.status_code, refused.json()["message"]) == (400, BAD_FIELDS), bad
    assert f.api("POST", "/devices/reboot", data="{").status_code == 400
    none = f.api("POST", "/devices/reboot", json={"devicesIds": ["nosuchdevice00000000"]})
    assert (none.status_code, none.json()["message"]) == (500, NO_DEVICES)
    assert len(audits(f, "reboot_device")) == 3


def test_locate(fleet):
    f = fleet
    entries = f.db.auditLogs.count_documents({})
    r = f.api("POST", "/devices/%s/locate" % f.ids[0])
    assert r.status_code == 200 and r.text == ""
    assert f.terminal(0)["locates"] == 1
    sent = requests_to(f, 0, "/v1/device/locate")
    assert len(sent) == 1 and json.loads(sent[0]["body"]) is None

    missing = f.api("POST", "/devices/nosuchdevice00000000/locate")
    assert (missing.status_code, missing.json()["message"]) == (400, NO_DEVICE)
    f.faults(1, {"rules": [{"path": "/v1/device/locate", "status": 503}]})
    silent = f.api("POST", "/devices/%s/locate" % f.ids[1])
    assert (silent.status_code, silent.json()["message"]) == (500, SILENT)
    f.offline(2)
    offline = f.api("POST", "/devices/%s/locate" % f.ids[2])
    assert (offline.status_code, offline.json()["message"]) == (500, OFFLINE)
    assert f.terminal(2)["locates"] == 0
    assert f.db.auditLogs.count_documents({}) == entries, "locate writes no audit entry"
