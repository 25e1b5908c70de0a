#!/usr/bin/python3
"""A pyftpdlib server on 127.0.0.1 whose behaviour the tests choose.

Usage: scripted_ftp_server.py '<json options>'. Prints "PORT <n>" once it listens, then
serves until killed. Every command line it receives is appended to options["log"] (PASS
arguments masked), so a test can see what was and was not sent.

Options: root, user, password, log; tls {cert, key, min, max ("1.1", "1.2", "1.3"),
seclevel0}; user_230; greeting_lines [...]; mkd_reply; noop_reply; masquerade (an address
for the 227 reply); passive_port; stor_reply {name: "452 ..."}; stall_after_bytes (the
whole server stops answering once a STOR has received that many bytes); exit_after_bytes
(the server process ends there, dropping every connection).
"""
import json
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

opts = json.loads(sys.argv[1])
tls = opts.get("tls")
base_handler = TLS_FTPHandler if tls else FTPHandler
base_dtp = TLS_DTPHandler if tls else DTPHandler


def log_line(line):
    if opts.get("log"):
        with open(opts["log"], "a") as f:
            f.write(line + "\n")


class Dtp(base_dtp):
    received = 0

    def handle_read_event(self):
        super().handle_read_event()
        Dtp.received = self.tot_bytes_received
        stall = opts.get("stall_after_bytes")
        if stall is not None and self.tot_bytes_received >= stall:
            time.sleep(3600)
        drop = opts.get("exit_after_bytes")
        if drop is not None and self.tot_bytes_received >= drop:
            os._exit(0)


class Handler(base_handler):
    dtp_handler = Dtp

    def handle(self):
        lines = opts.get("greeting_lines")
        if not lines:
            return super().handle()
        self.on_connect()
        for line in lines[:-1]:
            self.push("220-%s\r\n" % line)
        self.respond("220 %s" % lines[-1])

    def pre_process_command(self, line, cmd, arg):
        log_line("PASS ****" if cmd == "PASS" else line)
        return super().pre_process_command(line, cmd, arg)

    def ftp_USER(self, line):
        if opts.get("user_230") and not self.authenticated:
            self.username = line
            home = self.authorizer.get_home_dir(line)
            return self.handle_auth_success(home, "", "Logged in without a password.")
        return super().ftp_USER(line)

    def ftp_MKD(self, path):
        if opts.get("mkd_reply"):
            return self.respond(opts["mkd_reply"])
        return super().ftp_MKD(path)

    def ftp_NOOP(self, line):
        if opts.get("noop_reply"):
            return self.respond(opts["noop_reply"])
        return super().ftp_NOOP(line)

    def ftp_STOR(self, file, mode="w"):
        special = opts.get("stor_reply", {}).get(os.path.basename(file))
        if special:
            opts["stor_reply"].pop(os.path.basename(file))
            return self.respond(special)
        return super().ftp_STOR(file, mode)


def tls_context():
    from OpenSSL import SSL

    versions = {
        "1.1": SSL.TLS1_1_VERSION,
        "1.2": SSL.TLS1_2_VERSION,
        "1.3": SSL.TLS1_3_VERSION,
    }
    ctx = SSL.Context(SSL.TLS_METHOD)
    if tls.get("seclevel0"):
        ctx.set_cipher_list(b"DEFAULT@SECLEVEL=0")
    if tls.get("min"):
        ctx.set_min_proto_version(versions[tls["min"]])
    if tls.get("max"):
        ctx.set_max_proto_version(versions[tls["max"]])
    ctx.use_certificate_chain_file(tls["cert"])
    ctx.use_privatekey_file(tls["key"])
    return ctx


authorizer = DummyAuthorizer()
authorizer.add_user(opts.get("user", "alice"), opts.get("password", ""), opts["root"],
                    perm="elradfmwMT")
Handler.authorizer = authorizer
Handler.banner = "scripted test server ready"
Handler.auth_failed_timeout = 0.1
if opts.get("masquerade"):
    Handler.masquerade_address = opts["masquerade"]
if opts.get("passive_port"):
    Handler.passive_ports = [opts["passive_port"]]
if tls:
    Handler.ssl_context = tls_context()

server = FTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.address[1], flush=True)
server.serve_forever(handle_exit=False)
