#!/usr/bin/python3
"""The database link under [database] encrypt: kivdata --http against a server that speaks TLS
with a throwaway CA, through the real drivers.

    /usr/bin/python3 tests/integration/tls_link_test.py --kivdata BUILD/kivdata --server pg|mssql

pg: the cluster of `scripts/pg-test-cluster.sh start --tls` (its KIVDATA_TEST_PG_* variables;
exits 77, skipped, without them). mssql: the TDS test server (tests/support/tds_server), run
inside this process with encryption on, and once more without it.

Checked for each: verify with the right CA answers and the start-up line says what the link
is; a CA that did not sign the certificate, a certificate for another name and a server
without (or requiring) encryption each give a fault naming the setting to change; require
without a CA answers; a missing ca_file stops the start with the file and line of the
setting; a capture of the loopback traffic during GetAllData holds no row value (nor, on
SQL Server, the login name in UTF-16) with verify, and does hold them unencrypted.
"""

import argparse
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support", "tds_server"))

DEADLINE = 30
SECRET_VALUE = "row-secret-4f1c@example.com"
USER = "kivdata"
ENVELOPE = ('<?xml version="1.0" encoding="utf-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
            '<SOAP-ENV:Body><GetAllData/></SOAP-ENV:Body></SOAP-ENV:Envelope>')

failures = []


def check(name, ok, detail=""):
    print("%-62s %s" % (name, "ok" if ok else "FAILED: " + str(detail)[:1500]))
    if not ok:
        failures.append(name)


def wait_for(predicate, what):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


