#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Tells the memory of one ramblet-ping run (the arguments, without --format) and of its summary, from the kernel's account of each process's peak (ru_maxrss,
# through /usr/bin/time so that it is the command's alone):
#   idle: a run of one target (IDLE, a command line);
#   peak before the summary: the same run writing to /dev/full, so that it ends at the
#     summary's first write (the summary's first piece is written at once, before any target's);
#   peak: the run whole, its output written to OUT in each of FORMATS (default "json text").
# Per target flow: (peak before the summary - idle) / TARGET_FLOWS; the summary's share:
# (peak - peak before the summary) / peak before the summary. Used by bench/fleet-scale.
import os, subprocess, sys, tempfile

def peak_kib(argv, stdout):
    with tempfile.NamedTemporaryFile("r") as peak:
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + argv, stdout=stdout,
                                stderr=subprocess.DEVNULL, close_fds=False).returncode
        return int(peak.read().split()[-1]), status

def main():
    argv = sys.argv[1:]
    target_flows = int(os.environ["TARGET_FLOWS"])
    out_path = os.environ.get("OUT", "/dev/null")
    idle, _ = peak_kib(os.environ["IDLE"].split(), subprocess.DEVNULL)
    # Standard output full: the first write of the summary fails and ends the run (status 2).
    # JSON, as it writes nothing before the summary.
    closed = subprocess.run(["bash", "-c", '"$@" >/dev/full', "bash", "/usr/bin/time", "-f", "%M", "-o", out_path + ".peak"] + argv +
                            ["--format", "json"],
                            stderr=subprocess.DEVNULL).returncode
    with open(out_path + ".peak") as f:
        before = int(f.read().split()[-1])
    os.unlink(out_path + ".peak")
    per = (before - idle) * 1024 / target_flows
    line = (f"target_flows={target_flows} idle_kib={idle} peak_before_summary_kib={before} "
            f"per_target_flow_bytes={per:.0f} ({per / 1024:.2f} KiB)")
    for fmt in os.environ.get("FORMATS", "json text").split():
        with open(out_path, "wb") as out:
            peak, status = peak_kib(argv + ["--format", fmt], out)
        line += f" | {fmt}: peak_kib={peak} summary_adds={100.0 * (peak - before) / before:.1f}% exit={status}"
    print(line + f" (to /dev/full: exit={closed})", flush=True)

main()
