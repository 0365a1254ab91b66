#!/usr/bin/env python3
"""Writes the seed corpus of connection_receive_fuzzer (one file per seed; the first byte picks the
receive path, see receive_fuzzer.cc). Run from this directory: ./make_corpus.py"""
import json
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def header(ptype, response, seq, uid, status):
    return struct.pack("<III", (ptype & 0x7F) | (0x80 if response else 0) | (seq << 8), uid, status)


def unit(uid, role=0, muted=0, name=b"user"):
    # 76 bytes: uid, then the fields the client reads; the name at its offset, the rest zero.
    b = bytearray(76)
    struct.pack_into("<I", b, 0, uid)
    b[4] = 1          # opus
    b[5] = muted
    b[6] = role
    struct.pack_into("<H", b, 8, 16000)
    b[12:12 + len(name)] = name
    return bytes(b)


def user_list(uids):
    return struct.pack("<I", len(uids)) + b"".join(unit(u) for u in uids)


def write(name, kind, payload):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([kind]) + payload)


def main():
    os.makedirs(OUT, exist_ok=True)
    reply = {"code": 0, "message": "ok", "host": "127.0.0.1", "port": 9010, "roomId": 5, "appId": 7,
             "clientIp": "127.0.0.1", "channelQueryIdStr": "11", "userQueryIdStr": "12",
             "as_reconnect_delay": 400, "maxReconnectDelay": 200, "reconnectBackoff": 100,
             "packet_interval": 20, "packet_loss_perc": 10, "video_qos_report": 1,
             "edgeRouters": [{"host": "127.0.0.9", "port": 9010}],
             "quality_configs": {"loss": 1, "rtt": 2, "jitter": 3, "vgood": 4, "good": 5, "poor": 6, "bad": 7},
             "audio_configs": [{"audio_mode": 0, "samplerate": 48000, "channels": 1, "bitrate": 32000,
                                "fec": {"enable": 1, "k": 4, "n": 6}},
                               {"audio_mode": 1, "samplerate": 16000, "channels": 1}],
             "rtmpPullUrl": "rtmp://127.0.0.1/live/room5", "authParam": "a=b"}
    text = json.dumps(reply).encode()
    write("center_tcp", 0, text)
    write("center_udp", 1, text)
    write("center_redirect", 0, json.dumps({"code": 302, "message": "redirect", "cs_list": [
        {"host": "127.0.0.2", "tcp_port": 9018, "udp_port": 9019}]}).encode())
    write("center_refused", 1, json.dumps({"code": -8, "message": "banned"}).encode())

    write("handshake_two_users", 2, header(110, True, 1, 1, 0) + unit(1) + unit(2, role=1) + bytes(range(32)))
    write("handshake_alone", 2, header(110, True, 1, 1, 0) + unit(1) + bytes(32))

    write("notice_join", 3, header(110, False, 2, 0, 0) + user_list([2, 3, 4]))
    write("notice_join_count_lies", 3, header(110, False, 2, 0, 0) + struct.pack("<I", 40) + unit(9))
    write("notice_leave", 3, header(111, False, 3, 2, 0))
    write("notice_talker", 3, header(118, False, 4, 3, 0) + user_list([3]) + b"kivtestkey1" + struct.pack("<I", 11))
    write("reply_talker", 3, header(118, True, 5, 1, 0) + user_list([1]))
    write("notice_mute", 3, header(116, False, 6, 3, 0))
    write("notice_kick", 3, header(109, False, 7, 0, 0))
    write("reply_heartbeat", 3, header(113, True, 8, 1, 0) + json.dumps({"users": [{"uid": 2, "mute": 1}]}).encode())
    write("notice_video", 3, header(108, False, 9, 2, 0) + json.dumps({"type": "on", "codec": 1}).encode())
    write("reply_stream_switch", 3, header(126, True, 10, 1, 0) + json.dumps({"type": 1, "code": 0}).encode())
    write("notice_net_stat", 3, header(120, False, 11, 2, 0) + bytes(24))

    audio = bytes([0x40, 97]) + struct.pack("<H", 1) + struct.pack("<I", 320) + struct.pack("<I", 2) + \
        struct.pack("<I", 5) + struct.pack("<I", 0) + bytes(16) + bytes(40)
    write("udp_audio", 4, audio)
    write("udp_heartbeat_reply", 4, bytes([0x40, 0x80 | 113]) + bytes(18) + bytes(8))
    write("udp_server_report", 4, bytes([0x40, 0x80 | 125]) + bytes(18) + bytes(32))
    write("rtmp_audio", 5, bytes([0x40, 97]) + bytes(14) + bytes(40))
    write("rtmp_video_fec", 5, bytes([0x40, 106]) + bytes(18) + bytes(60))


if __name__ == "__main__":
    main()
