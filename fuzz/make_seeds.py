#!/usr/bin/python3
"""Makes the starting inputs of the fuzz targets: make_seeds.py <folder>.

Each target gets <folder>/<target>/ with a few real inputs: WAV files made by
sox, Ogg/Opus streams made by opusenc, archives made by zip, and protocol
messages, JSON texts and header lines written here. Nothing is copied from elsewhere.
"""
import base64
import json
import os
import struct
import subprocess
import sys
import tempfile


def varint(n):
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        if n:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def field_bytes(number, data):
    return varint(number << 3 | 2) + varint(len(data)) + data


def field_varint(number, value):
    return varint(number << 3) + varint(value)


class Seeds:
    def __init__(self, root):
        self.root = root

    def add(self, target, name, data):
        folder = os.path.join(self.root, target)
        os.makedirs(folder, exist_ok=True)
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def wav_files(seeds, work):
    formats = {
        "pcm16_mono.wav": ["-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer"],
        "pcm8_stereo.wav": ["-r", "8000", "-c", "2", "-b", "8", "-e", "unsigned-integer"],
        "float_mono.wav": ["-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point"],
    }
    for name, options in formats.items():
        path = os.path.join(work, name)
        subprocess.run(["sox", "-n", *options, path, "synth", "0.02", "sine", "440"], check=True)
        with open(path, "rb") as f:
            seeds.add("wav", name, f.read())


def zip_archives(seeds, work):
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "models", "voice"))
    with open(os.path.join(tree, "models", "voice", "config.json"), "w") as f:
        json.dump({"sample_rate": 16000, "layers": [1, 2, 3]}, f)
    with open(os.path.join(tree, "models", "weights.bin"), "wb") as f:
        f.write(bytes(range(256)) * 4)
    os.symlink("voice/config.json", os.path.join(tree, "models", "current"))
    for name, options in {"deflated.zip": ["-9"], "stored.zip": ["-0"]}.items():
        archive = os.path.join(work, name)
        # -y keeps the link as a link entry; -X leaves out extra attributes.
        subprocess.run(["zip", "-q", "-r", "-y", "-X", *options, archive, "models"], cwd=tree,
                       check=True)
        with open(archive, "rb") as f:
            data = f.read()
        seeds.add("zip_reader", name, data)
        seeds.add("unzip", name, data)


def ogg_opus_streams(seeds, work):
    # Short tones encoded by opusenc; the first byte of each seed is the
    # piece size the target feeds (0: all at once).
    for name, channels, frame_size, piece in [("mono_2.5ms", "1", "2.5", 0),
                                              ("stereo_20ms", "2", "20", 7),
                                              ("mono_60ms", "1", "60", 200)]:
        wav = os.path.join(work, name + ".wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", channels, "-b", "16", wav,
                        "synth", "0.1", "sine", "440", "vol", "0.5"], check=True)
        ogg = subprocess.run(["opusenc", "--quiet", "--framesize", frame_size, wav, "-"],
                             check=True, stdout=subprocess.PIPE).stdout
        seeds.add("ogg_opus", name, bytes([piece]) + ogg)


def music_files(seeds, work):
    # Short files of the formats the music decoder meets: containers and
    # codecs made by sox, ffmpeg and opusenc.
    source = os.path.join(work, "music_source.wav")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", source,
                    "synth", "0.3", "sine", "440", "sine", "660"], check=True)
    with open(source, "rb") as f:
        seeds.add("music_decoder", "pcm.wav", f.read())
    for name, codec in (("song.mp3", "libmp3lame"), ("song.m4a", "aac"),
                        ("song.flac", "flac"), ("song.ogg", "libvorbis")):
        path = os.path.join(work, name)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", source, "-c:a", codec, path],
                       check=True)
        with open(path, "rb") as f:
            seeds.add("music_decoder", name, f.read())
    opus = subprocess.run(["opusenc", "--quiet", source, "-"], check=True,
                          stdout=subprocess.PIPE).stdout
    seeds.add("music_decoder", "song.opus", opus)


def json_texts(seeds):
    documents = [
        {"a": [1, -2, 3.25, True, None], "b": {"c": "t\u00e9xt \U0001F600", "d": []}},
        [2147483648, -9223372036854775808, 18446744073709551615, 1e-7, 123456.789],
        "just a string with \"escapes\"\n",
    ]
    for i, document in enumerate(documents):
        seeds.add("json", "document%d" % i, bytes([i * 5 % 64]) + json.dumps(document).encode())
    seeds.add("json", "lenient", b"\x03{\"a\":1, /* note */ \"b\":[1,2,],}\n")


def recognition_messages(seeds):
    results = [
        {"code": 0, "message": "success", "voice_id": "v1",
         "result": {"slice_type": 0, "index": 0, "start_time": 0, "end_time": 240,
                    "voice_text_str": "hello", "word_size": 0, "word_list": []}},
        {"code": 0, "result": {"slice_type": 2, "index": 0, "start_time": 0, "end_time": 900,
                               "voice_text_str": "hello world",
                               "speaker_segments": [
                                   {"speaker_id": 1, "text": "hello", "start_time": 0, "end_time": 400},
                                   {"speaker_id": 2, "text": "world", "start_time": 400, "end_time": 900}]}},
        {"code": 0, "final": 1},
    ]
    text = "\n".join(json.dumps(r) for r in results)
    seeds.add("asr_response", "results", b"\x00" + text.encode())
    seeds.add("asr_response", "filtered_error",
              b"\x05" + json.dumps(results[0]).encode() + b"\n"
              + json.dumps({"code": 4008, "message": "timeout"}).encode()
              + b"\nplatform=virazavi&secretid=1400000001&signature=abc%2Bdef&nonce=7")


def voiceprint_word_lists(seeds):
    import struct
    words = [{"word": "kept", "start_time": 100, "end_time": 400},
             {"word": "late", "start_time": 2000.5, "end_time": 2600},
             {"word": "untimed"}, 7, None, {"start_time": 1, "end_time": 2}]
    # stable, start 500, end 3500, offset 500; stretches of 1 s: target,
    # other, target.
    head = b"\x01" + struct.pack(">iii", 500, 3500, 500) + bytes([3, 101, 100, 101])
    seeds.add("voiceprint_word_list", "three_stretches", head + json.dumps(words).encode())
    seeds.add("voiceprint_word_list", "no_overlap",
              b"\x00" + struct.pack(">iii", 900000, 901000, 900000) + bytes([1, 255])
              + json.dumps(words[:2]).encode())


def voiceprint_settings_texts(seeds):
    command = {"api": "enableVoiceprintDenoise", "params": {
        "enable": True, "mode": 0, "voiceprint_file_path": "/data/me.wav",
        "target_threshold": 0.45, "confirm_frames_to_target": 2,
        "confirm_frames_to_non_target": 6, "infer_window_size_ms": 1000,
        "infer_frame_counter": 5, "auto_enroll_duration_ms": 12000}}
    seeds.add("voiceprint_settings", "in_range", json.dumps(command))
    seeds.add("voiceprint_settings", "out_of_range",
              '{"target_threshold": 1e40, "confirm_frames_to_target": -3, '
              '"confirm_frames_to_non_target": 3000000000, "infer_window_size_ms": -1000, '
              '"infer_frame_counter": 2.5, "auto_enroll_duration_ms": -9223372036854775808}')


def handshake_replies(seeds):
    seeds.add("handshake_reply", "switching",
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
    seeds.add("handshake_reply", "length",
              "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 28\r\n\r\n"
              "{\"code\":4002,\"message\":\"no\"}")
    body = "signature expired\n\ttry again"
    seeds.add("handshake_reply", "chunked",
              "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n"
              "%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))


def wire_messages(seeds):
    nested = field_varint(1, 7) + field_bytes(9, b"inner")
    seeds.add("wire_message", "mixed",
              field_varint(1, 300) + field_bytes(2, nested) + field_bytes(2, nested)
              + varint(3 << 3 | 1) + (1).to_bytes(8, "little") + varint(4 << 3 | 5) + b"\x01\x02\x03\x04")
    # A real protobuf message, from the protobuf library itself.
    from google.protobuf import descriptor_pb2
    proto = descriptor_pb2.FileDescriptorProto(name="seed.proto", package="fuzz")
    message = proto.message_type.add(name="Seed")
    message.field.add(name="id", number=1, type=descriptor_pb2.FieldDescriptorProto.TYPE_UINT64)
    seeds.add("wire_message", "descriptor", proto.SerializeToString())

    keys = [b"Mirava.engine.flag", b"counter", b"com.mirava.base.name"]
    storage = b"".join(field_bytes(1, k) for k in keys)
    storage += field_varint(2, (-3) & 0xFFFFFFFF) + field_varint(3, 1 << 40) + field_bytes(4, b"value")
    seeds.add("persist_storage", "three_maps", storage)


def config_texts(seeds):
    command = {"api": "setPrivateConfig", "params": {"configs": [
        {"key": "Mirava.engine.enable.online.log.report", "value": 1},
        {"key": "com.mirava.base.http.client.global.user.agent", "value": "app/1.0"},
        {"key": "com.mirava.sonaric.asr.port", "value": "8443", "default": "443"},
        {"key": "text.default", "value": "hi", "default": 7},
        {"key": "Mirava.engine.some.key", "action": "reset"}]}}
    seeds.add("private_config", "command", json.dumps(command))
    env = {"disable_buildin_env": False,
           "plix_env": {"access_ip": ["203.0.113.5", "203.0.113.6"], "access_udp_ports": [8000],
                        "access_tcp_ports": [443], "config_udp_port": 9000,
                        "config_tcp_port": 37528, "access_host": "access.example",
                        "access_public_key": "MFkwEwYHKoZI", "speed_test": {"req_url": "https://s.example/t"},
                        "end_report": "https://r.example/end"},
           "log_env": {"sign_url": "https://l.example/sign", "vlt_url": "https://l.example/v",
                       "report_url": "https://l.example/r"},
           "ping_env": {"ip_list": ["198.51.100.1"]}, "kibana_env": {"domain": "k.example"},
           "proxy_env": {"domain": "proxy.example", "sdk_appid": 1400000001},
           "iot_env": {"domain": "iot.example"}}
    seeds.add("env_json", "full", json.dumps(env))
    seeds.add("env_json", "disabled", json.dumps({"disable_buildin_env": True, "log_env": {}}))


def text_seeds(seeds):
    for i, url in enumerate(["https://user:pw@asr.example:443/asr/v2/1400000001?a=1&b=2#frag",
                             "http://[2001:db8::1:0:0:1]/", "ws://192.168.0.1:8080", "http://0x7f.1/",
                             " file:///tmp/x "]):
        seeds.add("url", "url%d" % i, url)
    for i, line in enumerate(["Content-Length: 42\r\n", "Set-Cookie:a=b; Path=/\n", "HTTP/1.1 200 OK\r\n"]):
        seeds.add("http_header_line", "line%d" % i, line)
    for i, data in enumerate([b"", b"f", b"fo", b"foo", bytes(range(64))]):
        seeds.add("base64", "encoded%d" % i, base64.b64encode(data))
    # Event streams: two bound bytes (line, event), then the stream.
    audio = json.dumps({"Type": "audio", "Seq": 0, "IsEnd": True, "Audio": "T2dnUw=="})
    seeds.add("sse_events", "crlf", b"\x3f\x7f" + ("event: audio\r\ndata: %s\r\n\r\n" % audio).encode())
    seeds.add("sse_events", "fields", b"\x20\x40: c\nid: 1\nevent: x\n\ndata:a\ndata: b\n\ndata: last")
    for i, line in enumerate(["HTTP/1.1 307 Temporary Redirect\r\n", "Location: /tts-redirected\r\n",
                              "Content-Type: Text/Event-Stream; charset=utf-8 \r\n", "\r\n"]):
        seeds.add("sse_header_line", "line%d" % i, line)
    # The synthesis service's error bodies, in both of their shapes.
    for i, body in enumerate([{"Response": {"Error": {"Code": "AuthFailure.SignatureFailure",
                                                      "Message": "bad sig"}, "RequestId": "r-1"}},
                              {"Error": {"Code": "InvalidParameter"}, "RequestId": "r-2"},
                              {"Code": "LimitExceeded", "Message": "slow down"}]):
        seeds.add("tts_error_body", "body%d" % i, json.dumps(body))
    text = "Grüße, 世界 \U0001F600"
    seeds.add("utf8", "utf8", text.encode("utf-8"))
    seeds.add("utf8", "utf16", text.encode("utf-16-le"))


def voice_configs(seeds):
    config = {"phoneme_type": "mixed", "audio": {"sample_rate": 22050}, "num_symbols": 4,
              "num_speakers": 1, "hop_length": 256, "speaker_id_map": {"default": 0},
              "inference": {"noise_scale": 0.667, "length_scale": 1.0, "noise_w": 0.8},
              "long_pad_threshold_frames": 40, "long_pad_target_frames": 20,
              "phoneme_id_map": {"_": [0], "^": [1], "$": [2], "\u00e9": [3, 9]}}
    seeds.add("voice_config", "valid", json.dumps(config, indent=1))
    config["extra"] = [[[{"a": [1e5, -0.5, True, None, "\U0001F600"]}]]]
    config["num_symbols"] = 5
    # ASCII only: the emoji becomes an escaped surrogate pair.
    seeds.add("voice_config", "nested", json.dumps(config))


def resource_pack_images(seeds):
    # The images the offline tests' pack builder writes (before it enciphers
    # and archives them).
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sdk",
                                    "sonaric", "tts", "offline", "resources"))
    import pack_builder
    seeds.add("resource_pack", "all_sections", pack_builder.image({}))
    seeds.add("resource_pack", "required_only", pack_builder.image({"drop": pack_builder.OPTIONAL}))
    # The English sections framed for english_resources: the model section
    # is left empty, the target puts a well-formed one in its place.
    english = pack_builder.english_sections()
    english[0x20007] = b""
    framed = b"".join(struct.pack(">I", len(english[i])) + english[i] for i in sorted(english))
    seeds.add("english_resources", "tables", b"\x01" + framed)
    seeds.add("english_resources", "tables_own_model", b"\x00" + framed)
    chinese = pack_builder.chinese_sections()
    framed = b"".join(struct.pack(">I", len(chinese[i])) + chinese[i] for i in sorted(chinese))
    seeds.add("chinese_resources", "tables", framed + "我是中国人在银行工作".encode())


