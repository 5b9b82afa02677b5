# Writes the ISO 3166-1 table the library compiles in, from Debian's iso-codes data:
#   cmake -DINPUT=iso_3166-1.json -DOUTPUT=countries_table.inc -P countries.cmake
# One row per country, sorted by alpha-2 code, so lookups can bisect.
file(READ "${INPUT}" json)
string(JSON count LENGTH "${json}" "3166-1")
math(EXPR last "${count} - 1")
set(rows "")
foreach(i RANGE ${last})
  string(JSON alpha2 GET "${json}" "3166-1" ${i} "alpha_2")
  string(JSON alpha3 GET "${json}" "3166-1" ${i} "alpha_3")
  string(JSON numeric GET "${json}" "3166-1" ${i} "numeric")
  # The common name where ISO's short name is a formal one ("Bolivia" for "Bolivia,
  # Plurinational State of").
  string(JSON name ERROR_VARIABLE missing GET "${json}" "3166-1" ${i} "common_name")
  if(missing)
    string(JSON name GET "${json}" "3166-1" ${i} "name")
  endif()
  string(REPLACE "\\" "\\\\" name "${name}")
  string(REPLACE "\"" "\\\"" name "${name}")
  list(APPEND rows "    {\"${alpha2}\", \"${alpha3}\", \"${name}\", \"${numeric}\"},")
endforeach()
# Kosovo's code is user-assigned, outside ISO 3166-1, yet DB-IP's and GeoLite2's data use it,
# with the alpha-3 code the European Commission and others give it.
list(APPEND rows "    {\"XK\", \"XKX\", \"Kosovo\", \"\"},")
list(SORT rows)
list(JOIN rows "\n" body)
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n${body}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
