#!/bin/sh
# Runs as pid 1 of a fresh mount and pid namespace (started by the driver
# with unshare --mount --pid --fork --kill-child --propagation private).
# Builds a throw-away root on tmpfs at $1 and turns into the fake launchd
# inside it. Everything mounted here lives in the private namespace only and
# is gone when the namespace's last process ends; nothing of the host below
# the new root is writable from inside (/usr is a read-only overlay).
#   $1 empty host directory for the root   $2 fakes directory
#   $3 the built launchctl/sleep client    $4 time scale
#   $5 "private-net" when started in a network namespace of its own
#   $6 "ext4-root" for a root on an ext4 image (a loop mount) instead of tmpfs
set -eu
R=$1
FAKES=$2
CLIENT=$3
SCALE=$4
NET=${5:-host-net}
ROOT_FS=${6:-tmpfs-root}

# A private network has loopback only, and it starts down.
if [ "$NET" = private-net ]; then
  /usr/sbin/ip link set lo up
fi

# Sanitizer builds make bundles of some 200 MB, and an update holds several
# copies at once (installed, downloaded, mounted, staged).
if [ "$ROOT_FS" = ext4-root ]; then
  # ext4 hands a freed inode number out again at once, as tmpfs does not: the
  # rows that identify sockets need to see that. The image is sparse, beside
  # the root on the host, and the loop device goes with the mount.
  IMAGE=$(dirname "$R")/root.ext4
  truncate -s 3G "$IMAGE"
  /usr/sbin/mkfs.ext4 -q -F -E root_owner=0:0 "$IMAGE"
  mount -o loop "$IMAGE" "$R"
  rmdir "$R/lost+found"
  chmod 0755 "$R"
else
  mount -t tmpfs -o mode=0755,size=3g sandbox-root "$R"
fi

# /usr: the host's, read-only, with our fakes layered on top.
L=$R/.layer/usr
mkdir -p "$L/bin" "$L/libexec" "$L/lib/quillmar-sandbox/real"
for tool in mv cp chown chmod touch; do
  cp "/usr/bin/$tool" "$L/lib/quillmar-sandbox/real/$tool"
  cp "$FAKES/shim" "$L/bin/$tool"
done
cp "$CLIENT" "$L/bin/launchctl"
cp "$CLIENT" "$L/bin/sleep"
for tool in chmod ditto xattr who hdiutil; do
  cp "$FAKES/$tool" "$L/bin/$tool"
done
cp "$FAKES/PlistBuddy" "$L/libexec/PlistBuddy"
# /bin/sh is bash, as there: "sh -c <program>" then runs the program in the
# shell's own process, so a job's pid is the program's.
ln -s bash "$L/bin/sh"
cp "$FAKES/launchd.py" "$FAKES/faults.sh" "$L/lib/quillmar-sandbox/"
chmod -R a+rX "$R/.layer"
mkdir -p "$R/usr"
mount -t overlay sandbox-usr -o "ro,lowerdir=$L:/usr" "$R/usr"
for d in bin sbin lib lib64 lib32; do
  [ -L "/$d" ] && ln -s "$(readlink "/$d")" "$R/$d"
done

# /etc: a copy (without the host's secrets), with the group "wheel" and two
# test users.
cp -a /etc "$R/etc"
rm -rf "$R/etc/shadow" "$R/etc/shadow-" "$R/etc/gshadow" "$R/etc/gshadow-" "$R/etc/ssl/private"
sed -i -e '/^[^:]*:[^:]*:50[12]:/d' -e '/^alice:/d' -e '/^bob:/d' "$R/etc/passwd"
sed -i -e '/^wheel:/d' -e '/^[^:]*:[^:]*:50[12]:/d' -e '/^[^:]*:[^:]*:1990:/d' "$R/etc/group"
cat >>"$R/etc/passwd" <<'USERS'
alice:x:501:501:Alice:/Users/alice:/bin/sh
bob:x:502:502:Bob:/Users/bob:/bin/sh
USERS
cat >>"$R/etc/group" <<'GROUPS'
wheel:x:1990:root
alice:x:501:
bob:x:502:
GROUPS

# The rest of a small macOS-like tree.
mkdir -p "$R/proc" "$R/dev" "$R/tmp" "$R/run" "$R/var/log/fake-launchd" "$R/var/root" "$R/var/db" \
  "$R/Applications" "$R/Library/LaunchDaemons" "$R/Library/LaunchAgents" \
  "$R/Users/alice" "$R/Users/bob" "$R/sandbox/faults"
chmod 1777 "$R/tmp"
chmod 0700 "$R/var/root"
chown 501:501 "$R/Users/alice"
chown 502:502 "$R/Users/bob"
ln -s ../run "$R/var/run"
mknod -m 666 "$R/dev/null" c 1 3
mknod -m 666 "$R/dev/zero" c 1 5
mknod -m 666 "$R/dev/random" c 1 8
mknod -m 666 "$R/dev/urandom" c 1 9
mknod -m 666 "$R/dev/tty" c 5 0
mknod -m 600 "$R/dev/console" c 5 1
ln -s /proc/self/fd "$R/dev/fd"
mount -t proc proc "$R/proc"
echo "$SCALE" >"$R/sandbox/time-scale"
echo '{}' >"$R/sandbox/launchd.json"

exec chroot "$R" /usr/bin/python3 -I /usr/lib/quillmar-sandbox/launchd.py
