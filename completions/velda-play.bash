# bash completion for velda-play: options, audio device names after --device, then song files.
_velda_play() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --loops|--fade|--volume) return ;;
    --device)
      local IFS=$'\n'
      COMPREPLY=($(compgen -W "$(velda-play --list-devices 2>/dev/null)" -- "$cur"))
      return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "--loops --fade --shuffle --volume --device --list-devices -h --help --version" -- "$cur"))
  else
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -F _velda_play velda-play
