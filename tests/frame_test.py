"""The HTTP frame from outside: answers while starting, a terminal listener that cannot start, and
HEAD on the browser application's files."""
import re
import signal
import socket
import time

import requests

import harness


def test_plain_port_answers_503_while_the_database_is_awaited(kova):
    dead = harness.free_port()
    server = kova(ready="Connecting to Prod DB", KVA_DB_CONNECTION_STRING="mongodb://127.0.0.1:%d/" % dead,
                  KVA_DB_SERVER_SELECTION_TIMEOUT_SEC="60")
    started = time.monotonic()
    res = requests.get("http://127.0.0.1:%s/api/version" % server.env["KVA_PORT"], timeout=5)
    assert res.status_code == 503
    assert res.text == "Kova is starting\n"
    assert time.monotonic() - started < 5
    server.signal(signal.SIGKILL)


def test_terminal_listener_that_cannot_start_is_an_error(kova):
    taken = socket.socket()
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    taken.bind(("0.0.0.0", 0))
    taken.listen()
    try:
        server = kova(args=["-suppressBrowser"], KVA_PORTSECURE=str(taken.getsockname()[1]))
        line = server.wait_for(r"secure web server stopped: .*bind", 30).string
        assert "error" in line.lower(), line
        res = requests.get("http://127.0.0.1:%s/api/version" % server.env["KVA_PORT"], timeout=10)
        assert res.status_code == 200
        server.signal(signal.SIGTERM)
        assert server.wait(60) == 0, server.log()
    finally:
        taken.close()


def test_head_on_the_browser_application_gives_the_length_of_get(kova):
    server = kova(args=["-suppressBrowser"])
    base = "http://127.0.0.1:%s" % server.env["KVA_PORT"]
    page = requests.get(base + "/", timeout=10)
    scripts = re.findall(r'src="/?([^"]+\.js)"', page.text)
    assert scripts, page.text[:300]
    for path in ["/", "/index.html", "/" + scripts[0]]:
        got = requests.get(base + path, timeout=10)
        head = requests.head(base + path, timeout=10)
        assert (got.status_code, head.status_code) == (200, 200), path
        assert head.headers["Content-Length"] == str(len(got.content)), path
        assert head.content == b"", path
