# Manual pages for the tools, made by help2man from each tool's --help and
# --version when it is built, and installed to share/man/man1, beside the
# manual (README.md and docs/) in share/doc. Left out of sanitizer trees
# (nobody installs those); the pages also when help2man is missing.
include(GNUInstallDirs)
find_program(ELM_HELP2MAN help2man)
if(ELM_SANITIZE)
  return()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(NOT ELM_HELP2MAN)
  message(STATUS "help2man not found: no manual pages (scripts/install-deps.sh installs it)")
  return()
endif()

set(ELM_MAN_DIR ${PROJECT_BINARY_DIR}/man/man1)
set(see_also ${PROJECT_BINARY_DIR}/man/see-also.h2m)
file(WRITE ${see_also} "[SEE ALSO]
.BR elm-classify (1),
.BR elm-train (1),
.BR elm-predict (1),
.BR elm-info (1).
The manual, with a tutorial and the report and model file formats, is
installed in share/doc/${PROJECT_NAME} under the installation prefix
(README.md links every page), as in the source tree.
")

# elm_man_page(TOOL "what it does, for the NAME line")
function(elm_man_page tool name)
  set(page ${ELM_MAN_DIR}/${tool}.1)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ELM_MAN_DIR}
    COMMAND ${ELM_HELP2MAN} --no-info --name ${name} --include ${see_also}
            --output ${page} $<TARGET_FILE:${tool}>
    DEPENDS ${tool} ${see_also}
    COMMENT "Manual page ${tool}.1"
    VERBATIM)
  add_custom_target(man_${tool} ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

elm_man_page(elm-classify "classify a hyperspectral image with the ELM plug-in")
elm_man_page(elm-train "train an ELM classifier and write it as a model file")
elm_man_page(elm-predict "apply ELM models to a hyperspectral image")
elm_man_page(elm-info "inspect the ELM plug-in or a model file")
