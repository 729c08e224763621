"""The browser application in headless chromium against a real server and devdb."""
import re
import signal
from urllib.parse import urlsplit

import pytest
import requests

import browser

pytestmark = pytest.mark.skipif(not browser.available(), reason="chromium and chromium-driver are not installed")

ADMIN = "admin"
ADMIN_PASSWORD = "E2eAdmin9"
SETTLED_PASSWORD = "E2eSettled4"
WAIT = 30


@pytest.fixture
def console(kova, devdb, tmp_path):
    """A server and a headless chromium; skipped while the server has no sign-in route."""
    server = kova(args=["-suppressBrowser"], KVA_ADMIN_INITIAL_PASSWORD=ADMIN_PASSWORD)
    base = "http://127.0.0.1:%s" % server.env["KVA_PORT"]
    if not browser.has_sign_in(base):
        pytest.skip("this server has no sign-in route yet")
    driver = browser.start(str(tmp_path / "profile"))
    c = browser.Console(driver, base, server, devdb.client()["kva"], WAIT)
    c.restart = lambda: kova(env=server.env, args=["-suppressBrowser"])
    c.password = ADMIN_PASSWORD
    yield c
    driver.quit()


def settle(c):
    """The administrator's initial password changed, as the first sign-in asks; later sign-ins use the new one."""
    c.password = browser.settle_password(c.base, ADMIN, c.password, SETTLED_PASSWORD)


def sign_in(c, password=None):
    """Signs in; a first sign-in only shows the password change, so the console proper needs `settle` first."""
    c.sign_in(ADMIN, password or c.password)


def api_session(c, password=None):
    s = requests.Session()
    r = s.post(c.base + "/api/login", json={"username": ADMIN, "password": password or c.password}, timeout=10)
    assert r.status_code == 200, r.text
    return s


def needs(c, method, path):
    """Skips the test while the server lacks a route that it needs."""
    s = api_session(c)
    r = s.request(method, c.base + path, timeout=10)
    if r.status_code in (404, 405):
        pytest.skip("this server has no route %s %s yet" % (method, path))


def test_sign_in_wrong_then_right_password_and_nothing_leaves_the_machine(console):
    c = console
    c.db.users.update_one({"login": ADMIN}, {"$set": {"isPasswordChangeRequired": True}})
    c.driver.get(c.base + "/")
    sign_in(c, password="wrong-password")
    error = c.wait_text("#login-error", "Incorrect username/password")
    assert error.get_attribute("role") == "alert"
    assert c.css("#login-password").get_attribute("value") == "wrong-password"
    assert c.gone("#sign-out")

    c.fill("#login-password", ADMIN_PASSWORD)
    c.css(".auth-card button[type=submit]").click()
    c.signed_in()
    # The first administrator must choose a new password first: the console shows nothing else
    # until he has, and then everything.
    assert c.driver.current_url.endswith("#/personal")
    cookie = c.driver.get_cookie("session_token")
    assert cookie and len(cookie["value"]) == 36
    c.css("#p-cur")
    assert c.gone("nav a") and c.gone("#p-first")
    c.open("/users")
    c.css("#p-cur")
    assert c.gone("nav a")
    c.fill("#p-cur", ADMIN_PASSWORD)
    c.fill("#p-new", "Chosen42")
    from selenium.webdriver.common.keys import Keys
    c.fill("#p-rep", "Chosen42").send_keys(Keys.ENTER)
    c.css("nav a[href='#/users']").click()
    c.css(".ws-state.on")
    assert not c.db.users.find_one({"login": ADMIN})["isPasswordChangeRequired"]
    refused = [e for e in c.driver.get_log("browser") if "status of 403" in e.get("message", "")]
    assert refused == [], refused

    sent = [r["url"] for r in browser.requests_sent(c.driver) if r["url"]]
    assert sent, "no requests seen"
    # Browser-internal pages (chrome://) aside, every request goes to the server itself.
    net = [urlsplit(u) for u in sent if u.startswith(("http:", "https:", "ws:", "wss:"))]
    assert net and [u.geturl() for u in net if u.netloc != urlsplit(c.base).netloc] == []
    # No secret lands in the browser's storage.
    stored = c.driver.execute_script("return JSON.stringify(Object.assign({}, localStorage, sessionStorage))")
    assert ADMIN_PASSWORD not in stored and "$2" not in stored


