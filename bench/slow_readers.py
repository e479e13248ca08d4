#!/usr/bin/env python3
"""Memory of the standalone server while callers ask for large answers and read nothing.

   bench/slow_readers.py KIVDATA [ROWS] [SILENT] [BUDGET]

Starts `KIVDATA --http` on a SQLite table of ROWS rows (default 100,000; made with
bench/peers-table.sh), with [http] unsent_answer_bytes = BUDGET (default 256 MiB) and the
other settings at their defaults. Then:

  1. one GetAllData call read whole: the size of one answer;
  2. SILENT connections (default 50) each send a GetAllData call through a small receive
     window and never read; while they hang, one more caller every half second sends
     MakeXMLStr and GetUserData and must get 200 (counted), and a caller of GetAllData
     must get 200 or 503 with Retry-After;
  3. the silent connections close; after 5 s the process's resident memory again.

Prints the answer size, the resident memory (VmRSS) before, at its peak (VmHWM) and after,
the peak against BUDGET + keep_answer_bytes + threads x one answer, the /metrics counters
of refused answers and connections, and what the other callers got.
"""
import os, re, socket, subprocess, sys, tempfile, time, urllib.request

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
kivdata = sys.argv[1]
rows = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
silent_count = int(sys.argv[3]) if len(sys.argv) > 3 else 50
budget = int(sys.argv[4]) if len(sys.argv) > 4 else 256 << 20
KEEP = 512 << 20
THREADS = 8

work = tempfile.mkdtemp(prefix="kivdata-slow-readers.")
db = os.path.join("/tmp", "kivdata-slow-readers-%d.db" % rows)
subprocess.run([os.path.join(root, "bench/peers-table.sh"), str(rows), db], check=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


port, admin = free_port(), free_port()
ini = os.path.join(work, "kivdata.ini")
with open(ini, "w") as f:
    f.write("[database]\npath = %s\n[http]\nunsent_answer_bytes = %d\n[admin]\nlisten = 127.0.0.1:%d\n"
            % (db, budget, admin))
log = open(os.path.join(work, "kivdata.log"), "w")
proc = subprocess.Popen([kivdata, "--config=" + ini, "--http=127.0.0.1:%d" % port], stderr=log, stdout=log)


def envelope(body):
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
            '<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>' % body).encode()


def request(body):
    data = envelope(body)
    return (b"POST /soap/IKivData HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(data)) + data


GETALL = request('<NS1:GetAllData xmlns:NS1="urn:KivDataIntf-IKivData"/>')
SMALL = [request('<NS1:MakeXMLStr xmlns:NS1="urn:KivDataIntf-IKivData"><Node>a</Node><Value>b</Value>'
                 '</NS1:MakeXMLStr>'),
         request('<NS1:GetUserData xmlns:NS1="urn:KivDataIntf-IKivData"><Name>user7</Name></NS1:GetUserData>')]


def call(raw, timeout=60):
    """Status, Retry-After and the body's length of one call on a fresh connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        chunks = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    answer = b"".join(chunks)
    head, _, body = answer.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head else 0
    retry = re.search(rb"\r\nRetry-After: (\d+)", head)
    return status, retry.group(1).decode() if retry else None, len(body)


def status_kib(field):
    with open("/proc/%d/status" % proc.pid) as f:
        return int(re.search(r"^%s:\s+(\d+) kB" % field, f.read(), re.M).group(1))


def metric(name):
    text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % admin, timeout=10).read().decode()
    m = re.search(r"^%s (\S+)$" % name, text, re.M)
    return float(m.group(1)) if m else None


def mib(kib):
    return "%.0f MiB" % (kib / 1024)


try:
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    status, _, size = call(GETALL)
    assert status == 200, status
    rss_before = status_kib("VmRSS")
    print("rows %d, one GetAllData answer %.1f MB, budget %d MiB; RSS after one call %s"
          % (rows, size / 1e6, budget >> 20, mib(rss_before)))

    silent = []
    for _ in range(silent_count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(GETALL)
        silent.append(s)
    others, refused_getall, served_getall = {"ok": 0, "failed": 0}, 0, 0
    started = time.time()
    worst = 0.0
    while time.time() - started < 20:
        for raw in SMALL:
            t0 = time.time()
            status, _, _ = call(raw)
            worst = max(worst, time.time() - t0)
            others["ok" if status == 200 else "failed"] += 1
        status, retry, _ = call(GETALL)
        if status == 503 and retry:
            refused_getall += 1
        elif status == 200:
            served_getall += 1
        time.sleep(0.5)
    peak = status_kib("VmHWM")
    unsent = metric("kivdata_http_unsent_answer_bytes")
    refused = metric("kivdata_http_answers_refused_total")
    for s in silent:
        s.close()
    time.sleep(5)
    rss_after = status_kib("VmRSS")
    bound = budget + KEEP + THREADS * size
    print("%d silent callers: peak RSS %s (budget + keep_answer_bytes + %d x answer = %s);"
          " unsent answer bytes while they hung %.0f MiB" % (silent_count, mib(peak), THREADS,
                                                             mib(bound / 1024), (unsent or 0) / (1 << 20)))
    print("other callers meanwhile: %d small calls answered 200 (%d not; slowest %.2f s); "
          "GetAllData %d x 200, %d x 503 with Retry-After; answers refused in all: %d"
          % (others["ok"], others["failed"], worst, served_getall, refused_getall, refused or 0))
    print("RSS 5 s after they closed: %s (answer buffers kept: %.0f MiB)"
          % (mib(rss_after), (metric("kivdata_answer_buffers_kept_bytes") or 0) / (1 << 20)))
finally:
    proc.terminate()
    proc.wait()
