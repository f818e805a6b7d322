#!/usr/bin/python3
"""Stops a running zendrovad with SIGTERM while clients keep sending it requests on open
connections, and checks that the stop drains them.

    drain_client.py ENDPOINT ACCESS_KEY SECRET_KEY PID MODE KEYS_FILE [NODE_LOG]

MODE "h1": WRITERS clients PUT small objects back to back, each on a keep-alive
connection, and SIGTERM goes to PID once each has had a few answered and a prober holds
a request the node took. Every answer must be whole and 200; the answer to a request sent
after the node logged that it is stopping (in NODE_LOG, its standard output) must say
"Connection: close" and end its connection: the signal reaches the node when it will, and
only the node's own line says its stop began. Nothing of the stop (a "Connection: close",
a connection closed or refused) may come before the signal was sent. A connection may
close before a request was taken (the race of a request with the close: at most once per
client), after which the client's next connection must be refused.

The stop closes every connection that waits for a next request (HTTP/1.1 has no other
way to say that none will be served), so a request sent after the line on a connection
that had none in progress finds it closed or closing; only a connection with a request in
progress stays open through the stop. The prober keeps one so: it has PUTs answered on a keep-alive connection, then
sends the head of one more, and once the node took it ("100 Continue") waits for the
node's line before it sends the body. That answer is decided after the stop began and
must close; the script fails when no answer was judged so. The keys of every PUT
answered 200 go to KEYS_FILE, one a line.

MODE "h2": one HTTP/2 connection (nghttp) GETs an object over and over, and SIGTERM goes
to PID meanwhile. The connection must get GOAWAY (no error), every stream it started must
be answered 200, and nghttp must end by itself.

MODE "verify": every key in KEYS_FILE reads back with its body.

An answer cut short after its first byte (the connection ended or reset part-way) fails
the script, whichever writer or prober met it.

Exits non-zero with a message on the first mismatch (every writer's and the prober's, when
several failed).
"""

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

import boto3
from botocore.config import Config
from s3_test_support import REGION, client, ensure_bucket, fail, signed_head

BUCKET = "zv-drain"
WRITERS = 4
ANSWERED_BEFORE_STOP = 5
# What the node logs once its stop has begun (every answer decided after it closes its
# connection).
STOPPING = "zendrovad: stopping: new connections are refused"


class CutAnswer(Exception):
    """An answer whose connection ended (closed or reset) after its first byte."""


def body_of(key):
    return (key.encode() * 128)[:4096]


class NodeLog:
    """Whether the node logged that its stop began, read from its output file."""

    def __init__(self, path):
        self.path = path
        self.seen = False

    def stopping(self):
        if not self.seen:
            with open(self.path, errors="replace") as f:
                self.seen = STOPPING in f.read()
        return self.seen


class Writer(threading.Thread):
    """PUTs objects back to back until its connection is refused."""

    def __init__(self, n, endpoint, ak, sk, signalled, node_log):
        super().__init__(daemon=True, name="writer %d" % n)
        self.n = n
        self.endpoint = endpoint
        self.ak = ak
        self.sk = sk
        # Set just before the signal is sent: nothing of the stop may come before it.
        self.signalled = signalled
        self.node_log = node_log
        self.host = urllib.parse.urlparse(endpoint)
        self.acked = []
        self.unanswered = 0  # requests whose connection closed before any answer byte
        self.judged = 0  # answers to requests sent after the node logged its stop
        self.error = None

    def fail(self, msg):
        self.error = "writer %d: %s" % (self.n, msg)

    def run(self):
        try:
            self.write_until_refused()
        except CutAnswer as e:
            self.fail(str(e))
        except BaseException as e:  # noqa: BLE001 - any surprise is this writer's failure
            self.fail(repr(e))

    def write_until_refused(self):
        conn = None
        i = 0
        while True:
            if conn is None:
                try:
                    conn = socket.create_connection((self.host.hostname, self.host.port),
                                                    timeout=30)
                except (ConnectionRefusedError, ConnectionResetError):
                    # Reset: the attempt raced the close of the node's listening socket.
                    if not self.signalled.is_set():
                        self.fail("connection refused before the stop")
                    return
            key = "w%d-%d" % (self.n, i)
            i += 1
            body = body_of(key)
            # The node's stop began before this request was sent: its answer must close.
            stopped_before = self.node_log.stopping()
            head = signed_head("PUT", self.endpoint + "/" + BUCKET + "/" + key, self.ak, self.sk,
                               body)
            try:
                conn.sendall(head + body)
            except (ConnectionResetError, BrokenPipeError):
                answer = None
            else:
                answer = read_answer(conn)
            if answer is None:
                # Closed before any byte of an answer: the request raced the close.
                conn.close()
                conn = None
                self.unanswered += 1
                if not self.signalled.is_set():
                    self.fail("connection closed unanswered before the stop")
                    return
                continue
            status, headers, closes = answer
            if status != 200:
                self.fail("PUT %s answered %d" % (key, status))
                return
            self.acked.append(key)
            self.judged += stopped_before
            if stopped_before and not closes:
                self.fail("an answer after the stop began kept the connection open")
                return
            if closes:
                if not self.signalled.is_set():
                    self.fail("connection: close before the stop")
                    return
                if conn.recv(1) != b"":
                    self.fail("bytes after an answer that closes the connection")
                    return
                conn.close()
                conn = None


