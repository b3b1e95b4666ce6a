#!/usr/bin/python3
"""Reference catalogue server for KorvelSSH.

Serves a catalogue file over HTTPS with HTTP Basic authentication and checks
the request signature (HMAC-SHA256 of "{secret}:{timestamp}" keyed with the
secret, the timestamp being whole signature periods since the epoch). It can
answer in the scrambled envelope and, for tests, can be told how to answer
each request through command-line options and a control file.

With --signing-key it signs every body it sends: a detached Ed25519 signature
over the body's bytes (before any gzip coding), Base64 in the
X-Catalogue-Signature header, which the program checks when its configuration
value catalogue_public_key holds the matching public key. --make-key-pair FILE
writes a new secret key (Base64 of the 32-byte seed, mode 0600) to FILE and
prints the public key. Signing needs python3-cryptography; everything else is
standard library only. See docs/catalogue_server.md.
"""

import argparse
import base64
import gzip
import hashlib
import hmac
import http.server
import json
import os
import ssl
import sys
import threading
import time

BEHAVIOUR_KEYS = ("status", "body", "body_base64", "encoding", "bom", "envelope", "gzip",
                  "redirect", "delay", "stall", "filler_bytes", "signature", "unsigned")
SIGNATURE_HEADER = "X-Catalogue-Signature"


def xor_bytes(data, key):
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


def make_envelope(text, secret):
    payload = xor_bytes(text.encode("utf-8"), secret.encode("utf-8"))
    return "ENCRYPTED:" + base64.b64encode(payload).decode("ascii")


def load_signing_key(path):
    from cryptography.hazmat.primitives.asymmetric import ed25519
    with open(path, "rb") as f:
        seed = base64.b64decode(f.read().strip(), validate=True)
    return ed25519.Ed25519PrivateKey.from_private_bytes(seed)


def public_key_text(private_key):
    from cryptography.hazmat.primitives import serialization
    raw = private_key.public_key().public_bytes(serialization.Encoding.Raw,
                                                serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode("ascii")


def make_key_pair(path):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519
    private_key = ed25519.Ed25519PrivateKey.generate()
    seed = private_key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                     serialization.NoEncryption())
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(base64.b64encode(seed) + b"\n")
    print(public_key_text(private_key), flush=True)


def expected_signature(secret, timestamp):
    message = f"{secret}:{timestamp}".encode("utf-8")
    return hmac.new(secret.encode("utf-8"), message, hashlib.sha256).hexdigest()


class CatalogueServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, options, defaults):
        super().__init__(address, CatalogueHandler)
        self.options = options
        self.defaults = defaults
        self.lock = threading.Lock()
        self.control_bytes = None
        self.sequence_index = 0
        self.signing_key = load_signing_key(options.signing_key) if options.signing_key else None

    def handle_error(self, request, client_address):
        # Clients that give up (an untrusted certificate, a time-out) are expected.
        if self.options.verbose:
            super().handle_error(request, client_address)

    def next_behaviour(self):
        """Merges the defaults, the control file's "default" and the next entry
        of its "sequence" (one entry per request, restarted when the file changes)."""
        behaviour = dict(self.defaults)
        if not self.options.control:
            return behaviour
        try:
            with open(self.options.control, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            raw = b""
        with self.lock:
            if raw != self.control_bytes:
                self.control_bytes = raw
                self.sequence_index = 0
            control = json.loads(raw.decode("utf-8")) if raw.strip() else {}
            behaviour.update(control.get("default", {}))
            sequence = control.get("sequence", [])
            if self.sequence_index < len(sequence):
                behaviour.update(sequence[self.sequence_index])
                self.sequence_index += 1
        return behaviour

    def record(self, entry):
        if not self.options.record:
            return
        with self.lock:
            with open(self.options.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")


class CatalogueHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KorvelCatalogue/1.0"

    def setup(self):
        # The TLS handshake runs here, in the request's own thread.
        self.request.settimeout(30)
        self.request.do_handshake()
        super().setup()

    def log_message(self, fmt, *args):
        if self.server.options.verbose:
            super().log_message(fmt, *args)

    def check_request(self):
        opts = self.server.options
        verdict = {}
        expected_auth = "Basic " + base64.b64encode(
            f"{opts.user}:{opts.password}".encode("utf-8")).decode("ascii")
        verdict["auth_ok"] = hmac.compare_digest(
            self.headers.get("Authorization", "").encode("utf-8"), expected_auth.encode("utf-8"))
        signature = self.headers.get("X-App-Signature")
        timestamp = self.headers.get("X-Timestamp")
        verdict["signed"] = signature is not None or timestamp is not None
        if verdict["signed"]:
            current = int(time.time()) // opts.period
            well_formed = (timestamp is not None and timestamp.isascii() and timestamp.isdigit()
                           and (timestamp == "0" or not timestamp.startswith("0")))
            verdict["timestamp_ok"] = well_formed and abs(int(timestamp) - current) <= opts.window
            verdict["signature_ok"] = well_formed and signature is not None and hmac.compare_digest(
                signature.encode("utf-8"), expected_signature(opts.secret, timestamp).encode("utf-8"))
        return verdict

    def do_GET(self):
        behaviour = self.server.next_behaviour()
        verdict = self.check_request()
        self.server.record({
            "time": time.time(),
            "method": "GET",
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            **verdict,
        })

        if behaviour.get("delay"):
            time.sleep(float(behaviour["delay"]))

        if behaviour.get("redirect"):
            self.send_response(302)
            self.send_header("Location", behaviour["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return

        status = behaviour.get("status")
        if status is None:
            if not verdict["auth_ok"]:
                status = 401
            elif verdict["signed"] and not (verdict["timestamp_ok"] and verdict["signature_ok"]):
                status = 403
            elif not verdict["signed"] and self.server.options.require_signature:
                status = 403
            else:
                status = 200
        status = int(status)

        body = self.build_body(behaviour, status)
        self.send_response(status)
        if status == 401:
            self.send_header("WWW-Authenticate", 'Basic realm="catalogue"')
        self.send_header("Content-Type", behaviour.get("content_type") or "application/octet-stream")
        if behaviour.get("signature") is not None:
            self.send_header(SIGNATURE_HEADER, behaviour["signature"])
        elif self.server.signing_key is not None and not behaviour.get("unsigned"):
            signature = self.server.signing_key.sign(body)
            self.send_header(SIGNATURE_HEADER, base64.b64encode(signature).decode("ascii"))
        if behaviour.get("gzip"):
            body = gzip.compress(body)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if behaviour.get("stall"):
            # Half the body, then silence: a client must give up on its own.
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(float(behaviour["stall"]))
            return
        self.wfile.write(body)

    def build_body(self, behaviour, status):
        if "body_base64" in behaviour:
            data = base64.b64decode(behaviour["body_base64"])
        elif behaviour.get("filler_bytes"):
            size = int(behaviour["filler_bytes"])
            line = b"# filler " + b"x" * 54 + b"\n"
            data = (line * (size // len(line) + 1))[:size]
        else:
            if "body" in behaviour:
                text = behaviour["body"]
            elif 200 <= status < 300:
                with open(self.server.options.catalogue, "r", encoding="utf-8") as f:
                    text = f.read()
            else:
                text = f"status {status}\n"
            if behaviour.get("envelope"):
                text = make_envelope(text, self.server.options.secret)
            data = text.encode(behaviour.get("encoding") or "utf-8")
        if behaviour.get("bom"):
            data = b"\xef\xbb\xbf" + data
        return data


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", help="server certificate chain (PEM); required to serve")
    parser.add_argument("--key", help="server private key (PEM); required to serve")
    parser.add_argument("--signing-key",
                        help="sign bodies with this Ed25519 secret key (Base64 of the 32-byte seed)")
    parser.add_argument("--make-key-pair", metavar="FILE",
                        help="write a new signing key to FILE, print its public key and exit")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--catalogue", default=os.path.join(here, "sample_catalogue.txt"))
    parser.add_argument("--user", default="korvel")
    parser.add_argument("--password", default="korvel-catalogue")
    parser.add_argument("--secret", default="KorvelSecret14")
    parser.add_argument("--period", type=int, default=300, help="signature period in seconds")
    parser.add_argument("--window", type=int, default=1,
                        help="accepted distance of the timestamp from the current period")
    parser.add_argument("--require-signature", action="store_true",
                        help="refuse requests without a signature")
    parser.add_argument("--control", help="JSON control file read at every request")
    parser.add_argument("--record", help="append each request's headers and verdict here (JSON lines)")
    parser.add_argument("--lifetime", type=float, default=600, help="exit after this many seconds")
    parser.add_argument("--watch-stdin", action="store_true", help="exit when standard input closes")
    parser.add_argument("--verbose", action="store_true")
    # Default behaviour; a control file overrides it per request.
    parser.add_argument("--status", type=int)
    parser.add_argument("--envelope", action="store_true", help="answer in the scrambled envelope")
    parser.add_argument("--encoding", help="Python codec for the body text, e.g. gbk, latin-1")
    parser.add_argument("--bom", action="store_true", help="put a UTF-8 byte-order mark first")
    parser.add_argument("--gzip", action="store_true", help="send the body gzip-coded")
    parser.add_argument("--redirect", help="answer 302 with this Location")
    parser.add_argument("--delay", type=float, help="seconds to wait before answering")
    options = parser.parse_args()
    if options.make_key_pair:
        make_key_pair(options.make_key_pair)
        return
    if not options.cert or not options.key:
        parser.error("--cert and --key are required to serve")

    defaults = {key: getattr(options, key) for key in BEHAVIOUR_KEYS
                if getattr(options, key, None) not in (None, False)}

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    server = CatalogueServer((options.host, options.port), options, defaults)
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)

    def leave_after_lifetime():
        time.sleep(options.lifetime)
        os._exit(0)

    def leave_on_stdin_eof():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=leave_after_lifetime, daemon=True).start()
    if options.watch_stdin:
        threading.Thread(target=leave_on_stdin_eof, daemon=True).start()

    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
