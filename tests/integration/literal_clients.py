#!/usr/bin/python3
"""End to end with real toolkits on the document/literal binding: each one generates a
client from /literal/wsdl/IKivData through the relay and calls all three operations; every
answer must equal the encoded endpoint's answer to the same call, one of them a fault.

    /usr/bin/python3 tests/integration/literal_clients.py --kivdata BUILD/kivdata \
        --toolkit zeep|jaxws|gsoap [--kivrelay BUILD/kivrelay] [--keep]

- zeep: zeep.Client on the WSDL URL;
- jaxws: wsimport (which must print no warning), javac, java with the JAX-WS runtime;
- gsoap: wsdl2h, soapcpp2 -j, g++ with tests/integration/literal_clients/gsoap_client.cpp.

The answers to compare with come from raw rpc/encoded calls to /soap/IKivData. The fault is
made by renaming the table ForwardMail in the SQLite database between the calls: every data
call opens its connection anew, so the next GetAllData fails on both endpoints with the
database's own message. Everything runs on loopback with ports the system chooses, in a
throwaway folder; the relay and the service are stopped at the end.
"""

import argparse
import os
import re
import subprocess
import sys
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

from relay_harness import RelayHarness, make_sample_db, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENTS = os.path.join(HERE, "literal_clients")
JAXWS_RUNTIME = "/usr/share/java/jaxws-rt.jar"
ENCODED_NS = "urn:KivDataIntf-IKivData"

# (operation, arguments); the last call is made after the table is renamed.
CALLS = [
    ("MakeXMLStr", ["Dept", "a<b & c \u00e9\u20ac"]),
    ("GetUserData", ["R&D"]),
    ("GetUserData", ["nobody"]),
    ("GetAllData", []),
]
FAULT_CALL = ("GetAllData", [])
PARAMETERS = {"GetAllData": [], "GetUserData": ["Name"], "MakeXMLStr": ["Node", "Value"]}


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.read()
    except (urllib.error.URLError, OSError):
        return None


def encoded_call(base, op, args):
    """The encoded endpoint's answer: the return text, or "FAULT: " and the fault string."""
    params = "".join("<%s>%s</%s>" % (n, escape(v), n) for n, v in zip(PARAMETERS[op], args))
    body = ('<?xml version="1.0"?><SOAP-ENV:Envelope '
            'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
            '<NS1:%s xmlns:NS1="%s">%s</NS1:%s></SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (op, ENCODED_NS, params, op)).encode("utf-8")
    request = urllib.request.Request(base + "/soap/IKivData", data=body,
                                     headers={"Content-Type": "text/xml; charset=utf-8"})
    try:
        with urllib.request.urlopen(request, timeout=30) as r:
            answer = r.read()
    except urllib.error.HTTPError as e:
        answer = e.read()
    root = ET.fromstring(answer)
    for e in root.iter("faultstring"):
        return "FAULT: " + (e.text or "")
    for e in root.iter("return"):
        return e.text or ""
    raise RuntimeError("no answer in %r" % answer)


def run(command, cwd, what):
    # Arguments and answers are UTF-8 whatever the caller's locale (java decodes argv by it).
    env = dict(os.environ, LC_ALL="C.UTF-8")
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, timeout=240)
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s%s" % (what, done.returncode,
                                                      done.stdout.decode(errors="replace"),
                                                      done.stderr.decode(errors="replace")))
    return done


class Zeep:
    def __init__(self, wsdl, work):
        import zeep
        import zeep.exceptions
        import zeep.plugins

        class Actions(zeep.plugins.Plugin):
            """Keeps the SOAPAction header of each request zeep sends."""
            sent = []

            def egress(self, envelope, http_headers, operation, binding_options):
                self.sent.append(http_headers.get("SOAPAction"))
                return envelope, http_headers

        self.fault = zeep.exceptions.Fault
        self.actions = Actions()
        self.client = zeep.Client(wsdl, plugins=[self.actions])

    def call(self, op, args):
        try:
            answer = getattr(self.client.service, op)(*args)
        except self.fault as e:
            answer = "FAULT: " + e.message
        # WS-I Basic Profile R2744: the request carries the operation's soapAction, quoted.
        action = self.actions.sent[-1]
        if action != '"urn:KivDataIntf-IKivData#%s"' % op:
            raise RuntimeError("R2744: zeep sent SOAPAction %r for %s" % (action, op))
        return answer or ""


