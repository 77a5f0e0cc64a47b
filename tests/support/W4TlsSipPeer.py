#!/usr/bin/env python3
"""A SIP registrar and callee of the tests' own over TLS (and plain TCP) on
loopback, for answers that baresip and sipp cannot shape.

It registers every REGISTER for an hour and answers INVITEs as the scenario
says. Once a file named as the ports file with ".invite" added appears, it
calls the last Contact registered over plain TCP, once, on the connection
the REGISTER came over. Every message it receives or sends goes to the log, each as
"=== recv" or "=== sent" on a line of its own, the message, then "=== end".
Once listening it writes "<tls port> <tcp port> <second tls port> <second tcp
port>" to the ports file. It stops
after --lifetime seconds, or when its parent ends (its standard input is
not read).

Scenarios for INVITE:
  early-plain-then-ok   183 with a plain RTP/AVP answer; once the CANCEL
                        comes, 200 with a good SRTP answer, then 200 for
                        the CANCEL (a 2xx that crosses the caller's CANCEL)
  ok-without-crypto     200 with an RTP/SAVP answer that has no a=crypto
  ok                    200 with a good SRTP answer
  reinvite-after-bye    200 with a good SRTP answer of two codecs (so the
                        caller sends a re-INVITE to settle on one); the
                        re-INVITE gets 100 only until the BYE comes: a
                        second after the BYE's 200, it gets a 200 (a 2xx
                        that crossed the BYE) whose Contact is another port
                        of the peer (of the transport the re-INVITE came
                        over), so its ACK needs a new connection
  relock-unusable-keys  200 with a good SRTP answer of two codecs; the
                        caller's re-INVITE that settles on one gets a 200
                        whose key has a tag the re-INVITE did not offer
BYE is answered with 200 in every scenario. While a file named as the ports
file with ".refuse" added exists, a REGISTER gets 403 and its connection is
closed after the answer. Once a file named as the ports file with ".bye"
added appears, it ends the last call it answered with 200 by a BYE, once,
over the TLS connection of the last REGISTER it accepted. Each time a file
named as the ports file with ".reinvite" added appears, it re-INVITEs that
call the same way with the file's text as the offer, removes the file, and
ACKs the final answer.

A REGISTER's 200 grants --expires seconds. With --nat ADDRESS the phone is
taken to sit behind a NAT that keeps the source port: every answer's top Via
gets received=ADDRESS and rport=<the connection's source port>, and a
REGISTER whose binding Contact names another port than the connection's
source port gets 403 (a registrar that checks that the Contact names the
connection it came over). --tls-port and --tcp-port listen on those ports
rather than free ones (a second address of the same name).
"""
import argparse
import base64
import os
import re
import secrets
import socket
import ssl
import sys
import threading
import time

MAX_MESSAGE = 65536


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8", errors="replace")

    def write(self, direction, text):
        with self.lock:
            self.file.write("=== %s\n%s\n=== end\n" % (direction, text))
            self.file.flush()


def header(message, name):
    """The first value of the header (case-insensitive), or ""."""
    lower = name.lower() + ":"
    for line in message.split("\r\n")[1:]:
        if not line:
            break
        if line.lower().startswith(lower):
            return line[len(lower):].strip()
    return ""


def headers(message, name):
    lower = name.lower() + ":"
    found = []
    for line in message.split("\r\n")[1:]:
        if not line:
            break
        if line.lower().startswith(lower):
            found.append(line)
    return found


def body_of(message):
    at = message.find("\r\n\r\n")
    return message[at + 4:] if at >= 0 else ""


