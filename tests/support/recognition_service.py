#!/usr/bin/python3
"""A recognition service for tests and the streaming example.

It speaks the recognizer's protocol over TLS WebSocket on 127.0.0.1: it
takes the request (path "/asr/v2/<app id>", the signed query and the two
identity headers), checks it, takes binary 16 kHz mono PCM frames and the
{"type":"end"} text frame, and answers with scripted JSON messages. It does
not recognise speech: the demo answers are fixed sentences. Audio comes in
frames of 1280 bytes (640 samples); only the rest sent at the stop, right
before the end frame, may come in frames of other sizes below 20480 bytes.

    recognition_service.py --cert C --key K --records DIR [--scenario FILE]
                           [--port N] [--parent-pid PID]

The first line on standard output is the port (any free one unless --port);
the service then runs until it is killed or its parent process ends, however
that ends (--parent-pid names the parent it watches; default: the process
that started it), so a crashed or exited application leaves no service
behind. The records hold the user signatures the clients sent: use it with
test credentials only.

Records. Per connection, DIR/conn-NNNN.json (NNNN counts every connection the
service took, refused handshakes included) holds what the service saw; it is
rewritten atomically while the connection runs (at most every 100 ms, at once
on the end frame and on close). Keys: "connection", "voice_id",
"voice_connection" (1 for the first connection of that voice_id, ...),
"opened_ms" (wall-clock ms when the handshake came), "host", "path",
"app_id", "query" (raw [key, value] pairs as sent), "headers" (the
X-PLIX-SdkAppId and X-PLIX-UserSig values), "refused" (the HTTP status or
null), "frames" (byte size of every binary frame in order), "audio_ms",
"end" (null, or {"at_ms": wall clock, "audio_ms": audio before it}),
"texts" (text frames other than a first end frame), "sent" (every frame the
service sent: {"at_ms", "text"}), "closed" (null, or {"at_ms", "code",
"reason"}), "violations" (protocol violations seen, as text) and "pcm", the
name of the file beside it holding the received samples as sent.

Scenario file (JSON, read again for every connection, so a test may rewrite
it between connections; without one every voice gets the demo):

    {"voices": {"<voice_id>": [PLAN, PLAN, ...], "*": [PLAN, ...]},
     "released": ["NAME", ...]}

The n-th connection of a voice_id uses the n-th PLAN of that voice; the last
PLAN goes on for later connections. Voices not listed use "*", else "demo".
A PLAN is "demo" or an object:

    {"refuse": [STATUS, "body"]}   the handshake is answered with this HTTP
                                   status and body; no WebSocket. With
                                   "released": "NAME" beside it the answer
                                   waits until NAME is released (the
                                   record shows the handshake meanwhile)
    {"first": MSG, "steps": [STEP, ...]}

"first" is the first frame, which marks the connection open: a JSON object,
a string sent as it is, or null for none (default {"code": 0, "message":
"success", "voice_id": <voice_id>}). The steps run in order after it; after
the last one the service keeps reading and recording, and answers nothing.
A STEP waits, then acts. Waits, all optional, in this order:

    "at_ms": N          until N ms of audio came on this connection
    "after_end": true   until {"type":"end"} came
    "released": "NAME"  until NAME is released
    "delay_ms": N       N ms more (a slow reply)

and one action:

    "send": MSG         a JSON object as a text frame; a string is sent as it
                        is (invalid JSON, for example)
    "close": [CODE, "reason"]   the closing handshake
    "drop": true        the TCP connection ends without a closing handshake
    "pause": true       reading stops: no pongs, no frames taken in
    "resume": true      reading goes on after a pause
    "demo": true        the demo from here on

A name is released once the scenario file lists it under "released" (the
file is looked at every 20 ms while something waits): a test holds the
service's answer until its client has reached a state the test chose, so
that the order of the two follows from the test, not from timing.

The demo: every 1000 ms of audio a result, alternately a partial (the first
words of a fixed sentence, slice_type 1) and the stable sentence (slice_type
2), sentence indexes 0, 1, ...; after the end frame the sentence in progress
as stable, then {"code": 0, "final": 1, ...}, then a normal close.
"""

import argparse
import asyncio
import http
import json
import os
import ssl
import sys
import time
import urllib.parse

from websockets.exceptions import ConnectionClosed
from websockets.legacy.server import WebSocketServerProtocol, serve

