/*
 * Runs an HTTPS server in a Python child whose answers are scripted in the request URL, and takes
 * apart packets and messages for tests. The constructor issues a server certificate, then starts
 * the server with it. The server appends each POST to posts.log in the shared temporary folder,
 * where Posts() parses it and WaitForPosts() polls for it. The decipher, decode and hex functions
 * need no server.
 */
#include "tests/support/report_test_server.h"

#include <fstream>
#include <sstream>

#include "gtest/gtest.h"
#include "tests/support/command_output.h"

namespace test_support {
namespace {

// Posts are counted per name, and the count picks an entry of the plan. "503*2,ok" expands to 503,
// 503, ok: the first two posts get status 503 with an empty body, and the third and later ones get
// ok, as the index stops at the last entry. The post is logged and flushed before it is answered,
// so a "slow" post is in the log while its client still waits.
constexpr char kServerProgram[] = R"(
import http.server, json, os, ssl, sys, threading, time

folder, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
counters = {}
log = open(os.path.join(folder, 'posts.log'), 'a')

def answer_for(path):
    parts = path.split('/')
    name = parts[2] if len(parts) > 2 else ''
    plan = []
    for item in (parts[3] if len(parts) > 3 else 'ok').split(','):
        answer, _, times = item.partition('*')
        plan += [answer] * (int(times) if times else 1)
    with lock:
        n = counters.get(name, 0)
        counters[name] = n + 1
    return name, plan[min(n, len(plan) - 1)]

def success(**extra):
    return json.dumps(dict(bytes_errinfo='success', **extra)).encode()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        name, answer = answer_for(self.path)
        with lock:
            log.write('%s %s %s\n' % (name, answer, body.hex()))
            log.flush()
        status, payload = 200, success()
        if answer.startswith('iv'):
            payload = success(uint32_send_interval=int(answer[2:]))
        elif answer.startswith('mr'):
            payload = success(uint32_max_resend_count=int(answer[2:]))
        elif answer == 'bad':
            payload = json.dumps(dict(bytes_errinfo='denied', uint32_send_interval=777,
                                      uint32_max_resend_count=1)).encode()
        elif answer == 'empty':
            payload = b''
        elif answer.startswith('slow'):
            time.sleep(float(answer[4:]))
        elif answer.isdigit():
            status, payload = int(answer), b''
        self.send_response(status)
        self.send_header('Content-Length', str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// Each 8-byte cipher block is XORed with the previous decipher_block output before deciphering and
// with the previous cipher block after it; both start as zeros. The low three bits of the first
// plain byte give the pad, and the frame lies between the first 3 + pad bytes and the last 7. A
// 50-byte frame needs pad 4, since 50 + 10 + 4 = 64 is a multiple of 8. s2 counts 4 more than the
// service text: 10 means 6 bytes.
constexpr char kDecipherProgram[] = R"(
import struct, sys

key = bytes.fromhex(sys.argv[1])
packet = sys.stdin.buffer.read()
M = 0xFFFFFFFF
DELTA = 0x9E3779B9

def decipher_block(block):
    y, z = struct.unpack('>II', block)
    k0, k1, k2, k3 = struct.unpack('>4I', key)
    s = (DELTA * 16) & M
    for _ in range(16):
        z = (z - ((((y << 4) + k2) ^ (y + s) ^ ((y >> 5) + k3)))) & M
        y = (y - ((((z << 4) + k0) ^ (z + s) ^ ((z >> 5) + k1)))) & M
        s = (s - DELTA) & M
    return struct.pack('>II', y, z)

def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))

out = {}
total, command, b8, f9, b13, f14 = struct.unpack('>IIBIBI', packet[:18])
out['packet_length'] = len(packet)
out['length_ok'] = int(total == len(packet))
out['header'] = '%d %d %d %d %d' % (command, b8, f9, b13, f14)
cipher = packet[18:]
plain = b''
previous_x, previous_c = bytes(8), bytes(8)
for i in range(0, len(cipher), 8):
    c = cipher[i:i + 8]
    x = decipher_block(xor(c, previous_x))
    plain += xor(x, previous_c)
    previous_x, previous_c = x, c
pad = plain[0] & 7
out['zero_tail'] = int(plain[-7:] == bytes(7))
frame = plain[3 + pad:-7]
header_length, sequence, app_id = struct.unpack('>III', frame[:12])
out['header_length'] = header_length
out['sequence'] = sequence
out['app_id'] = app_id
out['app_id_block'] = frame[12:28].hex()
s1, s2 = struct.unpack('>II', frame[28:36])
service = frame[36:36 + s2 - 4]
pos = 36 + s2 - 4
s3, s4, s5 = struct.unpack('>III', frame[pos:pos + 12])
s6, = struct.unpack('>H', frame[pos + 12:pos + 14])
out['strings'] = '%d %d %d %d %d %d' % (s1, s2, s3, s4, s5, s6)
out['service'] = service.decode()
body_field, = struct.unpack('>I', frame[header_length:header_length + 4])
out['body_length_field'] = body_field
out['body'] = frame[header_length + 4:].hex()
frame_length = header_length + body_field
out['pad_ok'] = int(pad == (-(frame_length + 10)) % 8 and
                    len(plain) == frame_length + 10 + pad)
for k, v in out.items():
    print('%s=%s' % (k, v))
)";

}  // namespace

