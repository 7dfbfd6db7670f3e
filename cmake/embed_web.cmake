# Turns the files of the browser client into an assembly file that includes
# each one with .incbin, plus a C++ table of their paths. Files that shrink
# by compression are also carried gzip-compressed (made here, at build time),
# so that the server sends them compressed without work per request. Run as
#   cmake -DWEB_DIR=... -DGZ_DIR=... -DOUT_S=... -DOUT_CPP=... -DVERSION=... -P embed_web.cmake
# The client's version module is made here from the build's version, so the
# page announces the version of the executable that carries it.
file(GLOB_RECURSE files RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(REMOVE_ITEM files version.js)
list(APPEND files version.js)
list(SORT files)
set(version_js ${GZ_DIR}/generated/version.js)
set(version_text "// Made at build time from the VERSION file.\nexport const CLIENT_VERSION = '${VERSION}';\n")
set(old_version_text "")
if(EXISTS ${version_js})
  file(READ ${version_js} old_version_text)
endif()
if(NOT old_version_text STREQUAL "${version_text}")
  file(WRITE ${version_js} "${version_text}")
endif()

# Already compressed formats gain nothing.
set(stored_as_is "\\.(png|jpe?g|gif|webp|ico|woff2?|gz|zip|mp3|ogg|opus|mp4|webm)$")

set(asm "// Generated: the browser client's files.\n.section .rodata\n")
set(decls "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  get_filename_component(name ${rel} NAME)
  if(name MATCHES "^\\." OR name MATCHES "~$")
    continue()
  endif()
  set(src ${WEB_DIR}/${rel})
  if(rel STREQUAL "version.js")
    set(src ${version_js})
  endif()
  string(APPEND asm ".balign 16\n.global pelmar_web_${i}_start\n.global pelmar_web_${i}_end\n"
                    "pelmar_web_${i}_start:\n.incbin \"${src}\"\npelmar_web_${i}_end:\n.byte 0\n")
  string(APPEND decls "extern \"C\" const char pelmar_web_${i}_start[], pelmar_web_${i}_end[];\n")
  set(gz_entry "nullptr, nullptr")
  if(NOT rel MATCHES "${stored_as_is}")
    set(gz ${GZ_DIR}/${rel}.gz)
    if(NOT EXISTS ${gz} OR ${src} IS_NEWER_THAN ${gz})
      get_filename_component(gz_parent ${gz} DIRECTORY)
      file(MAKE_DIRECTORY ${gz_parent})
      file(ARCHIVE_CREATE OUTPUT ${gz} PATHS ${src} FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
    endif()
    file(SIZE ${src} plain_size)
    file(SIZE ${gz} gz_size)
    # Worth it only when it saves a tenth or more.
    math(EXPR gz_tenths "${gz_size} * 10")
    math(EXPR plain_nine_tenths "${plain_size} * 9")
    if(gz_tenths LESS plain_nine_tenths)
      string(APPEND asm ".balign 16\n.global pelmar_web_${i}_gz_start\n.global pelmar_web_${i}_gz_end\n"
                        "pelmar_web_${i}_gz_start:\n.incbin \"${gz}\"\npelmar_web_${i}_gz_end:\n")
      string(APPEND decls "extern \"C\" const char pelmar_web_${i}_gz_start[], pelmar_web_${i}_gz_end[];\n")
      set(gz_entry "pelmar_web_${i}_gz_start, pelmar_web_${i}_gz_end")
    endif()
  endif()
  string(APPEND table "    {\"${rel}\", pelmar_web_${i}_start, pelmar_web_${i}_end, ${gz_entry}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")

set(cpp "// Generated: the table of the browser client's embedded files.\n#include \"httpfront/static_files.h\"\n\n${decls}\n"
        "namespace pelmar::httpfront {\nconst embeddedFile embeddedFiles[] = {\n${table}    {nullptr, nullptr, nullptr, nullptr, nullptr},\n};\n}\n")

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
