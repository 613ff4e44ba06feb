#!/usr/bin/env bash
# Plays a generated 720x576 25 fps title (MPEG-2 at DVD rates, AC-3 stereo) of SECS seconds with
# a flash in the picture and a click in the sound at every whole second, through Showfen on a
# virtual display (Xvfb) of its own with SDL's file audio driver, and reports Showfen's CPU time
# against the playing time (the share of one core) and how far apart each flash was shown and its
# click heard (from QEV_RENDER_LOG and the sound written). Beside it, ffmpeg decodes the same file
# as fast as it can, for a sense of the decoding's share of the cost.
# Usage: bench/playback_bench.sh [BUILD_DIR] [SECS] [WORK_DIR]
set -euo pipefail
echo "Machine: $(nproc) cores, load $(cut -d" " -f1-3 /proc/loadavg)"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
secs=${2:-60}
work=${3:-}
own_work=
if [ -z "$work" ]; then
  work=$(mktemp -d)
  own_work=1
fi
trap '[ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null; [ -n "$own_work" ] && rm -rf "$work"; true' EXIT
mkdir -p "$work/set"
for t in ffmpeg Xvfb python3; do
  command -v "$t" >/dev/null 2>&1 || { echo "missing: $t" >&2; exit 1; }
done
export QEV_REGISTRY="$build/registry.qreg"

mkv="$work/title.mkv"
if [ ! -f "$mkv" ]; then
  ffmpeg -v error -y -f lavfi \
    -i "testsrc=size=720x576:rate=25,format=yuv420p,geq=lum='if(eq(mod(N,25),0),235,lum(X,Y))':cb='cb(X,Y)':cr='cr(X,Y)'" \
    -f lavfi -i "aevalsrc='if(lt(mod(t,1),0.004),0.8*sin(2*PI*2000*t),0)':s=48000:c=stereo" \
    -t "$secs" -aspect 16:9 -c:v mpeg2video -b:v 6M -maxrate 9M -bufsize 1835k -g 12 -bf 2 \
    -c:a ac3 -b:a 192k -f vob "$work/set/VTS_01_1.VOB"
  "$build/bin/Torvane" "$work/set/VTS_01_1.VOB" "$mkv" >/dev/null
fi

n=$(( 90 + $$ % 100 ))
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$(( n + 1 )); done
Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done

rm -f "$work/render.log" "$work/pcm"
/usr/bin/time -f "%U %S %e" -o "$work/time" env -u QEV_STANDIN DISPLAY=":$n" SDL_AUDIODRIVER=disk \
  SDL_DISKAUDIOFILE="$work/pcm" QEV_RENDER_LOG="$work/render.log" "$build/bin/Showfen" "$mkv" >/dev/null 2>&1
read -r user sys real < "$work/time"
start=$(date +%s.%N)
ffmpeg -v error -threads 1 -i "$mkv" -f null - 
ff=$(echo "$(date +%s.%N) - $start" | bc)
echo "Showfen: ${user}s user + ${sys}s system over ${real}s playing: $(echo "scale=1; 100 * ($user + $sys) / $real" | bc)% of one core"
echo "ffmpeg decoding the same file (one thread, no output): ${ff}s"
python3 - "$work/render.log" "$work/pcm" <<'PY'
import struct, sys
log = [l.split() for l in open(sys.argv[1])]
shown = [(int(a[2]), int(a[3])) for a in log if a[0] == 'video']
out = [(int(a[2]), int(a[3]), int(a[4])) for a in log if a[0] == 'audio']
pcm = open(sys.argv[2], 'rb').read()
flash = {}
for s, at in shown:
    sec = (s + 5000000) // 10**7
    if abs(s - sec * 10**7) < 200000:
        flash[sec] = at
click, i = {}, 0
while i + 1 < len(pcm):
    if abs(struct.unpack_from('<h', pcm, i)[0]) < 3000:
        i += 4
        continue
    for o, b, h in out:
        if o <= i < o + b:
            heard = h + (i - o) * 10**7 // 192000
            click.setdefault((heard + 5000000) // 10**7, heard)
            break
    i += 96000
d = sorted(abs(click[s] - flash[s]) / 1e4 for s in flash if s in click)
if d:
    print("A/V: %d flashes, median %.1f ms, 95%% within %.1f ms, worst %.1f ms apart"
          % (len(d), d[len(d) // 2], d[int(len(d) * 0.95) - 1], d[-1]))
late = sorted((at - s) / 1e4 for s, at in shown)
print("pictures shown: %d, late by median %.1f ms, worst %.1f ms" % (len(late), late[len(late) // 2], late[-1]))
PY