ReportTestServer::ReportTestServer() : ca_(folder_.path(), "report") {
  if (!ca_.ok() || !ca_.IssueServerCertificate("IP:127.0.0.1"))
    return;
  peer_ = std::make_unique<PythonPeer>(
      kServerProgram,
      std::vector<std::string>{folder_.path(), ca_.server_cert_path(), ca_.server_key_path()});
  // The program prints its port only after loading the certificate and key, so a failure there
  // also shows as port 0.
  if (port() == 0)
    ADD_FAILURE() << "the Python report server did not start (" << PythonPath() << ")";
}

// The server splits the path at slashes, so a slash in the name or plan would shift the parts it
// reads.
std::string ReportTestServer::Url(const std::string& name, const std::string& plan) const {
  return "https://127.0.0.1:" + std::to_string(port()) + "/r/" + name + "/" + plan;
}

// Rereads the whole log on each call. Fields are split at whitespace, so a name must hold none; an
// empty body leaves the third field empty and decodes to an empty string.
std::vector<ReportTestServer::Post> ReportTestServer::Posts(const std::string& name) const {
  std::vector<Post> posts;
  std::ifstream log(folder_.path() + "/posts.log");
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    std::string post_name, answer, body;
    fields >> post_name >> answer >> body;
    if (post_name == name)
      posts.push_back({answer, HexDecode(body)});
  }
  return posts;
}

// Returns the last snapshot, which may hold more than count posts. A timeout fails the test
// without ending it and returns what had arrived.
std::vector<ReportTestServer::Post> ReportTestServer::WaitForPosts(const std::string& name,
                                                                   size_t count) const {
  std::vector<Post> posts;
  const bool arrived = WaitUntil([&] {
    posts = Posts(name);
    return posts.size() >= count;
  });
  EXPECT_TRUE(arrived) << name << ": " << posts.size() << " of " << count << " posts arrived";
  return posts;
}

// The key goes into the command unquoted and must be 32 hex digits, as the program unpacks it as
// four 32-bit words.
std::map<std::string, std::string> DecipherCompletionPacket(const std::string& packet,
                                                            const std::string& key_hex) {
  TempFolder folder;
  const std::string script = folder.path() + "/decipher.py";
  {
    // The inner scope closes the file, so that its text is written out before Python opens it.
    std::ofstream file(script);
    file << kDecipherProgram;
  }
  int exit_code = -1;
  const std::string output =
      RunCommand(PythonPath() + " '" + script + "' " + key_hex, packet, &exit_code);
  EXPECT_EQ(exit_code, 0) << output;
  std::map<std::string, std::string> fields;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Splitting at the first equals sign lets a value contain others.
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

std::string DecodeRaw(const std::string& bytes) {
  int exit_code = -1;
  const std::string text = RunCommand("protoc --decode_raw", bytes, &exit_code);
  EXPECT_EQ(exit_code, 0) << "protoc --decode_raw failed";
  return text;
}

std::string HexEncode(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, because a negative char would index before kDigits; 0xAF gives 10 and 15, hence
  // "af".
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string HexDecode(const std::string& hex) {
  std::string bytes;
  // Takes whole pairs only: "4a5" gives the single byte 0x4a, and the odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace test_support