class Service:
    """One kivdata --http with the given [database] lines; or its start failure."""

    def __init__(self, kivdata, work, name, database_lines):
        self.log = os.path.join(work, name + ".log")
        self.ini = os.path.join(work, name + ".ini")
        with open(self.ini, "w") as f:
            f.write("[database]\n" + "".join(line + "\n" for line in database_lines) +
                    "connect_timeout = 5\n[admin]\nlisten = 127.0.0.1:0\n")
        os.chmod(self.ini, 0o600)
        env = dict(os.environ, KIVRELAY_REGISTRY=os.path.join(work, "registry.reg"))
        for key in list(env):
            if key.startswith("KIVDATA_DB_") or key == "NOTIFY_SOCKET":
                env.pop(key)
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen([kivdata, "--http=127.0.0.1:0", "--config=" + self.ini],
                                            stdout=log, stderr=subprocess.STDOUT, env=env)

        def started():
            if self.process.poll() is not None:
                return "exited"
            m = re.search(r"Serving HTTP on 127\.0\.0\.1:(\d+)", self.text())
            return m and int(m.group(1))
        self.port = wait_for(started, name + " to serve")
        if self.port == "exited":
            self.port = None

    def text(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def get_all_data(self):
        """(status, body) of one GetAllData call."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        conn.request("POST", "/soap/IKivData", ENVELOPE.encode(),
                     {"Content-Type": "text/xml; charset=utf-8",
                      "SOAPAction": '"urn:KivDataIntf-IKivData#GetAllData"'})
        answer = conn.getresponse()
        body = answer.read().decode("utf-8", "replace")
        conn.close()
        return answer.status, body

    def readyz(self):
        m = re.search(r"Admin listener \(/metrics, /healthz, /readyz\) on 127\.0\.0\.1:(\d+)", self.text())
        conn = http.client.HTTPConnection("127.0.0.1", int(m.group(1)), timeout=DEADLINE)
        conn.request("GET", "/readyz")
        body = conn.getresponse().read().decode()
        conn.close()
        return body

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=DEADLINE)


def fault_text(body):
    m = re.search(r"<faultstring>(.*?)</faultstring>", body, re.S)
    return m.group(1) if m else body


class Capture:
    """tcpdump on loopback, one TCP port; None when it cannot capture here."""

    def __init__(self, work, name, port):
        self.file = os.path.join(work, name + ".pcap")
        self.log = os.path.join(work, name + ".tcpdump.log")
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(
                ["tcpdump", "-i", "lo", "-s", "0", "-U", "--immediate-mode", "-B", "16384", "-w", self.file,
                 "tcp port %d" % port], stdout=log, stderr=log)

        def listening():
            if self.process.poll() is not None:
                return "exited"
            with open(self.log) as f:
                return "listening" in f.read()
        self.ok = wait_for(listening, "tcpdump") != "exited"

    def bytes(self):
        time.sleep(0.5)  # the last packets reach the file
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=DEADLINE)
        with open(self.file, "rb") as f:
            return f.read()


# ---- the two servers ----------------------------------------------------------------------

class Postgres:
    """The TLS cluster of scripts/pg-test-cluster.sh start --tls."""
    name = "PostgreSQL"

    def __init__(self, work):
        env = os.environ
        self.port = int(env["KIVDATA_TEST_PG_TLS_PORT"])
        self.ca, self.other_ca = env["KIVDATA_TEST_PG_TLS_CA"], env["KIVDATA_TEST_PG_TLS_OTHER_CA"]
        self.password_file = os.path.join(work, "password")
        with open(self.password_file, "w") as f:
            f.write(env["KIVDATA_TEST_PG_PASSWORD"] + "\n")
        os.chmod(self.password_file, 0o600)
        self.database, self.plain_database = "kivtls_%d" % os.getpid(), "kivplain"
        for db in (self.database, self.plain_database):
            self.psql("kivdata", "DROP DATABASE IF EXISTS %s WITH (FORCE)" % db)
            self.psql("kivdata", "CREATE DATABASE " + db)
            self.psql(db, 'CREATE TABLE "ForwardMail" (id integer, name varchar(40), forwardto varchar(60));'
                          "CREATE VIEW forwardmail AS SELECT * FROM \"ForwardMail\";"
                          "INSERT INTO \"ForwardMail\" VALUES (1, 'Sales', '%s')" % SECRET_VALUE)

    def psql(self, database, sql):
        psql = shutil.which("psql") or "/usr/bin/psql"
        env = dict(os.environ, PGPASSWORD=os.environ["KIVDATA_TEST_PG_PASSWORD"])
        subprocess.run([psql, "-h", os.environ["KIVDATA_TEST_PG_HOST"], "-p", os.environ["KIVDATA_TEST_PG_PORT"],
                        "-U", USER, "-d", database, "-q", "-v", "ON_ERROR_STOP=1", "-c", sql],
                       check=True, env=env, capture_output=True)

    def lines(self, host="localhost", plain=False):
        return ["driver = postgresql", "host = " + host, "port = %d" % self.port,
                "database = " + (self.plain_database if plain else self.database),
                "user = " + USER, "password_file = " + self.password_file]

    def close(self):
        for db in (self.database, self.plain_database):
            self.psql("kivdata", "DROP DATABASE IF EXISTS %s WITH (FORCE)" % db)


class SqlServer:
    """The TDS test server in this process: encryption offered (and required after
    `require_encryption`), and a second one without it."""
    name = "SQL Server"

    def __init__(self, work):
        import tds_server
        self.tds_server = tds_server
        self.ca, self.other_ca = tds_server.make_test_certificates(os.path.join(work, "tls"))
        password = os.urandom(12).hex()
        self.password_file = os.path.join(work, "password")
        with open(self.password_file, "w") as f:
            f.write(password + "\n")
        os.chmod(self.password_file, 0o600)
        self.log = os.path.join(work, "tds.log")
        tls = os.path.join(work, "tls")
        self.server = tds_server.start(USER, password, "KivMail", self.log,
                                       certificate=(os.path.join(tls, "server.crt"), os.path.join(tls, "server.key")))
        self.plain = tds_server.start(USER, password, "KivMail", self.log)  # one STATE, one log
        self.port, self.plain_port = self.server.server_address[1], self.plain.server_address[1]
        db = tds_server.STATE.databases["KivMail"]
        db.columns = [tds_server.Column("ID", "int"), tds_server.Column("Name", "varchar(40)"),
                      tds_server.Column("ForwardTo", "varchar(60)")]
        db.rows = [[1, "Sales", SECRET_VALUE]]

    def lines(self, host="localhost", plain=False):
        return ["driver = mssql", "host = " + host, "port = %d" % (self.plain_port if plain else self.port),
                "database = KivMail", "user = " + USER, "password_file = " + self.password_file]

    def require_encryption(self, on):
        self.tds_server.STATE.require_encryption = on

    def close(self):
        self.server.shutdown()
        self.plain.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kivdata", required=True)
    parser.add_argument("--server", choices=["pg", "mssql"], required=True)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    if args.server == "pg" and not os.environ.get("KIVDATA_TEST_PG_TLS_PORT"):
        print("SKIP: no TLS cluster (eval \"$(scripts/pg-test-cluster.sh start --tls)\")")
        return 77
    work = tempfile.mkdtemp(prefix="kiv-tls-%s-" % args.server)
    server = Postgres(work) if args.server == "pg" else SqlServer(work)
    services = []

    def start(name, lines):
        service = Service(args.kivdata, work, name, lines)
        services.append(service)
        return service

    def answers(service):
        status, body = service.get_all_data()
        return status == 200 and SECRET_VALUE in body, (status, body)

    try:
        verify = ["encrypt = verify", "ca_file = " + server.ca]
        s = start("verify", server.lines() + verify)
        ok, detail = answers(s)
        check(server.name + ": verify with the right CA answers", ok, detail)
        line = re.search(r"Database link: .*", s.text())
        check("  the start-up line says what the link is",
              line and "TLS" in line.group(0) and server.ca in line.group(0) and "name localhost" in line.group(0),
              line and line.group(0))
        check("  /readyz has the same line", line and line.group(0) in s.readyz(), s.readyz())
        check("  no password in the log", open(server.password_file).read().strip() not in s.text(), "")

        s = start("other-ca", server.lines() + ["encrypt = verify", "ca_file = " + server.other_ca])
        status, body = s.get_all_data()
        check("  a CA that did not sign it: fault naming ca_file and the file",
              status == 500 and "not trusted by ca_file " + server.other_ca in fault_text(body), fault_text(body))

        s = start("wrong-name", server.lines(host="127.0.0.1") + verify + ["server_name = db.other.test"]
                  if args.server == "pg" else server.lines(host="127.0.0.1") + verify)
        status, body = s.get_all_data()
        expected = "db.other.test" if args.server == "pg" else "127.0.0.1 (it names localhost"
        check("  a certificate for another name: fault naming server_name",
              status == 500 and "does not name " + expected in fault_text(body) and "server_name" in fault_text(body),
              fault_text(body))

        s = start("require", server.lines() + ["encrypt = require"])
        ok, detail = answers(s)
        check("  require without a CA answers", ok, detail)

        if args.server == "pg":
            s = start("off", server.lines() + ["encrypt = off"])
            status, body = s.get_all_data()
            check("  off against a TLS-only server: fault naming encrypt",
                  status == 500 and "accepts only encrypted connections" in fault_text(body), fault_text(body))
        else:
            server.require_encryption(True)
            s = start("off", server.lines() + ["encrypt = off"])
            status, body = s.get_all_data()
            check("  off against a server requiring encryption: fault naming encrypt",
                  status == 500 and "accepts only encrypted connections" in fault_text(body), fault_text(body))
            server.require_encryption(False)
            s = start("plain-verify", server.lines(plain=True) + verify)
            status, body = s.get_all_data()
            check("  verify against a server without encryption: fault naming encrypt",
                  status == 500 and "offers no encryption" in fault_text(body), fault_text(body))

        s = start("missing-ca", server.lines() + ["encrypt = verify", "ca_file = " + os.path.join(work, "nope.crt")])
        check("  a missing ca_file stops the start, with file and line",
              s.port is None and s.process.wait(timeout=DEADLINE) != 0 and
              re.search(re.escape(s.ini) + r":\d+: ca_file: cannot read", s.text()), s.text())

        if not shutil.which("tcpdump"):
            print("SKIP: no tcpdump for the captures")
        else:
            for name, lines, in_clear in (("capture-verify", server.lines() + verify, False),
                                          ("capture-off", server.lines(plain=True) + ["encrypt = off"], True)):
                # From before the start on: the login is in the capture too.
                capture = Capture(work, name, server.plain_port if args.server == "mssql" and in_clear
                                  else server.port)
                if not capture.ok:
                    print("SKIP: tcpdump cannot capture here")
                    break
                ok, detail = answers(start(name, lines))
                data = capture.bytes()
                seen = [what for what, raw in (("row value", SECRET_VALUE.encode()),
                                               ("user name (UTF-16)", USER.encode("utf-16-le")))
                        if raw in data and (args.server == "mssql" or what == "row value")]
                wanted = bool(seen) if in_clear else not seen
                check("  capture %s: %s" % ("without encryption" if in_clear else "with verify",
                                            "row value in the clear" if in_clear else "nothing in the clear"),
                      ok and wanted and len(data) > 1000, (ok, seen, len(data)))
        if args.server == "mssql":
            log = open(server.log, encoding="utf-8", errors="replace").read()
            check("  the server log shows the login arrived encrypted", "login over TLS" in log, log[-2000:])
    finally:
        for service in services:
            service.stop()
        server.close()
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
