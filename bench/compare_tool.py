#!/usr/bin/python3
"""kivdata-compare's own cost. Records the answers of a running KivData to three calls, writes
a capture of EXCHANGES such exchanges (keep-alive connections of 1,000 each, as tcpdump on the
service's host would have written them), replays it against the same KivData with
kivdata-compare, and reports the tool's processor time per exchange and its peak resident
memory, beside wrk sending the same requests without comparing (its processor time per request).

With --silent-target it measures instead the peak memory of a replay of 24 request files of
64 KB of gzip each (64 MB each once decoded) against a target that accepts connections and
never answers: what the exchanges waiting and in flight hold.

    bench/compare_tool.py [--build BUILD] [--tool KIVDATA_COMPARE] [--exchanges N] [--concurrency C]
                          [--out DIR] [--silent-target]
"""
import argparse
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ENVELOPE = ('<?xml version="1.0" encoding="utf-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
            '<SOAP-ENV:Body>{}</SOAP-ENV:Body></SOAP-ENV:Envelope>')
CALLS = [
    ('MakeXMLStr', '<MakeXMLStr><Node>Dept</Node><Value>Sales</Value></MakeXMLStr>'),
    ('GetAllData', '<GetAllData/>'),
    ('GetUserData', '<GetUserData><Name>sales</Name></GetUserData>'),
]


def request_bytes(op, body):
    body = ENVELOPE.format(body).encode()
    return (b'POST /soap/IKivData HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n'
            b'SOAPAction: "urn:KivDataIntf-IKivData#' + op.encode() + b'"\r\n'
            b'Content-Length: ' + str(len(body)).encode() + b'\r\n\r\n' + body)


def record_answer(port, request):
    with socket.create_connection(('127.0.0.1', port), timeout=30) as s:
        s.sendall(request)
        data = b''
        while b'\r\n\r\n' not in data:
            data += s.recv(65536)
        head, _, body = data.partition(b'\r\n\r\n')
        length = int(re.search(rb'(?i)content-length:\s*(\d+)', head).group(1))
        while len(body) < length:
            body += s.recv(65536)
        return head + b'\r\n\r\n' + body[:length]


def write_capture(path, pairs, exchanges):
    """Ethernet frames of IPv4/TCP on loopback; checksums left zero, as offloading leaves them."""
    out = open(path, 'wb')
    out.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 262144, 1))
    clock = [1_700_000_000.0]

    def frame(client, port, seq, ack, flags, payload=b''):
        sport, dport = (port, 8080) if client else (8080, port)
        tcp = struct.pack('!HHIIBBHHH', sport, dport, seq & 0xffffffff, ack & 0xffffffff, 5 << 4, flags,
                          65535, 0, 0) + payload
        ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, 6, 0,
                         b'\x7f\x00\x00\x01', b'\x7f\x00\x00\x01')
        data = b'\x00' * 12 + b'\x08\x00' + ip + tcp
        clock[0] += 0.0001
        sec = int(clock[0])
        out.write(struct.pack('<IIII', sec, int((clock[0] - sec) * 1e6), len(data), len(data)) + data)

    SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01
    done, port = 0, 20000
    while done < exchanges:
        port += 1
        c, s = 1000, 5000
        frame(True, port, c, 0, SYN)
        frame(False, port, s, c + 1, SYN | ACK)
        c, s = c + 1, s + 1
        frame(True, port, c, s, ACK)
        for _ in range(min(1000, exchanges - done)):
            request, answer = pairs[done % len(pairs)]
            frame(True, port, c, s, PSH | ACK, request)
            c += len(request)
            frame(False, port, s, c, PSH | ACK, answer)
            s += len(answer)
            done += 1
        frame(True, port, c, s, FIN | ACK)
        frame(False, port, s, c + 1, FIN | ACK)
    out.close()


