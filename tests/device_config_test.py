"""Terminal configuration end to end: one section at a time and the whole configuration, reaching a
simulated terminal, with the stored record and the audit trail checked after each change."""
import threading

import pytest
import requests

import harness
import fleet as fl

BAD_FIELDS = "One or more fields contain incorrect data. Please, check and try again"
NO_SUCH_DEVICE = "No such device"
OFFLINE = "Device is offline"
NOT_RESPONDING = "Device does not respond"


@pytest.fixture
def fleet(kova, devdb, procs, tmp_path):
    f = fl.start_fleet(kova, devdb, procs, tmp_path, count=2)
    assert f.sign_in().status_code == 200
    return f


def arrange(f, index, config):
    r = requests.put("%s/terminals/%d/config" % (f.control, index), json=config, timeout=10)
    assert r.status_code == 200, r.text


def calls(f, index):
    """The terminal's API calls since the last look, as "METHOD path"."""
    seen = requests.get("%s/terminals/%d/requests" % (f.control, index), timeout=10).json()
    requests.delete("%s/terminals/%d/requests" % (f.control, index), timeout=10)
    return ["%s %s" % (r["method"], r["target"]) for r in seen
            if r["target"].startswith("/v1/") and r["target"] != "/v1/heartbeat"]


def sent(f, index, target):
    import json
    seen = requests.get("%s/terminals/%d/requests" % (f.control, index), timeout=10).json()
    return [json.loads(r["body"]) for r in seen if r["method"] == "PUT" and r["target"] == target]


def audits(f):
    return list(f.db.auditLogs.find({"auditAction": "modify_device"}).sort("createdAt", 1))


def last_audit(f):
    return audits(f)[-1]


def device_of(entry):
    return (entry.get("deviceInfo") or {}).get("id") or None


def details(entry):
    d = entry.get("details") or {}
    return d.get("oldValue"), d.get("currentValue")


def kept(f, index):
    """The stored fields that only an administrator's change may write."""
    d = f.db.devices.find_one({"_id": f.ids[index]})
    return {k: d.get(k) for k in ("ip", "port", "namedConfig", "deviceName", "apiKey", "status")}


def config(f, index=0):
    return f.terminal(index)["config"]


def put(f, index_or_id, path, body, **kw):
    device = f.ids[index_or_id] if isinstance(index_or_id, int) else index_or_id
    if isinstance(body, str):
        return f.api("PUT", "/devices/%s%s" % (device, path), data=body, headers={"Content-Type": "application/json"})
    return f.api("PUT", "/devices/%s%s" % (device, path), json=body, **kw)


def while_slow(f, index, change, request):
    """Runs `request` against a terminal that answers slowly and makes `change` to storage meanwhile."""
    f.faults(index, {"delayMs": 3000})
    arrived = f.terminal(index)["counters"]["arrived"]
    answer = {}
    t = threading.Thread(target=lambda: answer.setdefault("r", request()))
    t.start()
    harness.wait_until(lambda: f.terminal(index)["counters"]["arrived"] > arrived, "the terminal to hold the request")
    change()
    t.join()
    f.faults(index, {})
    return answer["r"]


