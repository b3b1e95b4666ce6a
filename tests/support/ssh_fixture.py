#!/usr/bin/python3
"""A small SSH server for the tests (python3-asyncssh; run with /usr/bin/python3).

One user with a password, a /bin/sh shell whose HOME lies under the root
folder, direct-tcpip to loopback destinations only (so it also serves as a jump
host), and SFTP chrooted to ROOT/fs, which stands for the server's file system,
with reads cut to 261120 bytes as OpenSSH's sftp-server does. Every
authentication attempt and forwarding request is appended to ROOT/record.log.
The host key is kept in ROOT/hostkey_NAME, so --key picks one of several keys.
--silent accepts TCP connections (recording "accepted") and never answers; --hangup breaks off the
handshake on purpose: "banner" sends an SSH banner and closes, "kex" also waits
for the client's key exchange to begin and closes in the middle of a packet,
"garbage" sends 64 KiB that are not SSH at all and closes. --freeze-at stops the
whole server process (SIGSTOP, as if the host froze) at a phase of the first
connection: "kex" right after the connection is made (the key exchange under
way), "auth" when the login begins, "password" once the password has arrived
(before answering it), "shell" right after the login succeeded (before the
shell channel opens), "forward" when a forwarding channel is asked for;
"freeze PHASE" is recorded first. --disconnect-reason
ends every connection with that reason right after a successful login, as a
hostile server would; --disconnect-at moves that goodbye to another phase:
"kex" (as the connection is made), "auth" (the login begins), "password" (the
password has arrived) or "session" (a moment after the shell has started).
The server dies with the test program that started it (even when frozen).
--client-key PUB (repeatable) accepts public-key logins with the key in that
OpenSSH public key file ("publickey USER ok|denied" recorded); --no-password
turns password logins off; --kbdint offers keyboard-interactive: "password"
asks once for the password ("Password: ", hidden), "otp" asks for the password
and then, in a second round with a name and an instruction, for the one-time
code --otp ("Verification code: ", hidden); "kbdint password|otp ok|denied"
is recorded. "retry" asks "Password: " again after a wrong answer (up to three
rounds); "code" asks only, hidden, "One-time code from your authenticator app
(not your password):" and records "kbdint code ok|denied", or "kbdint code
password" when the answer was the password.
--tty runs the shell of a session that asked for a terminal the way sshd
does: an interactive /bin/sh on a real pseudo-terminal of the asked size, so
the terminal echoes, a typed Ctrl+C interrupts the command in front (the
shell prints its prompt "$ " again) and a command that floods is held back as
soon as the client stops reading.
--flood-queries gives a session that asked for a terminal no shell: the server
never reads what the client sends and asks the terminal for its attributes
(ESC [ > c) over and over, so the client's window for sending closes ("window
closed" recorded) and its answers pile up on its side; once ROOT/gate exists it stops asking, reads
again and appends every byte that arrives to ROOT/received.
Prints "PORT n" once
listening and exits by itself after --lifetime seconds.

For the file-transfer tests: directory listings come sorted by name (after
"." and ".."); --max-read cuts reads shorter still; ROOT/listing.json, read at
each listing, adds made-up entries in front of a directory's real ones, as
{"/root/ip": [{"name": "../x", "type": "file" | "dir" | "link" | "fifo" |
"chardev" | "blockdev" | "socket" | "untyped"}]}, so that names no file system
can hold (with "/" in them, "..") can be sent; "hex" instead of "name" gives the
name's bytes (a NUL, bytes that are not UTF-8), "repeat": N sends the entry N
times. Its member "endless": NAME makes every folder called NAME list one made-up
folder called NAME ("width": N of them), a tree without end. --sftp-empty-pages
answers every READDIR with a page of no names ("sftp empty pages" recorded). A file
whose name starts with "gated" creates ROOT/gate-opened when opened, and its
reads wait (up to 20 s) until ROOT/gate exists. --write-limit N refuses
writes that would reach past byte N of a file ("No space left on device");
--no-posix-rename leaves the posix-rename@openssh.com extension unoffered.
--sftp-freeze-at stops the whole server process (SIGSTOP) when the first SFTP
request of that kind arrives (open, opendir, readdir, read, write, close),
before handling it; "freeze sftp PHASE" is recorded first. --refuse-rename S
(repeatable) makes a plain SFTP rename whose source path contains S fail.
--sftp-garble answers the first SFTP open like a hostile server: "unknown-id"
sends a flood of status replies to ids never used, "huge-length" announces a
4 GiB packet and sends a little of it, "trickle" sends a reply one byte every
2 s; "garble sftp MODE" is recorded first.
"""

