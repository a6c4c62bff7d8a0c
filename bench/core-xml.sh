#!/usr/bin/env bash
# core-xml: the text XML reader against expat (streaming) and pugixml (DOM) on a 1 MB and a
# 50 MB document (MB/s and extra peak memory), the binary reader on the same trees, and URI
# parsing against libcurl's curl_url_set on 10,000 URLs. Pinned to one core. The tokenizer and
# the binary reader's events alone (no tree) show what each form costs to decode; the rest of a
# read is the tree both build. For the large document, also the least memory the tree's types
# allow and the kernel's time for that much fresh memory: the part of the read no reader of these
# types can avoid.
set -euo pipefail
bin="$PROJ_BUILD/bench/core_xml/bench_core_xml"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$PROJ_ROOT/bench/core_xml/gen_doc.py" "$work/doc-1mb.xml" 1000000
python3 "$PROJ_ROOT/bench/core_xml/gen_doc.py" "$work/doc-50mb.xml" 50000000
# The binary form of each document's tree, written once, so that the binary reads load their
# input as the text reads do.
for doc in doc-1mb.xml doc-50mb.xml; do "$bin" --binary "$work/$doc" "$work/$doc.bxml"; done
# The readers of each document in turns of one read each, in a process of their own. The large
# tree is mostly fresh memory, and on this virtual machine memory freed more than a second or so
# before goes back to the host: faulting in 222 MB of it took 250-900 ms, the same memory freed
# just before 10-15 ms. Runs of one reader a second at a time each met their own share of such
# memory (after a run of expat or of the tokenizer, which take none, or at a process's first
# read), so that the binary row read 0.28 to 0.82 of the text reader from run to run and ours
# 0.29 to 1.05 of expat on the large document; reads in turns meet the same conditions. Each
# figure is the least time of its reads, the one the rest of the shared machine disturbed least
# (see Paired).
for doc in doc-1mb.xml doc-50mb.xml; do
  secs=8
  [ "$doc" = doc-50mb.xml ] && secs=15
  taskset -c 2 "$bin" --paired "$work/$doc" "$work/$doc.bxml" "$secs" | sed "s/^/$doc /"
done >"$work/paired.txt"
# The large document again with a heap that keeps what a tree frees: by default the heap gives the
# freed texts of each tree back to the system, and the next read faults them in anew (about
# 14,000 pages per read of ours, 37,000 of pugixml's), which a program that reads such documents
# over and over can spare itself with a higher trim threshold.
GLIBC_TUNABLES=glibc.malloc.trim_threshold=1073741824 taskset -c 2 "$bin" --paired "$work/doc-50mb.xml" \
  "$work/doc-50mb.xml.bxml" 15 | sed "s/^/kept /" >"$work/kept.txt"
# The URI rows in a process of their own: after the large documents the heap is in a state that
# speeds one side's small allocations and not the other's. Both parsers in turns, a pass over the
# URLs each, and the median pass of each: this core's speed for both now and then halves for
# seconds, and three runs of a second of each, interleaved at random, met such spells apart (the
# ratio read from 0.68 to 1.57 where it was 0.93); in turns, eleven runs read 0.91 to 1.03.
taskset -c 2 "$bin" --uri-paired 10 >"$work/uri.txt"
for doc in doc-1mb.xml doc-50mb.xml; do
  for who in ours expat pugixml; do
    echo "$doc $who $(taskset -c 2 "$bin" --peak "$who" "$work/$doc")"
  done
done >"$work/peak.txt"
# The least memory the tree's types allow for the large document, and what the kernel alone takes
# to hand out and take back that much fresh memory.
taskset -c 2 "$bin" --floor "$work/doc-50mb.xml" >"$work/floor.txt"
ours_peak=$(awk '$1 == "doc-50mb.xml" && $2 == "ours" {print $3}' "$work/peak.txt")
taskset -c 2 "$bin" --touch "$ours_peak" >"$work/touch.txt"
python3 - "$work/paired.txt" "$work/peak.txt" "$work/floor.txt" "$work/touch.txt" "$work/uri.txt" \
  "$work/kept.txt" <<'PY'
import sys
uri_rate = {}
for line in open(sys.argv[5]):
    who, median_ms, least_ms, n = line.split()
    uri_rate[who] = int(n) / float(median_ms) * 1e3
read_ms, size, faults = {}, {}, {}
for line in open(sys.argv[1]).readlines() + open(sys.argv[6]).readlines():
    doc, who, ms, n_faults, n = line.split()
    read_ms[(doc, who)] = float(ms)
    size[(doc, who)] = int(n)
    faults[(doc, who)] = int(n_faults)
peak = {}
kept = {}
for line in open(sys.argv[2]):
    doc, who, kib, held = line.split()
    peak[(doc, who)] = int(kib)
    kept[(doc, who)] = int(held)
def mbs(doc, who):
    return size[(doc, who)] / read_ms[(doc, who)] / 1e3
def row(what, ours, peer, ratio):
    print(f"{what}\t{ours}\t{peer}\t{ratio}")
