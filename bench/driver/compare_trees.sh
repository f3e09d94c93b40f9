#!/usr/bin/env bash
# The stream engine and chip pass benchmarks of two release builds, taken in turn on one core:
# three rounds, each running every benchmark program of the old build and then of the new one
# (three repetitions each, their median kept), so that both see the same load. Prints each
# benchmark's three medians per build, the median of those and the ratio new / old: x real time,
# and where a benchmark gives them the packing's ns a URB, the engine's ns a sample and its speed
# over the plain loop's and the AVX2 loop's ("-" for a build without them).
#   bench/driver/compare_trees.sh OLD_BUILD_DIR [NEW_BUILD_DIR] [CPU]
set -euo pipefail
cd "$(dirname "$0")/../.."
old=${1:?usage: $0 OLD_BUILD_DIR [NEW_BUILD_DIR] [CPU]}
new=${2:-build/release}
cpu=${3:-6}
opts=(--benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_min_time=0.3)
run() {  # build label
  local dir=$1/bench/driver
  {
    taskset -c "$cpu" "$dir/bench_stream_engine" "${opts[@]}" \
      --benchmark_filter='BM_EngineBlockPath/channels:[1-8]/bits:(16|24|32)/rate:48000'
    taskset -c "$cpu" "$dir/bench_chip_render_pass" "${opts[@]}"
    taskset -c "$cpu" "$dir/bench_chip352q_effect" "${opts[@]}"
  } 2>/dev/null | awk -v label="$2" '/_median/ {
    sub(/_median$/, "", $1)
    for (i = 2; i <= NF; ++i)
      if ($i ~ /^(x_realtime|pack_ns|engine_vs_plain_loop|engine_vs_avx2_loop|ns_per_sample)=/) {
        split($i, counter, "=")
        print label, (counter[1] == "x_realtime" ? $1 : $1 "@" counter[1]), counter[2]
      }
  }'
}
for round in 1 2 3; do
  echo "round $round at $(date -u +%H:%M:%S) UTC, load $(cut -d' ' -f1 /proc/loadavg)" >&2
  run "$old" old
  run "$new" new
done | awk '
  function value(text) {  # 4.6k/s
    sub(/\/s$/, "", text)
    return text ~ /k$/ ? substr(text, 1, length(text) - 1) * 1000 : text + 0
  }
  function median(a, b, c) { return a > b ? (b > c ? b : (a > c ? c : a)) : (a > c ? a : (b > c ? c : b)) }
  {
    key = $2; if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    runs[$1, key, ++count[$1, key]] = value($3)
  }
  END {
    for (i = 1; i <= n; ++i) {
      k = order[i]
      o = median(runs["old", k, 1], runs["old", k, 2], runs["old", k, 3])
      w = median(runs["new", k, 1], runs["new", k, 2], runs["new", k, 3])
      printf "%-50s old %6.4g %6.4g %6.4g median %6.4g | new %6.4g %6.4g %6.4g median %6.4g | x %s\n", k,
             runs["old", k, 1], runs["old", k, 2], runs["old", k, 3], o,
             runs["new", k, 1], runs["new", k, 2], runs["new", k, 3], w, (o > 0 ? sprintf("%.2f", w / o) : "-")
    }
  }'
