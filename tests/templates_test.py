"""Configuration templates end to end: create, list, read and delete, with the terminal links."""
import copy
from urllib.parse import quote

import pytest
import requests

import fleet as fl

BAD_FIELDS = "One or more fields contain incorrect data. Please, check and try again"
TEMPLATE_EXISTS = "Configuration template already exists"
NO_TEMPLATE = "No such configuration template"

TEMPLATE = {
    "name": "Lobby",
    "display": {"displayBrightness": 120},
    "volume": {"soundVolume": 7},
    "language": {"language": "fr"},
    "fakeEyeDetection": {"fakeEyeDetection": False},
    "dateTime": {"timezone": "Europe/Brussels", "automaticDateTime": True, "ntp": "time.example.org",
                 "dateformat": 24},
    "wiegandConfig": {"enableWiegandIn": True, "wiegandInFormatIDs": [], "wiegandInIgnoreFacilityCode": False,
                      "enableWiegandOut": True, "wiegandOutPulseWidthInterval": "40us/2000us"},
}


def template(name="Lobby", **sections):
    t = copy.deepcopy(TEMPLATE)
    t["name"] = name
    for key, value in sections.items():
        t[key] = {**t[key], **value}
    return t


@pytest.fixture
def fleet(kova, devdb, procs, tmp_path):
    f = fl.start_fleet(kova, devdb, procs, tmp_path, count=3)
    assert f.sign_in().status_code == 200
    return f


def create(f, body):
    return f.api("POST", "/devices/config/templates", json=body)


def test_templates_are_created_once_by_name_and_checked(fleet):
    f = fleet
    r = create(f, TEMPLATE)
    assert r.status_code == 200, r.text
    tid = r.json()["id"]
    assert len(tid) == 20

    again = create(f, template())
    assert again.status_code == 400 and again.json()["message"] == TEMPLATE_EXISTS
    assert create(f, template("lobby")).status_code == 200, "names differing in case are different"

    refused = [
        template("x" * 51),
        template(""),
        template("Bright", display={"displayBrightness": 256}),
        template("Loud", volume={"soundVolume": 16}),
        template("Short", language={"language": "f"}),
        template("Clock", dateTime={"automaticDateTime": True, "time": "2026-05-01T08:30:00"}),
        template("NoClock", dateTime={"automaticDateTime": False, "ntp": ""}),
        template("BadClock", dateTime={"automaticDateTime": False, "time": "2026-05-01 08:30", "ntp": ""}),
        template("Zone", dateTime={"timezone": "Nowhere/Land"}),
        template("Format", dateTime={"dateformat": 13}),
        template("NTP", dateTime={"ntp": "ab"}),
        template("Pulse", wiegandConfig={"wiegandOutPulseWidthInterval": "1us/1us"}),
    ]
    for body in refused:
        r = create(f, body)
        assert r.status_code == 400, (body, r.text)
        assert r.json()["message"] == BAD_FIELDS, body
    assert f.api("POST", "/devices/config/templates", data="{").status_code == 400

    # A manual clock is required but never stored or shown.
    manual = template("Manual", dateTime={"automaticDateTime": False, "time": "2026-05-01T08:30:00", "ntp": ""})
    r = create(f, manual)
    assert r.status_code == 200, r.text
    stored = f.db.deviceConfigTemplates.find_one({"_id": r.json()["id"]})
    assert "time" not in stored["dateTime"] and stored["dateTime"]["dateFormat"] == 24
    assert stored["createdAt"] == stored["updatedAt"]
    shown = f.api("GET", "/devices/config/templates/" + r.json()["id"]).json()
    assert "time" not in shown["dateTime"]

    got = f.api("GET", "/devices/config/templates/" + tid)
    assert got.status_code == 200
    shown = copy.deepcopy({"id": tid, **TEMPLATE})
    shown["wiegandConfig"]["wiegandInFormatIDs"] = None  # an empty list is shown as null
    assert got.json() == shown, "no time stamps, no clock"
    for path in ("/devices/config/templates/nosuchtemplate000000", "/devices/config/templates/x"):
        r = f.api("GET", path)
        assert r.status_code == 404 and r.json()["message"] == NO_TEMPLATE, path
    assert f.db.auditLogs.count_documents({}) == 0, "templates are not audited"


