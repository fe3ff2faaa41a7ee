#!/bin/sh
# Runs a command inside a throw-away root, in the private mount namespace the
# caller created (unshare --mount --propagation private --fork). The host's
# system directories are bound read-only; /tmp, /Library and /root are fresh
# and vanish with the namespace. Afterwards the command's status, output and
# the sandbox's /Library and /tmp are copied to OUT for the test to inspect.
#   sandbox.sh ROOT OUT SETUP COMMAND [ARGS...]
# SETUP is a shell text run inside the new root before the command.
# QUILLMAR_SANDBOX_BIND (space-separated host directories: the checkout and
# the build tree) are bound read-only at the same paths, wherever they live;
# nothing else of the host's own folders is taken in.
set -eu
R=$1 OUT=$2 SETUP=$3
shift 3
mount -t tmpfs -o mode=0755 quillmar-sandbox "$R"
for d in bin sbin lib lib32 lib64 libx32 usr etc opt; do
  [ -e "/$d" ] || continue
  if [ -L "/$d" ]; then
    ln -s "$(readlink "/$d")" "$R/$d"
    continue
  fi
  mkdir "$R/$d"
  mount --rbind "/$d" "$R/$d"
  mount -o remount,bind,ro "$R/$d"
done
mkdir -p "$R/tmp" "$R/dev" "$R/proc" "$R/Library" "$R/root" "$R/var/log"
chmod 1777 "$R/tmp"
binds=
for b in ${QUILLMAR_SANDBOX_BIND:-}; do
  [ -e "$R$b" ] && continue
  mkdir -p "$R$b"
  mount --rbind "$b" "$R$b"
  mount -o remount,bind,ro "$R$b"
  binds="$b $binds"
done
mount --rbind /dev "$R/dev"
mount --rbind /proc "$R/proc"
chroot "$R" /bin/sh -c "$SETUP"
set +e
chroot "$R" "$@" >"$OUT/stdout" 2>"$OUT/stderr"
echo $? >"$OUT/status"
for b in $binds; do umount -R "$R$b"; done
cp -a "$R/Library" "$R/tmp" "$OUT/" 2>/dev/null
exit 0
