"""The browser application in headless chromium against a real server and devdb."""
import re
import signal

import pytest
import requests

import browser
import harness

pytestmark = pytest.mark.skipif(not browser.available(), reason="chromium and chromium-driver are not installed")

ADMIN = "admin"
ADMIN_PASSWORD = "E2eAdmin9"
WAIT = 30


@pytest.fixture
def console(kova, devdb, tmp_path, procs):
    """A server and a browser on its sign-in page; gives an object with .base, .driver, .server, .db."""
    from selenium.webdriver.support.ui import WebDriverWait
    server = kova(args=["-suppressBrowser"], KVA_ADMIN_INITIAL_PASSWORD=ADMIN_PASSWORD)
    base = "http://127.0.0.1:%s" % server.env["KVA_PORT"]
    if requests.post(base + "/api/login", json={}, timeout=10).status_code in (404, 405):
        pytest.skip("this server has no sign-in route yet")
    driver = browser.start(str(tmp_path / "profile"))

    class Console:
        pass
    c = Console()
    c.base, c.driver, c.server, c.db = base, driver, server, devdb.client()["kva"]
    c.wait = WebDriverWait(driver, WAIT)
    yield c
    driver.quit()


def css(c, selector):
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.common.by import By
    return c.wait.until(ec.visibility_of_element_located((By.CSS_SELECTOR, selector)))


def wait_text(c, selector, text):
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.common.by import By
    c.wait.until(ec.text_to_be_present_in_element((By.CSS_SELECTOR, selector), text))
    return c.driver.find_element(By.CSS_SELECTOR, selector)


def fill(c, selector, value):
    el = css(c, selector)
    el.clear()
    el.send_keys(value)
    return el


def sign_in(c, password=ADMIN_PASSWORD, login=ADMIN):
    fill(c, "#login-username", login)
    fill(c, "#login-password", password)
    css(c, ".auth-card button[type=submit]").click()


def signed_in(c):
    css(c, "#sign-out")


def api_session(c, password=ADMIN_PASSWORD):
    s = requests.Session()
    r = s.post(c.base + "/api/login", json={"username": ADMIN, "password": password}, timeout=10)
    assert r.status_code == 200, r.text
    return s


def needs(c, method, path):
    """Skips the test while the server lacks a route that it needs."""
    s = api_session(c)
    r = s.request(method, c.base + path, timeout=10)
    missing = r.status_code == 405 or (r.status_code == 404 and "page not found" in r.text)
    if missing:
        pytest.skip("this server has no route %s %s yet" % (method, path))


def test_sign_in_wrong_then_right_password_and_nothing_leaves_the_machine(console):
    c = console
    c.driver.get(c.base + "/")
    sign_in(c, password="wrong-password")
    error = wait_text(c, "#login-error", "Incorrect username/password")
    assert error.get_attribute("role") == "alert"
    assert css(c, "#login-password").get_attribute("value") == "wrong-password"
    assert c.driver.find_elements("css selector", "#sign-out") == []

    fill(c, "#login-password", ADMIN_PASSWORD)
    css(c, ".auth-card button[type=submit]").click()
    signed_in(c)
    # The first administrator must choose a new password first.
    assert c.driver.current_url.endswith("#/personal")
    cookie = c.driver.get_cookie("session_token")
    assert cookie and len(cookie["value"]) == 36

    sent = [r["url"] for r in browser.requests_sent(c.driver) if r["url"]]
    assert sent, "no requests seen"
    foreign = [u for u in sent if not (u.startswith(c.base + "/") or u.startswith(("data:", "blob:", "ws://127.0.0.1")))]
    assert foreign == []
    # No secret lands in the browser's storage.
    stored = c.driver.execute_script("return JSON.stringify(Object.assign({}, localStorage, sessionStorage))")
    assert ADMIN_PASSWORD not in stored and "$2" not in stored


def test_deleted_session_returns_to_sign_in(console):
    c = console
    c.driver.get(c.base + "/")
    sign_in(c)
    signed_in(c)
    assert c.db.sessions.count_documents({}) == 1
    c.db.sessions.delete_many({})
    c.driver.get(c.base + "/#/users")
    wait_text(c, ".auth-card .notice", "Your session has ended")
    assert c.driver.find_elements("css selector", "#sign-out") == []
    css(c, "#login-username")


def test_sign_out_ends_the_session(console):
    c = console
    c.driver.get(c.base + "/")
    sign_in(c)
    css(c, "#sign-out").click()
    wait_text(c, ".auth-card .notice", "You have signed out")
    assert c.db.sessions.count_documents({}) == 0
    c.driver.refresh()
    css(c, "#login-username")


