# bash completion for monreg, the command-line client of monregd: commands,
# options, and for get, wait and watch the ids registered now.
#
# Ids come from the registry, that is from other processes: they are matched
# as plain strings and never given to compgen -W, which would expand them
# (an id "$(...)" would run). Ids that list prints escaped are left out.

_monreg_ids() {
  local program=$1 cur=$2 id
  while IFS= read -r id; do
    [[ $id == *\\* ]] && continue
    [[ $id == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$id")")
  done < <(timeout 2 "$program" list 2>/dev/null)
}

_monreg() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="list get register wait watch status help"
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  local command=${COMP_WORDS[1]}
  case $command in
    list)
      COMPREPLY=($(compgen -W "--long --json --help" -- "$cur"))
      ;;
    status)
      COMPREPLY=($(compgen -W "--json --help" -- "$cur"))
      ;;
    watch)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--json --help --" -- "$cur"))
      else
        _monreg_ids "$1" "$cur"
      fi
      ;;
    help)
      ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      ;;
    get | wait | register)
      if [[ $command == wait && $prev == --timeout ]]; then
        return
      elif [[ $cur == -* ]]; then
        local options="--help --"
        [[ $command == wait ]] && options="--timeout $options"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
      elif [[ $command != register ]]; then
        _monreg_ids "$1" "$cur"
      fi
      ;;
  esac
}

complete -F _monreg monreg
