#!/usr/bin/env python3
"""A TFTP server after RFC 1350 (read requests, octet mode, 512-byte blocks,
a new port per transfer, DATA sent again after 1 s without its ACK, five
times at most). Serves the files of DIR on HOST:PORT until killed; prints
the port it took on its first line (PORT 0: any free one).

usage: tftp_server.py DIR [HOST [PORT]]
"""
import os
import socket
import struct
import sys
import threading


def serve_one(root, name, client):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((client[0] if client[0].startswith("127.") else "", 0))
    s.settimeout(1.0)
    path = os.path.realpath(os.path.join(root, name))
    if not path.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(path):
        s.sendto(struct.pack("!HH", 5, 1) + b"File not found\0", client)
        return
    with open(path, "rb") as f:
        block = 1
        while True:
            data = f.read(512)
            pkt = struct.pack("!HH", 3, block & 0xFFFF) + data
            for _ in range(5):
                s.sendto(pkt, client)
                try:
                    while True:
                        ack, src = s.recvfrom(1024)
                        if src == client and len(ack) >= 4 and struct.unpack("!HH", ack[:4]) == (4, block & 0xFFFF):
                            break
                    break
                except socket.timeout:
                    continue
            else:
                return
            if len(data) < 512:
                return
            block += 1


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    root, host = argv[1], argv[2] if len(argv) > 2 else "127.0.0.1"
    port = int(argv[3]) if len(argv) > 3 else 0
    srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    srv.bind((host, port))
    print(srv.getsockname()[1], flush=True)
    while True:
        req, client = srv.recvfrom(1024)
        if len(req) < 4 or struct.unpack("!H", req[:2])[0] != 1:
            continue
        name = req[2:].split(b"\0")[0].decode("latin-1")
        threading.Thread(target=serve_one, args=(root, name, client), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