def nn_runtime_inputs(seeds):
    # model_bin: the load count - 1, then per load a big-endian 16-bit count
    # and a type byte, then the weight blob (tags as the weight reader knows them).
    def le32(*values):
        return b"".join(v.to_bytes(4, "little") for v in values)
    loads = [(3, 0), (5, 0), (3, 0), (2, 0), (2, 1)]
    head = bytes([len(loads) - 1]) + b"".join(w.to_bytes(2, "big") + bytes([t]) for w, t in loads)
    blob = le32(0, 0x3F800000, 0x40000000, 0x40400000)        # raw floats
    blob += le32(0x000D4B38) + bytes([1, 2, 3, 4, 5, 0, 0, 0])  # int8
    blob += le32(0x01306B47, 0xBC003C00, 0x00007C00)           # fp16
    blob += le32(1) + le32(*range(0x3F800000, 0x3F800100)) + bytes([2, 255, 0, 0])  # table
    blob += le32(0x3F800000, 0xBF800000)                       # type 1
    seeds.add("model_bin", "every_tag", head + blob)
    seeds.add("model_bin", "truncated_fp16", bytes([0, 0, 9, 0]) + le32(0x01306B47, 0x3C00))
    # param_dict: layer parameter texts.
    seeds.add("param_dict", "values", "0=1 1=2.5 2=1e-3 3=-7 31=1 4=-.5E+2\n")
    seeds.add("param_dict", "arrays", "-23300=3,1,2,3 -23303=2,1,2.5 -23331=1,7 5=4")
    # net_param: a big-endian 16-bit length, a param text with scrambled
    # parameter blocks (key byte from 0x5A, text at odd positions), weights.
    key = [0x5A]

    def block(text):
        out = bytearray()
        for c in text.encode():
            out += bytes([0x33, c ^ key[0]])
            key[0] = (key[0] + 1) & 0xFF
        hexed = out.hex().upper()
        return " =%d %s" % (len(hexed), hexed)

    lines = [("Input data 0 1 data", "0=7 1=5 2=3 -23330=4,3,7,5,3"),
             ("Padding pad 1 1 data padded", "0=1 2=2 4=2 7=1"),
             ("MiraVA_operator_type_7 crop 1 1 padded cropped", "0=1 3=-233 4=2 5=-233"),
             ("Cast half 1 1 cropped h", "0=1 1=2"),
             ("Flatten flat 1 1 h flat", ""),
             ("Packing pack 1 1 flat packed", "0=4 1=1"),
             ("MemoryData table 0 1 table", "0=2 1=2")]
    text = "7767517\n%d 7\n" % len(lines)
    for record, params in lines:
        text += record + (block(params) if params else "") + "\n"
    seeds.add("net_param", "small_net",
              len(text).to_bytes(2, "big") + text.encode() + le32(*range(0x3F800000, 0x3F800004)))


def pellan_models(seeds, work):
    """The small engine's models as the tests generate them (numpy)."""
    folder = os.path.join(work, "pellan")
    os.makedirs(folder)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                          "third_party", "pellan", "pellan_model.py")
    subprocess.run([sys.executable, script, "cases", folder], check=True,
                   stdout=subprocess.DEVNULL)
    for name in sorted(os.listdir(folder)):
        if name.endswith(("_t1.pellan", "_t4.pellan", "_t5.pellan")):
            with open(os.path.join(folder, name), "rb") as f:
                seeds.add("pellan_model", name, f.read())


def model_signatures(seeds, work):
    """sign.dat files as tests/support/model_assets.py writes them, signed
    with a key made here."""
    assets = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support",
                          "model_assets.py")
    key = os.path.join(work, "publisher.pem")
    subprocess.run([sys.executable, assets, "key", key], check=True, stdout=subprocess.DEVNULL)
    for name, options in (("two_files", []), ("digest_hex", ["--digest-hex"]),
                          ("extra_signature_byte", ["--sig-extra-byte"]),
                          ("parent_name", ["--name", "../outside.bin"])):
        folder = os.path.join(work, "model_" + name)
        os.makedirs(os.path.join(folder, "sub"))
        with open(os.path.join(folder, "model.param"), "w") as f:
            f.write("7767517\n")
        with open(os.path.join(folder, "sub", "model.bin"), "wb") as f:
            f.write(bytes(range(256)))
        subprocess.run([sys.executable, assets, "sign", key, folder, "2.0"] + options, check=True)
        with open(os.path.join(folder, "sign.dat"), "rb") as f:
            seeds.add("model_signature", name, f.read())
    seeds.add("model_signature", "empty_entry",
              field_bytes(1, b"\x30\x06\x02\x01\x01\x02\x01\x01") + field_bytes(2, b"")
              + field_bytes(3, b"1.0"))


