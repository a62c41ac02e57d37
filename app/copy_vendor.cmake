# Copies the files the page loads from the npm packages into www/vendor.
# Run as a script: cmake -DNODE_MODULES=... -DDEST=... -P copy_vendor.cmake
if(NOT EXISTS "${NODE_MODULES}/bootstrap")
  message(FATAL_ERROR "npm packages missing in ${NODE_MODULES}: run scripts/setup")
endif()
set(_files
  bootstrap/dist/css/bootstrap.min.css
  bootstrap/dist/js/bootstrap.bundle.min.js
  @fortawesome/fontawesome-free/css/all.min.css
  tom-select/dist/css/tom-select.bootstrap5.min.css
  tom-select/dist/js/tom-select.complete.min.js
  mathjax/es5/tex-chtml.js)
foreach(_f IN LISTS _files)
  get_filename_component(_dir "${_f}" DIRECTORY)
  file(COPY "${NODE_MODULES}/${_f}" DESTINATION "${DEST}/${_dir}")
endforeach()
file(COPY "${NODE_MODULES}/@fortawesome/fontawesome-free/webfonts" DESTINATION "${DEST}/@fortawesome/fontawesome-free")
# MathJax loads its fonts and on-demand extensions relative to its script.
foreach(_d input output a11y ui)
  file(COPY "${NODE_MODULES}/mathjax/es5/${_d}" DESTINATION "${DEST}/mathjax/es5")
endforeach()