def test_sign_in_from_the_keyboard_alone(console):
    c = console
    from selenium.webdriver.common.keys import Keys
    c.open()
    c.css("#login-username").click()
    active = c.driver.switch_to.active_element
    assert active.get_attribute("id") == "login-username"
    assert c.css("label[for=login-username]").text == "Login"
    active.send_keys(ADMIN, Keys.TAB)
    active = c.driver.switch_to.active_element
    assert active.get_attribute("id") == "login-password"
    active.send_keys(ADMIN_PASSWORD, Keys.ENTER)
    c.signed_in()


def test_deleted_session_returns_to_sign_in(console):
    c = console
    settle(c)
    c.driver.get(c.base + "/")
    sign_in(c)
    c.signed_in()
    assert c.db.sessions.count_documents({}) == 1
    c.db.sessions.delete_many({})
    c.driver.get(c.base + "/#/users")
    c.wait_text(".auth-card .notice", "Your session has ended")
    assert c.gone("#sign-out")
    c.css("#login-username")


def test_sign_out_ends_the_session(console):
    c = console
    c.driver.get(c.base + "/")
    sign_in(c)
    c.css("#sign-out").click()
    c.wait_text(".auth-card .notice", "You have signed out")
    assert c.db.sessions.count_documents({}) == 0
    c.driver.refresh()
    c.css("#login-username")


def test_live_channel_reconnects_after_the_server_restarts(console):
    c = console
    settle(c)
    c.open()
    sign_in(c)
    c.signed_in()
    c.css(".ws-state.on")
    c.driver.execute_script("window.__samePage = 1")
    c.server.stop()
    c.css(".ws-state:not(.on)")
    c.restart()
    # Back-off doubles from one second; the session is kept in the database across the restart.
    c.css(".ws-state.on")
    c.signed_in()
    assert c.driver.execute_script("return window.__samePage") == 1


def test_german_changes_texts_and_language_header(console):
    c = console
    from selenium.webdriver.support.ui import Select
    c.driver.get(c.base + "/")
    c.wait_text("#signin-title", "Sign in")
    Select(c.css(".auth-card .lang select")).select_by_value("de")
    c.wait_text("#signin-title", "Anmelden")
    assert c.css("label[for=login-username]").text == "Benutzername"
    assert c.driver.execute_script("return localStorage.getItem('lang')") == "de"
    assert c.driver.execute_script("return document.documentElement.lang") == "de"

    browser.requests_sent(c.driver)
    sign_in(c, password="wrong-password")
    # The server words its error in the language the header names.
    error = c.css("#login-error")
    c.wait.until(lambda d: error.text.strip() != "")
    assert "Incorrect username/password" not in error.text
    sign_in(c)
    c.signed_in()
    c.wait_text("#sign-out", "Abmelden")
    api = [r for r in browser.requests_sent(c.driver) if r["url"] and "/api/" in r["url"]]
    assert api, "no API requests seen"
    for r in api:
        assert r["headers"].get("X-Language") == "de", r

    c.driver.refresh()
    c.wait_text("#sign-out", "Abmelden")


def test_reset_page_takes_the_token_from_the_tray_signal(console):
    c = console
    c.server.signal(signal.SIGUSR1)
    port = re.escape(c.server.env["KVA_PORT"])
    m = c.server.wait_for(r"open (http://localhost:%s/#/resetPassword/([0-9a-v]{20})) in a browser" % port, 30)
    url, token = m.group(1).replace("localhost", "127.0.0.1"), m.group(2)
    c.driver.get(url)
    c.css("#reset-login")
    assert token not in c.driver.current_url
    assert c.driver.current_url.endswith("#/resetPassword")
    assert token not in c.driver.execute_script("return location.href + document.body.innerHTML")

    c.fill("#reset-login", ADMIN)
    c.fill("#reset-new", "Fresh123")
    c.fill("#reset-repeat", "Fresh123")
    c.css(".auth-card button[type=submit]").click()
    c.css("#reset-done")
    # The history no longer holds the address with the token.
    c.driver.back()
    assert token not in c.driver.current_url
    c.driver.get(c.base + "/")
    sign_in(c, password="Fresh123")
    c.signed_in()


def create_user_api(c, body):
    s = api_session(c)
    r = s.post(c.base + "/api/users", json=body, timeout=10)
    assert r.status_code == 200, r.text
    return r.json()["id"]


