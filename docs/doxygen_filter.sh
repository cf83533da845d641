#!/bin/sh
# Doxygen input filter: the headers document themselves in plain // comments; hand them to
# Doxygen as documentation without changing the sources. A comment line before a declaration
# becomes ///, a comment after a member or enumerator on its line becomes ///<, and the comment
# that opens a file describes the file.
exec sed -e '1s#^// \(.*\)#/// \\file\n/// \1#' \
         -e 's#^\( *\)//\( \|$\)#\1///\2#' \
         -e 's#\([,;{]\)\( *\)// #\1\2///< #' "$1"
