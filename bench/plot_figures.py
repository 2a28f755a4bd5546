#!/usr/bin/python3
"""Plots the benchmarks' JSON lines as PNG files.

    bench/plot_figures.py OUTPUT_DIR FILE...

Reads every line of the FILEs that is a JSON object (the scripts under bench/ print one
per measure) and writes, for the measures it finds:
  rates_locate_persistent.png   Locate on persistent connections and Redis PING, by clients
  rates_locate_connect_each.png Locate with a new connection each and epmd's lookup, by clients
  rates_register_churn.png      registration churn of the daemon and of epmd, by clients
  locate_at_scale.png           Locate rate by the number of registered servers
  start_times.png               every run's start time: first start, restart and the floor
Both sides of a comparison were driven by the same client program (bench/locate_load).
"""
import json
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)

# scenario -> (file, title, x field, x label, [(y field, label)], y label)
RATE_PLOTS = {
    "locate_persistent": ("rates_locate_persistent.png",
                          "Locate (mode 2) on persistent connections",
                          "clients", "connections",
                          [("vara_rps", "vara Locate"), ("redis_rps", "Redis PING")],
                          "requests per second"),
    "locate_connect_each": ("rates_locate_connect_each.png",
                            "A new connection per lookup",
                            "clients", "clients",
                            [("vara_rps", "vara Locate"), ("epmd_rps", "epmd PORT_PLEASE2")],
                            "lookups per second"),
    "register_churn": ("rates_register_churn.png",
                       "Register, one lookup, close",
                       "clients", "clients",
                       [("vara_cps", "vara"), ("epmd_cps", "epmd ALIVE2")],
                       "cycles per second"),
    "locate_at_scale": ("locate_at_scale.png",
                        "Locate (mode 2, 8 connections) by servers registered",
                        "servers", "servers registered",
                        [("vara_rps", "vara Locate")],
                        "requests per second"),
}

START_SCENARIOS = [
    ("startup_ready", "first start:\nREADY=1"),
    ("startup_first_locate", "first start:\nfirst Locate"),
    ("restart_ready", "restart:\nREADY=1"),
    ("restart_first_locate", "restart:\nfirst Locate"),
    ("startup_floor", "floor:\ncfs + vara-echo"),
]


def read_measures(paths):
    measures = []
    for path in paths:
        for line in pathlib.Path(path).read_text().splitlines():
            line = line.strip()
            if line.startswith("{"):
                try:
                    measures.append(json.loads(line))
                except json.JSONDecodeError:
                    pass  # a table line that happens to start with a brace
    return measures


def plot_rates(measures, out):
    for scenario, (name, title, x, xlabel, series, ylabel) in RATE_PLOTS.items():
        rows = sorted((m for m in measures if m.get("scenario") == scenario),
                      key=lambda m: m[x])
        if not rows:
            continue
        fig, ax = plt.subplots(figsize=(6, 4))
        for field, label in series:
            points = [(m[x], m[field]) for m in rows if field in m]
            if points:
                ax.plot(*zip(*points), marker="o", label=label)
        ax.set_xscale("log")
        ax.set_xticks([m[x] for m in rows])
        ax.set_xticklabels([str(m[x]) for m in rows])
        ax.set_ylim(bottom=0)
        ax.set(title=title, xlabel=xlabel, ylabel=ylabel)
        ax.grid(alpha=0.3)
        ax.legend()
        fig.tight_layout()
        fig.savefig(out / name, dpi=100)
        plt.close(fig)


def plot_start_times(measures, out):
    found = {m["scenario"]: m["samples_ms"] for m in measures
             if m.get("scenario") in dict(START_SCENARIOS) and "samples_ms" in m}
    labels = [(s, label) for s, label in START_SCENARIOS if s in found]
    if not labels:
        return
    fig, ax = plt.subplots(figsize=(7, 4))
    data = [found[s] for s, _ in labels]
    ax.boxplot(data, showfliers=False)
    for i, samples in enumerate(data, start=1):
        ax.scatter([i] * len(samples), samples, s=8, alpha=0.5)
    ax.set_xticks(range(1, len(labels) + 1))
    ax.set_xticklabels([label for _, label in labels])
    ax.set_ylim(bottom=0)
    ax.set(title="The daemon's start as a service, every run", ylabel="milliseconds")
    ax.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(out / "start_times.png", dpi=100)
    plt.close(fig)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    measures = read_measures(sys.argv[2:])
    plot_rates(measures, out)
    plot_start_times(measures, out)


if __name__ == "__main__":
    main()
