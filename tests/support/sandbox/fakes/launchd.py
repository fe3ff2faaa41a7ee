#!/usr/bin/python3
"""A small launchd for the sandbox: it runs as pid 1 of the namespace.

It reaps every orphan, keeps jobs in domains (system, gui/<uid>, user/<uid>,
login/<asid>) read from property lists, starts each job in a process group of
its own as root or as the domain's user, restarts KeepAlive jobs, and answers
the launchctl client over /run/fake-launchd.sock. Every launchctl call is
appended to /var/log/fake-launchd/journal.jsonl.

Knobs, re-read on every request and tick:
  /sandbox/launchd.json  {"gui_sessions": [501], "login_asid": 100007,
                          "hide_asid": false, "ignore_bootout": [label],
                          "respawn_after_bootout": {label: times},
                          "start_delay": {label: seconds},
                          "crash_loop": {label: path that must exist, or ""}}
  /sandbox/faults/launchctl  lines "ACTION PATTERN": the pattern is a glob
      over the arguments joined by blanks; ACTION is fail (status 5),
      lie (status 0, nothing done), term (SIGTERM to the pid in
      /sandbox/script.pid, then the command runs) or kill=LABEL (SIGKILL to
      the running job LABEL, then the command runs). "ACTION@N" applies to
      the first N matching calls only.
  /sandbox/time-scale  factor applied to throttle intervals and delays.

Control requests of the test driver ({"control": ...}): spawn, status,
signal, jobs, ping.
"""
import errno
import fnmatch
import json
import os
import plistlib
import pwd
import selectors
import signal
import socket
import struct
import sys
import time

SOCKET = "/run/fake-launchd.sock"
JOURNAL = "/var/log/fake-launchd/journal.jsonl"
LOG = "/var/log/fake-launchd/launchd.log"
KNOBS = "/sandbox/launchd.json"
FAULTS = "/sandbox/faults/launchctl"
SCRIPT_PID = "/sandbox/script.pid"
SCALE_FILE = "/sandbox/time-scale"
ENV_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def scale():
    try:
        with open(SCALE_FILE) as f:
            return float(f.read().strip())
    except (OSError, ValueError):
        return 1.0


def knobs():
    try:
        with open(KNOBS) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def signal_group(pid, sig):
    """Signals the process group a job leads. A child that has not yet made
    its own session (it calls setsid right after the fork) has no group of
    that number: it is signalled alone, or the signal would be lost."""
    try:
        os.killpg(pid, sig)
    except ProcessLookupError:
        try:
            os.kill(pid, sig)
        except OSError:
            pass
    except OSError:
        pass


FAULT_HITS = {}


def fault_for(argv):
    try:
        with open(FAULTS) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    text = " ".join(argv)
    for line in lines:
        action, _, pattern = line.partition(" ")
        if not pattern or not fnmatch.fnmatchcase(text, pattern):
            continue
        action, _, limit = action.partition("@")
        if limit:
            if FAULT_HITS.get(line, 0) >= int(limit):
                continue
            FAULT_HITS[line] = FAULT_HITS.get(line, 0) + 1
        return action
    return None


class Job:
    def __init__(self, domain, plist_path, plist, uid):
        self.domain = domain
        self.plist_path = plist_path
        self.plist = plist
        self.label = plist["Label"]
        self.uid = uid
        self.pid = None
        self.last_exit = None
        self.runs = 0
        self.next_start = None
        self.kill_at = None

    def keepalive_restart(self, status):
        keep = self.plist.get("KeepAlive", False)
        if keep is True:
            return True
        if isinstance(keep, dict) and "SuccessfulExit" in keep:
            return (status == 0) == bool(keep["SuccessfulExit"])
        return False


