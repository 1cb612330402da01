#!/usr/bin/env bash
# Checks that every C and C++ source and header in the tree matches .clang-format; with -i, reformats them.
# Formatting differs between clang-format versions: the check is made with 14, Debian 12's.
set -euo pipefail
cd "$(dirname "$0")/.."

fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then
    echo "format: clang-format not found (bash tools/deps.sh installs it)" >&2
    exit 2
fi
version=$("$fmt" --version)
if ! [[ $version =~ version\ 14\. ]]; then
    echo "format: $fmt is not clang-format 14 ($version)" >&2
    exit 2
fi

# Every file git tracks or would track, or, outside a git tree, everything but the build directories.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp')
else
    mapfile -t files < <(find . -path './build*' -prune -o -type f \
        \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' -o -name '*.h' -o -name '*.hh' \
        -o -name '*.hpp' \) -print | sed 's|^\./||' | sort)
fi
if [ ${#files[@]} -eq 0 ]; then
    echo "format: no sources found" >&2
    exit 2
fi

if [ "${1:-}" = "-i" ]; then
    "$fmt" -i "${files[@]}"
    exit 0
fi
if ! "$fmt" --dry-run --Werror "${files[@]}"; then
    echo "format: the files above differ from .clang-format; bash tools/format.sh -i fixes them" >&2
    exit 1
fi
echo "format: ${#files[@]} files match .clang-format"