END_FRAME = '{"type":"end"}'
FRAME_BYTES = 1280  # 640 samples of 16-bit mono
MAX_FRAME_BYTES = 20480
BYTES_PER_MS = 32  # 16 kHz, 16-bit, mono
VALIDITY_S = 86400
NONCE_MAX = 1000000000
# How often a wait for a released name reads the scenario file, in seconds.
RELEASE_POLL_S = 0.02
# Accepted distance between the request's timestamp and this machine's clock.
CLOCK_SLACK_S = 600
BUILT_IN_KEYS = ['platform', 'version', 'secretid', 'timestamp', 'expired', 'nonce', 'signature',
                 'voice_format', 'voice_id']
# Built-in keys that extra request parameters may replace, in their order.
REPLACEABLE_KEYS = [('engine_model_type', 'bigmodel'), ('needvad', '1')]
PROTECTED_KEYS = {'secretid', 'timestamp', 'expired', 'nonce', 'signature', 'platform', 'version',
                  'voice_id', 'language', 'voice_format'}
DEMO_SENTENCES = [
    'This is scripted text from the test service.',
    'It does not listen to the audio it receives.',
    'Real transcripts need the real recognition service.',
]


def now_ms():
    return int(time.time() * 1000)


def url_encode(text):
    # Letters, digits and -._~ stay; every other byte is %XX in upper case.
    return urllib.parse.quote(text, safe='')


def canonical(value):
    # True when |value| is exactly how the client encodes its decoded form.
    return url_encode(urllib.parse.unquote(value)) == value


def header(headers, name):
    # The header's bytes read as UTF-8 (the HTTP layer keeps non-ASCII bytes
    # as escapes).
    value = headers.get(name)
    if value is None:
        return None
    return value.encode('ascii', 'surrogateescape').decode('utf-8', 'replace')


def split_query(query):
    pairs = []
    for piece in query.split('&'):
        if piece:
            key, _, value = piece.partition('=')
            pairs.append([key, value])
    return pairs


def decimal(value):
    # The integer |value| spells in plain decimal (no sign, no leading zero).
    if not value.isdigit() or (len(value) > 1 and value[0] == '0'):
        return None
    return int(value)


def check_request(path, query, headers):
    """Returns (app_id, violations) for the request's path, query and headers."""
    violations = []
    pairs = split_query(query)
    keys = [key for key, _ in pairs]
    values = {}
    for key, value in pairs:
        if key in values:
            violations.append(f'query key {key} repeated')
        values.setdefault(key, value)
        if not canonical(value):
            violations.append(f'query value of {key} is not URL-encoded: {value!r}')
    decoded = {key: urllib.parse.unquote(value) for key, value in values.items()}

    app_id = None
    if not path.startswith('/asr/v2/') or len(path) == len('/asr/v2/'):
        violations.append(f'path {path!r} is not /asr/v2/<app id>')
    else:
        segment = path[len('/asr/v2/'):]
        if not canonical(segment):
            violations.append(f'app id in the path is not URL-encoded: {segment!r}')
        app_id = urllib.parse.unquote(segment)
        if decoded.get('secretid') != app_id:
            violations.append('secretid differs from the app id of the path')

    if keys[:len(BUILT_IN_KEYS)] != BUILT_IN_KEYS:
        violations.append(f'query keys begin {keys[:len(BUILT_IN_KEYS)]}, not {BUILT_IN_KEYS}')
    position = len(BUILT_IN_KEYS)
    if position < len(keys) and keys[position] == 'language':
        position += 1
        if not decoded['language']:
            violations.append('language is sent empty')
    # With another value such a key is an extra pair that replaced the
    # built-in one, and the extra pairs begin there.
    for key, value in REPLACEABLE_KEYS:
        if position < len(keys) and keys[position] == key and values[key] == value:
            position += 1
        elif key not in keys[position:]:
            violations.append(f'{key} missing')
    for index, key in enumerate(keys[position:], position):
        if key in PROTECTED_KEYS:
            violations.append(f'protected key {key} after the built-in keys')
        if key == 'word_info' and (index != len(keys) - 1 or values[key] != '1'):
            violations.append('word_info is not the last pair with value 1')

    if values.get('platform') != 'virazavi':
        violations.append(f'platform={values.get("platform")}')
    if not decoded.get('version'):
        violations.append('version is empty')
    timestamp = decimal(values.get('timestamp', ''))
    if timestamp is None or abs(timestamp - time.time()) > CLOCK_SLACK_S:
        violations.append(f'timestamp={values.get("timestamp")} is not the current time')
    elif decimal(values.get('expired', '')) != timestamp + VALIDITY_S:
        violations.append(f'expired={values.get("expired")} is not timestamp + {VALIDITY_S}')
    nonce = decimal(values.get('nonce', ''))
    if nonce is None or not 1 <= nonce <= NONCE_MAX:
        violations.append(f'nonce={values.get("nonce")} is not 1..{NONCE_MAX}')
    if values.get('voice_format') != '1':
        violations.append(f'voice_format={values.get("voice_format")}')
    if not decoded.get('voice_id'):
        violations.append('voice_id is empty')

    # HTTP drops blanks around a header value.
    header_app_id = header(headers, 'X-PLIX-SdkAppId')
    if header_app_id is None or header_app_id != (app_id or '').strip(' \t'):
        violations.append(f'X-PLIX-SdkAppId {header_app_id!r} differs from the app id')
    signature = decoded.get('signature')
    if header(headers, 'X-PLIX-UserSig') != signature:
        violations.append('X-PLIX-UserSig differs from the signature of the query')
    # The credential travels in those two places only. Short values would
    # match by chance, so only signatures of some length are looked for.
    if signature and len(signature) >= 8:
        forms = {signature, url_encode(signature)}
        places = [('path', path)]
        places += [(f'query {key}', value) for key, value in pairs if key != 'signature']
        places += [(f'header {name}', value) for name, value in headers.raw_items()
                   if name.lower() != 'x-plix-usersig']
        for place, text in places:
            if any(form in text or form in urllib.parse.unquote(text) for form in forms):
                violations.append(f'the user signature appears in the {place}')
    return app_id, violations