class Prober(threading.Thread):
    """Holds a connection open through the stop with a request the node took before it,
    and sends that request's body only after the node logged its stop (see MODE "h1")."""

    def __init__(self, endpoint, ak, sk, node_log):
        super().__init__(daemon=True, name="prober")
        self.endpoint = endpoint
        self.ak = ak
        self.sk = sk
        self.node_log = node_log
        self.host = urllib.parse.urlparse(endpoint)
        self.acked = []
        self.judged = 0
        self.error = None
        # Set once the node took the request held through the stop (or the prober failed).
        self.taken = threading.Event()

    def fail(self, msg):
        self.error = "prober: " + msg

    def run(self):
        try:
            self.probe()
        except CutAnswer as e:
            self.fail(str(e))
        except BaseException as e:  # noqa: BLE001 - any surprise is the prober's failure
            self.fail(repr(e))
        finally:
            self.taken.set()

    def put_head(self, key, body):
        return signed_head("PUT", self.endpoint + "/" + BUCKET + "/" + key, self.ak, self.sk,
                           body)

    def probe(self):
        conn = socket.create_connection((self.host.hostname, self.host.port), timeout=30)
        for i in range(ANSWERED_BEFORE_STOP):
            key = "p-%d" % i
            body = body_of(key)
            conn.sendall(self.put_head(key, body) + body)
            answer = read_answer(conn)
            if answer is None:
                return self.fail("connection closed before the stop")
            status, _, closes = answer
            if status != 200:
                return self.fail("PUT %s answered %d" % (key, status))
            if closes:
                return self.fail("connection: close before the stop")
            self.acked.append(key)

        key = "p-after-stop"
        body = body_of(key)
        # "Expect: 100-continue" (not signed): the node's "100 Continue" shows that it took
        # the request and its handler waits for the body.
        conn.sendall(self.put_head(key, body)[:-2] + b"Expect: 100-continue\r\n\r\n")
        interim = b""
        while b"\r\n\r\n" not in interim:
            chunk = conn.recv(1)  # nothing after the interim head is taken
            if not chunk:
                return self.fail("connection closed before the PUT was taken")
            interim += chunk
        if not interim.startswith(b"HTTP/1.1 100 "):
            return self.fail("the PUT was answered before its body: %r" % interim)
        self.taken.set()

        deadline = time.monotonic() + 60
        while not self.node_log.stopping():
            if time.monotonic() > deadline:
                return self.fail("the node did not log its stop within 60 s")
            time.sleep(0.01)
        conn.sendall(body)
        answer = read_answer(conn)
        if answer is None:
            return self.fail("the PUT taken before the stop went unanswered")
        status, _, closes = answer
        if status != 200:
            return self.fail("PUT %s answered %d" % (key, status))
        self.acked.append(key)
        if not closes:
            return self.fail("an answer after the stop began kept the connection open")
        self.judged += 1
        if conn.recv(1) != b"":
            return self.fail("bytes after an answer that closes the connection")
        conn.close()


def receive(conn, got):
    """The next bytes of an answer of which `got` bytes came already: b"" when the
    connection ended cleanly. A reset before the answer's first byte is an end too (the
    request raced the close); after it, the answer was cut: CutAnswer."""
    try:
        return conn.recv(65536)
    except ConnectionResetError:
        if got:
            raise CutAnswer("answer reset part-way, after %d bytes" % got) from None
        return b""


