#!/usr/bin/env python3
"""Load run: the proxy against three peer proxies and the same nginx reached directly.

Starts nginx (its own configuration and root in a temporary folder, on a free loopback port),
the headless host twice (plain, and with SCRIPT on Dele in its "data" file), Privoxy twice
(plain, and with a filter that wraps script tags into comments the way the host does),
tinyproxy and Squid, each with a configuration written for the run, on its own free loopback
port. Each table row is a page or file fetched through every target by wrk; for each number of
connections the targets take turns, three rounds, and each cell is the median of its three runs.
Per run the proxy's CPU time (utime + stime from /proc/<pid>/stat, children included) is divided
by the responses, and its peak RSS is taken from VmHWM after resetting it through clear_refs.
Every run is bounded in time; only 127.0.0.1 is used; everything started is stopped by its pid.
"""

import argparse
import datetime
import http.client
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

KIB = 1024
FILE_SIZE = 10 * 1024 * 1024
ROUNDS = 3
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
SCRIPT_TAG = re.compile(rb"</?script[^>]*>")


class LoadError(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def find(name):
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if not path:
        raise LoadError(f"{name} is not installed (bench/load/run.sh installs it)")
    return path


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise LoadError(f"{what} did not happen within {seconds} s")


def exchange(port, request):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as conn:
            conn.sendall(request)
            got = b""
            while True:
                piece = conn.recv(65536)
                if not piece:
                    return got
                got += piece
    except OSError:
        return b""


def html_page(size):
    """A page of ordinary markup with a script element every few paragraphs, `size` bytes."""
    head = (b'<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Load run page</title>\n'
            b'<link rel="stylesheet" href="/style.css"><script src="/app.js"></script>\n'
            b'<style>p { margin: 0 } .item { padding: 2px }</style></head><body>\n')
    tail = b"</body></html>\n"
    blocks = []
    length = len(head) + len(tail)
    number = 0
    while True:
        block = (f'<div class="item"><h2>Item {number}</h2><p>Some text about item {number}, '
                 f'with <a href="/item/{number}">a link</a> and a picture '
                 f'<img src="/img/{number}.png" alt="item {number}" width="16" height="16">.</p>'
                 .encode())
        if number % 5 == 0:
            block += (f'<script type="text/javascript">var item{number} = {number};'
                      f' if (item{number} < 3) {{ document.title += "!"; }}</script>'.encode())
        block += b"</div>\n"
        if length + len(block) > size:
            break
        blocks.append(block)
        length += len(block)
        number += 1
    filler = b"<p>" + b"." * max(0, size - length - 8) + b"</p>\n" if size - length >= 8 else b""
    page = head + b"".join(blocks) + filler + tail
    return (page + b" " * size)[:size] if len(page) < size else page[:size]


def neutralised(page):
    """What a proxy that wraps every script tag into a comment must deliver."""
    return SCRIPT_TAG.sub(lambda tag: b"<!--" + tag.group(0) + b"-->", page)


class Started:
    """A process started for the run; stopped by its own pid and nothing else."""

    # Every process in the order started, so that a failure half-way through still finds them.
    running = []

    def __init__(self, name, command, folder, cwd=None, stop_signal=signal.SIGTERM):
        self.name = name
        self.folder = folder
        self.stop_signal = stop_signal
        self.output = os.path.join(folder, name + ".out")
        with open(self.output, "wb") as out:
            # A session of its own: Ctrl-C reaches only load.py, which then stops it in order.
            self.process = subprocess.Popen(command, cwd=cwd or folder, stdout=out,
                                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                            start_new_session=True)
        self.pid = self.process.pid
        Started.running.append(self)

    def printed(self):
        with open(self.output, errors="replace") as text:
            return text.read()

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is not None:
            return self.process.returncode
        self.process.send_signal(self.stop_signal)
        try:
            return self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def write_pages(root, pages):
    """The origin's files, each name under root with its bytes."""
    for name, body in pages.items():
        with open(os.path.join(root, name), "wb") as out:
            out.write(body)


def nginx_temp_paths(folder):
    """nginx's temporary folders, inside the run's own folder so no run touches the system's."""
    return "".join(f"  {kind}_temp_path {folder}/{where};\n" for kind, where in (
        ("client_body", "body"), ("proxy", "proxy_temp"), ("fastcgi", "fastcgi_temp"),
        ("uwsgi", "uwsgi_temp"), ("scgi", "scgi_temp")))


def start_nginx(folder, workers, pages):
    port = free_port()
    root = os.path.join(folder, "root")
    os.makedirs(os.path.join(root, "chunked"))
    write_pages(root, pages)
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = os.path.join(folder, "nginx.conf")
    # The chunked location appends an empty file to the page, which drops the length, so nginx
    # frames the very same bytes as chunks, one per 16 KiB buffer read (sendfile would make it
    # one chunk). SSI would do the same but scans every byte and made the origin the limit.
    with open(conf, "w") as out:
        out.write(f"""{user}worker_processes {workers};
events {{ worker_connections 1024; }}
http {{
  access_log off;
{nginx_temp_paths(folder)}  types {{ text/plain txt; text/html html; application/octet-stream bin; }}
  keepalive_requests 1000000;
  sendfile on;
  gzip off;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location = /token {{ return 200 "load-run-origin"; }}
    location /chunked/ {{
      alias {root}/; add_after_body /empty.txt; chunked_transfer_encoding on;
      sendfile off; output_buffers 1 16k;
    }}
  }}
}}
""")
    globals_ = f"daemon off; master_process on; pid {folder}/nginx.pid; error_log stderr;"
    nginx = Started("nginx", [find("nginx"), "-e", "stderr", "-p", folder + "/", "-c", conf,
                              "-g", globals_], folder, stop_signal=signal.SIGQUIT)
    nginx.port = port
    probe = f"GET /token HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    wait_until(lambda: b"load-run-origin" in exchange(port, probe), 10, "nginx answering")
    return nginx


def data_file(port, script_on_dele):
    states = ["0"] * 56
    if script_on_dele:
        states[24:28] = ["1"] * 4  # the SCRIPT group: <script, </script, <SCRIPT, </SCRIPT
    lines = ["TUG_JOB", ":".join(states), "LOCAL_OR_PASSIVE", "local", "ALLOW_USER",
             "127.0.0.1to127.0.0.1", "HTTP_VERSION", "1.1"]
    # No logs: the run measures the proxy, not the writing of its records.
    for key in ("ACCESS_LOG", "SEND_HEADER_LOG", "RECV_HEADER_LOG", "SEND_RECV_HEADER_LOG"):
        lines += [key, "3"]
    lines += ["TARN_PORT", str(port), "PROXY_SERVER", "0", "COOKIE", "0", "SET_COOKIE", "0",
              "USER_AGENT", "0", "USER_AGENT_LIST", "PROXY_LIST", "SEND_HEADER_LIST",
              "RECV_HEADER_LIST", "END"]
    return "".join(line + "\r\n" for line in lines)


def start_host(folder, name, binary, script_on_dele):
    port = free_port()
    with open(os.path.join(folder, "data"), "w", newline="") as out:
        out.write(data_file(port, script_on_dele))
    host = Started(name, [binary], folder)
    wait_until(lambda: "limit 1004" in host.printed() or not host.alive(), 20,
               f"{name} starting")
    time.sleep(0.05)
    if not host.alive() or "box " in host.printed():
        raise LoadError(f"{name} could not serve:\n" + host.printed())
    host.port = port
    return host


PRIVOXY_FILTER = """FILTER: load-run-scripts Wrap script tags into comments as the host does
s@(</?script[^>]*>)@<!--$1-->@ig
"""


def start_privoxy(folder, name, script_filter):
    port = free_port()
    # The Debian defaults for keep-alive; no actions file at all unless the filter is wanted.
    lines = [f"confdir {folder}", "templdir /etc/privoxy/templates",
             f"listen-address 127.0.0.1:{port}", "toggle 1", "enable-remote-toggle 0",
             "enable-remote-http-toggle 0", "enable-edit-actions 0", "keep-alive-timeout 5",
             "tolerate-pipelining 1", "socket-timeout 300", "max-client-connections 256"]
    if script_filter:
        with open(os.path.join(folder, "load-run.filter"), "w") as out:
            out.write(PRIVOXY_FILTER)
        with open(os.path.join(folder, "load-run.action"), "w") as out:
            out.write("{ +filter{load-run-scripts} }\n/\n")
        lines += ["filterfile load-run.filter", "actionsfile load-run.action"]
    conf = os.path.join(folder, "config")
    with open(conf, "w") as out:
        out.write("\n".join(lines) + "\n")
    privoxy = Started(name, [find("privoxy"), "--no-daemon", "--pidfile",
                             os.path.join(folder, "privoxy.pid"), conf], folder)
    privoxy.port = port
    return privoxy


def start_tinyproxy(folder):
    port = free_port()
    conf = os.path.join(folder, "tinyproxy.conf")
    # No LogFile and no Syslog: tinyproxy writes its few error lines to its output.
    with open(conf, "w") as out:
        out.write(f"""Port {port}
Listen 127.0.0.1
Timeout 600
MaxClients 256
Allow 127.0.0.1
LogLevel Error
PidFile "{folder}/tinyproxy.pid"
DisableViaHeader Yes
""")
    tinyproxy = Started("tinyproxy", [find("tinyproxy"), "-d", "-c", conf], folder)
    tinyproxy.port = port
    return tinyproxy


def start_squid(folder):
    port = free_port()
    conf = os.path.join(folder, "squid.conf")
    # As root Squid drops to cache_effective_user, which must be able to write its folder.
    user = ""
    if os.geteuid() == 0:
        user = "cache_effective_user proxy\n"
        shutil.chown(folder, "proxy")
    with open(conf, "w") as out:
        out.write(f"""http_port 127.0.0.1:{port}
{user}pid_filename {folder}/squid.pid
cache_log {folder}/cache.log
coredump_dir {folder}
access_log none
cache_store_log none
cache deny all
cache_mem 0 MB
netdb_filename none
pinger_enable off
dns_nameservers 127.0.0.1
udp_incoming_address 127.0.0.1
udp_outgoing_address 127.0.0.1
shutdown_lifetime 0 seconds
http_access allow localhost
http_access deny all
""")
    squid = Started("squid", [find("squid"), "-N", "-f", conf], folder)
    squid.port = port
    return squid


def fetch(proxy_port, url):
    conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=20)
    try:
        conn.request("GET", url)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def dechunked(body):
    out = b""
    at = 0
    while True:
        end = body.index(b"\r\n", at)
        size = int(body[at:end], 16)
        if size == 0:
            return out
        out += body[end + 2:end + 2 + size]
        at = end + 2 + size + 2


