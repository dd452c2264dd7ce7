"""Figures, tables and pictures of tools/run-bench.

A benchmark's figure in one process is the best of its repetitions there
(the least disturbed by other work); a ratio is formed from two figures of
the same process and then summarised over the processes as median and
min-max. A ratio may instead pair the repetitions of one process by their
index (with interleaved repetitions: the same timing window), or compare the
worst and best figures over all processes. The tables and pictures are described in each folder's report.toml
(bench/README.md).
"""
import datetime
import os
import platform
import re
import statistics
import subprocess
from pathlib import Path

# name: (unit for headers, lower is better, value of one Google Benchmark run or None)
TIME_UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
METRICS = {
    "ns": ("ns", True, lambda b: b["real_time"] * TIME_UNITS[b.get("time_unit", "ns")]),
    "ns/item": ("ns", True, lambda b: 1e9 / b["items_per_second"] if b.get("items_per_second") else None),
    "GB/s": ("GB/s", False, lambda b: b["bytes_per_second"] / 1e9 if b.get("bytes_per_second") else None),
}

TABLE_KEYS = {"ours_repetition", "title", "metric", "keys", "rows", "labels", "ours", "columns", "ratios", "program", "source", "note"}
PLOT_KEYS = {"file", "title", "kind", "metric", "x", "match", "labels", "bounds", "overlay", "ylabel", "ylog", "program"}
FOLD_ROWS = 40
GOAL_RE = re.compile(r"^\s*(>=|<=)\s*([0-9.]+)\s*$")


def check_description(desc, path):
    """Stops with the file and the fault when a description is malformed."""
    def fail(msg):
        raise SystemExit(f"run-bench: {path}: {msg}")

    def known(entry, fields, what):
        unknown = set(entry) - fields
        if unknown:
            fail(f"{what} {entry.get('key') or entry.get('pattern') or ''}: unknown fields {sorted(unknown)}")

    for k in ("subsystem", "program"):
        if k not in desc:
            fail(f"no '{k}'")
    names = [p["name"] for p in desc["program"]]
    for t in desc.get("table", []):
        unknown = set(t) - TABLE_KEYS
        if unknown:
            fail(f"table '{t.get('title')}': unknown fields {sorted(unknown)}")
        if t.get("metric") not in METRICS:
            fail(f"table '{t.get('title')}': metric must be one of {sorted(METRICS)}")
        for row in t["rows"]:
            known(row, {"pattern", "set"}, "row")
            re.compile(row["pattern"])
        cols = {"ours"} | {c["key"] for c in t.get("columns", [])}
        for c in t.get("columns", []):
            known(c, {"key", "label", "name", "program", "repetition"}, "column")
            if c.get("repetition", "best") not in ("best", "worst"):
                fail(f"column '{c['key']}': repetition must be best or worst")
            if c.get("program", t.get("program", names[0])) not in names:
                fail(f"column '{c['key']}' names a program this folder does not describe")
        for r in t.get("ratios", []):
            known(r, {"num", "den", "label", "goal", "pairing"}, "ratio")
            if r["num"] not in cols or r["den"] not in cols:
                fail(f"table '{t['title']}': ratio {r['num']}/{r['den']} names an unknown column")
            if r.get("pairing", "process") not in ("process", "window", "overall"):
                fail(f"ratio {r['num']}/{r['den']}: pairing must be process, window or overall")
            for g in goals_of(r):
                if not GOAL_RE.match(g["goal"]):
                    fail(f"goal '{g['goal']}' is not '>= x' or '<= x'")
    for pl in desc.get("plot", []):
        unknown = set(pl) - PLOT_KEYS
        if unknown:
            fail(f"plot '{pl.get('file')}': unknown fields {sorted(unknown)}")
        for m in pl.get("match", []):
            known(m, {"pattern", "set"}, "plot pattern")
        for m in pl.get("overlay", []):
            known(m, {"pattern", "set", "when"}, "overlay")
        if pl.get("kind") not in ("lines", "bars"):
            fail(f"plot '{pl.get('file')}': kind must be lines or bars")
        if pl.get("metric") not in METRICS:
            fail(f"plot '{pl.get('file')}': metric must be one of {sorted(METRICS)}")


def goals_of(ratio):
    g = ratio.get("goal")
    if g is None:
        return []
    if isinstance(g, str):
        return [{"goal": g}]
    return g


