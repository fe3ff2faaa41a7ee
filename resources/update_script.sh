#!/bin/sh
# Socket identity is read with ls -di and find -cnewer, which both platforms
# have alike; the uid list may hold a single uid.
# shellcheck disable=SC2012,SC2043
rollback_done=0
bundle_swapped=0

# Registers the agent of one uid. The login window (uid 0) has no gui/0
# domain; the legacy load applies the plist's LoginWindow session policy.
bootstrap_agent() {
  agent_uid=$1
  if [ "$agent_uid" != "0" ]; then
    launchctl bootstrap "gui/$agent_uid" "{{agent_plist}}" >/dev/null 2>&1 && return 0
    launchctl bootstrap "user/$agent_uid" "{{agent_plist}}" >/dev/null 2>&1 && return 0
    launchctl load -w "{{agent_plist}}" >/dev/null 2>&1
    return $?
  fi
  launchctl load -w -S LoginWindow "{{agent_plist}}" >/dev/null 2>&1 && return 0
  launchctl load -w "{{agent_plist}}" >/dev/null 2>&1
  return $?
}

bootstrap_agents() {
  for agent_uid in {{gui_uids}}; do
    bootstrap_agent "$agent_uid" || return 1
  done
  return 0
}

loginwindow_asid() {
  root_user_info=$(launchctl print user/0 2>/dev/null) || root_user_info=""
  root_login_asid=$(printf '%s\n' "$root_user_info" | awk '/^[[:space:]]*asid = [0-9]+[[:space:]]*$/ {print $3; exit}')
  case "$root_login_asid" in
    ''|*[!0-9]*) return 1 ;;
  esac
  printf '%s\n' "$root_login_asid"
  return 0
}

# Every registration that may apply is removed before any process is killed,
# or KeepAlive would respawn it at once.
bootout_agents() {
  stopping_loginwindow_asid=""
  for agent_uid in {{gui_uids}}; do
    if [ "$agent_uid" != "0" ]; then
      launchctl bootout "gui/$agent_uid/{{agent_label}}" >/dev/null 2>&1
      launchctl bootout "user/$agent_uid/{{agent_label}}" >/dev/null 2>&1
    else
      launchctl unload -w -S LoginWindow "{{agent_plist}}" >/dev/null 2>&1
      stopping_loginwindow_asid=$(loginwindow_asid)
      if [ -n "$stopping_loginwindow_asid" ]; then
        launchctl bootout "login/$stopping_loginwindow_asid/{{agent_label}}" >/dev/null 2>&1
      fi
      launchctl bootout "user/0/{{agent_label}}" >/dev/null 2>&1
      launchctl bootout "system/{{agent_label}}" >/dev/null 2>&1
      launchctl unload -w "{{agent_plist}}" >/dev/null 2>&1
    fi
  done
  return 0
}

find_agent_pid() {
  for candidate_pid in $(pgrep -u "$1" -x "{{app_name}}" 2>/dev/null); do
    process_args=$(ps -p "$candidate_pid" -o args= 2>/dev/null)
    if printf '%s\n' "$process_args" | grep -F -q -- "/Applications/{{app_name}}.app/Contents/MacOS/{{app_name}}" &&
      printf '%s\n' "$process_args" | grep -E -q -- '(^|[[:space:]])--server([[:space:]]|$)'; then
      printf '%s\n' "$candidate_pid"
      return 0
    fi
  done
  return 1
}

launchd_agent_pid() {
  agent_info=$(launchctl print "gui/$1/{{agent_label}}" 2>/dev/null) ||
    agent_info=$(launchctl print "user/$1/{{agent_label}}" 2>/dev/null) ||
    agent_info=""
  agent_job_pid=$(printf '%s\n' "$agent_info" | awk '/^[[:space:]]*pid = / {print $3; exit}')
  if [ -n "$agent_job_pid" ] &&
    printf '%s\n' "$agent_info" | grep -E -q '^[[:space:]]*state = running[[:space:]]*$'; then
    printf '%s\n' "$agent_job_pid"
    return 0
  fi
  return 1
}