def check_routes(targets, origin, pages):
    """Every target must hand over the bytes nginx serves (or their filtered form) first."""
    raw = exchange(origin.port, b"GET /chunked/page100.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                b"Connection: close\r\n\r\n")
    head = raw.split(b"\r\n\r\n", 1)[0].lower()
    if b"transfer-encoding: chunked" not in head or b"content-length" in head:
        raise LoadError("nginx does not send the chunked page chunked:\n" + head.decode())
    if dechunked(raw.split(b"\r\n\r\n", 1)[1]) != pages["page100.html"]:
        raise LoadError("nginx's chunked page is not the page")
    for target in targets:
        if target.name == "direct":
            continue
        for path, body in (("/page.txt", pages["page.txt"]), ("/page.html", pages["page.html"]),
                           ("/page100.html", pages["page100.html"]),
                           ("/chunked/page100.html", pages["page100.html"]),
                           ("/file.bin", pages["file.bin"])):
            if target.filtered and not path.startswith(("/page100", "/chunked/")):
                continue
            expected = neutralised(body) if target.filtered else body
            status, got = fetch(target.port, f"http://127.0.0.1:{origin.port}{path}")
            if status != 200 or got != expected:
                raise LoadError(f"{path} through {target.name}: status {status}, "
                                f"{len(got)} bytes, not the {len(expected)} expected")


class Target:
    def __init__(self, name, label, process=None, filtered=False):
        self.name = name
        self.label = label
        self.process = process
        self.filtered = filtered
        self.port = process.port if process else None
        self.is_host = name.startswith("tarnovex")


def stat_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            text = stat.read()
    except OSError:
        return 0, None
    fields = text[text.rindex(")") + 2:].split()
    # utime, stime, and the cutime, cstime of children already waited for.
    return sum(int(n) for n in fields[11:15]), int(fields[1])


def cpu_ticks(pid):
    """CPU ticks of the process and of any live descendants (Squid may start helpers)."""
    total, _ = stat_ticks(pid)
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            ticks, parent = stat_ticks(int(entry))
            if parent is not None:
                parents[int(entry)] = (parent, ticks)
    family = {pid}
    grew = True
    while grew:
        grew = False
        for child, (parent, ticks) in parents.items():
            if parent in family and child not in family:
                family.add(child)
                total += ticks
                grew = True
    return total


def status_field(pid, key):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                name, _, value = line.partition(":")
                if name == key:
                    return value.strip()
    except OSError:
        pass
    return None


def kib(text):
    return int(text.split()[0]) if text else 0


def reset_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as out:
            out.write("5")  # sets VmHWM to the current RSS
        return True
    except OSError:
        return False


def lua_script(folder, name, path_line, host, close):
    script = os.path.join(folder, name + ".lua")
    with open(script, "w") as out:
        out.write(f'wrk.path = "{path_line}"\n')
        out.write(f'wrk.headers["Host"] = "{host}"\n')
        if close:
            out.write('wrk.headers["Connection"] = "close"\n')
    return script


def run_wrk(wrk, url, script, connections, seconds):
    threads = min(connections, 4)
    command = [wrk, "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
               "--timeout", "10s", "-s", script, url]
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 60,
                          stdin=subprocess.DEVNULL, start_new_session=True)
    text = done.stdout + done.stderr
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    count = re.search(r"(\d+) requests in ([\d.]+)(ms|s|m), ([\d.]+)([KMGT]?B) read", text)
    errors = reads = 0
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                              r"timeout (\d+)", text)
    if socket_errors:
        # wrk also counts a read error when a server ends a body by closing or closes a kept
        # connection unannounced, after a complete answer; those are kept apart from failures.
        connect, reads, write, timeout = (int(n) for n in socket_errors.groups())
        errors += connect + write + timeout
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if bad:
        errors += int(bad.group(1))
    if not rate or not count:
        raise LoadError("wrk gave no figures:\n" + text)
    seconds_run = float(count.group(2)) * {"ms": 0.001, "s": 1, "m": 60}[count.group(3)]
    units = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30, "TB": 1 << 40}
    received = float(count.group(4)) * units[count.group(5)]
    return {"rate": float(rate.group(1)), "count": int(count.group(1)), "errors": errors,
            "reads": reads, "bytes": received, "bytes_per_second": received / seconds_run}


