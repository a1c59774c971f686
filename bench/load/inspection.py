#!/usr/bin/env python3
"""Inspection load run: HTML pages from a TLS origin through proxies that end TLS and filter.

Starts nginx with TLS (the test CA of tunnel.py; P-256 keys in 0600 files of a temporary
folder), then, each on a free loopback port and in a folder of its own:
  - the headless host in Inspect mode twice, plain and with SCRIPT on Dele, the test CA as its
    extra CA file (its own CA is made at start as tarnovex_ca.pem in its folder);
  - Privoxy twice with its https inspection (+https-inspection on every URL; a CA made for it;
    the test CA as its trusted CAs file), plain and with the filter of load.py that wraps
    script tags into comments;
  - mitmproxy (mitmdump) twice as a regular proxy (its CA made in its own confdir; the test CA
    as the upstream trust), plain and with an addon that wraps the script tags alike.
The C++ client (tls_load.cpp) drives every target alike, trusting each proxy's CA and checking
the name "localhost": a thread per connection sends CONNECT, makes a verified TLS handshake
and sends GET after GET on its kept connection; a proxy that ends a connection after an answer
costs it a new CONNECT and handshake, counted as a reconnect. The new-connection row opens a
connection per answer (full handshakes, no resumption; the proxy's leaf for the host is
already cached by the checks). A cell is the median of three interleaved runs; CPU and peak
RSS come from /proc as in load.py, for direct nginx its own CPU (master and workers). Only
127.0.0.1 is used; everything started is stopped by its pid.
"""

import datetime
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import load  # noqa: E402
import tunnel  # noqa: E402

KIB = 1024
ROUNDS = 3
NAME = "localhost"  # in the test certificate; Privoxy's leaves carry a host name, not an IP

MITM_FILTER = """import re

TAG = re.compile(rb"</?script[^>]*>", re.IGNORECASE)


def response(flow):
    if flow.response.headers.get("content-type", "").startswith("text/html"):
        flow.response.content = TAG.sub(lambda tag: b"<!--" + tag.group(0) + b"-->",
                                        flow.response.content)
"""


def make_ca(folder, name):
    """A CA for a peer that inspects: certificate and key in folder, the key 0600. RSA:
    Privoxy's build signs its leaves only with an RSA CA ("Issuer key doesn't match")."""
    certificate = os.path.join(folder, name + ".pem")
    key = os.path.join(folder, name + ".key")
    conf = os.path.join(folder, name + ".cnf")
    with open(conf, "w") as out:
        out.write(tunnel.OPENSSL_CONF)
    os.close(os.open(key, os.O_CREAT | os.O_WRONLY, 0o600))
    done = subprocess.run(
        [load.find("openssl"), "req", "-x509", "-new", "-config", conf, "-extensions", "ca",
         "-newkey", "rsa:2048", "-nodes", "-keyout", key,
         "-out", certificate, "-days", "2", "-subj", f"/CN={name} load run CA"],
        capture_output=True, text=True, timeout=30)
    if done.returncode != 0 or os.stat(key).st_mode & 0o077:
        raise load.LoadError(f"the {name} CA: {done.stderr}")
    return certificate, key


def start_inspecting_host(folder, name, binary, origin_port, origin_ca, script_on_dele):
    port = load.free_port()
    text = load.data_file(port, script_on_dele)
    for line in ("HTTPS_MODE", "inspect", "HTTPS_EXTRA_CA", origin_ca, "HTTPS_PORT_LIST",
                 str(origin_port), "HTTPS_PASS_LIST", "EXTRA_END"):
        text += line + "\r\n"
    with open(os.path.join(folder, "data"), "w", newline="") as out:
        out.write(text)
    host = load.Started(name, [binary], folder)
    ca = os.path.join(folder, "tarnovex_ca.pem")
    load.wait_until(lambda: ("limit 1004" in host.printed() and os.path.exists(ca))
                    or not host.alive(), 20, f"{name} starting")
    time.sleep(0.05)
    if not host.alive() or "box " in host.printed():
        raise load.LoadError(f"{name} could not serve in Inspect mode:\n" + host.printed())
    host.port = port
    host.ca = ca
    return host


