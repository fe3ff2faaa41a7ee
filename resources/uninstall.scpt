set daemon_plist to "/Library/LaunchDaemons/com.fenwold.Quillmar_service.plist"
set agent_plist to "/Library/LaunchAgents/com.fenwold.Quillmar_server.plist"
set sh to "launchctl unload -w " & daemon_plist & "; rm -f " & daemon_plist & " " & agent_plist & ";"

do shell script sh with prompt "Quillmar wants to unload daemon" with administrator privileges