# ---------------------------------------------------------------- collection

def collect(descs, runs):
    """figures[program][metric][benchmark] = per process (None where absent)
    the benchmark's repetitions in the order of their repetition index."""
    figures = {}
    for prog, docs in runs.items():
        per_metric = {}
        for r, doc in enumerate(docs):
            for b in sorted(doc.get("benchmarks", []), key=lambda b: b.get("repetition_index", 0)):
                if b.get("run_type") == "aggregate" or b.get("error_occurred"):
                    continue
                name = b.get("run_name") or b["name"]
                for m, (_, _, value) in METRICS.items():
                    try:
                        v = value(b)
                    except (KeyError, ZeroDivisionError):
                        v = None
                    if v is None:
                        continue
                    row = per_metric.setdefault(m, {}).setdefault(name, [None] * len(docs))
                    row[r] = (row[r] or []) + [v]
        figures[prog] = per_metric
    return figures


def rounded(x, digits=5):
    """x with every float cut to a few significant digits, far below the noise of any figure."""
    if isinstance(x, float):
        return float(f"{x:.{digits}g}")
    if isinstance(x, dict):
        return {k: rounded(v, digits) for k, v in x.items()}
    if isinstance(x, list):
        return [rounded(v, digits) for v in x]
    return x


def per_process(raw, metric, which="best"):
    """One figure per process from its repetitions: the best, or the worst."""
    lower = METRICS[metric][1]
    pick = min if (which == "best") == lower else max
    return [pick(reps) if reps else None for reps in (raw or [])]


def machine(build_dir):
    info = {"cores": os.cpu_count(), "kernel": f"{platform.system()} {platform.release()} {platform.machine()}"}
    try:
        text = Path("/proc/cpuinfo").read_text()
        def field(name):
            m = re.search(rf"^{name}\s*:\s*(.+)$", text, re.M)
            return m.group(1).strip() if m else "?"
        mhz = field("cpu MHz")
        mhz = f", {float(mhz):.0f} MHz" if mhz.replace(".", "", 1).isdigit() else ""
        info["cpu"] = (f"{field('model name')} ({field('vendor_id')} family {field('cpu family')} model "
                       f"{field('model')} stepping {field('stepping')}{mhz})")
        flags = set(re.search(r"^flags\s*:\s*(.+)$", text, re.M).group(1).split())
        wanted = ["sse2", "ssse3", "sse4_1", "sse4_2", "pclmulqdq", "popcnt", "f16c", "avx", "avx2", "fma",
                  "bmi1", "bmi2", "abm", "erms", "fsrm", "avx512f", "avx512bw", "avx512dq", "avx512vl"]
        info["features"] = [f for f in wanted if f in flags]
        info["lacks"] = [f for f in wanted if f not in flags]
    except (OSError, AttributeError):
        info.setdefault("cpu", "unknown")
    cache = {}
    try:
        for line in (Path(build_dir) / "CMakeCache.txt").read_text().splitlines():
            if ":" in line and "=" in line and not line.startswith(("#", "//")):
                k, v = line.split("=", 1)
                cache[k.split(":")[0]] = v
    except OSError:
        pass
    cxx = cache.get("CMAKE_CXX_COMPILER", "c++")
    try:
        info["compiler"] = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        info["compiler"] = cxx
    info["build_type"] = cache.get("CMAKE_BUILD_TYPE", "unknown")
    return info


def source(root):
    def git(*a):
        r = subprocess.run(["git", "-C", str(root), *a], capture_output=True, text=True)
        return r.stdout.strip() if r.returncode == 0 else ""
    dirty = git("status", "--porcelain", "--untracked-files=no")
    # A branch's commit may be rebased away later; the newest commit it shares
    # with main stays findable.
    base = git("merge-base", "HEAD", "main")
    head = git("rev-parse", "HEAD")
    return {
        "commit": git("rev-parse", "--short=12", "HEAD") or "unknown",
        "main_base": base[:12] if base and base != head else "",
        "subject": git("log", "-1", "--format=%s"),
        "dirty": bool(dirty),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    }


# ---------------------------------------------------------------- formatting

def fmt(v):
    if v is None:
        return "–"
    a = abs(v)
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def fmt_size(n):
    n = int(n)
    for shift, unit in ((30, "GiB"), (20, "MiB"), (10, "KiB")):
        if n >= 1 << shift and n % (1 << shift) == 0:
            return f"{n >> shift} {unit}"
    return f"{n} B"


