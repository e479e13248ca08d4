#!/usr/bin/python3
"""End to end on the SQL Server path: kivdata with driver = mssql reads ForwardMail from the
TDS test server through the real FreeTDS driver, and zeep calls it through the relay.

    /usr/bin/python3 tests/integration/zeep_mssql.py --kivdata BUILD/kivdata [--keep]

The TDS test server runs inside this process (tests/support/tds_server), so the test sets
its table and its faults directly. Checked: GetAllData and GetUserData answer exactly (a name
with an apostrophe, a name with letters outside Latin-1, bound as nvarchar); a wrong password
gives a fault with the server's message; a connection dropped in the middle of a result
gives a fault and the next call works; a login that is never answered fails after
connect_timeout. Exit status 0 when every check passed.
"""

import argparse
import os
import sys
import time

import zeep
import zeep.exceptions

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support", "tds_server"))
import tds_server  # noqa: E402
import zeep_client  # noqa: E402
from relay_harness import RelayHarness, wait_for  # noqa: E402

HEADER = zeep_client.HEADER
CONNECT_TIMEOUT = 2


def field(name, value):
    return "<KivData><%s>%s</%s></KivData>" % (name, value, name)


def record(row):
    return "".join(field(n, v) for n, v in row)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kivdata", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the throwaway folder")
    args = parser.parse_args()
    harness = RelayHarness(args.kivdata, "kiv-zeep-mssql-", keep=args.keep)
    work = harness.work
    password = os.urandom(12).hex()
    server = tds_server.start("kivdata", password, "KivMail", os.path.join(work, "tds.log"))
    state = tds_server.STATE
    db = state.databases["KivMail"]
    db.columns = [tds_server.Column("ID", "int"), tds_server.Column("Name", "nvarchar(50)"),
                  tds_server.Column("Sent", "datetime"), tds_server.Column("Amount", "money")]
    rows = [[1, "O'Brien", "2024-03-01 08:15:30", "12.5000"],
            [2, "Grüße ☃ Ωμέγα", "2024-03-01 00:00:00", None],
            [3, "<b>&amp;</b>", None, "-0.2500"]]
    db.rows = [[c.convert(v) for c, v in zip(db.columns, row)] for row in rows]
    texts = [[("ID", "1"), ("Name", "O'Brien"), ("Sent", "01/03/2024 08:15:30"), ("Amount", "12,5")],
             [("ID", "2"), ("Name", "Grüße ☃ Ωμέγα"), ("Sent", "01/03/2024"), ("Amount", "")],
             [("ID", "3"), ("Name", "<b>&amp;</b>"), ("Sent", ""), ("Amount", "-0,25")]]

    with open(os.path.join(work, "password"), "w", encoding="utf-8") as f:
        f.write(password + "\n")
    os.chmod(os.path.join(work, "password"), 0o600)
    settings = ("[database]\ndriver = mssql\nhost = 127.0.0.1\nport = %d\ndatabase = KivMail\n"
                "user = kivdata\npassword_file = %s\nconnect_timeout = %d\nencrypt = off\n"
                "[regional]\nshort_date_format = %%d/%%m/%%Y\nlong_time_format = %%H:%%M:%%S\n"
                "decimal_separator = ,\n"
                % (server.server_address[1], os.path.join(work, "password"), CONNECT_TIMEOUT))
    failures = harness.failures

    def check(name, got, expected):
        ok = expected(got) if callable(expected) else got == expected
        print("%-50s %s" % (name, "ok" if ok else "FAILED: %r" % (got,)))
        if not ok:
            failures.append(name)

    def fault_of(call):
        try:
            call()
            return None
        except zeep.exceptions.Fault as e:
            return e.message

    try:
        with harness:
            base = harness.start(settings)
            client = wait_for(lambda: zeep_client.try_client(base + "/wsdl/IKivData"), "the WSDL")
            call = client.service

            everything = HEADER + "".join(record(t) for t in texts) + "</KivList>"
            check("GetAllData", call.GetAllData(), everything)
            check("GetUserData(O'Brien)", call.GetUserData("O'Brien"), HEADER + record(texts[0]) + "</KivList>")
            check("GetUserData(Grüße ☃ Ωμέγα)", call.GetUserData("Grüße ☃ Ωμέγα"),
                  HEADER + record(texts[1]) + "</KivList>")
            check("Name bound as nvarchar", (db.last_parameter or ("", ""))[0],
                  lambda d: d.lower().startswith("@p1 nvarchar("))
            check("GetUserData(' OR '1'='1)", call.GetUserData("' OR '1'='1"), lambda t: t in ("", None))

            # The pool keeps the connection of the calls above; a failed call closes its own, so
            # each of the logins checked below is a new one.
            db.faults["drop"] = 1
            check("connection dropped mid-result: a fault", fault_of(call.GetAllData),
                  lambda m: m is not None)

            state.password = "changed"
            check("wrong password: the server's message", fault_of(call.GetAllData),
                  lambda m: m is not None and "Login failed for user 'kivdata'." in m)
            state.password = password

            db.faults["silent_login"] = 1
            started = time.monotonic()
            message = fault_of(call.GetAllData)
            took = time.monotonic() - started
            # A bound, not a speed goal: without the login timeout the call would never end.
            check("login never answered: a fault after connect_timeout", (message, round(took)),
                  lambda r: r[0] is not None and CONNECT_TIMEOUT - 1 <= r[1] < CONNECT_TIMEOUT + 10)
            check("and the next call works", call.GetAllData(), everything)
    finally:
        server.shutdown()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
