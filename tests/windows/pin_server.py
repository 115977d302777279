#!/usr/bin/env python3
"""A loopback HTTPS server with a self-signed certificate, for the Windows build's
pinned-request tests under Wine (a Windows test cannot start a Linux process).

  pin_server.py start DIR   makes DIR/own.pem, starts the server in the background
                            and writes DIR/info: "PORT SHA256" (the fingerprint as
                            openssl computes it)
  pin_server.py stop DIR    stops it

Every request is appended to DIR/requests.log as "METHOD PATH TOKEN" before it is
answered with {"targetMs":12.5}."""
import hashlib
import http.server
import os
import signal
import ssl
import subprocess
import sys
import time


def start(folder):
    os.makedirs(folder, exist_ok=True)
    for name in ("info", "requests.log"):
        try:
            os.remove(os.path.join(folder, name))
        except FileNotFoundError:
            pass
    pem, key = os.path.join(folder, "own.pem"), os.path.join(folder, "own.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=own-relay", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", pem], check=True, capture_output=True)
    der = subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"],
                         check=True, capture_output=True).stdout
    sha = hashlib.sha256(der).hexdigest()
    if os.fork():
        deadline = time.time() + 10
        while not os.path.exists(os.path.join(folder, "info")):
            if time.time() > deadline:
                sys.exit("the server did not start")
            time.sleep(0.05)
        return
    os.setsid()
    # ctest waits for the output of the step that started it: let go of it.
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    log = os.path.join(folder, "requests.log")

    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            with open(log, "a") as out:
                out.write(f"{self.command} {self.path} {self.headers.get('X-TK-Token', '-')}\n")
            body = b'{"targetMs":12.5}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = answer

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(folder, "pid"), "w") as out:
        out.write(str(os.getpid()))
    with open(os.path.join(folder, "info.tmp"), "w") as out:
        out.write(f"{server.server_address[1]} {sha}\n")
    os.rename(os.path.join(folder, "info.tmp"), os.path.join(folder, "info"))
    # Bounded: the server ends by itself should the stop step never run.
    signal.alarm(1800)
    server.serve_forever()


def stop(folder):
    try:
        with open(os.path.join(folder, "pid")) as f:
            os.kill(int(f.read()), signal.SIGTERM)
    except (FileNotFoundError, ProcessLookupError, ValueError):
        pass


if __name__ == "__main__":
    {"start": start, "stop": stop}[sys.argv[1]](sys.argv[2])