def show_key(group, value, labels):
    if value in labels:
        return labels[value]
    if group == "size" and str(value).isdigit():
        return fmt_size(value)
    return str(value)


def median_of(values):
    vs = [v for v in values if v is not None]
    return statistics.median(vs) if vs else None


def spread(values):
    vs = [v for v in values if v is not None]
    if not vs:
        return None
    return statistics.median(vs), min(vs), max(vs)


# ---------------------------------------------------------------- tables

def row_matches(listing, rows):
    """(benchmark, groups) for every listed benchmark a row pattern matches, in listing order."""
    pats = [(re.compile(r["pattern"]), r.get("set", {})) for r in rows]
    for name in listing:
        for pat, fixed in pats:
            m = pat.search(name)
            if m:
                groups = {k: v for k, v in m.groupdict().items() if v is not None}
                yield name, {**fixed, **groups}
                break


def when_matches(when, keys):
    """A condition on a row's groups: a list of allowed values, one value, or a
    numeric comparison such as '>= 1048576'."""
    for k, v in when.items():
        have = keys.get(k)
        if isinstance(v, str) and GOAL_RE.match(v):
            op, bound = GOAL_RE.match(v).groups()
            try:
                x = float(have)
            except (TypeError, ValueError):
                return False
            if not (x >= float(bound) if op == ">=" else x <= float(bound)):
                return False
        elif str(have) not in ([v] if isinstance(v, str) else v):
            return False
    return True


def goal_for(ratio, keys):
    for g in goals_of(ratio):
        if when_matches(g.get("when", {}), keys):
            return g
    return None


def column_bench(col, name, keys):
    """The benchmark a column shows for a row, and the tag shown beside its figure."""
    if col["name"] is None:
        return name, ""
    if isinstance(col["name"], str):
        return col["name"].format_map(keys), ""
    for alt in col["name"]:
        if when_matches(alt.get("when", {}), keys):
            return alt["name"].format_map(keys), alt.get("tag", "")
    return None, ""


def judge(goal, s, pairing="process"):
    """'>= 6.00 met' for a goal and a ratio's (median, min, max)."""
    if goal is None:
        return "—", None
    op, bound = GOAL_RE.match(goal["goal"]).groups()
    bound = float(bound)
    worst = goal.get("on") == "worst"
    if s is None:
        return f"{op} {bound:g}", None
    v = (s[1] if op == ">=" else s[2]) if worst else s[0]
    met = v >= bound if op == ">=" else v <= bound
    sign = "≥" if op == ">=" else "≤"
    where = f" (worst {'window' if pairing == 'window' else 'process'})" if worst else ""
    return f"{sign} {bound:g}{where}: {'met' if met else '**not met**'}", met


def ratio_values(ratio, raw, values, metric, rep_of):
    """The values a ratio is summarised over.
    process: num / den of each process's figures;
    window:  num / den of each pair of repetitions with the same index in one process;
    overall: one value, num's figure over all processes' repetitions / den's."""
    num, den = ratio["num"], ratio["den"]
    pairing = ratio.get("pairing", "process")
    if pairing == "window":
        return [a / b for pa, pb in zip(raw[num] or [], raw[den] or []) if pa and pb
                for a, b in zip(pa, pb) if b]
    if pairing == "overall":
        def overall(k):
            flat = [v for reps in raw[k] or [] if reps for v in reps]
            return per_process([flat], metric, rep_of[k])[0] if flat else None
        a, b = overall(num), overall(den)
        return [a / b] if a is not None and b else []
    return [a / b for a, b in zip(values[num], values[den]) if a is not None and b]


