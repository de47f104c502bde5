"""The unit sandbox: a throwaway root in which the unit's programs run.

A holder process lives in new mount, network and PID namespaces (`unshare`); every
command is started in them with `nsenter`, so several processes share one sandbox. The
root is an overlay of the machine's root (lower /, upper a temporary folder); when the
kernel refuses that (the machine's / is itself an overlay, say), fresh tmpfs folders
are mounted over the unit's folders only. Either way /proc, /sys, a private /dev (the
machine's basic nodes and a new pty instance), /tmp and /run are the sandbox's own,
the build folder is the live one, and loopback is up, so fixed ports are free.

Files inside are reached from the machine through /proc/<holder>/root. A second host,
when asked for, is another network namespace joined by a veth pair (10.99.0.1/24 here,
10.99.0.2/24 there). Needs root.
"""

import ctypes
import json
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

KIT_DIR = "/run/kit"
KIT_BIN = KIT_DIR + "/bin"
SERVICE_LOG = KIT_DIR + "/services.log"
TOOL_LOG = KIT_DIR + "/tools.jsonl"
PATH = KIT_BIN + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
UNIT_FOLDERS = ["/etc/vantor", "/opt/vantor", "/var/log/vantor", "/run", "/firmware", "/mnt",
                "/etc/init.d", "/tmp"]
HOST_ADDRESS = "10.99.0.1"
SECOND_HOST_ADDRESS = "10.99.0.2"
# The machine's own end of a machine link is 10.99.<n>.1, the sandbox's 10.99.<n>.2, with
# the first <n> from 1 that no interface of the machine uses yet.
MACHINE_LINK_NETS = range(1, 64)
DEFAULT_TOOLS = ("mtd", "ubiattach", "ubidetach", "qmicli", "udhcpc")
# The project's own tree stays visible inside, wherever it was checked out (even below
# /tmp, which the sandbox replaces).
PROJECT_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")

# PID 1 of the sandbox: reaps orphans, ends (and with it every process inside) on TERM.
_HOLDER = ("import os, signal, time\n"
           "signal.signal(signal.SIGTERM, lambda *a: os._exit(0))\n"
           "while True:\n"
           "    try:\n"
           "        os.wait()\n"
           "    except ChildProcessError:\n"
           "        time.sleep(0.5)\n")

