# Sourced by the fake and shimmed tools with sandbox_tool set and the tool's
# own arguments as "$@". Each line of /sandbox/faults/<tool> is
# "ACTION PATTERN", the pattern a shell glob over the arguments joined by
# blanks. Actions: fail (exit 1), term (SIGTERM to the pid in
# /sandbox/script.pid, then go on), hook (run /sandbox/faults/<tool>.hook with
# the arguments, then go on), hookfail (the hook, then exit 1).
echo "$sandbox_tool $*" >>/var/log/fake-tools.log 2>/dev/null
if [ -f "/sandbox/faults/$sandbox_tool" ]; then
  while IFS= read -r sandbox_rule; do
    sandbox_action=${sandbox_rule%% *}
    sandbox_pattern=${sandbox_rule#* }
    # shellcheck disable=SC2254
    case "$*" in
      $sandbox_pattern)
        case $sandbox_action in
          fail) echo "$sandbox_tool: injected failure" >&2; exit 1 ;;
          term) kill -TERM "$(cat /sandbox/script.pid)" ;;
          hook) sh "/sandbox/faults/$sandbox_tool.hook" "$@" ;;
          hookfail) sh "/sandbox/faults/$sandbox_tool.hook" "$@"; exit 1 ;;
        esac ;;
    esac
  done <"/sandbox/faults/$sandbox_tool"
fi