def build_table(desc, table, data):
    """The rows of one table: key cells, figure cells, and per ratio its spread and goal."""
    programs = [p["name"] for p in desc["program"]]
    prog = table.get("program", programs[0])
    metric = table["metric"]
    figs = data["figures"]
    labels = table.get("labels", {})
    cols = [{"key": "ours", "label": table.get("ours", "libkzo"), "name": None, "program": prog,
             "repetition": table.get("ours_repetition", "best")}]
    cols += [{**c, "program": c.get("program", prog)} for c in table.get("columns", [])]
    label_of = {c["key"]: c["label"] for c in cols}
    rep_of = {c["key"]: c.get("repetition", "best") for c in cols}
    rows = []
    for name, keys in row_matches(data["listing"].get(prog, []), table["rows"]):
        raw, values, tags = {}, {}, {}
        for c in cols:
            bench, tags[c["key"]] = column_bench(c, name, {**keys, "bench": name})
            raw[c["key"]] = figs.get(c["program"], {}).get(metric, {}).get(bench)
            values[c["key"]] = per_process(raw[c["key"]], metric, c.get("repetition", "best"))
        if all(v is None for v in values["ours"]):
            continue
        ratios = []
        for r in table.get("ratios", []):
            s = spread(ratio_values(r, raw, values, metric, rep_of))
            text, met = judge(goal_for(r, keys), s, r.get("pairing", "process"))
            ratios.append({"spread": s, "goal": text, "met": met})
        rows.append({"keys": keys, "values": values, "tags": tags, "ratios": ratios})
    ratio_labels = [r.get("label", f"{label_of[r['num']]}/{label_of[r['den']]}") for r in table.get("ratios", [])]
    return {"cols": cols, "rows": rows, "ratio_labels": ratio_labels, "labels": labels,
            "pairings": [r.get("pairing", "process") for r in table.get("ratios", [])],
            "unit": METRICS[metric][0]}