def test_markup_in_a_user_name_is_shown_as_text(console):
    c = console
    settle(c)
    needs(c, "GET", "/api/users")
    from selenium.common.exceptions import NoAlertPresentException
    name = "<img src=x onerror=alert(1)>"
    uid = create_user_api(c, {"userID": "xss-1", "firstName": name, "lastName": "<b>bold</b>"})
    c.driver.get(c.base + "/")
    sign_in(c)
    c.signed_in()
    c.driver.get(c.base + "/#/users")
    cell = c.css('tr[data-id="%s"] td.first-name' % uid)
    assert cell.text == name
    assert cell.find_elements("css selector", "img") == []
    assert c.driver.find_elements("css selector", "#users-table b") == []
    with pytest.raises(NoAlertPresentException):
        c.driver.switch_to.alert.text


def test_user_created_with_a_card_is_found_by_search(console):
    c = console
    settle(c)
    needs(c, "GET", "/api/users")
    needs(c, "GET", "/api/wiegand/in")
    from selenium.webdriver.support.ui import Select
    c.driver.get(c.base + "/")
    sign_in(c)
    c.signed_in()
    c.driver.get(c.base + "/#/users/new")
    c.fill("#u-userID", "card-user-7")
    c.fill("#u-firstName", "Ada")
    c.fill("#u-lastName", "Lovelace")
    c.css("#add-card").click()
    fmt = Select(c.css("#c-0-format"))
    fmt.select_by_visible_text("26-bit Standard Format (H10301)")
    c.fill("#c-0-id", "4242")
    c.fill("#c-0-fc", "17")
    c.css("#user-save").click()
    c.wait.until(lambda d: re.search(r"#/users/[0-9a-v]{20}$", d.current_url))

    c.driver.get(c.base + "/#/users")
    c.fill("#user-search", "card-user")
    row = c.wait_text("#users-table tbody", "card-user-7")
    assert "Ada" in row.text and "Lovelace" in row.text
    stored = c.db.users.find_one({"userID": "card-user-7"})
    assert [(k["cardid"], k["facilitycode"], k["formatname"]) for k in stored["cards"]] == \
        [(4242, 17, "26-bit Standard Format (H10301)")]


def test_findings_are_shown_beside_their_fields_and_server_errors_as_worded(console):
    c = console
    settle(c)
    needs(c, "GET", "/api/users")
    create_user_api(c, {"userID": "taken-1", "firstName": "First"})
    c.open()
    sign_in(c)
    c.signed_in()
    c.open("/users/new")
    c.fill("#u-userID", "taken-1")
    c.fill("#u-firstName", "x" * 51)
    c.fill("#u-emailAddr", "not-an-address")
    c.css("#user-save").click()
    c.css("#user-error")
    assert "too long" in c.css("#u-firstName-err").text.lower()
    first = c.css("#u-firstName")
    assert first.get_attribute("aria-describedby") == "u-firstName-err"
    assert first.get_attribute("aria-invalid") == "true"
    assert c.css("#u-emailAddr-err").text
    assert c.driver.switch_to.active_element == first

    # Once the fields pass, the server's own refusal is shown as it words it.
    c.fill("#u-firstName", "Second")
    c.fill("#u-emailAddr", "second@example.com")
    c.css("#user-save").click()
    c.wait_text("#user-error", "taken-1")
    assert c.gone("#u-firstName-err")
    assert c.db.users.count_documents({"userID": "taken-1"}) == 1


def test_an_unreachable_server_gets_one_notice_and_nothing_typed_is_lost(console):
    c = console
    settle(c)
    uid = create_user_api(c, {"userID": "kept-1", "firstName": "Kept"})
    c.open()
    sign_in(c)
    c.signed_in()
    c.open("/users/" + uid)
    c.fill("#u-firstName", "Typed while down")
    c.server.stop()
    c.css("#user-save").click()
    c.wait_text("#net-down", "cannot be reached")
    assert c.css("#u-firstName").get_attribute("value") == "Typed while down"
    assert c.gone("#user-error"), "the one notice says it; the form has no second one"

    # A list that cannot be read says so, never that it is empty; a user that cannot be read shows no empty form.
    c.open("/users")
    c.wait_text("#users-empty", "could not be read")
    c.open("/users/" + uid)
    c.css("#user-read-error")
    assert c.gone("#u-firstName")
    assert len(c.driver.find_elements("css selector", "#net-down")) == 1

    c.restart()
    c.css("#user-retry").click()
    c.wait.until(lambda d: d.find_element("css selector", "#u-firstName").get_attribute("value") == "Kept")
    assert c.gone("#net-down")
