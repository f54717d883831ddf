#!/usr/bin/env python3
"""Writes a pcap (Ethernet link type) of frames for the camera's port, to be
delivered by the board script's `eth inject FILE.pcap`. Each frame comes from
a host on the link (10.0.2.7, MAC 02:00:00:00:00:07) to the camera.

usage: frames.py OUT.pcap CAMERA_MAC CAMERA_IP KIND[:SEQ] ...
  echo:SEQ          ICMP echo request, 20 data bytes, identifier 0x4242
  echo-df:SEQ       the same with the don't-fragment flag
  echo-mf:SEQ       the same with the more-fragments flag (a fragment)
  echo-offset:SEQ   the same with fragment offset 1 (a fragment)
  echo-badsum:SEQ   the same with a wrong IP header checksum
  echo-long:SEQ     IP total length one past the frame
  echo-icmpsum:SEQ  the same with a wrong ICMP checksum
  arp               ARP request for the camera's address
  arp-other         ARP request for another address (10.0.2.99)
"""
import struct
import sys

PEER_MAC = bytes([2, 0, 0, 0, 0, 7])
PEER_IP = bytes([10, 0, 2, 7])


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def echo(cam_mac, cam_ip, kind, seq):
    data = bytes(range(20))
    icmp = struct.pack("!BBHHH", 8, 0, 0, 0x4242, seq) + data
    icmp = icmp[:2] + struct.pack("!H", csum(icmp)) + icmp[4:]
    if kind == "echo-icmpsum":
        icmp = icmp[:2] + struct.pack("!H", csum(icmp) ^ 0x0101) + icmp[4:]
    flags = {"echo-df": 0x4000, "echo-mf": 0x2000, "echo-offset": 0x0001}.get(kind, 0)
    total = 20 + len(icmp) + (1 if kind == "echo-long" else 0)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0x100 + seq, flags, 64, 1, 0, PEER_IP, cam_ip)
    s = csum(ip)
    if kind == "echo-badsum":
        s ^= 0x0001
    ip = ip[:10] + struct.pack("!H", s) + ip[12:]
    return cam_mac + PEER_MAC + b"\x08\x00" + ip + icmp


def arp(cam_ip, target):
    body = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, PEER_MAC, PEER_IP, bytes(6), target)
    return b"\xff" * 6 + PEER_MAC + b"\x08\x06" + body


def main(argv):
    if len(argv) < 5:
        sys.stderr.write(__doc__)
        return 2
    out, cam_mac, cam_ip = argv[1], bytes(int(x, 16) for x in argv[2].split(":")), bytes(int(x) for x in argv[3].split("."))
    frames = []
    for word in argv[4:]:
        kind, _, seq = word.partition(":")
        if kind.startswith("echo"):
            frames.append(echo(cam_mac, cam_ip, kind, int(seq or "1")))
        elif kind == "arp":
            frames.append(arp(cam_ip, cam_ip))
        elif kind == "arp-other":
            frames.append(arp(cam_ip, bytes([10, 0, 2, 99])))
        else:
            sys.stderr.write("unknown frame kind %s\n" % kind)
            return 2
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, fr in enumerate(frames):
            f.write(struct.pack("<IIII", i, 0, len(fr), len(fr)) + fr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