class Connection:
    def __init__(self, peer, sock, transport):
        self.peer = peer
        self.sock = sock
        self.transport = transport
        self.lock = threading.Lock()
        self.tag = secrets.token_hex(4)
        try:
            self.source_port = sock.getpeername()[1]
        except OSError:
            self.source_port = 0

    def send(self, text):
        self.peer.log.write("sent", text)
        with self.lock:
            self.sock.sendall(text.encode())

    def respond(self, request, code, reason, extra="", body="", to_tag=True):
        lines = ["SIP/2.0 %d %s" % (code, reason)]
        vias = headers(request, "Via")
        if vias and self.peer.args.nat:
            vias[0] = re.sub(r";(rport(=\d*)?|received=[^;]*)", "", vias[0]) + ";received=%s;rport=%d" % (
                self.peer.args.nat, self.source_port)
        lines += vias
        lines += headers(request, "From")
        to = header(request, "To")
        if to_tag and ";tag=" not in to:
            to += ";tag=" + self.tag
        lines.append("To: " + to)
        lines.append("Call-ID: " + header(request, "Call-ID"))
        lines.append("CSeq: " + header(request, "CSeq"))
        if extra:
            lines += extra.rstrip("\r\n").split("\r\n")
        if body:
            lines.append("Content-Type: application/sdp")
        lines.append("Content-Length: %d" % len(body.encode()))
        self.send("\r\n".join(lines) + "\r\n\r\n" + body)

    def read_messages(self):
        data = b""
        while True:
            at = data.find(b"\r\n\r\n")
            while at < 0:
                if len(data) > MAX_MESSAGE:
                    return
                chunk = self.sock.recv(4096)
                if not chunk:
                    return
                data += chunk
                data = data.lstrip(b"\r\n")
                at = data.find(b"\r\n\r\n")
            head = data[:at].decode(errors="replace")
            length = 0
            for line in head.split("\r\n"):
                if line.lower().startswith("content-length:") or line.lower().startswith("l:"):
                    length = int(line.split(":", 1)[1].strip() or 0)
            length = min(length, MAX_MESSAGE)
            while len(data) < at + 4 + length:
                chunk = self.sock.recv(4096)
                if not chunk:
                    return
                data += chunk
            message = data[:at + 4 + length].decode(errors="replace")
            data = data[at + 4 + length:]
            yield message


