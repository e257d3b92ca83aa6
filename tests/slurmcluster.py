"""A one-node Slurm cluster on this machine, for the tests: munged,
slurmctld and slurmd from Debian's packages, run as the test's own
processes, with every file they use (keys, configuration, state, spool,
logs) in one private temporary folder.

The node runs without cgroups: processes are tracked by /proc
(proctrack/linuxproc) and tasks are not bound (task/none). Memory is a
consumable resource, and a job's --mem reaches its processes in two ways
that need no cgroup: VSizeFactor makes slurmstepd set RLIMIT_AS to twice
--mem (vorn takes half of its address-space limit as usable memory, so it
sees --mem), and JobAcctGatherParams=OverMemoryKill has slurmstepd kill a
step whose sampled resident size goes past --mem.
"""
import os
import pathlib
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

DAEMONS = ("munged", "slurmctld", "slurmd")
# The docs' batch script asks for 16 processors a task; the node says it has
# at least that many (the daemons are told to trust the configuration), and
# slurmd with its tasks runs on at most WORK_CPUS of the machine's own.
DECLARED_CPUS = 16
WORK_CPUS = 2


class Unavailable(Exception):
    """The cluster cannot run here; the message says why."""


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _real_memory_mb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) // 1024
    raise Unavailable("no MemTotal in /proc/meminfo")


def missing_reason():
    """Why the cluster cannot start here, or None."""
    for prog in DAEMONS + ("sinfo", "sbatch", "squeue", "scancel", "scontrol", "sstat", "sacct"):
        if shutil.which(prog) is None and not os.path.exists(f"/usr/sbin/{prog}"):
            return f"{prog} is not installed (Debian packages slurm-wlm and munge)"
    if os.geteuid() != 0:
        return "the Slurm daemons run as root here, and this is not root"
    return None


