# Install-time script (see chd_package_target): copies one layer's public headers into the
# install tree, rewriting includes of the project's layers ("core/x.h") into their installed
# spelling ("chd/core/x.h"). Inputs: CHD_HEADERS_SRC (folder), CHD_HEADERS_EXTRA (generated
# headers of the same folder), CHD_HEADERS_DEST, CHD_HEADERS_STAGE (scratch folder in the
# build tree), CHD_HEADERS_PREFIXES (the layer folder names).
file(GLOB_RECURSE chd_headers RELATIVE ${CHD_HEADERS_SRC} LIST_DIRECTORIES false
     ${CHD_HEADERS_SRC}/*.h ${CHD_HEADERS_SRC}/*.hpp ${CHD_HEADERS_SRC}/*.def ${CHD_HEADERS_SRC}/*.inc)
list(JOIN CHD_HEADERS_PREFIXES "|" chd_alternatives)
set(chd_pairs "")
foreach(rel IN LISTS chd_headers)
  list(APPEND chd_pairs "${CHD_HEADERS_SRC}/${rel}|${rel}")
endforeach()
foreach(src IN LISTS CHD_HEADERS_EXTRA)
  get_filename_component(rel ${src} NAME)
  list(APPEND chd_pairs "${src}|${rel}")
endforeach()

file(REMOVE_RECURSE ${CHD_HEADERS_STAGE})
foreach(pair IN LISTS chd_pairs)
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 src)
  list(GET pair 1 rel)
  file(READ ${src} text)
  if(chd_alternatives)
    string(REGEX REPLACE "(#[ \t]*include[ \t]*[\"<])(${chd_alternatives})/" "\\1chd/\\2/"
           text "${text}")
  endif()
  file(WRITE ${CHD_HEADERS_STAGE}/${rel} "${text}")
endforeach()
# file(INSTALL) honours DESTDIR, reports each file and records it in the install manifest.
file(INSTALL ${CHD_HEADERS_STAGE}/ DESTINATION ${CHD_HEADERS_DEST})