class Row:
    def __init__(self, title, path, body_size, close=False, filtered=False, unit="req/s",
                 direct_from=None):
        self.title = title
        self.path = path
        self.body_size = body_size
        self.close = close
        self.filtered = filtered
        self.unit = unit
        self.direct_from = direct_from  # a filtered row reuses the plain row's direct runs


def measure(options, wrk, folder, origin, targets, rows, counts):
    authority = f"127.0.0.1:{origin.port}"
    cells = {}  # (row index, connections, target name) -> list of run figures
    scripts = {}
    started = time.monotonic()
    total = sum(len(row_targets(row, targets)) for row in rows) * len(counts) * ROUNDS
    done = 0
    for index, row in enumerate(rows):
        members = row_targets(row, targets)
        for connections in counts:
            for round_ in range(ROUNDS):
                # Each round starts with another target, so none always runs first.
                shift = round_ % len(members)
                for target in members[shift:] + members[:shift]:
                    key = (target.name, row.path, row.close)
                    if key not in scripts:
                        line = row.path
                        if target.name != "direct":
                            line = f"http://{authority}{row.path}"
                        scripts[key] = lua_script(folder, f"s{len(scripts)}", line, authority,
                                                  row.close)
                    port = origin.port if target.name == "direct" else target.port
                    pid = target.process.pid if target.process else None
                    if pid:
                        peak_reset = reset_peak(pid)
                        before = cpu_ticks(pid)
                    figures = run_wrk(wrk, f"http://127.0.0.1:{port}/", scripts[key],
                                      connections, options.seconds)
                    if pid:
                        if not target.process.alive():
                            raise LoadError(f"{target.name} ended during a run:\n"
                                            + target.process.printed()[-2000:])
                        ticks = cpu_ticks(pid) - before
                        figures["cpu_us"] = ticks / CLOCK_TICKS * 1e6 / max(
                            responses(row, figures), 1e-9)
                        figures["peak_kib"] = kib(status_field(pid, "VmHWM"))
                        figures["peak_is_run"] = peak_reset
                    cells.setdefault((index, connections, target.name), []).append(figures)
                    done += 1
            elapsed = time.monotonic() - started
            print(f"load: {row.title}, {connections} conn done ({done}/{total} runs, "
                  f"{elapsed:.0f} s)", file=sys.stderr, flush=True)
    return cells