def test_template_list_pages_and_searches_literally(fleet):
    f = fleet
    empty = f.api("GET", "/devices/config/templates")
    assert empty.status_code == 200
    assert empty.json() == {"items": [], "page": 1, "size": 20, "itemsCount": 0, "pagesCount": 0}

    for i in range(21):
        assert create(f, template("Site %02d" % i)).status_code == 200
    assert create(f, template("Entrance (main)")).status_code == 200

    def page(query):
        r = f.api("GET", "/devices/config/templates" + query)
        assert r.status_code == 200, (query, r.text)
        return r.json()

    first = page("")
    assert (first["page"], first["size"], first["itemsCount"], first["pagesCount"]) == (1, 20, 22, 2)
    assert len(first["items"]) == 20 and all(len(t["id"]) == 20 for t in first["items"])
    assert len(page("?page=2")["items"]) == 2
    beyond = page("?page=3")
    assert beyond["items"] == [] and beyond["itemsCount"] == 22
    assert page("?page=0&size=0")["page"] == 1

    sites = page("?search=site&size=5")
    assert (sites["itemsCount"], sites["pagesCount"], len(sites["items"])) == (21, 5, 5)
    assert [t["name"] for t in page("?search=(MAIN)")["items"]] == ["Entrance (main)"]
    for literal in ("(", ".*", "[", "\\"):
        assert page("?search=" + fl_quote(literal))["itemsCount"] == (1 if literal == "(" else 0), literal
    for bad in ("?page=-1", "?size=-5", "?page=x"):
        assert f.api("GET", "/devices/config/templates" + bad).status_code == 400, bad


def test_deleting_a_template_unlinks_its_terminals(fleet):
    f = fleet
    tid = create(f, TEMPLATE).json()["id"]
    other = create(f, template("Gate")).json()["id"]
    for device_id in f.ids:
        f.db.devices.update_one({"_id": device_id}, {"$set": {"namedConfig": {"_id": tid, "name": "Lobby"}}})
    f.db.devices.update_one({"_id": f.ids[2]}, {"$set": {"namedConfig": {"_id": other, "name": "Gate"}}})

    assert f.api("DELETE", "/devices/config/templates/" + tid).status_code == 200
    links = {d["_id"]: d.get("namedConfig") for d in f.db.devices.find()}
    assert links[f.ids[0]] is None and links[f.ids[1]] is None
    assert links[f.ids[2]] == {"_id": other, "name": "Gate"}
    assert f.db.deviceConfigTemplates.find_one({"_id": tid}) is None

    for _ in range(2):
        r = f.api("DELETE", "/devices/config/templates/" + tid)
        assert r.status_code == 404 and r.json()["message"] == NO_TEMPLATE
    assert f.api("DELETE", "/devices/config/templates/nosuchtemplate000000").status_code == 404


def fl_quote(text):
    return quote(text, safe="")


NOT_APPLIED = "Configuration is not applied to the devices"
PARTLY_APPLIED = "Configuration is not applied to some devices"
NOT_IMPORTED = "Configuration is not imported to the devices"
PARTLY_IMPORTED = "Configuration is not imported to some devices"
NO_NAMED_CONFIG = "No such named configuration"


def audits(f, action):
    return list(f.db.auditLogs.find({"auditAction": action}).sort("createdAt", 1))


def per_terminal(entries):
    return {e["deviceInfo"]["id"]: e for e in entries if e.get("deviceInfo", {}).get("id")}


def summaries(entries):
    return [e["result"] for e in entries if not e.get("deviceInfo", {}).get("id")]


def requests_of(f, index):
    return requests.get("%s/terminals/%d/requests" % (f.control, index), timeout=10).json()