class JaxWs:
    def __init__(self, wsdl, work):
        self.wsdl = wsdl
        self.work = os.path.join(work, "jaxws")
        os.makedirs(os.path.join(self.work, "generated"))
        generated = run(["wsimport", "-keep", "-p", "kiv.client", "-d", "generated", wsdl],
                        self.work, "wsimport")
        said = (generated.stdout + generated.stderr).decode(errors="replace")
        if re.search(r"warning", said, re.IGNORECASE):
            raise RuntimeError("wsimport printed a warning:\n" + said)
        run(["javac", "-d", "classes", "-cp", "generated:" + JAXWS_RUNTIME,
             os.path.join(CLIENTS, "Client.java")], self.work, "javac")

    def call(self, op, args):
        done = run(["java", "-cp", "classes:generated:" + JAXWS_RUNTIME, "Client", self.wsdl, op]
                   + args, self.work, "java Client")
        return done.stdout.decode("utf-8")


class GSoap:
    def __init__(self, wsdl, work):
        self.work = os.path.join(work, "gsoap")
        os.makedirs(self.work)
        run(["wsdl2h", "-o", "kiv.h", wsdl], self.work, "wsdl2h")
        run(["soapcpp2", "-C", "-j", "-x", "-I/usr/share/gsoap/import", "kiv.h"], self.work,
            "soapcpp2")
        run(["g++", "-O0", "-o", "client", "-I.", os.path.join(CLIENTS, "gsoap_client.cpp"),
             "soapC.cpp", "soapIKivDatabindingProxy.cpp", "-lgsoap++"], self.work, "g++")

    def call(self, op, args):
        return run(["./client", op] + args, self.work, "gsoap client").stdout.decode("utf-8")


TOOLKITS = {"zeep": Zeep, "jaxws": JaxWs, "gsoap": GSoap}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kivdata", required=True)
    parser.add_argument("--kivrelay", help="default: kivrelay beside kivdata")
    parser.add_argument("--toolkit", required=True, choices=sorted(TOOLKITS))
    parser.add_argument("--keep", action="store_true", help="keep the throwaway folder")
    args = parser.parse_args()
    with RelayHarness(args.kivdata, "kiv-literal-%s-" % args.toolkit, args.kivrelay, args.keep) as harness:
        failures = harness.failures
        database = harness.path("forwardmail.db")
        make_sample_db(database)
        base = harness.start("[database]\ndriver = sqlite\npath = %s\n" % database)
        try:
            run_calls(args.toolkit, base, database, harness.work, failures)
        except Exception as e:  # a toolkit that cannot generate or call is a failure
            failures.append(str(e))
            print("FAILED: %s" % e)
    return 1 if failures else 0


def run_calls(toolkit, base, database, work, failures):
    wsdl = base + "/literal/wsdl/IKivData"
    document = wait_for(lambda: fetch(wsdl), "the literal WSDL").decode("utf-8")
    # The port sits below the application's path, as the encoded one does.
    expected_address = 'location="%s/literal/soap/IKivData"' % base
    if expected_address not in document:
        failures.append("address")
        print("address: FAILED, %s not in the WSDL" % expected_address)

    client = TOOLKITS[toolkit](wsdl, work)

    def check(op, call_args, note=""):
        got = client.call(op, call_args)
        expected = encoded_call(base, op, call_args)
        name = "%s %s(%s)%s" % (toolkit, op, ", ".join(call_args), note)
        ok = got == expected
        print("%-50s %s" % (name, "ok" if ok else "FAILED:\n  got      %r\n  expected %r"
                            % (got, expected)))
        if not ok:
            failures.append(name)
        return got

    for op, call_args in CALLS:
        check(op, call_args)
    subprocess.run(["sqlite3", database, "ALTER TABLE ForwardMail RENAME TO Gone"], check=True)
    if not check(*FAULT_CALL, note=" without its table").startswith("FAULT: "):
        failures.append("fault")
        print("the call after the table was renamed did not fail")


if __name__ == "__main__":
    sys.exit(main())