# Login-window agents have no ordinary gui/0 domain: the root-owned --server
# process is located and validated instead.
agent_pid_for_uid() {
  if [ "$1" = "0" ]; then
    find_agent_pid "$1"
    return $?
  fi
  launchd_agent_pid "$1"
  return $?
}

agent_process_matches() {
  process_uid=$(ps -p "$2" -o uid= 2>/dev/null | tr -d '[:space:]')
  [ -n "$process_uid" ] && [ "$process_uid" = "$1" ] || return 1
  process_args=$(ps -p "$2" -o args= 2>/dev/null)
  printf '%s\n' "$process_args" | grep -F -q -- "/Applications/{{app_name}}.app/Contents/MacOS/{{app_name}}" || return 1
  printf '%s\n' "$process_args" | grep -E -q -- '(^|[[:space:]])--server([[:space:]]|$)' || return 1
  return 0
}

# Besides the pids, each agent socket is recorded here, before the agents are
# stopped: its inode, and the moment, as a reference file touched right
# after. A restarted agent passes only with a new socket: another inode, or
# the same inode number (ext4 gives a freed one out again at once) changed
# after the reference. A stale socket file of the stopped generation never
# passes.
capture_stopping_agent_pids() {
  stopping_agent_pids=""
  stopping_agent_sockets=""
  agent_sockets_record="{{temp_dir}}/agent_sockets.recorded"
  rm -f "$agent_sockets_record"
  for agent_uid in {{gui_uids}}; do
    for candidate_pid in $(pgrep -u "$agent_uid" -x "{{app_name}}" 2>/dev/null); do
      if agent_process_matches "$agent_uid" "$candidate_pid"; then
        stopping_agent_pids="$stopping_agent_pids $candidate_pid"
      fi
    done
  done
  for agent_uid in {{gui_uids}}; do
    agent_socket_inode=$(ls -di "/tmp/{{app_name}}-$agent_uid/ipc" 2>/dev/null | awk '{print $1; exit}')
    stopping_agent_sockets="$stopping_agent_sockets $agent_uid:$agent_socket_inode"
  done
  touch "$agent_sockets_record" 2>/dev/null
  return 0
}

terminate_agent_processes() {
  for agent_uid in {{gui_uids}}; do
    for candidate_pid in $(pgrep -u "$agent_uid" -x "{{app_name}}" 2>/dev/null); do
      if agent_process_matches "$agent_uid" "$candidate_pid"; then
        kill -KILL "$candidate_pid" 2>/dev/null
      fi
    done
  done
  return 0
}

# Agents match too; by the time the transaction calls this they are gone.
terminate_user_bundle_processes() {
  for agent_uid in {{gui_uids}}; do
    for candidate_pid in $(pgrep -u "$agent_uid" -x "{{app_name}}" 2>/dev/null); do
      process_args=$(ps -p "$candidate_pid" -o args= 2>/dev/null)
      if printf '%s\n' "$process_args" | grep -F -q -- "/Applications/{{app_name}}.app/"; then
        kill -KILL "$candidate_pid" 2>/dev/null
      fi
    done
  done
  return 0
}

user_bundle_processes_absent() {
  for agent_uid in {{gui_uids}}; do
    for candidate_pid in $(pgrep -u "$agent_uid" -x "{{app_name}}" 2>/dev/null); do
      process_args=$(ps -p "$candidate_pid" -o args= 2>/dev/null)
      if printf '%s\n' "$process_args" | grep -F -q -- "/Applications/{{app_name}}.app/"; then
        return 1
      fi
    done
  done
  return 0
}

