# Writes the GResource description of the built web UI: every file under DIST, compressed,
# under the prefix the shell serves from. Run with -DDIST=<folder> -DOUT=<xml file>.
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/tessary/ui\">\n")
foreach(f IN LISTS files)
  string(APPEND xml "    <file compressed=\"true\">${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT} "${xml}")
