#!/usr/bin/env python3
"""A scripted HTTPS server (and a plain CONNECT proxy) that misbehaves on purpose, for the
downloader's tests.

The server serves the files under --root over TLS on 127.0.0.1:--port. Each file, and "/", has a
plan: a list of steps, one per request (the last one repeats; without a plan every request is
"ok"), plus flags that hold for every request:

  ok                 the file, or the range asked for (206, 416 when it starts beyond the end)
  drop_abrupt@N      headers and N body bytes (N or N%), then a reset (no close_notify)
  drop_fin@N         the same, then a plain close: FIN, no close_notify
  drop_notify@N      the same, then close_notify and a close
  status:CODE[*K]    an empty answer with that status (K requests in a row)
  interim:CODE+...   interim answers with those statuses (each with a header field), then as "ok"
  ignore_range       the whole file with 200, whatever Range says
  wrong_length:+X    Content-Length X too large (or -X too small), the real bytes up to it, then
                     close_notify
  bad_length:TEXT    "Content-Length: TEXT" (negative, not a number, too wide), the file, then a close
  chunked            the file as one chunk of a chunked body, then the last chunk
  bad_chunk:TEXT     the same with TEXT as the chunk-size line (negative, empty, too wide, too small)
  long_chunk         the same with a size line one less than the chunk's bytes (the last byte
                     stands where the line end must)
  te:FORM            the chunked body under the Transfer-Encoding fields of FORM: "|" separates
                     fields, "+" stands for ", " (te:gzip+chunked, te:chunked|chunked)
  chunked_length:+X  the chunked body with a Content-Length X larger than the file (or -X smaller)
  two_lengths:+X     the file under two Content-Length fields, its size and X more (or -X less)
  trickle            the whole length announced, then one byte every 0.2 s
  endless            200 without Content-Length, bytes until the peer goes
  silent             the handshake and the request read, then no answer at all
  no_accept_ranges   (flag) no "Accept-Ranges" header
  lastmod_change     (flag) the first request sees one Last-Modified, every later one another

  --plan NAME=STEP,STEP,...   NAME is a file's base name, "/" or "*" (every file)

Every request is logged as two JSON lines in --log, under one id: on arrival its path, Range header
(or null) and step; at its end the status and the body bytes sent. With --proxy the program is a CONNECT proxy instead, on --port,
tunnelling to the asked host, or by --proxy-mode answering 407, dropping the connection after
the CONNECT line, or keeping silent; its log records the request line and whether credentials
came, never their value.
"""
import argparse
import email.utils
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

CHUNK = 65536
REASONS = {100: "Continue", 101: "Switching Protocols", 102: "Processing", 103: "Early Hints", 200: "OK", 206: "Partial Content", 302: "Found", 403: "Forbidden", 404: "Not Found",
           407: "Proxy Authentication Required", 416: "Range Not Satisfiable", 500: "Internal Server Error",
           503: "Service Unavailable"}


class Plan:
    def __init__(self, text):
        self.steps = []
        self.flags = set()
        for token in filter(None, text.split(",")):
            if token in ("no_accept_ranges", "lastmod_change"):
                self.flags.add(token)
            elif token.startswith("status:") and "*" in token:
                step, count = token.split("*")
                self.steps.extend([step] * int(count))
            else:
                self.steps.append(token)
        self.requests = 0
        self.lock = threading.Lock()

    def next_step(self):
        with self.lock:
            index = self.requests
            self.requests += 1
        if not self.steps:
            return "ok", index
        return self.steps[min(index, len(self.steps) - 1)], index


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "w", buffering=1) if path else None

    def write(self, **record):
        if self.file is None:
            return
        with self.lock:
            self.file.write(json.dumps(record) + "\n")


def read_head(stream):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = stream.recv(4096)
        if not piece:
            return None
        data += piece
        if len(data) > 65536:
            return None
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers


def amount(text, size):
    return size * int(text[:-1]) // 100 if text.endswith("%") else int(text)


def abrupt_close(connection):
    # A reset without close_notify: the peer's read fails instead of ending.
    try:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    except OSError:
        pass
    raw = socket.socket(fileno=connection.detach())
    raw.close()


