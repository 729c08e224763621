"""Configuration templates end to end: create, list, read and delete, with the terminal links."""
import copy
from urllib.parse import quote

import pytest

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