class Scenario:
    def __init__(self, path):
        self.path = path

    def read(self):
        if self.path and os.path.exists(self.path):
            with open(self.path, encoding='utf-8') as file:
                return json.load(file)
        return {}

    def plan(self, voice_id, voice_connection):
        voices = self.read().get('voices', {})
        plans = voices.get(voice_id, voices.get('*', ['demo']))
        if not plans:
            return 'demo'
        return plans[min(voice_connection, len(plans)) - 1]

    async def released(self, name):
        """Returns once the scenario file lists |name| under "released"."""
        while name not in self.read().get('released', []):
            await asyncio.sleep(RELEASE_POLL_S)


class Record:
    """What one connection saw; written to DIR/conn-NNNN.json."""

    def __init__(self, folder, number):
        self.path = os.path.join(folder, f'conn-{number:04d}.json')
        self.pcm_path = os.path.join(folder, f'conn-{number:04d}.pcm')
        self.pcm = open(self.pcm_path, 'wb')
        self.data = {
            'connection': number, 'voice_id': None, 'voice_connection': 0, 'opened_ms': now_ms(),
            'host': None, 'path': None, 'app_id': None, 'query': [], 'headers': {},
            'refused': None, 'frames': [], 'audio_ms': 0, 'end': None, 'texts': [], 'sent': [],
            'closed': None, 'violations': [], 'pcm': os.path.basename(self.pcm_path),
        }
        self.dirty = True
        self.audio_bytes = 0
        self.changed = asyncio.Event()

    def violation(self, text):
        self.data['violations'].append(text)
        self.dirty = True

    def binary(self, frame):
        # Audio comes in frames of 1280 bytes; only what is left at the stop,
        # right before the end frame, may come in frames of other sizes.
        frames = self.data['frames']
        if self.data['end'] is not None:
            self.violation(f'binary frame {len(frames)} after the end frame')
        if len(frame) == FRAME_BYTES and frames and frames[-1] != FRAME_BYTES:
            self.violation(f'frame {len(frames) - 1} of {frames[-1]} bytes before a full one')
        if len(frame) % 2:
            self.violation(f'frame {len(frames)} has an odd size {len(frame)}')
        if len(frame) == 0 or len(frame) >= MAX_FRAME_BYTES:
            self.violation(f'frame {len(frames)} has {len(frame)} bytes')
        frames.append(len(frame))
        self.pcm.write(frame)
        self.audio_bytes += len(frame)
        self.data['audio_ms'] = self.audio_bytes // BYTES_PER_MS
        self.touch()

    def text(self, message):
        if message == END_FRAME and self.data['end'] is None:
            self.data['end'] = {'at_ms': now_ms(), 'audio_ms': self.data['audio_ms']}
            self.flush()
        else:
            self.data['texts'].append(message)
            self.violation(f'unexpected text frame {message[:200]!r}')
        self.touch()

    def sent(self, text):
        self.data['sent'].append({'at_ms': now_ms(), 'text': text})
        self.touch()

    def closed(self, code, reason):
        if self.data['closed'] is None:
            self.data['closed'] = {'at_ms': now_ms(), 'code': code, 'reason': reason}
        self.touch()
        self.flush()
        self.pcm.close()

    def touch(self):
        self.dirty = True
        self.changed.set()

    def flush(self):
        if not self.dirty:
            return
        if not self.pcm.closed:
            self.pcm.flush()
        temporary = self.path + '.tmp'
        with open(temporary, 'w', encoding='utf-8') as file:
            json.dump(self.data, file)
        os.replace(temporary, self.path)
        self.dirty = False