def test_a_section_change_reaches_the_terminal_and_is_audited(fleet):
    f = fleet
    r = put(f, 0, "/config/volume", {"soundVolume": 7})
    assert (r.status_code, r.json()) == (200, {"soundVolume": 7})
    assert config(f)["soundVolume"] == 7
    assert calls(f, 0) == ["GET /v1/config/volume", "PUT /v1/config/volume"]
    entry = last_audit(f)
    assert entry["result"] == "success" and device_of(entry) == f.ids[0]
    assert details(entry) == ({"soundVolume": 50}, {"soundVolume": 7})

    for path, body in (("/config/display", {"displayBrightness": 255}), ("/config/volume", {"soundVolume": 15}),
                       ("/config/language", {"language": "de"})):
        r = put(f, 0, path, body)
        assert (r.status_code, r.json()) == (200, body), path
    assert (config(f)["displayBrightness"], config(f)["soundVolume"], config(f)["language"]) == (255, 15, "de")
    calls(f, 0)

    # Refused bodies: 400, nothing sent, audited as failed without a terminal or values.
    before = len(audits(f))
    for path, body in (("/config/display", {"displayBrightness": 256}), ("/config/display", {"displayBrightness": -1}),
                       ("/config/volume", {"soundVolume": 16}), ("/config/language", {"language": "x"}),
                       ("/config/language", {"language": "x" * 51}), ("/config/volume", "{")):
        r = put(f, 0, path, body)
        assert r.status_code == 400, (path, body, r.text)
        if not isinstance(body, str):
            assert r.json()["message"] == BAD_FIELDS, (path, body)
    assert calls(f, 0) == []
    refused = audits(f)[before:]
    assert len(refused) == 6 and all(a["result"] == "failed" and not device_of(a) for a in refused)
    assert all(details(a) == (None, None) for a in refused)

    # No such terminal: 404.
    r = put(f, "nosuchdevice", "/config/volume", {"soundVolume": 3})
    assert (r.status_code, r.json()["message"]) == (404, NO_SUCH_DEVICE)
    assert last_audit(f)["result"] == "failed" and not device_of(last_audit(f))

    # An offline terminal: 400 with 4016, no call, audited against the terminal without values.
    f.offline(1)
    r = put(f, 1, "/config/display", {"displayBrightness": 10})
    assert (r.status_code, r.json()["message"]) == (400, OFFLINE)
    assert calls(f, 1) == []
    entry = last_audit(f)
    assert (entry["result"], device_of(entry), details(entry)) == ("failed", f.ids[1], (None, None))

    # The terminal refuses the change: 500 with 5001; old and new are both the value read.
    f.faults(0, {"rules": [{"path": "/v1/config/volume", "method": "PUT", "status": 500}]})
    r = put(f, 0, "/config/volume", {"soundVolume": 1})
    assert (r.status_code, r.json()["message"]) == (500, NOT_RESPONDING)
    entry = last_audit(f)
    assert entry["result"] == "failed" and device_of(entry) == f.ids[0]
    assert details(entry) == (None, None), "equal old and new values leave no details"
    assert config(f)["soundVolume"] == 15


def test_network_changes(fleet):
    f = fleet
    host, port = f.db.devices.find_one({"_id": f.ids[0]})["ip"].split(":")

    # DHCP asked for and already on: the configuration as read, one call, nothing stored.
    r = put(f, 0, "/config/network", {"dhcp": True, "ipAddress": "bogus"})
    assert r.status_code == 200, r.text
    assert r.json()["dhcp"] is True and r.json()["ipAddress"] == host
    assert calls(f, 0) == ["GET /v1/config/network"]
    assert last_audit(f)["result"] == "success" and details(last_audit(f)) == (None, None)

    # Checks of a static configuration.
    static = {"dhcp": False, "ipAddress": "127.0.0.5", "subnetMask": "24", "defaultGateway": "127.0.0.254",
              "dns1": "8.8.8.8", "dns2": "8.8.4.4"}
    for mask in ("255.255.255.0", "0", "32", ""):
        r = put(f, 0, "/config/network", {**static, "subnetMask": mask})
        assert (r.status_code, r.json()["message"]) == (400, BAD_FIELDS), mask
    r = put(f, 0, "/config/network", {**static, "ipAddress": "1.2.3", "dns2": "x"})
    assert (r.status_code, r.json()["message"]) == (400, BAD_FIELDS)
    entry = last_audit(f)
    assert entry["result"] == "failed" and not device_of(entry)
    assert calls(f, 0) == []

    # A static address: sent merged, and the stored host follows with its port; a name written
    # meanwhile (as a callback would) stays.
    def rename():
        f.db.devices.update_one({"_id": f.ids[0]}, {"$set": {"deviceName": "renamed meanwhile"}})
    r = while_slow(f, 0, rename, lambda: put(f, 0, "/config/network", static))
    assert (r.status_code, r.json()) == (200, static)
    assert sent(f, 0, "/v1/config/network")[-1] == static
    stored = f.db.devices.find_one({"_id": f.ids[0]})
    assert stored["ip"] == "127.0.0.5:" + port
    assert stored["deviceName"] == "renamed meanwhile" and stored["availability"] == "Online"
    entry = last_audit(f)
    assert entry["result"] == "success" and device_of(entry) == f.ids[0]
    old, new = details(entry)
    assert old["dhcp"] is True and new["dhcp"] is False and new["ipAddress"] == "127.0.0.5"

    # Back to DHCP: five empty addresses whatever the request carries; the stored address stays
    # for the terminal's own report.
    f.db.devices.update_one({"_id": f.ids[0]}, {"$set": {"ip": host + ":" + port}})
    calls(f, 0)
    r = put(f, 0, "/config/network", {"dhcp": True, "ipAddress": "10.1.1.1", "subnetMask": "8"})
    assert r.status_code == 200, r.text
    assert sent(f, 0, "/v1/config/network")[-1] == {"dhcp": True, "ipAddress": "", "subnetMask": "",
                                                    "defaultGateway": "", "dns1": "", "dns2": ""}
    assert f.db.devices.find_one({"_id": f.ids[0]})["ip"] == host + ":" + port

    r = put(f, "nosuchdevice", "/config/network", static)
    assert (r.status_code, r.json()["message"]) == (404, NO_SUCH_DEVICE)
    f.offline(1)
    assert put(f, 1, "/config/network", static).status_code == 400
    f.faults(0, {"rules": [{"path": "/v1/config/network", "method": "PUT", "status": 503}]})
    r = put(f, 0, "/config/network", static)
    assert (r.status_code, r.json()["message"]) == (500, NOT_RESPONDING)
    assert last_audit(f)["result"] == "failed"


