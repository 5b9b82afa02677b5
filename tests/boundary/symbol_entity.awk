# The entity a demangled symbol names, for the boundary checks: without "typeinfo for " and
# the like, without a template function's return type and without its parameter list.
function SymbolEntity(entity,    depth, cut, lastSpace, i, c, head) {
  sub(/^(typeinfo name for|typeinfo for|vtable for|VTT for|construction vtable for|guard variable for|non-virtual thunk to|virtual thunk to|covariant return thunk to|TLS init function for|TLS wrapper function for) /, "", entity)
  # Cut at the parameter list or at a space outside template brackets (a return type).
  depth = 0; cut = length(entity) + 1; lastSpace = 0
  for (i = 1; i <= length(entity); i++) {
    c = substr(entity, i, 1)
    if (c == "<") depth++
    else if (c == ">") depth--
    else if (depth == 0 && c == "(" && i > 1) { cut = i; break }
    else if (depth == 0 && c == " ") lastSpace = i
  }
  head = substr(entity, 1, cut - 1)
  if (lastSpace > 0 && lastSpace < cut) head = substr(entity, lastSpace + 1, cut - lastSpace - 1)
  return head
}
