#!/usr/bin/python3
"""kivdata-compare live: two small servers on loopback stand for the old and the new service.
Both stamp every answer with a counter (noise that --learn-noise must find); the new one
answers one operation with another value (a difference). Operations that change data are
never sent unless --allow-unsafe, in whatever form a recording holds them (another case, a
MIME package, a request hidden in a HAR entry's method): both servers log every request they
read. The JUnit report has one test case per exchange."""
import argparse
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import xml.etree.ElementTree as ET

ENVELOPE = ('<E:Envelope xmlns:E="http://schemas.xmlsoap.org/soap/envelope/"><E:Body>'
            '<{op}><x>1</x></{op}></E:Body></E:Envelope>')


def server(changed_ops, first_stamp):
    seen = []
    counter = [first_stamp]
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def log_message(self, *args):
            pass

        def do_GET(self):
            with lock:
                seen.append('{} {}'.format(self.command, self.path))
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get('Content-Length', 0))).decode()
            found = re.search(r'<E:Body><(\w+)>', body)
            op = found.group(1) if found else '{} {}'.format(self.command, self.path)
            with lock:
                seen.append(op)
                counter[0] += 1
                stamp = counter[0]
            value = 'changed' if op in changed_ops else op
            # Big: more elements than the service would read in a request.
            padding = '<p/>' * 25000 if op == 'Big' else ''
            answer = ('<E:Envelope xmlns:E="http://schemas.xmlsoap.org/soap/envelope/"><E:Body>'
                      '<{0}Response>{3}<stamp>{1}</stamp><v>{2}</v></{0}Response></E:Body></E:Envelope>'
                      .format(op, stamp, value, padding)).encode()
            self.send_response(200)
            self.send_header('Content-Type', 'text/xml; charset=utf-8')
            self.send_header('Content-Length', str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

    httpd = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd, 'http://127.0.0.1:{}'.format(httpd.server_address[1]), seen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--compare', required=True)
    opts = parser.parse_args()
    work = tempfile.mkdtemp(prefix='kiv-compare-live-')
    old, old_url, old_seen = server((), 0)
    new, new_url, new_seen = server(('Echo', 'Big'), 100)
    try:
        folder = os.path.join(work, 'requests')
        os.mkdir(folder)
        for name, op in (('1.xml', 'MakeXMLStr'), ('2.xml', 'AS_ApplyUpdates'), ('3.xml', 'Echo')):
            with open(os.path.join(folder, name), 'w') as f:
                f.write(ENVELOPE.format(op=op))

        def run(*args, inputs=(folder,)):
            report = os.path.join(work, 'report.json')
            junit = os.path.join(work, 'junit.xml')
            done = subprocess.run([opts.compare, 'live', '--quiet', '--old', old_url, '--new', new_url,
                                   '--concurrency=1', '--json', report, '--junit', junit] + list(args) + list(inputs),
                                  capture_output=True, text=True, timeout=60)
            with open(report) as f:
                classes = {e['operation']: e['class'] for e in json.load(f)['exchanges']}
            return done, classes, ET.parse(junit).getroot()

        done, classes, junit = run('--learn-noise')
        want = {'MakeXMLStr': 'noise', 'AS_ApplyUpdates': 'skipped', 'Echo': 'different'}
        if done.returncode != 1 or classes != want:
            sys.exit('learn-noise: exit {}, {}\n{}'.format(done.returncode, classes, done.stdout))
        if 'AS_ApplyUpdates' in old_seen + new_seen:
            sys.exit('AS_ApplyUpdates was sent without --allow-unsafe')
        if old_seen.count('Echo') != 2 or new_seen.count('Echo') != 1:
            sys.exit('--learn-noise sends to the old service twice: {} {}'.format(old_seen, new_seen))
        if 'MakeXMLStr: /Envelope/Body/MakeXMLStrResponse/stamp' not in done.stdout:
            sys.exit('the learned noise is not listed:\n' + done.stdout)
        suite = junit.find('testsuite')
        cases = suite.findall('testcase')
        if (len(cases), suite.get('failures'), suite.get('skipped')) != (3, '1', '1') or \
                cases[2].find('failure') is None or 'v' not in cases[2].find('failure').get('message'):
            sys.exit('junit: ' + ET.tostring(junit, encoding='unicode'))

        done, classes, _ = run('--noise=//stamp', '--noise=/Envelope/Body/EchoResponse/v')
        if done.returncode != 0 or classes['Echo'] != 'noise':
            sys.exit('named noise: exit {}, {}\n{}'.format(done.returncode, classes, done.stdout))

        done, classes, _ = run('--noise=//stamp', '--unsafe-operation=Echo')
        if done.returncode != 0 or classes['Echo'] != 'skipped':
            sys.exit('--unsafe-operation: exit {}, {}'.format(done.returncode, classes))

        del old_seen[:]
        done, classes, _ = run('--allow-unsafe', '--noise=//stamp')
        if classes != {'MakeXMLStr': 'noise', 'AS_ApplyUpdates': 'noise', 'Echo': 'different'} or \
                'AS_ApplyUpdates' not in old_seen:
            sys.exit('allow-unsafe: {}, sent {}'.format(classes, old_seen))
        # Update and execute calls as recordings hold them: none may reach either service.
        unsafe = os.path.join(work, 'unsafe')
        os.mkdir(unsafe)
        for name, op in (('1.xml', 'SAS_ApplyUpdates'), ('2.xml', 'AS_Execute'), ('3.xml', 'SAS_Execute'),
                         ('4.xml', 'sas_applyupdates')):
            with open(os.path.join(unsafe, name), 'w') as f:
                f.write(ENVELOPE.format(op=op))
        package = ('--B\r\nContent-Type: text/xml\r\nContent-ID: <root>\r\n\r\n' +
                   ENVELOPE.format(op='AS_ApplyUpdates') + '\r\n--B--\r\n')
        with open(os.path.join(unsafe, '5.http'), 'w', newline='') as f:
            f.write('POST /soap/IAppServer HTTP/1.1\r\nHost: h\r\nSOAPAction: ""\r\n'
                    'Content-Type: multipart/related; type="text/xml"; boundary=B; start="<root>"\r\n'
                    'Content-Length: {}\r\n\r\n{}'.format(len(package), package))
        hidden = ENVELOPE.format(op='AS_ApplyUpdates')
        har = os.path.join(work, 'hidden.har')
        with open(har, 'w') as f:
            json.dump({'log': {'entries': [{
                'request': {'method': 'POST /soap/IAppServer HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\n'
                                      'Content-Length: {}\r\n\r\n{}GET'.format(len(hidden), hidden),
                            'url': 'http://h/wsdl/IKivData', 'headers': []},
                'response': {'status': 0}}]}}, f)
        del old_seen[:]
        del new_seen[:]
        done, classes, _ = run(inputs=(unsafe, har))
        reached = [op for op in old_seen + new_seen if re.search(r'(?i)applyupdates|execute', op)]
        if reached or old_seen or new_seen:
            sys.exit('sent: old {}, new {}'.format(old_seen, new_seen))
        if done.returncode != 2 or set(classes.values()) != {'skipped'} or len(classes) != 5 or \
                'hidden.har: entry 1: the request: the method' not in done.stdout:
            sys.exit('unsafe forms: exit {}, {}\n{}'.format(done.returncode, classes, done.stdout))
        # Large answers: the stamp that differs between the old service's own answers is noise,
        # the changed value is not.
        big = os.path.join(work, 'big')
        os.mkdir(big)
        with open(os.path.join(big, '1.xml'), 'w') as f:
            f.write(ENVELOPE.format(op='Big'))
        done, classes, _ = run('--learn-noise', inputs=(big,))
        if done.returncode != 1 or classes != {'Big': 'different'}:
            sys.exit('large answers: exit {}, {}\n{}'.format(done.returncode, classes, done.stdout))
        print('ok')
        return 0
    finally:
        old.shutdown()
        new.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
