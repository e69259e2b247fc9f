# bash completion for velda: one module file, no options.
_velda() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  [[ $COMP_CWORD -eq 1 ]] && COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _velda velda
