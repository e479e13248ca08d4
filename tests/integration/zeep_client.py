#!/usr/bin/python3
"""End to end with a real SOAP client toolkit: zeep imports the WSDL of IKivData through
the relay and calls MakeXMLStr, GetAllData and GetUserData on the service.

    /usr/bin/python3 tests/integration/zeep_client.py --kivdata BUILD/kivdata \
        [--kivrelay BUILD/kivrelay] [--keep]

It also imports the WSDL of IWSDLPublish, whose string arrays are SOAP-encoded arrays, and
calls GetPortTypeList. zeep fetches the SOAP encoding schema that such types refer to from
its URL; with no network here, a minimal copy of that schema is served to it locally.

Everything runs on loopback (relay_harness.py), on a sample SQLite database. Exit status 0
when every check passed.
"""

import argparse
import sys

import zeep
import zeep.transports

from relay_harness import RelayHarness, make_sample_db, wait_for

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kivdata", required=True)
    parser.add_argument("--kivrelay", help="default: kivrelay beside kivdata")
    parser.add_argument("--keep", action="store_true", help="keep the throwaway folder")
    args = parser.parse_args()

    with RelayHarness(args.kivdata, "kiv-zeep-", args.kivrelay, args.keep) as harness:
        database = harness.path("forwardmail.db")
        make_sample_db(database)
        base = harness.start("[database]\ndriver = sqlite\npath = %s\n" % database)
        client = wait_for(lambda: try_client(base + "/wsdl/IKivData"), "the WSDL")

        def check(name, got, expected):
            ok = expected(got) if callable(expected) else got == expected
            print("%-40s %s" % (name, "ok" if ok else "FAILED: %r" % (got,)))
            if not ok:
                harness.failures.append(name)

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
    return 1 if harness.failures else 0


def try_client(url):
    try:
        return zeep.Client(url)
    except Exception:  # the service may not have announced itself yet
        return None


if __name__ == "__main__":
    sys.exit(main())
