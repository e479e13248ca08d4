#!/usr/bin/python3
"""End to end with a real SOAP client toolkit: zeep imports the WSDL of IKivData through
the relay and calls MakeXMLStr, GetAllData and GetUserData on the service.

    /usr/bin/python3 tests/integration/zeep_client.py --kivdata BUILD/kivdata \
        [--kivrelay BUILD/kivrelay] [--keep]

It also imports the WSDL of IWSDLPublish, whose string arrays are SOAP-encoded arrays, and
calls GetPortTypeList. zeep fetches the SOAP encoding schema that such types refer to from
its URL; with no network here, a minimal copy of that schema is served to it locally.

Everything runs on loopback with ports the system chooses: a throwaway folder holds the
registry file, the settings file and a sample SQLite database; the relay is started on
port 0, the service is started with the same registry and announces itself to the relay.
Both are stopped at the end. Exit status 0 when every check passed.
"""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

import zeep
import zeep.transports

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
HEADER = '<?XML Version="1.0" Standalone="YES"><KivList>'
SOAP_ENCODING = "http://schemas.xmlsoap.org/soap/encoding/"
# What zeep needs of the SOAP 1.1 encoding schema to read SOAP-ENC arrays.
SOAP_ENCODING_SCHEMA = b"""<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
    xmlns:tns="http://schemas.xmlsoap.org/soap/encoding/"
    targetNamespace="http://schemas.xmlsoap.org/soap/encoding/">
  <xs:attribute name="arrayType" type="xs:string"/>
  <xs:complexType name="Array">
    <xs:sequence>
      <xs:any namespace="##any" minOccurs="0" maxOccurs="unbounded" processContents="lax"/>
    </xs:sequence>
    <xs:attribute ref="tns:arrayType"/>
  </xs:complexType>
</xs:schema>"""


class OfflineTransport(zeep.transports.Transport):
    def load(self, url):
        if url.rstrip("/") == SOAP_ENCODING.rstrip("/"):
            return SOAP_ENCODING_SCHEMA
        return super().load(url)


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kivdata", required=True)
    parser.add_argument("--kivrelay", help="default: kivrelay beside kivdata")
    parser.add_argument("--keep", action="store_true", help="keep the throwaway folder")
    args = parser.parse_args()
    kivdata = os.path.abspath(args.kivdata)
    kivrelay = args.kivrelay or os.path.join(os.path.dirname(kivdata), "kivrelay")
    prog_id = os.path.splitext(os.path.basename(kivdata))[0] + ".KivData"

    work = tempfile.mkdtemp(prefix="kiv-zeep-")
    registry = os.path.join(work, "registry.reg")
    database = os.path.join(work, "forwardmail.db")
    settings = os.path.join(work, "kivdata.ini")
    subprocess.run(["bash", os.path.join(SOURCE, "scripts", "make-sample-db.sh"), database],
                   check=True, stderr=subprocess.DEVNULL)
    with open(settings, "w", encoding="utf-8") as f:
        f.write("[database]\ndriver = sqlite\npath = %s\n" % database)
    with open(registry, "w", encoding="utf-8") as f:
        f.write("Windows Registry Editor Version 5.00\r\n\r\n"
                "[HKEY_CURRENT_USER\\Software\\WebAppRelay]\r\n"
                "\"UDPPort\"=dword:%08x\r\n\r\n"
                "[HKEY_CURRENT_USER\\Software\\WebAppRelay\\WebApps]\r\n"
                "\"%s\"=\"%s\"\r\n" % (free_udp_port(), prog_id, kivdata))
    env = dict(os.environ, KIVRELAY_REGISTRY=registry, KIVDATA_CONFIG=settings)

    relay_log = open(os.path.join(work, "kivrelay.log"), "w")
    service_log = open(os.path.join(work, "kivdata.log"), "w")
    relay = service = None
    failures = []
    try:
        relay = subprocess.Popen([kivrelay, "--listen=127.0.0.1:0"], env=env,
                                 stdout=relay_log, stderr=subprocess.STDOUT)
        port = wait_for(lambda: relay_port(relay_log.name), "the relay's port")
        service = subprocess.Popen([kivdata], env=env, stdout=service_log,
                                   stderr=subprocess.STDOUT)
        base = "http://127.0.0.1:%d/%s" % (port, prog_id)

        client = wait_for(lambda: try_client(base + "/wsdl/IKivData"), "the WSDL")

        def check(name, got, expected):
            ok = expected(got) if callable(expected) else got == expected
            print("%-40s %s" % (name, "ok" if ok else "FAILED: %r" % (got,)))
            if not ok:
                failures.append(name)

        check("MakeXMLStr(Dept, 'a<b & c')", client.service.MakeXMLStr("Dept", "a<b & c"),
              "<Dept>a<b & c</Dept>")
        check("MakeXMLStr('', x)", client.service.MakeXMLStr(Node="", Value="x"), "<>x</>")
        all_data = client.service.GetAllData()
        check("GetAllData", all_data,
              lambda t: t.startswith(HEADER) and t.endswith("</KivList>")
              and "<KivData><Name>sales</Name></KivData>" in t)
        check("GetUserData(sales)", client.service.GetUserData("sales"),
              lambda t: t.startswith(HEADER) and t.count("<KivData><Name>") == 1)
        check("GetUserData(nobody)", client.service.GetUserData("nobody"),
              lambda t: t in ("", None))

        publish = zeep.Client(base + "/wsdl/IWSDLPublish", transport=OfflineTransport())
        check("IWSDLPublish.GetPortTypeList", publish.service.GetPortTypeList(),
              ["IWSDLPublish", "IKivData", "IAppServer", "IAppServerSOAP", "IKivDataMD"])
    finally:
        stop(service)
        stop(relay)
        relay_log.close()
        service_log.close()
        if failures or args.keep:
            print("logs and files kept in " + work)
        else:
            subprocess.run(["rm", "-rf", work])
    return 1 if failures else 0


def try_client(url):
    try:
        return zeep.Client(url)
    except Exception:  # the service may not have announced itself yet
        return None


if __name__ == "__main__":
    sys.exit(main())
