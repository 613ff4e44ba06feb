# Sourced by the set-up scripts: makes sure the Debian packages a step needs are installed.
# As root it installs what is missing with apt-get; otherwise it names what to install and fails.
qev_need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
}

# libdvdread reads the discs' IFO files; Showfen's decoders and renderers need libavcodec (with
# libavutil, libswresample) and SDL2; the Matroska parser inflates zlib-compressed tracks.
QEV_BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libdvdread-dev libavcodec-dev libavutil-dev libswresample-dev
  libsdl2-dev zlib1g-dev)
# The playback tests run a virtual X display (xvfb) and find its windows with xwininfo; the
# subtitle tests draw their pictures with ImageMagick for dvdauthor's spumux.
QEV_TEST_PACKAGES=(g++ cmake ninja-build pkg-config libdvdread-dev libavcodec-dev libavutil-dev libswresample-dev
  libsdl2-dev zlib1g-dev googletest libgtest-dev libgmock-dev ffmpeg mkvtoolnix dvdauthor lsdvd xvfb x11-utils time
  imagemagick)