def test_network_change_leaves_the_record_alone_in_the_local_environment(kova, devdb, procs, tmp_path):
    f = fl.start_fleet(kova, devdb, procs, tmp_path, count=1, KVA_ENV="local")
    assert f.sign_in().status_code == 200
    before = kept(f, 0)
    r = put(f, 0, "/config/network", {"dhcp": False, "ipAddress": "127.0.0.6", "subnetMask": "24",
                                      "defaultGateway": "127.0.0.254", "dns1": "8.8.8.8", "dns2": "8.8.4.4"})
    assert r.status_code == 200, r.text
    assert config(f)["ipAddress"] == "127.0.0.6"
    assert kept(f, 0) == before


def test_fake_eye_detection_and_date_time(fleet):
    f = fleet
    r = f.api("GET", "/devices/%s/config/fakeEyeDetection" % f.ids[0])
    assert (r.status_code, r.json()) == (200, {"fakeEyeDetection": True})
    r = put(f, 0, "/config/fakeEyeDetection", {"fakeEyeDetection": False})
    assert (r.status_code, r.json()) == (200, {"fakeEyeDetection": False})
    assert config(f)["fakeEyeDetection"] is False
    entry = last_audit(f)
    assert entry["result"] == "success" and details(entry) == ({"fakeEyeDetection": True}, {"fakeEyeDetection": False})

    r = f.api("GET", "/devices/nosuchdevice/config/fakeEyeDetection")
    assert (r.status_code, r.json()["message"]) == (500, NO_SUCH_DEVICE)
    r = put(f, 0, "/config/fakeEyeDetection", "{")
    assert r.status_code == 400 and last_audit(f)["result"] == "failed"
    f.offline(1)
    r = put(f, 1, "/config/fakeEyeDetection", {"fakeEyeDetection": True})
    assert (r.status_code, r.json()["message"]) == (500, OFFLINE)
    assert last_audit(f)["result"] == "failed" and device_of(last_audit(f)) == f.ids[1]

    # Date and time.
    fixed = {"time": "2021-03-04T15:30:00", "timezone": "Europe/Amsterdam", "automaticDateTime": False, "ntp": "",
             "dateformat": 24}
    arrange(f, 0, fixed)
    r = f.api("GET", "/devices/%s/config/date-time" % f.ids[0])
    assert (r.status_code, r.json()) == (200, fixed)
    calls(f, 0)
    audited = len(audits(f))
    r = put(f, 0, "/config/date-time", fixed)
    assert (r.status_code, r.json()) == (200, fixed)
    assert calls(f, 0) == ["GET /v1/config/date-time"], "an equal configuration is not sent"
    assert len(audits(f)) == audited + 1 and last_audit(f)["result"] == "success"

    automatic = {"timezone": "Europe/Brussels", "automaticDateTime": True, "ntp": "pool.ntp.org", "dateformat": 12}
    r = put(f, 0, "/config/date-time", automatic)
    assert (r.status_code, r.json()) == (200, {**automatic, "time": ""})
    assert {k: config(f)[k] for k in automatic} == automatic
    old, new = details(last_audit(f))
    assert (old["dateformat"], new["dateformat"], old["ntp"], new["ntp"]) == (24, 12, "", "pool.ntp.org")

    audited = len(audits(f))
    for bad in ({**automatic, "time": "2021-03-04T15:30:00"}, {**automatic, "dateformat": 13},
                {**automatic, "timezone": "Mars/Olympus"}, {**automatic, "ntp": "ntp"},
                {**fixed, "time": "2021-03-04 15:30"}, {**fixed, "time": "2021-03-04T15:30:00Z"}):
        r = put(f, 0, "/config/date-time", bad)
        assert (r.status_code, r.json()["message"]) == (400, BAD_FIELDS), bad
    assert put(f, 0, "/config/date-time", "{").status_code == 400
    assert len(audits(f)) == audited, "refused bodies write no entry"

    r = put(f, 0, "/config/date-time", {**fixed, "time": "2022-01-01T00:00:00"})
    assert r.status_code == 200, r.text
    assert config(f)["time"] == "2022-01-01T00:00:00"

    r = put(f, "nosuchdevice", "/config/date-time", fixed)
    assert (r.status_code, r.json()["message"]) == (404, NO_SUCH_DEVICE)
    assert f.api("GET", "/devices/nosuchdevice/config/date-time").status_code == 404
    f.faults(0, {"rules": [{"path": "/v1/config/date-time", "method": "PUT", "status": 500}]})
    r = put(f, 0, "/config/date-time", automatic)
    assert (r.status_code, r.json()["message"]) == (500, NOT_RESPONDING)
    assert last_audit(f)["result"] == "failed"
    f.faults(0, {"rules": [{"path": "/v1/config/date-time", "status": 500}]})
    assert f.api("GET", "/devices/%s/config/date-time" % f.ids[0]).status_code == 500