def tts_layer_models(seeds):
    """tts_layers: the offline voices' custom layers in small graphs, well
    formed and with the shapes their checks refuse (a V input narrower than
    its rows, spline parameters too short or too few)."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                    "support"))
    import numpy as np
    import vexa_export as vx

    def add(name, layers, shape):
        # shape: dims, w, h, d, c; each byte is one less (the target adds 1).
        text = vx.param_text(layers).encode()
        seeds.add("tts_layers", name, len(text).to_bytes(2, "big") + text +
                  bytes(v - 1 for v in shape) + vx.weight_blob(layers))

    data = vx.Layer("Input", "in", [], ["data"])
    add("flip_3d", [data, vx.Layer("Flip", "flip", ["data"], ["out"], {0: [0, -1]})], (3, 7, 5, 1, 3))
    add("flip_bad_axis", [data, vx.Layer("Flip", "flip", ["data"], ["out"], {0: [3]})], (3, 7, 5, 1, 3))
    add("flip_five_axes", [data, vx.Layer("Flip", "flip", ["data"], ["out"], {0: [0, 1, 2, 3, 0]})],
        (4, 7, 5, 2, 3))
    add("relative_k", [data, vx.Layer("relative_embeddings_k_module", "k", ["data"], ["out"])],
        (3, 9, 13, 1, 2))
    add("relative_v", [data, vx.Layer("relative_embeddings_v_module", "v", ["data"], ["out"])],
        (3, 13, 13, 1, 2))
    add("relative_v_narrow", [data, vx.Layer("RelativePositionEmbedding", "k", ["data"], ["k"]),
                              vx.Layer("relative_embeddings_v_module", "v", ["k"], ["out"])],
        (2, 4, 29, 1, 1))
    for name, shape, count in (("spline", (2, 29, 7, 1, 1), 7), ("spline_short_rows", (2, 28, 7, 1, 1), 7),
                               ("spline_few_rows", (2, 29, 3, 1, 1), 7)):
        values = vx.Layer("MemoryData", "y", [], ["y"], {0: count},
                          [(np.linspace(-6, 6, count).astype(np.float32), "raw")])
        add(name, [data, values, vx.Layer("PiecewiseRationalQuadraticTransform", "spline", ["data", "y"],
                                          ["out"])], shape)


def tune_cache_files(seeds):
    # tune_cache: the GPU runtime's tune cache files (count, then "key n v...").
    seeds.add("tune_cache", "two_entries", "2\nconv_[8] 3 8 4 1\npool 0\n")
    seeds.add("tune_cache", "short", "3\na 1 2\n")
    seeds.add("tune_cache", "many_values", "1\na 4294967295 1\n")


def net_forward_models(seeds):
    """net_forward: the element-wise layers in small nets, written by the
    tests' export module, well formed and with the damage their load and
    forward checks catch. Later layer groups add theirs here."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                    "support"))
    import numpy as np
    import vexa_export as vx

    def add(name, layers, shape=(3, 7, 5, 1, 8), packing=1):
        # shape: dims, w, h, d, c; each byte is one less (the target adds 1).
        text = vx.param_text(layers).encode()
        head = len(text).to_bytes(2, "big") + text
        seeds.add("net_forward", name, head + bytes(v - 1 for v in shape) + bytes([packing]) +
                  vx.weight_blob(layers))

    ones = lambda n: [(np.linspace(-1, 1, n).astype(np.float32), "raw")]
    data = vx.Layer("Input", "in", [], ["data"], {0: 7, 1: 5, 2: 8})
    chain = [data,
             vx.Layer("BatchNorm", "bn", ["data"], ["b1"], {0: 8, 1: 1e-5},
                      ones(8) * 2 + [(np.ones(8, np.float32), "raw")] + ones(8)),
             vx.Layer("PReLU", "prelu", ["b1"], ["b2"], {0: 8}, ones(8)),
             vx.Layer("Scale", "scale", ["b2"], ["b3"], {0: 8, 1: 1}, ones(8) * 2),
             vx.Layer("Bias", "bias", ["b3"], ["b4"], {0: 8}, ones(8)),
             vx.Layer("ELU", "elu", ["b4"], ["b5"], {0: 0.5}),
             vx.Layer("BNLL", "bnll", ["b5"], ["b6"]),
             vx.Layer("Sigmoid", "sig", ["b6"], ["b7"]),
             vx.Layer("Exp", "exp", ["b7"], ["b8"], {0: 2.0, 1: 0.5}),
             vx.Layer("Log", "log", ["b8"], ["b9"], {0: 10.0}),
             vx.Layer("Power", "pow", ["b9"], ["b10"], {0: 2.0, 2: 1.0}),
             vx.Layer("AbsVal", "abs", ["b10"], ["b11"]),
             vx.Layer("Dropout", "drop", ["b11"], ["b12"], {0: 0.5}),
             vx.Layer("ReLU", "relu", ["b12"], ["b13"], {0: 0.1}),
             vx.Layer("Threshold", "thr", ["b13"], ["b14"], {0: 0.2})]
    add("elementwise_chain", chain)
    add("elementwise_chain_unpacked", chain, packing=0)
    add("elementwise_chain_4d", chain, shape=(4, 7, 5, 3, 8), packing=1)
    two = [vx.Layer("Input", "a", [], ["a"]), vx.Layer("Input", "b", [], ["b"])]
    add("eltwise_weighted", two + [vx.Layer("Eltwise", "sum", ["a", "b"], ["s"],
                                            {0: 1, 1: [0.5, 2.0]})], packing=1)
    add("eltwise_one_bottom", [data, vx.Layer("Eltwise", "sum", ["data"], ["s"], {0: 1})])
    add("eltwise_short_coefficients", two + [vx.Layer("Eltwise", "s", ["a", "b"], ["s"],
                                                      {0: 1, 1: [0.5]})])
    add("eltwise_bad_operation", two + [vx.Layer("Eltwise", "s", ["a", "b"], ["s"], {0: 7})])
    add("scale_second_bottom", two + [vx.Layer("Scale", "s", ["a", "b"], ["s"], {0: -233})],
        shape=(1, 8, 1, 1, 1), packing=0)
    add("scale_second_bottom_bias", two + [vx.Layer("Scale", "s", ["a", "b"], ["s"],
                                                    {0: -233, 1: 1})])
    add("short_coefficients", [data,
                               vx.Layer("BatchNorm", "bn", ["data"], ["b"], {0: 4}, ones(4) * 4),
                               vx.Layer("PReLU", "p", ["b"], ["c"], {0: 3}, ones(3)),
                               vx.Layer("Scale", "s", ["c"], ["d"], {0: 2}, ones(2)),
                               vx.Layer("Bias", "bias", ["d"], ["e"], {0: 2}, ones(2))])
    # Crop in each mode, then Flatten of the packed or unpacked result.
    crop_flatten = [data,
                    vx.Layer("Crop", "crop", ["data"], ["c1"],
                             {2: 4, 5: 4, 0: 1, 3: -233, 4: -233}),
                    vx.Layer("Flatten", "flat", ["c1"], ["f"])]
    add("crop_flatten", crop_flatten)
    add("crop_flatten_unpacked", crop_flatten, packing=0)
    add("crop_list_flatten_4d", [data,
                                 vx.Layer("Crop", "crop", ["data"], ["c1"],
                                          {9: [1, -233], 10: [3, -1], 11: [1, -1]}),
                                 vx.Layer("Flatten", "flat", ["c1"], ["f"])],
        shape=(4, 7, 5, 3, 8))
    add("crop_reference_shape", two + [vx.Layer("Crop", "crop", ["a", "b"], ["c"], {0: 1, 2: 4})])
    add("crop_reference_data", two + [vx.Layer("Crop", "crop", ["a", "b"], ["c"], {0: -233})])
    # Packing, Quantize and Dequantize: regrouping fp32 and int8 blobs, int8
    # conversion of packed blobs, and the counts and dims they refuse.
    scales8 = [(np.linspace(0.5, 40, 8).astype(np.float32), "raw")]
    single = [(np.array([0.5], np.float32), "raw")]
    quantize_chain = [data,
                      vx.Layer("Packing", "pack4", ["data"], ["p4"], {0: 4}),
                      vx.Layer("Quantize", "quant", ["p4"], ["q"], {0: 8}, scales8),
                      vx.Layer("Packing", "unpack", ["q"], ["u"], {0: 1})]
    add("packing_quantize", quantize_chain)
    add("packing_quantize_unpacked", quantize_chain, packing=0)
    add("quantize_16_channels", [data, vx.Layer("Quantize", "q", ["data"], ["q"], {0: 16},
                                                [(np.ones(16, np.float32), "raw")])],
        shape=(3, 5, 3, 1, 16))
    add("dequantize_packing", [data,
                               vx.Layer("Dequantize", "deq", ["data"], ["d"], {0: 8, 1: 8},
                                        scales8 * 2),
                               vx.Layer("Packing", "pack16", ["d"], ["p"], {0: 16, 1: 1}),
                               vx.Layer("Packing", "unpack", ["p"], ["u"], {0: 1})])
    add("dequantize_one_bias", [data, vx.Layer("Dequantize", "deq", ["data"], ["d"],
                                               {0: 1, 1: 1}, single * 2)],
        shape=(2, 9, 16, 1, 1))
    add("quantize_short_scales", [data, vx.Layer("Quantize", "q", ["data"], ["q"], {0: 3},
                                                 [(np.ones(3, np.float32), "raw")])])
    add("dequantize_short_biases", [data, vx.Layer("Dequantize", "d", ["data"], ["d"],
                                                   {0: 8, 1: 2}, scales8 + scales8)])
    add("dequantize_bad_counts", [data, vx.Layer("Dequantize", "d", ["data"], ["d"],
                                                 {0: 0, 1: -1})])
    add("quantize_4d", [data, vx.Layer("Quantize", "q", ["data"], ["q"], {0: 1}, single)],
        shape=(4, 7, 5, 3, 16))
    add("packing_target_zero", [data, vx.Layer("Packing", "p", ["data"], ["p"], {0: 0})])
    # Gemm: the input times itself, constant operands (tagged weights),
    # constant and bottom C, tile overrides, transposed output, and sizes that
    # do not fit together.
    def matrix(rows, cols):
        return [(np.linspace(-1, 1, rows * cols).astype(np.float32), "float32")]

    add("gemm_self_product", [data, vx.Layer("Gemm", "g", ["data", "data"], ["g"],
                                             {0: 0.5, 3: 1, 14: 1})], shape=(2, 7, 5, 1, 1))
    add("gemm_constant_a", [data, vx.Layer("Gemm", "g", ["data"], ["g"],
                                           {3: 1, 4: 1, 7: 4, 9: 7}, matrix(4, 7))],
        shape=(2, 7, 16, 1, 1))
    add("gemm_constant_bc_small_tiles",
        [data, vx.Layer("Gemm", "g", ["data"], ["g"],
                        {1: 2.0, 5: 1, 6: 1, 8: 6, 9: 7, 10: 4, 14: 1, 11: 1, 20: 16, 21: 4,
                         22: 16}, matrix(7, 6) + matrix(1, 6))], shape=(2, 7, 16, 1, 1))
    add("gemm_bottom_c", two + [vx.Layer("Input", "c", [], ["c"]),
                                vx.Layer("Gemm", "g", ["a", "b", "c"], ["g"], {3: 1, 12: 4})],
        shape=(3, 7, 1, 1, 8))
    add("gemm_k_differs_from_constant", [data, vx.Layer("Gemm", "g", ["data"], ["g"],
                                                        {5: 1, 8: 3, 9: 6}, matrix(6, 3))],
        shape=(2, 7, 5, 1, 1))
    # UnaryOp: every operation in one chain (packed, unpacked, 4-D, and a
    # 1-D blob whose run ends in single values), and an op_type load_param
    # refuses.
    unary = [data] + [vx.Layer("UnaryOp", "u%d" % op, ["data" if op == 0 else "u%d" % (op - 1)],
                               ["u%d" % op], {0: op}) for op in range(20)]
    add("unary_op_chain", unary)
    add("unary_op_chain_unpacked", unary, packing=0)
    add("unary_op_chain_4d", unary, shape=(4, 7, 5, 3, 16))
    add("unary_op_chain_1d", unary, shape=(1, 31, 1, 1, 1))
    add("unary_op_bad_type", [data, vx.Layer("UnaryOp", "u", ["data"], ["u"], {0: 20})])
    # The shape and data-movement layers: one bottom split, cut, joined,
    # reshaped, cropped, repeated and ranked, and the damage their checks
    # catch.
    shape_chain = [data,
                   vx.Layer("Split", "split", ["data"], ["s1", "s2"]),
                   vx.Layer("Slice", "slice", ["s1"], ["a", "b"], {0: [4, -233], 1: 0}),
                   vx.Layer("Concat", "cat", ["b", "a", "s2"], ["cat"], {0: 0}),
                   vx.Layer("Reshape", "reshape", ["cat"], ["r"], {0: -1, 1: 7, 2: 8, 3: 1}),
                   vx.Layer("Crop", "crop", ["r"], ["c"], {2: 4, 5: 4, 3: -233, 4: -233}),
                   vx.Layer("Tile", "tile", ["c"], ["t"], {0: 1, 1: 2}),
                   vx.Layer("ArgMax", "argmax", ["t"], ["m"], {0: 1, 1: 3})]
    add("shape_chain", shape_chain)
    add("shape_chain_unpacked", shape_chain, packing=0)
    add("shape_chain_4d", shape_chain, shape=(4, 7, 5, 3, 8))
    add("slice_ends_concat_w", [data,
                                vx.Layer("Slice", "slice", ["data"], ["a", "b", "c"],
                                         {2: [2, -2], 1: -1}),
                                vx.Layer("Concat", "cat", ["c", "a", "b"], ["cat"], {0: -1}),
                                vx.Layer("Reshape", "reshape", ["cat"], ["r"],
                                         {0: 0, 1: -1, 11: 1, 2: 0})])
    table = (np.linspace(-1, 1, 20).astype(np.float32), "float32")
    add("embed_bias", [data, vx.Layer("Embed", "embed", ["data"], ["e"], {0: 4, 1: 5, 2: 1, 3: 20},
                                      [table] + ones(4))], shape=(2, 6, 3, 1, 1))
    add("embed_short_table", [data, vx.Layer("Embed", "embed", ["data"], ["e"],
                                             {0: 4, 1: 6, 3: 20}, [table])])
    add("slice_short_sizes", [data, vx.Layer("Slice", "slice", ["data"], ["a", "b", "c"],
                                             {0: [4, 4]})])
    add("reshape_two_inferred", [data, vx.Layer("Reshape", "r", ["data"], ["r"],
                                                {0: -1, 1: -1, 2: 0})])
    add("reshape_larger_header", [data, vx.Layer("Reshape", "r", ["data"], ["r"],
                                                 {0: 64, 1: 64, 2: 0})])
    add("tile_negative", [data, vx.Layer("Tile", "tile", ["data"], ["t"], {2: [1, -3, 2]})])
    add("argmax_k_past_end", [data, vx.Layer("ArgMax", "argmax", ["data"], ["m"], {1: 100000})])
    add("concat_extents_differ", [data,
                                  vx.Layer("Split", "split", ["data"], ["s1", "s2"]),
                                  vx.Layer("Crop", "crop", ["s1"], ["c"], {0: 1, 3: -233}),
                                  vx.Layer("Concat", "cat", ["c", "s2"], ["cat"], {0: 0})])
    # BinaryOp: every operation on two bottoms in one chain (packed,
    # unpacked, 4-D, and a 1-D blob whose runs end in single values), every
    # operation against a constant, and an op_type load_param refuses.
    binary = [data, vx.Layer("Split", "split", ["data"], ["x", "y"])]
    binary += [vx.Layer("BinaryOp", "b%d" % op, ["x" if op == 0 else "b%d" % (op - 1), "y"],
                        ["b%d" % op], {0: op}) for op in range(12)]
    add("binary_op_chain", binary)
    add("binary_op_chain_unpacked", binary, packing=0)
    add("binary_op_chain_4d", binary, shape=(4, 7, 5, 3, 16))
    add("binary_op_chain_1d", binary, shape=(1, 31, 1, 1, 1))
    scalar = [data] + [vx.Layer("BinaryOp", "s%d" % op, ["data" if op == 0 else "s%d" % (op - 1)],
                                ["s%d" % op], {0: op, 1: 1, 2: 1.5}) for op in range(12)]
    add("binary_op_scalar_chain", scalar)
    add("binary_op_scalar_chain_unpacked", scalar, packing=0)
    add("binary_op_bad_type", [data, vx.Layer("BinaryOp", "b", ["data"], ["b"], {0: 12, 1: 1})])
    # Padding and the shape layers: packed and unpacked padding in each mode
    # with per-channel fills, channel shuffles, axis moves and the
    # normalisations, and the parameters and weight counts they refuse.
    fills = [(np.linspace(-2, 2, 16).astype(np.float32), "raw")]
    pad_chain = [data,
                 vx.Layer("Padding", "pad", ["data"], ["p1"],
                          {0: 1, 1: 2, 2: 3, 3: 1, 7: 4, 8: 4, 6: 16}, fills),
                 vx.Layer("Padding", "reflect", ["p1"], ["p2"], {0: 1, 2: 2, 4: 2}),
                 vx.Layer("Clip", "clip", ["p2"], ["p3"], {0: -1.0, 1: 1.0}),
                 vx.Layer("ShuffleChannel", "shuffle", ["p3"], ["p4"], {0: 2}),
                 vx.Layer("Normalize", "norm", ["p4"], ["p5"], {3: 1, 1: 1},
                          [(np.ones(1, np.float32), "raw")]),
                 vx.Layer("InstanceNorm", "inorm", ["p5"], ["p6"], {0: 16},
                          [(np.ones(16, np.float32), "raw")] * 2),
                 vx.Layer("Permute", "perm", ["p6"], ["p7"], {0: 3}),
                 vx.Layer("Reorg", "reorg", ["p7"], ["p8"], {0: 2, 1: 1})]
    add("padding_shape_chain", pad_chain)
    add("padding_shape_chain_unpacked", pad_chain, packing=0)
    add("padding_4d_shuffle", [data,
                               vx.Layer("Padding", "pad", ["data"], ["p"], {0: 1, 7: 1, 8: 2}),
                               vx.Layer("ShuffleChannel", "sh", ["p"], ["s"], {0: 4, 1: 1}),
                               vx.Layer("Permute", "perm", ["s"], ["t"], {0: 23})],
        shape=(4, 7, 5, 3, 8))
    add("squeeze_expand", [data,
                           vx.Layer("ExpandDims", "ex", ["data"], ["e"], {3: [1]}),
                           vx.Layer("Squeeze", "sq", ["e"], ["s"], {3: [-3, 0]}),
                           vx.Layer("Squeeze", "sq2", ["s"], ["t"], {0: 1, 1: 1, 2: 1})],
        shape=(3, 1, 5, 1, 1))
    add("padding_shape_refusals", [data,
                                   vx.Layer("Padding", "pad", ["data"], ["p"],
                                            {2: 1, 7: 4, 6: 3},
                                            [(np.ones(3, np.float32), "raw")]),
                                   vx.Layer("ShuffleChannel", "sh", ["p"], ["s"], {0: 3}),
                                   vx.Layer("Normalize", "n", ["s"], ["n"], {3: 2},
                                            [(np.ones(2, np.float32), "raw")]),
                                   vx.Layer("Reorg", "r", ["n"], ["r"], {0: 9})])
    # 8-bit borders of fill values past the int range, packed (8 channels)
    # and unpacked, from pad_value and from the per-channel values.
    int8_fills = [data,
                  vx.Layer("Quantize", "quant", ["data"], ["q"], {0: 8}, scales8),
                  vx.Layer("Padding", "big", ["q"], ["p1"], {2: 1, 5: 3e9}),
                  vx.Layer("Padding", "infinite", ["p1"], ["p2"], {0: 1, 5: -np.inf}),
                  vx.Layer("Padding", "channels", ["p2"], ["p3"], {3: 1, 7: 1, 6: 10},
                           [(np.asarray([3e9, -3e9, np.inf, -np.inf, 1e30, 300, -1.5, 0, 2e9,
                                         -2e9], np.float32), "raw")])]
    add("padding_int8_fill_past_int", int8_fills)
    add("padding_int8_fill_past_int_unpacked", int8_fills, packing=0)
    add("padding_bad_mode", [data, vx.Layer("Padding", "pad", ["data"], ["p"], {2: 1, 4: 7})])
    add("reflect_too_wide", [data, vx.Layer("Padding", "pad", ["data"], ["p"], {2: 9, 4: 2})])
    # Pooling, Reduction, LRN, MVN, ROIPooling, SPP: packed and unpacked windows, global and adaptive
    # pooling, folds over axis sets, and the parameters they refuse.
    pooling = [data,
               vx.Layer("Pooling", "max3", ["data"], ["p1"], {0: 0, 1: 3, 2: 2, 3: 1}),
               vx.Layer("Pooling", "avg", ["p1"], ["p2"], {0: 1, 1: 2, 2: 1, 5: 2}),
               vx.Layer("Pooling", "max2", ["p2"], ["p3"], {0: 0, 1: 2, 2: 2, 5: 3}),
               vx.Layer("Pooling", "global", ["p3"], ["p4"], {0: 1, 4: 1})]
    add("pooling_chain", pooling)
    add("pooling_chain_unpacked", pooling, packing=0)
    add("pooling_adaptive", [data, vx.Layer("Pooling", "a", ["data"], ["a"],
                                            {0: 1, 7: 1, 8: 3, 18: 2})])
    add("pooling_window_too_large", [data, vx.Layer("Pooling", "p", ["data"], ["p"],
                                                    {1: 9, 5: 1})])
    add("pooling_stride_zero", [data, vx.Layer("Pooling", "p", ["data"], ["p"], {1: 2, 2: 0})])
    add("reduction_axes", [data, vx.Layer("Reduction", "r", ["data"], ["r"],
                                          {0: 10, 1: 0, 3: [0, -1], 4: 1, 5: 1})])
    add("reduction_all_4d", [data, vx.Layer("Reduction", "r", ["data"], ["r"], {0: 8})],
        shape=(4, 7, 5, 3, 8))
    add("lrn_mvn", [data, vx.Layer("LRN", "across", ["data"], ["l1"], {1: 3}),
                        vx.Layer("LRN", "within", ["l1"], ["l2"], {0: 1, 1: 2}),
                        vx.Layer("MVN", "mvn", ["l2"], ["m"], {0: 1, 1: 1})])
    add("lrn_window_zero", [data, vx.Layer("LRN", "l", ["data"], ["l"], {1: 0})])
    add("roi_pooling", two + [vx.Layer("ROIPooling", "r", ["a", "b"], ["r"],
                                       {0: 3, 1: 2, 2: 0.5})])
    add("roi_pooling_one_bottom", [data, vx.Layer("ROIPooling", "r", ["data"], ["r"],
                                                  {0: 2, 1: 2})])

    # Regions from a constant: corners that are not finite or pass an int
    # once scaled, an infinite scale, and a span past an int between corners
    # that fit one.
    def region(corners):
        return vx.Layer("MemoryData", "roi", [], ["roi"], {0: 4},
                        [(np.asarray(corners, np.float32), "raw")])

    for name, corners, scale in (("hostile_region", [np.nan, 0, 1e30, 2], 0.5),
                                 ("infinite_scale", [0, 0, 3, 3], np.inf),
                                 ("span_past_int", [-2147483520.0, 0, 2147483520.0, 3], 1.0)):
        add("roi_pooling_" + name, [data, region(corners),
                                    vx.Layer("ROIPooling", "r", ["data", "roi"], ["r"],
                                             {0: 3, 1: 2, 2: float(scale)})])
    for name, corners, scale in (("infinite_scale", [0, 0, 4, 4], np.inf),
                                 ("extent_overflows", [-3e38, 0, 3e38, 2], 1.0)):
        add("psroi_pooling_" + name, [data, region(corners),
                                      vx.Layer("PSROIPooling", "p", ["data", "roi"], ["p"],
                                               {0: 2, 1: 2, 2: float(scale), 3: 2})])
    add("spp", [data, vx.Layer("SPP", "s", ["data"], ["s"], {0: 1, 1: 3})])
    add("spp_levels_too_many", [data, vx.Layer("SPP", "s", ["data"], ["s"], {1: 40})])
    add("reduction_axis_outside", [data, vx.Layer("Reduction", "r", ["data"], ["r"],
                                                  {0: 0, 1: 0, 3: [3], 5: 1})])
    # Proposal: scores and deltas from one 36-channel input, the image info
    # from a constant; an input of too few channels, and no box kept.
    info = vx.Layer("MemoryData", "info", [], ["info"], {0: 3},
                    [(np.asarray([100.0, 120.0, 1.0], np.float32), "raw")])
    add("proposal", [data, info,
                     vx.Layer("Proposal", "p", ["data", "data", "info"], ["boxes", "scores"],
                              {0: 8, 2: 50, 3: 10, 4: 0.5, 5: 2})], shape=(3, 7, 5, 1, 36))
    add("proposal_few_channels", [data, info,
                                  vx.Layer("Proposal", "p", ["data", "data", "info"], ["boxes"])])
    add("proposal_post_limit_0", [data, info,
                                  vx.Layer("Proposal", "p", ["data", "data", "info"], ["boxes"],
                                           {3: 0})], shape=(3, 4, 3, 1, 36), packing=0)
    # Softmax along several axes and TanH, packed and not; RNN and LSTM over
    # 7-wide rows (with a projection, both directions), and the parameters
    # and weights they refuse.
    softmax_chain = [data,
                     vx.Layer("Softmax", "sm0", ["data"], ["s0"], {0: 0}),
                     vx.Layer("TanH", "tanh", ["s0"], ["t"]),
                     vx.Layer("Softmax", "sm1", ["t"], ["s1"], {0: -2, 1: 1}),
                     vx.Layer("Softmax", "sm2", ["s1"], ["s2"], {0: 2, 1: 1})]
    add("softmax_tanh_chain", softmax_chain)
    add("softmax_tanh_chain_unpacked", softmax_chain, packing=0)
    add("softmax_old_axis", [data, vx.Layer("Softmax", "sm", ["data"], ["s"], {0: 1})])
    seq = vx.Layer("Input", "in", [], ["data"], {0: 7, 1: 5})
    rand = lambda *shape: [(np.random.default_rng(sum(shape)).standard_normal(shape).astype(
        np.float32) * 0.4, "float32")]
    add("rnn_both_ways", [seq, vx.Layer("RNN", "rnn", ["data"], ["r"], {0: 4, 1: 56, 2: 2},
                                        rand(2, 4, 7) + rand(2, 1, 4) + rand(2, 4, 4))],
        shape=(2, 7, 5, 1, 1))
    add("rnn_bad_weight_count", [seq, vx.Layer("RNN", "rnn", ["data"], ["r"], {0: 4, 1: 57},
                                               rand(1, 4, 7) + rand(1, 1, 4) + rand(1, 4, 4))],
        shape=(2, 7, 5, 1, 1))
    add("lstm_projection_both_ways",
        [seq, vx.Layer("LSTM", "lstm", ["data"], ["l"], {0: 3, 1: 2 * 20 * 7, 2: 2, 3: 5},
                       rand(2, 20, 7) + rand(2, 4, 5) + rand(2, 20, 3) + rand(2, 3, 5))],
        shape=(2, 7, 5, 1, 1))
    add("lstm_wrong_width", [seq, vx.Layer("LSTM", "lstm", ["data"], ["l"], {0: 4, 1: 16 * 6},
                                           rand(1, 16, 6) + rand(1, 4, 4) + rand(1, 16, 4))],
        shape=(2, 7, 5, 1, 1))
    add("lstm_mode_3", [seq, vx.Layer("LSTM", "lstm", ["data"], ["l"], {0: 4, 1: 16 * 7, 2: 3},
                                      rand(1, 16, 7) + rand(1, 4, 4) + rand(1, 16, 4))],
        shape=(2, 7, 5, 1, 1))
    # InnerProduct: a 3-D input flattened (fp32 and half weights), a batch of
    # rows, int8 weights quantised at load and stored as int8, and a model
    # whose input is not K long.
    def fc(name, n, k, params, weights, shape, int8_weights=None):
        p = {0: n, 1: 1, 2: n * k}
        p.update(params)
        arrays = weights + [(np.linspace(-0.5, 0.5, n).astype(np.float32), "raw")]
        if 8 in p:
            arrays += [(np.full(n, 50.0, np.float32), "raw"), (np.ones(1, np.float32) * 20, "raw")]
        add(name, [data, vx.Layer("InnerProduct", "fc", ["data"], ["fc"], p, arrays)], shape=shape)

    def fc_weights(n, k, form="float32"):
        return [(np.linspace(-1, 1, n * k).astype(np.float32), form)]


    fc("inner_product_3d_relu", 8, 7 * 5 * 8, {9: 1}, fc_weights(8, 7 * 5 * 8),
           (3, 7, 5, 1, 8))
    fc("inner_product_half_weights_clip", 12, 7 * 5 * 8, {9: 3, 10: [-0.5, 0.5]},
           fc_weights(12, 7 * 5 * 8, "float16"), (3, 7, 5, 1, 8))
    fc("inner_product_batch_rows", 16, 7, {9: 5}, fc_weights(16, 7), (2, 7, 8, 1, 1))
    fc("inner_product_int8_quantised", 16, 7, {8: 1, 9: 4}, fc_weights(16, 7),
           (2, 7, 8, 1, 1))
    fc("inner_product_int8_stored", 8, 35, {8: 1, 9: 6, 10: [0.2, 0.5]},
           [(np.arange(8 * 35) % 255 - 127, "int8")], (2, 7, 5, 1, 1))
    fc("inner_product_input_not_k", 4, 6, {}, fc_weights(4, 6), (3, 7, 5, 1, 8))
    # The 1-D convolution family and MatMul: a chain over a 16-channel
    # sequence (packed and not), and the weights, groups and shapes they
    # refuse.
    def conv_weights(n):
        return [(np.linspace(-1, 1, n).astype(np.float32), "float32")]

    def conv_bias(n):
        return [(np.linspace(-0.5, 0.5, n).astype(np.float32), "raw")]

    conv_chain = [data,
                  vx.Layer("Convolution1D", "conv", ["data"], ["c1"],
                           {0: 12, 1: 3, 4: 1, 5: 1, 6: 12 * 16 * 3, 9: 4},
                           conv_weights(12 * 16 * 3) + conv_bias(12)),
                  vx.Layer("ConvolutionDepthWise1D", "dw", ["c1"], ["c2"],
                           {0: 12, 1: 3, 2: 2, 4: -233, 5: 1, 6: 36, 7: 12, 9: 5},
                           conv_weights(36) + conv_bias(12)),
                  vx.Layer("Deconvolution1D", "deconv", ["c2"], ["c3"],
                           {0: 8, 1: 2, 3: 2, 18: 1, 6: 8 * 12 * 2}, conv_weights(8 * 12 * 2)),
                  vx.Layer("DeconvolutionDepthWise1D", "ddw", ["c3"], ["c4"],
                           {0: 8, 1: 3, 3: 1, 4: -234, 20: 12, 6: 8 * 2 * 3, 7: 4, 5: 1, 9: 1},
                           conv_weights(8 * 2 * 3) + conv_bias(8)),
                  vx.Layer("Pooling1D", "pool", ["c4"], ["c5"], {0: 1, 1: 2, 2: 2, 5: 0})]
    add("conv1d_chain", conv_chain, shape=(2, 7, 16, 1, 1))
    add("conv1d_chain_unpacked", conv_chain, shape=(2, 7, 16, 1, 1), packing=0)
    add("conv1d_weights_for_other_input",
        [data, vx.Layer("Convolution1D", "conv", ["data"], ["c"], {0: 4, 1: 3, 6: 4 * 8 * 3},
                        conv_weights(4 * 8 * 3))], shape=(2, 7, 16, 1, 1))
    add("conv1d_shorter_than_kernel",
        [data, vx.Layer("Convolution1D", "conv", ["data"], ["c"], {0: 8, 1: 5, 2: 3,
                                                                    6: 8 * 16 * 5},
                        conv_weights(8 * 16 * 5))], shape=(2, 7, 16, 1, 1))
    add("depthwise1d_group_does_not_divide",
        [data, vx.Layer("ConvolutionDepthWise1D", "dw", ["data"], ["c"],
                        {0: 6, 1: 3, 6: 6 * 5 * 3, 7: 3}, conv_weights(6 * 5 * 3))],
        shape=(2, 7, 16, 1, 1))
    add("deconv1d_output_w_above_full",
        [data, vx.Layer("Deconvolution1D", "d", ["data"], ["c"],
                        {0: 4, 1: 3, 4: -233, 20: 40, 6: 4 * 16 * 3},
                        conv_weights(4 * 16 * 3))], shape=(2, 7, 16, 1, 1))
    add("pooling1d_adaptive_avg",
        [data, vx.Layer("Pooling1D", "p", ["data"], ["p"], {0: 1, 7: 1, 8: 5})],
        shape=(2, 13, 16, 1, 1))
    add("matmul_transposed_b", two + [vx.Layer("MatMul", "mm", ["a", "b"], ["m"], {0: 1})],
        shape=(2, 7, 5, 1, 1))
    add("matmul_broadcast_3d", two + [vx.Layer("MatMul", "mm", ["a", "b"], ["m"], {0: 1})],
        shape=(3, 7, 5, 1, 8))
    add("matmul_contraction_differs",
        two + [vx.Layer("MatMul", "mm", ["a", "b"], ["m"], {0: 0})], shape=(2, 7, 5, 1, 1))
    # The 3-D family on a 4-D volume, and Einsum on two inputs.
    volume = [data,
              vx.Layer("Convolution3D", "c3", ["data"], ["v1"],
                       {0: 4, 1: 3, 4: -233, 5: 1, 6: 4 * 8 * 27, 9: 1},
                       conv_weights(4 * 8 * 27) + conv_bias(4)),
              vx.Layer("ConvolutionDepthWise3D", "dw3", ["v1"], ["v2"],
                       {0: 4, 1: 2, 6: 4 * 8, 7: 4, 9: 4}, conv_weights(4 * 8)),
              vx.Layer("Deconvolution3D", "d3", ["v2"], ["v3"],
                       {0: 2, 1: 2, 3: 2, 4: 1, 6: 2 * 4 * 8}, conv_weights(2 * 4 * 8)),
              vx.Layer("DeconvolutionDepthWise3D", "dd3", ["v3"], ["v4"],
                       {0: 2, 1: 2, 4: -234, 25: 3, 6: 2 * 8, 7: 2}, conv_weights(2 * 8)),
              vx.Layer("Pooling3D", "p3", ["v4"], ["v5"], {0: 1, 1: 2, 2: 2, 5: 0})]
    add("conv3d_chain", volume, shape=(4, 5, 4, 3, 8))
    add("conv3d_weights_for_other_input",
        [data, vx.Layer("Convolution3D", "c3", ["data"], ["v"], {0: 2, 1: 2, 6: 2 * 3 * 8},
                        conv_weights(2 * 3 * 8))], shape=(4, 5, 4, 3, 8))
    add("deconv3d_requested_above_full",
        [data, vx.Layer("Deconvolution3D", "d3", ["data"], ["v"],
                        {0: 2, 1: 2, 4: -233, 25: 40, 6: 2 * 8 * 8}, conv_weights(2 * 8 * 8))],
        shape=(4, 5, 4, 3, 8))
    add("pooling3d_adaptive",
        [data, vx.Layer("Pooling3D", "p3", ["data"], ["v"], {0: 0, 7: 1, 8: 2, 18: -233})],
        shape=(4, 5, 4, 3, 8))
    add("einsum_matrix_product",
        two + [vx.Layer("Einsum", "e", ["a", "b"], ["e"], {0: [ord(c) for c in "ik,jk->ij"]})],
        shape=(2, 7, 5, 1, 1))
    add("einsum_extents_differ",
        two + [vx.Layer("Einsum", "e", ["a", "b"], ["e"], {0: [ord(c) for c in "ik,kj->ij"]})],
        shape=(2, 7, 5, 1, 1))
    # Requantize, Cast and the activations HardSigmoid, HardSwish, SELU,
    # Mish and Swish: a chain packed, unpacked and 4-D, and parameters that
    # cross the thresholds.
    activations = [data,
                   vx.Layer("HardSigmoid", "hsig", ["data"], ["a1"], {0: 0.25, 1: 0.5}),
                   vx.Layer("HardSwish", "hswish", ["a1"], ["a2"]),
                   vx.Layer("SELU", "selu", ["a2"], ["a3"], {0: 1.5, 1: 2.0}),
                   vx.Layer("Mish", "mish", ["a3"], ["a4"]),
                   vx.Layer("Swish", "swish", ["a4"], ["a5"])]
    add("activation_chain", activations)
    add("activation_chain_unpacked", activations, packing=0)
    add("activation_chain_4d", activations, shape=(4, 7, 5, 3, 8))
    # Requantize reads the input's floats as int32 values.
    scales8 = [(np.linspace(0.001, 0.01, 8).astype(np.float32), "raw")]
    for kind, extra in ((0, {}), (5, {}), (6, {4: [0.2, 0.5]}), (4, {})):
        add("requantize_activation%d" % kind,
            [data, vx.Layer("Requantize", "rq", ["data"], ["q"],
                            {0: 8, 1: 1, 2: 8, 3: kind, **extra},
                            scales8 + [(np.ones(1, np.float32), "raw")] + scales8)])
    add("requantize_16_channels_1d", [data, vx.Layer("Requantize", "rq", ["data"], ["q"],
                                                     {0: 1, 1: 1},
                                                     [(np.ones(1, np.float32), "raw")] * 2)],
        shape=(3, 5, 3, 1, 16))
    add("requantize_short_scales", [data, vx.Layer("Requantize", "rq", ["data"], ["q"],
                                                   {0: 5, 1: 1}, scales8[:1] * 2)])
    add("requantize_clip_one_bound", [data, vx.Layer("Requantize", "rq", ["data"], ["q"],
                                                     {3: 3, 4: [1.0]}, scales8[:1] * 2)])
    # Cast: both half formats there and back, packed and not, and a pair
    # without a conversion.
    casts = [data, vx.Layer("Cast", "h", ["data"], ["h"], {0: 1, 1: 2}),
             vx.Layer("Cast", "f", ["h"], ["f"], {0: 2, 1: 1}),
             vx.Layer("Cast", "b", ["f"], ["b"], {0: 1, 1: 4}),
             vx.Layer("Cast", "g", ["b"], ["g"], {0: 4, 1: 1})]
    add("cast_chain", casts)
    add("cast_chain_unpacked", casts, packing=0)
    add("cast_no_conversion", [data, vx.Layer("Cast", "c", ["data"], ["c"], {0: 2, 1: 4})])
    add("hard_swish_crossed", [data, vx.Layer("HardSwish", "h", ["data"], ["h"],
                                              {0: -0.25, 1: 0.5}),
                               vx.Layer("HardSigmoid", "s", ["h"], ["s"], {0: 0.0})])
    # LayerNorm, GroupNorm, GELU, Softplus, GRU and MultiHeadAttention: the
    # normalisations and activations in a chain (packed and not, rows and
    # planes), the recurrent unit both ways and with int8 weights, attention
    # over one, two and three inputs, and the parameters and shapes they
    # refuse.
    lin = lambda n, form="raw": [(np.linspace(-1, 1, n).astype(np.float32) + 1.5, form)]
    norm_chain = [data,
                  vx.Layer("LayerNorm", "ln", ["data"], ["n1"], {0: 7}, lin(7) * 2),
                  vx.Layer("GELU", "g1", ["n1"], ["n2"], {0: 1}),
                  vx.Layer("GroupNorm", "gn", ["n2"], ["n3"], {0: 4, 1: 8}, lin(8) * 2),
                  vx.Layer("Softplus", "sp", ["n3"], ["n4"]),
                  vx.Layer("LayerNorm", "ln2", ["n4"], ["n5"], {0: 35, 2: 0}),
                  vx.Layer("GELU", "g2", ["n5"], ["n6"])]
    add("norm_gelu_softplus_chain", norm_chain)
    add("norm_gelu_softplus_chain_unpacked", norm_chain, packing=0)
    add("norm_gelu_softplus_chain_1d", norm_chain, shape=(1, 7, 1, 1, 1))
    add("layer_norm_longer_than_norm_size", [data, vx.Layer("LayerNorm", "ln", ["data"], ["n"],
                                                            {0: 5}, lin(5) * 2)])
    add("group_norm_more_channels_than_blob",
        [data, vx.Layer("GroupNorm", "gn", ["data"], ["n"], {0: 2, 1: 16}, lin(16) * 2)])
    add("group_norm_no_groups", [data, vx.Layer("GroupNorm", "gn", ["data"], ["n"],
                                                {0: 0, 1: 8, 3: 0})])
    gru = lambda name, params, weights: add(
        name, [seq, vx.Layer("GRU", "gru", ["data"], ["r"], params, weights)],
        shape=(2, 7, 5, 1, 1))
    gru("gru_both_ways", {0: 4, 1: 2 * 12 * 7, 2: 2},
        rand(2, 12, 7) + rand(2, 4, 4) + rand(2, 12, 4))
    gru("gru_int8_weights", {0: 4, 1: 12 * 7, 2: 1, 8: 1},
        [(np.arange(84) % 255 - 127, "int8"), rand(1, 4, 4)[0],
         (np.arange(48) % 255 - 127, "int8"), (np.full(12, 100.0, np.float32), "raw"),
         (np.full(12, 80.0, np.float32), "raw")])
    gru("gru_int8_short_scales", {0: 4, 1: 12 * 7, 8: 1},
        [(np.arange(84) % 255 - 127, "int8"), rand(1, 4, 4)[0],
         (np.arange(48) % 255 - 127, "int8"), (np.full(5, 100.0, np.float32), "raw")])
    gru("gru_direction_3", {0: 4, 1: 12 * 7, 2: 3}, rand(1, 12, 7) + rand(1, 4, 4) +
        rand(1, 12, 4))
    gru("gru_wrong_width", {0: 4, 1: 12 * 6}, rand(1, 12, 6) + rand(1, 4, 4) + rand(1, 12, 4))

    def attention(e, k, v):
        r = np.random.default_rng(e * 100 + k)
        arrays = []
        for rows, cols in ((e, e), (e, k), (e, v), (e, e)):
            arrays += [((r.standard_normal((rows, cols)) * 0.3).astype(np.float32), "float32"),
                       ((r.standard_normal(e) * 0.1).astype(np.float32), "raw")]
        # The file's order: query, key, value, output.
        return arrays

    three = two + [vx.Layer("Input", "m", [], ["m"])]
    add("attention_self", [seq, vx.Layer("MultiHeadAttention", "mha", ["data"], ["o"],
                                         {0: 6, 1: 2, 2: 36}, attention(6, 6, 6))],
        shape=(2, 7, 5, 1, 1))
    add("attention_key_value", two + [vx.Layer("MultiHeadAttention", "mha", ["a", "b"], ["o"],
                                               {0: 8, 1: 4, 2: 64}, attention(8, 8, 8))],
        shape=(2, 8, 16, 1, 1))
    add("attention_masked", three + [vx.Layer("MultiHeadAttention", "mha", ["a", "b", "m"],
                                              ["o"], {0: 8, 1: 2, 2: 64, 5: 1},
                                              attention(8, 8, 8))],
        shape=(2, 8, 8, 1, 1))
    add("attention_narrow_query", two + [vx.Layer("MultiHeadAttention", "mha", ["a", "b"], ["o"],
                                                  {0: 8, 1: 2, 2: 64, 3: 7, 4: 7},
                                                  attention(8, 7, 7))],
        shape=(2, 7, 5, 1, 1))
    add("attention_bad_heads", [seq, vx.Layer("MultiHeadAttention", "mha", ["data"], ["o"],
                                              {0: 7, 1: 2, 2: 49}, attention(7, 7, 7))],
        shape=(2, 7, 5, 1, 1))

    # Detection heads, region pooling and the structural layers: the region
    # and grid blobs are the input itself (its values of both signs, zeros
    # and 1e30), packed and not, with the parameters and shapes they refuse.
    three = two + [vx.Layer("Input", "c", [], ["c"])]
    structural = [data,
                  vx.Layer("PixelShuffle", "ps", ["data"], ["p"], {0: 2, 1: 1}),
                  vx.Layer("DeepCopy", "copy", ["p"], ["d"]),
                  vx.Layer("Noop", "noop", ["d"], ["n"]),
                  vx.Layer("StatisticsPooling", "stats", ["n"], ["s"], {0: 1})]
    add("structural_chain", structural)
    add("structural_chain_4d", structural, shape=(4, 7, 5, 3, 8), packing=0)
    add("pixel_shuffle_factor_zero", [data, vx.Layer("PixelShuffle", "ps", ["data"], ["p"],
                                                     {0: 0})])
    add("pixel_shuffle_factor_huge", [data, vx.Layer("PixelShuffle", "ps", ["data"], ["p"],
                                                     {0: 70000})])
    for mode in (0, 1):
        add("roi_align_mode%d" % mode, two + [vx.Layer("ROIAlign", "r", ["a", "b"], ["r"],
                                                        {0: 3, 1: 2, 2: 0.5, 3: 2, 4: 1,
                                                         5: mode})])
    add("roi_align_adaptive_whole", two + [vx.Layer("ROIAlign", "r", ["a", "b"], ["r"],
                                                    {0: 2, 1: 2, 5: 1})], shape=(1, 5, 1, 1, 1))
    add("roi_align_bad_mode", two + [vx.Layer("ROIAlign", "r", ["a", "b"], ["r"],
                                              {0: 2, 1: 2, 5: 2})])
    add("roi_align_one_bottom", [data, vx.Layer("ROIAlign", "r", ["data"], ["r"], {0: 2, 1: 2})])
    add("psroi_pooling", two + [vx.Layer("PSROIPooling", "p", ["a", "b"], ["p"],
                                         {0: 2, 1: 2, 2: 1.0, 3: 2})])
    add("psroi_pooling_channels_differ", two + [vx.Layer("PSROIPooling", "p", ["a", "b"], ["p"],
                                                         {0: 3, 1: 2, 3: 2})])
    add("prior_box_image", two + [vx.Layer("PriorBox", "pb", ["a", "b"], ["p"],
                                           {0: [30.0, 60.0], 1: [60.0, 90.0], 2: [2.0, 3.0],
                                            7: 1, 8: 1, 9: -233, 10: -233, 13: 0.5, 14: 1})])
    add("prior_box_normalised", [data, vx.Layer("PriorBox", "pb", ["data"], ["p"],
                                                {0: [0.2, 0.4], 2: [1.0, 2.0, 0.5], 9: -233,
                                                 10: -233})])
    add("prior_box_upper_mismatch", [data, vx.Layer("PriorBox", "pb", ["data"], ["p"],
                                                    {0: [30.0, 60.0], 1: [60.0], 9: 300,
                                                     10: 300})])
    prior = vx.Layer("PriorBox", "pb", ["c"], ["anchors"],
                     {0: [2.0], 2: [2.0], 9: 8, 10: 8, 13: 0.5})
    add("detection_output", three + [prior,
                                      vx.Layer("DetectionOutput", "det", ["a", "b", "anchors"],
                                               ["det"], {0: 2, 4: 0.1})], shape=(1, 8, 1, 1, 1))
    add("detection_output_class_major", three + [
        vx.Layer("DetectionOutput", "det", ["a", "b", "c"], ["det"], {0: -233, 4: 0.0})])
    add("detection_output_negative_keep", three + [
        vx.Layer("DetectionOutput", "det", ["a", "b", "c"], ["det"], {0: 3, 3: -1})])
    add("yolo_detection_output", [data, vx.Layer("YoloDetectionOutput", "yolo", ["data"], ["y"],
                                                 {0: 3, 1: 1, 2: 0.0, 4: [1.5, 2.5]})])
    add("yolo_short_anchor_sizes", [data, vx.Layer("YoloDetectionOutput", "y", ["data"], ["y"],
                                                   {0: 3, 1: 1, 4: [1.5]})])
    add("yolov3_two_heads", two + [vx.Layer("Yolov3DetectionOutput", "y", ["a", "b"], ["y"],
                                            {0: 3, 1: 1, 2: 0.0, 4: [10.0, 13.0, 16.0, 30.0],
                                             5: [0.0, 1.0], 6: [32.0, 16.0]})])
    add("yolov3_anchor_outside", [data, vx.Layer("Yolov3DetectionOutput", "y", ["data"], ["y"],
                                                 {0: 3, 1: 1, 4: [10.0, 13.0], 5: [4.0],
                                                  6: [32.0]})])

    # Interp: each resize type from scales, from explicit sizes and from a
    # second blob, packed and unpacked, 1-D and 2-D blobs, and the parameters
    # and inputs it refuses.
    interp = lambda name, params, bottoms=("data",): vx.Layer("Interp", name, list(bottoms), ["r"],
                                                               params)
    add("interp_nearest_scales", [data, interp("i", {0: 1, 1: 2.0, 2: 1.5})])
    add("interp_bilinear_sizes", [data, interp("i", {0: 2, 3: 9, 4: 13})])
    add("interp_bicubic_align_unpacked", [data, interp("i", {0: 3, 3: 3, 4: 1, 6: 1})], packing=0)
    add("interp_bicubic_small_rows", [data, interp("i", {0: 3, 3: 11, 4: 4})], shape=(3, 2, 1, 1, 16))
    add("interp_bilinear_2d", [data, interp("i", {0: 2, 4: 11})], shape=(2, 5, 16, 1, 1))
    add("interp_broadcast_1d", [data, interp("i", {0: 1, 1: 2.0, 2: 3.0})], shape=(1, 24, 1, 1, 1))
    add("interp_dynamic", two + [interp("i", {0: 2, 5: 1}, ("a", "b"))])
    add("interp_dynamic_one_bottom", [data, interp("i", {0: 3, 5: 1})])
    add("interp_type_zero", [data, interp("i", {0: 0, 3: 4, 4: 4})])
    add("interp_bad_type", [data, interp("i", {0: 7})])
    add("interp_negative_scale", [data, interp("i", {0: 2, 1: -2.0, 2: 2.0})])
    add("interp_4d", [data, interp("i", {0: 2, 3: 6, 4: 6})], shape=(4, 7, 5, 3, 8))
    # The last small layer types: element-wise chains in 3 and 4 dims,
    # halving, region writes, diagonals and the window layers, with the
    # offsets, axes and shapes their checks refuse.
    last = [data,
            vx.Layer("Erf", "erf", ["data"], ["e"]),
            vx.Layer("CELU", "celu", ["e"], ["c1"], {0: 0.5}),
            vx.Layer("Shrink", "shrink", ["c1"], ["s"], {0: 0.5, 1: 0.25}),
            vx.Layer("GLU", "glu", ["s"], ["g"], {0: -1}),
            vx.Layer("CumulativeSum", "cumsum", ["g"], ["cs"], {0: 1})]
    add("last_layers_chain", last)
    add("last_layers_chain_4d", last, shape=(4, 7, 5, 3, 8), packing=0)
    add("last_layers_chain_1d", last, shape=(1, 29, 1, 1, 1))
    add("glu_axis_out_of_range", [data, vx.Layer("GLU", "glu", ["data"], ["g"], {0: 5})])
    half = vx.Layer("GLU", "half", ["b"], ["h"], {0: 0})
    add("copy_to_offsets", two + [half, vx.Layer("CopyTo", "copy", ["a", "h"], ["o"],
                                                 {0: 1, 1: 0, 2: 2})])
    add("copy_to_starts", two + [half, vx.Layer("CopyTo", "copy", ["a", "h"], ["o"],
                                                {9: [-4, -233, 0], 11: [0, -2, 2]})])
    add("copy_to_outside", two + [half, vx.Layer("CopyTo", "copy", ["a", "h"], ["o"],
                                                 {0: 60, 2: -1})])
    add("copy_to_short_starts", two + [half, vx.Layer("CopyTo", "copy", ["a", "h"], ["o"],
                                                      {9: [1], 11: [0, 1, 2]})])
    add("diag_vector", [data, vx.Layer("Diag", "diag", ["data"], ["d"], {0: -3})],
        shape=(1, 13, 1, 1, 1))
    add("diag_matrix", [data, vx.Layer("Diag", "diag", ["data"], ["d"], {0: 2})],
        shape=(2, 7, 5, 1, 1))
    add("diag_huge_offset", [data, vx.Layer("Diag", "diag", ["data"], ["d"], {0: 2000000000})],
        shape=(1, 13, 1, 1, 1))
    windows = [data,
               vx.Layer("Unfold", "unfold", ["data"], ["u"], {1: 2, 4: -233}),
               vx.Layer("Fold", "fold", ["u"], ["f"], {1: 2, 4: 0, 15: 1, 14: 0, 16: 1,
                                                       20: 7, 21: 5})]
    add("unfold_fold", windows)
    add("unfold_explicit_pads", [data, vx.Layer("Unfold", "unfold", ["data"], ["u"],
                                                {1: 3, 11: 2, 3: 2, 4: 1, 15: -1, 18: 0.5})])
    add("unfold_kernel_past_image", [data, vx.Layer("Unfold", "unfold", ["data"], ["u"],
                                                    {1: 40})])
    add("unfold_kernel_negative", [data, vx.Layer("Unfold", "unfold", ["data"], ["u"], {1: -2})])
    add("fold_width_mismatch", [data, vx.Layer("Fold", "fold", ["data"], ["f"],
                                               {1: 2, 20: 3})], shape=(2, 7, 8, 1, 1))
    add("fold_kernel_zero", [data, vx.Layer("Fold", "fold", ["data"], ["f"], {1: 0, 20: 3})],
        shape=(2, 4, 4, 1, 1))
    add("fold_mixed_pads", [data, vx.Layer("Fold", "fold", ["data"], ["f"],
                                           {1: 2, 4: 2, 15: -1, 14: 0, 16: 0, 20: 3, 21: 3})],
        shape=(2, 6, 4, 1, 1))
    # GridSample: the grid is the input itself (both signs, zeros, 1e30),
    # shaped to fit each layout, and one that does not.
    for sample in (1, 2, 3):
        for padding in (1, 2, 3):
            add("grid_sample_%d_%d" % (sample, padding),
                two + [vx.Layer("GridSample", "gs", ["a", "b"], ["o"],
                                {0: sample, 1: padding, 2: sample % 2})],
                shape=(3, 2, 5, 1, 4), packing=padding % 2)
    add("grid_sample_planar", two + [vx.Layer("GridSample", "gs", ["a", "b"], ["o"],
                                              {0: 3, 1: 3, 3: 1})], shape=(3, 7, 5, 1, 2))
    add("grid_sample_volume", two + [vx.Layer("GridSample", "gs", ["a", "b"], ["o"],
                                              {0: 1, 1: 3, 2: 1})], shape=(4, 3, 5, 2, 3))
    add("grid_sample_volume_bicubic", two + [vx.Layer("GridSample", "gs", ["a", "b"], ["o"],
                                                      {0: 3})], shape=(4, 3, 5, 2, 3))
    add("grid_sample_grid_misfit", two + [vx.Layer("GridSample", "gs", ["a", "b"], ["o"])])

    # DeformableConv2D: offsets and mask made from the input by 1x1
    # convolutions (its 1e30 values make them huge or infinite), the mask
    # through Log (NaN for negative sums); both paths, packed and not, a
    # mask that does not fit and weights for another input.
    def deformable(name, kernel, c_out, params=None, mask=True, mask_channels=None,
                   weight_count=None, packing=1):
        maxk = kernel * kernel

        def pointwise(layer_name, bottom, top, c_out_1x1):
            n = 8 * c_out_1x1
            return vx.Layer("Convolution", layer_name, [bottom], [top],
                            {0: c_out_1x1, 1: 1, 5: 1, 6: n},
                            [(np.linspace(-0.7, 0.9, n).astype(np.float32), "float32"),
                             (np.linspace(-2, 2, c_out_1x1).astype(np.float32), "raw")])

        n = c_out * 8 * maxk
        p = {0: c_out, 1: kernel, 4: kernel // 2, 5: 1, 6: n if weight_count is None else
             weight_count, 9: 1}
        p.update(params or {})
        layers = [data, vx.Layer("Split", "split", ["data"], ["x", "s1", "s2"]),
                  pointwise("off", "s1", "off", 2 * maxk)]
        bottoms = ["x", "off"]
        if mask:
            layers += [pointwise("m0", "s2", "m0", mask_channels or maxk),
                       vx.Layer("Log", "log", ["m0"], ["m"], {0: 10.0})]
            bottoms.append("m")
        else:
            layers.append(vx.Layer("Sigmoid", "unused", ["s2"], ["unused"]))
        layers.append(vx.Layer("DeformableConv2D", "dcn", bottoms, ["y"], p,
                               [(np.linspace(-1, 1, n).astype(np.float32), "float32"),
                                (np.linspace(-0.5, 0.5, c_out).astype(np.float32), "raw")]))
        add(name, layers, packing=packing)

    deformable("deformable_3x3_masked", 3, 16)
    deformable("deformable_3x3_direct_unmasked", 3, 12, {31: 32}, mask=False)
    deformable("deformable_2x2_packed_offsets", 2, 8, {2: 2, 3: 2})
    deformable("deformable_unpacked", 3, 5, packing=0)
    deformable("deformable_mask_misfit", 3, 8, mask_channels=4)
    deformable("deformable_weights_for_other_input", 3, 8, weight_count=8 * 7 * 9)

    # Convolution: each path of the baseline class (packed 3x3 from 1 to 4
    # packs, the general packed kernel, the gemm path, the sub-image dilated
    # path unpacked), SAME pads, int8 weights, a 1-D input with a 1x1 kernel,
    # and a model whose weight count does not fit its shape.
    def conv(name, c_in, c_out, params, shape=(3, 7, 5, 1, 8), packing=1, int8=False,
             form="float32", input_scale=30.0):
        k = params.get(1, 3) * params.get(11, params.get(1, 3))
        p = {0: c_out, 1: 3, 5: 1, 6: c_out * c_in * k}
        p.update(params)
        arrays = [(np.linspace(-1, 1, c_out * c_in * k).astype(np.float32), form),
                  (np.linspace(-0.5, 0.5, c_out).astype(np.float32), "raw")]
        if int8:
            arrays += [(np.full(c_out, 60.0, np.float32), "raw"),
                       (np.ones(1, np.float32) * input_scale, "raw")]
            if p.get(8, 0) >= 101:
                arrays.append((np.ones(1, np.float32) * 10, "raw"))
        add(name, [data, vx.Layer("Convolution", "conv", ["data"], ["conv"], p, arrays)],
            shape=shape, packing=packing)

    conv("convolution_3x3_pack1to4", 3, 8, {4: 1, 9: 1}, shape=(3, 7, 5, 1, 3))
    conv("convolution_packed_5x3_s2", 8, 6, {1: 5, 11: 3, 3: 2, 4: 2, 9: 3, 10: [-0.5, 0.5]})
    conv("convolution_gemm_many_channels", 8, 20, {4: 1, 2: 2, 14: 2, 9: 4})
    conv("convolution_1x1_s2", 8, 12, {1: 1, 3: 2})
    conv("convolution_dilated_unpacked", 8, 4, {2: 2, 4: -233}, packing=0)
    conv("convolution_same_start_half_weights", 8, 4, {3: 2, 4: -234, 18: 0.5}, form="float16")
    conv("convolution_int8_requantised", 8, 4, {4: 1, 8: 101, 9: 1}, int8=True)
    conv("convolution_1d_1x1", 8, 4, {1: 1}, shape=(1, 8, 1, 1, 1))
    conv("convolution_bad_weight_count", 8, 4, {6: 100})
    # int8 Convolution: the Winograd kinds, im2col-gemm and packed direct
    # sums (weights quantised at load or stored), int8 and fp32 outputs, and
    # an input scale of 0.
    conv("convolution_int8_winograd", 8, 12, {4: 1, 8: 1, 9: 1}, int8=True)
    conv("convolution_int8_winograd_wide", 16, 8, {4: 1, 8: 101}, int8=True,
         shape=(3, 9, 6, 1, 16))
    conv("convolution_int8_gemm_5x5_s2", 8, 20, {1: 5, 3: 2, 4: 2, 8: 1, 9: 5}, int8=True)
    conv("convolution_int8_packed_2x3_dilated", 8, 6, {1: 2, 11: 3, 2: 2, 8: 101}, int8=True,
         form="int8")
    conv("convolution_int8_input_scale_zero", 8, 4, {4: 1, 8: 1}, int8=True, input_scale=0.0)
    # The wide packings of the AVX-512 class: the blocked kernel with every
    # output block size, the dedicated kernels (8 to 8, 16 to 1, 1 to 8 at
    # stride 2), dilation with packing on, and weights given as a blob.
    conv("convolution_wide_16_to_31_1x3", 16, 31, {1: 1, 11: 3, 14: 1, 9: 5},
         shape=(3, 7, 5, 1, 16))
    conv("convolution_wide_8_to_8_3x3", 8, 8, {4: 1, 9: 6, 10: [1.0 / 6, 0.5]})
    conv("convolution_wide_16_to_3_3x3", 16, 3, {4: 1}, shape=(3, 7, 5, 1, 16))
    conv("convolution_wide_1_to_8_3x3_s2", 1, 8, {3: 2, 4: 1}, shape=(3, 7, 5, 1, 1))
    conv("convolution_wide_8_to_16_5x5_d2", 8, 16, {1: 5, 2: 2, 4: -233, 15: 3, 16: 1},
         shape=(3, 9, 9, 1, 8))
    add("convolution_weights_from_input",
        two + [vx.Layer("Convolution", "conv", ["a", "b"], ["o"], {0: 1, 1: 1, 19: 1})],
        shape=(3, 3, 3, 1, 3))

    # ConvolutionDepthWise: depthwise packed and not, grouped with SAME pads,
    # weights from input, and a group that does not divide the input.
    def depthwise(name, c_in, c_out, group, params, shape=(3, 7, 5, 1, 8), packing=1):
        k = params.get(1, 3) * params.get(11, params.get(1, 3))
        n = c_out * (c_in // group) * k
        p = {0: c_out, 1: 3, 5: 1, 6: n, 7: group}
        p.update(params)
        arrays = [(np.linspace(-1, 1, n).astype(np.float32), "float32"),
                  (np.linspace(-0.5, 0.5, c_out).astype(np.float32), "raw")]
        add(name, [data, vx.Layer("ConvolutionDepthWise", "dw", ["data"], ["dw"], p, arrays)],
            shape=shape, packing=packing)

    depthwise("depthwise_3x3_s2", 8, 8, 8, {3: 2, 4: 1, 9: 1})
    depthwise("depthwise_5x5_dilated_unpacked", 8, 8, 8, {1: 5, 2: 2, 4: -233, 9: 5}, packing=0)
    depthwise("grouped_8_to_4_same", 8, 4, 2, {4: -233, 9: 2, 10: [0.1]})
    depthwise("grouped_group_does_not_divide_input", 8, 6, 3, {6: 6 * 2 * 9},
              shape=(3, 7, 5, 1, 7))
    # The x86 depthwise kernels: 5x5 stride 1 on 16 packed channels, and the
    # packing-1 3x3 kernel with a border wider than the window.
    data16 = vx.Layer("Input", "in", [], ["data"], {0: 9, 1: 7, 2: 16})
    n16 = 16 * 25
    add("depthwise_5x5_s1_packed_16",
        [data16, vx.Layer("ConvolutionDepthWise", "dw", ["data"], ["dw"],
                          {0: 16, 1: 5, 4: 2, 5: 1, 6: n16, 7: 16, 9: 4},
                          [(np.linspace(-1, 1, n16).astype(np.float32), "float32"),
                           (np.linspace(-0.5, 0.5, 16).astype(np.float32), "raw")])],
        shape=(3, 9, 7, 1, 16))
    depthwise("depthwise_3x3_s1_wide_border_unpacked", 8, 8, 8, {4: 4, 18: 0.5}, packing=0)
    add("depthwise_weights_from_input",
        two + [vx.Layer("ConvolutionDepthWise", "dw", ["a", "b"], ["o"], {0: 1, 1: 1, 7: 3, 19: 1})],
        shape=(3, 3, 3, 1, 3))

    # Deconvolution: a 4x4 stride-2 kernel cropped by pads, the SAME crops to
    # a requested size, output_pad with dilation, a requested size beyond the
    # full result, and weights from input.
    def deconv(name, c_in, c_out, params, shape=(3, 7, 5, 1, 8), packing=1):
        k = params.get(1, 3) * params.get(11, params.get(1, 3))
        n = c_out * c_in * k
        p = {0: c_out, 1: 3, 5: 1, 6: n}
        p.update(params)
        arrays = [(np.linspace(-1, 1, n).astype(np.float32), "float32"),
                  (np.linspace(-0.5, 0.5, c_out).astype(np.float32), "raw")]
        add(name, [data, vx.Layer("Deconvolution", "deconv", ["data"], ["d"], p, arrays)],
            shape=shape, packing=packing)

    deconv("deconvolution_4x4_s2_padded", 8, 16, {1: 4, 3: 2, 4: 1, 9: 1})
    deconv("deconvolution_same_to_size_unpacked", 8, 4, {3: 2, 4: -233, 20: 12, 21: 9, 9: 2,
                                                        10: [0.1]}, packing=0)
    deconv("deconvolution_output_pad_dilated", 8, 12, {2: 2, 18: 1, 19: 2, 9: 6,
                                                       10: [1.0 / 6, 0.5]})
    deconv("deconvolution_size_beyond_result", 8, 4, {4: -234, 20: 40, 21: 40})
    add("deconvolution_weights_from_input",
        two + [vx.Layer("Deconvolution", "d", ["a", "b"], ["o"], {0: 1, 1: 3, 3: 2, 28: 1})],
        shape=(3, 3, 3, 1, 3))

    # DeconvolutionDepthWise: depthwise packed and not, grouped with a SAME
    # crop, a target beyond the result, and weights as inputs.
    def deconv_dw(name, c_in, c_out, group, params, shape=(3, 7, 5, 1, 8), packing=1):
        k = params.get(1, 3) * params.get(11, params.get(1, 3))
        n = c_out * (c_in // group) * k
        p = {0: c_out, 1: 3, 5: 1, 6: n, 7: group}
        p.update(params)
        arrays = [(np.linspace(-1, 1, n).astype(np.float32), "float32"),
                  (np.linspace(-0.5, 0.5, c_out).astype(np.float32), "raw")]
        add(name, [data, vx.Layer("DeconvolutionDepthWise", "ddw", ["data"], ["d"], p, arrays)],
            shape=shape, packing=packing)

    deconv_dw("deconv_depthwise_3x3_s2", 8, 8, 8, {3: 2, 4: 1, 9: 1})
    deconv_dw("deconv_depthwise_4x4_unpacked", 8, 8, 8, {1: 4, 3: 2, 18: 1, 9: 5}, packing=0)
    deconv_dw("deconv_depthwise_dilation_0", 8, 8, 8, {2: 0, 3: 2, 9: 4})
    deconv_dw("deconv_grouped_8_to_12_same", 8, 12, 2, {3: 2, 4: -233, 20: 12, 21: 9, 9: 2,
                                                       10: [0.1]})
    deconv_dw("deconv_grouped_target_beyond_result", 8, 4, 4, {4: -234, 20: 40, 21: 40})
    add("deconv_depthwise_weights_as_inputs",
        two + [vx.Layer("DeconvolutionDepthWise", "d", ["a", "b"], ["o"],
                        {0: 3, 1: 3, 3: 2, 7: 3, 28: 1})],
        shape=(3, 3, 3, 1, 3))

    # ConvolutionDepthWise int8: the 3x3 kernels (packing off), the packed
    # loop, a grouped layer's sub-layers, a zero weight scale and a missing
    # output scale.
    def depthwise_int8(name, c_in, c_out, group, params, mode, packing=1, stored=False,
                       scales=None):
        k = params.get(1, 3) * params.get(11, params.get(1, 3))
        n = c_out * (c_in // group) * k
        p = {0: c_out, 1: 3, 5: 1, 6: n, 7: group, 8: mode}
        p.update(params)
        w = np.linspace(-1, 1, n).astype(np.float32)
        arrays = [((w * 127).round().astype(np.int8), "int8") if stored else (w, "float32"),
                  (np.linspace(-0.5, 0.5, c_out).astype(np.float32), "raw")]
        weight_scales = np.full(group if mode in (1, 101) else 1, 127.0, np.float32)
        weight_scales[-1] = 0.0
        arrays += scales if scales is not None else [
            (weight_scales, "raw"), (np.array([40.0], np.float32), "raw")] + (
            [(np.array([9.0], np.float32), "raw")] if mode > 100 else [])
        add(name, [data, vx.Layer("ConvolutionDepthWise", "dw", ["data"], ["dw"], p, arrays)],
            packing=packing)

    depthwise_int8("depthwise_int8_3x3_s1_relu_unpacked", 8, 8, 8, {4: 1, 9: 1}, 101, packing=0)
    depthwise_int8("depthwise_int8_3x3_s2_stored", 8, 8, 8, {3: 2, 4: 1}, 1, packing=0,
                   stored=True)
    depthwise_int8("depthwise_int8_5x5_packed_leaky", 8, 8, 8, {1: 5, 4: 2, 9: 2, 10: [0.1]}, 102)
    depthwise_int8("depthwise_int8_grouped_8_to_4", 8, 4, 2, {4: -233, 9: 1}, 2)
    depthwise_int8("depthwise_int8_output_scale_missing", 8, 8, 8, {}, 101,
                   scales=[(np.full(8, 127.0, np.float32), "raw"),
                           (np.array([40.0], np.float32), "raw")])


def main():
    root = sys.argv[1]
    seeds = Seeds(root)
    with tempfile.TemporaryDirectory() as work:
        wav_files(seeds, work)
        zip_archives(seeds, work)
        ogg_opus_streams(seeds, work)
        music_files(seeds, work)
        pellan_models(seeds, work)
        model_signatures(seeds, work)
    json_texts(seeds)
    recognition_messages(seeds)
    voiceprint_word_lists(seeds)
    voiceprint_settings_texts(seeds)
    handshake_replies(seeds)
    wire_messages(seeds)
    config_texts(seeds)
    text_seeds(seeds)
    voice_configs(seeds)
    resource_pack_images(seeds)
    nn_runtime_inputs(seeds)
    net_forward_models(seeds)
    tts_layer_models(seeds)
    tune_cache_files(seeds)


if __name__ == "__main__":
    main()
