#!/usr/bin/python3
"""A synthesis service for tests and the examples.

It speaks the online synthesis protocol over HTTPS on 127.0.0.1: it takes
the JSON POST to "/tts?contenttype=json", checks it, and answers with
server-sent events whose "Audio" members carry base64 pieces of one Ogg/Opus
stream made with opusenc (from espeak-ng speaking the text, or a sox tone
when espeak-ng is missing or a plan asks for the tone). It is no voice
service: the audio is what those tools make.

    synthesis_service.py --cert C --key K [--records DIR] [--port N]
                         [--parent-pid PID] [--instant]

The first line on standard output is the port (any free one unless --port);
the service then runs until it is killed or its parent process ends
(--parent-pid names the parent it watches; default: the process that started
it). With --records, every request is written to DIR/req-NNNN.json (NNNN
counts the requests from 1): {"path", "headers", "body" (the text as sent,
user signature included: test credentials only), "violations"}.
With --instant, every Text that names no plan gets "instant" instead of
"speak", and the instant stream is made before the port is printed.

Request checks (a violation is answered with 400 and a JSON error whose Code
is "InvalidParameter.Request" and whose Message lists them): the method is
POST, Content-Type is application/json, Accept is text/event-stream, the
body is a JSON object whose keys come in sorted order at every level, with
Action "TextToSpeechSSE", Version "2019-07-22", RequestId in the UUID
version 4 layout (lower case), a non-empty Text, Voice {"VoiceId" non-empty,
"Speed" a number written with exactly two decimals}, SdkAppId a positive
integer, UserID and UserSig non-empty strings, AudioFormat {"Format": "opus",
"SampleRate": 16000} and AlignmentMode 1.

Plans. A Text of the form "plan:<name>" picks one of these answers; any
other text gets "speak" ("instant" with --instant):

    speak         the text spoken by espeak-ng (else a tone), as events
    tone          a 0.5 s 440 Hz sox tone, as events (a "long tone" below
                  lasts 3 s)
    tone_lf       the tone with LF line ends, "data:" without a space,
                  comments and an "id" field
    error_event   the first half of the long tone's pages as events, then an
                  "error" event (Code "InternalError.Synthesis", Message
                  "synthesis engine failed"); the stream stays open
    error_close   the same, but the connection closes right after the
                  "error" event
    http_401      401 with a JSON error body (Response.Error and RequestId)
    http_503      503 with a text body
    business      200 application/json: Response.Error Code
                  "InvalidParameter.UserSigExpired", Message "UserSig
                  expired", RequestId the request's
    cut           the long tone's stream cut inside its last Ogg page: the
                  connection closes there (no IsEnd)
    stall         the first half of the long tone's pages as events, then
                  nothing for 60 s with the connection open
    trickle       as stall, but instead of nothing a comment line (":
                  keep-alive") every millisecond, in a write of its own:
                  the client keeps reading, and decrypting, the stream
    endless_line  "data: " and then bytes without any line end, 4 MiB
    big_body      200 text/plain: 2 MiB of the digits 0-9 over and over
    redirect      307 to "/tts-redirected" on this origin (answered as tone)
    redirect_other  307 to the same path on https://localhost:<port>, a
                  different origin
    instant       a stream made once per process (espeak-ng speaking a fixed
                  sentence, else the tone), whatever the text, answered at
                  once: the first event holds the stream's head up to the
                  end of its first audio page (so the first event already
                  decodes to audio), then one Ogg page per event, each event
                  in one write (none of the random splits below). For
                  latency measurements: the answer costs no tool run

Events: "Type" "audio", "Seq" from 0, "ChunkId" "c<Seq>", "IsEnd" true on the
last, "Audio" base64 of the next piece. Except in "instant", pieces are cut
at random byte positions (so inside Ogg pages), and the event stream is
written in small writes of random sizes (so inside CR LF pairs); the random
generator is seeded with the RequestId, so a request always gets the same
cuts.
"""

import argparse
import base64
import http.server
import json
import os
import random
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

UUID4 = re.compile(r'^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$')
SPEED_TEXT = re.compile(r'"Speed":-?\d+\.\d{2}[,}]')
PARENT_POLL_S = 0.2
STALL_S = 60
ENDLESS_LINE_BYTES = 4 * 1024 * 1024
INSTANT_SENTENCE = 'This answer was ready before the request came.'
# Pages before the first audio page of an Ogg/Opus stream: OpusHead, OpusTags.
OPUS_HEADER_PAGES = 2


