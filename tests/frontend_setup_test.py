"""A new site in the browser application: the first sign-in, the set-up from the Settings screen, forms that are
checked with the server's rules before they are sent, the audit trail, the dashboard and the layout."""
import datetime
import os

import pytest
import requests

import browser
from users_test import png

pytestmark = pytest.mark.skipif(not browser.available(), reason="chromium and chromium-driver are not installed")

ADMIN = "admin"
INITIAL_PASSWORD = "Adm1n-Setup"
PASSWORD = "Chosen-42"
PROD_USER, PROD_PASSWORD = "kovaprod", "Prod-Setup-4rT"
REPLICA_USER, REPLICA_PASSWORD = "kovarepl", "Repl-Setup-8sK"


@pytest.fixture
def fresh(kova, devdb, tmp_path):
    """A server that has never been set up, with database users of its own, and a headless chromium."""
    root = devdb.client()
    for user, password in ((PROD_USER, PROD_PASSWORD), (REPLICA_USER, REPLICA_PASSWORD)):
        root.admin.command("createUser", user, pwd=password, roles=["root"])
    import harness
    env = harness.kova_env(devdb, tmp_path, KVA_DB_PROD_USERNAME=PROD_USER, KVA_DB_PROD_PASSWORD=PROD_PASSWORD,
                           KVA_DB_REPLICA_USERNAME=REPLICA_USER, KVA_DB_REPLICA_PASSWORD=REPLICA_PASSWORD,
                           KVA_ADMIN_INITIAL_PASSWORD=INITIAL_PASSWORD)
    server = kova(env=env, args=["-suppressBrowser"], initial_password=True)
    base = "http://127.0.0.1:%s" % env["KVA_PORT"]
    driver = browser.start(str(tmp_path / "profile"))
    c = browser.Console(driver, base, server, root["kva"])
    c.restart = lambda: kova(env=env, args=["-suppressBrowser"], initial_password=True)
    c.shots = os.environ.get("KOVA_SCREENSHOTS")
    yield c
    driver.quit()


def settled(c):
    """The initial password changed and the site set up through the API, and the browser signed in."""
    browser.settle_password(c.base, ADMIN, INITIAL_PASSWORD, PASSWORD)
    r = api(c).put(c.base + "/api/system/settings", json={"companyName": "Acme Doors", "healthCheckIntervalSec": 300,
                                                          "passphrase": "correct horse battery staple"}, timeout=60)
    assert r.status_code == 200, r.text
    c.open()
    c.sign_in(ADMIN, PASSWORD)
    c.signed_in()


def api(c):
    s = requests.Session()
    assert s.post(c.base + "/api/login", json={"username": ADMIN, "password": PASSWORD}, timeout=10).status_code == 200
    return s


def shot(c, name):
    if c.shots:
        c.driver.save_screenshot(os.path.join(c.shots, name + ".png"))


def sent(c, method, path):
    return [r for r in browser.requests_sent(c.driver) if r["method"] == method and r["url"] and r["url"].endswith(path)]


