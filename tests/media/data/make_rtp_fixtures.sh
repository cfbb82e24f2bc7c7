#!/bin/sh
# Regenerates the video RTP fixtures: ffmpeg sends H.264 and H.265 as RTP, a relay records
# every packet (2-byte big-endian length, then the packet) and forwards it to a second ffmpeg
# that depacketizes the same stream from the SDP into a raw Annex-B file.
set -eu
# Ports of this run only: other programs on the machine may use fixed ones.
port_in=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
port_out=$((port_in + 2))
export port_in port_out
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

record() { # codec encoder-args... ; output in $here/rtp_<codec>.bin and .ref
  codec=$1; shift
  cat >"$work/relay.py" <<'PY'
import os, socket, struct, sys
src = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
src.bind(("127.0.0.1", int(os.environ["port_in"]))); src.settimeout(8.0)
open(sys.argv[1] + ".ready", "w").close()
dst = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
with open(sys.argv[1], "wb") as out:
    while True:
        try:
            pkt = src.recv(65536)
        except socket.timeout:
            break
        out.write(struct.pack(">H", len(pkt)) + pkt)
        dst.sendto(pkt, ("127.0.0.1", int(os.environ["port_out"])))
PY
  python3 "$work/relay.py" "$here/rtp_$codec.bin" &
  relay=$!
  while [ ! -e "$here/rtp_$codec.bin.ready" ]; do sleep 0.1; done
  rm -f "$here/rtp_$codec.bin.ready"
  ffmpeg -loglevel error -re -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 25 -pix_fmt yuv420p "$@" \
    -f rtp -payload_type 96 -sdp_file "$work/send.sdp" rtp://127.0.0.1:$port_in >/dev/null
  wait $relay
  sed "s/ $port_in / $port_out /" "$work/send.sdp" >"$work/recv.sdp"
  # Replay into the depacketizing ffmpeg through the relay's recorded order.
  ffmpeg -loglevel error -analyzeduration 200000 -probesize 65536 -protocol_whitelist file,udp,rtp -i "$work/recv.sdp" -c copy -f "$codec" \
    -y "$here/rtp_$codec.ref" &
  recv=$!
  sleep 1
  python3 - "$here/rtp_$codec.bin" <<'PY'
import os, socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
data = open(sys.argv[1], "rb").read(); i = 0
while i < len(data):
    n = struct.unpack(">H", data[i:i+2])[0]; s.sendto(data[i+2:i+2+n], ("127.0.0.1", int(os.environ["port_out"]))); i += 2 + n
    time.sleep(0.002)
PY
  sleep 3
  kill -INT $recv; wait $recv || true
}

record h264 -c:v libx264 -preset ultrafast -g 10 -x264-params slice-max-size=2500
record hevc -c:v libx265 -preset ultrafast -x265-params keyint=10:open-gop=0:log-level=error
