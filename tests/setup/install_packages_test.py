#!/usr/bin/env python3
"""scripts/install-packages against another install that holds one of the package manager's locks.

The script says that it waits, calls no apt-get while the lock is held, and goes on once the lock
is let go; with the locks free it says nothing of waiting. Every apt-get call is told to wait for
dpkg's lock too. The real system's packages are never touched: the test runs in a mount namespace
of its own, where empty folders stand over the package manager's (so the locks are the test's,
and no package is installed), and a stand-in apt-get on PATH records its calls. Needs root for
the namespace; exits 77 (skipped) without it.
"""
import fcntl
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "install-packages")
LOCK_FOLDERS = ["/var/lib/dpkg", "/var/lib/apt/lists", "/var/cache/apt/archives"]
LOCKS = ["/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock", "/var/lib/apt/lists/lock",
         "/var/cache/apt/archives/lock"]
PACKAGE = "corvane-test-package"
WAITING = "setup: waiting for another install to finish"
# The one bound on a wait: the script polls the lock each second.
PATIENCE_SECONDS = 60


def enter_own_mount_namespace():
    marker = "CORVANE_INSTALL_PACKAGES_TEST_NAMESPACE"
    if os.environ.get(marker) == "1":
        return
    if os.geteuid() != 0:
        print("skipped: the package manager's folders are replaced in a mount namespace, which needs root")
        sys.exit(77)
    env = dict(os.environ, **{marker: "1"})
    try:
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__)], env)
    except OSError as error:
        print(f"skipped: no unshare: {error}")
        sys.exit(77)


def cover_package_folders():
    for folder in LOCK_FOLDERS:
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder], check=True)
    # apt leaves its lock files behind: a lock file that exists is no lock held.
    for lock in LOCKS:
        open(lock, "w").close()


def stand_in_apt_get(folder):
    log = os.path.join(folder, "apt-get.log")
    path = os.path.join(folder, "apt-get")
    with open(path, "w") as script:
        script.write(f'#!/bin/sh\necho "$*" >> "{log}"\n')
    os.chmod(path, 0o755)
    return log


def read_calls(log):
    if not os.path.exists(log):
        return []
    with open(log) as calls:
        return calls.read().splitlines()


def run_case(held_lock, failures):
    name = f"held {held_lock}" if held_lock else "free"
    with tempfile.TemporaryDirectory() as folder:
        log = stand_in_apt_get(folder)
        env = dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"])
        holder = None
        if held_lock:
            # As apt and dpkg lock: an fcntl write lock over the whole file.
            holder = open(held_lock, "r+")
            fcntl.lockf(holder, fcntl.LOCK_EX)
        process = subprocess.Popen([SCRIPT, PACKAGE], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, env=env)
        lines = []
        if holder:
            for line in process.stdout:
                lines.append(line.rstrip("\n"))
                if line.startswith(WAITING):
                    break
            calls_while_held = read_calls(log)
            holder.close()
            if not lines or not lines[-1].startswith(WAITING):
                failures.append(f"{name}: no line says it waits: {lines}")
            elif f"process {os.getpid()} (python3) holds {held_lock}" not in lines[-1]:
                failures.append(f"{name}: the waiting line does not name the holder: {lines[-1]}")
            if calls_while_held:
                failures.append(f"{name}: apt-get ran while the lock was held: {calls_while_held}")
        try:
            rest, _ = process.communicate(timeout=PATIENCE_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            rest, _ = process.communicate()
            failures.append(f"{name}: still waiting {PATIENCE_SECONDS} s after the lock was let go")
        lines += rest.splitlines()
        if process.returncode != 0:
            failures.append(f"{name}: exit code {process.returncode}: {lines}")
        if not held_lock and any(line.startswith(WAITING) for line in lines):
            failures.append(f"{name}: says it waits while no lock is held: {lines}")
        expected = [
            "-o DPkg::Lock::Timeout=600 update -qq",
            f"-o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends {PACKAGE}",
        ]
        if read_calls(log) != expected:
            failures.append(f"{name}: apt-get calls {read_calls(log)}, not {expected}")


def main():
    enter_own_mount_namespace()
    cover_package_folders()
    failures = []
    for held_lock in [None, "/var/lib/apt/lists/lock", "/var/lib/dpkg/lock-frontend",
                      "/var/cache/apt/archives/lock"]:
        run_case(held_lock, failures)
    for failure in failures:
        print("FAILED:", failure)
    if failures:
        sys.exit(1)
    print("install-packages waits for each held lock and for none that is free")


if __name__ == "__main__":
    main()
