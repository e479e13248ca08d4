#!/usr/bin/python3
"""Callers checked ([auth]), with a real SOAP client toolkit: zeep calls MakeXMLStr on the
standalone server with HTTP Basic (its transport's session) and with a WS-Security
UsernameToken, on both bindings; wrong credentials fault, a user limited to IKivData gets
403 on IKivDataMD, credentials over plain HTTP are refused, and the WSDL stays public.

    /usr/bin/python3 tests/integration/zeep_auth.py --kivdata BUILD/kivdata

The server trusts 127.0.0.1 as its proxy, and the client says X-Forwarded-Proto: https as
nginx in front would. Exit status 0 when every check passed.
"""

import argparse
import base64
import datetime
import os
import shutil
import socket
import subprocess
import sys
import tempfile

import requests
import zeep
import zeep.exceptions
import zeep.transports
import zeep.wsse

from relay_harness import make_sample_db, stop, wait_for

# "s3cret", made by htpasswd -nbB -C 4.
HASH = "$2y$04$YEnWEhgaGRnxqW1mYzhmcO6lJgJYjzOCb9J/yO.MicVxIdKSfOPIa"
HTTPS = {"X-Forwarded-Proto": "https"}
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def service(wsdl, endpoint, auth=None, wsse=None, headers=HTTPS):
    """The WSDL names the https:// address the proxy reported; calls go to `endpoint`, where
    the proxy would send them."""
    session = requests.Session()
    session.headers.update(headers)
    if auth:
        session.auth = auth
    client = zeep.Client(wsdl, transport=zeep.transports.Transport(session=session), wsse=wsse)
    proxy = client.service
    proxy._binding_options["address"] = endpoint
    return proxy


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kivdata", required=True)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="kiv-zeep-auth-")
    failures = []

    def check(name, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)))
        if not ok:
            failures.append(name)

    process = None
    try:
        database = os.path.join(folder, "forwardmail.db")
        make_sample_db(database)
        with open(os.path.join(folder, "users"), "w") as f:
            f.write("alice:%s\nbob:%s:IKivData\n" % (HASH, HASH))
        os.chmod(os.path.join(folder, "users"), 0o600)
        settings = os.path.join(folder, "kivdata.ini")
        with open(settings, "w") as f:
            f.write("[database]\npath = %s\n[http]\ntrusted_proxies = 127.0.0.1\n"
                    "[auth]\nusers_file = users\nmax_failures = 100\n" % database)
        port = free_port()
        base = "http://127.0.0.1:%d" % port
        log = open(os.path.join(folder, "kivdata.log"), "w")
        process = subprocess.Popen([args.kivdata, "--http=127.0.0.1:%d" % port, "--config=" + settings],
                                   stdout=log, stderr=subprocess.STDOUT)
        def up():
            try:
                return requests.get(base + "/wsdl/IKivData", timeout=2).ok
            except requests.ConnectionError:
                if process.poll() is not None:
                    raise SystemExit("kivdata ended: " + open(os.path.join(folder, "kivdata.log")).read())
                return False
        wait_for(up, "the WSDL")
        check("the WSDL is public", requests.get(base + "/wsdl/IKivData").status_code == 200)

        expected = "<Dept>Sales</Dept>"
        for binding, wsdl, endpoint in (("encoded", base + "/wsdl/IKivData", base + "/soap/IKivData"),
                                        ("literal", base + "/literal/wsdl/IKivData",
                                         base + "/literal/soap/IKivData")):
            good = [("Basic", dict(auth=("alice", "s3cret"))),
                    ("UsernameToken", dict(wsse=zeep.wsse.UsernameToken("alice", "s3cret")))]
            for what, kw in good:
                try:
                    got = service(wsdl, endpoint, **kw).MakeXMLStr("Dept", "Sales")
                    check("%s %s answers" % (binding, what), got == expected, got)
                except Exception as e:  # noqa: BLE001 - any failure is the finding
                    check("%s %s answers" % (binding, what), False, repr(e))
            bad = [("wrong Basic", dict(auth=("alice", "guess"))),
                   ("wrong UsernameToken", dict(wsse=zeep.wsse.UsernameToken("alice", "guess"))),
                   ("digest UsernameToken", dict(wsse=zeep.wsse.UsernameToken("alice", "s3cret", use_digest=True))),
                   ("no credentials", dict()),
                   ("plain HTTP", dict(auth=("alice", "s3cret"), headers={}))]
            for what, kw in bad:
                try:
                    got = service(wsdl, endpoint, **kw).MakeXMLStr("Dept", "Sales")
                    check("%s %s is refused" % (binding, what), False, got)
                except (zeep.exceptions.Fault, zeep.exceptions.TransportError) as e:
                    check("%s %s is refused" % (binding, what), True)

        # bob may call IKivData only: IKivDataMD answers him 403 with a fault.
        envelope = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
                    '<SOAP-ENV:Body><SAS_GetProviderNames/></SOAP-ENV:Body></SOAP-ENV:Envelope>')
        for user, status in (("bob", 403), ("alice", 200)):
            r = requests.post(base + "/soap/IKivDataMD", data=envelope, auth=(user, "s3cret"),
                              headers=dict(HTTPS, **{"Content-Type": "text/xml"}))
            check("%s on IKivDataMD gets %d" % (user, status), r.status_code == status,
                  "%d %s" % (r.status_code, r.text[:200]))
        # A token with Nonce and Created answers once; the same header again is a replay.
        created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        replayable = (
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Header>'
            '<wsse:Security SOAP-ENV:mustUnderstand="1" xmlns:wsse="%s" xmlns:wsu="%s"><wsse:UsernameToken>'
            '<wsse:Username>alice</wsse:Username><wsse:Password>s3cret</wsse:Password>'
            '<wsse:Nonce>%s</wsse:Nonce><wsu:Created>%s</wsu:Created></wsse:UsernameToken></wsse:Security>'
            '</SOAP-ENV:Header><SOAP-ENV:Body><MakeXMLStr><Node>Dept</Node><Value>Sales</Value></MakeXMLStr>'
            '</SOAP-ENV:Body></SOAP-ENV:Envelope>') % (WSSE, WSU, base64.b64encode(os.urandom(16)).decode(), created)
        for attempt, status in (("first", 200), ("replayed", 401)):
            r = requests.post(base + "/soap/IKivData", data=replayable, headers=HTTPS)
            check("token with nonce, %s" % attempt, r.status_code == status and
                  (status == 200 or "wsse:FailedAuthentication" in r.text), "%d %s" % (r.status_code, r.text[:300]))
        r = requests.post(base + "/soap/IKivDataMD", data=envelope, headers=HTTPS)
        check("401 carries the challenge", r.status_code == 401 and
              r.headers.get("WWW-Authenticate") == 'Basic realm="KivData"', r.headers)
        with open(os.path.join(folder, "kivdata.log")) as f:
            text = f.read()
        check("failed logins are logged by name", "Login failed for user 'alice'" in text, text[-500:])
        check("no password in the log", "guess" not in text and "s3cret" not in text)
    finally:
        if process:
            stop(process)
        shutil.rmtree(folder, ignore_errors=True)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