def table_markdown(table, built):
    keys = table.get("keys", [])
    head = [k for k in keys]
    head += [f"{c['label']} {built['unit']}" for c in built["cols"]]
    over = {"process": "", "window": " over windows", "overall": " over all processes"}
    for lab, pairing in zip(built["ratio_labels"], built["pairings"]):
        head += [f"{lab} median (min–max){over[pairing]}" if pairing != "overall" else f"{lab}{over[pairing]}",
                 "goal"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for row in built["rows"]:
        cells = [show_key(k, row["keys"].get(k, ""), built["labels"]) for k in keys]
        for c in built["cols"]:
            v = median_of(row["values"][c["key"]] or [])
            tag = row["tags"][c["key"]]
            cells.append(f"{tag} {fmt(v)}" if tag and v is not None else fmt(v))
        for r in row["ratios"]:
            s = r["spread"]
            if s is None:
                cells.append("–")
            elif s[1] == s[2]:
                cells.append(f"{s[0]:.2f}")
            else:
                cells.append(f"{s[0]:.2f} ({s[1]:.2f}–{s[2]:.2f})")
            cells.append(r["goal"])
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def summary_rows(desc, table, built):
    """One summary line per ratio of a table: the row medians' median and range, goals met."""
    out = []
    for i, lab in enumerate(built["ratio_labels"]):
        meds = [row["ratios"][i]["spread"][0] for row in built["rows"] if row["ratios"][i]["spread"]]
        judged = [row["ratios"][i]["met"] for row in built["rows"] if row["ratios"][i]["met"] is not None]
        if not meds:
            continue
        rng = f"{statistics.median(meds):.2f}" + (f" ({min(meds):.2f}–{max(meds):.2f})" if len(meds) > 1 else "")
        goal = f"{sum(judged)} of {len(judged)}" if judged else "—"
        out.append(f"| {desc['subsystem']} | {table['title']} | {lab} | {len(meds)} | {rng} | {goal} |")
    return out


# ---------------------------------------------------------------- pictures

def plot_points(desc, plot, data):
    """{file: {panel: {series: [(x, median, lo, hi)]}}} and the group values of each file."""
    metric = plot["metric"]
    programs = [plot["program"]] if "program" in plot else [p["name"] for p in desc["program"]]
    files, file_keys = {}, {}
    order = {"file": [], "panel": [], "series": [], "category": []}

    def note(kind, v):
        if v not in order[kind]:
            order[kind].append(v)

    def add(name, prog, groups, fname):
        vals = per_process(data["figures"].get(prog, {}).get(metric, {}).get(name), metric)
        s = spread(vals)
        if s is None:
            return
        x = groups.get(plot.get("x", "category"), groups.get("category", name))
        panel = groups.get("panel", "")
        series = groups.get("series", "")
        note("panel", panel)
        note("series", series)
        if plot["kind"] == "bars":
            note("category", x)
        files.setdefault(fname, {}).setdefault(panel, {}).setdefault(series, []).append((x, *s))

    # The file template's fields come from the main patterns; overlays
    # (bounds measured once) are drawn into every file whose fields they allow.
    for prog in programs:
        for name, groups in row_matches(data["listing"].get(prog, []), plot["match"]):
            fname = plot["file"].format_map(groups)
            note("file", fname)
            file_keys.setdefault(fname, groups)
            add(name, prog, groups, fname)
    for ov in plot.get("overlay", []):
        when = ov.get("when", {})
        for prog in programs:
            for name, groups in row_matches(data["listing"].get(prog, []), [ov]):
                for fname, fk in file_keys.items():
                    if when_matches(when, fk):
                        for panel in list(files.get(fname, {"": None})) if "panel" not in groups else [groups["panel"]]:
                            add(name, prog, {**groups, "panel": panel}, fname)
    return files, file_keys, order


def draw(out_dir, desc, plot, data):
    """Draws one plot description; returns [(file, title)] of the pictures written."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator

    files, file_keys, order = plot_points(desc, plot, data)
    labels = plot.get("labels", {})
    bounds = set(plot.get("bounds", []))
    unit = METRICS[plot["metric"]][0]
    ylabel = plot.get("ylabel", {"GB/s": "GB/s", "ns": "ns per call"}.get(unit, unit))
    # One colour per series across all panels and files of the plot.
    cycle = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    colour = {s: cycle[i % len(cycle)] for i, s in enumerate(order["series"])}
    written = []
    for fname in order["file"]:
        panels = [p for p in order["panel"] if p in files[fname]]
        fig, axes = plt.subplots(1, len(panels), figsize=(5.2 * len(panels) + 0.8, 4.2), squeeze=False)
        for ax, panel in zip(axes[0], panels):
            series = [s for s in order["series"] if s in files[fname][panel]]
            if plot["kind"] == "lines":
                for s in series:
                    pts = sorted(files[fname][panel][s], key=lambda p: float(p[0]))
                    xs = [float(p[0]) for p in pts]
                    style = dict(linestyle="--", linewidth=1.2) if s in bounds else \
                        dict(marker="o", markersize=3, linewidth=1.6)
                    ax.plot(xs, [p[1] for p in pts], label=labels.get(s, s), color=colour[s], **style)
                    ax.fill_between(xs, [p[2] for p in pts], [p[3] for p in pts], color=colour[s], alpha=0.15,
                                    linewidth=0)
                ax.set_xscale("log", base=2)
                xs_all = sorted({float(p[0]) for s in series for p in files[fname][panel][s]})
                ax.xaxis.set_major_locator(FixedLocator(xs_all))
                ax.xaxis.set_minor_locator(NullLocator())
                if plot.get("x") == "size":
                    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: fmt_size(v).replace(" ", "")))
                    ax.tick_params(axis="x", labelrotation=60, labelsize=7)
                else:
                    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
                ax.set_xlabel(labels.get(plot.get("x"), plot.get("x", "")))
            else:
                cats = [c for c in order["category"] if any(p[0] == c for s in series for p in files[fname][panel][s])]
                width = 0.8 / max(1, len(series))
                for i, s in enumerate(series):
                    pts = {p[0]: p for p in files[fname][panel][s]}
                    xs = [j + (i - (len(series) - 1) / 2) * width for j, c in enumerate(cats) if c in pts]
                    ys = [pts[c][1] for c in cats if c in pts]
                    err = [[pts[c][1] - pts[c][2] for c in cats if c in pts],
                           [pts[c][3] - pts[c][1] for c in cats if c in pts]]
                    ax.bar(xs, ys, width, yerr=err, capsize=2, label=labels.get(s, s), color=colour[s])
                ax.set_xticks(range(len(cats)))
                ax.set_xticklabels([labels.get(c, c) for c in cats], rotation=35, ha="right", fontsize=8)
            if plot.get("ylog"):
                ax.set_yscale("log")
            ax.set_ylabel(ylabel)
            ax.set_title(labels.get(panel, panel), fontsize=10)
            ax.grid(True, alpha=0.3)
            ax.legend(fontsize=7)
        title = plot.get("title", "").format_map(file_keys.get(fname, {}))
        fig.suptitle(title)
        fig.tight_layout()
        fig.savefig(out_dir / fname, dpi=90)
        plt.close(fig)
        written.append((fname, title))
    return written


# ---------------------------------------------------------------- the report

def caches(cs):
    """'L1d 32 KiB, L2 512 KiB, L3 16 MiB shared by 15' from Google Benchmark's context."""
    out = []
    for c in cs:
        if c.get("type") == "Instruction":
            continue
        name = f"L{c['level']}" + ("d" if c.get("type") == "Data" else "")
        shared = f" shared by {c['num_sharing']}" if c.get("num_sharing", 1) > 1 else ""
        out.append(f"{name} {fmt_size(c['size'])}{shared}")
    return ", ".join(out)


def header(data, undescribed):
    m, src, load, st = data["machine"], data["source"], data["load"], data["settings"]
    other = max(0.0, load["busy_cores"] - load["own_cores"])
    lines = ["# Benchmark report", ""]
    noisy = other >= 1.0 or load["loadavg_start"] >= 2.0
    lines.append(
        f"**Load:** load average {load['loadavg_start']:.1f} at the start; during the run "
        f"{load['busy_cores']:.1f} of {load['cores']} processors were busy on average, "
        f"{load['own_cores']:.1f} of them this run's" +
        (" — other work was running, so the figures are noisy." if noisy else " — the machine was otherwise idle."))
    lines += ["",
              f"- Processor: {m.get('cpu')}, {m['cores']} processors",
              f"- Features: {' '.join(m.get('features', []))}" +
              (f" (not present: {' '.join(m['lacks'])})" if m.get("lacks") else ""),
              *([f"- Caches: {caches(m['caches'])}"] if m.get("caches") else []),
              f"- Kernel: {m['kernel']}",
              f"- Compiler: {m['compiler']}, build type {m['build_type']}",
              f"- Commit: {src['commit']} {src['subject']}" + (" (with uncommitted changes)" if src["dirty"] else "") +
              (f"; on top of main at {src['main_base']}" if src.get("main_base") else ""),
              f"- Date: {src['date']}; {load['seconds']:.0f} s",
              f"- Settings: {st['processes']} fresh process{'es' if st['processes'] > 1 else ''} per program" +
              (", quick" if st["quick"] else "") +
              (f", filter `{st['filter']}`" if st.get("filter") else "") +
              (f", only {', '.join(st['only'])}" if st.get("only") else ""),
              ""]
    lines += ["Each figure is the median over the processes of a benchmark's best repetition in one process. "
              "A ratio is formed from two figures of the same process and given as the median and the "
              "min–max over the processes; a goal is judged on the median unless it says otherwise.", ""]
    if undescribed:
        lines += [f"Benchmark folders without a report.toml, not run: {', '.join(undescribed)}.", ""]
    return lines


def write_report(out_dir, descs, data, undescribed):
    out_dir.mkdir(parents=True, exist_ok=True)
    body, summary = [], []
    for desc in descs:
        body += [f"## {desc['subsystem']}", ""]
        progs = ", ".join(f"`{p['name']}`" for p in desc["program"])
        body += [f"Programs: {progs} (`bench/{desc['folder']}/`). " + " ".join(desc.get("about", "").split()), ""]
        for table in desc.get("table", []):
            built = build_table(desc, table, data)
            if not built["rows"]:
                continue
            body += [f"### {table['title']}", ""]
            # Long tables fold away behind their title; the pictures show their curves.
            if len(built["rows"]) > FOLD_ROWS:
                body += [f"<details><summary>{len(built['rows'])} rows</summary>", "",
                         table_markdown(table, built), "", "</details>", ""]
            else:
                body += [table_markdown(table, built), ""]
            if table.get("note"):
                body += [" ".join(table["note"].split()), ""]
            if table.get("source"):
                body += [f"Goals: {table['source']}.", ""]
            summary += summary_rows(desc, table, built)
        for plot in desc.get("plot", []):
            for fname, title in draw(out_dir, desc, plot, data):
                body += [f"![{title}]({fname})", ""]
    lines = header(data, undescribed)
    lines += ["## Summary", "",
              "One line per comparison: how many rows it has, the median of the rows' median ratios with the "
              "lowest and highest row, and how many rows meet their goal.", "",
              "| subsystem | table | ratio | rows | median (lowest–highest row) | goal met |",
              "|---|---|---|---|---|---|", *summary, ""]
    (out_dir / "REPORT.md").write_text("\n".join(lines + body))
