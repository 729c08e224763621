"""Terminals in the browser application: check-in, activation, live status, settings and firmware."""
import json
import os

import pytest
import requests

import browser
import harness

ADMIN = "admin"
ADMIN_PASSWORD = "E2eAdmin9"
SETTLED_PASSWORD = "E2eSettled4"


@pytest.fixture
def site(kova, devdb, tmp_path, procs):
    """A server trusting one simulated terminal, and a browser signed in on its terminals page."""
    env = harness.kova_env(devdb, tmp_path, KVA_ADMIN_INITIAL_PASSWORD=ADMIN_PASSWORD, KVA_CRON_INTERVAL_SEC=1,
                           KVA_DEVICE_REQUEST_TIMEOUT_SEC=5)
    ca = tmp_path / "sim-ca"
    ca.mkdir()
    sim = harness.TerminalSim(1, "127.0.0.1:" + env["KVA_PORTSECURE"], ca)
    procs.add(sim.proc)
    env["KVA_TRUSTED_CA_CERT_FILE"] = sim.ca_file
    server = kova(env=env, args=["-suppressBrowser"], initial_password=True)
    base = "http://127.0.0.1:%s" % env["KVA_PORT"]
    password = browser.settle_password(base, ADMIN, ADMIN_PASSWORD, SETTLED_PASSWORD)
    http = requests.Session()
    assert http.post(base + "/api/login", json={"username": ADMIN, "password": password}, timeout=10).status_code == 200
    driver = browser.start(str(tmp_path / "profile"))
    c = browser.Console(driver, base, server, devdb.client()["kva"])
    c.http = http
    c.sim = sim
    c.open()
    c.sign_in(ADMIN, password)
    c.signed_in()
    c.open("/terminals")
    c.css("#terminals-table")
    yield c
    driver.quit()


def check_in(c):
    c.css(".ws-state.on")  # the row arrives as a live event: the page's channel must be open first
    answer = c.sim.callback(0, "checkin")
    assert answer["status"] == 200, answer
    serial = c.sim.terminals[0]["serialNumber"]
    row = c.wait_text("#terminals-table tbody", serial)
    return row.find_element("xpath", ".//tr[td[contains(., '%s')]]" % serial)


def activated(c):
    """Checks the terminal in, activates it from its row and gives the row's record id."""
    row = check_in(c)
    device_id = row.get_attribute("data-id")
    c.wait_text('tr[data-id="%s"] td.status' % device_id, "Authenticated")
    c.css('tr[data-id="%s"] .row-actions button' % device_id).click()
    c.wait_text('tr[data-id="%s"] td.status' % device_id, "Activated")
    return device_id


def test_checked_in_terminal_is_activated_and_its_status_follows_it_live(site):
    c = site
    c.driver.execute_script("window.__samePage = 1")
    device_id = activated(c)
    assert c.sim.state(0)["activated"]
    badge = 'tr[data-id="%s"] .availability' % device_id
    c.wait_text(badge, "Online")
    c.sim.faults(0, {"offline": "refuse"})
    c.wait_text(badge, "Offline")
    c.sim.faults(0)
    c.wait_text(badge, "Online")
    # Every change arrived over the websocket: the page was never loaded again.
    assert c.driver.execute_script("return window.__samePage") == 1
    assert "apiKey" not in c.driver.page_source and c.sim.state(0)["apiKey"] not in c.driver.page_source


def test_a_setting_changed_on_one_terminal(site):
    c = site
    device_id = activated(c)
    c.open("/terminals/" + device_id)
    slider = c.css("#t-vol")
    c.driver.execute_script(
        "arguments[0].value = 7; arguments[0].dispatchEvent(new Event('input', {bubbles: true}))", slider)
    c.css("#save-volume").click()
    c.wait_text("main .notice", "Saved")
    assert c.sim.state(0)["config"]["soundVolume"] == 7


def test_firmware_progress_bar_reaches_100(site, tmp_path):
    c = site
    device_id = activated(c)
    image = tmp_path / "firmware.bin"
    image.write_bytes(os.urandom(3 * 1024 * 1024))
    c.css('tr[data-id="%s"] input[type=checkbox]' % device_id).click()
    c.css("#firmware-open").click()
    c.css("#fw-file").send_keys(str(image))
    c.css("dialog form button[type=submit]").click()
    bar = '.fw-progress[data-id="%s"] [role=progressbar]' % device_id
    c.wait.until(lambda d: d.find_element("css selector", bar).get_attribute("aria-valuenow") == "100")
    c.wait_text('.fw-progress[data-id="%s"]' % device_id, "100 %")
    # The bar is full once the last byte is sent; the terminal takes the image when it has read it.
    harness.wait_until(lambda: c.sim.state(0)["firmware"], "the terminal to take the image")


def test_a_terminal_is_renamed_and_located_from_its_page(site):
    c = site
    # Paired through the API: this page reads the terminal itself, not the list's live events.
    answer = c.sim.callback(0, "checkin")
    assert answer["status"] == 200, answer
    device_id = json.loads(answer["body"])["id"]
    assert c.http.post(c.base + "/api/devices/activate/" + device_id, timeout=60).status_code == 200
    c.open("/terminals/" + device_id)
    c.wait_text("main", c.sim.terminals[0]["serialNumber"])
    name = c.css("#t-name")
    name.clear()
    name.send_keys("Front door")
    name.find_element("xpath", "./ancestor::form//button[@type='submit']").click()
    c.wait_text("main .notice", "Saved")
    assert c.sim.state(0)["deviceName"] == "Front door"
    locate = c.css(".actions button")
    locate.click()
    c.wait.until(lambda d: c.sim.state(0)["locates"] == 1)


