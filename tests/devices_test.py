"""The terminal list: paging, filters, literal case-insensitive search, and no API keys."""
from pairing_test import check_in, prod, site  # noqa: F401 (site is a fixture)


def test_device_list(site, devdb):
    server, sim, browser = site(count=3)
    ids = [check_in(sim, t)[1]["id"] for t in range(3)]
    assert browser.post("/api/devices/activate/" + ids[0]).status_code == 200

    def listed(query=""):
        r = browser.get("/api/devices" + query)
        assert r.status_code == 200, (query, r.text)
        return r.json()

    every = listed()
    assert (every["page"], every["size"], every["itemsCount"], every["pagesCount"]) == (1, 20, 3, 1)
    assert sorted(d["id"] for d in every["items"]) == sorted(ids)
    assert all("apiKey" not in d for d in every["items"]) and "apiKey" not in browser.get("/api/devices").text
    key = prod(devdb)["devices"].find_one({"_id": ids[0]})["apiKey"]
    assert key and key not in browser.get("/api/devices").text

    paged = listed("?page=2&size=2")
    assert len(paged["items"]) == 1 and paged["pagesCount"] == 2
    assert [d["id"] for d in listed("?status=Activated")["items"]] == [ids[0]]
    assert listed("?availability=Offline")["items"] == []

    device_type = every["items"][0]["deviceType"]
    assert device_type, every["items"][0]
    assert listed("?search=" + device_type.swapcase())["itemsCount"] == 3
    for literal in ("(", "[", ".*", "\\"):
        found = listed("?search=" + requests_quote(literal))
        assert found["itemsCount"] == 0 and found["items"] == [], literal

    names = [d["deviceName"] for d in listed("?sort=deviceNameDesc")["items"]]
    assert names == sorted(names, reverse=True)
    for bad in ("?size=-1", "?page=-2", "?page=x"):
        assert browser.get("/api/devices" + bad).status_code == 400, bad


def requests_quote(text):
    from urllib.parse import quote
    return quote(text, safe="")
