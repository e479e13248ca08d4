#!/usr/bin/python3
"""The TDS test server against clients that are not ours: FreeTDS's tsql and unixODBC's isql
(through the FreeTDS ODBC driver) log in, read ForwardMail and get the server's errors.

    /usr/bin/python3 tests/support/tds_server/clients_test.py

Exit status 0 when every check passed.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tds_server  # noqa: E402


def run(command, stdin):
    result = subprocess.run(command, input=stdin, capture_output=True, text=True, timeout=30,
                            env=dict(os.environ, LC_ALL="C.UTF-8"))
    return result.stdout + result.stderr


def main():
    password = os.urandom(12).hex()
    server = tds_server.start("kivdata", password)
    port = str(server.server_address[1])
    failures = []

    def check(name, output, *expected):
        missing = [e for e in expected if e not in output]
        print("%-40s %s" % (name, "ok" if not missing else "FAILED: %r not in:\n%s" % (missing, output)))
        if missing:
            failures.append(name)

    try:
        tsql = ["tsql", "-H", "127.0.0.1", "-p", port, "-U", "kivdata", "-P", password, "-D", "kivdata"]
        out = run(tsql, "CREATE TABLE ForwardMail (ID int, Name nvarchar(20), Note varchar(10))\ngo\n"
                        "INSERT INTO ForwardMail VALUES (1, N'Grüße ☃', 'ä'), (2, NULL, 'x')\ngo\n"
                        "select * from ForwardMail\ngo\nselect 1\ngo\nexit\n")
        check("tsql: the table", out, "ID\tName\tNote", "1\tGrüße ☃\tä", "2\tNULL\tx", "(2 rows affected)")
        check("tsql: an unknown statement", out, "The test server does not know this statement: select 1")
        out = run(tsql[:-4] + ["-P", "wrong"], "exit\n")
        check("tsql: a wrong password", out, "Login failed for user 'kivdata'.")

        connection = ("DRIVER=FreeTDS;Server=127.0.0.1;Port=%s;Database=kivdata;UID=kivdata;PWD=%s;"
                      "TDS_Version=7.4;ClientCharset=UTF-8;" % (port, password))
        out = run(["isql", "-k", connection, "-b", "-d|", "-c"], "select * from ForwardMail\n")
        check("isql: the table", out, "ID|Name|Note", "1|Grüße ☃|ä", "2||x")
    finally:
        server.shutdown()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