TEMPLATE = {"name": "Lobby", "display": {"displayBrightness": 120}, "volume": {"soundVolume": 4},
            "language": {"language": "de"}, "fakeEyeDetection": {"fakeEyeDetection": True},
            "dateTime": {"timezone": "Europe/Amsterdam", "automaticDateTime": True, "ntp": "pool.ntp.org", "dateformat": 24},
            "wiegandConfig": {"enableWiegandIn": False, "wiegandInFormatIDs": [], "wiegandInIgnoreFacilityCode": False,
                              "enableWiegandOut": False, "wiegandOutPulseWidthInterval": "100us/1000us"}}


def test_a_terminal_page_follows_the_live_channel_and_offers_what_the_server_takes(site):
    c = site
    from selenium.webdriver.support.ui import Select
    device_id = activated(c)
    c.driver.execute_script("window.__samePage = 1")
    c.open("/terminals/" + device_id)
    c.wait_text("#terminal-availability", "Online")

    # A rename shows in the heading at once.
    c.fill("#t-name", "Front door")
    c.css("#name-form button[type=submit]").click()
    c.wait_text("#name-form .notice", "Saved")
    c.wait_text("#terminal-title", "Front door")

    # The terminal going away and coming back shows without a reload.
    c.sim.faults(0, {"offline": "refuse"})
    c.wait_text("#terminal-availability", "Offline")
    c.sim.faults(0)
    c.wait_text("#terminal-availability", "Online")

    # The mask the terminal reports dotted is offered as the prefix the server takes; with DHCP off every
    # address is checked before anything is sent.
    mask = Select(c.css("#t-subnetMask"))
    assert mask.first_selected_option.get_attribute("value") == "24"
    assert "255.255.255.0" in mask.first_selected_option.text
    c.css("#t-dhcp").click()
    c.fill("#t-ipAddress", "127.0.0.1")
    c.fill("#t-defaultGateway", "127.0.0.254")
    c.fill("#t-dns1", "9.9.9.9")
    browser.requests_sent(c.driver)
    c.css("#network-form button[type=submit]").click()
    assert c.css("#t-dns2-err").text
    assert [r for r in browser.requests_sent(c.driver) if r["url"] and r["url"].endswith("/config/network")] == []

    # The language and the time zone are the server's own choices; the date format is one of its two.
    langs = [o.get_attribute("value") for o in Select(c.css("#t-lang")).options]
    assert "de" in langs and "Klingon" not in langs
    assert [o.get_attribute("value") for o in Select(c.css("#t-dateformat")).options][-2:] == ["24", "12"]
    Select(c.css("#t-timezone")).select_by_value("Europe/Amsterdam")
    Select(c.css("#t-dateformat")).select_by_value("24")
    c.css("#datetime-form button[type=submit]").click()
    c.wait_text("#datetime-form .notice", "Saved")
    assert (c.sim.state(0)["config"]["timezone"], c.sim.state(0)["config"]["dateformat"]) == ("Europe/Amsterdam", 24)
    assert c.gone("#name-form .notice"), "Saved. stands in the section that saved"

    # Locate and reboot save nothing; the reboot asks first, naming the terminal.
    c.css(".actions button").click()
    c.wait_text("main .panel .notice", "signals")
    c.css("#reboot-open").click()
    assert "Front door" in c.css("dialog[open]").text
    # The badge is watched: the terminal is announced offline once its reboot went through, and back online
    # at the next heartbeat.
    c.driver.execute_script("""
        window.__seen = [];
        new MutationObserver(() => window.__seen.push(document.getElementById('terminal-availability').textContent))
          .observe(document.querySelector('dl.facts'), {subtree: true, childList: true, characterData: true});""")
    c.css("#confirm-yes").click()
    c.wait_text("main .panel .notice", "Reboot requested")
    c.wait.until(lambda d: c.sim.state(0)["reboots"] == 1)
    c.wait.until(lambda d: "Offline" in d.execute_script("return window.__seen"))
    c.wait_text("#terminal-availability", "Online")
    assert c.driver.execute_script("return window.__samePage") == 1


def test_a_template_is_applied_from_a_terminal_page_or_says_why_not(site):
    c = site
    from selenium.webdriver.support.ui import Select
    r = c.http.post(c.base + "/api/devices/config/templates", json=TEMPLATE, timeout=10)
    assert r.status_code == 200, r.text
    device_id = activated(c)
    c.open("/terminals/" + device_id)
    c.wait_text("#terminal-availability", "Online")
    Select(c.css("#t-tpl")).select_by_visible_text("Lobby")
    c.css("#template-apply").click()
    c.wait_text("#template-form .notice", "Lobby")
    config = c.sim.state(0)["config"]
    assert (config["language"], config["soundVolume"], config["timezone"]) == ("de", 4, "Europe/Amsterdam")
    c.wait_text("main dl.facts", "Lobby")
    assert c.db.devices.find_one({"_id": device_id})["namedConfig"]["name"] == "Lobby"

    c.sim.faults(0, {"offline": "refuse"})
    c.wait_text("#terminal-availability", "Offline")
    c.css("#template-apply").click()
    c.wait_text("#template-form .error", "offline")


def test_the_terminals_table_fits_in_german_at_1024(site):
    c = site
    from selenium.webdriver.support.ui import Select
    activated(c)
    c.driver.set_window_size(1024, 768)
    Select(c.css(".topbar .lang select")).select_by_value("de")
    c.wait_text("#terminals-table thead", "Erreichbarkeit")
    c.wait_text("#terminals-table td.status", "Aktiviert")
    assert c.driver.execute_script(
        "const t = document.getElementById('terminals-table'); return t.scrollWidth <= t.parentElement.clientWidth + 1")
    assert browser.page_fits(c.driver)