class Peer:
    def __init__(self, args):
        self.args = args
        self.log = Log(args.log)
        self.contact_port = 0
        self.invites = {}
        self.registered = None
        self.registered_tls = None
        self.answered = None
        self.late_reinvite = None
        self.reinvite_branches = {}
        self.cseq = 1
        self.cseq_lock = threading.Lock()

    def sdp(self, offer, profile, crypto, two_codecs=False, tag=None):
        media_port = 40000 + secrets.randbelow(10000) * 2
        lines = ["v=0", "o=bob 1 1 IN IP4 127.0.0.1", "s=-", "c=IN IP4 127.0.0.1", "t=0 0",
                 "m=audio %d %s %s" % (media_port, profile, "0 8" if two_codecs else "0"),
                 "a=rtpmap:0 PCMU/8000"] + (["a=rtpmap:8 PCMA/8000"] if two_codecs else []) + ["a=sendrecv"]
        if crypto:
            for line in body_of(offer).split("\r\n"):
                if line.startswith("a=crypto:") and "AES_CM_128_HMAC_SHA1_80" in line:
                    offered = line[len("a=crypto:"):].split(" ")[0]
                    key = base64.b64encode(secrets.token_bytes(30)).decode()
                    lines.append("a=crypto:%s AES_CM_128_HMAC_SHA1_80 inline:%s" % (tag or offered, key))
                    break
        return "\r\n".join(lines) + "\r\n"

    def matching_sdp(self, offer, two_codecs=False):
        """A good answer of the offer's profile (SRTP only when offered)."""
        secure = " RTP/SAVP " in body_of(offer)
        return self.sdp(offer, "RTP/SAVP" if secure else "RTP/AVP", secure, two_codecs)

    def contact(self, conn):
        return "Contact: <sip:bob@127.0.0.1:%d;transport=%s>" % (
            self.tls_port if conn.transport == "tls" else self.tcp_port, conn.transport)

    def handle(self, conn, message):
        """Answers the message; True when its connection is to close."""
        self.log.write("recv", message)
        if message.startswith("SIP/2.0 "):
            cseq = header(message, "CSeq").split(" ")
            code = int(message.split(" ")[1])
            if len(cseq) == 2 and cseq[1] == "INVITE" and code >= 200 and cseq[0] in self.reinvite_branches:
                self.acknowledge(conn, message, code, self.reinvite_branches.pop(cseq[0]))
            return
        method = message.split(" ", 1)[0]
        call_id = header(message, "Call-ID")
        if method == "REGISTER":
            if os.path.exists(self.args.ports + ".refuse"):
                conn.respond(message, 403, "Forbidden")
                return True
            contact = header(message, "Contact")
            if self.args.nat:
                for binding in headers(message, "Contact"):
                    named = re.search(r"<sips?:[^>]*@[^>:;]+:(\d+)", binding)
                    if "expires=0" in binding or not named or int(named.group(1)) == conn.source_port:
                        continue
                    self.log.write("error", "Contact %s does not name the connection from port %d" % (
                        binding, conn.source_port))
                    conn.respond(message, 403, "Forbidden")
                    return False
            expires = self.args.expires
            conn.respond(message, 200, "OK", "Contact: %s;expires=%d" % (contact, expires) if contact else "")
            if contact and conn.transport == "tcp":
                self.registered = (conn, contact)
            if conn.transport == "tls":
                self.registered_tls = conn
        elif (method == "INVITE" and self.args.scenario == "reinvite-after-bye" and
              ";tag=" in header(message, "To")):
            conn.respond(message, 100, "Trying", to_tag=False)
            self.late_reinvite = (message, conn)
        elif (method == "INVITE" and self.args.scenario == "relock-unusable-keys" and
              ";tag=" in header(message, "To")):
            conn.respond(message, 200, "OK", self.contact(conn), self.sdp(message, "RTP/SAVP", True, tag="99"))
        elif method == "INVITE":
            self.invites[call_id] = message
            conn.respond(message, 100, "Trying", to_tag=False)
            if self.args.scenario == "early-plain-then-ok":
                conn.respond(message, 183, "Session Progress", self.contact(conn),
                             self.sdp(message, "RTP/AVP", False))
            elif self.args.scenario == "ok-without-crypto":
                conn.respond(message, 200, "OK", self.contact(conn), self.sdp(message, "RTP/SAVP", False))
            elif self.args.scenario == "ok":
                conn.respond(message, 200, "OK", self.contact(conn), self.sdp(message, "RTP/SAVP", True))
                self.answered = (message, conn.tag)
            elif self.args.scenario in ("reinvite-after-bye", "relock-unusable-keys"):
                conn.respond(message, 200, "OK", self.contact(conn), self.matching_sdp(message, True))
                self.answered = (message, conn.tag)
        elif method == "CANCEL":
            invite = self.invites.get(call_id)
            if invite is not None and self.args.scenario == "early-plain-then-ok":
                conn.respond(invite, 200, "OK", self.contact(conn), self.sdp(invite, "RTP/SAVP", True))
            conn.respond(message, 200, "OK")
        elif method == "ACK":
            pass
        elif method == "BYE" and self.late_reinvite is not None:
            conn.respond(message, 200, "OK")
            reinvite, reinvite_conn = self.late_reinvite
            self.late_reinvite = None
            threading.Timer(1.0, self.answer_late, args=(reinvite, reinvite_conn)).start()
        else:
            conn.respond(message, 200, "OK")

    def answer_late(self, reinvite, conn):
        port = self.second_tls_port if conn.transport == "tls" else self.second_tcp_port
        contact = "Contact: <sip:bob@127.0.0.1:%d;transport=%s>" % (port, conn.transport)
        try:
            conn.respond(reinvite, 200, "OK", contact, self.matching_sdp(reinvite))
        except OSError as error:
            self.log.write("error", "late answer: %s" % error)

    def call_registered(self):
        """Waits for the trigger file, then calls the registered Contact."""
        trigger = self.args.ports + ".invite"
        while not os.path.exists(trigger) or self.registered is None:
            time.sleep(0.05)
        conn, contact = self.registered
        target = contact[contact.find("<") + 1:contact.find(">")] if "<" in contact else contact
        sdp = "\r\n".join(["v=0", "o=carol 1 1 IN IP4 127.0.0.1", "s=-", "c=IN IP4 127.0.0.1", "t=0 0",
                            "m=audio %d RTP/AVP 0" % (40000 + secrets.randbelow(10000) * 2),
                            "a=rtpmap:0 PCMU/8000", "a=sendrecv"]) + "\r\n"
        lines = ["INVITE %s SIP/2.0" % target,
                 "Via: SIP/2.0/TCP 127.0.0.1:%d;branch=z9hG4bK-%s" % (self.tcp_port, secrets.token_hex(6)),
                 "Max-Forwards: 70",
                 "From: <sip:carol@127.0.0.1>;tag=%s" % secrets.token_hex(4),
                 "To: <%s>" % target.split(";")[0],
                 "Call-ID: %s@127.0.0.1" % secrets.token_hex(8),
                 "CSeq: 1 INVITE",
                 "Contact: <sip:carol@127.0.0.1:%d;transport=tcp>" % self.tcp_port,
                 "Content-Type: application/sdp",
                 "Content-Length: %d" % len(sdp.encode())]
        try:
            conn.send("\r\n".join(lines) + "\r\n\r\n" + sdp)
        except OSError as error:
            self.log.write("error", "invite: %s" % error)

    def hang_up(self):
        """Waits for the trigger file, then ends the answered call."""
        trigger = self.args.ports + ".bye"
        while not os.path.exists(trigger) or self.answered is None or self.registered_tls is None:
            time.sleep(0.05)
        try:
            self.registered_tls.send(self.in_dialog("BYE", self.next_cseq(), "z9hG4bK-" + secrets.token_hex(6)))
        except OSError as error:
            self.log.write("error", "bye: %s" % error)

    def next_cseq(self):
        """The CSeq of the callee's next request in the answered call."""
        with self.cseq_lock:
            self.cseq += 1
            return self.cseq

    def in_dialog(self, method, cseq, branch, extra=None, body=""):
        """A request of the answered call, from the callee."""
        invite, tag = self.answered
        contact = header(invite, "Contact")
        target = contact[contact.find("<") + 1:contact.find(">")] if "<" in contact else contact
        lines = ["%s %s SIP/2.0" % (method, target),
                 "Via: SIP/2.0/TLS 127.0.0.1:%d;branch=%s" % (self.tls_port, branch),
                 "Max-Forwards: 70",
                 "From: %s;tag=%s" % (header(invite, "To"), tag),
                 "To: %s" % header(invite, "From"),
                 "Call-ID: %s" % header(invite, "Call-ID"),
                 "CSeq: %d %s" % (cseq, method)] + (extra or [])
        if body:
            lines.append("Content-Type: application/sdp")
        lines.append("Content-Length: %d" % len(body.encode()))
        return "\r\n".join(lines) + "\r\n\r\n" + body

    def reinvite(self):
        """Each time the trigger file appears, re-INVITEs the answered call."""
        trigger = self.args.ports + ".reinvite"
        while True:
            while not os.path.exists(trigger) or self.answered is None or self.registered_tls is None:
                time.sleep(0.05)
            with open(trigger, encoding="utf-8") as source:
                sdp = source.read()
            os.unlink(trigger)
            cseq = self.next_cseq()
            branch = "z9hG4bK-" + secrets.token_hex(6)
            self.reinvite_branches[str(cseq)] = branch
            contact = "Contact: <sip:bob@127.0.0.1:%d;transport=tls>" % self.tls_port
            try:
                self.registered_tls.send(self.in_dialog("INVITE", cseq, branch, [contact], sdp))
            except OSError as error:
                self.log.write("error", "re-INVITE: %s" % error)

    def acknowledge(self, conn, response, code, branch):
        """The ACK of a final answer to a re-INVITE (a new branch for a 2xx)."""
        cseq = int(header(response, "CSeq").split(" ")[0])
        ack = self.in_dialog("ACK", cseq, "z9hG4bK-" + secrets.token_hex(6) if code < 300 else branch)
        try:
            conn.send(ack)
        except OSError as error:
            self.log.write("error", "ACK: %s" % error)

    def serve(self, sock, transport, context):
        if context is not None:
            try:
                sock = context.wrap_socket(sock, server_side=True)
            except (OSError, ssl.SSLError) as error:
                self.log.write("error", "handshake: %s" % error)
                sock.close()
                return
        conn = Connection(self, sock, transport)
        try:
            for message in conn.read_messages():
                if self.handle(conn, message):
                    break
        except (OSError, ValueError):
            pass
        finally:
            try:
                conn.sock.close()
            except OSError:
                pass

    def accept(self, listener, transport, context):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            sock.settimeout(self.args.lifetime)
            threading.Thread(target=self.serve, args=(sock, transport, context), daemon=True).start()