def read_answer(conn):
    """(status, headers, closes) of one whole answer, or None when the connection ends
    before its first byte. An answer cut short raises CutAnswer."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = receive(conn, len(data))
        if not chunk:
            if data:
                raise CutAnswer("answer cut in its head: %r" % data)
            return None
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = receive(conn, len(head) + 4 + len(rest))
        if not chunk:
            raise CutAnswer("answer cut in its body after %d of %d bytes" % (len(rest), length))
        rest += chunk
    return status, headers, headers.get("connection", "").lower() == "close"


def drain_h1(endpoint, ak, sk, pid, keys_file, node_log):
    ensure_bucket(client(endpoint, ak, sk), BUCKET)
    signalled = threading.Event()
    log = NodeLog(node_log)
    writers = [Writer(n, endpoint, ak, sk, signalled, log) for n in range(WRITERS)]
    prober = Prober(endpoint, ak, sk, log)
    for w in writers:
        w.start()
    prober.start()
    deadline = time.monotonic() + 60
    while (any(len(w.acked) < ANSWERED_BEFORE_STOP and w.error is None for w in writers) or
           not prober.taken.is_set()):
        if time.monotonic() > deadline:
            fail("the writers were not answered before the stop")
        time.sleep(0.01)
    if prober.error:
        fail(prober.error)
    signalled.set()
    os.kill(pid, signal.SIGTERM)
    for w in writers + [prober]:
        w.join(60)
        if w.is_alive():
            fail("%s still writing 60 s after the stop" % w.name)
    with open(keys_file, "w") as f:
        for w in writers + [prober]:
            f.writelines(k + "\n" for k in w.acked)
    errors = [w.error for w in writers + [prober] if w.error]
    errors += ["writer %d: %d requests unanswered" % (w.n, w.unanswered) for w in writers
               if w.unanswered > 1]
    if errors:
        fail("; ".join(errors))
    judged = prober.judged + sum(w.judged for w in writers)
    if judged == 0:
        fail("no answer to a request sent after the node logged its stop was judged")
    print("acked=%d unanswered=%d judged=%d" % (sum(len(w.acked) for w in writers + [prober]),
                                                 sum(w.unanswered for w in writers), judged))


def drain_h2(endpoint, ak, sk, pid):
    s3 = client(endpoint, ak, sk)
    ensure_bucket(s3, BUCKET)
    s3.put_object(Bucket=BUCKET, Key="h2", Body=body_of("h2"))
    # A URL that carries its own signature, so nghttp sends no header of ours.
    signer = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=ak,
                          aws_secret_access_key=sk, region_name=REGION,
                          config=Config(signature_version="s3v4",
                                        s3={"addressing_style": "path"}))
    url = signer.generate_presigned_url("get_object", Params={"Bucket": BUCKET, "Key": "h2"},
                                        ExpiresIn=600)
    # Far more GETs than the connection can answer before the stop.
    nghttp = subprocess.Popen(["nghttp", "-v", "-n", "-m", "20000", url],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    # The connection serves GETs before the stop comes.
    out = b""
    while out.count(b":status: 200") < 20:
        line = nghttp.stdout.readline()
        if not line:
            fail("nghttp ended before the stop: " + out.decode(errors="replace")[-2000:])
        out += line
    os.kill(pid, signal.SIGTERM)
    # Read through the same buffered reader: what it holds already is part of the output.
    watchdog = threading.Timer(30, nghttp.kill)
    watchdog.start()
    out += nghttp.stdout.read()
    nghttp.wait()
    watchdog.cancel()
    if nghttp.returncode < 0:
        fail("nghttp still running 30 s after the stop")
    text = out.decode(errors="replace")
    goaway = [ln for ln in text.splitlines() if "recv GOAWAY frame" in ln]
    if not goaway:
        fail("no GOAWAY received: " + text[-2000:])
    detail = text[text.index("recv GOAWAY frame"):][:400]
    if "error_code=NO_ERROR" not in detail:
        fail("GOAWAY with an error: " + detail)
    if "recv RST_STREAM" in text:
        fail("a stream was reset: " + text[text.index("recv RST_STREAM"):][:400])
    last_id = int(re.search(r"last_stream_id=(\d+)", detail).group(1))
    # The requests the server took are those up to the last stream id GOAWAY names:
    # every one of them is answered.
    started = [int(i) for i in re.findall(r"send HEADERS frame <[^>]*stream_id=(\d+)>", text)]
    answered = set(int(i) for i in re.findall(r"recv \(stream_id=(\d+)\) :status: 200", text))
    taken = [i for i in started if i <= last_id]
    if not taken or any(i not in answered for i in taken):
        missing = [i for i in taken if i not in answered]
        fail("%d streams taken (last_stream_id=%d), %d answered; unanswered %s: %s" %
             (len(taken), last_id, len(answered), missing[:5],
              "\n".join(ln for ln in text.splitlines()
                         if "stream_id=%d" % missing[0] in ln) if missing else ""))
    print("answered=%d started=%d" % (len(answered), len(started)))


def verify(endpoint, ak, sk, keys_file):
    s3 = client(endpoint, ak, sk)
    with open(keys_file) as f:
        keys = [k.strip() for k in f if k.strip()]
    if not keys:
        fail("no acknowledged writes to read back")
    for key in keys:
        got = s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
        if got != body_of(key):
            fail("%s reads back %d bytes, not its body" % (key, len(got)))
    print("verified=%d" % len(keys))


def main():
    endpoint, ak, sk, pid, mode, keys_file = sys.argv[1:7]
    if mode == "h1":
        drain_h1(endpoint, ak, sk, int(pid), keys_file, sys.argv[7])
    elif mode == "h2":
        drain_h2(endpoint, ak, sk, int(pid))
    else:
        verify(endpoint, ak, sk, keys_file)


if __name__ == "__main__":
    main()