def test_a_template_applied_to_several_terminals(fleet):
    f = fleet
    f.db.wiegandInSettings.insert_many([{"_id": "fmtA0000000000000001", "name": "Site A"},
                                        {"_id": "fmtB0000000000000001", "name": "Site B"}])
    ids = ["fmtB0000000000000001", "gone0000000000000001", "fmtA0000000000000001"]
    tid = create(f, template(wiegandConfig={"wiegandInFormatIDs": ids})).json()["id"]
    f.offline(2)

    r = f.api("POST", "/devices/config/templates/bulkApply",
              json={"namedConfigId": tid, "deviceIds": f.ids + ["nosuchdevice00000000"]})
    assert r.status_code == 206 and r.json()["message"] == PARTLY_APPLIED, r.text
    for i in (0, 1):
        config = f.terminal(i)["config"]
        assert (config["soundVolume"], config["displayBrightness"], config["language"]) == (7, 120, "fr")
        assert (config["timezone"], config["ntp"], config["dateformat"]) == ("Europe/Brussels", "time.example.org", 24)
        assert config["deviceWiegandSetting"]["wiegandInFormatIDs"] == ids
        assert f.db.devices.find_one({"_id": f.ids[i]})["namedConfig"] == {"_id": tid, "name": "Lobby"}
    assert f.terminal(2)["config"]["soundVolume"] == 50
    assert f.db.devices.find_one({"_id": f.ids[2]}).get("namedConfig") is None
    # Only the link was written: what the heartbeat keeps is left as it was.
    assert f.db.devices.find_one({"_id": f.ids[2]})["availability"] == "Offline"

    entries = audits(f, "apply_config")
    assert summaries(entries) == ["failed"]
    mine = per_terminal(entries)
    assert sorted(mine) == sorted(f.ids)
    assert mine[f.ids[2]]["result"] == "failed"
    for i in (0, 1):
        entry = mine[f.ids[i]]
        assert entry["result"] == "success"
        new, old = entry["details"]["currentValue"], entry["details"]["oldValue"]
        assert (old["soundVolume"], new["soundVolume"]) == (50, 7)
        assert new["namedConfig"] == {"id": tid, "name": "Lobby"} and old["namedConfig"] is None
        assert sorted(new["wiegandFormatNames"]) == ["Site A", "Site B"], "a deleted format has no name"
        assert not new["deviceWiegandSetting"]["wiegandInFormatIDs"]

    # Every named terminal failing, a template that does not exist, an undecodable body.
    r = f.api("POST", "/devices/config/templates/bulkApply", json={"namedConfigId": tid, "deviceIds": [f.ids[2]]})
    assert r.status_code == 500 and r.json()["message"] == NOT_APPLIED
    before = len(requests_of(f, 0))
    r = f.api("POST", "/devices/config/templates/bulkApply",
              json={"namedConfigId": "nosuchtemplate000000", "deviceIds": f.ids[:2]})
    assert r.status_code == 404 and r.json()["message"] == NO_NAMED_CONFIG
    assert len(requests_of(f, 0)) == before, "no terminal is contacted for an unknown template"
    assert f.api("POST", "/devices/config/templates/bulkApply", data="{").status_code == 400
    r = f.api("POST", "/devices/config/templates/bulkApply", json={"namedConfigId": tid, "deviceIds": []})
    assert r.status_code == 200 and r.text == ""
    entries = audits(f, "apply_config")
    assert summaries(entries) == ["failed", "failed", "failed", "failed", "success"]
    assert len(entries) == (3 + 1) + (1 + 1) + 1 + 1 + 1, "one entry per terminal tried, one per request"