WHOLE = {"language": "fr", "displayBrightness": 200, "soundVolume": 9, "dhcp": False, "ipAddress": "127.0.0.1",
         "subnetMask": "24", "defaultGateway": "127.0.0.254", "dns1": "8.8.8.8", "dns2": "8.8.4.4",
         "fakeEyeDetection": False, "timezone": "Europe/Brussels", "automaticDateTime": True,
         "ntp": "time.example.org", "dateformat": 24, "enableWiegandIn": True, "wiegandInFormatIDs": ["f1"],
         "wiegandInIgnoreFacilityCode": False, "enableWiegandOut": True,
         "wiegandOutPulseWidthInterval": "40us/2000us"}


def test_whole_configuration_push(fleet):
    f = fleet
    link = {"_id": "tpl00000000000000001", "name": "Lobby"}
    f.db.devices.update_one({"_id": f.ids[0]}, {"$set": {"namedConfig": link}})
    stored = kept(f, 0)

    r = put(f, 0, "/config/all", WHOLE)
    assert (r.status_code, r.content) == (200, b""), r.text
    assert calls(f, 0) == ["GET /v1/config", "PUT /v1/config/display", "PUT /v1/config/volume",
                           "PUT /v1/config/language", "PUT /v1/config/network", "PUT /v1/config/fake-eye-detection",
                           "PUT /v1/config/date-time", "PUT /v1/config/wiegand"]
    held = config(f)
    assert {k: held[k] for k in ("language", "displayBrightness", "soundVolume", "dhcp", "timezone", "ntp")} == \
        {k: WHOLE[k] for k in ("language", "displayBrightness", "soundVolume", "dhcp", "timezone", "ntp")}
    assert held["deviceWiegandSetting"]["wiegandInFormatIDs"] == ["f1"]
    assert kept(f, 0) == stored, "the push writes no record"
    entry = last_audit(f)
    assert entry["result"] == "success" and device_of(entry) == f.ids[0]
    old, new = details(entry)
    assert (old["soundVolume"], new["soundVolume"]) == (50, 9)
    assert new["deviceWiegandSetting"]["enableWiegandOut"] is True

    # DHCP with empty addresses passes the checks and is sent as given.
    dhcp = {**WHOLE, "dhcp": True, "ipAddress": "", "subnetMask": "", "defaultGateway": "", "dns1": "", "dns2": ""}
    assert put(f, 0, "/config/all", dhcp).status_code == 200
    assert sent(f, 0, "/v1/config/network")[-1] == {k: dhcp[k] for k in
                                                    ("dhcp", "ipAddress", "subnetMask", "defaultGateway", "dns1", "dns2")}

    # Refused bodies: 400, audited as failed with empty configurations, nothing sent.
    calls(f, 0)
    for bad in ({**WHOLE, "subnetMask": "255.255.255.0"}, {**WHOLE, "soundVolume": 16},
                {**WHOLE, "wiegandOutPulseWidthInterval": "1us"}, {**WHOLE, "timezone": ""}, "[1,"):
        r = put(f, 0, "/config/all", bad)
        assert r.status_code == 400, bad
    assert calls(f, 0) == []
    assert last_audit(f)["result"] == "failed" and not device_of(last_audit(f))

    # The volume call fails: the brightness already sent stays, the rest is not sent.
    arrange(f, 0, {"displayBrightness": 80, "soundVolume": 50, "language": "en"})
    calls(f, 0)
    f.faults(0, {"rules": [{"path": "/v1/config/volume", "status": 500}]})
    r = put(f, 0, "/config/all", WHOLE)
    assert (r.status_code, r.json()["message"]) == (500, NOT_RESPONDING)
    assert calls(f, 0)[-1] == "PUT /v1/config/volume"
    assert (config(f)["displayBrightness"], config(f)["language"]) == (200, "en")
    old, new = details(last_audit(f))
    assert last_audit(f)["result"] == "failed" and old == {"displayBrightness": 80} and new == {"displayBrightness": 200}
    f.faults(0, {})

    r = put(f, "nosuchdevice", "/config/all", WHOLE)
    assert (r.status_code, r.json()["message"]) == (404, NO_SUCH_DEVICE)
    f.offline(1)
    r = put(f, 1, "/config/all", WHOLE)
    assert (r.status_code, r.json()["message"]) == (400, OFFLINE)
    assert calls(f, 1) == []
    entry = last_audit(f)
    assert (entry["result"], device_of(entry), details(entry)) == ("failed", f.ids[1], (None, None))
    f.faults(1, {})
    f.db.devices.update_one({"_id": f.ids[1]}, {"$set": {"availability": "Online"}})
    f.faults(1, {"rules": [{"path": "/v1/config", "method": "GET", "status": 500}]})
    assert put(f, 1, "/config/all", WHOLE).status_code == 500
    assert calls(f, 1) == ["GET /v1/config"]


