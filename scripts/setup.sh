#!/usr/bin/env bash
# Installs the Debian packages that the build, the board program and the tests need.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config python3
  # Compiler cache: a fresh clone reuses the objects an earlier build made.
  ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  dosfstools mtools fdisk diffutils
  # HDMI tests: EDID fixtures checked by edid-decode.
  edid-decode
  zlib1g-dev
  libx264-dev libavcodec-dev libjpeg62-turbo-dev ffmpeg libjpeg-turbo-progs
  # GPS tests: NMEA sentences made by python3-nmea2, the EGM96 grid of proj-data.
  python3-nmea2 proj-data
  # Sound fixtures of the AAC encoder's tests.
  sox python3-numpy
  # OSD resources (fonts rendered through PIL's FreeType) and their checks.
  python3-pil fonts-dejavu-core fonts-wqy-zenhei imagemagick file
  # Audio: the microphone and speaker files (libsndfile), test tones (sox).
  libsndfile1-dev
  # Stills: EXIF, JPEG and DNG checks.
  libimage-exiftool-perl jpeginfo dcraw
  # The recorded time stamp read back from the pictures.
  tesseract-ocr tesseract-ocr-eng
  # AVI recordings: the OpenDML index read back by an independent reader.
  mediainfo
  # AVCHD database: the index, movie objects and playlists read back by libbluray's tools.
  libbluray-bin
  # Clip information read by libbluray itself (tools/bluray/clpi_dump).
  libbluray-dev
  # Transport streams: tables, CRCs and continuity read back by wireshark's dissectors.
  tshark
  # The boot loader's XMODEM download, sent by lrzsz's sx.
  lrzsz
  # The boot loader's network boot: libslirp is the board's Ethernet peer (ARP, ping, TFTP);
  # tftp-hpa's client is the network bench's yardstick.
  libslirp-dev tftp-hpa
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then

  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Three sanitizer and optimised trees of objects fit with room to spare.
ccache --max-size 40G >/dev/null
