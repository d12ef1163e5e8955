# Joins a local mail page's sources into the four files of its bundle (desktop or offline UI):
#   mail.js  = HTML cleaner (with its licence notice) + the sources both bundles share
#              (web/shared/*.js, when SHARED is given) + the per-concern sources of
#              <SOURCE>/mail/ in name order, all inside one strict function;
#   mail.css = the style sheets of <SOURCE>/style/ in name order;
#   index.html and sync.js as they are.
# cmake -DSOURCE=<web/desktop> [-DSHARED=<web/shared>] -DPURIFY=<dist/purify.min.js>
#       -DPURIFY_LICENSE=<file> -DOUT=<dir> -P JoinBundle.cmake
file(MAKE_DIRECTORY ${OUT})
set(_shared_js "")
if(SHARED)
  file(GLOB _shared_js ${SHARED}/*.js)
  list(SORT _shared_js)
endif()
file(GLOB _js ${SOURCE}/mail/*.js)
list(SORT _js)
get_filename_component(_channel ${SOURCE} NAME)
file(GLOB _css ${SOURCE}/style/*.css)
list(SORT _css)

file(READ ${PURIFY_LICENSE} _licence)
string(REGEX REPLACE "\n" "\n// " _licence "${_licence}")
file(READ ${PURIFY} _purify)
set(_mail "// Lorivan local mail page. Built from web/${_channel}/mail/*.js; do not edit the joined file.\n")
string(APPEND _mail "// The HTML cleaner below is DOMPurify, used under its licence:\n// ${_licence}\n")
# The cleaner is loaded as a module object of its own, never put on the page's window.
string(REGEX REPLACE "\n//# sourceMappingURL=[^\n]*" "" _purify "${_purify}")
string(APPEND _mail "(() => {\n\"use strict\";\n")
string(APPEND _mail "const LvPurify = (() => { const module = { exports: {} }; const exports = module.exports;\n")
string(APPEND _mail "${_purify}\nreturn module.exports; })();\n")
foreach(_f ${_shared_js})
  get_filename_component(_name ${_f} NAME)
  file(READ ${_f} _text)
  string(APPEND _mail "\n// ---- shared/${_name} ----\n${_text}\n")
endforeach()
foreach(_f ${_js})
  get_filename_component(_name ${_f} NAME)
  file(READ ${_f} _text)
  string(APPEND _mail "\n// ---- ${_name} ----\n${_text}\n")
endforeach()
string(APPEND _mail "})();\n")
file(WRITE ${OUT}/mail.js.tmp "${_mail}")
file(RENAME ${OUT}/mail.js.tmp ${OUT}/mail.js)

set(_style "")
foreach(_f ${_css})
  file(READ ${_f} _text)
  string(APPEND _style "${_text}\n")
endforeach()
file(WRITE ${OUT}/mail.css "${_style}")
configure_file(${SOURCE}/index.html ${OUT}/index.html COPYONLY)
configure_file(${SOURCE}/sync.js ${OUT}/sync.js COPYONLY)