def test_a_new_site_is_set_up_from_the_settings_screen(fresh, tmp_path):
    c = fresh
    from selenium.webdriver.support.ui import Select
    c.open()
    c.sign_in(ADMIN, INITIAL_PASSWORD)
    # A first sign-in offers the password change and nothing else, wherever the address points.
    c.css("#must-change")
    assert c.gone(".sidebar")
    c.open("/users")
    c.css("#must-change")
    assert c.gone(".sidebar") and c.gone("#users-table")
    c.fill("#p-cur", INITIAL_PASSWORD)
    c.fill("#p-new", PASSWORD)
    c.fill("#p-rep", PASSWORD)
    c.css("#password-form button[type=submit]").click()

    # The new site is led to its set-up.
    c.wait.until(lambda d: d.current_url.endswith("#/settings"))
    c.css("#setup-form")
    zones = [o.get_attribute("value") for o in Select(c.css("#s-timezone")).options]
    assert "Europe/Amsterdam" in zones and "Klingon" not in zones

    # Each field is checked with the server's rules before anything is sent, and marked where it fails.
    browser.requests_sent(c.driver)
    c.css("#s-companyName").clear()
    c.fill("#s-passphrase", "é" * 26)
    c.fill("#s-passphraseRepeat", "é" * 26)
    c.fill("#s-healthCheckIntervalSec", "4")
    c.css("#setup-form button[type=submit]").click()
    c.css("#s-companyName-err")
    assert "50 bytes" in c.css("#s-passphrase-err").text
    assert "5" in c.css("#s-healthCheckIntervalSec-err").text
    assert c.css("#s-companyName").get_attribute("aria-invalid") == "true"
    assert sent(c, "PUT", "/api/system/settings") == []
    assert c.db.systemSettings.find_one()["isUpdateRequired"] is True

    c.fill("#s-companyName", "Acme Doors")
    c.fill("#s-companyAddress", "1 Gate Street")
    Select(c.css("#s-timezone")).select_by_value("Europe/Amsterdam")
    c.fill("#s-healthCheckIntervalSec", "60")
    c.fill("#s-passphrase", "correct horse battery staple")
    c.fill("#s-passphraseRepeat", "correct horse battery staple")
    logo = tmp_path / "logo.png"
    logo.write_bytes(png(40, 20))
    c.css("#s-logo").send_keys(str(logo))
    c.css("#setup-form img.logo")
    c.css("#setup-form button[type=submit]").click()
    c.wait_text("#setup-done", "set up")
    stored = c.db.systemSettings.find_one()
    assert stored["isUpdateRequired"] is False
    assert (stored["companyName"], stored["timezone"], stored["healthCheckIntervalSec"]) == ("Acme Doors", "Europe/Amsterdam", 60)
    assert stored["companyLogo"]
    c.wait_text(".topbar .company", "Acme Doors")
    c.css("#s-logo-shown")
    assert c.gone("#setup-banner")

    # Later changes save one form at a time, and "Saved." stands in that form alone.
    c.fill("#s-companyPhoneNumber", "+49 30 1234")
    c.css("#company-form button[type=submit]").click()
    c.wait_text("#company-form .notice", "Saved")
    assert c.gone("#logo-form .notice") and c.gone("#replica-form .notice")
    assert c.db.systemSettings.find_one()["companyPhoneNumber"] == "+49 30 1234"
    c.css("#logo-form button.danger").click()
    c.wait_text("#logo-form .notice", "removed")
    assert c.gone("#company-form .notice")
    assert c.db.systemSettings.find_one()["companyLogo"] == ""

    # The audit trail names who acted and on what, in the chosen language.
    c.open("/monitoring?tab=audit")
    row = c.wait_text("#audit-table tbody", "Settings changed")
    subjects = [e.text for e in c.driver.find_elements("css selector", "#audit-table td.subject")]
    assert "System settings" in subjects and "()" not in subjects and " ()" not in subjects
    settings_row = row.find_element("xpath", ".//tr[td[@data-action='modify_settings']]")
    assert settings_row.find_element("css selector", "td.operator").text not in ("", "()")
    shot(c, "setup-audit")


def test_a_wiegand_format_past_its_frame_is_refused_at_its_field(fresh):
    c = fresh
    from selenium.webdriver.support.ui import Select
    settled(c)
    c.open("/policy")
    c.css("#format-create").click()
    c.fill("#wi-name", "Too long a card")
    c.fill("#wi-totalBits", "26")
    c.fill("#wi-cardIDStart", "10")
    c.fill("#wi-cardIDLen", "18")
    browser.requests_sent(c.driver)
    c.css("#format-form button[type=submit]").click()
    assert "total bits" in c.css("#wi-cardIDLen-err").text
    assert sent(c, "POST", "/api/wiegand/in") == []

    # The server refuses it too, naming the field, before any terminal hears of it.
    r = api(c).post(c.base + "/api/wiegand/in", json={"name": "Too long a card", "totalBits": 26, "cardIDStart": 10,
                                                      "cardIDLen": 18, "facilityCodeStart": 2, "facilityCodeLen": 8})
    assert r.status_code == 400
    assert r.json()["attributes"] == {"cardIDLen": "withinTotalBits"}
    assert c.db.wiegandInSettings.count_documents({"name": "Too long a card"}) == 0

    c.fill("#wi-cardIDLen", "16")
    c.css("#format-form button[type=submit]").click()
    c.wait_text("main .notice", "Too long a card")
    assert c.db.wiegandInSettings.count_documents({"name": "Too long a card"}) == 1

    # The output action is a choice in the chosen language; "Saved." stands in the output form alone.
    action = Select(c.css("#wo-recognized-action"))
    assert [o.text for o in action.options] == ["Send the card number", "Send nothing", "Send the numbers given here"]
    action.select_by_value("NoWiegandOut")
    c.css("#wiegand-out-form button[type=submit]").click()
    c.wait_text("#wiegand-out-form .notice", "Saved")
    assert c.db.systemSettings.find_one()["wiegandOutSettings"]["recognized"]["action"] == "NoWiegandOut"


