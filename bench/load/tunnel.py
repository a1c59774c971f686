#!/usr/bin/env python3
"""Tunnel load run: a TLS origin through the CONNECT tunnel of the host and of three peers.

Starts nginx with TLS (a test CA and a server certificate made with the openssl command, keys
in 0600 files of a temporary folder), the headless host in Tunnel mode, Privoxy, tinyproxy and
Squid, each on a free loopback port. wrk cannot go through a proxy, so one client (tls_load.cpp,
built by run.sh) drives every target alike: a thread per connection that opens a TCP connection
(to nginx itself, or to a proxy and then a CONNECT), completes a verified TLS handshake against
the test CA, and then sends GET after GET on that one kept TLS connection until the run ends.
A cell is the median of three interleaved runs. The proxy's CPU time and peak RSS are read from
/proc as in load.py. Only 127.0.0.1 is used; everything started is stopped by its pid.
"""

import argparse
import datetime
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import load  # noqa: E402  (the process handling and the peers' configurations)

KIB = 1024
MIB = 1024 * 1024
ROUNDS = 3

OPENSSL_CONF = """[req]
distinguished_name = dn
prompt = no
[dn]
CN = test
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def make_certificates(folder):
    tls = os.path.join(folder, "tls")
    os.makedirs(tls, mode=0o700)
    conf = os.path.join(tls, "openssl.cnf")
    with open(conf, "w") as out:
        out.write(OPENSSL_CONF)
    for key in ("ca.key", "server.key"):
        # Created 0600 before openssl writes into them, so a key is never readable by others.
        os.close(os.open(os.path.join(tls, key), os.O_CREAT | os.O_WRONLY, 0o600))
    openssl = load.find("openssl")
    path = lambda name: os.path.join(tls, name)  # noqa: E731
    steps = [
        [openssl, "req", "-x509", "-new", "-config", conf, "-extensions", "ca", "-newkey", "ec",
         "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", path("ca.key"), "-out",
         path("ca.pem"), "-days", "2", "-subj", "/CN=load run CA"],
        [openssl, "req", "-new", "-config", conf, "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:P-256", "-nodes", "-keyout", path("server.key"), "-out",
         path("server.csr"), "-subj", "/CN=127.0.0.1"],
        [openssl, "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey",
         path("ca.key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "2",
         "-extfile", conf, "-extensions", "server", "-out", path("server.pem")],
    ]
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True, timeout=30, cwd=tls)
        if done.returncode != 0:
            raise load.LoadError(f"openssl {step[1]} failed: {done.stderr}")
    for key in ("ca.key", "server.key"):
        if os.stat(path(key)).st_mode & 0o077:
            raise load.LoadError(f"{key} is not of mode 0600")
    return path("ca.pem"), path("server.pem"), path("server.key")


def start_tls_nginx(folder, workers, pages, certificate, key, protocols="TLSv1.3"):
    port = load.free_port()
    root = os.path.join(folder, "root")
    os.makedirs(root)
    load.write_pages(root, pages)
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as out:
        out.write(f"""{user}worker_processes {workers};
