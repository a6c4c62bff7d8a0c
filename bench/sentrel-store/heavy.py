"""The service under heavy and slow clients: large vulnerability reports at once against the
same reports in turn, the health check's p99 meanwhile and while thirty replies go unread,
the memory fifty clients that never read a 20 MB list make the service hold, and small pushes
during four slow chunked uploads. Prints the rows of bench/sentrel-store.sh."""
import http.client
import socket
import sys
import threading
import time

port, token, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
auth = {"Authorization": "Bearer " + token}


def get(path, headers=auth):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("GET", path, headers=headers)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


def call(method, path, body, headers=auth):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path, body=body, headers=dict(headers, **{"Content-Type": "application/json"}))
    r = c.getresponse()
    r.read()
    c.close()
    return r.status


def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


class HealthProbe:
    """The health check every 10 ms on new connections; a failure counts as 10 s."""

    def __init__(self):
        self.times, self.stop = [], False
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        while not self.stop:
            start = time.monotonic()
            try:
                ok = get("/api/monitoring/v1/healthcheck", {})[0] == 200
            except OSError:
                ok = False
            self.times.append((time.monotonic() - start) * 1000 if ok else 10000)
            time.sleep(0.01)

    def p99(self):
        self.stop = True
        self.t.join()
        t = sorted(self.times)
        return t[len(t) * 99 // 100] if t else 10000


def row(what, ours, peer, ratio):
    print(f"{what}\t{ours}\t{peer}\t{ratio}")


# 16 reports of 20,000 products at once, against the same 16 in turn.
items = ",".join(
    f'{{"ProductName":"Product number {i}","ProductVersion":"10.4.{i % 97}","Vendor":"Some vendor Inc.",'
    f'"CVEList":["CVE-2024-{10000 + i}"],"CVSS_Score":[7.5]}}'
    for i in range(20000))
assert call("POST", "/api/monitoring/v1/playbook/call/event_vulnerabilities", '{"Items":[' + items + "]}") == 200
report = "/api/monitoring/v1/vulnerability_report"
status, body = get(report)
assert status == 200 and len(body) > 2_000_000, status
start = time.monotonic()
for _ in range(16):
    assert get(report)[0] == 200
in_turn = time.monotonic() - start
probe = HealthProbe()
codes = []
start = time.monotonic()
ts = [threading.Thread(target=lambda: codes.append(get(report)[0])) for _ in range(16)]
for t in ts:
    t.start()
for t in ts:
    t.join()
at_once = time.monotonic() - start
p99_reports = probe.p99()
assert codes == [200] * 16, codes
row(f"16 vulnerability reports of {len(body) // 1024} KiB at once: seconds vs the same 16 in turn (goal <= 1)",
    f"{at_once:.2f}", f"{in_turn:.2f}", f"{at_once / in_turn:.2f}")

# Thirty clients that ask for the report and never read.
probe = HealthProbe()
held = []
for _ in range(30):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET {report} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
    held.append(s)
time.sleep(3)
p99_unread = probe.p99()
for s in held:
    s.close()
row("health check p99 ms while the 16 reports run, and while 30 go unread (goal < 50)", f"{p99_reports:.1f}",
    f"{p99_unread:.1f}", "-")

# Fifty clients that never read a 20 MB list: the peak over the start, and what stays after.
assert get("/api/monitoring/v1/threat_list?limit=1")[0] == 200
idle = rss_kib()
peak = [idle]
done = False


def sample():
    while not done:
        peak[0] = max(peak[0], rss_kib())
        time.sleep(0.005)


sampler = threading.Thread(target=sample)
sampler.start()
held = []
for _ in range(50):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /api/monitoring/v1/threat_list?limit=-1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n"
              .encode())
    held.append(s)
time.sleep(25)
for s in held:
    s.close()
time.sleep(2)
done = True
sampler.join()
after = rss_kib()
row("50 clients never reading a 20 MB list: VmRSS growth MiB at the peak vs the goal of 100 (after they go)",
    f"{(peak[0] - idle) / 1024:.0f}", "100", f"{(peak[0] - idle) / 102400:.2f} ({(after - idle) / 1024:.0f} after)")

# Four chunked uploads at 20 KiB/s, and 60-byte pushes meanwhile.
stop = False


def upload():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("PUT /api/monitoring/v1/playbook/call/event_threatinfo HTTP/1.1\r\nHost: x\r\n"
               f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\n").encode())
    for _ in range(40):
        if stop:
            break
        s.sendall(b"800\r\n" + b" " * 2048 + b"\r\n")
        time.sleep(0.1)
    s.close()


ups = [threading.Thread(target=upload) for _ in range(4)]
for t in ups:
    t.start()
time.sleep(0.5)
ok = sum(call("PUT", "/api/monitoring/v1/playbook/call/event_threatinfo",
              f'{{"alertId":"b{i}","FileName":"f","FilePath":"/x"}}') == 200 for i in range(100))
stop = True
for t in ups:
    t.join()
row("60-byte pushes answered 200 during 4 chunked uploads at 20 KiB/s, of 100", ok, 100, f"{ok / 100:.2f}")
