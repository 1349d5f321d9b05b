# bash completion for monreg, the command-line client of monregd: commands,
# options, for get, wait, watch and call the ids registered now, for call
# the methods of its --schema, and fleet's commands and their options.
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

# The methods of the schema that --schema names on the command line, with
# its --import folders, for call's METHOD (before or after it).
_monreg_methods() {
  local program=$1 cur=$2 i method
  local args=()
  for ((i = 2; i + 1 < ${#COMP_WORDS[@]}; i++)); do
    ((i == COMP_CWORD || i + 1 == COMP_CWORD)) && continue
    case ${COMP_WORDS[i]} in
      --schema | --import) args+=("${COMP_WORDS[i]}" "${COMP_WORDS[i + 1]}") ;;
    esac
  done
  [[ " ${args[*]} " == *" --schema "* ]] || return
  while read -r method _; do
    [[ $method == "$cur"* ]] && COMPREPLY+=("$method")
  done < <("$program" methods "${args[@]}" 2>/dev/null)
}

_monreg() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="list get register wait watch status call methods fleet help"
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
    fleet)
      # Its command is the first word that is no option (nor --host's HOST);
      # options may come before it.
      local i fleet=
      for ((i = 2; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
          --host) ((i++)) ;;
          -*) ;;
          *) fleet=${COMP_WORDS[i]} && break ;;
        esac
      done
      if [[ $prev == --host ]]; then
        return
      elif [[ $cur == -* ]]; then
        local options
        case $fleet in
          list | hosts | watch) options="--json --help" ;;
          get) options="--host --help" ;;
          *) options="--json --host --help" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
      elif [[ -z $fleet ]]; then
        COMPREPLY=($(compgen -W "list hosts get watch" -- "$cur"))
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
    call | methods)
      local i operands=0
      for ((i = 2; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
          --schema | --import) ((i++)) ;;
          -*) ;;
          *) ((operands++)) ;;
        esac
      done
      if [[ $prev == --schema ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
      elif [[ $prev == --import ]]; then
        COMPREPLY=($(compgen -d -- "$cur"))
      elif [[ $cur == -* ]]; then
        local options="--schema --import --help"
        [[ $command == call ]] && options="$options --json"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
      elif [[ $command == call ]] && ((operands == 0)); then
        _monreg_ids "$1" "$cur"
      elif [[ $command == call ]] && ((operands == 1)); then
        _monreg_methods "$1" "$cur"
      fi
      ;;
  esac
}

complete -F _monreg monreg
