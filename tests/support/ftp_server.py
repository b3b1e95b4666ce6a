"""FTP peer for the tests: one user rooted in a folder, on 127.0.0.1.

Usage: ftp_server.py ROOT USER PASSWORD LOG LIFETIME_SECONDS [ABORT_UPLOAD_AFTER]
Prints the port on the first line of stdout. Every command received is appended
to LOG, one per line (the PASS argument hidden). With ABORT_UPLOAD_AFTER, every
upload is cut off once that many bytes have arrived: the data and control
connections are dropped, as a broken network would. Exits after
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
logging.basicConfig(level=logging.WARNING)
log = open(log_path, "a", encoding="utf-8", buffering=1)


class LoggingHandler(FTPHandler):
    auth_failed_timeout = 0.05

    def pre_process_command(self, line, cmd, arg):
        log.write(("PASS ***" if cmd == "PASS" else line) + "\n")
        super().pre_process_command(line, cmd, arg)


class AbortingDTPHandler(DTPHandler):
    def handle_read(self):
        super().handle_read()
        if self.receive and self.tot_bytes_received >= abort_after:
            log.write("ABORTED after %d bytes\n" % self.tot_bytes_received)
            command_channel = self.cmd_channel
            self.close()
            command_channel.close()

    handle_read_event = handle_read  # the base class binds its own handle_read here


if abort_after > 0:
    LoggingHandler.dtp_handler = AbortingDTPHandler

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
