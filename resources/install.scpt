on run {daemon_file, agent_file, user}
	set daemon_plist to "/Library/LaunchDaemons/com.fenwold.Quillmar_service.plist"
	set agent_plist to "/Library/LaunchAgents/com.fenwold.Quillmar_server.plist"
	set user_prefs to "/Users/" & user & "/Library/Preferences/com.fenwold.Quillmar/"
	set root_prefs to "/var/root/Library/Preferences/com.fenwold.Quillmar/"

	set sh1 to "printf '%s' " & quoted form of daemon_file & " > " & daemon_plist & " && chown root:wheel " & daemon_plist & ";"
	set sh2 to "printf '%s' " & quoted form of agent_file & " > " & agent_plist & " && chown root:wheel " & agent_plist & ";"
	set sh3 to "mkdir -p " & root_prefs & " && cp -f " & quoted form of (user_prefs & "Quillmar.toml") & " " & root_prefs & ";"
	set sh4 to "cp -f " & quoted form of (user_prefs & "Quillmar2.toml") & " " & root_prefs & ";"
	set sh5 to "launchctl bootout system/com.fenwold.Quillmar_service 2>/dev/null || launchctl unload -w " & daemon_plist & " 2>/dev/null;"
	set sh6 to "launchctl bootstrap system " & daemon_plist & " 2>/dev/null || launchctl load -w " & daemon_plist & ";"

	do shell script sh1 & sh2 & sh3 & sh4 & sh5 & sh6 with prompt "Quillmar wants to install daemon and agent" with administrator privileges
end run
