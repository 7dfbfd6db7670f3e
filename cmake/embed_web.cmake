# Turns the files of the browser client into an assembly file that includes
# each one with .incbin, plus a C++ table of their paths. Run as
#   cmake -DWEB_DIR=... -DOUT_S=... -DOUT_CPP=... -P embed_web.cmake
file(GLOB_RECURSE files RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(SORT files)

set(asm "// Generated: the browser client's files.\n.section .rodata\n")
set(decls "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  get_filename_component(name ${rel} NAME)
  if(name MATCHES "^\\." OR name MATCHES "~$")
    continue()
  endif()
  string(APPEND asm ".balign 16\n.global pelmar_web_${i}_start\n.global pelmar_web_${i}_end\n"
                    "pelmar_web_${i}_start:\n.incbin \"${WEB_DIR}/${rel}\"\npelmar_web_${i}_end:\n.byte 0\n")
  string(APPEND decls "extern \"C\" const char pelmar_web_${i}_start[], pelmar_web_${i}_end[];\n")
  string(APPEND table "    {\"${rel}\", pelmar_web_${i}_start, pelmar_web_${i}_end},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")

set(cpp "// Generated: the table of the browser client's embedded files.\n#include \"httpfront/static_files.h\"\n\n${decls}\n"
        "namespace pelmar::httpfront {\nconst embeddedFile embeddedFiles[] = {\n${table}    {nullptr, nullptr, nullptr},\n};\n}\n")

# Rewrite only on change so that nothing rebuilds needlessly.
foreach(pair "OUT_S;asm" "OUT_CPP;cpp")
  list(GET pair 0 outVar)
  list(GET pair 1 textVar)
  set(old "")
  if(EXISTS ${${outVar}})
    file(READ ${${outVar}} old)
  endif()
  if(NOT old STREQUAL "${${textVar}}")
    file(WRITE ${${outVar}} "${${textVar}}")
  endif()
endforeach()