def listen(address, port=0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    sock.listen(16)
    return sock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certificate", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ports", required=True)
    parser.add_argument("--scenario", default="")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--lifetime", type=float, default=120)
    parser.add_argument("--expires", type=int, default=3600)
    parser.add_argument("--nat", default="")
    parser.add_argument("--tls-port", type=int, default=0)
    parser.add_argument("--tcp-port", type=int, default=0)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.certificate, args.key)
    peer = Peer(args)
    tls = listen(args.address, args.tls_port)
    tcp = listen(args.address, args.tcp_port)
    peer.tls_port = tls.getsockname()[1]
    peer.tcp_port = tcp.getsockname()[1]
    second_tls = listen(args.address)
    second_tcp = listen(args.address)
    peer.second_tls_port = second_tls.getsockname()[1]
    peer.second_tcp_port = second_tcp.getsockname()[1]
    threading.Thread(target=peer.accept, args=(tls, "tls", context), daemon=True).start()
    threading.Thread(target=peer.accept, args=(second_tls, "tls", context), daemon=True).start()
    threading.Thread(target=peer.accept, args=(second_tcp, "tcp", None), daemon=True).start()
    threading.Thread(target=peer.accept, args=(tcp, "tcp", None), daemon=True).start()
    threading.Thread(target=peer.call_registered, daemon=True).start()
    threading.Thread(target=peer.hang_up, daemon=True).start()
    threading.Thread(target=peer.reinvite, daemon=True).start()
    with open(args.ports + ".part", "w") as out:
        out.write("%d %d %d %d\n" % (peer.tls_port, peer.tcp_port, peer.second_tls_port, peer.second_tcp_port))
    os.rename(args.ports + ".part", args.ports)

    parent = os.getppid()
    deadline = time.monotonic() + args.lifetime
    while time.monotonic() < deadline and os.getppid() == parent:
        time.sleep(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