events {{ worker_connections 1024; }}
http {{
  access_log off;
{load.nginx_temp_paths(folder)}  types {{ text/plain txt; text/html html; application/octet-stream bin; }}
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  sendfile on;
  gzip off;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {certificate};
    ssl_certificate_key {key};
    ssl_protocols {protocols};
    root {root};
    # The same files with no length, chunked, as load.py serves them (needs empty.txt).
    location /chunked/ {{
      alias {root}/; add_after_body /empty.txt; chunked_transfer_encoding on;
      sendfile off; output_buffers 1 16k;
    }}
  }}
}}
""")
    globals_ = f"daemon off; master_process on; pid {folder}/nginx.pid; error_log stderr;"
    nginx = load.Started("nginx", [load.find("nginx"), "-e", "stderr", "-p", folder + "/", "-c",
                                   conf, "-g", globals_], folder, stop_signal=signal.SIGQUIT)
    nginx.port = port
    return nginx


def start_tunnel_host(folder, binary, origin_port):
    port = load.free_port()
    # The host tunnels only to the ports on its list: the origin's, for this run.
    text = load.data_file(port, False)
    for line in ("HTTPS_MODE", "tunnel", "HTTPS_EXTRA_CA", "0", "HTTPS_PORT_LIST",
                 str(origin_port), "HTTPS_PASS_LIST", "EXTRA_END"):
        text += line + "\r\n"
    with open(os.path.join(folder, "data"), "w", newline="") as out:
        out.write(text)
    host = load.Started("tarnovex", [binary], folder)
    load.wait_until(lambda: "limit 1004" in host.printed() or not host.alive(), 20,
                    "tarnovex starting")
    time.sleep(0.05)
    if not host.alive() or "box " in host.printed():
        raise load.LoadError("tarnovex could not serve:\n" + host.printed())
    host.port = port
    return host


class LoadClient:
    """bench/load/tls_load.cpp: N kept TLS connections in one process, a thread each."""

    def __init__(self, binary, ca_file, origin_port, name="127.0.0.1"):
        self.binary = binary
        self.ca_file = ca_file
        self.origin_port = origin_port
        self.name = name

    def command(self, proxy_port, path, extra):
        command = [self.binary, "--port", str(self.origin_port), "--ca", self.ca_file,
                   "--name", self.name, "--path", path] + extra
        if proxy_port:
            command += ["--proxy", str(proxy_port)]
        return command

    def fetch(self, proxy_port, path, folder):
        out = os.path.join(folder, "fetched")
        done = subprocess.run(self.command(proxy_port, path, ["--fetch", out]),
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise load.LoadError(f"{path} through {proxy_port}: {done.stdout}{done.stderr}")
        with open(out, "rb") as body:
            return body.read()

    def run(self, proxy_port, path, connections, seconds, hold=None, new_connections=False):
        """Returns answers, bytes, the seconds measured and the reconnects. `hold` (a
        callable) runs while every connection is open and before the clock starts."""
        extra = ["--connections", str(connections), "--seconds", str(seconds)]
        if new_connections:
            extra.append("--new-connections")
        if hold:
            extra.append("--hold")
        client = subprocess.Popen(self.command(proxy_port, path, extra), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            if hold:
                line = client.stdout.readline()
                if line.strip() != "open":
                    client.stdin.close()
                    raise load.LoadError(f"the client did not open its connections: {line}"
                                         f"{client.stdout.read()}{client.stderr.read()}")
                hold()
                client.stdin.write("go\n")
                client.stdin.flush()
            out, err = client.communicate(timeout=seconds + 90)
        except BaseException:
            client.kill()
            client.wait()
            raise
        figures = {}
        for line in out.splitlines():
            if line.startswith("answers "):
                words = line.split()
                figures = dict(zip(words[0::2], words[1::2]))
        if client.returncode != 0 or not figures:
            raise load.LoadError(f"{connections} connections to {path} through "
                                 f"{proxy_port or 'nothing'}: {out.strip()} {err.strip()}")
        return (int(figures["answers"]), int(figures["bytes"]), float(figures["seconds"]),
                int(figures["reconnects"]))


def check_routes(client, folder, targets, pages):
    for target in targets:
        for name, body in pages.items():
            got = client.fetch(target.port, "/" + name, folder)
            if got != body:
                raise load.LoadError(f"/{name} through {target.label}: {len(got)} bytes, "
                                     f"not the {len(body)} served")


class Target:
    def __init__(self, name, label, process=None):
        self.name = name
        self.label = label
        self.process = process
        self.port = process.port if process else None


def tls_run_arguments(description):
    """The options every run driven by tls_load takes."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--host", required=True, help="the tarnovex-headless binary")
    parser.add_argument("--client", required=True, help="the tls_load binary")
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--connections", default="1,8,32")
    parser.add_argument("--nginx-workers", default="4")
    return parser


