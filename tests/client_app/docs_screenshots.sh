#!/bin/bash
# Draws the pictures kept under docs/screenshots: the main window, the second-factor panel and
# the profile editor, in English and Russian, at a 13 pt font in a dark scheme. Run as root (the
# window test takes a private /tmp) from the source tree after a build in build/.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$PWD/docs/screenshots
mkdir -p "$out"
# Not under /tmp: the window test sees a private one.
work=$(mktemp -d "$PWD/build/screenshots.XXXXXX")
trap 'rm -rf "$work"' EXIT
for language in en ru_RU; do
  settings=(KAVRO_TEST_FONT_PT=13 KAVRO_TEST_PALETTE=dark KAVRO_SCREENSHOT_DIR="$work")
  [ "$language" = ru_RU ] && settings+=(KAVRO_TEST_LANGUAGE=ru_RU LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8)
  (cd "$work" && env "${settings[@]}" "$OLDPWD/build/tests/client_app_window" screenshot | grep -E "^(FAIL|Totals)")
  (cd "$work" && env "${settings[@]}" "$OLDPWD/build/tests/test_widgets_screenshot" \
      secondFactorPanel settingsPageAndEditor | grep -E "^(FAIL|Totals)")
done
cp "$work"/*_main_window.png "$out"/
for file in "$work"/*13pt_dark_second_factor.png "$work"/*13pt_dark_profile_editor.png; do
  name=$(basename "$file")
  case "$name" in ru_RU_*) cp "$file" "$out/$name" ;; *) cp "$file" "$out/en_$name" ;; esac
done
ls -l "$out"