class Cluster:
    def __init__(self, root=None, cpus=None):
        reason = missing_reason()
        if reason:
            raise Unavailable(reason)
        self.dir = pathlib.Path(root or tempfile.mkdtemp(prefix="vorn-slurm-"))
        self.dir.chmod(0o700)
        self.node = socket.gethostname().split(".")[0]
        own = sorted(os.sched_getaffinity(0))
        self.work_cpus = own[:WORK_CPUS] if cpus is None else cpus
        self.procs = {}
        self.logs = {}
        self._write_files()

    # ---- files ---------------------------------------------------------

    def _write_files(self):
        d = self.dir
        for sub in ("munge", "state", "spool", "log"):
            (d / sub).mkdir(mode=0o700, exist_ok=True)
        # The key is the cluster's one secret: created readable by its owner
        # alone, never printed or logged.
        key = d / "munge" / "munge.key"
        fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o400)
        with os.fdopen(fd, "wb") as f:
            f.write(os.urandom(1024))
        self.munge_socket = d / "munge" / "munge.socket"
        self.conf = d / "slurm.conf"
        self.jobcomp = d / "log" / "jobcomp.txt"
        self.ctld_port, self.slurmd_port = _free_port(), _free_port()
        cpus = max(DECLARED_CPUS, len(os.sched_getaffinity(0)))
        self.memory_mb = _real_memory_mb() - 512
        self.conf.write_text(f"""\
ClusterName=vorntest
SlurmctldHost={self.node}(127.0.0.1)
SlurmctldPort={self.ctld_port}
SlurmdPort={self.slurmd_port}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={self.munge_socket}
StateSaveLocation={d}/state
SlurmdSpoolDir={d}/spool
SlurmctldPidFile={d}/slurmctld.pid
SlurmdPidFile={d}/slurmd.pid
SlurmctldLogFile={d}/log/slurmctld.log
SlurmdLogFile={d}/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
PlugStackConfig=/dev/null
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SlurmdParameters=config_overrides
VSizeFactor=200
JobAcctGatherType=jobacct_gather/linux
JobAcctGatherFrequency=task=1
JobAcctGatherParams=OverMemoryKill
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc={self.jobcomp}
JobRequeue=0
ReturnToService=2
SlurmdTimeout=5
InactiveLimit=0
KillWait=5
MinJobAge=600
MaxArraySize=1001
SchedulerParameters=sched_interval=1,bf_interval=1
NodeName={self.node} NodeAddr=127.0.0.1 CPUs={cpus} RealMemory={self.memory_mb} State=UNKNOWN
PartitionName=test Nodes={self.node} Default=YES MaxTime=INFINITE State=UP
""")

    def env(self, extra_path=()):
        env = dict(os.environ)
        env["SLURM_CONF"] = str(self.conf)
        env["PATH"] = ":".join([*map(str, extra_path), "/usr/bin", "/bin", "/usr/sbin", "/sbin"])
        return env

    # ---- daemons -------------------------------------------------------

    def _spawn(self, name, cmd, cpus=None):
        log = open(self.dir / "log" / f"{name}.out", "ab")
        if cpus:
            cmd = ["taskset", "-c", ",".join(map(str, cpus))] + cmd
        self.procs[name] = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT, env=self.env(),
                                            start_new_session=True)
        log.close()

    def start(self, timeout=60):
        d = self.dir
        self._spawn("munged", ["munged", "-F", "--force", f"--key-file={d}/munge/munge.key",
                               f"--socket={self.munge_socket}", f"--pid-file={d}/munge/munged.pid",
                               f"--log-file={d}/log/munged.log", f"--seed-file={d}/munge/seed"])
        self._wait(lambda: self.munge_socket.exists(), "munged to open its socket", 20, "munged")
        self._spawn("slurmctld", ["slurmctld", "-D", "-c", "-f", str(self.conf)])
        self.start_slurmd()
        self.wait_idle(timeout)

    def start_slurmd(self):
        self._spawn("slurmd", ["slurmd", "-D", "-f", str(self.conf), "-N", self.node],
                    cpus=self.work_cpus)

    def _wait(self, done, what, timeout, *watch):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if done():
                return
            for name in watch:
                p = self.procs.get(name)
                if p is not None and p.poll() is not None:
                    raise Unavailable(f"{name} exited with status {p.returncode} before {what}: "
                                      + self.tail(name))
            time.sleep(0.2)
        raise Unavailable(f"timed out waiting for {what}: " + self.tail(*watch))

    def tail(self, *names, lines=15):
        out = []
        for name in names or DAEMONS:
            for path in (self.dir / "log" / f"{name}.log", self.dir / "log" / f"{name}.out"):
                if path.exists():
                    text = path.read_text(errors="replace").splitlines()[-lines:]
                    out.append(f"[{path.name}] " + " | ".join(text))
        return "\n".join(out)

    def node_state(self):
        r = self.run(["sinfo", "-h", "-N", "-o", "%T"], check=False)
        return r.stdout.strip() if r.returncode == 0 else ""

    def wait_idle(self, timeout=60):
        self._wait(lambda: self.node_state() == "idle", "the node to be idle in sinfo", timeout,
                   *DAEMONS)

    def kill_slurmd(self):
        """The node goes away: slurmd and every step daemon and task on it are
        killed at once (SIGKILL, by process id)."""
        victims = set()
        p = self.procs.pop("slurmd")
        for pid in _pids():
            if _is_below(pid, p.pid) or _name(pid) == "slurmstepd" and _conf_of(pid) == self.conf:
                victims.add(pid)
                victims.update(q for q in _pids() if _is_below(q, pid))
        os.kill(p.pid, signal.SIGKILL)
        for pid in victims:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        p.wait(timeout=10)
        return victims

    def stop(self):
        # slurmd first, so that no step outlives it; the step daemons it
        # left (none, normally) go with it.
        for name in ("slurmd", "slurmctld", "munged"):
            p = self.procs.pop(name, None)
            if p is None or p.poll() is not None:
                continue
            p.terminate()
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=10)
        for pid in _pids():
            if _name(pid) == "slurmstepd" and _conf_of(pid) == self.conf:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    # ---- clients -------------------------------------------------------

    def run(self, cmd, cwd=None, check=True, extra_path=(), timeout=60, shell=False):
        r = subprocess.run(cmd, cwd=cwd, env=self.env(extra_path), capture_output=True, text=True,
                           timeout=timeout, shell=shell)
        if check and r.returncode != 0:
            raise AssertionError(f"{cmd} failed ({r.returncode}): {r.stdout}{r.stderr}")
        return r

    def job_states(self, job):
        """{array index: (state, exit code)} of an array job, from scontrol."""
        r = self.run(["scontrol", "-o", "show", "job", str(job)])
        out = {}
        for line in r.stdout.splitlines():
            f = dict(re.findall(r"(\w+)=(\S*)", line))
            if "ArrayTaskId" in f:
                out[int(f["ArrayTaskId"])] = (f["JobState"], f["ExitCode"])
        return out

    def completions(self, job):
        """{array index: record} of an array job's tasks in the job completion
        log (jobcomp/filetxt), each record's fields by name and Elapsed in
        seconds from StartTime and EndTime."""
        out = {}
        for line in self.jobcomp.read_text().splitlines():
            f = dict(re.findall(r"(\w+)=(\S*)", line))
            if f.get("ArrayJobId") == str(job):
                start, end = (time.mktime(time.strptime(f[k], "%Y-%m-%dT%H:%M:%S"))
                              for k in ("StartTime", "EndTime"))
                f["Elapsed"] = int(end - start)
                out[int(f["ArrayTaskId"])] = f
        return out

    def wait_job(self, job, timeout=240):
        """Waits until no task of the job is pending or running."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            r = self.run(["squeue", "-h", "-j", str(job), "-o", "%T"], check=False)
            if r.returncode == 0 and not r.stdout.strip():
                return self.job_states(job)
            time.sleep(0.5)
        raise AssertionError(f"job {job} still queued after {timeout} s:\n" + self.tail())


def _pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def _stat(pid):
    try:
        text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return text[text.rindex(")") + 2:].split()


def _name(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def _is_below(pid, ancestor):
    seen = 0
    while pid > 1 and seen < 64:
        s = _stat(pid)
        if s is None:
            return False
        pid = int(s[1])
        if pid == ancestor:
            return True
        seen += 1
    return False


def _conf_of(pid):
    """The SLURM_CONF a step daemon was started with (its environment)."""
    try:
        env = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    except OSError:
        return None
    for e in env:
        if e.startswith(b"SLURM_CONF="):
            return pathlib.Path(e[len(b"SLURM_CONF="):].decode())
    return None