def start_inspecting_privoxy(folder, name, origin_ca, script_filter):
    port = load.free_port()
    authority = os.path.join(folder, "ca")
    os.makedirs(authority, mode=0o700)
    os.makedirs(os.path.join(folder, "certs"), mode=0o700)
    ca, _ = make_ca(authority, "privoxy-ca")
    with open(origin_ca, "rb") as source, open(os.path.join(authority, "origin-ca.pem"),
                                               "wb") as out:
        out.write(source.read())
    actions = "+https-inspection"
    lines = [f"confdir {folder}", "templdir /etc/privoxy/templates",
             f"listen-address 127.0.0.1:{port}", "toggle 1", "enable-remote-toggle 0",
             "enable-remote-http-toggle 0", "enable-edit-actions 0", "keep-alive-timeout 5",
             "tolerate-pipelining 1", "socket-timeout 300", "max-client-connections 256",
             f"ca-directory {authority}", "ca-cert-file privoxy-ca.pem",
             "ca-key-file privoxy-ca.key", f"certificate-directory {folder}/certs",
             "trusted-cas-file origin-ca.pem"]
    if script_filter:
        with open(os.path.join(folder, "load-run.filter"), "w") as out:
            out.write(load.PRIVOXY_FILTER)
        lines.append("filterfile load-run.filter")
        actions += " +filter{load-run-scripts}"
    with open(os.path.join(folder, "load-run.action"), "w") as out:
        out.write(f"{{ {actions} }}\n/\n")
    lines.append("actionsfile load-run.action")
    conf = os.path.join(folder, "config")
    with open(conf, "w") as out:
        out.write("\n".join(lines) + "\n")
    privoxy = load.Started(name, [load.find("privoxy"), "--no-daemon", "--pidfile",
                                  os.path.join(folder, "privoxy.pid"), conf], folder)
    privoxy.port = port
    privoxy.ca = ca
    return privoxy


def start_mitmproxy(folder, name, origin_ca, script_filter):
    port = load.free_port()
    confdir = os.path.join(folder, "conf")
    os.makedirs(confdir, mode=0o700)
    command = [load.find("mitmdump"), "--mode", "regular", "--listen-host", "127.0.0.1",
               "--listen-port", str(port), "--set", f"confdir={confdir}",
               "--set", f"ssl_verify_upstream_trusted_ca={origin_ca}",
               "--set", "termlog_verbosity=error", "--set", "flow_detail=0"]
    if script_filter:
        addon = os.path.join(folder, "wrap_scripts.py")
        with open(addon, "w") as out:
            out.write(MITM_FILTER)
        command += ["-s", addon]
    mitm = load.Started(name, command, folder)
    ca = os.path.join(confdir, "mitmproxy-ca-cert.pem")
    load.wait_until(lambda: (os.path.exists(ca) and tunnel.port_open(port)) or not mitm.alive(),
                    30, f"{name} starting")
    if not mitm.alive():
        raise load.LoadError(f"{name} ended at start:\n" + mitm.printed())
    mitm.port = port
    mitm.ca = ca
    return mitm


class Target:
    def __init__(self, name, label, client, process=None, filtered=False):
        self.name = name
        self.label = label
        self.client = client
        self.process = process
        # None: straight to the origin (the direct column keeps nginx as its process, for CPU)
        self.port = process.port if process and name != "direct" else None
        self.filtered = filtered


class Row:
    def __init__(self, title, path, unit, filtered=False, new_connections=False):
        self.title = title
        self.path = path
        self.unit = unit
        self.filtered = filtered
        self.new_connections = new_connections


def check_routes(folder, targets, pages):
    for target in targets:
        for name, body in pages.items():
            if name == "empty.txt":
                continue
            expected = load.neutralised(body) if target.filtered else body
            for path in ("/" + name, "/chunked/" + name):
                got = target.client.fetch(target.port, path, folder)
                if got != expected:
                    raise load.LoadError(f"{path} through {target.label}: {len(got)} bytes, "
                                         f"not the {len(expected)} expected")


def measure(options, rows, counts, targets, direct):
    cells = {}
    for index, row in enumerate(rows):
        members = [direct] + [t for t in targets if t.filtered == row.filtered]
        for connections in counts:
            for round_ in range(ROUNDS):
                shift = round_ % len(members)
                for target in members[shift:] + members[:shift]:
                    pid = target.process.pid
                    load.reset_peak(pid)
                    before = load.cpu_ticks(pid)
                    try:
                        count, received, elapsed, reconnects = target.client.run(
                            target.port, row.path, connections, options.seconds,
                            new_connections=row.new_connections)
                    except load.LoadError as error:
                        raise load.LoadError(f"{target.label}, {row.title}: {error}") from None
                    ticks = load.cpu_ticks(pid) - before
                    cells.setdefault((index, connections, target.name), []).append({
                        "value": count / elapsed if row.unit == "req/s"
                        else received / elapsed / 1e6,
                        "cpu_us": ticks / load.CLOCK_TICKS * 1e6 / max(count, 1),
                        "peak_kib": load.kib(load.status_field(pid, "VmHWM")),
                        "reconnects": 100 * reconnects / max(count, 1)})
            print(f"inspect: {row.title}, {connections} conn done", file=sys.stderr, flush=True)
    return cells


