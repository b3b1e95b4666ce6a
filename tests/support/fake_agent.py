#!/usr/bin/python3
"""An SSH agent that waits for ever for its user's confirmation (for the tests).

Listens on the Unix socket --socket, answers SSH2_AGENTC_REQUEST_IDENTITIES
with the one key of the OpenSSH public key file --key, and never answers an
SSH2_AGENTC_SIGN_REQUEST, as an agent holding a key added with "ssh-add -c"
does while it waits for its user to confirm; any other request gets
SSH_AGENT_FAILURE. Each request is appended to --record ("identities",
"sign"), and "closed" once a client that asked for a signature lets go of
its connection. Prints "READY" once listening and exits by itself after
--lifetime seconds.
"""

import argparse
import base64
import os
import socket
import struct
import threading
import time

REQUEST_IDENTITIES = 11
IDENTITIES_ANSWER = 12
SIGN_REQUEST = 13
FAILURE = 5


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()

    with open(args.key) as f:
        blob = base64.b64decode(f.read().split()[1])
    lock = threading.Lock()

    def record(line):
        with lock, open(args.record, "a") as out:
            out.write(line + "\n")

    def string(data):
        return struct.pack(">I", len(data)) + data

    def receive(conn, size):
        data = b""
        while len(data) < size:
            try:
                part = conn.recv(size - len(data))
            except ConnectionResetError:
                return None
            if not part:
                return None
            data += part
        return data

    def serve(conn):
        signing = False
        with conn:
            while True:
                header = receive(conn, 4)
                body = header and receive(conn, struct.unpack(">I", header)[0])
                if not body:
                    break
                if body[0] == REQUEST_IDENTITIES:
                    record("identities")
                    answer = (bytes([IDENTITIES_ANSWER]) + struct.pack(">I", 1) + string(blob)
                              + string(b"fake-agent"))
                    conn.sendall(string(answer))
                elif body[0] == SIGN_REQUEST:
                    # The user never confirms: no answer.
                    record("sign")
                    signing = True
                else:
                    conn.sendall(string(bytes([FAILURE])))
        if signing:
            record("closed")

    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args.socket)
    server.listen(16)
    server.settimeout(0.5)
    print("READY", flush=True)
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        conn.settimeout(None)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
