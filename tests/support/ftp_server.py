"""FTP peer for the tests: one user rooted in a folder, on 127.0.0.1.

Usage: ftp_server.py ROOT USER PASSWORD LOG LIFETIME_SECONDS [ABORT_UPLOAD_AFTER [HIDE_SIZE]]
Prints the port on the first line of stdout. Every command received is appended
to LOG, one per line (the PASS argument hidden); the number of bytes each
download sent, once its data connection closes, to LOG.sent. With
ABORT_UPLOAD_AFTER (0: never), every upload is cut off once that many bytes
have arrived: the data and control connections are dropped, as a broken network
would. With HIDE_SIZE 1, SIZE is refused, so a client learns a file's size only
by receiving it. Exits after
LIFETIME_SECONDS or when stdin closes (the test process ended).
"""
import logging
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

root, user, password, log_path, lifetime = sys.argv[1:6]
abort_after = int(sys.argv[6]) if len(sys.argv) > 6 else 0
hide_size = len(sys.argv) > 7 and sys.argv[7] == "1"
logging.basicConfig(level=logging.WARNING)
log = open(log_path, "a", encoding="utf-8", buffering=1)
sent_log = open(log_path + ".sent", "a", encoding="utf-8", buffering=1)


class LoggingHandler(FTPHandler):
    auth_failed_timeout = 0.05

    def pre_process_command(self, line, cmd, arg):
        log.write(("PASS ***" if cmd == "PASS" else line) + "\n")
        super().pre_process_command(line, cmd, arg)

    def ftp_SIZE(self, path):
        if hide_size:
            self.respond("502 SIZE not offered.")
        else:
            super().ftp_SIZE(path)


class CountingDTPHandler(DTPHandler):
    def close(self):
        if not self.receive and not getattr(self, "counted", False):
            self.counted = True
            sent_log.write("%d\n" % self.tot_bytes_sent)
        super().close()


class AbortingDTPHandler(CountingDTPHandler):
    def handle_read(self):
        super().handle_read()
        if self.receive and self.tot_bytes_received >= abort_after:
            log.write("ABORTED after %d bytes\n" % self.tot_bytes_received)
            command_channel = self.cmd_channel
            self.close()
            command_channel.close()

    handle_read_event = handle_read  # the base class binds its own handle_read here


LoggingHandler.dtp_handler = AbortingDTPHandler if abort_after > 0 else CountingDTPHandler

authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
LoggingHandler.authorizer = authorizer
server = FTPServer(("127.0.0.1", 0), LoggingHandler)
print(server.address[1], flush=True)


def watch_stdin():
    sys.stdin.read()
    os._exit(0)


threading.Thread(target=watch_stdin, daemon=True).start()
threading.Timer(float(lifetime), os._exit, [0]).start()
server.serve_forever(handle_exit=False)
