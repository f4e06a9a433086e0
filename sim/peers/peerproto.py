"""The far side of the two request-driven firmware transfers: the
microcontroller on the serial line and the video decoder behind the remote
processor.  One engine, two codecs for the framing.

Normal behaviour: wait for the start command(s) and the size announcement,
request the image in blocks of 0x80 bytes in ascending order, and after the
end command answer status 3 if every announced byte arrived, else 1.  The
received image and one report line per run are kept in <state>/<peer>/.

Misbehaviour options (KEY or KEY=VALUE); unless "always" is given they apply
to the first run of the sequence only:
  silent              never send anything
  silent_at=N         send nothing from request N on
  late=MS             delay request number late_at (default 0) by MS ms
  late_at=N
  short               send a cut frame before the first request
  unknown             send a frame with an unknown command before the first request
  babble[=MS]         from request babble_at (default 1) on, send a frame with
  babble_at=N|end     an unknown command every MS ms (default 100) instead of
  babble_n=K          asking; with babble_n, K such frames before each request;
  babble_kind=K       babble_at=end: instead of the final status.  Kind: unknown
                      (default), short (a cut frame) or garbage (bytes that
                      make no message)
  rerequest           after the first block, ask for block 0 again and again
  hangup              hang up the line after the end command instead of answering
  hangup_at=N         hang up instead of asking for request N
  status_late=MS      answer the end command MS ms late
  split[=N]           (every run) send each frame in two writes, the first N
  split_gap=MS        bytes (default 4), then the rest MS ms (default 30) later
  tag                 (decoder) send a request with a non-zero tag first
  order               ask for block 1 before block 0
  beyond              after the first block, ask for a block beyond the end
  reqsize=N           ask for N bytes per block instead of 0x80
  fail=once|always    answer a failure status (1)
  fail_at=size|end    ... right after the size announcement, or after the
                      end command (default)
  data_status=V       after status_after (default 2) blocks, send status V
  status_after=N      instead of the next request
  end_status=V        answer V after the end command
  nostatus            never answer the end command
  always              apply the options in every run
"""

import struct
import time

import peerlib


class Codec:
    """What both peers send alike: a request for a block and a status; each
    codec frames them its own way."""

    def request(self, offset, size):
        return self.frame(self.DATA_REQ, struct.pack("<II", offset, size))

    def status(self, value):
        return self.frame(self.STATUS, bytes([value]))


class McuCodec(Codec):
    name = "mcu"
    HOST_TYPE = 1
    PEER_TYPE = 2
    UPD_CTRL, FILE_SIZE, DATA = 0x5413, 0x5411, 0x5412
    DATA_REQ, STATUS = 0x5110, 0x5112
    OK_STATUS = 3
    OFFSET_MASK = 0xFFFF
    START_TWICE = True
    # The cut frame leaves the unit waiting for the rest of its header: the
    # next frame follows only after the unit's wait (500 ms) has dropped it.
    SHORT_PAUSE = 0.8

    def frame(self, cmd, payload, ftype=None):
        ftype = self.PEER_TYPE if ftype is None else ftype
        return struct.pack(">BHBB", ftype, cmd, len(payload) + 1, 0) + payload

    def read(self, peer, timeout):
        """(cmd, payload) of the next host frame, None on time-out, or
        ("bad", text) for a frame that breaks the layout."""
        hdr = peer.take(5, timeout)
        if hdr is None:
            return None
        ftype, cmd, length, zero = struct.unpack(">BHBB", hdr)
        if length == 0:
            return ("bad", "length byte 0 in %s" % hdr.hex())
        payload = peer.take(length - 1, 1.0)
        if payload is None:
            return ("bad", "frame %s cut short" % hdr.hex())
        if ftype != self.HOST_TYPE or zero != 0:
            return ("bad", "header %s: type must be 1, byte 4 zero" % hdr.hex())
        return (cmd, payload)

    def classify(self, cmd, p):
        if cmd == self.UPD_CTRL and p == b"\x00\x10":
            return ("start", None)
        if cmd == self.UPD_CTRL and p == b"\x00\x01":
            return ("end", None)
        if cmd == self.FILE_SIZE and len(p) == 5 and p[0] == 0:
            return ("size", struct.unpack("<I", p[1:])[0])
        if cmd == self.DATA and len(p) >= 4:
            off, size = struct.unpack("<HH", p[:4])
            return ("data", (off, size, p[4:]))
        return ("other", None)

    def unknown(self):
        return self.frame(0x5199, b"\x01\x02\x03")

    def short(self):
        return bytes([self.PEER_TYPE, 0x51])

    def tagged(self):
        return None