for doc in ("doc-1mb.xml", "doc-50mb.xml"):
    ours = mbs(doc, "text")
    for peer in ("expat", "pugixml"):
        p = mbs(doc, peer)
        goal = " (goal >= 1.0)" if peer == "expat" else ""
        row(f"text MB/s {doc} vs {peer}{goal}", f"{ours:.0f}", f"{p:.0f}", f"{ours / p:.2f}")
    for peer in ("expat", "pugixml"):
        o, p = peak[(doc, "ours")], peak[(doc, peer)]
        goal = "; goal >= 1.0" if peer == "pugixml" and doc == "doc-50mb.xml" else ""
        row(f"extra peak KiB {doc} vs {peer} (ratio peer/ours, higher is better{goal})", f"{o}",
            f"{p}", f"{max(p, 1) / max(o, 1):.3f}")
    t, p = mbs(doc, "tokens"), mbs(doc, "expat")
    row(f"tokenizer alone (no tree) MB/s {doc} vs expat", f"{t:.0f}", f"{p:.0f}", f"{t / p:.2f}")
    # Each form's MB/s of its own input.
    b = mbs(doc, "binary")
    row(f"binary MB/s {doc} vs our text reader (same tree)", f"{b:.0f}", f"{ours:.0f}", f"{b / ours:.2f}")
    ms = {who: read_ms[(doc, who)] for who in ("text", "tokens", "binary", "events")}
    # The binary form is about 57% of the text's bytes: equal MB/s would take the binary read 57%
    # of the text read's time for the same tree.
    row(f"ms {doc}: binary read vs text read of the same tree (ratio text/binary)", f"{ms['binary']:.2f}",
        f"{ms['text']:.2f}", f"{ms['text'] / ms['binary']:.2f}")
    # Both readers build the same tree: what each read costs beyond its decoding alone is the
    # tree's building and ending, which the tree's types fix. The binary read's floor is that
    # cost, as the text read pays it, plus the binary decoding alone.
    row(f"ms {doc}: binary decoding alone (no tree) vs the text tokenizer alone (ratio tokenizer/binary)",
        f"{ms['events']:.2f}", f"{ms['tokens']:.2f}", f"{ms['tokens'] / ms['events']:.2f}")
    tree_binary = ms["binary"] - ms["events"]
    tree_text = ms["text"] - ms["tokens"]
    row(f"ms {doc}: the tree's building and ending, binary read vs text read (each less its decoding alone)",
        f"{tree_binary:.2f}", f"{tree_text:.2f}", f"{tree_text / tree_binary:.2f}")
    floor = tree_text + ms["events"]
    row(f"ms {doc}: binary read vs its floor, the text read's tree plus the binary decoding alone (ratio floor/ours)",
        f"{ms['binary']:.2f}", f"{floor:.2f}", f"{floor / ms['binary']:.2f}")
ours, p = mbs("kept", "text"), mbs("kept", "expat")
row(f"text MB/s doc-50mb.xml vs expat, the heap keeping what each tree frees (page faults per read: ours "
    f"{faults[('kept', 'text')]}, by default {faults[('doc-50mb.xml', 'text')]})", f"{ours:.0f}", f"{p:.0f}",
    f"{ours / p:.2f}")
ms = {who: read_ms[("kept", who)] for who in ("text", "binary")}
row("ms doc-50mb.xml, the heap keeping what each tree frees: binary read vs text read of the same tree (ratio text/binary)",
    f"{ms['binary']:.2f}", f"{ms['text']:.2f}", f"{ms['text'] / ms['binary']:.2f}")
floor_kib, breakdown = open(sys.argv[3]).read().strip().split(" ", 1)
o = peak[("doc-50mb.xml", "ours")]
row(f"extra peak KiB doc-50mb.xml vs the least the tree's types allow (ratio floor/ours; {breakdown})", f"{o}",
    floor_kib, f"{int(floor_kib) / max(o, 1):.3f}")
o, p = kept[("doc-50mb.xml", "ours")], kept[("doc-50mb.xml", "pugixml")]
row("KiB still held once the doc-50mb.xml read and its tree are gone vs pugixml (ours keeps up to 8 MiB of blocks)",
    f"{o}", f"{p}", f"{max(p, 1) / max(o, 1):.3f}")
touch_ms = float(open(sys.argv[4]).read())
ours_ms = read_ms[("doc-50mb.xml", "text")]
expat_ms = read_ms[("doc-50mb.xml", "expat")]
row("ms doc-50mb.xml: the kernel's mapping in and freeing of our peak in fresh memory vs our read (share)",
    f"{touch_ms:.0f}", f"{ours_ms:.0f}", f"{touch_ms / ours_ms:.2f}")
row("ms doc-50mb.xml: the same kernel time vs expat's whole read (share)", f"{touch_ms:.0f}", f"{expat_ms:.0f}",
    f"{touch_ms / expat_ms:.2f}")
o, p = uri_rate["ours"], uri_rate["curl"]
row("ParseUri/s on 10000 URLs vs curl_url_set (goal >= 0.5)", f"{o:.0f}", f"{p:.0f}", f"{o / p:.2f}")
PY