def test_sections_imported_to_several_terminals_unlink_them(fleet):
    f = fleet
    tid = create(f, TEMPLATE).json()["id"]
    assert f.api("POST", "/devices/config/templates/bulkApply",
                 json={"namedConfigId": tid, "deviceIds": f.ids}).status_code == 200
    f.offline(2)

    r = f.api("POST", "/devices/config/bulkImport",
              json={"deviceIds": f.ids, "display": {"displayBrightness": 33}, "volume": None})
    assert r.status_code == 206 and r.json()["message"] == PARTLY_IMPORTED, r.text
    for i in (0, 1):
        config = f.terminal(i)["config"]
        assert (config["displayBrightness"], config["soundVolume"], config["ntp"]) == (33, 7, "time.example.org")
        assert f.db.devices.find_one({"_id": f.ids[i]})["namedConfig"] is None
    assert f.terminal(2)["config"]["displayBrightness"] == 120
    assert f.db.devices.find_one({"_id": f.ids[2]})["namedConfig"] == {"_id": tid, "name": "Lobby"}, \
        "a terminal that failed keeps its link"

    mine = per_terminal(audits(f, "modify_device"))
    assert mine[f.ids[2]]["result"] == "failed"
    entry = mine[f.ids[0]]
    assert entry["result"] == "success"
    assert entry["details"]["oldValue"]["displayBrightness"] == 120
    assert entry["details"]["currentValue"]["displayBrightness"] == 33
    assert entry["details"]["oldValue"]["namedConfig"] == {"id": tid, "name": "Lobby"}
    assert entry["details"]["currentValue"]["namedConfig"] is None

    # A body without sections sets nothing, yet still unlinks the terminals that took it.
    f.db.devices.update_one({"_id": f.ids[0]}, {"$set": {"namedConfig": {"_id": tid, "name": "Lobby"}}})
    r = f.api("POST", "/devices/config/bulkImport", json={"deviceIds": [f.ids[0]]})
    assert r.status_code == 200, r.text
    assert f.db.devices.find_one({"_id": f.ids[0]})["namedConfig"] is None
    assert f.terminal(0)["config"]["displayBrightness"] == 33

    r = f.api("POST", "/devices/config/bulkImport", json={"deviceIds": [f.ids[2]], "language": {"language": "de"}})
    assert r.status_code == 500 and r.json()["message"] == NOT_IMPORTED
    assert f.api("POST", "/devices/config/bulkImport", data="[").status_code == 400
    assert summaries(audits(f, "modify_device")) == ["failed", "success", "failed", "failed"]


@pytest.mark.parametrize("sections", [
    {"display": {"displayBrightness": 99999}},
    {"volume": {"soundVolume": -3}},
    {"display": {"displayBrightness": 33}, "volume": {"soundVolume": 16}},
    {"wiegandConfig": {"wiegandOutPulseWidthInterval": "1us/1us"}},
])
def test_an_import_is_checked_by_the_rules_of_the_single_section_routes(fleet, sections):
    f = fleet
    before = [len(requests_of(f, i)) for i in range(3)]
    r = f.api("POST", "/devices/config/bulkImport", json={"deviceIds": f.ids, **sections})
    assert r.status_code == 400 and r.json()["message"] == BAD_FIELDS, r.text
    assert [len(requests_of(f, i)) for i in range(3)] == before, "nothing reaches a terminal"
    assert summaries(audits(f, "modify_device")) == ["failed"]


def test_twenty_terminals_configured_at_once_keep_their_own_records(kova, devdb, procs, tmp_path):
    f = fl.start_fleet(kova, devdb, procs, tmp_path, count=20, threads=8)
    assert f.sign_in().status_code == 200
    tid = create(f, template(volume={"soundVolume": 3})).json()["id"]
    r = f.api("POST", "/devices/config/templates/bulkApply", json={"namedConfigId": tid, "deviceIds": f.ids})
    assert r.status_code == 200, r.text
    for i, device_id in enumerate(f.ids):
        stored = f.db.devices.find_one({"_id": device_id})
        assert stored["namedConfig"] == {"_id": tid, "name": "Lobby"}
        assert stored["serialNumber"] == f.terminals[i]["serialNumber"], "each record written as its own"
        assert f.terminal(i)["config"]["soundVolume"] == 3
    assert len(per_terminal(audits(f, "apply_config"))) == 20
