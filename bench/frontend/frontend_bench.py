"""What the sign-in page of the browser application costs: the files it loads (scripts, styles, fonts, texts; raw
and gzip; API answers aside) and the time from navigation to a usable sign-in form in headless chromium, median
of `runs` cold loads.

    python3 bench/frontend/frontend_bench.py [runs=5]      (from the source root, after building kova and devdb)
"""
import gzip
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
import browser  # noqa: E402
import harness  # noqa: E402

TARGET_GZIP_KIB = 250
TARGET_READY_MS = 1000

# Notes the moment the sign-in form's first input is in the page, in ms since navigation started.
READY_PROBE = """
new MutationObserver(function (m, o) {
  var el = document.getElementById('login-username');
  if (el && !el.disabled) { window.__kovaReady = performance.now(); o.disconnect(); }
}).observe(document, {childList: true, subtree: true});
"""


def one_load(base, profile):
    driver = browser.start(profile)
    try:
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": READY_PROBE})
        driver.get_log("performance")
        driver.get(base + "/")
        deadline = time.monotonic() + 30
        ready = None
        while ready is None and time.monotonic() < deadline:
            ready = driver.execute_script("return window.__kovaReady || null")
            time.sleep(0.02)
        if ready is None:
            raise SystemExit("the sign-in form did not appear within 30 s")
        time.sleep(0.3)
        urls = []
        for entry in driver.get_log("performance"):
            msg = json.loads(entry["message"])["message"]
            if msg.get("method") == "Network.responseReceived":
                urls.append(msg["params"]["response"]["url"])
        return ready, urls
    finally:
        driver.quit()


def sizes(urls):
    import requests
    raw = packed = 0
    files = []
    for u in sorted(set(urls)):
        if not u.startswith("http") or "/api/" in u:
            continue
        body = requests.get(u, timeout=10).content
        z = len(gzip.compress(body, 9))
        raw += len(body)
        packed += z
        files.append((u.split("/", 3)[-1] or "index.html", len(body), z))
    return raw, packed, files


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    if not browser.available():
        raise SystemExit("chromium and chromium-driver are needed (scripts/install-deps.sh)")
    work = tempfile.mkdtemp(prefix="kova-frontend-bench-")
    db = harness.DevDB(os.path.join(work, "db"))
    env = harness.kova_env(db, work)
    env["KVA_LOGGER_LEVEL"] = "info"
    server = harness.Proc("kova", [os.path.abspath(harness.program("cmd/kova")), "-suppressBrowser"], env=env, cwd=work)
    try:
        server.wait_for(r"Listening for requests\.\.\.", 120)
        base = "http://127.0.0.1:%s" % env["KVA_PORT"]
        times, urls = [], []
        for i in range(runs):
            ready, urls = one_load(base, os.path.join(work, "profile-%d" % i))
            times.append(ready)
        raw, packed, files = sizes(urls)
        print("sign-in page files:")
        for name, r, z in files:
            print("  %-44s %8d B raw %8d B gzip" % (name, r, z))
        print("sign-in page loads %d files: %.1f KiB raw, %.1f KiB gzip (target < %d KiB gzip)"
              % (len(files), raw / 1024, packed / 1024, TARGET_GZIP_KIB))
        print("navigation to usable sign-in form: median %.0f ms of %d cold loads (min %.0f, max %.0f; target < %d ms)"
              % (statistics.median(times), runs, min(times), max(times), TARGET_READY_MS))
    finally:
        server.stop()
        db.proc.stop()


if __name__ == "__main__":
    main()