def fin_close(connection):
    # The bytes already sent still arrive, then the end of the stream without close_notify.
    raw = socket.socket(fileno=connection.detach())
    raw.close()


def notify_close(connection):
    try:
        connection.unwrap().close()
    except (OSError, ssl.SSLError):
        connection.close()


class FaultServer:
    def __init__(self, args):
        self.root = args.root
        self.plans = {}
        for text in args.plan:
            name, _, steps = text.partition("=")
            self.plans[name] = Plan(steps)
        self.log = Log(args.log)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(args.cert, args.key)
        self.ids = 0
        self.ids_lock = threading.Lock()
        self.stamps = [email.utils.formatdate(1700000000 + i * 3600, usegmt=True) for i in range(2)]

    def plan_for(self, name):
        return self.plans.get(name) or (self.plans.get("*") if name != "/" else None) or Plan("")

    def handle(self, raw):
        try:
            connection = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            return
        try:
            self.answer(connection)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                connection.close()
            except OSError:
                pass

    def answer(self, connection):
        head = read_head(connection)
        if head is None:
            return
        request_line, headers = head
        path = request_line.split(" ")[1] if " " in request_line else "/"
        path = path.split("?")[0]
        name = "/" if path == "/" else os.path.basename(path)
        plan = self.plan_for(name)
        step, index = plan.next_step()
        with self.ids_lock:
            self.ids += 1
            number = self.ids
        self.log.write(id=number, event="request", path=path, range=headers.get("range"), step=step)
        record = {"status": 0, "sent": 0}
        try:
            self.serve(connection, path, plan, step, index, headers, record)
        finally:
            self.log.write(id=number, event="end", status=record["status"], sent=record["sent"])

    def serve(self, connection, path, plan, step, index, headers, record):
        if step == "silent":
            record["status"] = -1
            time.sleep(3600)
            return
        if step.startswith("status:"):
            return self.send_status(connection, int(step.split(":")[1]), record)
        if step.startswith("interim:"):
            for code in step.split(":", 1)[1].split("+"):
                self.send_interim(connection, int(code))
        if path == "/":
            return self.send_body(connection, 200, {}, b"fault server\n", record)
        file_path = os.path.join(self.root, path.lstrip("/"))
        if not os.path.isfile(file_path):
            return self.send_status(connection, 404, record)
        with open(file_path, "rb") as f:
            data = f.read()
        size = len(data)
        extra = {}
        if "no_accept_ranges" not in plan.flags:
            extra["Accept-Ranges"] = "bytes"
        stamp = self.stamps[1 if "lastmod_change" in plan.flags and index > 0 else 0]
        extra["Last-Modified"] = stamp
        start = 0
        range_header = headers.get("range", "")
        if range_header.startswith("bytes=") and step != "ignore_range":
            start = int(range_header[6:].split("-")[0])
            if start >= size:
                extra["Content-Range"] = "bytes */%d" % size
                return self.send_body(connection, 416, extra, b"", record)
        status = 206 if start > 0 else 200
        if start > 0:
            extra["Content-Range"] = "bytes %d-%d/%d" % (start, size - 1, size)
        body = data[start:]
        if step == "endless":
            return self.send_endless(connection, extra, record)
        if step.startswith("bad_length:"):
            self.send_fields(connection, status, ["Content-Length: " + step.split(":", 1)[1]], extra, record)
            self.send_bytes(connection, body, record)
            notify_close(connection)
            return
        if step in ("chunked", "long_chunk") or step.startswith(("bad_chunk:", "te:", "chunked_length:")):
            argument = step.split(":", 1)[1] if ":" in step else ""
            encodings = argument.replace("+", ", ").split("|") if step.startswith("te:") else ["chunked"]
            fields = ["Transfer-Encoding: " + encoding for encoding in encodings]
            if step.startswith("chunked_length:"):
                fields.append("Content-Length: %d" % max(len(body) + int(argument), 0))
            self.send_fields(connection, status, fields, extra, record)
            if step.startswith("bad_chunk:"):
                size_line = argument
            else:
                size_line = "%x" % (len(body) - 1 if step == "long_chunk" else len(body))
            self.send_bytes(connection, size_line.encode("latin-1") + b"\r\n" + body + b"\r\n0\r\n\r\n", record)
            notify_close(connection)
            return
        if step.startswith("two_lengths:"):
            other = max(len(body) + int(step.split(":", 1)[1]), 0)
            self.send_fields(connection, status, ["Content-Length: %d" % len(body), "Content-Length: %d" % other],
                             extra, record)
            self.send_bytes(connection, body, record)
            notify_close(connection)
            return
        if step.startswith("wrong_length:"):
            delta = int(step.split(":")[1])
            length = max(len(body) + delta, 0)
            self.send_head(connection, status, extra, length, record)
            self.send_bytes(connection, body[:length], record)
            notify_close(connection)
            return
        self.send_head(connection, status, extra, len(body), record)
        if step.startswith(("drop_abrupt@", "drop_fin@", "drop_notify@")):
            cut = min(max(amount(step.split("@")[1], size) - start, 0), len(body))
            self.send_bytes(connection, body[:cut], record)
            if step.startswith("drop_abrupt@"):
                abrupt_close(connection)
            elif step.startswith("drop_fin@"):
                fin_close(connection)
            else:
                notify_close(connection)
            return
        if step == "trickle":
            for i in range(len(body)):
                connection.sendall(body[i:i + 1])
                record["sent"] += 1
                time.sleep(0.2)
            return
        self.send_bytes(connection, body, record)

    def send_fields(self, connection, status, fields, extra, record):
        record["status"] = status
        lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status")), "Connection: close"] + fields
        lines += ["%s: %s" % item for item in extra.items()]
        connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def send_interim(self, connection, status):
        # No "Connection: close" and no body: an interim answer only precedes the final one.
        lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status")), "Link: </update/0>; rel=preload"]
        connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def send_head(self, connection, status, extra, length, record):
        self.send_fields(connection, status, [] if length is None else ["Content-Length: %d" % length], extra, record)

    def send_bytes(self, connection, body, record):
        for at in range(0, len(body), CHUNK):
            connection.sendall(body[at:at + CHUNK])
            record["sent"] += len(body[at:at + CHUNK])

    def send_body(self, connection, status, extra, body, record):
        self.send_head(connection, status, extra, len(body), record)
        self.send_bytes(connection, body, record)

    def send_status(self, connection, status, record):
        self.send_body(connection, status, {}, b"", record)

    def send_endless(self, connection, extra, record):
        self.send_head(connection, 200, extra, None, record)
        block = os.urandom(CHUNK)
        while True:
            connection.sendall(block)
            record["sent"] += len(block)