def responses(row, figures):
    """Responses of a run; for a body row, in bodies received, so that the answers still
    under way when a run ends (a 10 MiB body through a slow proxy) count for what came."""
    if row.unit == "MB/s":
        return figures["bytes"] / row.body_size
    return figures["count"]


def row_targets(row, targets):
    if row.filtered:
        return [t for t in targets if t.filtered]
    return [t for t in targets if not t.filtered]


def summarise(row, runs):
    if row.unit == "MB/s":
        value = statistics.median(r["bytes_per_second"] for r in runs) / 1e6
    else:
        value = statistics.median(r["rate"] for r in runs)
    cell = {"value": value, "errors": sum(r["errors"] for r in runs),
            "reads": sum(r["reads"] for r in runs), "count": sum(r["count"] for r in runs)}
    if "cpu_us" in runs[0]:
        cell["cpu_us"] = statistics.median(r["cpu_us"] for r in runs)
        cell["peak_kib"] = max(r["peak_kib"] for r in runs)
        cell["peak_since_start"] = not all(r["peak_is_run"] for r in runs)
    return cell


def number(value):
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def joined(values):
    return " / ".join(values)


def closes(own):
    return joined(f"{100 * cell['reads'] / max(cell['count'], 1):.0f}" for cell in own)


def report(options, rows, counts, targets, cells, memory, statuses, date):
    table = {}
    for (index, connections, name), runs in cells.items():
        table[(index, connections, name)] = summarise(rows[index], runs)
    direct_index = {}
    for index, row in enumerate(rows):
        direct_index[index] = rows.index(row.direct_from) if row.direct_from else index

    print()
    print(f"Load run of {date}: {options.seconds} s per run, medians of {ROUNDS} interleaved "
          f"runs, wrk threads = min(connections, 4), nginx worker_processes "
          f"{options.nginx_workers}, {os.cpu_count()} cores, logs off. Cells are "
          f"{joined(f'{c}' for c in counts)} connections.")
    print()
    print("| row | target | value | × fastest peer | × direct | proxy CPU µs/response "
          "| peak RSS MiB | errors | read errors per 100 responses |")
    print("|---|---|---|---|---|---|---|---|---|")
    summary = []
    for index, row in enumerate(rows):
        members = row_targets(row, targets)
        peers = [t for t in members if t.name != "direct" and not t.is_host]
        fastest = {}
        for c in counts:
            best = max(peers, key=lambda t: table[(index, c, t.name)]["value"])
            fastest[c] = best
        host = next(t for t in members if t.is_host)
        for target in members:
            own = [table[(index, c, target.name)] for c in counts]
            values = joined(number(cell["value"]) for cell in own)
            if target.name == "direct":
                print(f"| {row.title} ({row.unit}) | {target.label} | {values} | | | | | "
                      f"{joined(str(cell['errors']) for cell in own)} | {closes(own)} |")
                continue
            to_peer = joined(f"{cell['value'] / table[(index, c, fastest[c].name)]['value']:.2f}"
                             for cell, c in zip(own, counts))
            to_direct = joined(
                f"{cell['value'] / table[(direct_index[index], c, 'direct')]['value']:.2f}"
                for cell, c in zip(own, counts))
            cpu = joined(f"{cell['cpu_us']:,.0f}" for cell in own)
            peak = joined(f"{cell['peak_kib'] / 1024:.1f}" for cell in own)
            errors = joined(str(cell["errors"]) for cell in own)
            title = f"{row.title} ({row.unit})" if row.filtered and target is members[0] else ""
            print(f"| {title} | {target.label} | {values} | {to_peer} | {to_direct} | {cpu} | "
                  f"{peak} | {errors} | {closes(own)} |")
        summary.append((row, host, fastest, index))

    print()
    print("| row (req/s or MB/s, " + joined(str(c) for c in counts) + " connections) "
          "| TARNOVEX | fastest peer | ratio | TARNOVEX × direct |")
    print("|---|---|---|---|---|")
    for row, host, fastest, index in summary:
        mine = [table[(index, c, host.name)] for c in counts]
        best = [table[(index, c, fastest[c].name)] for c in counts]
        if len({fastest[c].name for c in counts}) == 1:
            best_text = f"{joined(number(b['value']) for b in best)} ({fastest[counts[0]].label})"
        else:
            best_text = joined(f"{number(b['value'])} ({fastest[c].label})"
                               for b, c in zip(best, counts))
        ratio = joined(f"{m['value'] / b['value']:.2f}" for m, b in zip(mine, best))
        to_direct = joined(
            f"{m['value'] / table[(direct_index[index], c, 'direct')]['value']:.2f}"
            for m, c in zip(mine, counts))
        print(f"| {row.title} | {joined(number(m['value']) for m in mine)} | "
              f"{best_text} | {ratio} | "
              f"{to_direct} |")
        if row.close:
            per_peer = []
            for target in row_targets(row, targets):
                if target.name == "direct":
                    continue
                spread = [table[(index, c, target.name)]["cpu_us"] for c in counts]
                per_peer.append(f"{target.label} {min(spread):,.0f}-{max(spread):,.0f}")
            print(f"| proxy CPU per new connection (µs, the row above) | {per_peer[0]} | "
                  f"{'; '.join(per_peer[1:])} | | |")
    if any(cell.get("peak_since_start") for cell in table.values()):
        print("(/proc/<pid>/clear_refs refused a reset: some peaks are the highest since start)")
    print()
    print("Memory (VmRSS when idle after start, highest VmHWM of any run):")
    for target in targets:
        if memory.get(target.name, [0, 0])[1]:
            idle, peak = memory[target.name]
            print(f"  {target.label}: idle {idle / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB")
    print("Exit statuses after the stop signal: "
          + ", ".join(f"{name} {status}" for name, status in statuses))