def end_with_parent(parent_pid):
    # An orphan gets another parent, so the parent's end shows in getppid().
    while os.getppid() == parent_pid:
        time.sleep(PARENT_POLL_S)
    os._exit(0)


def sorted_pairs(pairs):
    keys = [key for key, _ in pairs]
    if keys != sorted(keys):
        raise ValueError(f'keys not in sorted order: {keys}')
    return dict(pairs)


def check_request(method, headers, body_text):
    violations = []
    if method != 'POST':
        violations.append(f'method {method}')
    if (headers.get('Content-Type') or '') != 'application/json':
        violations.append(f'Content-Type {headers.get("Content-Type")!r}')
    if (headers.get('Accept') or '') != 'text/event-stream':
        violations.append(f'Accept {headers.get("Accept")!r}')
    try:
        body = json.loads(body_text, object_pairs_hook=sorted_pairs)
    except ValueError as error:
        return None, violations + [f'body: {error}']
    if not isinstance(body, dict):
        return None, violations + ['body is not an object']

    def expect(name, test, what):
        if not test(body.get(name)):
            violations.append(f'{name}={body.get(name)!r} is not {what}')

    expect('Action', lambda v: v == 'TextToSpeechSSE', 'TextToSpeechSSE')
    expect('Version', lambda v: v == '2019-07-22', '2019-07-22')
    expect('RequestId', lambda v: isinstance(v, str) and UUID4.match(v), 'a UUID v4')
    expect('Text', lambda v: isinstance(v, str) and v, 'a non-empty string')
    expect('SdkAppId', lambda v: type(v) is int and v > 0, 'a positive integer')
    expect('UserID', lambda v: isinstance(v, str) and v, 'a non-empty string')
    expect('UserSig', lambda v: isinstance(v, str) and v, 'a non-empty string')
    expect('AudioFormat', lambda v: v == {'Format': 'opus', 'SampleRate': 16000},
           'opus at 16000')
    expect('AlignmentMode', lambda v: v == 1, '1')
    voice = body.get('Voice')
    if not isinstance(voice, dict) or not isinstance(voice.get('VoiceId'), str) \
            or not voice['VoiceId']:
        violations.append(f'Voice={voice!r} has no VoiceId')
    if not SPEED_TEXT.search(body_text):
        violations.append('Voice.Speed is not a number with two decimals')
    return body, violations


class Audio:
    """Ogg/Opus streams made once per text and kept in memory."""

    def __init__(self, work):
        self.cache = {}
        self.lock = threading.Lock()
        # Where streams are made: a folder the caller owns and removes, so
        # that a stream being made when the service is ended by SIGKILL is
        # not left behind in the system's temporary folder.
        self.work = work

    def make(self, key, wav_command):
        with self.lock:
            if key not in self.cache:
                # A folder per stream, gone once it is read: the service is
                # usually ended by SIGKILL, which would leave a longer-lived one.
                with tempfile.TemporaryDirectory(prefix='synthesis_service_',
                                                 dir=self.work) as folder:
                    wav = os.path.join(folder, 'audio.wav')
                    opus = os.path.join(folder, 'audio.opus')
                    subprocess.run(wav_command(wav), check=True, capture_output=True)
                    subprocess.run(['opusenc', '--quiet', wav, opus], check=True,
                                   capture_output=True)
                    with open(opus, 'rb') as f:
                        self.cache[key] = f.read()
            return self.cache[key]

    def tone(self):
        return self.make(('tone',), lambda wav: ['sox', '-n', '-r', '16000', '-c', '1', '-b',
                                                 '16', wav, 'synth', '0.5', 'sine', '440'])

    def long_tone(self):
        return self.make(('long_tone',), lambda wav: ['sox', '-n', '-r', '16000', '-c', '1',
                                                      '-b', '16', wav, 'synth', '3', 'sine',
                                                      '440'])

    def speech(self, text):
        if not shutil.which('espeak-ng'):
            return self.tone()
        return self.make(('speak', text), lambda wav: ['espeak-ng', '-w', wav, '--', text])

    def instant(self):
        return self.speech(INSTANT_SENTENCE)