class DecoderCodec(Codec):
    name = "decoder"
    HOST_TYPE = 0
    PEER_TYPE = 1
    START, FILE_SIZE, DATA, END = 0x5A01, 0x5A02, 0x5A03, 0x5A04
    DATA_REQ, STATUS = 0xA502, 0xA501
    OK_STATUS = 3
    OFFSET_MASK = 0xFFFFFFFF
    START_TWICE = False
    # The short message is whole, only its inner frame is too short.
    SHORT_PAUSE = 0.2

    def frame(self, cmd, payload, tag=0):
        inner = struct.pack(">BHBB", self.PEER_TYPE, cmd, len(payload), 0) + payload
        return bytes([tag, len(inner)]) + inner

    def read(self, peer, timeout):
        hdr = peer.take(2, timeout)
        if hdr is None:
            return None
        tag, length = hdr
        inner = peer.take(length, 1.0)
        if inner is None:
            return ("bad", "message %s cut short" % hdr.hex())
        if tag != 0 or length < 5:
            return ("bad", "message %s%s: tag must be 0, L at least 5" % (hdr.hex(), inner[:8].hex()))
        ftype, cmd, n, zero = struct.unpack(">BHBB", inner[:5])
        if ftype != self.HOST_TYPE or zero != 0 or n + 5 != length:
            return ("bad", "inner frame %s: type 0, byte 4 zero, L = n + 5 expected" % inner[:8].hex())
        return (cmd, inner[5:])

    def classify(self, cmd, p):
        if cmd == self.START and p == b"\x00":
            return ("start", None)
        if cmd == self.END and p == b"\x00\x01":
            return ("end", None)
        if cmd == self.FILE_SIZE and len(p) == 4:
            return ("size", struct.unpack("<I", p)[0])
        if cmd == self.DATA and len(p) >= 4:
            return ("data", (struct.unpack("<I", p[:4])[0], None, p[4:]))
        return ("other", None)

    def unknown(self):
        return self.frame(0xA5EE, b"\x01\x02\x03")

    def short(self):
        return bytes([0, 3, self.PEER_TYPE, 0xA5, 0x02])

    def tagged(self):
        # A well-formed request for an odd offset: served only if the tag
        # were ignored.
        return self.frame(self.DATA_REQ, struct.pack("<II", 0x40, 0x80), tag=1)


