"""An independent WebRTC peer for the stack's tests, over Debian's aiortc.

Reads one JSON command per line on stdin, writes one JSON event per line on
stdout. It speaks the message format of the data stream on its own: a
message is cut into pieces of at most 60000 bytes, each led by a flag byte
(1: more pieces follow, 0: the last one).

Commands:
  {"op": "offer", "ordered": true, "max_retransmits": null}
      -> {"event": "description", "type": "offer", "sdp": ...}
  {"op": "answer", "sdp": offer}     -> {"event": "description", "type": "answer", "sdp": ...}
  {"op": "remote", "sdp": answer}    applies our answer to its offer
  {"op": "candidates", "list": [candidate attribute texts]}
  {"op": "send", "sizes": [n, ...]}  sends messages of the pattern below
  {"op": "send_raw", "hex": "..."}  sends one channel message as it stands
  {"op": "close"}                   closes the peer connection
Events: "open", "message" (size, whether the pattern held, the bytes in
hexadecimal up to 256 of them), "closed"
(the data channel), "state" (the peer connection's).
Message n bytes long: byte i is (i * 7 + n) mod 256.
"""
import asyncio
import json
import sys

import aioice.ice

# Only loopback exists where the tests run, and aioice skips it when it
# looks for host addresses.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

PIECE = 60000


def pattern(n):
    return bytes((i * 7 + n) % 256 for i in range(n))


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self):
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.channel = None
        self.reassembly = bytearray()
        self.opened = asyncio.Event()

        @self.pc.on("connectionstatechange")
        def on_state():
            emit(event="state", state=self.pc.connectionState)

        @self.pc.on("datachannel")
        def on_datachannel(channel):
            self.attach(channel)

    def attach(self, channel):
        self.channel = channel

        def opened():
            self.opened.set()
            emit(event="open", label=channel.label)

        if channel.readyState == "open":
            opened()
        else:
            channel.on("open", opened)

        @channel.on("close")
        def on_close():
            emit(event="closed")

        @channel.on("message")
        def on_message(data):
            if isinstance(data, str):
                data = data.encode()
            if not data:
                emit(event="error", what="empty channel message")
                return
            flag, payload = data[0], data[1:]
            if flag not in (0, 1):
                emit(event="error", what="flag %d" % flag)
                return
            self.reassembly += payload
            if flag == 0:
                message = bytes(self.reassembly)
                self.reassembly = bytearray()
                emit(event="message", size=len(message), intact=message == pattern(len(message)),
                     hex=message.hex() if len(message) <= 256 else "")

    async def send(self, n):
        await self.opened.wait()
        message = pattern(n)
        offset = 0
        while True:
            end = min(offset + PIECE, n)
            more = offset + PIECE < n
            self.channel.send(bytes([1 if more else 0]) + message[offset:end])
            # Keep the SCTP queue short: aiortc buffers without bound.
            while self.channel.bufferedAmount > 1 << 20:
                await asyncio.sleep(0.005)
            if not more:
                break
            offset = end

    async def command(self, cmd):
        op = cmd["op"]
        if op == "offer":
            options = {"ordered": cmd.get("ordered", True)}
            if cmd.get("max_retransmits") is not None:
                options["maxRetransmits"] = cmd["max_retransmits"]
            self.attach(self.pc.createDataChannel("bootstrap", **options))
            await self.pc.setLocalDescription(await self.pc.createOffer())
            emit(event="description", type="offer", sdp=self.pc.localDescription.sdp)
        elif op == "answer":
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=cmd["sdp"], type="offer"))
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            emit(event="description", type="answer", sdp=self.pc.localDescription.sdp)
        elif op == "remote":
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=cmd["sdp"], type="answer"))
        elif op == "candidates":
            for text in cmd["list"]:
                candidate = candidate_from_sdp(text.split(":", 1)[1])
                candidate.sdpMid = self.pc.sctp.mid if self.pc.sctp else "0"
                candidate.sdpMLineIndex = 0
                await self.pc.addIceCandidate(candidate)
        elif op == "send":
            for n in cmd["sizes"]:
                await self.send(n)
            emit(event="sent")
        elif op == "send_raw":
            await self.opened.wait()
            self.channel.send(bytes.fromhex(cmd["hex"]))
            emit(event="sent")
        elif op == "close":
            await self.pc.close()
            emit(event="state", state="closed")


async def main():
    peer = Peer()
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            await peer.command(json.loads(line))
        except Exception as e:  # the test sees it and fails
            emit(event="error", what=repr(e))
    await peer.pc.close()


asyncio.run(main())