class RecognitionProtocol(WebSocketServerProtocol):
    """One connection: the handshake's checks and the chosen plan."""

    service = None  # set by main()

    async def process_request(self, path, request_headers):
        service = self.service
        service.connections += 1
        record = Record(service.records, service.connections)
        service.open_records.append(record)
        self.record = record
        raw_path, _, query = path.partition('?')
        app_id, violations = check_request(raw_path, query, request_headers)
        voice_id = next((urllib.parse.unquote(value) for key, value in split_query(query)
                         if key == 'voice_id'), '')
        service.voice_connections[voice_id] = service.voice_connections.get(voice_id, 0) + 1
        record.data.update({
            'voice_id': voice_id, 'voice_connection': service.voice_connections[voice_id],
            'host': request_headers.get('Host'), 'path': raw_path, 'app_id': app_id,
            'query': split_query(query),
            'headers': {name: header(request_headers, name)
                        for name in ('X-PLIX-SdkAppId', 'X-PLIX-UserSig')},
        })
        for text in violations:
            record.violation(text)
        try:
            self.plan = service.scenario.plan(voice_id, record.data['voice_connection'])
        except (OSError, ValueError) as error:
            record.violation(f'scenario unreadable: {error}')
            self.plan = 'demo'
        record.flush()
        if isinstance(self.plan, dict) and 'refuse' in self.plan:
            status, body = self.plan['refuse']
            if 'released' in self.plan:
                await service.scenario.released(self.plan['released'])
            record.data['refused'] = status
            record.closed(None, None)
            return http.HTTPStatus(status), [('Content-Type', 'application/json')], body.encode()
        return None


async def send(ws, message):
    text = message if isinstance(message, str) else json.dumps(message, ensure_ascii=False)
    await ws.send(text)
    ws.record.sent(text)


async def wait_until(ws, predicate):
    record = ws.record
    while not predicate(record):
        if record.data['closed'] is not None:
            raise ConnectionClosed(None, None)
        record.changed.clear()
        await record.changed.wait()