import argparse
import asyncio
import ctypes
import fcntl
import ipaddress
import json
import os
import posixpath
import random
import signal
import struct
import sys
import termios
import time
import warnings

warnings.simplefilter("ignore")
import asyncssh  # noqa: E402

SFTP_MAX_READ = 261120
CODE_PROMPT = "One-time code from your authenticator app (not your password):"


def record(root, line):
    with open(os.path.join(root, "record.log"), "a", encoding="utf-8") as f:
        f.write(line + "\n")


def seeded_bytes(seed, size):
    """Bytes that look random and are the same on every run."""
    return random.Random(seed).randbytes(size)


def host_key(root, name):
    path = os.path.join(root, "hostkey_" + name)
    if not os.path.exists(path):
        asyncssh.generate_private_key("ssh-ed25519").write_private_key(path)
    return asyncssh.read_private_key(path)


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", default="korvel")
    parser.add_argument("--password", default="fixture-pass")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--key", default="a")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--hangup", choices=["banner", "kex", "garbage"])
    parser.add_argument("--disconnect-reason")
    parser.add_argument("--disconnect-at", default="login",
                        choices=["kex", "auth", "password", "login", "session"])
    parser.add_argument("--max-read", type=int, default=SFTP_MAX_READ)
    parser.add_argument("--freeze-at", choices=["kex", "auth", "password", "shell", "forward"])
    parser.add_argument("--lifetime", type=float, default=120)
    parser.add_argument("--write-limit", type=int, default=0)
    parser.add_argument("--no-posix-rename", action="store_true")
    parser.add_argument("--record-window", action="store_true")
    parser.add_argument("--sftp-freeze-at",
                        choices=["open", "opendir", "readdir", "read", "write", "close"])
    parser.add_argument("--refuse-rename", action="append", default=[])
    parser.add_argument("--sftp-empty-pages", action="store_true")
    parser.add_argument("--sftp-garble", choices=["unknown-id", "huge-length", "trickle"])
    parser.add_argument("--client-key", action="append", default=[])
    parser.add_argument("--no-password", action="store_true")
    parser.add_argument("--kbdint", choices=["password", "otp", "retry", "code"])
    parser.add_argument("--otp", default="123456")
    parser.add_argument("--tty", action="store_true")
    parser.add_argument("--flood-queries", action="store_true")
    args = parser.parse_args()
    accepted_keys = [asyncssh.read_public_key(path).public_data for path in args.client_key]
    # Killed (SIGKILL ends a stopped process too) when the test program dies,
    # so that nothing is left holding the test runner's output.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if os.getppid() == 1:
        sys.exit(1)
    started = time.monotonic()
    if args.no_posix_rename:
        handler = asyncssh.sftp.SFTPServerHandler
        handler._extensions = [e for e in handler._extensions
                               if e[0] != b"posix-rename@openssh.com"]

    root = os.path.abspath(args.root)
    if args.sftp_garble:
        handlers = asyncssh.sftp.SFTPServerHandler._packet_handlers
        handle_open = handlers[asyncssh.sftp.FXP_OPEN]
        garbled = []

        async def garble_open(self, packet):
            if garbled:
                return await handle_open(self, packet)
            garbled.append(True)
            record(root, "garble sftp " + args.sftp_garble)
            status = b"\x00\x00\x00\x11\x65%s\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
            if args.sftp_garble == "unknown-id":
                for i in range(100000):
                    self._writer.write(status % (0x7f000000 + i).to_bytes(4, "big"))
                    if i % 1000 == 0:
                        await asyncio.sleep(0)
            elif args.sftp_garble == "huge-length":
                self._writer.write(b"\xff\xff\xff\xff\x65" + seeded_bytes(1, 65536))
            else:
                for byte in status % (0x7e000000).to_bytes(4, "big"):
                    self._writer.write(bytes([byte]))
                    await asyncio.sleep(2)
            await asyncio.sleep(3600)

        handlers[asyncssh.sftp.FXP_OPEN] = garble_open
    if args.sftp_empty_pages:
        handlers = asyncssh.sftp.SFTPServerHandler._packet_handlers

        async def empty_page(self, packet):
            packet.get_string()
            packet.check_end()
            if not getattr(self, "_paged", False):
                self._paged = True
                record(root, "sftp empty pages")
            return [], False

        handlers[asyncssh.sftp.FXP_READDIR] = empty_page
    if args.sftp_freeze_at:
        handlers = asyncssh.sftp.SFTPServerHandler._packet_handlers
        kind = getattr(asyncssh.sftp, "FXP_" + args.sftp_freeze_at.upper())
        original = handlers[kind]
        frozen = []

        def watchdog():
            # A stopped server cannot end itself: a child ends it once the
            # test program has gone or the lifetime is over.
            server, test = os.getpid(), os.getppid()
            if os.fork() != 0:
                return
            os.closerange(3, 65536)  # the server's sockets end with the server
            try:
                while time.monotonic() < started + args.lifetime:
                    os.kill(server, 0)
                    os.kill(test, 0)
                    time.sleep(0.5)
                os.kill(server, signal.SIGKILL)
            except ProcessLookupError:
                try:
                    os.kill(server, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            os._exit(0)

        async def freeze_then_handle(self, packet):
            if not frozen:
                frozen.append(True)
                record(root, "freeze sftp " + args.sftp_freeze_at)
                watchdog()
                os.kill(os.getpid(), signal.SIGSTOP)
            return await original(self, packet)

        handlers[kind] = freeze_then_handle
    home = os.path.join(root, "home")
    fs = os.path.join(root, "fs")
    os.makedirs(home, exist_ok=True)
    os.makedirs(fs, exist_ok=True)

    def freeze_now(phase):
        if args.freeze_at == phase:
            record(root, "freeze " + phase)
            os.kill(os.getpid(), signal.SIGSTOP)

    def freeze_soon(phase):
        # After the current callback, so that what it sends goes out first.
        if args.freeze_at == phase:
            asyncio.get_event_loop().call_soon(freeze_now, phase)

    def hang_up_at(phase, conn):
        if args.disconnect_reason is not None and args.disconnect_at == phase:
            record(root, "disconnect" if phase == "login" else "disconnect " + phase)
            conn.disconnect(asyncssh.DISC_BY_APPLICATION, args.disconnect_reason)
            return True
        return False

    class Server(asyncssh.SSHServer):
        def connection_made(self, conn):
            self._conn = conn
            freeze_soon("kex")
            if args.disconnect_reason is not None and args.disconnect_at == "kex":
                asyncio.get_event_loop().call_soon(hang_up_at, "kex", conn)

        def auth_completed(self):
            hang_up_at("login", self._conn)

        def begin_auth(self, username):
            record(root, "begin " + username)
            freeze_now("auth")
            hang_up_at("auth", self._conn)
            return True

        def password_auth_supported(self):
            return not args.no_password

        def public_key_auth_supported(self):
            return bool(accepted_keys)

        def validate_public_key(self, username, key):
            ok = username == args.user and key.public_data in accepted_keys
            record(root, "publickey %s %s" % (username, "ok" if ok else "denied"))
            return ok

        def kbdint_auth_supported(self):
            return args.kbdint is not None

        def get_kbdint_challenge(self, username, lang, submethods):
            if args.kbdint == "code":
                self._kbdint_stage = "code"
                return "", "", "", [(CODE_PROMPT, False)]
            self._kbdint_stage = "password"
            self._kbdint_rounds = 1
            return "", "", "", [("Password: ", False)]

        def validate_kbdint_response(self, username, responses):
            if self._kbdint_stage == "code":
                if responses == [args.password]:
                    record(root, "kbdint code password")
                    return False
                ok = responses == [args.otp]
                record(root, "kbdint code %s" % ("ok" if ok else "denied"))
                return ok
            if self._kbdint_stage == "password":
                ok = (username == args.user and len(responses) == 1
                      and responses[0] == args.password)
                record(root, "kbdint password %s" % ("ok" if ok else "denied"))
                if ok and args.kbdint == "otp":
                    self._kbdint_stage = "otp"
                    return ("Two-step check", "Enter the code from your <b>app</b>.", "",
                            [("Verification code: ", False)])
                if not ok and args.kbdint == "retry" and self._kbdint_rounds < 3:
                    self._kbdint_rounds += 1
                    return "", "", "", [("Password: ", False)]
                return ok
            ok = len(responses) == 1 and responses[0] == args.otp
            record(root, "kbdint otp %s" % ("ok" if ok else "denied"))
            return ok

        def validate_password(self, username, password):
            ok = username == args.user and password == args.password
            record(root, "password %s %s" % (username, "ok" if ok else "denied"))
            freeze_now("password")
            if hang_up_at("password", self._conn):
                return False
            if ok:
                freeze_soon("shell")
            return ok

        def connection_requested(self, dest_host, dest_port, orig_host, orig_port):
            allowed = is_loopback(dest_host)
            record(root, "forward %s %d %s" % (dest_host, dest_port, "allowed" if allowed else "refused"))
            freeze_now("forward")
            if not allowed:
                raise asyncssh.ChannelOpenError(asyncssh.OPEN_ADMINISTRATIVELY_PROHIBITED,
                                                "only loopback destinations")
            return True

    modes = {"dir": 0o040755, "file": 0o100644, "link": 0o120777, "fifo": 0o010644,
             "chardev": 0o020666, "blockdev": 0o060660, "socket": 0o140755}

    def listing_json():
        try:
            with open(os.path.join(root, "listing.json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def fake_name(name, kind):
        if kind in modes:
            attrs = asyncssh.SFTPAttrs(permissions=modes[kind],
                                       size=4096 if kind == "dir" else 0)
        else:
            attrs = asyncssh.SFTPAttrs()
        return asyncssh.SFTPName(name, longname=name, attrs=attrs)

    def injected(path, extra):
        names = []
        for item in extra.get(posixpath.normpath(path.decode("utf-8", "replace")), []):
            if "hex" in item:
                name = bytes.fromhex(item["hex"])
            else:
                name = item["name"].encode("utf-8")
            names.extend([fake_name(name, item.get("type", "file"))] * item.get("repeat", 1))
        return names

    class ShortReadSFTP(asyncssh.SFTPServer):
        def __init__(self, chan):
            super().__init__(chan, chroot=fs)
            self._gated = set()

        def listdir(self, path):
            extra = listing_json()
            endless = extra.get("endless")
            if endless and posixpath.basename(path) == endless.encode():
                # A folder of that name holds one folder of that name, for ever.
                dots = [fake_name(b".", "dir"), fake_name(b"..", "dir")]
                return dots + [fake_name(endless.encode(), "dir")] * extra.get("width", 1)
            real = super().listdir(path)
            return injected(path, extra) + real[:2] + sorted(real[2:])

        def open(self, path, pflags, attrs):
            file_obj = super().open(path, pflags, attrs)
            if os.path.basename(path).startswith(b"gated"):
                self._gated.add(file_obj)
                open(os.path.join(root, "gate-opened"), "w").close()
            return file_obj

        def close(self, file_obj):
            if args.record_window:
                # How far ahead the client lets us send on this channel now.
                record(root, "sftp window %d" % self.channel._send_window)
            self._gated.discard(file_obj)
            return super().close(file_obj)

        def read(self, file_obj, offset, size):
            size = min(size, SFTP_MAX_READ, args.max_read)
            if file_obj not in self._gated:
                return super().read(file_obj, offset, size)
            return self._gated_read(file_obj, offset, size)

        def write(self, file_obj, offset, data):
            if args.write_limit and offset + len(data) > args.write_limit:
                raise asyncssh.SFTPFailure("No space left on device")
            return super().write(file_obj, offset, data)

        def rename(self, oldpath, newpath):
            if any(part.encode() in oldpath for part in args.refuse_rename):
                raise asyncssh.SFTPFailure("rename refused")
            return super().rename(oldpath, newpath)

        async def _gated_read(self, file_obj, offset, size):
            gate = os.path.join(root, "gate")
            for _ in range(1000):
                if os.path.exists(gate):
                    return super().read(file_obj, offset, size)
                await asyncio.sleep(0.02)
            raise asyncssh.SFTPFailure("gate never opened")

    async def shell(process):
        # Recorded: the terminal the client asked for ("pty TYPE COLS ROWS")
        # and each size it sends later ("window-change COLS ROWS").
        term_type = process.get_terminal_type()
        if term_type is not None:
            cols, rows = process.get_terminal_size()[:2]
            record(root, "pty %s %d %d" % (term_type, cols, rows))
        # The shell has no terminal to resize. asyncssh's own handling would
        # queue the change as input, which breaks the redirect below when it
        # comes before it.
        def record_size(width, height, _pixwidth, _pixheight):
            record(root, "window-change %d %d" % (width, height))

        process.terminal_size_changed = record_size
        env = {"HOME": home, "PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
        if args.flood_queries and term_type is not None:
            await flood_queries(process)
            process.exit(0)
            return
        if args.tty and term_type is not None:
            status = await tty_shell(process, env, record_size)
            process.exit(status)
            return
        proc = await asyncio.create_subprocess_exec(
            "/bin/sh", stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.STDOUT, cwd=home, env=env)
        pumps = []
        if term_type == "xterm-256color":
            # A client with a real terminal gets what a tty would give it: a
            # typed CR reaches the shell as LF, a printed LF leaves as CR LF.
            async def pump_in():
                while True:
                    data = await process.stdin.read(4096)
                    if not data:
                        break
                    proc.stdin.write(data.replace(b"\r", b"\n"))
                    await proc.stdin.drain()
                proc.stdin.close()

            async def pump_out():
                while True:
                    data = await proc.stdout.read(65536)
                    if not data:
                        break
                    process.stdout.write(data.replace(b"\n", b"\r\n"))
                    await process.stdout.drain()

            pumps = [asyncio.ensure_future(pump_in()), asyncio.ensure_future(pump_out())]
        else:
            await process.redirect(stdin=proc.stdin, stdout=proc.stdout)
        if args.disconnect_reason is not None and args.disconnect_at == "session":
            conn = process.channel.get_connection()
            asyncio.get_event_loop().call_later(0.5, hang_up_at, "session", conn)
        status = await proc.wait()
        if pumps:
            await pumps[1]
            pumps[0].cancel()
        process.exit(status)

    async def flood_queries(process):
        channel = process.channel
        channel.pause_reading()
        gate = os.path.join(root, "gate")
        closed = False
        while not os.path.exists(gate):
            # Once what waits unread fills the window the client was given,
            # the client can send nothing more.
            if not closed and sum(len(data) for data, _ in channel._recv_buf) >= \
                    channel._recv_window:
                closed = True
                record(root, "window closed")
            # Only as fast as the client reads: asyncssh keeps what waits.
            if channel.get_write_buffer_size() < 65536:
                process.stdout.write(b"\x1b[>c" * 1024)
            await asyncio.sleep(0.005)
        channel.resume_reading()
        with open(os.path.join(root, "received"), "ab", buffering=0) as received:
            while True:
                data = await process.stdin.read(65536)
                if not data:
                    break
                received.write(data)

    async def tty_shell(process, env, record_size):
        cols, rows = process.get_terminal_size()[:2]
        master, slave = os.openpty()
        winsize = lambda c, r: struct.pack("HHHH", r, c, 0, 0)
        fcntl.ioctl(master, termios.TIOCSWINSZ, winsize(cols, rows))

        def resized(width, height, pixwidth, pixheight):
            record_size(width, height, pixwidth, pixheight)
            fcntl.ioctl(master, termios.TIOCSWINSZ, winsize(width, height))

        process.terminal_size_changed = resized
        env = dict(env, TERM=process.get_terminal_type(), PS1="$ ")
        proc = await asyncio.create_subprocess_exec(
            "/bin/sh", "-i", stdin=slave, stdout=slave, stderr=slave, cwd=home, env=env,
            start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        loop = asyncio.get_event_loop()
        reader = asyncio.StreamReader(loop=loop)
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader, loop=loop),
                                     os.fdopen(master, "rb", buffering=0))

        async def pump_in():
            while True:
                data = await process.stdin.read(4096)
                if not data:
                    break
                while data:
                    try:
                        data = data[os.write(master, data):]
                    except BlockingIOError:
                        await asyncio.sleep(0.01)

        async def pump_out():
            # Read only as fast as the client takes it: the terminal fills and
            # the command waits, as with sshd.
            while True:
                try:
                    data = await reader.read(65536)
                except OSError:  # the shell has gone: EIO
                    break
                if not data:
                    break
                process.stdout.write(data)
                await process.stdout.drain()

        typing = asyncio.ensure_future(pump_in())
        await pump_out()
        typing.cancel()
        return await proc.wait()

    held = []

    async def hang_up(reader, writer):
        record(root, "hangup " + args.hangup)
        try:
            if args.hangup == "garbage":
                writer.write(b"HTTP/1.1 400 Bad Request\r\n\r\n" + seeded_bytes(2, 65536))
            else:
                writer.write(b"SSH-2.0-Hostile_1.0\r\n")
            if args.hangup == "kex":
                await asyncio.wait_for(reader.readline(), 10)  # the client's banner
                await asyncio.wait_for(reader.read(64), 10)  # its key exchange begins
                writer.write(b"\x00\x00\x04\x00\x0a\x14")  # a packet cut short
            await writer.drain()
        except (OSError, asyncio.TimeoutError):
            pass
        writer.close()

    async def start():
        if args.hangup:
            server = await asyncio.start_server(hang_up, "127.0.0.1", args.port)
            return server.sockets[0].getsockname()[1]
        if args.silent:
            def accept(reader, writer):
                record(root, "accepted")
                held.append(writer)

            server = await asyncio.start_server(accept, "127.0.0.1", args.port)
            return server.sockets[0].getsockname()[1]
        server = await asyncssh.listen(
            "127.0.0.1", args.port, server_factory=Server,
            server_host_keys=[host_key(root, args.key)], process_factory=shell,
            sftp_factory=ShortReadSFTP, encoding=None, line_editor=False,
            allow_scp=False, kbdint_auth=args.kbdint is not None, reuse_address=True)
        return server.sockets[0].getsockname()[1]

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    port = loop.run_until_complete(start())
    print("PORT %d" % port, flush=True)
    done = loop.create_future()
    loop.call_later(args.lifetime, lambda: done.done() or done.set_result(None))
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: done.done() or done.set_result(None))
    loop.run_until_complete(done)
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
