#!/usr/bin/env python3
"""Load run: the proxy against the same nginx reached directly.

Starts nginx (its own configuration and root in a temporary folder, on a free loopback port)
and the headless host (with a "data" file written for the run), then drives both with wrk:
requests per second for a 1 KiB page with keep-alive and with a new connection per request,
and MiB/s for a 10 MiB file with keep-alive, at each number of connections. The proxy's peak
memory is read from /proc. Every run is bounded in time; only loopback addresses are used.

The 1 KiB page is text/plain: the proxy ends the connection after every HTML answer that has a
length (its length may change on the way), so an HTML page would measure new connections only.
"""

import argparse
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PAGE_SIZE = 1024
FILE_SIZE = 10 * 1024 * 1024


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def find(name):
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if not path:
        sys.exit(f"load: {name} is not installed (bench/load/run.sh installs it)")
    return path


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    sys.exit(f"load: {what} did not happen within {seconds} s")


def answers(port, request, expect):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as conn:
            conn.sendall(request)
            got = b""
            while True:
                piece = conn.recv(65536)
                if not piece:
                    break
                got += piece
            return expect in got
    except OSError:
        return False


class Nginx:
    def __init__(self, folder, workers):
        self.folder = folder
        self.port = free_port()
        root = os.path.join(folder, "root")
        os.makedirs(root)
        os.makedirs(os.path.join(folder, "body"))
        with open(os.path.join(root, "page.txt"), "wb") as out:
            out.write((b"0123456789abcdef" * (PAGE_SIZE // 16))[:PAGE_SIZE])
        with open(os.path.join(root, "file.bin"), "wb") as out:
            out.write(os.urandom(FILE_SIZE))
        user = "user root;\n" if os.geteuid() == 0 else ""
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as out:
            out.write(
                f"""{user}worker_processes {workers};
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy_temp;
  fastcgi_temp_path {folder}/fastcgi_temp;
  uwsgi_temp_path {folder}/uwsgi_temp;
  scgi_temp_path {folder}/scgi_temp;
  types {{ text/plain txt; application/octet-stream bin; }}
  keepalive_requests 1000000;
  sendfile on;
  server {{
    listen 127.0.0.1:{self.port};
    root {root};
    location = /token {{ return 200 "load-run-origin"; }}
  }}
}}
""")
        globals_ = f"daemon off; master_process on; pid {folder}/nginx.pid; error_log stderr;"
        self.process = subprocess.Popen(
            [find("nginx"), "-e", "stderr", "-p", folder + "/", "-c", conf, "-g", globals_],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "nginx.err"), "wb"))
        probe = f"GET /token HTTP/1.0\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode()
        wait_until(lambda: answers(self.port, probe, b"load-run-origin"), 10, "nginx answering")

    def stop(self):
        self.process.send_signal(signal.SIGQUIT)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def data_file(port):
    lines = ["TUG_JOB", ":".join(["0"] * 56), "LOCAL_OR_PASSIVE", "local", "ALLOW_USER",
             "127.0.0.1to127.0.0.1", "HTTP_VERSION", "1.1"]
    # No logs: the run measures the proxy, not the writing of its records.
    for key in ("ACCESS_LOG", "SEND_HEADER_LOG", "RECV_HEADER_LOG", "SEND_RECV_HEADER_LOG"):
        lines += [key, "3"]
    lines += ["TARN_PORT", str(port), "PROXY_SERVER", "0", "COOKIE", "0", "SET_COOKIE", "0",
              "USER_AGENT", "0", "USER_AGENT_LIST", "PROXY_LIST", "SEND_HEADER_LIST",
              "RECV_HEADER_LIST", "END"]
    return "".join(line + "\r\n" for line in lines)


class Proxy:
    def __init__(self, folder, host_binary):
        self.folder = folder
        self.port = free_port()
        with open(os.path.join(folder, "data"), "w", newline="") as out:
            out.write(data_file(self.port))
        self.output = os.path.join(folder, "host.out")
        self.process = subprocess.Popen([host_binary], cwd=folder,
                                        stdout=open(self.output, "wb"),
                                        stderr=open(os.path.join(folder, "host.err"), "wb"))
        wait_until(lambda: "limit 1004" in self.printed(), 20, "the proxy starting")
        time.sleep(0.05)
        if "box " in self.printed():
            sys.exit("load: the proxy could not serve:\n" + self.printed())

    def printed(self):
        with open(self.output, errors="replace") as text:
            return text.read()

    def memory(self):
        figures = {}
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                if key in ("VmHWM", "VmRSS", "Threads"):
                    figures[key] = value.strip()
        return figures

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def check_route(proxy, origin):
    """The proxy must hand over the very bytes nginx serves before anything is measured."""
    for path in ("/page.txt", "/file.bin"):
        with open(os.path.join(origin.folder, "root", path[1:]), "rb") as source:
            expected = source.read()
        conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=20)
        conn.request("GET", f"http://127.0.0.1:{origin.port}{path}")
        body = conn.getresponse().read()
        conn.close()
        if body != expected:
            sys.exit(f"load: {path} through the proxy differs from the origin's file")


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
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 60)
    text = done.stdout + done.stderr
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    count = re.search(r"(\d+) requests in", text)
    errors = 0
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                              r"timeout (\d+)", text)
    if socket_errors:
        errors += sum(int(n) for n in socket_errors.groups())
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if bad:
        errors += int(bad.group(1))
    if not rate or not count:
        sys.exit("load: wrk gave no figures:\n" + text)
    return float(rate.group(1)), int(count.group(1)), errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="the tarnovex-headless binary")
    parser.add_argument("--seconds", type=int, default=4, help="length of each wrk run")
    parser.add_argument("--connections", default="1,8,32", help="comma-separated counts")
    parser.add_argument("--nginx-workers", default="2", help="nginx worker_processes")
    options = parser.parse_args()
    connection_counts = [int(n) for n in options.connections.split(",")]
    wrk = find("wrk")
    host_binary = os.path.abspath(options.host)

    with tempfile.TemporaryDirectory(prefix="tarnovex-load-") as folder:
        origin_folder = os.path.join(folder, "nginx")
        proxy_folder = os.path.join(folder, "proxy")
        os.makedirs(origin_folder)
        os.makedirs(proxy_folder)
        origin = Nginx(origin_folder, options.nginx_workers)
        proxy = None
        try:
            proxy = Proxy(proxy_folder, host_binary)
            idle = proxy.memory()
            check_route(proxy, origin)
            authority = f"127.0.0.1:{origin.port}"
            rows = [
                ("1 KiB page, keep-alive", "/page.txt", False, "req/s"),
                ("1 KiB page, new connection each", "/page.txt", True, "req/s"),
                ("10 MiB file, keep-alive", "/file.bin", False, "MiB/s"),
            ]
            results = []
            peak = {}
            for title, path, close, unit in rows:
                for target in ("direct", "proxy"):
                    if target == "direct":
                        url = f"http://{authority}/"
                        line = path
                    else:
                        url = f"http://127.0.0.1:{proxy.port}/"
                        line = f"http://{authority}{path}"
                    script = lua_script(folder, f"{target}{len(results)}", line, authority,
                                        close)
                    cells = []
                    for connections in connection_counts:
                        rate, count, errors = run_wrk(wrk, url, script, connections,
                                                      options.seconds)
                        value = rate * 10 if unit == "MiB/s" else rate
                        cells.append((value, count, errors))
                    results.append((title, unit, target, cells))
                peak[title] = proxy.memory()
            memory_after = proxy.memory()
        finally:
            status = proxy.stop() if proxy else None
            origin.stop()

    print()
    print(f"Load run: {options.seconds} s per cell, wrk threads = min(connections, 4), "
          f"nginx worker_processes {options.nginx_workers}, {os.cpu_count()} cores, logs off")
    header = f"{'':42} {'':7}" + "".join(f"{f'{c} conn':>14}" for c in connection_counts)
    print(header)
    for title, unit, target, cells in results:
        label = f"{title} ({unit})" if target == "direct" else ""
        row = f"{label:42} {target:7}"
        for value, count, errors in cells:
            mark = f" !{errors}" if errors else ""
            row += f"{value:>14,.0f}" if not mark else f"{f'{value:,.0f}{mark}':>14}"
        print(row)
    print("(!N: N failed requests or socket errors in that cell)")
    print(f"proxy memory: idle VmRSS {idle.get('VmRSS')}, peak VmHWM {memory_after.get('VmHWM')}"
          f" (after the 1 KiB rows: {peak[rows[1][0]].get('VmHWM')}), threads at the end "
          f"{memory_after.get('Threads')}")
    print(f"proxy exit status after SIGTERM: {status}")


if __name__ == "__main__":
    main()
