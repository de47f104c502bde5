"""What the unit's programs hand to the tools and daemons they start: with BusyBox as
/bin/sh (as on the board), a daemon that the real `vantor` starts through a restarted
init script must still end on SIGTERM."""

import os

import pytest

from unitsandbox import wait_until

BUSYBOX = "/bin/busybox"
IMEI = 860123456789012
BOARD = {"modemType": 254, "imei": IMEI, "buttonEnabled": False, "rcUartEnabled": False,
         "services": {"0x2": "S82ipcamera", "0x4": "S83streamer"}}

# The fake service starts a daemon, as a real init script does, and notes its pid.
SERVICE = """#!/bin/sh
echo "$(basename "$0") $1" >> /run/kit/services.log
case "$1" in
    start|restart)
        sleep 600 < /dev/null > /dev/null 2>&1 &
        echo $! > /run/kit/$(basename "$0").pid
        ;;
esac
exit 0
"""


def signal_masks(sb, pid):
    fields = {}
    for line in sb.read_file("/proc/%d/status" % pid).splitlines():
        name, _, value = line.partition(":")
        fields[name] = value.strip()
    return int(fields["SigBlk"], 16), int(fields["SigIgn"], 16)


def alive(sb, pid):
    return sb.run(["kill", "-0", str(pid)]).returncode == 0


@pytest.mark.skipif(not os.path.exists(BUSYBOX), reason="busybox is not installed")
@pytest.mark.parametrize("service", ["S82ipcamera", "S83streamer"])
def test_daemon_of_a_restarted_service_ends_on_sigterm(make_sandbox, build_dir, service):
    sb = make_sandbox(board=BOARD, settings={}, constants={"serverUrl": "127.0.0.1"})
    for name in BOARD["services"].values():
        sb.write_file("/etc/init.d/" + name, SERVICE, mode=0o755)
    sb.run(["mount", "--bind", BUSYBOX, "/bin/sh"], check=True)
    assert "BusyBox" in sb.run(["/bin/sh", "-c", "busybox 2>&1 | head -1"]).stdout

    vantor = sb.start([os.path.join(build_dir, "link-client", "vantor"), "-v"], name="vantor")
    try:
        pid_file = "/run/kit/%s.pid" % service
        assert sb.wait_for_file(pid_file, 60), vantor.stdout() + vantor.stderr()
        assert wait_until(lambda: sb.read_file(pid_file).strip(), 10)
        pid = int(sb.read_file(pid_file))
        blocked, ignored = signal_masks(sb, pid)
        term = 1 << (15 - 1)
        assert (blocked, ignored & term) == (0, 0), "SigBlk %x SigIgn %x" % (blocked, ignored)
        sb.run(["kill", "-TERM", str(pid)], check=True)
        assert wait_until(lambda: not alive(sb, pid), 10), "the daemon ignored SIGTERM"
    finally:
        vantor.stop()
