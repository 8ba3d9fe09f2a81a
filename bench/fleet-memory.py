#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Runs one ramblet-ping command (the arguments) with its standard output to a file and tells its
# memory (HEADER_BYTES=-1: its first line is a header written before it probes): the idle process's (a run of one target), the peak before the summary (the largest
# VmHWM read while the output held no more than its header), the peak of the whole run (from the
# kernel's account at exit), and how much of that the summary added. Used by bench/fleet-scale.
import os, sys, time

def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None

def child_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
        return int(children[0]) if children else None
    except OSError:
        return None

def run(argv, header_bytes, out_path):
    # Under /usr/bin/time, whose own small process is the one that forks: the kernel's account of
    # the peak is then the command's alone, not that of a copy of this interpreter.
    peak_file = out_path + ".peak"
    with open(out_path, "wb") as out:
        pid = os.fork()
        if pid == 0:
            os.dup2(out.fileno(), 1)
            os.execv("/usr/bin/time", ["/usr/bin/time", "-f", "%M", "-o", peak_file] + argv)
    before_summary = 0
    summary_started = None
    started = time.monotonic()
    command = None
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        command = command or child_of(pid)
        hwm = status_kib(command, "VmHWM") if command else None
        size = os.path.getsize(out_path)
        if header_bytes < 0 and size > 0:
            # The header is the first line: what the run writes before it probes.
            with open(out_path, "rb") as f:
                first = f.read(4096)
            if b"\n" in first:
                header_bytes = first.index(b"\n") + 1
        if hwm is not None and (size == 0 or size <= header_bytes):
            before_summary = max(before_summary, hwm)
        elif summary_started is None and size > header_bytes:
            summary_started = time.monotonic() - started
        time.sleep(0.01)
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    os.unlink(peak_file)
    return before_summary, peak, os.waitstatus_to_exitcode(status), time.monotonic() - started, summary_started

def main():
    header_bytes = int(os.environ.get("HEADER_BYTES", "0"))
    idle_cmd = os.environ["IDLE"].split()
    target_flows = int(os.environ["TARGET_FLOWS"])
    out_path = os.environ.get("OUT", "/dev/null")
    _, idle, _, _, _ = run(idle_cmd, 0, out_path)
    before, peak, code, seconds, summary_at = run(sys.argv[1:], header_bytes, out_path)
    per = (before - idle) * 1024 / target_flows
    share = 100.0 * (peak - before) / before if before else float("nan")
    print(f"target_flows={target_flows} idle_kib={idle} peak_before_summary_kib={before} peak_kib={peak} "
          f"per_target_flow_bytes={per:.0f} ({per / 1024:.2f} KiB) summary_adds={share:.1f}% "
          f"exit={code} seconds={seconds:.1f} summary_from={summary_at if summary_at is None else round(summary_at, 1)}")

main()