def start_and_measure(options, wrk, folder, host_binary, pages, rows, counts):
    def sub(name):
        path = os.path.join(folder, name)
        os.makedirs(path)
        return path

    origin = start_nginx(sub("nginx"), options.nginx_workers, pages)
    processes = []
    for make in (lambda: start_host(sub("tarnovex"), "tarnovex", host_binary, False),
                 lambda: start_host(sub("tarnovex-filter"), "tarnovex-filter", host_binary,
                                    True),
                 lambda: start_privoxy(sub("privoxy"), "privoxy", False),
                 lambda: start_privoxy(sub("privoxy-filter"), "privoxy-filter", True),
                 lambda: start_tinyproxy(sub("tinyproxy")),
                 lambda: start_squid(sub("squid"))):
        process = make()
        processes.append(process)
    token = (f"GET http://127.0.0.1:{origin.port}/token HTTP/1.0\r\n"
             f"Host: 127.0.0.1:{origin.port}\r\n\r\n").encode()
    for process in processes:
        wait_until(lambda: b"load-run-origin" in exchange(process.port, token)
                   or not process.alive(), 20, f"{process.name} answering")
        if not process.alive():
            raise LoadError(f"{process.name} ended at start:\n" + process.printed())
    host, host_filter, privoxy, privoxy_filter, tinyproxy, squid = processes
    targets = [
        Target("direct", "direct nginx"),
        Target("tarnovex", "TARNOVEX", host),
        Target("privoxy", "Privoxy", privoxy),
        Target("tinyproxy", "tinyproxy", tinyproxy),
        Target("squid", "Squid", squid),
        Target("tarnovex-filter", "TARNOVEX, SCRIPT on Dele", host_filter, filtered=True),
        Target("privoxy-filter", "Privoxy, script filter", privoxy_filter, filtered=True),
    ]
    memory = {t.name: [kib(status_field(t.process.pid, "VmRSS")), 0]
              for t in targets if t.process}
    check_routes(targets, origin, pages)
    cells = measure(options, wrk, folder, origin, targets, rows, counts)
    for (_, _, name), runs in cells.items():
        for run in runs:
            if "peak_kib" in run:
                memory[name][1] = max(memory[name][1], run["peak_kib"])
    return targets, memory, cells


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="the tarnovex-headless binary")
    parser.add_argument("--seconds", type=int, default=1,
                        help="length of each wrk run (a cell is the median of three)")
    parser.add_argument("--connections", default="1,8,32", help="comma-separated counts")
    parser.add_argument("--nginx-workers", default="4",
                        help="nginx worker_processes (2 made the origin the limit at 8 and 32)")
    parser.add_argument("--rows", default="",
                        help="comma-separated row numbers (from 1) to run; all by default")
    options = parser.parse_args()
    counts = [int(n) for n in options.connections.split(",")]
    host_binary = os.path.abspath(options.host)

    # A stop by signal unwinds like Ctrl-C, so the finally block below stops every process.
    def interrupted(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    pages = {"page.txt": (b"0123456789abcdef" * (KIB // 16)),
             "page.html": html_page(KIB), "page100.html": html_page(100 * KIB),
             "file.bin": os.urandom(FILE_SIZE), "empty.txt": b""}
    plain_page = Row("100 KiB HTML page", "/page100.html", 100 * KIB, unit="MB/s")
    plain_chunked = Row("100 KiB chunked HTML", "/chunked/page100.html", 100 * KIB, unit="MB/s")
    rows = [
        Row("1 KiB text/plain, keep-alive", "/page.txt", KIB),
        Row("1 KiB HTML, keep-alive asked", "/page.html", KIB),
        Row("1 KiB text/plain, Connection: close", "/page.txt", KIB, close=True),
        plain_page,
        Row("same page, SCRIPT on Dele", "/page100.html", 100 * KIB, filtered=True,
            unit="MB/s", direct_from=plain_page),
        plain_chunked,
        Row("same chunked, SCRIPT on Dele", "/chunked/page100.html", 100 * KIB, filtered=True,
            unit="MB/s", direct_from=plain_chunked),
        Row("10 MiB body", "/file.bin", FILE_SIZE, unit="MB/s"),
    ]
    if options.rows:
        chosen = [rows[int(n) - 1] for n in options.rows.split(",")]
        for row in chosen:
            if row.direct_from and row.direct_from not in chosen:
                chosen.insert(chosen.index(row), row.direct_from)
        rows = chosen

    statuses = []
    date = datetime.date.today().isoformat()
    try:
        wrk = find("wrk")
        with tempfile.TemporaryDirectory(prefix="tarnovex-load-") as folder:
            try:
                targets, memory, cells = start_and_measure(options, wrk, folder, host_binary,
                                                           pages, rows, counts)
            finally:
                # Also on an error or Ctrl-C: each process by its pid, before its folder goes.
                for process in reversed(Started.running):
                    statuses.append((process.name, process.stop()))
    except LoadError as error:
        sys.exit(f"load: {error}")
    except KeyboardInterrupt:
        sys.exit("load: interrupted; everything it started is stopped")
    report(options, rows, counts, targets, cells, memory, statuses, date)


if __name__ == "__main__":
    main()