def test_bulk_update_offers_what_the_server_allows_and_names_who_stays(fresh):
    c = fresh
    settled(c)
    s = api(c)
    fmt = s.get(c.base + "/api/wiegand/in").json()["items"][0]["id"]
    with_card = s.post(c.base + "/api/users", json={"userID": "card-1", "firstName": "Cara",
                                                     "cards": [{"formatID": fmt, "cardID": 77, "facilityCode": 1}]}).json()["id"]
    s.post(c.base + "/api/users", json={"userID": "bare-1", "firstName": "Bart"})
    c.open("/users")
    c.wait_text("#users-table tbody", "bare-1")
    for box in c.driver.find_elements("css selector", "#users-table tbody input[type=checkbox]"):
        box.click()
    c.css("#bulk-open").click()
    from selenium.webdriver.support.ui import Select
    assert [o.get_attribute("value") for o in Select(c.css("#bulk-status")).options] == ["active", "inactive"]
    assert "bare-1" in c.css("#bulk-pending").text and "card-1" not in c.css("#bulk-pending").text
    Select(c.css("#bulk-status")).select_by_value("inactive")
    c.css("#bulk-apply").click()
    c.wait_text("main .notice", "Inactive")
    changed = c.db.users.find_one({"_id": with_card})
    assert changed["status"] == "inactive"
    assert [k["cardid"] for k in changed["cards"]] == [77], "a status change keeps the user's cards"
    assert c.db.users.find_one({"userID": "bare-1"})["status"] == "pending"

    # A refusal names the user it concerns.
    r = s.put(c.base + "/api/users", json=[{"id": c.db.users.find_one({"userID": "bare-1"})["_id"], "userID": "bare-1",
                                            "status": "active"}])
    assert r.status_code == 500 and "bare-1" in r.json()["message"]


def test_dashboard_shows_the_newest_few_and_asks_for_pictures_only_where_there_are(fresh):
    c = fresh
    settled(c)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    face = png(8, 8)
    import base64
    docs = [{"_id": "t%019d" % i, "timestamp": now - datetime.timedelta(minutes=10 * i), "firstName": "P%02d" % i,
             "lastName": "Visitor", "transactionType": "Clock in", "transactionResult": "success" if i % 3 else "failure",
             "auditFaceImg": base64.b64encode(face).decode() if i == 1 else "", "createdAt": now} for i in range(30)]
    c.db.transactionLogs.insert_many(docs)
    browser.requests_sent(c.driver)
    c.open("/dashboard")
    c.driver.refresh()  # the sign-in may have landed on the dashboard already, before the transactions were there
    items = c.wait_text("#dash-activity", "P00")
    names = [e.text for e in items.find_elements("css selector", "li .name")]
    assert len(names) == 8 and names[0].startswith("P00") and names[1].startswith("P01")
    assert "Failure" in items.text and "Clock in" in items.text
    assert c.css("#dash-period").text.startswith("Shown:")
    pictures = [r["url"] for r in browser.requests_sent(c.driver) if r["url"] and "auditFaceImg" in r["url"]]
    assert pictures and all(u.endswith("/api/transactionLogs/t%019d/auditFaceImg" % 1) for u in pictures)
    shot(c, "dashboard")


def test_the_console_fits_a_phone_german_and_right_to_left(fresh):
    c = fresh
    from selenium.webdriver.support.ui import Select
    settled(c)
    s = api(c)
    s.post(c.base + "/api/users", json={"userID": "wide-1", "firstName": "Wilhelmina", "lastName": "Longname-Example",
                                        "emailAddr": "wilhelmina.longname@example.com", "department": "Facilities"})
    c.driver.set_window_size(390, 844)
    for page, ready in (("/dashboard", "#dash-users"), ("/users", "#users-table"), ("/terminals", "#terminals-table"),
                        ("/monitoring", "#transactions-table"), ("/settings", "#company-form")):
        c.open(page)
        c.css(ready)
        assert browser.page_fits(c.driver), page
    # The top bar wraps rather than pushing the sign-out off the screen.
    out = c.css("#sign-out").rect
    assert out["x"] >= 0 and out["x"] + out["width"] <= 390

    c.driver.set_window_size(1366, 900)
    Select(c.css(".topbar .lang select")).select_by_value("ar")
    c.open("/policy")
    cell = c.wait_text("#formats-table tbody", "H10301")
    assert c.driver.execute_script("return document.documentElement.dir") == "rtl"
    name = cell.find_element("xpath", ".//bdi[contains(., 'H10301')]")
    assert name.text == "26-bit Standard Format (H10301)"
