#!/usr/bin/python3
"""kivdata-compare on real captures: tcpdump records one KivData instance on loopback while
a client calls it; the capture is replayed against a second instance with the same data (all
identical), one with a changed row (exactly that row and column), and a server that answers
with other prefixes and whitespace (equivalent). The HTML report is rendered in headless
Chromium. Exits 77 (skipped) when tcpdump may not capture here."""
import argparse
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

DEADLINE = 30  # seconds for anything to start

ENVELOPE = ('<?xml version="1.0" encoding="utf-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
            '<SOAP-ENV:Body>{}</SOAP-ENV:Body></SOAP-ENV:Envelope>')
CALLS = [
    ('MakeXMLStr', '<MakeXMLStr><Node>Dept</Node><Value>Sales</Value></MakeXMLStr>'),
    ('GetAllData', '<GetAllData/>'),
    ('GetUserData', '<GetUserData><Name>sales</Name></GetUserData>'),
]


def fail(message):
    print('FAIL:', message, file=sys.stderr)
    sys.exit(1)


def wait_for(predicate, what):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    fail('timed out waiting for ' + what)


class Instance:
    """One kivdata --http on a port the system picks, over its own SQLite file."""

    def __init__(self, kivdata, work, name, db):
        self.log = os.path.join(work, name + '.log')
        ini = os.path.join(work, name + '.ini')
        with open(ini, 'w') as f:
            f.write('[database]\ndriver = sqlite\npath = {}\n'.format(db))
        env = dict(os.environ, KIVRELAY_REGISTRY=os.path.join(work, 'registry.reg'))
        env.pop('NOTIFY_SOCKET', None)
        with open(self.log, 'wb') as log:
            self.process = subprocess.Popen([kivdata, '--http=127.0.0.1:0', '--config=' + ini],
                                            stdout=log, stderr=subprocess.STDOUT, env=env)

        def port():
            with open(self.log) as f:
                m = re.search(r'Serving HTTP on 127\.0\.0\.1:(\d+)', f.read())
            return int(m.group(1)) if m else None
        self.port = wait_for(port, name + ' to serve')
        self.url = 'http://127.0.0.1:{}'.format(self.port)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=DEADLINE)


def call_service(port):
    """The client: keep-alive calls on one connection, then two pipelined on another."""
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=DEADLINE)
    for op, body in CALLS:
        conn.request('POST', '/soap/IKivData', ENVELOPE.format(body).encode(),
                     {'Content-Type': 'text/xml; charset=utf-8',
                      'SOAPAction': '"urn:KivDataIntf-IKivData#{}"'.format(op)})
        answer = conn.getresponse()
        answer.read()
        if answer.status != 200:
            fail('{} answered {}'.format(op, answer.status))
    conn.request('GET', '/wsdl/IKivData')
    conn.getresponse().read()
    conn.close()

    body = ENVELOPE.format(CALLS[0][1]).encode()
    one = (b'POST /soap/IKivData HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n'
           b'Content-Length: ' + str(len(body)).encode() + b'\r\n\r\n' + body)
    with socket.create_connection(('127.0.0.1', port), timeout=DEADLINE) as s:
        s.sendall(one + one.replace(b'Sales', b'Sunny'))
        s.shutdown(socket.SHUT_WR)
        received = b''
        while received.count(b'</SOAP-ENV:Envelope>') < 2:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
    return 6  # five SOAP calls and the WSDL