def test_whole_configuration_import(fleet):
    f = fleet
    link = {"_id": "tpl00000000000000001", "name": "Lobby"}
    f.db.devices.update_one({"_id": f.ids[0]}, {"$set": {"namedConfig": link}})

    # Only "language" given: everything else is sent empty, never the clock; the link goes, and a
    # change stored meanwhile (as the heartbeat would) stays.
    def went_offline():
        f.db.devices.update_one({"_id": f.ids[0]}, {"$set": {"availability": "Offline"}})
    r = while_slow(f, 0, went_offline, lambda: put(f, 0, "/config", {"language": "it", "unknownKey": 5}))
    assert (r.status_code, r.content) == (200, b""), r.text
    [body] = sent(f, 0, "/v1/config")
    assert body == {"language": "it", "displayBrightness": 0, "soundVolume": 0, "fakeEyeDetection": False,
                    "dhcp": False, "ipAddress": "", "subnetMask": "", "defaultGateway": "", "dns1": "", "dns2": "",
                    "timezone": "", "automaticDateTime": False, "ntp": "", "dateformat": 0,
                    "deviceWiegandSetting": {"enableWiegandIn": False, "wiegandInFormatIDs": None,
                                             "wiegandInIgnoreFacilityCode": False, "enableWiegandOut": False,
                                             "wiegandOutPulseWidthInterval": ""}}
    stored = f.db.devices.find_one({"_id": f.ids[0]})
    assert stored.get("namedConfig") is None
    assert stored["availability"] == "Offline", "only the link is written"
    entry = last_audit(f)
    assert entry["result"] == "success" and device_of(entry) == f.ids[0]
    old, new = details(entry)
    assert (old["displayBrightness"], new["displayBrightness"]) == (80, 0) and "time" not in new
    f.db.devices.update_one({"_id": f.ids[0]}, {"$set": {"availability": "Online"}})

    # Unchecked: values the push would refuse are sent.
    calls(f, 0)
    assert put(f, 0, "/config", {**WHOLE, "soundVolume": 99, "time": "2020-01-01T00:00:00"}).status_code == 200
    [body] = sent(f, 0, "/v1/config")
    assert body["soundVolume"] == 99 and "time" not in body
    assert calls(f, 0) == ["GET /v1/config", "PUT /v1/config"]
    assert config(f)["deviceWiegandSetting"]["wiegandInFormatIDs"] == ["f1"]

    assert put(f, 0, "/config", "{").status_code == 400
    assert last_audit(f)["result"] == "failed" and not device_of(last_audit(f))
    r = put(f, "nosuchdevice", "/config", WHOLE)
    assert (r.status_code, r.json()["message"]) == (404, NO_SUCH_DEVICE)
    f.offline(1)
    r = put(f, 1, "/config", WHOLE)
    assert (r.status_code, r.json()["message"]) == (400, OFFLINE)
    f.faults(0, {"rules": [{"path": "/v1/config", "method": "PUT", "status": 500}]})
    f.db.devices.update_one({"_id": f.ids[0]}, {"$set": {"namedConfig": link}})
    r = put(f, 0, "/config", WHOLE)
    assert (r.status_code, r.json()["message"]) == (500, NOT_RESPONDING)
    assert f.db.devices.find_one({"_id": f.ids[0]})["namedConfig"] == link, "a failed import keeps the link"
    entry = last_audit(f)
    assert entry["result"] == "failed" and details(entry) == (None, None)
