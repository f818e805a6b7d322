#!/usr/bin/python3
"""A stand-in for a node that drains badly, for checking that drain_client.py catches it.

    cutting_node.py PORT HOW

Serves HTTP/1.1 on 127.0.0.1:PORT: every PUT is answered 200 on a keep-alive connection.
On SIGTERM it prints the line a stopping node prints, refuses new connections, and answers
each PUT decided after that with "Connection: close" and closes, as a node that drains
well does, except the first: that one is cut part-way through its body, by a close (HOW
"close") or a reset (HOW "reset"). It exits a while after the stop.
"""

import signal
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The line drain_client.py waits for (a node's own, once its stop began).
STOPPING = "zendrovad: stopping: new connections are refused"
CUT_BODY = b"<cut short>"


class State:
    def __init__(self, how):
        self.how = how
        self.stopping = False
        self.cut_one = False
        self.lock = threading.Lock()

    def take_cut(self):
        """Whether this answer is the one to cut: the first decided after the stop."""
        with self.lock:
            if not self.stopping or self.cut_one:
                return False
            self.cut_one = True
            return True


def handler_for(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_PUT(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            stopping = state.stopping
            if state.take_cut():
                self.cut()
                return
            self.send_response(200)
            self.send_header("ETag", '"0"')
            self.send_header("Content-Length", "0")
            if stopping:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()

        def cut(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(CUT_BODY) * 4))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(CUT_BODY)
            self.wfile.flush()
            self.close_connection = True
            if state.how == "reset":
                # Let the bytes reach the client before the reset ends the connection.
                time.sleep(0.2)
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
            self.connection.close()

    return Handler


def main():
    port, how = int(sys.argv[1]), sys.argv[2]
    state = State(how)
    server = ThreadingHTTPServer(("127.0.0.1", port), handler_for(state))
    server.daemon_threads = True
    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    print("serving", flush=True)
    while not stopped.wait(0.1):
        pass
    state.stopping = True
    print(STOPPING, flush=True)
    server.shutdown()
    server.server_close()
    time.sleep(30)


if __name__ == "__main__":
    main()
