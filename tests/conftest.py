"""Fixtures of the end-to-end tests: devdb and servers, stopped after each test, logs shown on failure."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


@pytest.fixture
def procs(request):
    ps = harness.Processes()
    yield ps
    ps.stop()
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        for p in ps.all:
            print("----- log of %s -----\n%s" % (p.name, p.log()))


@pytest.fixture
def devdb(tmp_path, procs):
    db = harness.DevDB(tmp_path / "db")
    procs.add(db.proc)
    return db


LISTENING = "Listening for requests..."
PLAIN_PORT_TAKEN = "Cannot bind server to the port"
SECURE_PORT_TAKEN = "secure web server stopped: listen tcp"


@pytest.fixture
def kova(devdb, tmp_path, procs):
    """Starts a server over the test's devdb: kova(**env overrides, args=[...], ready=...).

    Once it listens, its administrator counts as having chosen his own password (the server
    answers little else before), unless `initial_password` is set."""
    def start(args=(), ready=LISTENING, env=None, initial_password=False, **overrides):
        # A free port can be taken by another process before the server binds it; a server given
        # its ports here then starts again on others.
        chosen = env is None and not {"KVA_PORT", "KVA_PORTSECURE"} & overrides.keys()
        for attempt in range(5):
            e = env or harness.kova_env(devdb, tmp_path, **overrides)
            proc = harness.Proc("kova", [harness.program("cmd/kova"), *args], env=e, cwd=str(tmp_path))
            procs.add(proc)
            proc.env = e
            if not ready:
                return proc
            try:
                proc.wait_for(ready.replace(".", r"\."), 120)
            except AssertionError:
                if not (chosen and proc.count(PLAIN_PORT_TAKEN)):
                    raise
                continue
            if chosen and proc.count(SECURE_PORT_TAKEN) and attempt < 4:
                proc.stop()
                continue
            if ready == LISTENING and not initial_password:
                harness.password_changed(devdb)
            return proc
    return start