def hold_open(options, targets):
    """RSS while N inspected connections are open and each fetches the 100 KiB page, sent
    chunked, so that the host keeps every one of them open."""
    return {target.name: tunnel.held_memory(target, target.client, "/chunked/page100.html",
                                            options.open_connections, options.seconds)
            for target in targets}


def report(options, rows, counts, targets, direct, cells, memory, statuses):
    def cell(index, c, name, key="value"):
        return statistics.median(r[key] for r in cells[(index, c, name)])

    fmt = load.number
    join = load.joined
    print()
    print(f"Inspection load run of {datetime.date.today().isoformat()}: {options.seconds} s per "
          f"run, medians of {ROUNDS} interleaved runs, tls_load with a thread per connection, "
          f"nginx worker_processes {options.nginx_workers}, {os.cpu_count()} cores, logs off. "
          f"Cells are {join(str(c) for c in counts)} connections.")
    print()
    print("| row | target | value | × Privoxy | × mitmproxy | × direct | CPU µs/answer "
          "| × nginx's CPU | peak RSS MiB | reconnects per 100 answers |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for index, row in enumerate(rows):
        members = [direct] + [t for t in targets if t.filtered == row.filtered]
        privoxy = next((t for t in members if t.name.startswith("privoxy")), None)
        mitm = next((t for t in members if t.name.startswith("mitmproxy")), None)
        for target in members:
            own = [cell(index, c, target.name) for c in counts]
            line = f"| {row.title} ({row.unit}) | " if target is direct else "| | "
            line += f"{target.label} | {join(fmt(v) for v in own)} | "
            for peer in (privoxy, mitm):
                if peer and target is not direct and target is not peer:
                    line += join(f"{v / cell(index, c, peer.name):.2f}"
                                 for v, c in zip(own, counts))
                line += " | "
            if target is not direct:
                line += join(f"{v / cell(index, c, 'direct'):.2f}" for v, c in zip(own, counts))
            cpu = [cell(index, c, target.name, "cpu_us") for c in counts]
            line += " | " + join(f"{v:,.0f}" for v in cpu) + " | "
            if row.new_connections and target is not direct:
                line += join(f"{v / cell(index, c, 'direct', 'cpu_us'):.2f}"
                             for v, c in zip(cpu, counts))
            peak = [max(r["peak_kib"] for r in cells[(index, c, target.name)]) / 1024
                    for c in counts]
            line += " | " + join(f"{v:.1f}" for v in peak) + " | "
            if not row.new_connections:
                line += join(f"{cell(index, c, target.name, 'reconnects'):.0f}"
                             for c in counts)
            print(line + " |")
    print()
    tunnel.print_memory_and_statuses(
        f"{options.open_connections} inspected connections open, each fetching the 100 KiB "
        "page sent chunked", targets, memory, statuses)


def main():
    parser = tunnel.tls_run_arguments(__doc__.splitlines()[0])
    parser.add_argument("--open-connections", type=int, default=60,
                        help="inspected connections held open for the memory figure")
    parser.add_argument("--targets", default="tarnovex,privoxy,mitmproxy",
                        help="which of tarnovex, privoxy, mitmproxy to run")
    parser.add_argument("--rows", default="",
                        help="only these rows, numbered from 1 as in the table")
    options = parser.parse_args()
    counts = [int(n) for n in options.connections.split(",")]

    def interrupted(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    pages = {"page.html": load.html_page(KIB), "page100.html": load.html_page(100 * KIB),
             "empty.txt": b""}
    rows = [Row("1 KiB HTML, kept TLS connection", "/page.html", "req/s"),
            Row("same, SCRIPT on Dele", "/page.html", "req/s", filtered=True),
            Row("100 KiB HTML, kept TLS connection", "/page100.html", "MB/s"),
            Row("same, SCRIPT on Dele", "/page100.html", "MB/s", filtered=True),
            Row("new TLS connections, one 1 KiB HTML answer each", "/page.html", "conn/s",
                new_connections=True),
            # The host ends its connection after an HTML answer with a length (the length may
            # change while tags are neutralised), a chunked one it keeps: these rows show the
            # kept inspected connection itself.
            Row("1 KiB HTML sent chunked by the origin, kept TLS connection", "/chunked/page.html",
                "req/s"),
            Row("same, SCRIPT on Dele", "/chunked/page.html", "req/s", filtered=True),
            Row("100 KiB HTML sent chunked, kept TLS connection", "/chunked/page100.html", "MB/s"),
            Row("same, SCRIPT on Dele", "/chunked/page100.html", "MB/s", filtered=True)]
    if options.rows:
        rows = [rows[int(n) - 1] for n in options.rows.split(",")]
    for row in rows:
        if row.unit == "conn/s":
            row.unit = "req/s"  # one answer per connection: the rate is the connections'
            row.title += " (connections per second)"
    wanted = [t for t in options.targets.split(",") if t]
    statuses = []
    try:
        with tempfile.TemporaryDirectory(prefix="tarnovex-inspect-") as folder:
            def sub(name):
                path = os.path.join(folder, name)
                os.makedirs(path)
                return path
            try:
                origin_ca, certificate, key = tunnel.make_certificates(folder)
                # TLS 1.2 as well: Privoxy's TLS library speaks nothing newer.
                origin = tunnel.start_tls_nginx(sub("nginx"), options.nginx_workers, pages,
                                                certificate, key, "TLSv1.2 TLSv1.3")
                client = os.path.abspath(options.client)

                def client_for(ca):
                    return tunnel.LoadClient(client, ca, origin.port, NAME)
                direct = Target("direct", "direct nginx", client_for(origin_ca), origin)
                load.wait_until(lambda: tunnel.probe(direct.client, folder, "/page.html"), 10,
                                "nginx answering")
                targets = []
                binary = os.path.abspath(options.host)
                starters = {
                    "tarnovex": [
                        ("tarnovex", "TARNOVEX", False, lambda: start_inspecting_host(
                            sub("tarnovex"), "tarnovex", binary, origin.port, origin_ca, False)),
                        ("tarnovex-script", "TARNOVEX, SCRIPT on Dele", True,
                         lambda: start_inspecting_host(sub("tarnovex-script"), "tarnovex-script",
                                                       binary, origin.port, origin_ca, True))],
                    "privoxy": [
                        ("privoxy", "Privoxy inspecting", False, lambda: start_inspecting_privoxy(
                            sub("privoxy"), "privoxy", origin_ca, False)),
                        ("privoxy-filter", "Privoxy inspecting, script filter", True,
                         lambda: start_inspecting_privoxy(sub("privoxy-filter"), "privoxy-filter",
                                                          origin_ca, True))],
                    "mitmproxy": [
                        ("mitmproxy", "mitmproxy", False, lambda: start_mitmproxy(
                            sub("mitmproxy"), "mitmproxy", origin_ca, False)),
                        ("mitmproxy-filter", "mitmproxy, script addon", True,
                         lambda: start_mitmproxy(sub("mitmproxy-filter"), "mitmproxy-filter",
                                                 origin_ca, True))]}
                for kind in wanted:
                    for name, label, filtered, start in starters[kind]:
                        process = start()
                        targets.append(Target(name, label, client_for(process.ca), process,
                                              filtered))
                for target in targets:
                    load.wait_until(lambda: tunnel.port_open(target.port)
                                    or not target.process.alive(), 20, f"{target.label} listening")
                    if not target.process.alive():
                        raise load.LoadError(f"{target.label} ended at start:\n"
                                             + target.process.printed())
                # The checks also make each proxy's leaf for the host, so every row below
                # measures cached leaves.
                check_routes(folder, targets, pages)
                cells = measure(options, rows, counts, targets, direct)
                memory = hold_open(options, [t for t in targets if not t.filtered])
            finally:
                for process in reversed(load.Started.running):
                    statuses.append((process.name, process.stop()))
    except load.LoadError as error:
        sys.exit(f"inspect: {error}")
    except KeyboardInterrupt:
        sys.exit("inspect: interrupted; everything it started is stopped")
    report(options, rows, counts, targets, direct, cells, memory, statuses)


if __name__ == "__main__":
    main()