class FaultProxy:
    def __init__(self, args):
        self.mode = args.proxy_mode
        self.log = Log(args.log)

    def handle(self, client):
        head = read_head(client)
        if head is None:
            return
        request_line, headers = head
        self.log.write(request=request_line, credentials="proxy-authorization" in headers, mode=self.mode)
        if self.mode == "silent":
            time.sleep(3600)
            return
        if self.mode == "drop":
            return
        if self.mode == "407":
            client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                           b"Proxy-Authenticate: Basic realm=\"fault\"\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = request_line.split(" ")[1].rpartition(":")
        upstream = socket.create_connection((host, int(port)))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        pump = threading.Thread(target=self.copy, args=(upstream, client), daemon=True)
        pump.start()
        self.copy(client, upstream)
        pump.join()

    @staticmethod
    def copy(source, target):
        try:
            while True:
                data = source.recv(CHUNK)
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--root", default=".")
    parser.add_argument("--plan", action="append", default=[])
    parser.add_argument("--log")
    parser.add_argument("--proxy", action="store_true")
    parser.add_argument("--proxy-mode", default="tunnel", choices=["tunnel", "407", "drop", "silent"])
    args = parser.parse_args()

    worker = FaultProxy(args) if args.proxy else FaultServer(args)

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            worker.handle(self.request)

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True
        request_queue_size = 64

    with Server(("127.0.0.1", args.port), Handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