# Runs as PID 1 of the new namespaces before it becomes the holder. $1 the state
# folder on the machine, $2 the mode asked for, $3 the new root's mount point, $4... the
# folders to bind at their own paths.
_SETUP = r'''
set -eu
state=$1; want=$2; root=$3; shift 3
exec 3>"$state/ready.tmp"
ip link set lo up

make_dev() {  # $1: where the new /dev is built
    mount -t tmpfs -o mode=755,nosuid devfs "$1"
    for n in null zero full random urandom tty; do
        touch "$1/$n"; mount --bind "/dev/$n" "$1/$n"
    done
    mkdir -p "$1/pts" "$1/shm" "$1/net"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$1/pts"
    ln -s pts/ptmx "$1/ptmx"
    mount -t tmpfs -o mode=1777 shm "$1/shm"
    ln -s /proc/self/fd "$1/fd"
    ln -s /proc/self/fd/0 "$1/stdin"; ln -s /proc/self/fd/1 "$1/stdout"
    ln -s /proc/self/fd/2 "$1/stderr"
}

mode=folders
if [ "$want" != folders ]; then
    mkdir -p "$state/upper" "$state/work" "$root"
    if mount -t overlay overlay -o "lowerdir=/,upperdir=$state/upper,workdir=$state/work" "$root"; then
        mode=overlay
    elif [ "$want" = overlay ]; then
        echo "overlay of / refused" >&2; exit 1
    fi
fi
echo $mode > "$state/mode"

if [ $mode = overlay ]; then
    make_dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys" || mount --rbind /sys "$root/sys"
    mount -t tmpfs -o mode=1777 tmp "$root/tmp"
    mount -t tmpfs -o mode=755 run "$root/run"
    for b in "$@"; do
        mkdir -p "$root$b"; mount --bind "$b" "$root$b"
    done
    cd "$root"; mkdir -p .oldroot
    pivot_root . .oldroot
    cd /
    umount -l /.oldroot; rmdir /.oldroot
else
    # Only the unit's folders are the sandbox's own: each becomes a fresh tmpfs. Mount
    # points the machine lacks are made on it as empty folders, the one trace left.
    mkdir -p "$state/dev"
    make_dev "$state/dev"
    mount --move "$state/dev" /dev
    mount -t proc proc /proc
    mount -t sysfs sysfs /sys || true
    # The visible folders may lie below a folder about to be covered (a checkout in
    # /tmp): hold them aside on the new /dev first and put them back afterwards.
    i=0
    for b in "$@"; do
        mkdir -p "/dev/.kit-binds/$i"; mount --bind "$b" "/dev/.kit-binds/$i"; i=$((i+1))
    done
    for d in /etc/vantor /opt/vantor /var/log/vantor /firmware /mnt /etc/init.d /run /tmp; do
        if [ ! -e "$d" ]; then mkdir -p "$d"; echo "$d" >> "$state/created"; fi
        mount -t tmpfs -o mode=755 unit "$d"
    done
    chmod 1777 /tmp
    i=0
    for b in "$@"; do
        mkdir -p "$b"; mount --move "/dev/.kit-binds/$i" "$b"; i=$((i+1))
    done
    rm -rf /dev/.kit-binds
fi
mkdir -p /run/kit/bin /run/vantor /var/log/vantor /etc/vantor /opt/vantor /etc/init.d
echo ok >&3
exec 3>&-
'''


def wait_until(cond, timeout=60, step=0.05):
    """Polls cond until it is true or timeout seconds have passed; its last result."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    """In a child before exec: SIGKILL when the process that started it ends, whatever
    ends that one (SIGKILL included). Given to the namespace's holder, whose --kill-child
    then takes every process of the sandbox with it."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _child_pid(pid, wait=30):
    """The one child of pid (unshare --fork and nsenter -p each fork once)."""
    end = time.monotonic() + wait
    while time.monotonic() < end:
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        except FileNotFoundError:
            return None
        time.sleep(0.02)
    return None


class SandboxProcess:
    """A process inside the sandbox; Popen-like, its output in files on the machine."""

    def __init__(self, popen, name, stdout_path, stderr_path):
        self.popen = popen
        self.name = name
        self.stdout_path = stdout_path
        self.stderr_path = stderr_path
        self._pid = None

    @property
    def pid(self):
        """The program's PID as the machine sees it."""
        if self._pid is None:
            self._pid = _child_pid(self.popen.pid)
        return self._pid

    def poll(self):
        return self.popen.poll()

    @property
    def returncode(self):
        return self.popen.returncode

    def wait(self, timeout=None):
        return self.popen.wait(timeout)

    def send_signal(self, sig):
        if self.popen.poll() is not None:
            return
        pid = self.pid
        if pid is not None and self.popen.poll() is None:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        if sig == signal.SIGCONT:
            # nsenter stops itself when its program stops and stays stopped, never
            # reaping it, until it is continued in turn.
            try:
                os.kill(self.popen.pid, sig)
            except ProcessLookupError:
                pass

    def terminate(self):
        self.send_signal(signal.SIGTERM)

    def kill(self):
        self.send_signal(signal.SIGKILL)

    def stop(self, timeout=30):
        """TERM, then KILL when it does not end within timeout; gives the exit status."""
        if self.popen.poll() is None:
            self.terminate()
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                self.popen.wait()
        return self.popen.returncode

    def stdout(self):
        return _read(self.stdout_path)

    def stderr(self):
        return _read(self.stderr_path)

    def wait_for_output(self, text, timeout=60, stream="stdout"):
        """Polls until text appears in the output; True when it did."""
        read = self.stdout if stream == "stdout" else self.stderr
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in read():
                return True
            if self.popen.poll() is not None:
                return text in read()
            time.sleep(0.05)
        return False


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return ""


