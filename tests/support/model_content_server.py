#!/usr/bin/python3
"""Content server of model archives for tests, on 127.0.0.1 over TLS.

Usage: model_content_server.py --cert PEM --key PEM --root FOLDER
                               [--records FOLDER] [--parent-pid PID]

Prints the port on its first line, then serves until killed or until its
parent process ends. Every GET path is looked up below --root; a prefix
before the path changes how it is served:

  /PATH            the file, in 64 KiB writes (404 when there is none)
  /cut/PATH        the file's full Content-Length, half of its bytes, then
                   the connection is closed
  /slow/PATH       all but the last 40 bytes at once, then one byte every
                   50 ms (2 s in all)
  /hold/PATH       all but the last 40 bytes at once, then nothing until the
                   client closes the connection (the rest after 120 s)
  /forbidden/PATH  status 403 with the file as its body

--records gets "requests.log": one line per request, "GET <path> <time>"
(time.monotonic() in seconds), and "CLOSED <path> <time>" when a client
closed a /slow/ or /hold/ transfer before its end (the headers included).
"""
import argparse
import http.server
import os
import select
import ssl
import sys
import threading
import time

CHUNK = 64 * 1024
SLOW_TAIL = 40
PARENT_POLL_S = 0.5
HOLD_S = 120


def end_with_parent(parent_pid):
    # An orphan gets another parent, so the parent's end shows in getppid().
    while os.getppid() == parent_pid:
        time.sleep(PARENT_POLL_S)
    os._exit(0)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    root = None
    records = None
    record_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self, what):
        if not self.records:
            return
        with self.record_lock:
            with open(os.path.join(self.records, 'requests.log'), 'a') as log:
                log.write('%s %s %.6f\n' % (what, self.path, time.monotonic()))

    def client_closed_within(self, seconds):
        # The client sends nothing after its request, so the connection turns
        # readable only when it closes (a TLS close alert or the end of the
        # stream).
        readable, _, _ = select.select([self.connection], [], [], seconds)
        if not readable:
            return False
        try:
            return not self.connection.recv(1)
        except (ssl.SSLError, OSError):
            return True

    def do_GET(self):
        self.record('GET')
        path = self.path.split('?')[0]
        mode = 'whole'
        for prefix in ('/cut/', '/slow/', '/hold/', '/forbidden/'):
            if path.startswith(prefix):
                mode = prefix.strip('/')
                path = path[len(prefix) - 1:]
        local = os.path.realpath(os.path.join(self.root, path.lstrip('/')))
        if not local.startswith(self.root + os.sep) or not os.path.isfile(local):
            body = b'no such model'
            self.send_response(404)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        size = os.path.getsize(local)
        try:
            self.send_response(403 if mode == 'forbidden' else 200)
            self.send_header('Content-Type', 'application/zip')
            self.send_header('Content-Length', str(size))
            self.end_headers()
            with open(local, 'rb') as source:
                if mode in ('whole', 'forbidden'):
                    while True:
                        data = source.read(CHUNK)
                        if not data:
                            break
                        self.wfile.write(data)
                elif mode == 'cut':
                    self.wfile.write(source.read(size // 2))
                    self.wfile.flush()
                    self.close_connection = True
                elif mode == 'hold':
                    self.wfile.write(source.read(max(0, size - SLOW_TAIL)))
                    self.wfile.flush()
                    if self.client_closed_within(HOLD_S):
                        raise ConnectionResetError('closed by the client')
                    self.wfile.write(source.read())
                else:
                    self.wfile.write(source.read(max(0, size - SLOW_TAIL)))
                    self.wfile.flush()
                    while True:
                        data = source.read(1)
                        if not data:
                            break
                        time.sleep(0.05)
                        self.wfile.write(data)
                        self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            # A client that cancels early may close before the headers are
            # out: that is a close before the end as much as one in the tail.
            if mode in ('slow', 'hold'):
                self.record('CLOSED')
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description='Model archive server for tests.')
    parser.add_argument('--cert', required=True)
    parser.add_argument('--key', required=True)
    parser.add_argument('--root', required=True)
    parser.add_argument('--records')
    parser.add_argument('--parent-pid', type=int, default=os.getppid())
    args = parser.parse_args()
    threading.Thread(target=end_with_parent, args=(args.parent_pid,), daemon=True).start()
    Handler.root = os.path.realpath(args.root)
    if args.records:
        os.makedirs(args.records, exist_ok=True)
        Handler.records = args.records
    server = Server(('127.0.0.1', 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == '__main__':
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
