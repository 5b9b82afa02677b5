# Completes a line once in an interactive zsh (through a pseudo-terminal) whose fpath holds
# FOLDER/_orbisto, and prints the line as the completion left it.
#   zsh -f zsh_complete.zsh FOLDER LINE
zmodload zsh/zpty
zpty -b z zsh -f -i
zpty -w z "PS1='>'; fpath=($1 \$fpath); autoload -U compinit; compinit -u -d $1/zdump; orbisto() { :; }"
zpty -w -n z "$2"$'\t'
# Back to the line's start, then print it (zle takes these keys once the completion is done);
# the marker is split so that the echo of the typed line does not match.
zpty -w -n z $'\x01print -r -- "DO""NE:" \n'
out=''
for _ in {1..120}; do
  zpty -r -t z chunk && out+=$chunk
  [[ $out == *DONE:*$'\n'* ]] && break
  sleep 0.25
done
print -r -- "${${out##*DONE: }%%$'\r'*}"
zpty -d z
