"""The relay and the service for the client toolkit tests, on loopback with ports the system
chooses, in a throwaway folder: a registry file, a settings file and the relay (port 0); the
service started with the same registry announces itself to the relay. Both are stopped at
the end; the folder is removed unless a check failed or it is to be kept.

    with RelayHarness(kivdata, "kiv-zeep-", settings_text, keep=args.keep) as harness:
        base = harness.start()          # "http://127.0.0.1:PORT/kivdata.KivData"
        ...
        harness.failures.append(name)   # a failed check
"""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError("timed out waiting for " + what)


def relay_port(log_path):
    with open(log_path, encoding="utf-8", errors="replace") as f:
        m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", f.read())
    return int(m.group(1)) if m else None


def stop(process):
    if process and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def make_sample_db(path):
    subprocess.run(["bash", os.path.join(SOURCE, "scripts", "make-sample-db.sh"), path],
                   check=True, stderr=subprocess.DEVNULL)


class RelayHarness:
    def __init__(self, kivdata, prefix, kivrelay=None, keep=False):
        self.kivdata = os.path.abspath(kivdata)
        self.kivrelay = kivrelay or os.path.join(os.path.dirname(self.kivdata), "kivrelay")
        self.prog_id = os.path.splitext(os.path.basename(self.kivdata))[0] + ".KivData"
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.settings = os.path.join(self.work, "kivdata.ini")
        self.keep = keep
        self.failures = []
        self.relay = self.service = None
        self._logs = []

    def path(self, name):
        return os.path.join(self.work, name)

    def __enter__(self):
        return self

    def start(self, settings_text):
        """Writes the settings and the registry, starts the relay and the service, and
        returns the application's base URL below the relay."""
        with open(self.settings, "w", encoding="utf-8") as f:
            f.write(settings_text)
        registry = self.path("registry.reg")
        with open(registry, "w", encoding="utf-8") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_CURRENT_USER\\Software\\WebAppRelay]\r\n"
                    "\"UDPPort\"=dword:%08x\r\n\r\n"
                    "[HKEY_CURRENT_USER\\Software\\WebAppRelay\\WebApps]\r\n"
                    "\"%s\"=\"%s\"\r\n" % (free_udp_port(), self.prog_id, self.kivdata))
        # The settings file alone says which database: no override from the environment.
        env = {k: v for k, v in os.environ.items() if not k.startswith("KIVDATA_DB_")}
        env.update(KIVRELAY_REGISTRY=registry, KIVDATA_CONFIG=self.settings)
        relay_log = open(self.path("kivrelay.log"), "w")
        service_log = open(self.path("kivdata.log"), "w")
        self._logs = [relay_log, service_log]
        self.relay = subprocess.Popen([self.kivrelay, "--listen=127.0.0.1:0"], env=env,
                                      stdout=relay_log, stderr=subprocess.STDOUT)
        port = wait_for(lambda: relay_port(relay_log.name), "the relay's port")
        self.service = subprocess.Popen([self.kivdata], env=env, stdout=service_log,
                                        stderr=subprocess.STDOUT)
        return "http://127.0.0.1:%d/%s" % (port, self.prog_id)

    def __exit__(self, *exc):
        stop(self.service)
        stop(self.relay)
        for log in self._logs:
            log.close()
        if self.failures or self.keep or exc[0] is not None:
            print("logs and files kept in " + self.work)
        else:
            subprocess.run(["rm", "-rf", self.work])
        return False