def measured(command, **kwargs):
    """Runs a command; returns its output, processor seconds and peak resident KiB."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    run = subprocess.run(command, capture_output=True, text=True, **kwargs)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return run, cpu, after.ru_maxrss, wall


def silent_target(tool, out, concurrency):
    """Peak memory of a replay against a target that never answers."""
    folder = os.path.join(out, 'gzip-requests')
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    body = zlib.compressobj(9, zlib.DEFLATED, 31)
    zipped = body.compress(b'<a>' + b' ' * (64 << 20) + b'</a>') + body.flush()
    for i in range(24):
        with open(os.path.join(folder, '{:02}.http'.format(i)), 'wb') as f:
            f.write(b'POST /soap/IKivData HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\n'
                    b'Content-Encoding: gzip\r\nContent-Length: ' + str(len(zipped)).encode() + b'\r\n\r\n' + zipped)
        with open(os.path.join(folder, '{:02}.http.response'.format(i)), 'wb') as f:
            f.write(b'<a/>')
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(64)  # accepted by the kernel, never read nor answered
    try:
        url = 'http://127.0.0.1:{}'.format(listener.getsockname()[1])
        run, cpu, rss, wall = measured([tool, 'replay', '--quiet', '--timeout=2', '--target=' + url,
                                        '--concurrency={}'.format(concurrency), folder])
    finally:
        listener.close()
    print('request files                  24 x {} KB of gzip, {} MB decoded each'.format(len(zipped) // 1024, 64))
    print('kivdata-compare exit status    {} ({:.1f} s)'.format(run.returncode, wall))
    print('kivdata-compare peak RSS       {:.1f} MB'.format(rss / 1024))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(root, 'build'))
    parser.add_argument('--exchanges', type=int, default=100_000)
    parser.add_argument('--concurrency', type=int, default=4)
    parser.add_argument('--out', default='/tmp/kivdata-compare-bench')
    parser.add_argument('--tool', help='the kivdata-compare to measure (default: the one in BUILD)')
    parser.add_argument('--silent-target', action='store_true')
    opts = parser.parse_args()
    os.makedirs(opts.out, exist_ok=True)
    tool = opts.tool or os.path.join(opts.build, 'kivdata-compare')
    if opts.silent_target:
        return silent_target(tool, opts.out, opts.concurrency)
    db = os.path.join(opts.out, 'forwardmail.db')
    subprocess.run(['bash', os.path.join(root, 'scripts/make-sample-db.sh'), db], check=True)
    ini = os.path.join(opts.out, 'kivdata.ini')
    with open(ini, 'w') as f:
        f.write('[database]\ndriver = sqlite\npath = {}\n'.format(db))
    log_path = os.path.join(opts.out, 'kivdata.log')
    with open(log_path, 'wb') as log:
        service = subprocess.Popen([os.path.join(opts.build, 'kivdata'), '--http=127.0.0.1:0', '--config=' + ini],
                                   stdout=log, stderr=subprocess.STDOUT,
                                   env=dict(os.environ, KIVRELAY_REGISTRY=os.path.join(opts.out, 'registry.reg')))
    try:
        port = None
        for _ in range(600):
            m = re.search(r'Serving HTTP on 127\.0\.0\.1:(\d+)', open(log_path).read())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.05)
        if not port:
            sys.exit('kivdata did not start: ' + open(log_path).read())
        url = 'http://127.0.0.1:{}'.format(port)
        pairs = [(request_bytes(op, body), None) for op, body in CALLS]
        pairs = [(r, record_answer(port, r)) for r, _ in pairs]
        capture = os.path.join(opts.out, 'calls.pcap')
        write_capture(capture, pairs, opts.exchanges)

        run, cpu, rss, wall = measured([tool, 'replay', '--quiet', '--target=' + url,
                                        '--concurrency={}'.format(opts.concurrency), capture])
        if run.returncode != 0:
            sys.exit('kivdata-compare exited {}:\n{}{}'.format(run.returncode, run.stdout, run.stderr[-2000:]))
        print(run.stdout)

        lua = os.path.join(opts.out, 'calls.lua')
        with open(lua, 'w') as f:
            bodies = ', '.join('[[{}]]'.format(ENVELOPE.format(body)) for _, body in CALLS)
            ops = ', '.join('"{}"'.format(op) for op, _ in CALLS)
            f.write('local bodies = {%s}\nlocal ops = {%s}\nlocal i = 0\n'
                    'request = function()\n  i = i %% #bodies + 1\n'
                    '  return wrk.format("POST", "/soap/IKivData", {["Content-Type"] = "text/xml; charset=utf-8",'
                    ' ["SOAPAction"] = "\\"urn:KivDataIntf-IKivData#" .. ops[i] .. "\\""}, bodies[i])\nend\n'
                    % (bodies, ops))
        duration = max(5, int(wall))
        plain, wrk_cpu, _, _ = measured(['wrk', '-t1', '-c{}'.format(opts.concurrency), '-d{}s'.format(duration),
                                         '-s', lua, url])
        m = re.search(r'(\d+) requests in', plain.stdout)
        requests = int(m.group(1)) if m else 0
        print('exchanges                      {}'.format(opts.exchanges))
        print('capture                        {:.1f} MB'.format(os.path.getsize(capture) / 1e6))
        print('kivdata-compare wall time      {:.1f} s ({:.0f} exchanges/s)'.format(wall, opts.exchanges / wall))
        print('kivdata-compare CPU/exchange   {:.1f} us'.format(cpu / opts.exchanges * 1e6))
        print('kivdata-compare peak RSS       {:.1f} MB'.format(rss / 1024))
        if requests:
            print('wrk (no comparison) requests   {} in {} s'.format(requests, duration))
            print('wrk CPU/request                {:.1f} us'.format(wrk_cpu / requests * 1e6))
    finally:
        service.send_signal(signal.SIGTERM)
        service.wait(timeout=30)


if __name__ == '__main__':
    main()
