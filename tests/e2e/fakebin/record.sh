# Sourced by the stand-ins below: appends "<name> [arg] [arg] …" to $FAKE_LOG.
if [ -n "$FAKE_LOG" ]; then
  {
    printf '%s' "$(basename "$0")"
    for a in "$@"; do printf ' [%s]' "$a"; done
    printf '\n'
  } >>"$FAKE_LOG"
fi
