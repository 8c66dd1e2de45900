#!/bin/sh
# pelko-desktop given words that are not its own: each is named, then the
# usage; the status is 2 and no window opens (there is no display to open
# one on, which the app would say instead).
#
#   unknown_argument.sh PELKO_DESKTOP
desktop=${1:?pelko-desktop}
failed=0
check() {
  expected=$1
  shift
  said=$(env -u DISPLAY -u WAYLAND_DISPLAY "$desktop" "$@" 2>&1 >/dev/null)
  status=$?
  first=$(printf '%s\n' "$said" | head -n 1)
  second=$(printf '%s\n' "$said" | sed -n 2p)
  if [ "$status" -ne 2 ] || [ "$first" != "$expected" ] || [ "$second" != "usage: pelko-desktop" ]; then
    echo "FAILED: $* gave status $status and: $said"
    failed=1
  fi
}
check "pelko-desktop: unknown argument bogus" bogus
check "pelko-desktop: unknown argument --bogus" --bogus
check "pelko-desktop: unknown argument bogus" --class=Pelko bogus
check "pelko-desktop: unknown argument https://hub.example.lan" https://hub.example.lan
# GTK's own option alone is no unknown word: without a display the app says
# that instead.
said=$(env -u DISPLAY -u WAYLAND_DISPLAY "$desktop" --class=Pelko 2>&1)
if [ "$said" != "pelko-desktop: no display to open the window on" ]; then
  echo "FAILED: --class=Pelko gave: $said"
  failed=1
fi
exit $failed
