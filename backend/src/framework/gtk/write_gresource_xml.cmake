# cmake -DSOURCE_DIR=<dir> -DPREFIX=</resource/prefix> -DOUTPUT=<file.gresource.xml> -P write_gresource_xml.cmake
# Lists every file below SOURCE_DIR as one GResource bundle. Text and uncompressed fonts are
# stored compressed; formats that are compressed already (woff, woff2, png) are not.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(file IN LISTS files)
  string(REPLACE "&" "&amp;" name "${file}")
  string(REPLACE "<" "&lt;" name "${name}")
  string(REPLACE ">" "&gt;" name "${name}")
  if(file MATCHES "\\.(woff2?|png|jpe?g|gif|webp)$")
    string(APPEND xml "    <file>${name}</file>\n")
  else()
    string(APPEND xml "    <file compressed=\"true\">${name}</file>\n")
  endif()
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
# Unchanged content keeps the old time stamp, so nothing downstream rebuilds for nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${xml}" @ONLY)