# Each wait loop below needs its condition to hold twice, 2 seconds apart.
stop_user_bundle_processes() {
  terminate_user_bundle_processes
  for _ in $(/usr/bin/seq 1 30); do
    if user_bundle_processes_absent; then
      sleep 2
      if user_bundle_processes_absent; then
        return 0
      fi
    fi
    terminate_user_bundle_processes
    sleep 1
  done
  return 1
}

agent_jobs_absent() {
  for agent_uid in {{gui_uids}}; do
    if [ "$agent_uid" != "0" ]; then
      launchctl print "gui/$agent_uid/{{agent_label}}" >/dev/null 2>&1 && return 1
      launchctl print "user/$agent_uid/{{agent_label}}" >/dev/null 2>&1 && return 1
    else
      launchctl print "system/{{agent_label}}" >/dev/null 2>&1 && return 1
      launchctl print "user/0/{{agent_label}}" >/dev/null 2>&1 && return 1
      if [ -n "$stopping_loginwindow_asid" ]; then
        launchctl print "login/$stopping_loginwindow_asid/{{agent_label}}" >/dev/null 2>&1 && return 1
      fi
    fi
    find_agent_pid "$agent_uid" >/dev/null && return 1
  done
  return 0
}

captured_agent_pids_gone() {
  for stopped_pid in $stopping_agent_pids; do
    kill -0 "$stopped_pid" 2>/dev/null && return 1
  done
  return 0
}

agents_stopped() {
  captured_agent_pids_gone && agent_jobs_absent
}

stop_agents() {
  bootout_agents
  terminate_agent_processes
  for _ in $(/usr/bin/seq 1 30); do
    if agents_stopped; then
      sleep 2
      if agents_stopped; then
        return 0
      fi
    fi
    terminate_agent_processes
    sleep 1
  done
  return 1
}

