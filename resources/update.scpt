on run {daemon_file, agent_file, user, cur_pid, source_dir}
	set app_dir to "/Applications/Quillmar.app"
	set daemon_plist to "/Library/LaunchDaemons/com.fenwold.Quillmar_service.plist"
	set agent_plist to "/Library/LaunchAgents/com.fenwold.Quillmar_server.plist"
	set q_user to quoted form of user
	set user_uid to "$(id -u " & q_user & ")"

	-- Stop the user's agent and the daemon before the bundle goes away.
	set sh1 to "launchctl bootout gui/" & user_uid & "/com.fenwold.Quillmar_server 2>/dev/null || true;"
	set sh2 to "launchctl bootout system/com.fenwold.Quillmar_service 2>/dev/null || launchctl unload -w " & daemon_plist & " 2>/dev/null || true;"
	-- Every other process named exactly Quillmar, the caller excepted.
	set sh3 to "for p in $(pgrep -x Quillmar); do [ \"$p\" = " & quoted form of cur_pid & " ] || kill -9 \"$p\" 2>/dev/null; done;"

	-- Replace the bundle with a copy of the source, owned by the user.
	set sh4 to "rm -rf " & app_dir & " && ditto " & quoted form of source_dir & " " & app_dir & " && chown -R " & q_user & ":staff " & app_dir & " && xattr -r -d com.apple.quarantine " & app_dir & " 2>/dev/null;"

	-- Definitions of the new version.
	set sh5 to "printf '%s' " & quoted form of daemon_file & " > " & daemon_plist & " && chown root:wheel " & daemon_plist & ";"
	set sh6 to "printf '%s' " & quoted form of agent_file & " > " & agent_plist & " && chown root:wheel " & agent_plist & ";"

	-- Start the daemon, then the agent in the user's GUI domain.
	set sh7 to "launchctl bootstrap system " & daemon_plist & " 2>/dev/null || launchctl load -w " & daemon_plist & ";"
	set sh8 to "launchctl bootstrap gui/" & user_uid & " " & agent_plist & " 2>/dev/null; launchctl kickstart -k gui/" & user_uid & "/com.fenwold.Quillmar_server 2>/dev/null;"

	do shell script sh1 & sh2 & sh3 & sh4 & sh5 & sh6 & sh7 & sh8 with prompt "Quillmar wants to update itself" with administrator privileges
end run
