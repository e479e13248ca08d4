#!/usr/bin/env python3
"""Peak memory of relay-hosted kivdata for one request with a large payload.

   large_payload.py KIVDATA [MIB]

Plays the relay over the block protocol (loopback) and sends one request per case, each
to a fresh process, then reads the process's peak resident memory (VmHWM) and prints a
line per case. The cases (MIB megabytes of payload, default 32):

  idle                        no request
  request block, body unread  a run-request block carrying MIB of 8-bit text, for the
                              service page, which reads no body
  read-more reply ...         a SOAP call read in 64 KiB pieces, the first reply carrying
                              the count asked for but MIB of bytes
  MakeXMLStr, MIB value       a MakeXMLStr call whose Value is MIB bytes, the whole body
                              carried by the content variable, or read in 64 KiB pieces
                              as the relay sends it
  MakeXMLStr, MIB in 4 texts  the same size as four texts of a quarter each (Value and
                              three elements beside the parameters), both ways
"""
import os, socket, struct, subprocess, sys, tempfile, time

PREFIX = "/kivdata.KivData"
FIRST_CONTENT = 64 * 1024


def text8(b):
    return struct.pack("<II", 256, len(b)) + b


def block(signature, payload):
    return struct.pack("<II", signature, len(payload)) + payload


def read_exactly(sock, n):
    parts, got = [], 0
    while got < n:
        part = sock.recv(min(n - got, 1 << 20))
        if not part:
            raise EOFError("service closed the connection")
        parts.append(part)
        got += len(part)
    return b"".join(parts)


def decode(payload):
    """The values of a payload (only the types the service sends)."""
    values, i = [], 0
    while i < len(payload):
        code, = struct.unpack_from("<I", payload, i)
        i += 4
        if code in (0, 1):
            values.append(None)
        elif code == 3:
            values.append(struct.unpack_from("<i", payload, i)[0]); i += 4
        elif code == 11:
            values.append(struct.unpack_from("<H", payload, i)[0] != 0); i += 2
        elif code == 256:
            n, = struct.unpack_from("<I", payload, i); i += 4
            values.append(payload[i:i + n]); i += n
        elif code == 8:
            n, = struct.unpack_from("<I", payload, i); i += 4
            values.append(payload[i:i + 2 * n].decode("utf-16-le", "replace")); i += 2 * n
        else:
            raise ValueError(f"type {code}")
    return values


def run_request(sock, method, path, body, first_content, run_payload=b"", oversized_read=None):
    """Answers the service's calls for one request; returns (status, content bytes)."""
    variables = {0: method, 1: "HTTP/1.1", 2: path, 3: "", 4: path, 10: "127.0.0.1",
                 15: "text/xml" if body else "", 16: str(len(body)) if body else ""}
    pos = min(len(body), first_content)
    status, content = None, b""
    sock.sendall(block(0xD802, run_payload))
    while True:
        signature, length = struct.unpack("<II", read_exactly(sock, 8))
        args = decode(read_exactly(sock, length))
        action = signature & 0xFF
        if (signature >> 8) & 0xFF == 0xD4:
            return status, content
        if action == 10:  # variable
            index = args[0]
            value = body[:first_content] if index == 25 else variables.get(index, "").encode()
            reply = text8(value)
        elif action == 4:  # read more content
            piece = body[pos:pos + args[0]]
            carried = body[pos:pos + oversized_read] if oversized_read else piece
            oversized_read = None  # only the first reply carries more
            pos += len(piece)
            reply = struct.pack("<Ii", 3, len(piece)) + text8(carried)
        elif action == 7:  # write content
            content += args[0]
            reply = struct.pack("<Ii", 3, len(args[0]))
        elif action == 8:  # write headers
            status = args[0]
            reply = struct.pack("<IH", 11, 0xFFFF)
        elif action == 9:  # is the path prefixed
            reply = struct.pack("<IH", 11, 0xFFFF)
        else:  # headers and the rest: empty
            reply = text8(b"") if action == 3 else b""
        sock.sendall(block(0xD400 | action, reply))


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def make_xml_str(value_bytes, padding=()):
    """A MakeXMLStr call; `padding` adds elements of that many bytes beside the parameters."""
    pads = b"".join(b"<Pad>" + b"p" * n + b"</Pad>" for n in padding)
    return (b'<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
            b'<SOAP-ENV:Body><NS1:MakeXMLStr xmlns:NS1="urn:KivDataIntf-IKivData"><Node>N</Node><Value>'
            + b"x" * value_bytes + b"</Value>" + pads + b"</NS1:MakeXMLStr></SOAP-ENV:Body></SOAP-ENV:Envelope>")


def measure(exe, tmp, case):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(10)
    registry = os.path.join(tmp, "registry.reg")
    with open(registry, "w") as f:
        f.write("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\WebAppRelay]\n"
                f"\"UDPPort\"=dword:{udp.getsockname()[1]:08x}\n")
    env = dict(os.environ, KIVRELAY_REGISTRY=registry)
    proc = subprocess.Popen([exe], env=env, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        announcement = udp.recv(512).decode()
        port = int(dict(f.split("=", 1) for f in announcement.split(";"))["Port"])
        time.sleep(0.5)
        outcome = ""
        if case is not None:
            with socket.create_connection(("127.0.0.1", port)) as sock:
                sock.settimeout(60)
                status, content = case(sock)
                outcome = f"status {status}, {len(content)} bytes answered"
                if status != 200:
                    start = content.find(b"<faultstring>")
                    outcome += ": " + content[start + 13:content.find(b"</faultstring>")][:60].decode(errors="replace")
        time.sleep(0.2)
        return status_kib(proc.pid, "VmHWM"), status_kib(proc.pid, "VmRSS"), outcome
    finally:
        proc.terminate()
        proc.wait(10)


def main():
    exe = os.path.abspath(sys.argv[1])
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    size = mib << 20
    soap = PREFIX + "/soap/IKivData"
    big = make_xml_str(size)
    quarter = size // 4
    split = make_xml_str(quarter, (quarter, quarter, quarter))
    cases = [
        ("idle", None),
        (f"request block of {mib} MiB, body unread",
         lambda s: run_request(s, "POST", PREFIX + "/", b"", 0, run_payload=text8(b"x" * size))),
        (f"read-more reply carrying {mib} MiB",
         lambda s: run_request(s, "POST", soap, big, FIRST_CONTENT, oversized_read=size)),
        (f"MakeXMLStr, {mib} MiB value, variable",
         lambda s: run_request(s, "POST", soap, big, len(big))),
        (f"MakeXMLStr, {mib} MiB value, read-more",
         lambda s: run_request(s, "POST", soap, big, FIRST_CONTENT)),
        (f"MakeXMLStr, {mib} MiB in 4 texts, variable",
         lambda s: run_request(s, "POST", soap, split, len(split))),
        (f"MakeXMLStr, {mib} MiB in 4 texts, read-more",
         lambda s: run_request(s, "POST", soap, split, FIRST_CONTENT)),
    ]
    tmp = tempfile.mkdtemp(prefix="kivdata-payload.")
    for name, case in cases:
        hwm, rss, outcome = measure(exe, tmp, case)
        print(f"{name:40s} peak {hwm / 1024:7.1f} MiB  now {rss / 1024:7.1f} MiB  {outcome}")


if __name__ == "__main__":
    main()
