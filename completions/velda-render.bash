# bash completion for velda-render: options, their values, input files.
_velda_render() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --format) COMPREPLY=($(compgen -W 'wav flac ogg opus mp3 vgm dro log regs' -- "$cur")); return ;;
    --rate) COMPREPLY=($(compgen -W 'native 8000 11025 22050 44100 48000 96000' -- "$cur")); return ;;
    --channels) COMPREPLY=($(compgen -W '1 2' -- "$cur")); return ;;
    --ticks|--seconds|--loops|--fade|--gain|--quality|--volume|--keys|-j|--jobs) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '-o --output --format --loops --seconds --ticks --fade --gain --quality
      --rate --channels --float --live-resampler --volume --keys -j --jobs -f --force -q --quiet -v --verbose
      -h --help --version' -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -F _velda_render velda-render
