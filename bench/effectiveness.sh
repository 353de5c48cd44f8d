#!/usr/bin/env bash
# How much of src/ libFuzzer reaches from an empty corpus in a fixed time, with
# the dictionary fuzz/zevfuzz.dict and without it, against the line coverage of
# the seed corpus (the ceiling: it reaches every line that an input can).
#
# Usage: bench/effectiveness.sh [--seconds N] [--trials N] [--interval N]
#                               [--jobs 1|2] [--out DIR]
#   --seconds   fuzzing time of each trial (default 60)
#   --trials    trials per configuration (default 3)
#   --interval  seconds between two coverage samples of a trial (default 10)
#   --jobs      trials fuzzing at once, at most 2 (default 2)
#   --out       results directory (default build/effectiveness/results-<time>);
#               inside the tree only under build/
#
# Builds, in build/effectiveness/:
#   fuzz/      the fuzz target as the fuzz preset makes it (ASan, UBSan,
#              libFuzzer): the one that fuzzes
#   coverage/  the fuzz target with clang's source-based coverage, made by
#              scripts/coverage.sh, which also measures the seed corpus
# Each trial fuzzes in a fresh scratch layout (fuzz/layout.sh) under
# fuzz/confine.sh, starting from an empty corpus, with -seed set to the trial's
# number (the same for both configurations). Every --interval seconds the
# corpus is snapshotted (hard links: a file that libFuzzer later replaces
# stays in the snapshot), and at the end the last corpus too. Each snapshot is
# then replayed once through the coverage build, in a fresh layout, and
# measured with llvm-profdata and llvm-cov (scripts/coverage-lines.sh).
#
# Writes to the results directory:
#   coverage.csv     one row per sample: configuration, trial, seconds,
#                    inputs, and covered/total lines of src/ whole, without
#                    the allocation and random-device failure paths, and
#                    without every path no input can reach
#                    (scripts/coverage-exclusions.txt); a row "seeds" for the
#                    seed corpus
#   trials.csv       per trial: exit status, executions, executions per
#                    second, corpus size, crash artifacts
#   coverage.png     line coverage of src/ over time: each trial, the median
#                    per configuration, the seed corpus' ceiling (gnuplot)
#   summary.txt      the figures printed at the end
#   seeds.txt        scripts/coverage.sh's report of the seed corpus
# Needs gnuplot-nox for the plot; scripts/deps.sh installs it (as root or with
# sudo), or says: apt-get install gnuplot-nox.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

usage() {
  echo "usage: $0 [--seconds N] [--trials N] [--interval N] [--jobs 1|2] [--out DIR]" >&2
  exit 2
}

seconds=60
trials=3
interval=10
jobs=2
out=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
  --seconds) seconds="$2" ;;
  --trials) trials="$2" ;;
  --interval) interval="$2" ;;
  --jobs) jobs="$2" ;;
  --out) out="$2" ;;
  *) usage ;;
  esac
  shift 2
done
for number in "$seconds" "$trials" "$interval" "$jobs"; do
  [[ "$number" =~ ^[1-9][0-9]*$ ]] || usage
done
if [ "$jobs" -gt 2 ]; then
  echo "zev: at most 2 trials fuzz at once" >&2
  exit 2
fi

builds="$root/build/effectiveness"
out="${out:-$builds/results-$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$out"
out="$(cd "$out" && pwd -P)"
case "$out/" in
"$root/build/"*) ;;
"$root/"*)
  echo "zev: results go under build/ or outside the tree, not in $out" >&2
  exit 2
  ;;
esac

llvm="$(clang++ -dumpversion 2>/dev/null | cut -d. -f1 || true)"
llvm="${llvm:-14}"
scripts/deps.sh "llvm-$llvm" gnuplot-nox
scripts/deps.sh bubblewrap 2>/dev/null || true
profdata="llvm-profdata-$llvm"
cov="llvm-cov-$llvm"

# The coverage figures map lines of the coverage build to the text of src/ and
# of the table's regions: a copy of src/ taken before the builds, and taken
# again if src/ changed while they ran, keeps the two together.
echo "zev: building the fuzz target and the coverage build in $builds" >&2
sources="$builds/src-built"
for ((tries = 0; ; tries++)); do
  rm -rf -- "$sources"
  cp -r src "$sources"
  cmake --preset fuzz -B "$builds/fuzz" >/dev/null
  cmake --build "$builds/fuzz" --target zevfuzz -j4 >/dev/null
  # The ceiling, and the coverage build that measures every sample.
  ZEV_COVERAGE_DIR="$builds/coverage" scripts/coverage.sh fuzz/corpus >"$out/seeds.txt"
  diff -r -q src "$sources" >/dev/null && break
  if [ "$tries" -ge 2 ]; then
    echo "zev: src/ keeps changing during the builds; measure when it is still" >&2
    exit 1
  fi