capture_agent_snapshot() {
  agent_pids=""
  for agent_uid in {{gui_uids}}; do
    current_pid=$(agent_pid_for_uid "$agent_uid") || return 1
    [ -n "$current_pid" ] || return 1
    agent_socket="/tmp/{{app_name}}-$agent_uid/ipc"
    [ -S "$agent_socket" ] || return 1
    stale_socket_inode=""
    for agent_entry in $stopping_agent_sockets; do
      if [ "${agent_entry%%:*}" = "$agent_uid" ]; then
        stale_socket_inode=${agent_entry#*:}
      fi
    done
    if [ -n "$stale_socket_inode" ] &&
      [ "$(ls -di "$agent_socket" 2>/dev/null | awk '{print $1; exit}')" = "$stale_socket_inode" ] &&
      [ -z "$(find "$agent_socket" -cnewer "$agent_sockets_record" -print 2>/dev/null)" ]; then
      return 1
    fi
    kill -0 "$current_pid" 2>/dev/null || return 1
    agent_process_matches "$agent_uid" "$current_pid" || return 1
    agent_pids="$agent_pids $agent_uid:$current_pid"
  done
  return 0
}

agent_snapshot_stable() {
  for agent_entry in $agent_pids; do
    agent_uid=$(printf '%s\n' "$agent_entry" | cut -d: -f1)
    expected_pid=$(printf '%s\n' "$agent_entry" | cut -d: -f2)
    current_pid=$(agent_pid_for_uid "$agent_uid") || return 1
    [ -n "$current_pid" ] && [ "$current_pid" = "$expected_pid" ] || return 1
    agent_socket="/tmp/{{app_name}}-$agent_uid/ipc"
    [ -S "$agent_socket" ] || return 1
    stale_socket_inode=""
    for stale_entry in $stopping_agent_sockets; do
      if [ "${stale_entry%%:*}" = "$agent_uid" ]; then
        stale_socket_inode=${stale_entry#*:}
      fi
    done
    if [ -n "$stale_socket_inode" ] &&
      [ "$(ls -di "$agent_socket" 2>/dev/null | awk '{print $1; exit}')" = "$stale_socket_inode" ] &&
      [ -z "$(find "$agent_socket" -cnewer "$agent_sockets_record" -print 2>/dev/null)" ]; then
      return 1
    fi
    kill -0 "$current_pid" 2>/dev/null || return 1
    agent_process_matches "$agent_uid" "$current_pid" || return 1
  done
  return 0
}

agent_ready() {
  for _ in $(/usr/bin/seq 1 30); do
    if capture_agent_snapshot; then
      sleep 2
      if agent_snapshot_stable; then
        return 0
      fi
    fi
    sleep 1
  done
  return 1
}

# A socket passes only when it is not the one recorded before the daemon was
# stopped: another inode, or the same inode number changed after the record.
daemon_snapshot_stable() {
  stable_daemon_info=$(launchctl print "system/{{daemon_label}}" 2>/dev/null) || stable_daemon_info=""
  stable_daemon_pid=$(printf '%s\n' "$stable_daemon_info" | awk '/^[[:space:]]*pid = / {print $3; exit}')
  daemon_socket="/tmp/{{app_name}}-service/ipc_service"
  [ -n "$daemon_pid" ] && [ "$stable_daemon_pid" = "$daemon_pid" ] || return 1
  printf '%s\n' "$stable_daemon_info" | grep -E -q '^[[:space:]]*state = running[[:space:]]*$' || return 1
  [ -S "$daemon_socket" ] || return 1
  if [ -n "$stopping_daemon_socket" ] &&
    [ "$(ls -di "$daemon_socket" 2>/dev/null | awk '{print $1; exit}')" = "$stopping_daemon_socket" ] &&
    [ -z "$(find "$daemon_socket" -cnewer "$daemon_socket_record" -print 2>/dev/null)" ]; then
    return 1
  fi
  kill -0 "$daemon_pid" 2>/dev/null || return 1
  return 0
}

daemon_ready() {
  daemon_pid=""
  daemon_socket="/tmp/{{app_name}}-service/ipc_service"
  for _ in $(/usr/bin/seq 1 30); do
    daemon_info=$(launchctl print "system/{{daemon_label}}" 2>/dev/null) || daemon_info=""
    daemon_pid=$(printf '%s\n' "$daemon_info" | awk '/^[[:space:]]*pid = / {print $3; exit}')
    if [ -n "$daemon_pid" ] &&
      printf '%s\n' "$daemon_info" | grep -E -q '^[[:space:]]*state = running[[:space:]]*$' &&
      [ -S "$daemon_socket" ] &&
      { [ -z "$stopping_daemon_socket" ] ||
        [ "$(ls -di "$daemon_socket" 2>/dev/null | awk '{print $1; exit}')" != "$stopping_daemon_socket" ] ||
        [ -n "$(find "$daemon_socket" -cnewer "$daemon_socket_record" -print 2>/dev/null)" ]; } &&
      kill -0 "$daemon_pid" 2>/dev/null; then
      sleep 2
      if daemon_snapshot_stable; then
        return 0
      fi
    fi
    sleep 1
  done
  return 1
}

# The daemon socket is recorded with the pid, before the stop: its inode and a
# reference file touched right after (see capture_stopping_agent_pids).
capture_stopping_daemon_pid() {
  stopping_daemon_info=$(launchctl print "system/{{daemon_label}}" 2>/dev/null) || stopping_daemon_info=""
  stopping_daemon_pid=$(printf '%s\n' "$stopping_daemon_info" | awk '/^[[:space:]]*pid = / {print $3; exit}')
  daemon_socket_record="{{temp_dir}}/daemon_socket.recorded"
  rm -f "$daemon_socket_record"
  stopping_daemon_socket=$(ls -di "/tmp/{{app_name}}-service/ipc_service" 2>/dev/null | awk '{print $1; exit}')
  touch "$daemon_socket_record" 2>/dev/null
  return 0
}

daemon_stopped() {
  if [ -n "$stopping_daemon_pid" ] && kill -0 "$stopping_daemon_pid" 2>/dev/null; then
    return 1
  fi
  if launchctl print "system/{{daemon_label}}" >/dev/null 2>&1; then
    return 1
  fi
  return 0
}

# Both the captured process generation and the registration must be gone.
stop_daemon() {
  capture_stopping_daemon_pid
  launchctl bootout "system/{{daemon_label}}" >/dev/null 2>&1 ||
    launchctl unload -w "{{daemon_plist}}" >/dev/null 2>&1
  for _ in $(/usr/bin/seq 1 30); do
    if daemon_stopped; then
      sleep 2
      if daemon_stopped; then
        return 0
      fi
    fi
    sleep 1
  done
  return 1
}

# Runs the new executable's plist mode, so the definitions match the new code;
# it gets 60 seconds, then TERM, KILL and status 124.
write_new_plists() {
  "/Applications/{{app_name}}.app/Contents/MacOS/service" --write-plists >"{{temp_dir}}/write-plists.log" 2>&1 &
  write_pid=$!
  for _ in $(/usr/bin/seq 1 60); do
    if ! kill -0 "$write_pid" 2>/dev/null; then
      wait "$write_pid"
      return $?
    fi
    sleep 1
  done
  kill -TERM "$write_pid" 2>/dev/null
  sleep 1
  kill -KILL "$write_pid" 2>/dev/null
  wait "$write_pid" 2>/dev/null
  return 124
}

restore_old_bundle() {
  if [ "$bundle_swapped" != "1" ]; then
    return 0
  fi
  if [ ! -d "{{app_path}}.bak" ] || [ -L "{{app_path}}.bak" ]; then
    echo "[root-update] CRITICAL: valid application backup is unavailable" >>"{{temp_dir}}/quillmar_root_update.log"
    return 1
  fi
  if [ -e "{{app_path}}" ] || [ -L "{{app_path}}" ]; then
    if [ -e "{{app_path}}.failed-update" ] || [ -L "{{app_path}}.failed-update" ] ||
      ! mv "{{app_path}}" "{{app_path}}.failed-update"; then
      echo "[root-update] CRITICAL: could not vacate failed bundle safely" >>"{{temp_dir}}/quillmar_root_update.log"
      return 1
    fi
  fi
  if ! mv "{{app_path}}.bak" "{{app_path}}"; then
    echo "[root-update] CRITICAL: failed to restore application bundle" >>"{{temp_dir}}/quillmar_root_update.log"
    if [ ! -e "{{app_path}}" ] && [ ! -L "{{app_path}}" ]; then
      mv "{{app_path}}.failed-update" "{{app_path}}" 2>/dev/null
    fi
    return 1
  fi
  rm -rf "{{app_path}}.failed-update" 2>/dev/null
  bundle_swapped=0
  return 0
}

# The exit trap: restores and verifies the unattended service state. User
# applications the transaction stopped are not relaunched. The root temp dir
# and its log stay for inspection.
rollback_transaction() {
  if [ "$rollback_done" != "0" ]; then
    return
  fi
  rollback_done=1
  restore_failed=0
  stop_daemon || restore_failed=1
  capture_stopping_agent_pids
  stop_agents || restore_failed=1
  restore_old_bundle || restore_failed=1
  cp "{{daemon_plist_backup}}" "{{daemon_plist}}" || restore_failed=1
  cp "{{agent_plist_backup}}" "{{agent_plist}}" || restore_failed=1
  touch /var/root/.quillmarupdate_failed || restore_failed=1
  if ! launchctl load -w "{{daemon_plist}}" 2>/dev/null &&
    ! launchctl bootstrap system "{{daemon_plist}}" 2>/dev/null; then
    restore_failed=1
  fi
  daemon_ready || restore_failed=1
  bootstrap_agents || restore_failed=1
  agent_ready || restore_failed=1
  if [ "$restore_failed" = "0" ]; then
    if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
      restore_failed=1
    fi
  fi
  if [ "$restore_failed" != "0" ]; then
    echo "[root-update] CRITICAL: rollback restoration failed" >>"{{temp_dir}}/quillmar_root_update.log"
  else
    echo "[root-update] Rollback daemon and agents verified healthy" >>"{{temp_dir}}/quillmar_root_update.log"
  fi
}

trap rollback_transaction EXIT

gui_uids=""
for uid in {{gui_uids}}; do
  for pid in $(pgrep -u "$uid" -x "{{app_name}}" 2>/dev/null); do
    process_args=$(ps -p "$pid" -o args= 2>/dev/null)
    if printf '%s\n' "$process_args" | grep -F -q -- "/Applications/{{app_name}}.app/" &&
      ! printf '%s\n' "$process_args" | grep -E -q -- '(^|[[:space:]])(--server|--service|--update)([[:space:]]|$)'; then
      gui_uids="$gui_uids $uid"
      break
    fi
  done
done

# The old agents of every listed uid must be running and answering before
# anything is stopped.
if ! capture_agent_snapshot; then
  echo "[root-update] old LaunchAgent readiness check failed before shutdown" >>"{{temp_dir}}/quillmar_root_update.log"
  exit 1
fi
capture_stopping_agent_pids
if ! stop_daemon; then
  echo "[root-update] daemon did not stop before bundle swap" >>"{{temp_dir}}/quillmar_root_update.log"
  exit 1
fi
if ! stop_agents; then
  echo "[root-update] old LaunchAgent did not stop before bundle swap" >>"{{temp_dir}}/quillmar_root_update.log"
  exit 1
fi
# No process may keep the old bundle mapped across the swap.
if ! stop_user_bundle_processes; then
  echo "[root-update] Quillmar GUI process did not stop before bundle swap" >>"{{temp_dir}}/quillmar_root_update.log"
  exit 1
fi

staged_bundle="{{temp_dir}}/staged.app"
if [ -e "$staged_bundle" ] || [ -L "$staged_bundle" ]; then
  echo "[root-update] staged bundle path already exists, aborting" >>"{{temp_dir}}/quillmar_root_update.log"
  exit 1
fi
if ! ditto "{{staged_app}}" "$staged_bundle" 2>/dev/null; then
  echo "[root-update] ditto failed, aborting update" >>"{{temp_dir}}/quillmar_root_update.log"
  rm -rf "$staged_bundle"
  exit 1
fi
if [ ! -d "$staged_bundle/Contents/MacOS" ] ||
  [ ! -f "$staged_bundle/Contents/MacOS/{{app_name}}" ] ||
  [ ! -f "$staged_bundle/Contents/MacOS/service" ] ||
  [ ! -f "$staged_bundle/Contents/Info.plist" ]; then
  echo "[root-update] staged bundle validation failed, aborting" >>"{{temp_dir}}/quillmar_root_update.log"
  rm -rf "$staged_bundle"
  exit 1
fi
# Hardened here, inside the root-only temp dir, so that no file of the image
# reaches /Applications with a foreign owner, a write bit for others or an
# ACL. The ACLs go first: removing them can give back a group write bit that
# the ACL mask had hidden.
if ! chown -R -h root:wheel "$staged_bundle" || ! chmod -R -N "$staged_bundle" ||
  ! chmod -R go-w "$staged_bundle"; then
  echo "[root-update] chown failed, restoring backup" >>"{{temp_dir}}/quillmar_root_update.log"
  rm -rf "$staged_bundle"
  exit 1
fi
xattr -r -d com.apple.quarantine "$staged_bundle" 2>/dev/null
# The root-executed files and their whole ancestor chain stay root-owned.
if ! chown root:wheel "$staged_bundle" || ! chmod 755 "$staged_bundle" ||
  ! chown root:wheel "$staged_bundle/Contents" || ! chmod 755 "$staged_bundle/Contents" ||
  ! chown root:wheel "$staged_bundle/Contents/MacOS" || ! chmod 755 "$staged_bundle/Contents/MacOS" ||
  ! chown root:wheel "$staged_bundle/Contents/MacOS/service" || ! chmod 755 "$staged_bundle/Contents/MacOS/service" ||
  ! chown root:wheel "$staged_bundle/Contents/MacOS/{{app_name}}" || ! chmod 755 "$staged_bundle/Contents/MacOS/{{app_name}}"; then
  echo "[root-update] hardening failed, restoring backup" >>"{{temp_dir}}/quillmar_root_update.log"
  rm -rf "$staged_bundle"
  exit 1
fi
# Checked, not trusted: every entry must now be root's, and nothing but a link
# (whose own mode means nothing) may carry a group or other write bit.
if ! unhardened_entries=$(find "$staged_bundle" \( ! -user 0 -o ! -type l \( -perm -020 -o -perm -002 \) \) -print) ||
  [ -n "$unhardened_entries" ]; then
  echo "[root-update] staged bundle is not root-owned and write-protected, aborting" >>"{{temp_dir}}/quillmar_root_update.log"
  rm -rf "$staged_bundle"
  exit 1
fi
# A backup left by anyone (file, directory or link) must never be overwritten
# or moved into.
if [ -e "{{app_path}}.bak" ] || [ -L "{{app_path}}.bak" ] ||
  ! mv "{{app_path}}" "{{app_path}}.bak"; then
  echo "[root-update] backup mv failed, aborting" >>"{{temp_dir}}/quillmar_root_update.log"
  rm -rf "$staged_bundle"
  exit 1
fi
bundle_swapped=1
if ! mv "$staged_bundle" "{{app_path}}"; then
  echo "[root-update] replacement mv failed, restoring backup" >>"{{temp_dir}}/quillmar_root_update.log"
  exit 1
fi
if ! write_new_plists; then
  echo "[root-update] CRITICAL: new binary failed to write plists" >>"{{temp_dir}}/quillmar_root_update.log"
  cat "{{temp_dir}}/write-plists.log" >>"{{temp_dir}}/quillmar_root_update.log" 2>/dev/null
  exit 1
fi
echo "[root-update] Plist definitions written by new binary" >>"{{temp_dir}}/quillmar_root_update.log"
# Registration alone proves nothing: the service can still exit at once.
if ! launchctl load -w "{{daemon_plist}}" 2>/dev/null &&
  ! launchctl bootstrap system "{{daemon_plist}}" 2>/dev/null; then
  echo "[root-update] CRITICAL: daemon reload failed, restoring backup" >>"{{temp_dir}}/quillmar_root_update.log"
  exit 1
fi
if ! daemon_ready; then
  echo "[root-update] CRITICAL: daemon failed readiness check, restoring" >>"{{temp_dir}}/quillmar_root_update.log"
  exit 1
fi
# The agents come up before the backup goes: the rollback needs the backup.
if ! bootstrap_agents || ! agent_ready; then
  echo "[root-update] CRITICAL: agent bootstrap failed, rolling back" >>"{{temp_dir}}/quillmar_root_update.log"
  exit 1
fi
if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
  echo "[root-update] CRITICAL: daemon or agent stopped before commit, restoring" >>"{{temp_dir}}/quillmar_root_update.log"
  exit 1
fi

rollback_done=1
bundle_swapped=0
if ! rm -rf "{{app_path}}.bak"; then
  echo "[root-update] WARNING: committed update but could not remove backup" >>"{{temp_dir}}/quillmar_root_update.log"
fi
for uid in $gui_uids; do
  launchctl asuser "$uid" open -a "{{app_path}}" 2>/dev/null
done
echo "[root-update] Done!" >>"{{temp_dir}}/quillmar_root_update.log"
rm -rf "{{temp_dir}}"