def test_german_changes_texts_and_language_header(console):
    c = console
    from selenium.webdriver.support.ui import Select
    c.driver.get(c.base + "/")
    wait_text(c, "#signin-title", "Sign in")
    Select(css(c, ".auth-card .lang select")).select_by_value("de")
    wait_text(c, "#signin-title", "Anmelden")
    assert css(c, "label[for=login-username]").text == "Benutzername"
    assert c.driver.execute_script("return localStorage.getItem('lang')") == "de"
    assert c.driver.execute_script("return document.documentElement.lang") == "de"

    browser.requests_sent(c.driver)
    sign_in(c, password="wrong-password")
    # The server words its error in the language the header names.
    error = css(c, "#login-error")
    c.wait.until(lambda d: error.text.strip() != "")
    assert "Incorrect username/password" not in error.text
    sign_in(c)
    signed_in(c)
    wait_text(c, "#sign-out", "Abmelden")
    api = [r for r in browser.requests_sent(c.driver) if r["url"] and "/api/" in r["url"]]
    assert api, "no API requests seen"
    for r in api:
        assert r["headers"].get("X-Language") == "de", r

    c.driver.refresh()
    wait_text(c, "#sign-out", "Abmelden")


def test_reset_page_takes_the_token_from_the_tray_signal(console):
    c = console
    c.server.signal(signal.SIGUSR1)
    port = re.escape(c.server.env["KVA_PORT"])
    m = c.server.wait_for(r"open (http://localhost:%s/#/resetPassword/([0-9a-v]{20})) in a browser" % port, 30)
    url, token = m.group(1).replace("localhost", "127.0.0.1"), m.group(2)
    c.driver.get(url)
    css(c, "#reset-login")
    assert token not in c.driver.current_url
    assert c.driver.current_url.endswith("#/resetPassword")
    assert token not in c.driver.execute_script("return location.href + document.body.innerHTML")

    fill(c, "#reset-login", ADMIN)
    fill(c, "#reset-new", "Fresh123")
    fill(c, "#reset-repeat", "Fresh123")
    css(c, ".auth-card button[type=submit]").click()
    css(c, "#reset-done")
    # The history no longer holds the address with the token.
    c.driver.back()
    assert token not in c.driver.current_url
    c.driver.get(c.base + "/")
    sign_in(c, password="Fresh123")
    signed_in(c)


def create_user_api(c, body):
    s = api_session(c)
    r = s.post(c.base + "/api/users", json=body, timeout=10)
    assert r.status_code == 200, r.text
    return r.json()["id"]


def test_markup_in_a_user_name_is_shown_as_text(console):
    c = console
    needs(c, "GET", "/api/users")
    from selenium.common.exceptions import NoAlertPresentException
    name = "<img src=x onerror=alert(1)>"
    uid = create_user_api(c, {"userID": "xss-1", "firstName": name, "lastName": "<b>bold</b>"})
    c.driver.get(c.base + "/")
    sign_in(c)
    signed_in(c)
    c.driver.get(c.base + "/#/users")
    cell = css(c, 'tr[data-id="%s"] td.first-name' % uid)
    assert cell.text == name
    assert cell.find_elements("css selector", "img") == []
    assert c.driver.find_elements("css selector", "#users-table b") == []
    with pytest.raises(NoAlertPresentException):
        c.driver.switch_to.alert.text


def test_user_created_with_a_card_is_found_by_search(console):
    c = console
    needs(c, "GET", "/api/users")
    needs(c, "GET", "/api/wiegand/in")
    from selenium.webdriver.support.ui import Select
    c.driver.get(c.base + "/")
    sign_in(c)
    signed_in(c)
    c.driver.get(c.base + "/#/users/new")
    fill(c, "#u-userID", "card-user-7")
    fill(c, "#u-firstName", "Ada")
    fill(c, "#u-lastName", "Lovelace")
    css(c, "#add-card").click()
    fmt = Select(css(c, "#c-0-format"))
    fmt.select_by_visible_text("26-bit Standard Format (H10301)")
    fill(c, "#c-0-id", "4242")
    fill(c, "#c-0-fc", "17")
    css(c, "#user-save").click()
    c.wait.until(lambda d: re.search(r"#/users/[0-9a-v]{20}$", d.current_url))

    c.driver.get(c.base + "/#/users")
    fill(c, "#user-search", "card-user")
    row = wait_text(c, "#users-table tbody", "card-user-7")
    assert "Ada" in row.text and "Lovelace" in row.text
    stored = c.db.users.find_one({"userID": "card-user-7"})
    assert [(k["cardID"] if "cardID" in k else k.get("cardid"), k.get("facilityCode", k.get("facilitycode"))) for k in stored["cards"]] == [(4242, 17)]


def test_validation_findings_are_shown_beside_their_fields(console):
    c = console
    needs(c, "GET", "/api/users")
    c.driver.get(c.base + "/")
    sign_in(c)
    signed_in(c)
    c.driver.get(c.base + "/#/users/new")
    fill(c, "#u-userID", "too-long-1")
    fill(c, "#u-firstName", "x" * 51)
    fill(c, "#u-emailAddr", "not-an-address")
    css(c, "#user-save").click()
    css(c, "#user-error")
    assert "too long" in css(c, "#u-firstName-err").text
    assert css(c, "#u-firstName").get_attribute("aria-describedby") == "u-firstName-err"
    assert "invalid" in css(c, "#u-emailAddr-err").text