class Engine:
    def __init__(self, codec, peer):
        self.c = codec
        self.p = peer
        self.runs = 0
        self.run = None
        self.phase = "idle"
        self.outstanding = None
        self.fail_sent = 0
        # Babbling in progress: [frames still to send (None: no end), time
        # of the next, offset to ask for afterwards].
        self.babble = None
        # Set by silent_at: nothing more is sent in this update.
        self.silenced = False

    def misbehave(self):
        return self.run.number == 1 or "always" in self.p.opts

    def new_run(self):
        self.runs += 1
        self.run = peerlib.Run(self.runs)
        self.run.got = None
        self.outstanding = None
        self.p.log("run %d begins" % self.runs)

    def send(self, data, pause=0.0):
        if "silent" in self.p.opts or self.silenced:
            return
        self.p.write(data, pause)

    def first_missing(self):
        got = self.run.got
        i = got.find(0)
        return len(got) if i < 0 else i

    def should_fail(self, where):
        mode = self.p.opt("fail")
        if mode is None or self.p.opt("fail_at", "end") != where:
            return False
        return mode == "always" or (mode == "once" and self.fail_sent == 0)

    def send_status(self, value):
        if value != self.c.OK_STATUS:
            self.fail_sent += 1
        self.send(self.c.status(value))

    def ask(self, offset, babbled=False):
        r = self.run
        index = r.requests
        if self.misbehave():
            if self.p.opt("silent_at") is not None and index >= self.p.opt_int("silent_at", 0):
                self.p.log("silent from request %d on" % index)
                self.report("silent")
                self.silenced = True
                self.phase = "done"
                return
            if self.p.opt("hangup_at") is not None and index == self.p.opt_int("hangup_at", 0):
                self.p.log("hang-up instead of request %d" % index)
                self.report("hangup")
                self.phase = "done"
                self.p.hang_up()
                return
            if (self.p.opt("babble") is not None and not babbled and self.p.opt("babble_at") != "end"
                    and index >= self.p.opt_int("babble_at", 1)):
                n = self.p.opt("babble_n")
                self.babble = [None if n is None else int(n, 0), time.monotonic(), offset]
                self.p.log("babbling before request 0x%x" % offset)
                return
            if index == 0:
                if "short" in self.p.opts:
                    self.send(self.c.short(), self.c.SHORT_PAUSE)
                if "unknown" in self.p.opts:
                    self.send(self.c.unknown(), 0.2)
                if "tag" in self.p.opts and self.c.tagged() is not None:
                    self.send(self.c.tagged(), 0.2)
            if self.p.opt("late") and index == self.p.opt_int("late_at", 0):
                time.sleep(self.p.opt_int("late", 0) / 1000.0)
            if self.p.opt("data_status") is not None and index == self.p.opt_int("status_after", 2):
                self.p.log("status %s during the data phase" % self.p.opt("data_status"))
                # The record is complete before the unit hears the status.
                self.report("data_status")
                self.phase = "done"
                self.send(self.c.status(self.p.opt_int("data_status", 0)))
                return
        size = self.p.opt_int("reqsize", 0x80)
        self.outstanding = offset
        r.requests += 1
        self.p.log("request 0x%x+0x%x" % (offset, size))
        self.send(self.c.request(offset, size))

    def babble_step(self):
        """Sends the next unknown frame when it is due; False when nothing
        is due yet."""
        b = self.babble
        if self.p.hangup:
            # The unit gave up and closed the line.
            self.p.log("babbling ends: line closed")
            self.babble = None
            return True
        if time.monotonic() < b[1]:
            return False
        self.send(self.babble_frame())
        b[1] += self.p.opt_int("babble", 100) / 1000.0
        if b[0] is not None:
            b[0] -= 1
            if b[0] <= 0:
                self.babble = None
                self.ask(b[2], babbled=True)
        return True

    def babble_frame(self):
        kind = self.p.opt("babble_kind", "unknown")
        if kind == "short":
            return self.c.short()
        if kind == "garbage":
            # A length beyond any message on both lines.
            return b"\xff" * 8
        return self.c.unknown()

    def next_request(self):
        r = self.run
        if self.misbehave() and r.requests >= 1 and "rerequest" in self.p.opts:
            return self.ask(0)
        if self.misbehave() and r.requests == 0 and "order" in self.p.opts and r.size > 0x100:
            return self.ask(0x80)
        if self.misbehave() and r.requests == 1 and "beyond" in self.p.opts:
            return self.ask(r.size + 0x100)
        missing = self.first_missing()
        if missing >= r.size:
            self.phase = "end"
            return
        self.ask(missing)

    def on_start(self):
        self.babble = None
        if self.p.hangup or self.runs == 0 or self.p.options_changed():
            # A new update: options may have changed, runs count from 1.
            self.p.hangup = False
            self.silenced = False
            self.p.reload_options()
            self.runs = 0
            self.fail_sent = 0
            self.run = None
            self.phase = "idle"
        if self.phase not in ("idle", "start"):
            self.new_run()
        elif self.run is None:
            self.new_run()
        self.run.starts += 1
        self.phase = "start"

    def on_size(self, size):
        r = self.run
        if self.phase == "data" and r.size == size:
            self.p.log("size announced again (re-send), ignored")
            return
        if self.phase != "start":
            self.p.log("PROTOCOL: size announcement in phase %s" % self.phase)
            return
        if self.c.START_TWICE and r.starts != 2:
            self.p.log("PROTOCOL: %d start commands before the size, expected 2" % r.starts)
        r.size = size
        r.image = bytearray(size)
        r.got = bytearray(size)
        self.phase = "data"
        self.p.log("image size %d announced" % size)
        if self.should_fail("size"):
            self.p.log("failure status after the size announcement")
            self.report("fail_at_size")
            self.phase = "done"
            self.send_status(1)
            return
        self.next_request()

    def on_data(self, offset, size, data):
        r = self.run
        if self.phase != "data" or self.outstanding is None:
            self.p.log("block at 0x%x in phase %s ignored" % (offset, self.phase))
            return
        if offset != (self.outstanding & self.c.OFFSET_MASK):
            self.p.log("block at 0x%x while 0x%x is asked: repeated block, ignored" % (offset, self.outstanding))
            return
        if size is not None and size != (self.p.opt_int("reqsize", 0x80) & 0xFFFF) and len(data) == size:
            self.p.log("PROTOCOL: size field 0x%x differs from the request" % size)
        start = self.outstanding
        if start < r.size:
            end = min(r.size, start + len(data))
            r.image[start:end] = data[: end - start]
            r.got[start:end] = b"\x01" * (end - start)
            if start + len(data) > r.size:
                self.p.log("PROTOCOL: block at 0x%x runs past the image end" % start)
        elif data:
            self.p.log("PROTOCOL: %d bytes sent for a request beyond the end" % len(data))
        self.outstanding = None
        if not data:
            self.phase = "end"
            return
        self.next_request()

    def on_end(self):
        r = self.run
        if self.phase not in ("data", "end"):
            self.p.log("end command in phase %s" % self.phase)
            return
        covered = r.got.count(1) if r.got is not None else 0
        value = self.c.OK_STATUS if (r.size is not None and covered == r.size) else 1
        if self.misbehave() and self.p.opt("end_status") is not None:
            value = self.p.opt_int("end_status", 1)
        if self.should_fail("end"):
            value = 1
        self.phase = "done"
        if "nostatus" in self.p.opts and self.misbehave():
            self.report("nostatus")
            return
        if "hangup" in self.p.opts and self.misbehave():
            self.report("hangup")
            self.p.hang_up()
            return
        if self.p.opt("babble") is not None and self.p.opt("babble_at") == "end" and self.misbehave():
            self.report("babble")
            self.p.log("babbling instead of the status")
            self.babble = [None, time.monotonic(), None]
            return
        if self.p.opt("status_late") is not None and self.misbehave():
            time.sleep(self.p.opt_int("status_late", 0) / 1000.0)
        self.report(value)
        self.send_status(value)

    def report(self, status):
        r = self.run
        covered = r.got.count(1) if r.got is not None else 0
        self.p.report(r.number, r.size, r.image if r.image is not None else b"", covered, status,
                      starts=r.starts, requests=r.requests)

    def serve(self):
        while True:
            timeout = None
            if self.babble is not None:
                if self.babble_step():
                    continue
                timeout = max(0.0, self.babble[1] - time.monotonic())
            m = self.c.read(self.p, timeout)
            if m is None:
                continue
            cmd, payload = m
            if cmd == "bad":
                self.p.log("PROTOCOL: " + payload)
                # Drop what is buffered: the stream lost its framing.
                self.p.buf.clear()
                continue
            kind, value = self.c.classify(cmd, payload)
            self.p.log("got %s cmd 0x%04x len %d" % (kind, cmd, len(payload)))
            if kind == "start":
                self.on_start()
            elif kind == "size":
                self.on_size(value)
            elif kind == "data":
                self.on_data(*value)
            elif kind == "end":
                self.on_end()
            else:
                self.p.log("PROTOCOL: unexpected command 0x%04x payload %s" % (cmd, payload[:16].hex()))


def main(codec, description):
    fd, state, opts = peerlib.parse_args(codec.name + "_peer", description)
    peer = peerlib.Peer(codec.name, fd, state, opts)
    Engine(codec, peer).serve()