class Rewriter(http.server.BaseHTTPRequestHandler):
    """Forwards to a real instance and answers with other prefixes and whitespace."""
    protocol_version = 'HTTP/1.1'
    upstream = None

    def log_message(self, *args):
        pass

    def handle_one(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        conn = http.client.HTTPConnection('127.0.0.1', self.upstream, timeout=DEADLINE)
        headers = {k: v for k, v in self.headers.items() if k.lower() != 'connection'}
        conn.request(self.command, self.path, body if body else None, headers)
        answer = conn.getresponse()
        data = answer.read()
        if 'xml' in answer.getheader('Content-Type', ''):
            text = data.decode('utf-8')
            text = text.replace('SOAP-ENV:', 'soap:').replace('xmlns:SOAP-ENV=', 'xmlns:soap=')
            text = text.replace('NS1:', 'k:').replace('xmlns:NS1=', 'xmlns:k=')
            text = text.replace('><', '>\n  <')
            data = text.encode('utf-8')
        self.send_response(answer.status)
        for k, v in answer.getheaders():
            if k.lower() not in ('content-length', 'connection', 'transfer-encoding', 'date', 'server'):
                self.send_header(k, v)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = handle_one


def compare(tool, work, name, args):
    report = os.path.join(work, name + '.json')
    run = subprocess.run([tool, 'replay', '--quiet', '--json=' + report] + args,
                         capture_output=True, text=True, timeout=120)
    with open(report) as f:
        return run, json.load(f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--kivdata', required=True)
    parser.add_argument('--compare', required=True)
    parser.add_argument('--source', required=True)
    opts = parser.parse_args()
    if not shutil.which('tcpdump'):
        print('SKIP: no tcpdump')
        return 77

    work = tempfile.mkdtemp(prefix='kiv-compare-capture-')
    instances = []
    try:
        same = os.path.join(work, 'same.db')
        subprocess.run(['bash', os.path.join(opts.source, 'scripts/make-sample-db.sh'), same], check=True,
                       capture_output=True)
        changed = os.path.join(work, 'changed.db')
        shutil.copy(same, changed)
        with sqlite3.connect(changed) as db:
            db.execute("UPDATE ForwardMail SET ForwardTo = 'moved@example.com' WHERE ID = 2")

        recorded = Instance(opts.kivdata, work, 'recorded', same)
        instances.append(recorded)
        capture = os.path.join(work, 'calls.pcap')
        tcpdump_log = os.path.join(work, 'tcpdump.log')
        with open(tcpdump_log, 'wb') as log:
            tcpdump = subprocess.Popen(['tcpdump', '-i', 'lo', '-s', '0', '-U', '--immediate-mode', '-B', '16384', '-w', capture,
                                        'tcp port {}'.format(recorded.port)], stdout=log, stderr=log)

        def listening():
            if tcpdump.poll() is not None:
                return 'exited'
            with open(tcpdump_log) as f:
                return 'listening' in f.read()
        if wait_for(listening, 'tcpdump') == 'exited':
            print('SKIP: tcpdump cannot capture here:', open(tcpdump_log).read())
            return 77
        calls = call_service(recorded.port)
        time.sleep(0.5)  # the last packets reach the file
        tcpdump.send_signal(signal.SIGINT)
        tcpdump.wait(timeout=DEADLINE)

        twin = Instance(opts.kivdata, work, 'twin', same)
        instances.append(twin)
        run, report = compare(opts.compare, work, 'twin', ['--target=' + twin.url, capture])
        total = report['summary']['total']
        if run.returncode != 0 or total['identical'] != calls or report['inputErrors']:
            fail('same data: exit {}, {}\n{}{}'.format(run.returncode, total, run.stdout, run.stderr))

        other = Instance(opts.kivdata, work, 'changed', changed)
        instances.append(other)
        html = os.path.join(work, 'changed.html')
        run, report = compare(opts.compare, work, 'changed',
                              ['--target=' + other.url, '--html=' + html, '--concurrency=2', capture])
        differences = [(e['operation'], d['what'], d['expected'], d['actual'])
                       for e in report['exchanges'] for d in e.get('differences', [])]
        expected = [('GetAllData', 'row 2, column ForwardTo', 'helpdesk@example.com', 'moved@example.com')]
        if run.returncode != 1 or differences != expected:
            fail('changed row: exit {}, {}\n{}'.format(run.returncode, differences, run.stdout))
        if 'row 2, column ForwardTo' not in run.stdout:
            fail('the summary does not name the row and column:\n' + run.stdout)

        Rewriter.upstream = twin.port
        fake = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Rewriter)
        threading.Thread(target=fake.serve_forever, daemon=True).start()
        try:
            run, report = compare(opts.compare, work, 'rewritten',
                                  ['--target=http://127.0.0.1:{}'.format(fake.server_address[1]), capture])
        finally:
            fake.shutdown()
        total = report['summary']['total']
        # Every SOAP answer is rewritten; the WSDL (no SOAP envelope) passes unchanged.
        if run.returncode != 0 or total['different'] or total['equivalent'] != calls - 1:
            fail('other prefixes and whitespace: exit {}, {}\n{}'.format(run.returncode, total, run.stdout))

        # The page reads offline and its script runs: the filter line is filled in.
        browser = shutil.which('chromium') or fail('no chromium (scripts/install-deps.sh)')
        page = subprocess.run([browser, '--headless', '--no-sandbox', '--disable-gpu', '--dump-dom',
                               'file://' + html], capture_output=True, text=True, timeout=120)
        for text in ('Summary', 'GetAllData', 'row 2, column ForwardTo', 'showing 1 of 1'):
            if text not in page.stdout:
                fail('the rendered report lacks "{}":\n{}\n{}'.format(text, page.stdout[:3000], page.stderr[-2000:]))
        print('ok: {} exchanges captured; identical, one field different, equivalent'.format(calls))
        return 0
    finally:
        for instance in instances:
            instance.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
