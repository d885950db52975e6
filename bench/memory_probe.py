#!/usr/bin/env python3
"""memory_probe.py <vantle> <load> [fake cursor agent]: the peak and settled memory of a
`vantle run` under one bounded loopback load, in a throw-away home on a free port.

Loads:
  events       500 event-stream clients that never read, two sessions renamed 1,500 times
               with names of 1,000,000 bytes, then every client closes
  docs         the documents view of a session whose folder holds one 200 MB .md file
  connections  21,000 connections one after another (one GET /health each), then 5,000
               silent sockets held open and closed
  listings     150 concurrent GET /v2/threads?backend=cursor with an agent that never
               answers its listing (the fake Cursor agent); counts the agent processes and
               asks /v2/sessions meanwhile
  renames      1,000 sessions with 256-byte names (written before the start), 500
               event-stream clients that never read and one phone that reads all along,
               then 1,500 renames from 16 clients at once; rename p50/p99/max, the slowest
               /health meanwhile, the streams closed and whether the reading phone was
  renames-noidle  the same without the 500 idle streams
  docsmany     120 clients that ask for the documents view (4.4 MB of Markdown) and never
               read the reply, then close
  claudejson   a 66 MB ~/.claude.json (the Claude CLI's history and one MCP server): creates
               30 sessions, then times the first session list of 8 event streams connecting
               at once, /health while they connect, and GET /v2/sessions

Prints the resident memory before, the peak (VmHWM) and the resident memory 5 s after the
load ended, in MB, the threads before and 5 s after, and for listings the most agent processes seen at once.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def request(port, token, method, path, body=None, timeout=60):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    data = json.dumps(body).encode() if body is not None else b""
    head = (f"{method} {path} HTTP/1.1\r\nHost: localhost:{port}\r\n"
            f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n").encode()
    s.sendall(head + data)
    out = b""
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        out += chunk
    s.close()
    status = int(out[9:12]) if out.startswith(b"HTTP/1.1 ") else 0
    return status, out.split(b"\r\n\r\n", 1)[-1]


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                found.append(int(entry))
        except OSError:
            pass
    return found


def main():
    vantle, load = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix="vantle-probe-")
    port = free_port()
    projects = os.path.join(home, "projects")
    os.makedirs(os.path.join(projects, "app"))
    env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
           "XDG_DATA_HOME": os.path.join(home, "data"), "PATH": "/usr/bin:/bin",
           "VANTLE_PORT": str(port), "VANTLE_PROJECTS_DIR": projects}
    if load == "listings":
        env["VANTLE_CURSOR_BIN"] = sys.argv[3]
        env["FAKE_CURSOR_LIST_GATE"] = os.path.join(home, "never")
    if load == "claudejson":
        write_claude_json(os.path.join(home, ".claude.json"), 66_000_000)
    if load.startswith("renames"):
        write_sessions(os.path.join(home, "data", "vantle", ".sessions"),
                       os.path.join(projects, "app"), 1000)
    log_path = os.path.join(home, "server.log")
    log_file = open(log_path, "w")
    server = subprocess.Popen([vantle, "run"], env=env, stdout=subprocess.DEVNULL,
                              stderr=log_file)
    try:
        token_path = os.path.join(home, "data", "vantle", ".vantle-token")
        for _ in range(300):
            try:
                token = open(token_path).read().strip()
                if request(port, token, "GET", "/health")[0] == 200:
                    break
            except OSError:
                pass
            time.sleep(0.1)
        before = status_kb(server.pid, "VmRSS")
        threads_before = status_kb(server.pid, "Threads")
        extra = run_load(load, port, token, projects, server.pid, log_path)
        time.sleep(5)
        after = status_kb(server.pid, "VmRSS")
        threads_after = status_kb(server.pid, "Threads")
        peak = status_kb(server.pid, "VmHWM")
        print(f"{load}: before {before / 1024:.0f} MB, peak {peak / 1024:.0f} MB, "
              f"after {after / 1024:.0f} MB, threads {threads_before} before, {threads_after} after, "
              f"fds {len(os.listdir(f'/proc/{server.pid}/fd'))}"
              f"{extra}")
    finally:
        server.terminate()
        server.wait(timeout=30)
        log_file.close()
        shutil.rmtree(home, ignore_errors=True)


def write_claude_json(path, size):
    """A ~/.claude.json of about `size` bytes shaped as the CLI keeps it: per-project prompt
    histories, and the MCP servers at the end."""
    entry = json.dumps({"display": "please fix the failing build step and explain " * 4,
                        "pastedContents": {}})
    with open(path, "w") as f:
        f.write('{"numStartups":412,"projects":{')
        written, n = 0, 0
        while written < size:
            chunk = '"/home/u/code/p%d":{"allowedTools":[],"history":[%s]}' % (
                n, ",".join([entry] * 200))
            f.write(("," if n else "") + chunk)
            written += len(chunk)
            n += 1
        f.write('},"mcpServers":{"files":{"command":"npx","args":["files-mcp"]}}}')


def session_id(i):
    return "%08x-0000-4000-8000-%012x" % (i, i)


def write_sessions(folder, project, count):
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        sid = session_id(i)
        meta = {"id": sid, "name": ("session %d " % i).ljust(256, "n"), "project": project,
                "permissionMode": "default", "createdAt": "2026-01-01T00:00:00Z",
                "updatedAt": "2026-01-01T00:00:00Z", "messageCount": 0}
        with open(os.path.join(folder, sid + ".meta.json"), "w") as f:
            json.dump(meta, f)


def silent_clients(port, token, count, target):
    """`count` connections that ask for `target` and never read."""
    clients = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost\r\n"
                  f"Authorization: Bearer {token}\r\n\r\n".encode())
        clients.append(s)
    return clients


def timed(fn):
    started = time.monotonic()
    out = fn()
    return time.monotonic() - started, out


def first_session_list(port, token):
    """Seconds from connecting to /v2/events to the end of its first sessions_update."""
    started = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.sendall(f"GET /v2/events HTTP/1.1\r\nHost: localhost\r\n"
              f"Authorization: Bearer {token}\r\n\r\n".encode())
    got = b""
    # The stream comes chunked: the list has arrived once a blank line follows its start.
    while b"\n\n" not in got.partition(b"event: sessions_update\ndata: ")[2]:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += chunk
    s.close()
    return time.monotonic() - started


class HealthProbe:
    """GET /health every `pause` seconds on a thread of its own; stop gives the times."""

    def __init__(self, port, token, pause=0.05):
        self.times = []
        self.done = threading.Event()

        def probe():
            while not self.done.is_set():
                self.times.append(timed(lambda: request(port, token, "GET", "/health"))[0])
                time.sleep(pause)

        self.thread = threading.Thread(target=probe)
        self.thread.start()

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.times


class ReadingPhone:
    """An event stream read all along: counts its session lists and notes whether the
    agent ended it."""

    def __init__(self, port, token):
        self.lists = 0
        self.ended = False
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(f"GET /v2/events HTTP/1.1\r\nHost: localhost\r\n"
                          f"Authorization: Bearer {token}\r\n\r\n".encode())
        self.thread = threading.Thread(target=self.read)
        self.thread.start()

    def read(self):
        marker = b"event: sessions_update\n"
        tail = b""
        while True:
            try:
                chunk = self.sock.recv(1 << 20)
            except OSError:
                return
            if not chunk:
                self.ended = True
                return
            data = tail + chunk
            self.lists += data.count(marker)
            tail = data[-(len(marker) - 1):]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))] if ordered else 0


def renames(port, token, idle, log_path):
    """1,500 renames from 16 clients with `idle` silent streams and one reading phone."""
    clients = silent_clients(port, token, idle, "/v2/events")
    phone = ReadingPhone(port, token)
    time.sleep(2)  # the phones are connected before the renames begin
    health = HealthProbe(port, token)
    latencies, statuses, lock = [], {}, threading.Lock()
    counter = iter(range(1500))

    def renamer():
        for i in counter:
            name = ("renamed %d " % i).ljust(256, "r")
            took, (status, _) = timed(lambda: request(
                port, token, "PATCH", f"/v2/sessions/{session_id(i % 1000)}", {"name": name}))
            with lock:
                latencies.append(took)
                statuses[status] = statuses.get(status, 0) + 1

    started = time.monotonic()
    workers = [threading.Thread(target=renamer) for _ in range(16)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    took = time.monotonic() - started
    time.sleep(1)  # the last merged list
    health = health.stop()
    kept = not phone.ended
    lists = phone.lists
    phone.close()
    for s in clients:
        s.close()
    with open(log_path) as f:
        closed = sum(1 for line in f if "closed: the live-event queues" in line)
    ms = lambda v: f"{v * 1000:.0f} ms" if v < 10 else f"{v:.1f} s"
    return (f", 1,500 renames in {took:.1f} s, p50 {ms(percentile(latencies, 0.5))}, "
            f"p99 {ms(percentile(latencies, 0.99))}, max {ms(max(latencies))}, "
            f"/health at most {ms(max(health))}, {closed} streams closed by the budget, "
            f"reading phone {'kept' if kept else 'CLOSED'} with {lists} session lists, "
            f"PATCH replies {statuses}")


def run_load(load, port, token, projects, pid, log_path):
    if load == "renames":
        return renames(port, token, 500, log_path)
    if load == "renames-noidle":
        return renames(port, token, 0, log_path)
    if load == "docsmany":
        for i in range(9):
            with open(os.path.join(projects, "app", f"doc{i}.md"), "w") as f:
                f.write("# doc\n" + "words and more words\n" * 24_000)
        _, body = request(port, token, "POST", "/v2/sessions", {"project": "app"})
        sid = json.loads(body)["id"]
        clients = silent_clients(port, token, 120, f"/v2/sessions/{sid}/docs")
        time.sleep(20)
        held = status_kb(pid, "VmRSS")
        for s in clients:
            s.close()
        started = time.monotonic()
        status, reply = request(port, token, "GET", f"/v2/sessions/{sid}/docs")
        return (f", with 120 silent clients {held / 1024:.0f} MB; then one reply {status} of "
                f"{len(reply) / 1e6:.2f} MB in {time.monotonic() - started:.2f} s")
    if load == "claudejson":
        create, _ = timed(lambda: [request(port, token, "POST", "/v2/sessions", {"project": "app"})
                                   for _ in range(30)])
        lists = []
        health = HealthProbe(port, token, 0.02)
        streams = [threading.Thread(target=lambda: lists.append(first_session_list(port, token)))
                   for _ in range(8)]
        for t in streams:
            t.start()
        for t in streams:
            t.join()
        health = health.stop()
        sessions, _ = timed(lambda: request(port, token, "GET", "/v2/sessions"))
        ms = lambda v: f"{v * 1000:.0f} ms" if v < 10 else f"{v:.1f} s"
        return (f", 30 sessions created in {ms(create)}, first session list of 8 streams at once "
                f"{ms(min(lists))} to {ms(max(lists))}, /health while they connect at most "
                f"{ms(max(health))} ({len(health)} asked), GET /v2/sessions {ms(sessions)}")
    if load == "events":
        ids = []
        for _ in range(2):
            _, body = request(port, token, "POST", "/v2/sessions", {"project": "app"})
            ids.append(json.loads(body)["id"])
        clients = []
        for _ in range(500):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(f"GET /v2/events HTTP/1.1\r\nHost: localhost\r\n"
                      f"Authorization: Bearer {token}\r\n\r\n".encode())
            clients.append(s)
        statuses = {}
        for i in range(1500):
            name = chr(ord("a") + i % 26) * 1_000_000
            status, _ = request(port, token, "PATCH", f"/v2/sessions/{ids[i % 2]}", {"name": name})
            statuses[status] = statuses.get(status, 0) + 1
        for s in clients:
            s.close()
        return f", PATCH replies {statuses}"
    if load == "docs":
        with open(os.path.join(projects, "app", "big.md"), "wb") as f:
            f.write(b"# big\n" + b"x" * 200_000_000)
        _, body = request(port, token, "POST", "/v2/sessions", {"project": "app"})
        sid = json.loads(body)["id"]
        started = time.monotonic()
        status, reply = request(port, token, "GET", f"/v2/sessions/{sid}/docs", timeout=600)
        return f", reply {status} of {len(reply) / 1e6:.1f} MB in {time.monotonic() - started:.1f} s"
    if load == "connections":
        for _ in range(21_000):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            while s.recv(65536):
                pass
            s.close()
        time.sleep(2)
        one_by_one = status_kb(pid, "VmRSS")
        # Twice: the second burst shows whether what the first left is reused.
        held = []
        for burst in range(2):
            if burst:
                time.sleep(3)
                held.append(status_kb(pid, "VmRSS"))
            silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(5_000)]
            time.sleep(1)
            held.append(status_kb(pid, "VmRSS"))
            for s in silent:
                s.close()
        return (f", 2 s after 21,000 connections one after another {one_by_one / 1024:.0f} MB, "
                f"with 5,000 silent sockets {held[0] / 1024:.0f} MB, 3 s after they close "
                f"{held[1] / 1024:.0f} MB, with 5,000 more {held[2] / 1024:.0f} MB")
    if load == "listings":
        most = [0]
        sessions = {}
        done = threading.Event()

        def watch():
            while not done.is_set():
                most[0] = max(most[0], len(children(pid)))
                status, _ = request(port, token, "GET", "/v2/sessions")
                sessions[status] = sessions.get(status, 0) + 1
                time.sleep(0.2)

        replies = {}
        lock = threading.Lock()

        def listing():
            try:
                status, _ = request(port, token, "GET", "/v2/threads?backend=cursor&project=app", timeout=5)
            except OSError:
                status = "no reply in 5 s"
            with lock:
                replies[status] = replies.get(status, 0) + 1

        watcher = threading.Thread(target=watch)
        watcher.start()
        threads = [threading.Thread(target=listing) for _ in range(150)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done.set()
        watcher.join()
        return f", agent processes at most {most[0]}, listings {replies}, /v2/sessions {sessions}"
    raise SystemExit(f"unknown load {load}")


if __name__ == "__main__":
    main()