class Sandbox:
    """One unit sandbox. Use as a context manager; close() always cleans up.

    board, settings, constants: dicts written as the unit's JSON files (settings mode
    0600). services: script names of /etc/init.d (a list, or a dict name -> exit status);
    by default the names of board["services"]. tools: fake tools on PATH that record
    their arguments (a list, or a dict name -> {"stdout": text, "status": n}). files:
    {path: text or bytes} laid out as well. second_host: add the veth peer namespace.
    mode: "auto", "overlay" or "folders".
    """

    def __init__(self, *, board=None, settings=None, constants=None, services=None,
                 tools=DEFAULT_TOOLS, files=None, second_host=False, machine_link=False, mode="auto",
                 build_dir=None, binds=(), env=None, keep=False):
        if os.geteuid() != 0:
            raise PermissionError("the unit sandbox needs root")
        self.state = tempfile.mkdtemp(prefix="vantor-sandbox-")
        self.keep = keep
        self.env = {"PATH": PATH, "HOME": "/root", "LANG": "C.UTF-8", "TERM": "dumb"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                self.env[k] = os.environ[k]
        self.env.update(env or {})
        self.procs = []
        self.holder = None
        self.pid = None
        self.peer_holder = None
        self.peer_pid = None
        self.machine_veth = None
        self.machine_address = self.link_address = None
        self._count = 0
        build_dir = build_dir or os.environ.get("VANTOR_BUILD_DIR")
        wanted = [PROJECT_DIR] + ([build_dir] if build_dir else []) + list(binds)
        bind_list = []
        for b in (os.path.realpath(w) for w in wanted):
            if b not in bind_list:
                bind_list.append(b)
        try:
            self._start_holder(mode, bind_list)
            if second_host:
                self._start_second_host()
            if machine_link:
                self._start_machine_link()
            self._lay_out(board, settings, constants, services, tools, files or {})
        except BaseException:
            self.close()
            raise

    # -- set-up ---------------------------------------------------------------------

    def _start_holder(self, mode, binds):
        err = open(os.path.join(self.state, "holder.err"), "wb")
        script = _SETUP + "exec %s -c %s\n" % (shlex.quote(PYTHON), shlex.quote(_HOLDER))
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child",
             "--propagation", "private", "sh", "-c", script, "setup", self.state, mode,
             os.path.join(self.state, "root")] + binds,
            stdin=subprocess.DEVNULL, stdout=err, stderr=err, start_new_session=True,
            preexec_fn=_die_with_parent)
        err.close()
        ready = os.path.join(self.state, "ready.tmp")
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if _read(ready).strip() == "ok":
                break
            if self.holder.poll() is not None:
                raise RuntimeError("sandbox set-up failed: " + _read(os.path.join(self.state, "holder.err")))
            time.sleep(0.02)
        else:
            raise RuntimeError("sandbox set-up did not finish")
        self.pid = _child_pid(self.holder.pid)
        if self.pid is None:
            raise RuntimeError("sandbox holder has no process")
        self.mode = _read(os.path.join(self.state, "mode")).strip()

    def _start_second_host(self):
        self.peer_holder = subprocess.Popen(
            self._enter(peer=False) + ["unshare", "--net", PYTHON, "-c", _HOLDER],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.peer_pid = _child_pid(self.peer_holder.pid)
        # unshare execs the holder once the namespace is made; wait for that.
        end = time.monotonic() + 30
        while time.monotonic() < end:
            if os.readlink("/proc/%d/ns/net" % self.peer_pid) != os.readlink("/proc/%d/ns/net" % self.pid):
                break
            time.sleep(0.02)
        veth = "vkit%d" % self.pid
        subprocess.run(["ip", "link", "add", "name", veth, "netns", str(self.pid), "type", "veth",
                        "peer", "name", "eth0", "netns", str(self.peer_pid)], check=True)
        # The first host's end is renamed inside its namespace, where names cannot clash.
        self.run(["ip", "link", "set", veth, "name", "eth0"], check=True)
        for peer, addr in ((False, HOST_ADDRESS), (True, SECOND_HOST_ADDRESS)):
            self.run(["ip", "addr", "add", addr + "/24", "dev", "eth0"], peer=peer, check=True)
            self.run(["ip", "link", "set", "eth0", "up"], peer=peer, check=True)
            self.run(["ip", "link", "set", "lo", "up"], peer=peer, check=True)

    def _start_machine_link(self):
        used = subprocess.run(["ip", "-o", "-4", "addr", "show"], capture_output=True,
                              text=True, check=True).stdout
        net = next((n for n in MACHINE_LINK_NETS if " 10.99.%d." % n not in used), None)
        if net is None:
            raise RuntimeError("no free 10.99.<n>.0/24 network for the machine link")
        veth = "vkm%d" % self.pid
        subprocess.run(["ip", "link", "add", "name", veth, "type", "veth", "peer", "name", "eth1",
                        "netns", str(self.pid)], check=True)
        self.machine_veth = veth
        self.machine_address, self.link_address = "10.99.%d.1" % net, "10.99.%d.2" % net
        subprocess.run(["ip", "addr", "add", self.machine_address + "/24", "dev", veth], check=True)
        subprocess.run(["ip", "link", "set", veth, "up"], check=True)
        self.run(["ip", "addr", "add", self.link_address + "/24", "dev", "eth1"], check=True)
        self.run(["ip", "link", "set", "eth1", "up"], check=True)

    def _lay_out(self, board, settings, constants, services, tools, files):
        if board is not None:
            self.write_json("/etc/vantor/board.json", board)
        if settings is not None:
            self.write_json("/etc/vantor/settings.json", settings, mode=0o600)
        if constants is not None:
            self.write_json("/opt/vantor/constants.json", constants)
        if services is None:
            services = list((board or {}).get("services", {}).values())
        if not isinstance(services, dict):
            services = {name: 0 for name in services}
        for name, status in services.items():
            self.add_service(name, status)
        if not isinstance(tools, dict):
            tools = {name: {} for name in tools}
        for name, spec in tools.items():
            self.add_tool(name, **spec)
        for path, data in files.items():
            self.write_file(path, data)

    def add_service(self, name, status=0):
        """A fake init script that records "<name> <action>" and exits with status."""
        self.write_file("/etc/init.d/" + name,
                        "#!/bin/sh\necho %s \"$1\" >> %s\nexit %d\n"
                        % (shlex.quote(name), SERVICE_LOG, int(status)), mode=0o755)

    def add_tool(self, name, stdout="", status=0):
        """A fake tool on PATH that records its arguments as one JSON line."""
        body = ("#!%s\nimport json, sys\n"
                "with open(%r, 'a') as f:\n"
                "    f.write(json.dumps({'tool': %r, 'args': sys.argv[1:]}) + '\\n')\n"
                "sys.stdout.write(%r)\nsys.exit(%d)\n" % (PYTHON, TOOL_LOG, name, stdout, int(status)))
        self.write_file(KIT_BIN + "/" + name, body, mode=0o755)

    def trust_authority(self, ca_file):
        """Adds a certificate authority (a path inside) to the sandbox's system trust
        store, so programs that verify against the system's authorities accept it. The
        machine's store is untouched: a copy is bound over it in the sandbox only."""
        bundle = "/etc/ssl/certs/ca-certificates.crt"
        copy = KIT_DIR + "/ca-certificates.crt"
        self.run(["sh", "-c", 'cat "$1" "$2" > "$3" && mount --bind "$3" "$1"', "trust",
                  bundle, ca_file, copy], check=True)

    # -- files ----------------------------------------------------------------------

    def host_path(self, path):
        """Where a path of the sandbox is seen from the machine."""
        return "/proc/%d/root%s" % (self.pid, os.path.join("/", path))

    def write_file(self, path, data, mode=None):
        p = self.host_path(path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        if mode is not None:
            os.chmod(p, mode)

    def write_json(self, path, value, mode=None):
        self.write_file(path, json.dumps(value, indent=2) + "\n", mode)

    def read_file(self, path, binary=False):
        with open(self.host_path(path), "rb") as f:
            data = f.read()
        return data if binary else data.decode("utf-8", errors="replace")

    def read_json(self, path):
        return json.loads(self.read_file(path))

    def exists(self, path):
        return os.path.lexists(self.host_path(path))

    def wait_for_file(self, path, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.exists(path):
                return True
            time.sleep(0.05)
        return False

    def service_log(self):
        """The "<name> <action>" lines the fake init scripts recorded."""
        return self.read_file(SERVICE_LOG).splitlines() if self.exists(SERVICE_LOG) else []

    def tool_calls(self, name=None):
        """The argument lists the fake tools recorded, in order."""
        if not self.exists(TOOL_LOG):
            return []
        calls = [json.loads(l) for l in self.read_file(TOOL_LOG).splitlines() if l.strip()]
        return [c["args"] if name else c for c in calls if name is None or c["tool"] == name]

    # -- processes ------------------------------------------------------------------

    def _enter(self, peer=False, cwd=None):
        # nsenter resolves a --wd path before it enters, outside the new root; so the
        # holder's folder (/) is taken and env changes to cwd once inside.
        args = ["nsenter", "-t", str(self.pid), "-m", "-p", "-r", "-w"]
        args += ["--net=/proc/%d/ns/net" % self.peer_pid] if peer else ["-n"]
        return args + ["--"] + (["env", "-C", cwd] if cwd else [])

    def _env(self, env):
        merged = dict(self.env)
        merged.update(env or {})
        return merged

    def start(self, argv, *, name=None, env=None, cwd=None, peer=False, stdin=None,
              inherit_output=False, own_session=False):
        """Starts argv inside; peer=True runs it on the second host. own_session keeps
        it out of the terminal's signals (a Ctrl-C then reaches only the caller)."""
        self._count += 1
        name = name or "%s-%d" % (os.path.basename(argv[0]), self._count)
        out_path = os.path.join(self.state, name + ".out")
        err_path = os.path.join(self.state, name + ".err")
        if inherit_output:
            out = err = None
        else:
            out, err = open(out_path, "wb"), open(err_path, "wb")
        try:
            popen = subprocess.Popen(self._enter(peer, cwd) + list(argv), env=self._env(env),
                                     stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                     stdout=out, stderr=err, start_new_session=own_session)
        finally:
            if out:
                out.close()
                err.close()
        proc = SandboxProcess(popen, name, out_path, err_path)
        self.procs.append(proc)
        return proc

    def run(self, argv, *, timeout=120, check=False, env=None, cwd=None, peer=False, input=None):
        """Runs argv inside to completion; a CompletedProcess with text output."""
        return subprocess.run(self._enter(peer, cwd) + list(argv), env=self._env(env),
                              input=input, capture_output=True, text=True, timeout=timeout,
                              check=check)

    # -- end ------------------------------------------------------------------------

    def close(self):
        for proc in self.procs:
            try:
                proc.stop(timeout=10)
            except Exception:  # a process that will not end must not keep the rest alive
                pass
        if self.machine_veth:
            # Deleting one end deletes both; the namespace's end would go with it anyway.
            subprocess.run(["ip", "link", "del", self.machine_veth], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            self.machine_veth = None
        for holder in (self.peer_holder, self.holder):
            if holder is None or holder.poll() is not None:
                continue
            # Killing the namespace's PID 1 ends every process still inside.
            try:
                os.killpg(holder.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            holder.wait()
        self.holder = self.peer_holder = None
        # Mount points the folders mode had to make on the machine go again.
        for d in reversed(_read(os.path.join(self.state, "created")).split()):
            try:
                os.rmdir(d)
            except OSError:
                pass
        if not self.keep:
            shutil.rmtree(self.state, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