async def run_demo(ws, voice_id):
    record = ws.record
    message_number = 0
    index = 0
    sentence_start = 0
    next_at = record.audio_bytes // BYTES_PER_MS + 1000
    partial_sent = False

    def result(slice_type, text, end_ms):
        nonlocal message_number
        message_number += 1
        return {'code': 0, 'message': 'success', 'voice_id': voice_id,
                'message_id': f'{voice_id}_{message_number}', 'final': 0,
                'result': {'slice_type': slice_type, 'index': index, 'start_time': sentence_start,
                           'end_time': end_ms, 'voice_text_str': text, 'word_size': 0,
                           'word_list': []}}

    while True:
        await wait_until(ws, lambda r: r.audio_bytes // BYTES_PER_MS >= next_at
                         or r.data['end'] is not None)
        sentence = DEMO_SENTENCES[index % len(DEMO_SENTENCES)]
        if record.data['end'] is not None:
            break
        if not partial_sent:
            words = sentence.split(' ')
            await send(ws, result(1, ' '.join(words[:len(words) // 2]), next_at))
            partial_sent = True
        else:
            await send(ws, result(2, sentence, next_at))
            index += 1
            sentence_start = next_at
            partial_sent = False
        next_at += 1000
    if partial_sent:
        await send(ws, result(2, sentence, record.data['end']['audio_ms']))
    message_number += 1
    await send(ws, {'code': 0, 'message': 'success', 'voice_id': voice_id,
                    'message_id': f'{voice_id}_{message_number}', 'final': 1})
    await ws.close(1000, 'recognition finished')


async def run_plan(ws, plan, voice_id):
    if plan == 'demo':
        plan = {'steps': [{'demo': True}]}
    first = plan.get('first', {'code': 0, 'message': 'success', 'voice_id': voice_id})
    if first is not None:
        await send(ws, first)
    for step in plan.get('steps', []):
        if 'at_ms' in step:
            await wait_until(ws, lambda r: r.audio_bytes // BYTES_PER_MS >= step['at_ms'])
        if step.get('after_end'):
            await wait_until(ws, lambda r: r.data['end'] is not None)
        if 'released' in step:
            await ws.service.scenario.released(step['released'])
        if 'delay_ms' in step:
            await asyncio.sleep(step['delay_ms'] / 1000)
        if 'send' in step:
            await send(ws, step['send'])
        elif 'close' in step:
            await ws.close(*step['close'])
        elif step.get('drop'):
            ws.transport.abort()
        elif step.get('pause'):
            ws.transport.pause_reading()
        elif step.get('resume'):
            ws.transport.resume_reading()
        elif step.get('demo'):
            await run_demo(ws, voice_id)


async def handler(ws, path):
    record = ws.record
    voice_id = record.data['voice_id']

    async def read():
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    record.binary(message)
                else:
                    record.text(message)
        except ConnectionClosed:
            pass

    reader = asyncio.ensure_future(read())
    actor = asyncio.ensure_future(run_plan(ws, ws.plan, voice_id))
    try:
        await reader
    finally:
        actor.cancel()
        try:
            await actor
        except (asyncio.CancelledError, ConnectionClosed):
            pass
        except Exception as error:  # a broken plan shows in the record
            record.violation(f'plan failed: {error!r}')
        record.closed(ws.close_code, ws.close_reason)


# How often the parent is looked for, in seconds.
PARENT_POLL_S = 0.2


async def end_with_parent(parent_pid):
    """Ends this process once |parent_pid| has ended, however it ended.

    An orphan gets another parent, so the parent's end shows in getppid().
    (The kernel's parent-death signal is not used: it follows the thread
    that started this process, and a worker thread of the parent may end
    while the parent runs on.)
    """
    while os.getppid() == parent_pid:
        await asyncio.sleep(PARENT_POLL_S)
    os._exit(0)


class Service:
    def __init__(self, records, scenario):
        self.records = records
        self.scenario = Scenario(scenario)
        self.connections = 0
        self.voice_connections = {}
        self.open_records = []

    async def flush_records(self):
        while True:
            await asyncio.sleep(0.1)
            for record in self.open_records:
                record.flush()
            self.open_records = [r for r in self.open_records if r.data['closed'] is None]


async def main():
    parser = argparse.ArgumentParser(description='Scripted recognition service for tests.')
    parser.add_argument('--cert', required=True, help='PEM server certificate')
    parser.add_argument('--key', required=True, help='PEM key of the certificate')
    parser.add_argument('--records', required=True, help='folder for per-connection records')
    parser.add_argument('--scenario', help='JSON scenario file (read for every connection)')
    parser.add_argument('--port', type=int, default=0, help='port on 127.0.0.1 (0: any free one)')
    parser.add_argument('--parent-pid', type=int, default=os.getppid(),
                        help='end when this process ends (default: the parent)')
    args = parser.parse_args()
    # Held: the loop keeps only a weak reference to its tasks.
    parent_watch = asyncio.ensure_future(end_with_parent(args.parent_pid))

    os.makedirs(args.records, exist_ok=True)
    service = Service(args.records, args.scenario)
    RecognitionProtocol.service = service
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    async with serve(handler, '127.0.0.1', args.port, ssl=context,
                     create_protocol=RecognitionProtocol, ping_interval=None,
                     max_size=MAX_FRAME_BYTES * 4, close_timeout=2) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await service.flush_records()


if __name__ == '__main__':
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
