#!/bin/sh
# Regenerates assets/brand/wordmark.png, the TALVERO wordmark of the brand mark,
# from the Inter typeface (fonts-inter). Only the image's opacity matters to
# the client: the glint mask recolours every opaque pixel.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
font=${INTER_BLACK_ITALIC:-/usr/share/fonts/opentype/inter/InterDisplay-BlackItalic.otf}
convert -background none -fill '#F21D29' -font "$font" -pointsize 180 -kerning 14 \
    label:TALVERO -trim +repage \
    -bordercolor none -border 6 \
    -define png:exclude-chunks=date,time -strip \
    "$here/wordmark.png"