def ogg_page_starts(data):
    starts = []
    index = data.find(b'OggS')
    while index >= 0:
        starts.append(index)
        index = data.find(b'OggS', index + 1)
    return starts


def page_events(data):
    """The "instant" events: the head through the first audio page, then a
    page each, as a list of event-stream byte strings."""
    starts = ogg_page_starts(data) + [len(data)]
    first = min(OPUS_HEADER_PAGES + 1, len(starts) - 1)
    bounds = [0] + starts[first:]
    events = []
    for seq in range(len(bounds) - 1):
        piece = data[bounds[seq]:bounds[seq + 1]]
        event = {'Type': 'audio', 'Seq': seq, 'ChunkId': f'c{seq}',
                 'IsEnd': seq == len(bounds) - 2, 'Audio': base64.b64encode(piece).decode()}
        events.append(b'event: audio\r\ndata: ' + json.dumps(event).encode() + b'\r\n\r\n')
    return events


def audio_events(data, rng, line_end=b'\r\n', space=b' ', extras=False, end=True):
    """The event-stream bytes carrying |data| in pieces cut at random."""
    out = bytearray()
    position = 0
    seq = 0
    while position < len(data):
        size = rng.randint(1, 3000)
        piece = data[position:position + size]
        position += len(piece)
        event = {'Type': 'audio', 'Seq': seq, 'ChunkId': f'c{seq}',
                 'IsEnd': end and position >= len(data),
                 'Audio': base64.b64encode(piece).decode()}
        if extras:
            out += b': a comment' + line_end + b'id: ' + str(seq).encode() + line_end
        out += b'event: audio' + line_end
        out += b'data:' + space + json.dumps(event).encode() + line_end + line_end
        seq += 1
    return bytes(out)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    service = None

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get('Content-Length') or 0)
        body_text = self.rfile.read(length).decode('utf-8', 'replace')
        body, violations = check_request('POST', self.headers, body_text)
        self.service.record(self.path, self.headers, body_text, violations)
        request_id = body.get('RequestId', '') if isinstance(body, dict) else ''
        if violations:
            return self.json(400, {'Response': {'Error': {
                'Code': 'InvalidParameter.Request', 'Message': '; '.join(violations)},
                'RequestId': request_id}})
        text = body['Text']
        plan = text[len('plan:'):] if text.startswith('plan:') else self.service.default_plan
        if self.path.startswith('/tts-redirected'):
            plan = 'tone'
        rng = random.Random(request_id)
        audio = self.service.audio
        try:
            self.answer(plan, text, request_id, rng, audio)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        self.close_connection = True

    def plain_text(self, status, data):
        self.send_response(status)
        self.send_header('Content-Type', 'text/plain')
        self.send_header('Content-Length', str(len(data)))
        self.send_header('Connection', 'close')
        self.end_headers()
        return self.wfile.write(data)

    def json(self, status, value, content_type='application/json'):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(data)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(data)

    def start_stream(self):
        # No length: the stream ends when the connection closes.
        self.send_response(200)
        self.send_header('Content-Type', 'text/event-stream; charset=utf-8')
        self.send_header('Cache-Control', 'no-cache')
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.flush()

    def write_split(self, data, rng):
        position = 0
        while position < len(data):
            size = rng.randint(1, 700)
            self.wfile.write(data[position:position + size])
            self.wfile.flush()
            position += size
            if rng.random() < 0.05:
                time.sleep(0.001)

    def answer(self, plan, text, request_id, rng, audio):
        if plan == 'http_401':
            return self.json(401, {'Response': {'Error': {
                'Code': 'AuthFailure.SignatureFailure', 'Message': 'signature refused'},
                'RequestId': request_id}})
        if plan == 'http_503':
            return self.plain_text(503, b'service unavailable')
        if plan == 'big_body':
            return self.plain_text(200, (b'0123456789' * (2 * 1024 * 1024 // 10 + 1))[:2 * 1024 * 1024])
        if plan == 'business':
            return self.json(200, {'Response': {'Error': {
                'Code': 'InvalidParameter.UserSigExpired', 'Message': 'UserSig expired'},
                'RequestId': request_id}})
        if plan in ('redirect', 'redirect_other'):
            port = self.server.server_address[1]
            origin = '' if plan == 'redirect' else f'https://localhost:{port}'
            self.send_response(307)
            self.send_header('Location', origin + '/tts-redirected?contenttype=json')
            self.send_header('Content-Length', '0')
            self.send_header('Connection', 'close')
            return self.end_headers()
        if plan == 'speak':
            data = audio.speech(text)
        elif plan in ('tone', 'tone_lf'):
            data = audio.tone()
        elif plan in ('error_event', 'error_close', 'cut', 'stall', 'trickle'):
            data = audio.long_tone()
        elif plan == 'endless_line':
            data = None
        elif plan == 'instant':
            data = audio.instant()
        else:
            return self.json(400, {'Response': {'Error': {
                'Code': 'InvalidParameter.Plan', 'Message': f'no plan {plan}'}}})

        self.start_stream()
        if plan == 'endless_line':
            self.wfile.write(b'data: ')
            chunk = b'x' * 65536
            for _ in range(ENDLESS_LINE_BYTES // len(chunk)):
                self.wfile.write(chunk)
            return None
        if plan == 'instant':
            for event in page_events(data):
                self.wfile.write(event)
                self.wfile.flush()
            return None
        if plan == 'tone_lf':
            return self.write_split(audio_events(data, rng, b'\n', b'', extras=True), rng)
        if plan in ('error_event', 'error_close'):
            starts = ogg_page_starts(data)
            head = audio_events(data[:starts[len(starts) // 2]], rng, end=False)
            error = {'Type': 'error', 'Error': {'Code': 'InternalError.Synthesis',
                                               'Message': 'synthesis engine failed'}}
            self.write_split(head + b'data: ' + json.dumps(error).encode() + b'\r\n\r\n', rng)
            if plan == 'error_event':
                time.sleep(STALL_S)
            return None
        if plan == 'cut':
            starts = ogg_page_starts(data)
            cut = (starts[-2] + starts[-1]) // 2 if len(starts) > 3 else len(data) // 2
            return self.write_split(audio_events(data[:cut], rng, end=False), rng)
        if plan in ('stall', 'trickle'):
            starts = ogg_page_starts(data)
            half = starts[len(starts) // 2]
            self.write_split(audio_events(data[:half], rng, end=False), rng)
            if plan == 'stall':
                time.sleep(STALL_S)
                return None
            # Ends with the client, whose leaving fails a write.
            end = time.monotonic() + STALL_S
            while time.monotonic() < end:
                self.wfile.write(b': keep-alive\r\n')
                self.wfile.flush()
                time.sleep(0.001)
            return None
        return self.write_split(audio_events(data, rng), rng)


class Service:
    def __init__(self, records, default_plan, work):
        self.records = records
        self.default_plan = default_plan
        self.count = 0
        self.lock = threading.Lock()
        self.audio = Audio(work)

    def record(self, path, headers, body_text, violations):
        with self.lock:
            self.count += 1
            number = self.count
        if not self.records:
            return
        data = {'path': path, 'headers': dict(headers.items()), 'body': body_text,
                'violations': violations}
        name = os.path.join(self.records, f'req-{number:04d}.json')
        with open(name + '.tmp', 'w') as f:
            json.dump(data, f)
        os.replace(name + '.tmp', name)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description='Scripted synthesis service for tests.')
    parser.add_argument('--cert', required=True, help='PEM server certificate')
    parser.add_argument('--key', required=True, help='PEM key of the certificate')
    parser.add_argument('--records', help='folder for per-request records')
    parser.add_argument('--port', type=int, default=0, help='port on 127.0.0.1 (0: any free one)')
    parser.add_argument('--parent-pid', type=int, default=os.getppid(),
                        help='end when this process ends (default: the parent)')
    parser.add_argument('--instant', action='store_true',
                        help='answer texts that name no plan with the "instant" plan')
    args = parser.parse_args()
    threading.Thread(target=end_with_parent, args=(args.parent_pid,), daemon=True).start()
    if args.records:
        os.makedirs(args.records, exist_ok=True)
    # Streams are made beside the certificates, in the caller's folder.
    Handler.service = Service(args.records, 'instant' if args.instant else 'speak',
                              os.path.dirname(os.path.abspath(args.cert)))
    if args.instant:
        Handler.service.audio.instant()
    server = Server(('127.0.0.1', args.port), Handler)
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
