#!/usr/bin/env bash
# The shell completions "orbisto completion" writes: bash completes subcommands, options and
# their values in a shell that sourced the script, zsh on an interactive line (a
# pseudo-terminal), fish through "complete -C".
#   completion_test.sh ORBISTO
set -euo pipefail
orbisto="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

"$orbisto" completion bash >"$work/orbisto.bash"
# Each case: the words of a command line, the cursor on the last; then what must be offered.
bash_cases=(
  'orbisto lo|lookup'
  'orbisto |lookup compare myip services cache annotate summarize map db completion serve'
  'orbisto lookup --pro|--provider'
  'orbisto lookup -p ipinfo --no-|--no-cache --no-header'
  'orbisto db up|update'
  'orbisto db update --st|--stall-seconds'
  'orbisto cache |stats clear'
  'orbisto db info --format |table json'
  'orbisto db info --format = j|json'
  'orbisto summarize -f c|csv'
  'orbisto completion |bash zsh fish'
  'orbisto --ver|--version'
  'orbisto annotate -p ipd|ipdata ipdig'
  'orbisto lookup --provider mm|mmdb'
)
for case in "${bash_cases[@]}"; do
  line="${case%%|*}"
  want="${case#*|}"
  got="$(bash --norc --noprofile -c '
    source "$1"; shift
    [[ "$(complete -p orbisto)" == *"-F _orbisto orbisto" ]] || { echo "not registered"; exit 1; }
    read -r -a COMP_WORDS <<<"$1"
    [[ "$1" == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _orbisto
    echo "${COMPREPLY[*]}"' bash "$work/orbisto.bash" "$line")"
  if [ "$got" != "$want" ]; then
    echo "bash: \"$line\" offered \"$got\", expected \"$want\"" >&2
    failed=1
  fi
done

if command -v zsh >/dev/null; then
  "$orbisto" completion zsh >"$work/_orbisto"
  zsh -n "$work/_orbisto" || failed=1
  # What a Tab leaves on the line, in an interactive zsh that autoloads the function.
  zsh_cases=(
    'orbisto summ|orbisto summarize'
    'orbisto db up|orbisto db update'
    'orbisto lookup --pro|orbisto lookup --provider'
    'orbisto cache cl|orbisto cache clear'
    'orbisto db info --format js|orbisto db info --format json'
    'orbisto summarize -p mm|orbisto summarize -p mmdb'
  )
  for case in "${zsh_cases[@]}"; do
    line="${case%%|*}"
    want="${case#*|}"
    got="$(zsh -f "$(dirname "$0")/zsh_complete.zsh" "$work" "$line" | sed 's/ *$//')"
    if [ "$got" != "$want" ]; then
      echo "zsh: \"$line\" became \"$got\", expected \"$want\"" >&2
      failed=1
    fi
  done
  # Sourced rather than autoloaded, it registers itself with compinit.
  out="$(zsh -f -c 'autoload -U compinit && compinit -u -d "$2/zcompdump" && source "$1" &&
    print -r -- "${_comps[orbisto]}"' zsh "$work/_orbisto" "$work" 2>&1)"
  if [ "$out" != "_orbisto" ]; then
    echo "zsh: the sourced script did not register _orbisto: $out" >&2
    failed=1
  fi
else
  echo "zsh not installed: its script is not checked"
fi

if command -v fish >/dev/null; then
  "$orbisto" completion fish >"$work/orbisto.fish"
  fish_cases=(
    'orbisto lo|lookup'
    'orbisto db up|update'
    'orbisto lookup --pro|--provider'
    'orbisto cache |clear stats'
    'orbisto db info --format |json table'
    'orbisto lookup -p ipd|ipdata ipdig'
  )
  for case in "${fish_cases[@]}"; do
    line="${case%%|*}"
    want="${case#*|}"
    got="$(fish --no-config -c 'source $argv[1]; complete -C $argv[2] | cut -f1 | sort | paste -sd " " -' \
      "$work/orbisto.fish" "$line")"
    if [ "$got" != "$want" ]; then
      echo "fish: \"$line\" offered \"$got\", expected \"$want\"" >&2
      failed=1
    fi
  done
else
  echo "fish not installed: its script is not checked"
fi

# A shell that is not one of the three is a usage error.
set +e
"$orbisto" completion tcsh >/dev/null 2>&1
status=$?
set -e
if [ "$status" -ne 2 ]; then
  echo "orbisto completion tcsh exited $status, expected 2" >&2
  failed=1
fi
exit "$failed"