class Launchd:
    def __init__(self):
        self.jobs = {}          # (domain, label) -> Job
        self.job_pids = {}      # pid -> Job
        self.spawned = {}       # pid -> exit status or None
        self.respawns = {}      # label -> times done

    # ---- processes -------------------------------------------------------
    def start_process(self, argv, uid, cwd="/", stdout=None, stderr=None, env_exact=None):
        home = "/var/root" if uid == 0 else pwd.getpwuid(uid).pw_dir
        try:
            name = pwd.getpwuid(uid).pw_name
            gid = pwd.getpwuid(uid).pw_gid
        except KeyError:
            name, gid = str(uid), uid
        env = {"PATH": ENV_PATH, "HOME": home, "USER": name, "LOGNAME": name, "LC_ALL": "C"}
        if env_exact is not None:
            env = dict(env_exact)
        pid = os.fork()
        if pid == 0:
            try:
                # Dispositions this process ignores would survive the exec.
                for sig in (signal.SIGTERM, signal.SIGPIPE, signal.SIGINT, signal.SIGHUP):
                    signal.signal(sig, signal.SIG_DFL)
                os.setsid()
                if uid != 0:
                    os.initgroups(name, gid)
                    os.setgid(gid)
                    os.setuid(uid)
                null = os.open("/dev/null", os.O_RDWR)
                os.dup2(null, 0)
                for fd, path in ((1, stdout), (2, stderr)):
                    if path:
                        out = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
                        os.dup2(out, fd)
                    else:
                        os.dup2(null, fd)
                try:
                    os.chdir(cwd or "/")
                except OSError:
                    os.chdir("/")
                os.execve(argv[0], argv, env)
            except BaseException as e:  # noqa: BLE001 - the child must never return
                try:
                    os.write(2, ("launchd: exec %r failed: %s\n" % (argv, e)).encode())
                finally:
                    os._exit(127)
        return pid

    def start_job(self, job):
        k = knobs()
        argv = list(job.plist.get("ProgramArguments") or [job.plist.get("Program")])
        job.pid = self.start_process(argv, job.uid, job.plist.get("WorkingDirectory", "/"),
                                     job.plist.get("StandardOutPath"), job.plist.get("StandardErrorPath"))
        job.runs += 1
        job.next_start = None
        self.job_pids[job.pid] = job
        crash = k.get("crash_loop", {})
        if job.label in crash and (not crash[job.label] or os.path.exists(crash[job.label])):
            job.kill_at = time.monotonic() + 0.5 * scale()
        else:
            job.kill_at = None
        log("started", job.domain, job.label, "pid", job.pid, "uid", job.uid)

    def reap(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            code = os.waitstatus_to_exitcode(status)
            job = self.job_pids.pop(pid, None)
            if job is not None:
                job.pid = None
                job.last_exit = code
                log("exited", job.domain, job.label, "pid", pid, "status", code)
                if (job.domain, job.label) in self.jobs and job.keepalive_restart(code):
                    throttle = float(job.plist.get("ThrottleInterval", 10))
                    job.next_start = time.monotonic() + throttle * scale()
            elif pid in self.spawned:
                self.spawned[pid] = code

    def tick(self):
        self.reap()
        now = time.monotonic()
        for job in list(self.jobs.values()):
            if job.pid is None and job.next_start is not None and now >= job.next_start:
                self.start_job(job)
            if job.pid is not None and job.kill_at is not None and now >= job.kill_at:
                job.kill_at = None
                signal_group(job.pid, signal.SIGKILL)

    def stop_job(self, job):
        del self.jobs[(job.domain, job.label)]
        job.next_start = None
        if job.pid is None:
            return
        pid = job.pid
        signal_group(pid, signal.SIGTERM)
        deadline = time.monotonic() + 2.0
        while job.pid is not None and time.monotonic() < deadline:
            self.reap()
            time.sleep(0.002)
        if job.pid is not None:
            signal_group(pid, signal.SIGKILL)
            while job.pid is not None:
                self.reap()
                time.sleep(0.002)

    # ---- domains ---------------------------------------------------------
    def domain_exists(self, domain):
        k = knobs()
        kind, _, rest = domain.partition("/")
        if kind == "system":
            return rest == ""
        if kind == "gui":
            return rest.isdigit() and int(rest) in k.get("gui_sessions", [])
        if kind == "user":
            if not rest.isdigit():
                return False
            try:
                pwd.getpwuid(int(rest))
                return True
            except KeyError:
                return False
        if kind == "login":
            return k.get("login_asid") is not None and rest == str(k.get("login_asid"))
        return False

    @staticmethod
    def domain_uid(domain):
        kind, _, rest = domain.partition("/")
        if kind in ("gui", "user"):
            return int(rest)
        return 0

    @staticmethod
    def session_type(domain):
        return {"system": "System", "gui": "Aqua", "user": "Background", "login": "LoginWindow"}[domain.split("/")[0]]

    def login_domain(self):
        asid = knobs().get("login_asid")
        return None if asid is None else "login/%s" % asid

    @staticmethod
    def split_target(target):
        parts = target.split("/")
        if parts[0] == "system":
            return "system", "/".join(parts[1:])
        return "/".join(parts[:2]), "/".join(parts[2:])

    def register(self, domain, plist_path):
        """Returns (status, message)."""
        try:
            with open(plist_path, "rb") as f:
                plist = plistlib.load(f)
        except (OSError, plistlib.InvalidFileException, ValueError) as e:
            return 5, "Bootstrap failed: 5: Input/output error (%s)" % e
        if not isinstance(plist, dict) or not isinstance(plist.get("Label"), str):
            return 5, "Bootstrap failed: 5: Input/output error"
        limit = plist.get("LimitLoadToSessionType")
        if isinstance(limit, str):
            limit = [limit]
        if limit is not None and self.session_type(domain) not in limit:
            return 5, "Bootstrap failed: 5: Input/output error"
        if (domain, plist["Label"]) in self.jobs:
            return 5, "Bootstrap failed: 5: Input/output error"
        job = Job(domain, plist_path, plist, self.domain_uid(domain))
        self.jobs[(domain, job.label)] = job
        if plist.get("RunAtLoad") or plist.get("KeepAlive") is True:
            delay = float(knobs().get("start_delay", {}).get(job.label, 0))
            if delay > 0:
                job.next_start = time.monotonic() + delay * scale()
            else:
                self.start_job(job)
        return 0, ""

    def bootout(self, domain, label):
        job = self.jobs.get((domain, label))
        if job is None:
            return 113, "Boot-out failed: 113: Could not find specified service"
        k = knobs()
        if label in k.get("ignore_bootout", []):
            return 0, ""
        self.stop_job(job)
        times = int(k.get("respawn_after_bootout", {}).get(label, 0))
        if self.respawns.get(label, 0) < times:
            self.respawns[label] = self.respawns.get(label, 0) + 1
            self.register(domain, job.plist_path)
        return 0, ""

    # ---- launchctl -------------------------------------------------------
    def print_target(self, target):
        domain, label = self.split_target(target)
        if not label:
            if not self.domain_exists(domain):
                return 113, "", "Bad request.\nCould not find domain for port identifier.\n"
            lines = ["%s = {" % domain, "\ttype = %s" % self.session_type(domain)]
            if domain == "user/0" and self.login_domain() and not knobs().get("hide_asid"):
                lines.append("\tasid = %s" % knobs()["login_asid"])
            lines.append("\tservices = {")
            for (d, lab), job in sorted(self.jobs.items()):
                if d == domain:
                    lines.append("\t\t%s\t%s" % (job.pid or 0, lab))
            lines += ["\t}", "}"]
            return 0, "\n".join(lines) + "\n", ""
        job = self.jobs.get((domain, label))
        if job is None:
            return 113, "", 'Could not find service "%s" in domain for port\n' % label
        lines = ["%s/%s = {" % (domain, label), "\tactive count = %d" % (1 if job.pid else 0),
                 "\tpath = %s" % job.plist_path, "\ttype = %s" % ("LaunchDaemon" if domain == "system" else "LaunchAgent"),
                 "\tstate = %s" % ("running" if job.pid else "not running"), "",
                 "\tprogram = %s" % (job.plist.get("ProgramArguments") or [""])[0], "\truns = %d" % job.runs]
        if job.pid:
            lines.append("\tpid = %d" % job.pid)
        if job.last_exit is not None:
            lines.append("\tlast exit code = %d" % job.last_exit)
        lines.append("}")
        return 0, "\n".join(lines) + "\n", ""

    def legacy_domain(self, plist_path, session, uid):
        """The domain a legacy load/unload of this plist addresses."""
        if uid != 0:
            return "gui/%d" % uid
        if session == "LoginWindow":
            return self.login_domain()
        if session:
            return None
        if plist_path.startswith("/Library/LaunchDaemons/"):
            return "system"
        try:
            with open(plist_path, "rb") as f:
                limit = plistlib.load(f).get("LimitLoadToSessionType")
        except Exception:  # noqa: BLE001 - unreadable plists fail the load below
            limit = None
        if isinstance(limit, str):
            limit = [limit]
        if limit and "LoginWindow" in limit and self.login_domain():
            return self.login_domain()
        return "system"

    def launchctl(self, argv, uid):
        if not argv:
            return 64, "", "Usage: launchctl <subcommand> ...\n"
        action = fault_for(argv)
        if action == "term":
            try:
                with open(SCRIPT_PID) as f:
                    os.kill(int(f.read().strip()), signal.SIGTERM)
            except (OSError, ValueError):
                pass
        elif action == "fail":
            return 5, "", "%s failed: 5: Input/output error (injected)\n" % argv[0]
        elif action == "lie":
            return 0, "", ""
        elif action and action.startswith("kill="):
            for job in self.jobs.values():
                if job.label == action[5:] and job.pid:
                    signal_group(job.pid, signal.SIGKILL)
        cmd, args = argv[0], argv[1:]
        if cmd == "print" and len(args) == 1:
            return self.print_target(args[0])
        if cmd == "bootstrap" and len(args) == 2:
            domain = args[0]
            if uid != 0 and domain == "system":
                return 1, "", "Bootstrap failed: 1: Operation not permitted\n"
            if not self.domain_exists(domain):
                return 125, "", "Bootstrap failed: 125: Domain does not support specified action\n"
            rc, msg = self.register(domain, args[1])
            return rc, "", msg + ("\n" if msg else "")
        if cmd == "bootout" and len(args) == 1:
            domain, label = self.split_target(args[0])
            if not label:
                return 64, "", "Usage: launchctl bootout <service-target>\n"
            rc, msg = self.bootout(domain, label)
            return rc, "", msg + ("\n" if msg else "")
        if cmd in ("load", "unload"):
            session = None
            paths = []
            i = 0
            while i < len(args):
                if args[i] == "-w":
                    pass
                elif args[i] == "-S" and i + 1 < len(args):
                    session = args[i + 1]
                    i += 1
                else:
                    paths.append(args[i])
                i += 1
            if len(paths) != 1:
                return 64, "", "Usage: launchctl %s [-w] [-S session] <plist>\n" % cmd
            domain = self.legacy_domain(paths[0], session, uid)
            # Legacy commands report success even when the operation failed.
            if cmd == "load":
                if domain is None or not self.domain_exists(domain):
                    return 0, "", "Load failed: 5: Input/output error\n"
                rc, msg = self.register(domain, paths[0])
                return 0, "", ("Load failed: 5: Input/output error\n" if rc else "")
            try:
                with open(paths[0], "rb") as f:
                    label = plistlib.load(f)["Label"]
            except Exception:  # noqa: BLE001
                return 0, "", "Unload failed: 5: Input/output error\n"
            if domain is None or (domain, label) not in self.jobs:
                return 0, "", "Unload failed: 113: Could not find specified service\n"
            self.bootout(domain, label)
            return 0, "", ""
        if cmd == "asuser" and len(args) >= 2 and args[0].isdigit():
            target = int(args[0])
            rest = args[1:]
            if rest[:2] == ["open", "-a"] and len(rest) == 3 and rest[2].endswith(".app"):
                app = rest[2]
                name = os.path.basename(app)[:-4]
                exe = os.path.join(app, "Contents", "MacOS", name)
                if not os.access(exe, os.X_OK):
                    return 1, "", "The application cannot be opened.\n"
                pid = self.start_process([exe], target, os.path.dirname(exe))
                self.spawned[pid] = None
                return 0, "", ""
            return 1, "", "asuser: only open -a is supported here\n"
        return 64, "", "Unrecognized subcommand: %s\n" % cmd

    # ---- control ---------------------------------------------------------
    def control(self, req):
        what = req["control"]
        if what == "ping":
            return {"ok": True}
        if what == "spawn":
            uid = int(req.get("uid", 0))
            env = req.get("env")
            pid = self.start_process(req["argv"], uid, req.get("cwd", "/"), req.get("stdout"), req.get("stderr"), env)
            self.spawned[pid] = None
            if req.get("script"):
                with open(SCRIPT_PID, "w") as f:
                    f.write("%d\n" % pid)
            return {"pid": pid}
        if what == "status":
            pid = int(req["pid"])
            if pid not in self.spawned:
                return {"error": "unknown pid"}
            return {"running": self.spawned[pid] is None, "status": self.spawned[pid]}
        if what == "signal":
            try:
                os.kill(int(req["pid"]), int(req["signal"]))
                return {"ok": True}
            except OSError as e:
                return {"error": str(e)}
        if what == "jobs":
            return {"jobs": [{"domain": j.domain, "label": j.label, "pid": j.pid, "uid": j.uid, "runs": j.runs,
                              "plist": j.plist_path} for j in self.jobs.values()]}
        if what == "launchctl":
            rc, out, err = self.launchctl(req["argv"], 0)
            return {"rc": rc, "out": out, "err": err}
        return {"error": "unknown control request"}

    def handle(self, conn):
        try:
            conn.settimeout(5)
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            req = json.loads(data.decode())
            if "control" in req:
                reply = self.control(req)
            else:
                creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
                _, peer_uid, _ = struct.unpack("3i", creds)
                rc, out, err = self.launchctl(req["argv"], peer_uid)
                with open(JOURNAL, "a") as j:
                    j.write(json.dumps({"uid": peer_uid, "argv": req["argv"], "rc": rc}) + "\n")
                reply = {"rc": rc, "out": out, "err": err}
            conn.sendall((json.dumps(reply) + "\n").encode())
        except (OSError, ValueError, KeyError) as e:
            log("request failed:", e)
        finally:
            conn.close()


def main():
    os.makedirs(os.path.dirname(JOURNAL), exist_ok=True)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        os.unlink(SOCKET)
    except FileNotFoundError:
        pass
    server.bind(SOCKET)
    os.chmod(SOCKET, 0o666)
    server.listen(64)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    print("ready", flush=True)
    logf = os.open(LOG, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(logf, 1)
    os.dup2(logf, 2)
    sys.stdout = os.fdopen(1, "w", buffering=1)
    launchd = Launchd()
    sel = selectors.DefaultSelector()
    sel.register(server, selectors.EVENT_READ)
    while True:
        for _key, _ in sel.select(timeout=0.005):
            try:
                conn, _ = server.accept()
            except OSError as e:
                if e.errno not in (errno.EAGAIN, errno.EINTR):
                    log("accept failed:", e)
                continue
            launchd.handle(conn)
        launchd.tick()


if __name__ == "__main__":
    main()
