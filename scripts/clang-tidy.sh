#!/usr/bin/env bash
# Runs clang-tidy with the repo's .clang-tidy over the project's own C++ sources (common, device,
# audio-capture, app, shell, tests; not generated files, not ui/) and exits non-zero on any
# finding. Given files, checks only those; a header is checked through the sources that include
# it. `--fix` applies the fix-its, then clang-format on the files changed.
#   scripts/clang-tidy.sh [--fix] [FILE...]
# Build folder: RAVLIN_TIDY_BUILD, default build/dev (configured here when it has no
# compile_commands.json). Not part of scripts/test.sh: a whole-tree run takes minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Debian 12's default clang-tidy (14) cannot parse std::expected from GCC 12's library.
tidy=clang-tidy-19
runner=run-clang-tidy-19
if ! command -v "$runner" >/dev/null; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "clang-tidy.sh: $tidy is missing (run as root to install it)" >&2
    exit 1
  fi
  echo "clang-tidy.sh: installing $tidy"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$tidy" >/dev/null
fi

fix=()
if [[ ${1:-} == --fix ]]; then
  fix=(-fix -clang-apply-replacements-binary /usr/lib/llvm-19/bin/clang-apply-replacements)
  shift
fi

build="${RAVLIN_TIDY_BUILD:-$root/build/dev}"
if [[ ! -f $build/compile_commands.json ]]; then
  bash "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVLIN_BENCHMARKS=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi

folders='common|device|audio-capture|app|shell|tests'
regex_of() {
  local escaped
  escaped=$(sed 's/[.+]/\\&/g' <<<"$1")  # the only regex characters in the tree's paths
  printf '^%s$' "$escaped"
}

# The translation units to run, as regexes on the database's paths.
units=()
if (($#)); then
  sources=$(grep -o '"file": "[^"]*"' "$build/compile_commands.json" | cut -d'"' -f4 | sort -u)
  for arg in "$@"; do
    file=$(realpath -m "$arg")
    rel=${file#"$root"/}
    case $file in
      *.h)
        # Every project source that includes the header (includes are written from the root).
        while read -r src; do
          [[ -n $src ]] && units+=("$(regex_of "$src")")
        done < <(grep -lF "#include \"$rel\"" $sources 2>/dev/null || true)
        ;;
      *) units+=("$(regex_of "$file")") ;;
    esac
  done
  if ((${#units[@]} == 0)); then
    echo "clang-tidy.sh: no source to check for: $*" >&2
    exit 1
  fi
else
  units=("^$root/($folders)/.*\\.cc$")
fi

status=0
"$runner" -quiet -p "$build" -j "$(nproc)" -clang-tidy-binary "$(command -v "$tidy")" \
  -header-filter="^$root/($folders)/" -warnings-as-errors='*' "${fix[@]}" "${units[@]}" || status=$?

if ((${#fix[@]})); then
  git -C "$root" diff --name-only -- '*.cc' '*.h' | (cd "$root" && xargs -r clang-format -i)
fi
exit $status
