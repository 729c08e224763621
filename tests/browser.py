"""Headless Debian chromium driven through selenium, for the browser application's end-to-end tests."""
import json
import os
import shutil

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-extensions",
         "--window-size=1366,900"]


def missing():
    """What of chromium and its driver is not installed (scripts/install-deps.sh installs both)."""
    return [p for p in (CHROMIUM, DRIVER) if not os.access(p, os.X_OK)]


def options(profile, extra=()):
    from selenium import webdriver
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for f in FLAGS + ["--user-data-dir=%s" % profile, *extra]:
        opts.add_argument(f)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    opts.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    return opts


def start(profile):
    """A new headless chromium over a fresh profile directory."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    assert not missing(), "not installed: %s (scripts/install-deps.sh installs them)" % ", ".join(missing())
    if os.path.exists(profile):
        shutil.rmtree(profile)
    os.makedirs(profile)
    return webdriver.Chrome(options=options(profile), service=Service(DRIVER))


def requests_sent(driver):
    """The requests the page sent since the last call: dicts with "url", "method" and "headers"."""
    out = []
    for entry in driver.get_log("performance"):
        msg = json.loads(entry["message"])["message"]
        if msg.get("method") == "Network.requestWillBeSent":
            r = msg["params"]["request"]
            out.append({"url": r["url"], "method": r["method"], "headers": r.get("headers", {})})
        elif msg.get("method") == "Network.requestWillBeSentExtraInfo":
            out.append({"url": None, "method": None, "headers": msg["params"].get("headers", {})})
    return out


class Console:
    """A browser on the console of one server: waits, fills and signs in by CSS selector."""

    def __init__(self, driver, base, server, db, wait=30):
        from selenium.webdriver.support.ui import WebDriverWait
        self.driver, self.base, self.server, self.db = driver, base, server, db
        self.wait = WebDriverWait(driver, wait)

    def css(self, selector):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions as ec
        return self.wait.until(ec.visibility_of_element_located((By.CSS_SELECTOR, selector)))

    def gone(self, selector):
        return self.driver.find_elements("css selector", selector) == []

    def wait_text(self, selector, text):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions as ec
        self.wait.until(ec.text_to_be_present_in_element((By.CSS_SELECTOR, selector), text))
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def fill(self, selector, value):
        el = self.css(selector)
        el.clear()
        el.send_keys(value)
        return el

    def open(self, hash_path=""):
        self.driver.get(self.base + "/" + ("#" + hash_path if hash_path else ""))

    def sign_in(self, login, password):
        self.fill("#login-username", login)
        self.fill("#login-password", password)
        self.css(".auth-card button[type=submit]").click()

    def signed_in(self):
        self.css("#sign-out")


def settle_password(base, login, initial, new):
    """Signs in once with the initial password and changes it, as a first sign-in must; gives the new one."""
    import requests
    s = requests.Session()
    r = s.post(base + "/api/login", json={"username": login, "password": initial}, timeout=10)
    assert r.status_code == 200, r.text
    changed = r.json().get("isPasswordChangeRequired")
    if changed:
        r = s.put(base + "/api/users/changePassword", json={"currentPassword": initial, "newPassword": new}, timeout=10)
        assert r.status_code == 200, r.text
    s.get(base + "/api/logout", timeout=10)
    return new if changed else initial


def page_fits(driver):
    """Whether nothing of the page lies beyond the window's width (wide tables scroll inside their box)."""
    return driver.execute_script(
        "return document.documentElement.scrollWidth <= document.documentElement.clientWidth + 1")


