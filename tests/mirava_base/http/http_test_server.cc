/*
 * Runs a scripted HTTPS peer in a Python process, so that client tests meet real TLS, redirects,
 * stalls and uploads without an outside network. The constructor hands the embedded program its
 * certificate, key and marker folder; the program binds a free port and prints it, and Url()
 * builds request addresses from the port the peer reports. The first path segment of a request
 * then selects the reply.
 */
#include "tests/mirava_base/http/http_test_server.h"

#include "gtest/gtest.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace http_test {

namespace {

// Connections persist under HTTP/1.1, so route() reads the whole body first; leftover bytes would
// be parsed as the next request. For the same reason replies carry a Content-Length, except 204,
// which has no body. Chunk sizes are hexadecimal with extensions cut off: "1a;x" reads 26 bytes.
// The delay route creates its marker before sleeping, so a test can tell that the request has
// arrived. In the bytes route, byte 251 is 0 and byte 256 is 5, so swapped 256-byte blocks show
// up. The port is flushed because serve_forever() does not return.
constexpr char kServerProgram[] = R"PY(
import email, email.policy, http.server, os, ssl, sys, time

cert, key, markers = sys.argv[1], sys.argv[2], sys.argv[3]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def reply(self, code, body=b'', headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if code != 204:
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD' and code != 204:
            self.wfile.write(body)

    def read_body(self):
        if self.headers.get('Transfer-Encoding', '').lower() == 'chunked':
            data = b''
            while True:
                size = int(self.rfile.readline().split(b';')[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b'\r\n', b'\n', b''):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get('Content-Length') or 0))

    def route(self):
        body = self.read_body()
        parts = self.path.split('?')[0].strip('/').split('/')
        what = parts[0]
        if what == 'status':
            code = int(parts[1])
            self.reply(code, b'status %d' % code, [('X-Test', 'yes')])
        elif what in ('redirect', 'redirect-lower'):
            # redirect-lower names the target as HTTP/2 spells every header.
            hops = int(parts[1])
            name = 'Location' if what == 'redirect' else 'location'
            if hops > 0:
                self.reply(302, b'', [(name, '/%s/%d' % (what, hops - 1)), ('X-Hop', str(hops))])
            else:
                self.reply(200, b'landed', [('X-Final', 'yes')])
        elif what == 'bytes':
            size = int(parts[1])
            self.reply(200, bytes(i % 251 for i in range(size)), [('X-Size', str(size))])
        elif what == 'stall':
            self.send_response(200)
            self.send_header('Content-Length', '1000')
            self.end_headers()
            self.wfile.flush()
            time.sleep(120)
        elif what == 'delay':
            open(os.path.join(markers, parts[2]), 'w').close()
            time.sleep(int(parts[1]) / 1000.0)
            self.reply(200, b'delayed')
        elif what == 'echo':
            lines = ['method ' + self.command, 'length %d' % len(body), 'body ' + body.hex()]
            lines += ['header %s: %s' % (name, value) for name, value in self.headers.items()]
            self.reply(200, '\n'.join(lines).encode())
        elif what == 'form':
            head = b'Content-Type: ' + self.headers.get('Content-Type', '').encode() + b'\r\n\r\n'
            message = email.message_from_bytes(head + body, policy=email.policy.HTTP)
            if not message.is_multipart():
                self.reply(400, b'not multipart')
                return
            lines = []
            for part in message.iter_parts():
                name = part.get_param('name', header='content-disposition')
                lines.append('%s|%s|%s' % (name, part.get_filename() or '',
                                           part.get_payload(decode=True).hex()))
            self.reply(200, '\n'.join(lines).encode())
        else:
            self.reply(404, b'no route')

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = route

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes are part of the tests

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server = Server(('127.0.0.1', 0), Handler)
# The handshake runs in the handler thread, so a refused client never holds
# up the accept loop.
server.socket = context.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

}  // namespace

// The order of the three arguments must match the sys.argv unpacking at the top of the program.
HttpsTestServer::HttpsTestServer(const std::string& cert_path,
                                 const std::string& key_path,
                                 const std::string& marker_folder)
    : peer_(kServerProgram, {cert_path, key_path, marker_folder}) {
  // A failed start is recorded without ending the test, and the object still exists with port 0.
  // Tests that cannot go on without a server should check ok() before using Url().
  EXPECT_NE(port(), 0) << "the HTTPS test server did not start (" << test_support::PythonPath()
                       << ")";
}

// The path is appended unchanged, so it must begin with a slash: with port 50000, "status/200"
// would end in "50000status/200". The host is an IP literal, so a client that verifies host names
// needs a certificate issued for that address.
std::string HttpsTestServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + path;
}

}  // namespace http_test
}  // namespace mirava