def main():
    parser = tls_run_arguments(__doc__.splitlines()[0])
    parser.add_argument("--open-tunnels", type=int, default=60,
                        help="tunnels held open for the memory figure")
    parser.add_argument("--peers", default="privoxy,tinyproxy,squid")
    options = parser.parse_args()
    counts = [int(n) for n in options.connections.split(",")]

    def interrupted(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    pages = {"page.txt": b"0123456789abcdef" * (KIB // 16),
             "page100.bin": os.urandom(100 * KIB), "file.bin": os.urandom(10 * MIB)}
    rows = [("1 KiB, keep-alive in one TLS connection", "/page.txt", "req/s"),
            ("100 KiB", "/page100.bin", "MB/s"), ("10 MiB", "/file.bin", "MB/s")]
    statuses = []
    try:
        with tempfile.TemporaryDirectory(prefix="tarnovex-tunnel-") as folder:
            def sub(name):
                path = os.path.join(folder, name)
                os.makedirs(path)
                return path
            try:
                ca_file, certificate, key = make_certificates(folder)
                origin = start_tls_nginx(sub("nginx"), options.nginx_workers, pages,
                                         certificate, key)
                client = LoadClient(os.path.abspath(options.client), ca_file, origin.port)
                load.wait_until(lambda: probe(client, folder), 10, "nginx answering")
                processes = [start_tunnel_host(sub("tarnovex"), os.path.abspath(options.host),
                                               origin.port)]
                starters = {"privoxy": lambda: load.start_privoxy(sub("privoxy"), "privoxy",
                                                                  False),
                            "tinyproxy": lambda: load.start_tinyproxy(sub("tinyproxy")),
                            "squid": lambda: load.start_squid(sub("squid"))}
                labels = {"privoxy": "Privoxy", "tinyproxy": "tinyproxy", "squid": "Squid"}
                peers = [p for p in options.peers.split(",") if p]
                processes += [starters[p]() for p in peers]
                targets = [Target("tarnovex", "TARNOVEX", processes[0])]
                targets += [Target(p, labels[p], proc) for p, proc in zip(peers, processes[1:])]
                for target in targets:
                    load.wait_until(lambda: port_open(target.port) or not target.process.alive(),
                                    20, f"{target.label} listening")
                    if not target.process.alive():
                        raise load.LoadError(f"{target.label} ended at start:\n"
                                             + target.process.printed())
                check_routes(client, folder, targets, pages)
                everyone = [Target("direct", "direct nginx")] + targets
                cells = measure(options, client, everyone, rows, counts)
                memory = hold_open(options, client, targets)
            finally:
                for process in reversed(load.Started.running):
                    statuses.append((process.name, process.stop()))
    except load.LoadError as error:
        sys.exit(f"tunnel: {error}")
    except KeyboardInterrupt:
        sys.exit("tunnel: interrupted; everything it started is stopped")
    report(options, rows, counts, everyone, cells, memory, statuses)


def probe(client, folder, path="/page.txt"):
    try:
        client.fetch(None, path, folder)
        return True
    except (OSError, load.LoadError, subprocess.TimeoutExpired):
        return False


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def measure(options, client, targets, rows, counts):
    cells = {}
    for index, (title, path, unit) in enumerate(rows):
        for connections in counts:
            for round_ in range(ROUNDS):
                shift = round_ % len(targets)
                for target in targets[shift:] + targets[:shift]:
                    pid = target.process.pid if target.process else None
                    if pid:
                        load.reset_peak(pid)
                        before = load.cpu_ticks(pid)
                    count, received, elapsed, _ = client.run(target.port, path, connections,
                                                             options.seconds)
                    figures = {"rate": count / elapsed, "mbps": received / elapsed / 1e6,
                               "count": count}
                    if pid:
                        ticks = load.cpu_ticks(pid) - before
                        figures["cpu_us"] = ticks / load.CLOCK_TICKS * 1e6 / max(count, 1)
                        figures["peak_kib"] = load.kib(load.status_field(pid, "VmHWM"))
                    cells.setdefault((index, connections, target.name), []).append(figures)
            print(f"tunnel: {title}, {connections} conn done", file=sys.stderr, flush=True)
    return cells


def held_memory(target, client, path, connections, seconds):
    """A target's RSS once `connections` are open, each fetching `path`, and its peak after."""
    pid = target.process.pid
    load.reset_peak(pid)
    seen = {}
    hold = lambda: seen.setdefault("open", load.kib(load.status_field(pid, "VmRSS")))  # noqa
    client.run(target.port, path, connections, seconds, hold)
    return seen["open"], load.kib(load.status_field(pid, "VmHWM"))


def hold_open(options, client, targets):
    """Peak RSS while N tunnels are open and each fetches the 10 MiB file for a second."""
    return {target.name: held_memory(target, client, "/file.bin", options.open_tunnels,
                                     options.seconds)
            for target in targets}


def report(options, rows, counts, targets, cells, memory, statuses):
    def value(index, connections, name):
        runs = cells[(index, connections, name)]
        key = "rate" if rows[index][2] == "req/s" else "mbps"
        return statistics.median(r[key] for r in runs)

    fmt = load.number
    join = load.joined
    print()
    print(f"Tunnel load run of {datetime.date.today().isoformat()}: {options.seconds} s per "
          f"run, medians of {ROUNDS} interleaved runs, the C++ client with a thread per connection, "
          f"nginx worker_processes {options.nginx_workers}, TLS 1.3, {os.cpu_count()} cores. "
          f"Cells are {join(str(c) for c in counts)} connections.")
    print()
    print("| row | target | value | × fastest peer | × direct | proxy CPU µs/answer "
          "| peak RSS MiB |")
    print("|---|---|---|---|---|---|---|")
    peers = [t for t in targets if t.name not in ("direct", "tarnovex")]
    for index, (title, _, unit) in enumerate(rows):
        for target in targets:
            own = [value(index, c, target.name) for c in counts]
            line = f"| {title} ({unit}) | " if target is targets[0] else "| | "
            line += f"{target.label} | {join(fmt(v) for v in own)} | "
            if target.name == "direct":
                print(line + "| | | |")
                continue
            if peers:
                best = [max(value(index, c, p.name) for p in peers) for c in counts]
                line += join(f"{v / b:.2f}" for v, b in zip(own, best)) + " | "
            else:
                line += " | "
            line += join(f"{v / value(index, c, 'direct'):.2f}" for v, c in zip(own, counts))
            runs = [cells[(index, c, target.name)] for c in counts]
            cpu = join(f"{statistics.median(r['cpu_us'] for r in rr):,.0f}" for rr in runs)
            peak = join(f"{max(r['peak_kib'] for r in rr) / 1024:.1f}" for rr in runs)
            print(line + f" | {cpu} | {peak} |")
    print()
    print_memory_and_statuses(
        f"{options.open_tunnels} tunnels open, each fetching the 10 MiB file",
        targets, memory, statuses)


def print_memory_and_statuses(what, targets, memory, statuses):
    """The end of a run's report: each target's memory while `what`, and how each stopped."""
    print(f"Memory with {what} (VmRSS once all are open; VmHWM after the run):")
    for target in targets:
        if target.name in memory:
            opened, peak = memory[target.name]
            print(f"  {target.label}: {opened / 1024:.1f} MiB open, peak {peak / 1024:.1f} MiB")
    print("Exit statuses after the stop signal: "
          + ", ".join(f"{name} {status}" for name, status in statuses))


if __name__ == "__main__":
    main()