done
fuzzer="$builds/fuzz/zevfuzz"
measurer="$builds/coverage/zevfuzz"
read -r -a ceiling < <(scripts/coverage-lines.sh --terse --src "$sources" \
  "$builds/coverage/zevfuzz.lcov")
seed_count="$(find fuzz/corpus -type f | wc -l)"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/zev-effectiveness.XXXXXX")"
running=()
cleanup() {
  for pid in ${running[@]+"${running[@]}"}; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf -- "$scratch"
}
trap cleanup EXIT

# Hard-links the files of CORPUS into the new directory SNAPSHOT. libFuzzer
# replaces an input by a smaller one by deleting it and then writing the new
# one, so a copy can meet a file that has just gone: it is taken again, and
# after five such tries the files that are there are kept.
snapshot() {
  local corpus="$1" snap="$2" tries
  for ((tries = 0; tries < 5; tries++)); do
    cp -al "$corpus" "$snap" 2>/dev/null && return 0
    rm -rf -- "$snap"
    sleep 0.01
  done
  cp -al "$corpus" "$snap" 2>/dev/null || true
  echo "zev: $snap misses inputs that libFuzzer replaced while it was taken" >&2
}

# One trial: CONFIG (dict or nodict) and NUMBER. Snapshots land in
# $scratch/CONFIG-NUMBER/snapshots/SECONDS.
run_trial() {
  local config="$1" number="$2"
  local dir="$scratch/$config-$number"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/snapshots"
  fuzz/layout.sh "$dir/work"
  local flags=(-max_total_time="$seconds" -seed="$number" -max_len=4096 -close_fd_mask=3
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
  [ "$config" = dict ] && flags+=(-dict="$root/fuzz/zevfuzz.dict")

  local start
  start="$(date +%s%N)"
  fuzz/confine.sh "$dir/work" --rw "$dir/corpus" --rw "$dir/artifacts" -- \
    "$fuzzer" "${flags[@]}" "$dir/corpus" >"$dir/fuzz.log" 2>&1 &
  local pid=$!
  local t now
  for ((t = interval; t < seconds; t += interval)); do
    while now="$(date +%s%N)" && [ $(((now - start) / 1000000)) -lt $((t * 1000)) ] &&
      kill -0 "$pid" 2>/dev/null; do
      sleep 0.05
    done
    kill -0 "$pid" 2>/dev/null || break
    snapshot "$dir/corpus" "$dir/snapshots/$t"
  done
  local status=0
  wait "$pid" || status=$?
  now="$(date +%s%N)"
  # A trial that stopped early (a crash) is sampled at the time it stopped.
  local elapsed=$(((now - start) / 1000000000))
  [ "$elapsed" -ge "$seconds" ] && elapsed="$seconds"
  [ -e "$dir/snapshots/$elapsed" ] || snapshot "$dir/corpus" "$dir/snapshots/$elapsed"
  echo "$status" >"$dir/status"
}

# Replays the inputs of DIR once through the coverage build in a fresh layout;
# prints the six numbers of scripts/coverage-lines.sh --terse.
measure() {
  local inputs_dir="$1"
  local m
  m="$(mktemp -d "$scratch/measure.XXXXXX")"
  fuzz/layout.sh "$m/work"
  mkdir "$m/profiles"
  local inputs=()
  mapfile -d '' inputs < <(find "$inputs_dir" -type f -print0 | sort -z)
  if [ ${#inputs[@]} -eq 0 ]; then
    inputs_dir="$m/inputs"
    mkdir "$inputs_dir"
    : >"$inputs_dir/empty" # libFuzzer's first input, when the corpus holds none
    inputs=("$inputs_dir/empty")
  fi
  # The inputs are bound into the confinement: its /tmp is a private one.
  if ! printf '%s\0' "${inputs[@]}" |
    LLVM_PROFILE_FILE="$m/profiles/zevfuzz-%p.profraw" \
      xargs -0 -n 256 fuzz/confine.sh "$m/work" --rw "$m/profiles" --rw "$inputs_dir" -- "$measurer" \
      >/dev/null 2>"$m/replay.log"; then
    echo "zev: an input of $inputs_dir failed in the coverage build; its batch is not counted:" >&2
    grep -v -e '^Running: ' -e '^Executed ' "$m/replay.log" | tail -n 5 >&2
  fi
  "$profdata" merge -sparse "$m"/profiles/*.profraw -o "$m/zevfuzz.profdata"
  "$cov" export "$measurer" -instr-profile="$m/zevfuzz.profdata" -format=lcov "$root/src" \
    >"$m/zevfuzz.lcov"
  scripts/coverage-lines.sh --terse --src "$sources" "$m/zevfuzz.lcov"
  rm -rf -- "$m"
}

echo "zev: $trials trials of $seconds s per configuration from an empty corpus," \
  "$jobs at a time, sampled every $interval s; scratch in $scratch" >&2
queue=()
for ((n = 1; n <= trials; n++)); do
  queue+=("dict $n" "nodict $n")
done
for entry in "${queue[@]}"; do
  # shellcheck disable=SC2086 # two words: configuration and number
  run_trial $entry &
  running+=($!)
  if [ ${#running[@]} -ge "$jobs" ]; then
    wait -n || true
    alive=()
    for pid in "${running[@]}"; do
      kill -0 "$pid" 2>/dev/null && alive+=("$pid")
    done
    running=(${alive[@]+"${alive[@]}"})
  fi
done
wait || true
running=()

echo "zev: measuring the snapshots" >&2
csv="$out/coverage.csv"
echo "config,trial,seconds,inputs,src_covered,src_total,goal_covered,goal_total,reach_covered,reach_total" >"$csv"
echo "seeds,0,,$seed_count,$(IFS=,; echo "${ceiling[*]}")" >>"$csv"
echo "config,trial,status,executions,exec_per_second,corpus,artifacts" >"$out/trials.csv"
for config in dict nodict; do
  for ((n = 1; n <= trials; n++)); do
    dir="$scratch/$config-$n"
    while read -r t; do
      count="$(find "$dir/snapshots/$t" -type f | wc -l)"
      read -r -a figures < <(measure "$dir/snapshots/$t")
      echo "$config,$n,$t,$count,$(IFS=,; echo "${figures[*]}")" >>"$csv"
    done < <(find "$dir/snapshots" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort -n)
    # libFuzzer's final statistics: stat::number_of_executed_units and
    # stat::average_exec_per_sec.
    executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log" | tail -n 1)"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/fuzz.log" | tail -n 1)"
    artifacts="$(find "$dir/artifacts" -type f | wc -l)"
    corpus="$(find "$dir/corpus" -type f | wc -l)"
    echo "$config,$n,$(cat "$dir/status" 2>/dev/null || echo '?'),${executions:-?},${rate:-?},$corpus,$artifacts" \
      >>"$out/trials.csv"
    if [ "$artifacts" -gt 0 ]; then
      mkdir -p "$out/artifacts/$config-$n"
      cp "$dir/artifacts"/* "$out/artifacts/$config-$n/"
    fi
  done
done

# The medians: at each sample time, over the trials of one configuration.
awk -F, -v out="$out" '
  function median(list, n,    i, j, v, a) {
    split(list, a, " ")
    for (i = 2; i <= n; i++) {
      v = a[i]
      for (j = i - 1; j >= 1 && a[j] + 0 > v + 0; j--) a[j + 1] = a[j]
      a[j + 1] = v
    }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  NR == 1 || $1 == "seeds" { next }
  {
    key = $1 SUBSEP $3
    src[key] = src[key] " " 100 * $5 / $6
    goal[key] = goal[key] " " 100 * $7 / $8
    reach[key] = reach[key] " " 100 * $9 / $10
    count[key]++
  }
  END {
    for (key in count) {
      split(key, k, SUBSEP)
      printf "%s %d %.4f %.4f %.4f %d\n", k[1], k[2], median(src[key], count[key]),
        median(goal[key], count[key]), median(reach[key], count[key]), count[key]
    }
  }' "$csv" | sort -k1,1 -k2,2n >"$scratch/medians"

# Per configuration, the last sample of each trial.
finals="$(awk -F, 'NR > 1 && $1 != "seeds" {
    key = $1 "," $2
    if (!(key in last) || $3 + 0 > last[key] + 0) { last[key] = $3; row[key] = $0 }
  }
  END { for (key in row) print row[key] }' "$csv" | sort)"

summary="$out/summary.txt"
{
  echo "Fuzzing effectiveness: libFuzzer from an empty corpus, $trials trials of $seconds s" \
    "per configuration ($jobs at a time)"
  echo "Line coverage of src/ at the end of each trial: median [lowest, highest]"
  printf '%-22s %-28s %-28s %-28s\n' "" "src/" "less alloc/random paths" "reachable by an input"
  for config in dict nodict; do
    label="with dictionary"
    [ "$config" = nodict ] && label="without dictionary"
    awk -F, -v config="$config" -v label="$label" '
      function cell(middle, low, high) {
        return sprintf("%6.2f%% [%.2f, %.2f]", middle, low, high)
      }
      $1 == config {
        n++
        for (c = 0; c < 3; c++) {
          v[c, n] = 100 * $(5 + 2 * c) / $(6 + 2 * c)
        }
      }
      END {
        line = sprintf("%-22s", label)
        for (c = 0; c < 3; c++) {
          for (i = 2; i <= n; i++) {
            x = v[c, i]
            for (j = i - 1; j >= 1 && v[c, j] > x; j--) v[c, j + 1] = v[c, j]
            v[c, j + 1] = x
          }
          m = n % 2 ? v[c, (n + 1) / 2] : (v[c, n / 2] + v[c, n / 2 + 1]) / 2
          line = line sprintf(" %-28s", cell(m, v[c, 1], v[c, n]))
        }
        print line
      }' <<<"$finals"
  done
  printf '%-22s %-28s %-28s %-28s\n' "seed corpus (ceiling)" \
    "$(awk -v c="${ceiling[0]}" -v t="${ceiling[1]}" 'BEGIN { printf "%6.2f%% (%d/%d)", 100 * c / t, c, t }')" \
    "$(awk -v c="${ceiling[2]}" -v t="${ceiling[3]}" 'BEGIN { printf "%6.2f%% (%d/%d)", 100 * c / t, c, t }')" \
    "$(awk -v c="${ceiling[4]}" -v t="${ceiling[5]}" 'BEGIN { printf "%6.2f%% (%d/%d)", 100 * c / t, c, t }')"
  echo "($seed_count seeds; samples every $interval s in coverage.csv, per-trial statistics in trials.csv)"
  echo
  echo "Executions per trial (trials.csv):"
  column -t -s, "$out/trials.csv" | sed 's/^/  /'
} | sed 's/ *$//' >"$summary"

# The plot: thin lines for trials, thick for medians, dashed for the ceiling.
# Rows come grouped by configuration and trial, in time order; a blank line
# parts two trials in a data file.
awk -F, -v dir="$scratch" 'NR > 1 && $1 != "seeds" {
    file = dir "/" $1 ".dat"
    if ((file in trial) && trial[file] != $2) print "" > file
    trial[file] = $2
    printf "%s %.4f\n", $3, 100 * $5 / $6 > file
  }' "$csv"
awk -v dir="$scratch" '{ print $2, $3 > (dir "/" $1 ".median") }' "$scratch/medians"
terminal="pngcairo size 960,600 font ',11'"
gnuplot -e "set terminal pngcairo" 2>/dev/null </dev/null || terminal="png size 960,600"
ceiling_percent="$(awk -v c="${ceiling[0]}" -v t="${ceiling[1]}" 'BEGIN { printf "%.4f", 100 * c / t }')"
gnuplot <<EOF
set terminal $terminal
set output '$out/coverage.png'
set title "libFuzzer from an empty corpus: line coverage of src/ ($trials trials of $seconds s each)"
set xlabel 'seconds of fuzzing'
set ylabel 'lines of src/ covered (%)'
set xrange [0:$seconds]
set yrange [0:100]
set key bottom right
set grid
plot $ceiling_percent with lines dt 2 lw 2 lc rgb '#333333' title 'seed corpus (ceiling)', \
  '$scratch/dict.dat' with linespoints lw 1 pt 7 ps 0.5 lc rgb '#9ecae1' title 'with dictionary: each trial', \
  '$scratch/nodict.dat' with linespoints lw 1 pt 7 ps 0.5 lc rgb '#fdae6b' title 'without dictionary: each trial', \
  '$scratch/dict.median' with linespoints lw 3 pt 7 lc rgb '#08519c' title 'with dictionary: median', \
  '$scratch/nodict.median' with linespoints lw 3 pt 7 lc rgb '#d94801' title 'without dictionary: median'
EOF

cat "$summary"
echo
echo "Results in $out: coverage.csv, trials.csv, coverage.png, summary.txt, seeds.txt"
