#!/usr/bin/env python3
"""Start-up time and idle memory of kivdata, in both modes.

   startup.py KIVDATA [RUNS]

Standalone: from exec to READY=1 on $NOTIFY_SOCKET (sent once the port listens).
Relay-hosted: from exec to the first "R" announcement datagram. Idle RSS is VmRSS one
second after that, with no request served. Prints one line per mode (median of RUNS).
"""
import os, socket, statistics, subprocess, sys, tempfile, time

def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")

def run(argv, env, sock):
    sock.settimeout(10)
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        sock.recv(512)
        ready_ms = (time.monotonic() - start) * 1000
        time.sleep(1)
        return ready_ms, rss_mib(proc.pid)
    finally:
        proc.terminate()
        proc.wait(10)

def main():
    exe, runs = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 5
    tmp = tempfile.mkdtemp(prefix="kivdata-startup.")
    results = {}
    # Standalone: the readiness message.
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(os.path.join(tmp, "notify"))
    env = dict(os.environ, NOTIFY_SOCKET=os.path.join(tmp, "notify"))
    results["standalone (exec to READY=1)"] = [run([exe, "--http=127.0.0.1:0"], env, notify) for _ in range(runs)]
    # Relay-hosted: the first announcement, to a port of ours named in a registry of our own.
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    registry = os.path.join(tmp, "registry.reg")
    with open(registry, "w") as f:
        f.write("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\WebAppRelay]\n"
                f"\"UDPPort\"=dword:{udp.getsockname()[1]:08x}\n")
    env = dict(os.environ, KIVRELAY_REGISTRY=registry)
    env.pop("NOTIFY_SOCKET", None)
    results["relay-hosted (exec to first announcement)"] = [run([exe], env, udp) for _ in range(runs)]
    for mode, rows in results.items():
        ms = statistics.median(r[0] for r in rows)
        rss = statistics.median(r[1] for r in rows)
        print(f"{mode:44s} start {ms:6.1f} ms   idle RSS {rss:5.1f} MiB   ({runs} runs)")

if __name__ == "__main__":
    main()
