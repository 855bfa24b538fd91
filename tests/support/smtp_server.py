#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) for the alarm mail tests and the demo.

Every mail it accepts is written as <maildir>/mail-<n>.json (envelope, greeting name,
login and content); everything the clients send is appended to <maildir>/transcript.txt.
Prints "READY <port>" once it listens. Options: STARTTLS with a certificate, AUTH LOGIN
with one user, a recipient it refuses, a delay before every reply (a slow server), and
refusing EHLO (an old server).
"""

import argparse
import asyncio
import itertools
import json
import os
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--maildir", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--auth", metavar="USER:PASSWORD")
    parser.add_argument("--refuse", action="append", default=[], metavar="ADDRESS")
    parser.add_argument("--delay", type=float, default=0.0, help="seconds before each reply")
    parser.add_argument("--no-ehlo", action="store_true", help="refuse EHLO (an old server)")
    args = parser.parse_args()
    os.makedirs(args.maildir, exist_ok=True)
    counter = itertools.count(1)
    transcript_lock = threading.Lock()

    class Recording(SMTP):
        def data_received(self, data):
            with transcript_lock, open(os.path.join(args.maildir, "transcript.txt"), "ab") as f:
                f.write(data)
            super().data_received(data)

        async def smtp_EHLO(self, hostname):
            if args.no_ehlo:
                await self.push("502 5.5.1 EHLO not implemented")
                return
            await super().smtp_EHLO(hostname)

        async def push(self, status):
            if args.delay > 0:
                await asyncio.sleep(args.delay)
            await super().push(status)

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address in args.refuse:
                return "550 5.1.1 no such user"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            mail = {
                "helo": session.host_name,
                "login": session.auth_data.login.decode("utf-8", "replace")
                if isinstance(session.auth_data, LoginPassword) else None,
                "tls": session.ssl is not None,
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "content": envelope.content.decode("utf-8", "replace"),
            }
            path = os.path.join(args.maildir, "mail-%d.json" % next(counter))
            with open(path + ".part", "w") as f:
                json.dump(mail, f)
            os.rename(path + ".part", path)
            return "250 Message accepted for delivery"

    kwargs = {}
    if args.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls[0], args.tls[1])
        kwargs["tls_context"] = context
    if args.auth:
        user, password = args.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
                  and auth_data.password == password.encode())
            return AuthResult(success=ok, handled=False, auth_data=auth_data)

        kwargs["authenticator"] = authenticator
        # Offered over plain connections too: the client must refuse by itself.
        kwargs["auth_require_tls"] = False

    class RecordingController(Controller):
        def factory(self):
            return Recording(self.handler, **self.SMTP_kwargs)

    controller = RecordingController(Handler(), hostname="127.0.0.1", port=args.port,
                                     ready_timeout=10, **kwargs)
    controller.start()
    print("READY %d" % args.port, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        controller.stop()


if __name__ == "__main__":
    sys.exit(main())
